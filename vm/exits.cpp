// Established exit targets and the instructions that leave them: block/return-from,
// catch/throw, tagbody/go, unwind-protect, dynamic-let, with-handler, ignore-errors and
// continue-condition. An exit records its target in exit_state and fails; every level
// returns; the establishing instruction recognises its target and clears it.
//
// The bodies of block, catch, tagbody and ignore-errors run one stack slot above the
// instruction (the resolution pass counts it): the slot holds this instruction's
// catch_list cell, whose cdr is the list as it was on entry. That keeps the entry list
// alive for the collector whatever the body does to catch_list, so it is restored
// exactly on normal completion and when the instruction catches its own exit.
// current_env is restored too when an exit is caught, since the body may have left an
// inner scope's environment current.
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/symbol.h"
#include "vm/call.h"
#include "vm/dynamic.h"
#include "vm/handlers.h"
#include "vm/vm_internal.h"

namespace vorn {

int check_catch_tag(Interp* in, Value tag) {
  if (tag.tag == TAG_INTEGER || tag.tag == TAG_FLOAT || tag.tag == TAG_CHARACTER)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, tag);
  return 0;
}

}  // namespace vorn

namespace vorn::vm {

namespace {

// Pushes the target on catch_list and keeps the new cell in the next stack slot.
int establish(Interp* in, Value target) {
  if (catch_push(in, target) != 0) return -1;
  stack_push_reserved(in, in->catch_list);
  return 0;
}

// catch_list as it was before the cell held in the slot at depth d was pushed.
inline void restore_catch_list(Interp* in, uint32_t d) { in->catch_list = cdr(*stack_slot(in, d)); }

// An exit to the target was caught: the value lands in the slot at depth d, which
// becomes the top.
inline int caught(Interp* in, uint32_t d, Environment* env, Value v) {
  in->current_env = env;
  stack_set_depth(in, d);
  *in->sp = v;
  exit_clear(in);
  thrown_value_clear(in);
  return 0;
}

}  // namespace

// ---- block ------------------------------------------------------------------------------------
int VORN_STDCALL op_block(Closure* body, ConsCell* entry, Interp* in) {
  Environment* env = in->current_env;
  Value target = cons_value(entry);
  if (establish(in, target) != 0) return -1;
  uint32_t d = stack_depth(in);
  Value v;
  if (run_code_only(in, body, &v) == 0) {
    restore_catch_list(in, d);
    *stack_slot(in, d) = v;
    return 0;
  }
  if (!value_same(in->exit_state, target)) return -1;
  restore_catch_list(in, d);
  return caught(in, d, env, in->thrown_value);
}

int VORN_STDCALL op_return_from(ConsCell* entry, Interp* in) {
  Value target = cons_value(entry);
  if (!catch_unwind_to(in, target)) return signal_error(in, ERR_CONTROL_ERROR);
  thrown_value_set(in, *in->sp);
  exit_set(in, target);
  return -1;
}

// ---- catch ------------------------------------------------------------------------------------
// The evaluated tag is on top; the body's value (or the thrown one) replaces it.
int VORN_STDCALL op_catch(Closure* body, Interp* in) {
  Environment* env = in->current_env;
  uint32_t tag_depth = stack_depth(in);
  if (check_catch_tag(in, *in->sp) != 0) return -1;
  if (establish(in, *in->sp) != 0) return -1;
  Value v;
  if (run_code_only(in, body, &v) == 0) {
    restore_catch_list(in, tag_depth + 1);
    stack_set_depth(in, tag_depth);
    *in->sp = v;
    return 0;
  }
  if (!value_eql(in->exit_state, *stack_slot(in, tag_depth))) return -1;
  restore_catch_list(in, tag_depth + 1);
  return caught(in, tag_depth, env, in->thrown_value);
}

// (tag value) on the stack.
int VORN_STDCALL op_throw(Interp* in) {
  Value tag = in->sp[-1];
  if (check_catch_tag(in, tag) != 0) return -1;
  if (!catch_unwind_to(in, tag)) return signal_error(in, ERR_CONTROL_ERROR);
  thrown_value_set(in, *in->sp);
  exit_set(in, tag);
  return -1;
}

// ---- tagbody ------------------------------------------------------------------------------------
// record = (count tag...), count negative when the body starts with a tag; segments is
// the list of the segment bodies. The k-th tag resumes at the k-th segment of the
// resume list, which leaves out the first segment when that one has no tag.
int VORN_STDCALL op_tagbody(ConsCell* segments, ConsCell* record, Interp* in) {
  Environment* env = in->current_env;
  Value identity = cons_value(record);
  if (establish(in, identity) != 0) return -1;
  uint32_t d = stack_depth(in);
  Value all = cons_value(segments);
  Value resume = integer_of(cons_car(record)) < 0 ? all : cdr(all);
  Value v = NIL_VALUE;
  Value next = all;
  while (next.tag == TAG_CONS) {
    if (run_code_only(in, record_of<Closure>(car(next)), &v) == 0) {
      next = cdr(next);
      continue;
    }
    Value exit = in->exit_state;
    if (exit.tag != TAG_CONS || cdr(exit).payload != identity.payload || cdr(exit).tag != TAG_CONS) return -1;
    Value tag = car(exit);
    Value tags = cons_cdr(record);
    Value at = resume;
    while (tags.tag == TAG_CONS && !value_eql(car(tags), tag)) {
      tags = cdr(tags);
      at = at.tag == TAG_CONS ? cdr(at) : at;
    }
    if (tags.tag != TAG_CONS || at.tag != TAG_CONS) return signal_error(in, ERR_SYSTEM_ERROR);
    // Resume: the go cut catch_list behind this tagbody; put its cell back.
    in->catch_list = *stack_slot(in, d);
    in->current_env = env;
    stack_set_depth(in, d);
    exit_clear(in);
    if (poll(in) != 0) return -1;
    next = at;
  }
  restore_catch_list(in, d);
  *stack_slot(in, d) = v;
  return 0;
}

int VORN_STDCALL op_go(ConsCell* target, Interp* in) {
  if (!catch_unwind_to(in, cons_cdr(target))) return signal_error(in, ERR_CONTROL_ERROR);
  exit_set(in, cons_value(target));
  return -1;
}

// ---- unwind-protect -----------------------------------------------------------------------------
// The cleanup runs three slots above the instruction (the resolution pass counts them),
// which hold the protected body's value and the exit it started, so that the cleanup
// can allocate safely and run exits of its own.
int VORN_STDCALL op_unwind_protect(Closure* cleanup, Closure* body, Interp* in) {
  Environment* env = in->current_env;
  uint32_t t = stack_depth(in);
  Value v = UNBOUND_VALUE;
  int status = run_code_only(in, body, &v);
  if (status != 0) in->current_env = env;
  stack_set_depth(in, t);
  stack_push_reserved(in, v);
  stack_push_reserved(in, in->exit_state);
  stack_push_reserved(in, in->thrown_value);
  exit_clear(in);
  thrown_value_clear(in);
  Value ignored;
  if (run_code_only(in, cleanup, &ignored) != 0) return -1;
  v = *stack_slot(in, t + 1);
  Value exit = *stack_slot(in, t + 2);
  Value thrown = *stack_slot(in, t + 3);
  stack_set_depth(in, t);
  if (status != 0) {
    exit_set(in, exit);
    thrown_value_set(in, thrown);
    return -1;
  }
  stack_push_reserved(in, v);
  return 0;
}

// ---- dynamic-let ----------------------------------------------------------------------------------
// Three steps in the generated code: the bind, the body called directly, and the unbind,
// which runs however the body ended. The bind and the unbind are inline in the code
// (compiler/emit_*.h) with dynamic_let_bind and dynamic_let_unbind, which keep the same
// layout, as their general cases. Above the n new values the
// bind pushes what names each binding (the Bind once its slot is in this context's
// array, or for a Bind without a slot a list cell ((Bind . nil)) made ready to join the
// context's list) and then the depth of the enclosing dynamic-let's values as a fixnum;
// Interp::dynamic_let_base is the depth of this one's values, which is how the unbind
// finds them after an exit left the stack anywhere above.
namespace {

// Pushes what names the binding of list, readying its Bind. May allocate.
[[gnu::noinline]] int dynamic_bind_slow(Interp* in, BindList* list) {
  Bind* b = dynamic_bind_of(list);
  if (b == nullptr) return signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol_value(list->symbol), NS_DYNAMIC);
  if (dynamic_prepare(in, b) != 0) return -1;
  if (b->dynamic_slot != DYNAMIC_NO_SLOT) {
    stack_push_reserved(in, bind_value(b));
    return 0;
  }
  Value entry, cell;
  if (make_cons(in, bind_value(b), NIL_VALUE, &entry) != 0 || make_cons(in, entry, NIL_VALUE, &cell) != 0) return -1;
  stack_push_reserved(in, cell);
  return 0;
}

// The Bind of list when its slot lies in this context's array (0 < slot < count, in one
// comparison), else null.
inline Bind* slotted_bind(const Interp* in, const BindList* list) {
  if (const ConsCell* r = list->resolution) {
    Value first = cons_car(r);
    if (first.tag == TAG_BIND) {
      Bind* b = record_of<Bind>(first);
      if (__atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED) - 1 < in->dynamic_slot_count - 1) return b;
    }
  }
  return nullptr;
}

