// The guard against deep C-level recursion in the reader and the printer: a nesting
// counter in the context (native_depth) with a fixed limit, backed by a check of the
// machine stack that is left, so that deeply nested data gives stack-overflow (the
// prepared condition, no handler runs) instead of a crash.
#pragma once

#include <cstdint>

#include "core/interp.h"

namespace vorn {

// Nesting levels of data the reader builds and the printer walks by recursion.
constexpr uint32_t NATIVE_NESTING_LIMIT = 10000;
// The guard also trips when less than this much machine stack is left (a quarter of the
// stack when that is less), whatever the count: threads may run on small stacks, and
// sanitizers enlarge every frame.
constexpr uint32_t NATIVE_STACK_RESERVE = 256 * 1024;

// True when the calling thread is into the reserve at the end of its stack.
bool native_stack_exhausted();
// The lowest address a frame of the calling thread may have outside the reserve (0 when
// the stack's bounds are unknown).
uintptr_t native_stack_floor();

// Enters one nesting level: 0, or -1 with stack-overflow recorded.
[[nodiscard]] int nesting_enter(Interp* in);
inline void nesting_leave(Interp* in) { in->native_depth -= 1; }

// Enters a level for one scope; ok() tells whether it was entered.
class NestingLevel {
 public:
  explicit NestingLevel(Interp* in) : in_(in), entered_(nesting_enter(in) == 0) {}
  ~NestingLevel() {
    if (entered_) nesting_leave(in_);
  }
  bool ok() const { return entered_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  Interp* in_;
  bool entered_;
};

}  // namespace vorn
