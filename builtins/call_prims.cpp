// The bodies of funcall and apply: the two primitives that call a function value
// given as an argument. Both leave the result in the function's slot.
#include "builtins/primitives.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "types/cons.h"
#include "vm/call.h"

namespace vorn {

// (funcall function arg...)
int VORN_STDCALL prim_funcall(uint32_t count, Interp* in) {
  if (count < 1) return signal_error(in, ERR_ARITY_ERROR);
  return call_function_in_place(in, count - 1);
}

bool is_proper_list(Value list) {
  Value fast = list, slow = list;
  for (;;) {
    if (fast.tag == TAG_CONS) fast = cdr(fast);
    if (fast.tag == TAG_CONS) fast = cdr(fast);
    if (fast.tag == TAG_NIL) return true;
    if (fast.tag != TAG_CONS) return false;
    slow = cdr(slow);
    if (value_same(fast, slow)) return false;
  }
}

int spread_argument_list(Interp* in, uint32_t* n) {
  // A dotted or circular list is refused before anything is spread: walking a circle
  // would only end when the stack overflows.
  if (!is_proper_list(*in->sp)) {
    // A tail call spreads the list with no call of apply's body to find on the stack.
    note_primitive(in, PRIM_APPLY);
    return signal_error(in, ERR_IMPROPER_ARGUMENT_LIST);
  }
  uint32_t count = *n - 1;
  for (;;) {
    Value top = *in->sp;
    if (top.tag == TAG_NIL) break;
    *in->sp = car(top);
    ++count;
    if (stack_push(in, cdr(top)) != 0) return -1;
  }
  stack_pop(in);
  *n = count;
  return 0;
}

// (apply function arg... list): the list's elements become further arguments.
int VORN_STDCALL prim_apply(uint32_t count, Interp* in) {
  if (count < 2) return signal_error(in, ERR_ARITY_ERROR);
  uint32_t n = count - 1;
  if (spread_argument_list(in, &n) != 0) return -1;
  return call_function_in_place(in, n);
}

}  // namespace vorn
