// Helpers shared by the primitive bodies of every family: argument slots and results
// under the primitive stack protocol, error shorthands, truth values and interrupt
// polling during long walks. Relies on the value stack (core/interp.h).
#pragma once

#include <cstdint>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/cons.h"

namespace vorn {

// ---- the stack protocol -----------------------------------------------------------
// Depth of the first of the n arguments on top of the stack.
inline uint32_t args_base(const Interp* in, uint32_t n) { return stack_depth(in) - n + 1; }
inline Value arg_at(Interp* in, uint32_t depth) { return *stack_slot(in, depth); }
inline void set_arg_at(Interp* in, uint32_t depth, Value v) { *stack_slot(in, depth) = v; }
// Leaves v as the result in the slot of the first argument (depth base).
inline int return_at(Interp* in, uint32_t base, Value v) {
  *stack_slot(in, base) = v;
  stack_set_depth(in, base);
  return 0;
}
// The result of a body called with no arguments is pushed.
[[nodiscard]] inline int return_pushed(Interp* in, Value v) { return stack_push(in, v); }

// Pushes defaults so that a body with optional parameters always sees `wanted`
// arguments. 0, or -1 when the stack cannot grow.
[[nodiscard]] inline int push_defaults(Interp* in, uint32_t count, uint32_t wanted, Value fill) {
  for (; count < wanted; ++count)
    if (stack_push(in, fill) != 0) return -1;
  return 0;
}

// ---- errors -----------------------------------------------------------------------
// The errors the primitives signal are never continuable, so these always give -1.
inline int fail_error(Interp* in, ErrorCode code) {
  (void)signal_error(in, code);
  return -1;
}
inline int fail_domain(Interp* in, uint32_t expected_class, Value object) {
  (void)signal_domain_error(in, ERR_DOMAIN_ERROR, expected_class, object);
  return -1;
}
inline int fail_arity(Interp* in) { return fail_error(in, ERR_ARITY_ERROR); }
inline int fail_index(Interp* in, int32_t index, Value object) {
  (void)signal_index_out_of_range(in, index, object);
  return -1;
}
inline int fail_immutable(Interp* in, Value object) {
  (void)signal_immutable_object(in, object);
  return -1;
}

// ---- values -----------------------------------------------------------------------
inline Value truth_value(bool b) { return b ? predefined_symbol_value(PSYM_T) : NIL_VALUE; }

// eql without a call for the common cases: equal words are always eql, and only
// floats and characters can be eql with different payloads.
inline bool eql_quick(Value a, Value b) {
  if (a.tag != b.tag) return false;
  if (a.payload == b.payload) return true;
  return (a.tag == TAG_FLOAT || a.tag == TAG_CHARACTER) && value_eql(a, b);
}

inline bool header_immutable(Value v) { return block_is_immutable(record_of<void>(v)); }

// ---- long walks -------------------------------------------------------------------
// Walks over user data (a list may be circular) pass the safe point every
// WALK_POLL_INTERVAL steps, so that SIGINT can stop them and a collection by
// another context need not wait for them.
constexpr uint32_t WALK_POLL_INTERVAL = 4096;
static_assert((WALK_POLL_INTERVAL & (WALK_POLL_INTERVAL - 1)) == 0, "a power of two");

class WalkPoll {
 public:
  // 0, or -1 with EXIT_INTERRUPT (or another context's failure) in exit_state.
  [[nodiscard]] int step(Interp* in) {
    return (++steps_ & (WALK_POLL_INTERVAL - 1)) == 0 ? check_interrupt(in) : 0;
  }

 private:
  uint32_t steps_ = 0;
};

// A walk along the cdr chain of a list given by the user: polls like WalkPoll and
// refuses a circular list, which is no proper list, with the domain-error <list> the
// walker signals for an improper one (object: the list it was built with). The cycle
// test is CycleCheck's, on the same count as the polls: a list shorter than the poll
// interval costs what WalkPoll costs.
static_assert(CYCLE_CHECK_START == WALK_POLL_INTERVAL);

class ListWalk {
 public:
  explicit ListWalk(Value reported) : reported_(reported) {}
  // Called with each cons the walk moves on to. 0, or -1 after signalling.
  [[nodiscard]] int step(Interp* in, Value cell) {
    if (++steps_ < WALK_POLL_INTERVAL) return 0;
    if (cell.payload == mark_) return fail_domain(in, CLASS_LIST, reported_);
    if ((steps_ & (WALK_POLL_INTERVAL - 1)) != 0) return 0;
    // Every power of two from here on is a multiple of the interval.
    if ((steps_ & (steps_ - 1)) == 0) mark_ = cell.payload;
    return check_interrupt(in);
  }

 private:
  Value reported_;
  decltype(Value::payload) mark_ = 0;  // no cons lives at address 0
  uint32_t steps_ = 0;
};

}  // namespace vorn