// Binds and unbinds a variable whose Bind has no slot: its cell joins the context's
// list, and the list's old head waits in the new value's stack slot.
[[gnu::noinline]] void bind_listed(Interp* in, Value* value, Value what) {
  ConsCell* cell = record_of<ConsCell>(what);
  cons_set_cdr(record_of<ConsCell>(cons_car(cell)), *value);
  cons_set_cdr(cell, in->dynamic_bindings);
  *value = in->dynamic_bindings;
  in->dynamic_bindings = what;
}

// With the n values and what names their n bindings on the stack: pushes the enclosing
// base, makes these values the innermost, and swaps each into its binding.
inline void bind_all(Interp* in, uint32_t n) {
  Value* values = in->sp - (2 * n - 1);
  stack_push_reserved(in, make_integer(int32_t(in->dynamic_let_base)));
  in->dynamic_let_base = uint32_t(values - in->stack_base);
  Value* slots = in->dynamic_slots;
  for (Value *v = values, *what = values + n, *end = what; v != end; ++v, ++what) {
    if (__builtin_expect(what->tag == TAG_BIND, 1)) {
      Value* slot = slots + record_of<Bind>(*what)->dynamic_slot;
      Value shadowed = *slot;
      *slot = *v;
      *v = shadowed;
    } else {
      bind_listed(in, v, *what);
    }
  }
}

