// Small helpers the handler files share: the safe point every value-producing handler
// passes (so that every loop iteration polls), truth values, and the splice marker.
// Relies on core/interp.h and core/startup.h.
#pragma once

#include "core/interp.h"
#include "core/startup.h"
#include "types/cons.h"

namespace vorn::vm {

// The loop safe point. Every handler that pushes a new value calls it: a loop's test
// always runs one of them, so (while t) and friends stay interruptible and let other
// contexts collect. One inline test of two flags on the common path.
[[nodiscard]] inline int poll(Interp* in) { return check_interrupt(in); }

inline Value t_value(const Interp* in) { return in->t_value; }
inline Value truth(const Interp* in, bool b) { return truth_value(in, b); }

// OP_SPLICE marks the unquote-splicing cell it makes with this header flag, so that the
// quasiquote cons handler can tell the value it must splice from an unquote-splicing
// object that a nested quasiquote rebuilds as data.
constexpr uint32_t QUASI_SPLICE_MARKER = 1u << 0;
inline bool is_splice_marker(Value v) {
  return v.tag == TAG_UNQUOTE_SPLICING && (*record_of<BlockHeader>(v) & QUASI_SPLICE_MARKER) != 0;
}

// Symbol operand to its first Bind in the current package, or null when the symbol
// resolves to nothing. May allocate (the resolution is cached on first use).
[[nodiscard]] int first_bind(Interp* in, Symbol* s, Bind** out);

}  // namespace vorn::vm
