// Small helpers the handler files share: the safe point every value-producing handler
// passes (so that every loop iteration polls), truth values, and the splice marker.
// Relies on core/interp.h and core/startup.h.
#pragma once

#include "core/interp.h"
#include "core/startup.h"
#include "types/cons.h"

// check_interrupt_slow behind a fixed name and calling convention (in in eax), for the
// call that poll makes from an asm statement on i386.
#if defined(__i386__)
extern "C" [[gnu::regparm(1), gnu::used, gnu::noinline]] int vorn_safepoint_stop(vorn::Interp* in);
#else
extern "C" [[gnu::cold, gnu::noinline]] int vorn_safepoint_stop(vorn::Interp* in);
#endif

namespace vorn::vm {

// The loop safe point. Every handler that pushes a new value calls it: a loop's test
// always runs one of them, so (while t) and friends stay interruptible and let other
// contexts collect. One load and a test on the common path. When there is work, the
// call is made from the asm statement, unseen by the compiler, so that a handler whose
// only call this is stays a leaf: no frame and no stack realignment on its common path.
// The routine called realigns the stack itself, like every routine generated code calls.
// On x86-64 the call is an ordinary one (from an asm statement it would clobber the red
// zone and could misalign the stack); the routine is cold and out of line.
[[nodiscard]] inline int poll(Interp* in) {
  if (__builtin_expect(!safepoint_pending(in), 1)) return 0;
#if defined(__i386__)
  int status;
  __asm__ __volatile__("call vorn_safepoint_stop" : "=a"(status) : "a"(in) : "ecx", "edx", "memory", "cc");
  return status;
#else
  return vorn_safepoint_stop(in);
#endif
}

inline Value t_value(const Interp* in) { return in->t_value; }
inline Value truth(const Interp* in, bool b) { return truth_value(in, b); }

// OP_SPLICE marks the unquote-splicing cell it makes with this header flag, so that the
// quasiquote cons handler can tell the value it must splice from an unquote-splicing
// object that a nested quasiquote rebuilds as data.
constexpr uint32_t QUASI_SPLICE_MARKER = 1u << 0;
inline bool is_splice_marker(Value v) {
  return v.tag == TAG_UNQUOTE_SPLICING && (*record_of<BlockHeader>(v) & QUASI_SPLICE_MARKER) != 0;
}

}  // namespace vorn::vm