// dynamic_let_bind from the i-th name on, where a name's Bind needs readying.
[[gnu::noinline]] int bind_rest(Interp* in, GeneralVector* names, uint32_t i) {
  uint32_t n = names->count;
  for (; i < n; ++i) {
    BindList* list = record_of<BindList>(vector_elements(names)[i]);
    if (Bind* b = slotted_bind(in, list)) {
      stack_push_reserved(in, bind_value(b));
    } else if (dynamic_bind_slow(in, list) != 0) {
      return -1;
    }
  }
  bind_all(in, n);
  return 0;
}

}  // namespace

// names: the n bind lists. What names every binding is found first, so a failure (an
// unknown name, no room) leaves nothing bound.
int VORN_STDCALL dynamic_let_bind(GeneralVector* names, Interp* in) {
  uint32_t n = names->count;
  const Value* lists = vector_elements(names);
  for (uint32_t i = 0; i < n; ++i) {
    Bind* b = slotted_bind(in, record_of<BindList>(lists[i]));
    if (__builtin_expect(b == nullptr, 0)) return bind_rest(in, names, i);
    stack_push_reserved(in, bind_value(b));
  }
  bind_all(in, n);
  return 0;
}

// Runs after the body however it ended: every value shadowed by the innermost
// dynamic-let comes back, in reverse order (so a name bound twice in one form ends as it
// was), and the enclosing one becomes the innermost. On success the body's value
// replaces the values and what lay above them.
int VORN_STDCALL dynamic_let_unbind(uint32_t n, Interp* in) {
  Value* values = in->stack_base + in->dynamic_let_base;
  Value* slots = in->dynamic_slots;
  for (Value *v = values + n, *what = values + 2 * n; v != values;) {
    --v, --what;
    if (__builtin_expect(what->tag == TAG_BIND, 1)) slots[record_of<Bind>(*what)->dynamic_slot] = *v;
    else in->dynamic_bindings = *v;
  }
  in->dynamic_let_base = uint32_t(values[2 * n].payload);
  if (exit_pending(in)) return -1;
  *values = *in->sp;
  in->sp = values;
  return 0;
}

// ---- condition handlers ------------------------------------------------------------------------
// The handler function is on top; the body's value replaces it.
int VORN_STDCALL op_with_handler(Closure* body, Interp* in) {
  Value h = *in->sp;
  if (h.tag != TAG_FUNCTION && h.tag != TAG_LOCAL_FUNCTION && h.tag != TAG_GENERIC_FUNCTION &&
      h.tag != TAG_LIBRARY_FUNCTION)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FUNCTION, h);
  if (handler_push(in, h) != 0) return -1;
  Value v;
  int status = run_code_only(in, body, &v);
  handler_pop(in);
  if (status != 0) return -1;
  *in->sp = v;
  return 0;
}

int VORN_STDCALL op_ignore_errors(Closure* body, Interp* in) {
  Environment* env = in->current_env;
  if (handler_push_marker(in, 2) != 0) return -1;
  stack_push_reserved(in, in->catch_list);
  uint32_t d = stack_depth(in);
  Value v;
  int status = run_code_only(in, body, &v);
  handler_pop(in);
  if (status == 0) {
    in->catch_list = *stack_slot(in, d);
    *stack_slot(in, d) = v;
    return 0;
  }
  if (!exit_is_ignore_errors(in)) return -1;
  in->catch_list = *stack_slot(in, d);
  return caught(in, d, env, NIL_VALUE);
}

// (condition value) on the stack.
int VORN_STDCALL op_continue_condition(Interp* in) {
  Value c = in->sp[-1];
  if (c.tag != TAG_CONDITION) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SERIOUS_CONDITION, c);
  if (!condition_is_continuable(record_of<Condition>(c))) return signal_error(in, ERR_CONTROL_ERROR);
  thrown_value_set(in, *in->sp);
  exit_set(in, c);
  return -1;
}

}  // namespace vorn::vm
