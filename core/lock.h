// SpinLock: the two-word lock of the shared tables, streams and the collector.
// Word 0 names the owner (an Interp address); acquisition is one compare-and-exchange
// on it, release one releasing store. Word 1 is kept for the record layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <sched.h>

namespace vorn {

struct SpinLock {
  std::atomic<uint32_t> owner{0};
  uint32_t reserved = 0;
};
static_assert(sizeof(SpinLock) == 8);

// Re-entrant for the same owner: returns true when this call took the lock (and the
// matching spin_unlock must release it), false when the owner already held it.
inline bool spin_lock(SpinLock& lock, const void* owner_ptr) {
  uint32_t me = uint32_t(reinterpret_cast<uintptr_t>(owner_ptr));
  if (lock.owner.load(std::memory_order_relaxed) == me) return false;
  for (unsigned spins = 0;; ++spins) {
    uint32_t expected = 0;
    if (lock.owner.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return true;
    if (spins > 64) sched_yield();
  }
}

inline void spin_unlock(SpinLock& lock) { lock.owner.store(0, std::memory_order_release); }

inline bool spin_is_locked(const SpinLock& lock) {
  return lock.owner.load(std::memory_order_relaxed) != 0;
}

// Holds a SpinLock for one scope; releases only what it took.
class SpinGuard {
 public:
  SpinGuard(SpinLock& lock, const void* owner) : lock_(lock), took_(spin_lock(lock, owner)) {}
  ~SpinGuard() {
    if (took_) spin_unlock(lock_);
  }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
  bool took_;
};

}  // namespace vorn
