// The nesting guard of the reader and the printer (see nesting.h). The bounds of the
// thread's stack come from the C library once per thread.
#include "reader/nesting.h"

#include <pthread.h>

#include "core/errors.h"

namespace vorn {

namespace {

// Lowest usable address of this thread's stack (0 while unknown or unavailable) and the
// part of it kept in reserve: NATIVE_STACK_RESERVE, or a quarter of a smaller stack.
thread_local uintptr_t stack_low = 0;
thread_local uintptr_t stack_kept = 0;
thread_local bool stack_known = false;

void find_stack_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    stack_low = reinterpret_cast<uintptr_t>(base);
    stack_kept = size / 4 < NATIVE_STACK_RESERVE ? size / 4 : NATIVE_STACK_RESERVE;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

uintptr_t native_stack_floor() {
  if (!stack_known) {
    find_stack_bounds();
    stack_known = true;
  }
  return stack_low == 0 ? 0 : stack_low + stack_kept;
}

bool native_stack_exhausted() {
  if (!stack_known) {
    find_stack_bounds();
    stack_known = true;
  }
  if (stack_low == 0) return false;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < stack_low || here - stack_low < stack_kept;
}

int nesting_enter(Interp* in) {
  if (in->native_depth >= NATIVE_NESTING_LIMIT || native_stack_exhausted())
    return signal_error(in, ERR_STACK_OVERFLOW);
  in->native_depth += 1;
  return 0;
}

}  // namespace vorn
