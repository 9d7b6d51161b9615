// SpinLock: the two-word lock of the shared tables, streams and the collector.
// Word 0 names the owner; acquisition is one compare-and-exchange on it, release one
// releasing store. Word 1 is kept for the record layout.
// An owner is named by 32 bits: a context by its address (contexts are mapped below
// 4 GiB, page-aligned, so the number is exact and even), a thread that holds no
// context by an odd number of its own (thread_lock_owner).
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
inline uint32_t lock_owner_of(const void* context) { return uint32_t(reinterpret_cast<uintptr_t>(context)); }
// The owner number of the calling thread, for locks it takes without a context.
uint32_t thread_lock_owner();

inline bool spin_lock(SpinLock& lock, uint32_t me) {
  if (lock.owner.load(std::memory_order_relaxed) == me) return false;
  for (unsigned spins = 0;; ++spins) {
    uint32_t expected = 0;
    if (lock.owner.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return true;
    if (spins > 64) sched_yield();
  }
}

inline bool spin_lock(SpinLock& lock, const void* context) { return spin_lock(lock, lock_owner_of(context)); }

inline void spin_unlock(SpinLock& lock) { lock.owner.store(0, std::memory_order_release); }

inline bool spin_is_locked(const SpinLock& lock) {
  return lock.owner.load(std::memory_order_relaxed) != 0;
}

// Holds a SpinLock for one scope; releases only what it took.
class SpinGuard {
 public:
  SpinGuard(SpinLock& lock, uint32_t owner) : lock_(lock), took_(spin_lock(lock, owner)) {}
  SpinGuard(SpinLock& lock, const void* context) : SpinGuard(lock, lock_owner_of(context)) {}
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
