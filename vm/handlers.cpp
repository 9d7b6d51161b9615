// The handlers of the stack and variable instructions: constants, local, environment,
// global and dynamic variables, scopes, function values, local-function frames, the
// setters, quasiquote construction and the arity-error instruction. Pushes need no
// capacity check: every function reserves its maximum depth on entry.
#include "vm/handlers.h"

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "objects/class.h"
#include "types/closure.h"
#include "types/symbol.h"
#include "vm/dynamic.h"
#include "vm/vm_internal.h"

int vorn_safepoint_stop(vorn::Interp* in) { return vorn::check_interrupt_slow(in); }

// op_push_env past its common path (a safe point pending, or no such variable), behind
// a fixed name and calling convention for the call from an asm statement on i386.
#if defined(__i386__)
extern "C" [[gnu::regparm(2), gnu::used, gnu::noinline]] int vorn_push_env_slow(uint32_t index, vorn::Interp* in);
#else
extern "C" [[gnu::noinline]] int vorn_push_env_slow(uint32_t index, vorn::Interp* in);
#endif

namespace vorn {
namespace vm {

namespace {

// For immediates and the code's own constants, which the running closure keeps alive.
inline int push(Interp* in, Value v) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

// The safe point, then the push of what read() gives. Anything read from a variable or
// a binding is read after the safe point, never before: while this context is parked
// another one collects, and a value held only in a register then (one that another
// context has meanwhile overwritten in a shared binding or environment) is reclaimed.
template <class Read>
inline int push_read(Interp* in, Read read) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, read());
  return 0;
}

inline int push_tagged(Interp* in, Tag tag, uint32_t payload) { return push(in, Value{tag, payload}); }

// The frame of the chain from e that holds index i (and i within it), or null past
// the chain's end. Most captured variables lie in the innermost frame or one or two
// out: those levels are tested in line, with no loop, before the walk.
inline Environment* environment_frame(Environment* e, uint32_t i, uint32_t* in_frame) {
#pragma GCC unroll 3
  for (int level = 0; level < 3; ++level) {
    if (e == nullptr) return nullptr;
    uint32_t n = environment_count(e);
    if (i < n) {
      *in_frame = i;
      return e;
    }
    i -= n;
    e = e->outer;
  }
  for (; e != nullptr; e = e->outer) {
    uint32_t n = environment_count(e);
    if (i < n) {
      *in_frame = i;
      return e;
    }
    i -= n;
  }
  return nullptr;
}

// Pushes variable i of frame e (i below its count). Each kind of frame copies its
// value straight to the new top, so that a whole value moves with one load and store.
inline void push_frame_variable(Interp* in, Environment* e, uint32_t i) {
  Value* top = in->sp + 1;
  if (environment_count(e) == 1)
    *top = Value{int32_t((e->header >> 8) & 0xFF), e->word2};
  else
    *top = environment_values(e)[i];
  in->sp = top;
}

}  // namespace

// ---- constants ---------------------------------------------------------------------------
int VORN_STDCALL push_nil(Interp* in) { return push(in, NIL_VALUE); }
int VORN_STDCALL push_t(Interp* in) { return push(in, t_value(in)); }
int VORN_STDCALL push_nil_constant(uint32_t, Interp* in) { return push(in, NIL_VALUE); }
int VORN_STDCALL push_integer(uint32_t p, Interp* in) { return push_tagged(in, TAG_INTEGER, p); }
int VORN_STDCALL push_float(uint32_t p, Interp* in) { return push_tagged(in, TAG_FLOAT, p); }
int VORN_STDCALL push_character(uint32_t p, Interp* in) {
  return push_tagged(in, TAG_CHARACTER, p & 0xFF);
}
int VORN_STDCALL push_built_in_class(uint32_t p, Interp* in) {
  return push_tagged(in, TAG_BUILT_IN_CLASS, p);
}
int VORN_STDCALL push_special_operator(uint32_t p, Interp* in) {
  return push_tagged(in, TAG_SPECIAL_OPERATOR, p);
}
int VORN_STDCALL push_defining_operator(uint32_t p, Interp* in) {
  return push_tagged(in, TAG_DEFINING_OPERATOR, p);
}
int VORN_STDCALL push_primitive(uint32_t p, Interp* in) {
  return push_tagged(in, TAG_PRIMITIVE_FUNCTION, p);
}
int VORN_STDCALL push_cons(uint32_t p, Interp* in) { return push_tagged(in, TAG_CONS, p); }
int VORN_STDCALL push_string(uint32_t p, Interp* in) { return push_tagged(in, TAG_STRING, p); }
int VORN_STDCALL push_symbol(uint32_t p, Interp* in) { return push_tagged(in, TAG_SYMBOL, p); }
int VORN_STDCALL push_vector(uint32_t p, Interp* in) { return push_tagged(in, TAG_VECTOR, p); }
int VORN_STDCALL push_array(uint32_t p, Interp* in) { return push_tagged(in, TAG_ARRAY, p); }
int VORN_STDCALL push_heap_value(uint32_t p, Interp* in) {
  return push(in, value_from_block(reinterpret_cast<const void*>(uintptr_t(p))));
}

// ---- lexical variables ---------------------------------------------------------------------
int VORN_STDCALL op_push_local(int32_t offset, Interp* in) {
  if (poll(in) != 0) return -1;
  Value* sp = in->sp;
  sp[1] = sp[1 + offset];
  in->sp = sp + 1;
  return 0;
}

int VORN_STDCALL op_set_local(int32_t offset, Interp* in) {
  Value* sp = in->sp;
  sp[offset] = *sp;
  return 0;
}

// A leaf on its common path: the safe point is tested first (the variable is read after
// it, as push_read does) and anything but a plain read is left to vorn_push_env_slow.
int VORN_STDCALL op_push_env(uint32_t index, Interp* in) {
  if (__builtin_expect(!safepoint_pending(in), 1)) {
    uint32_t i;
    if (Environment* frame = environment_frame(in->current_env, index, &i); __builtin_expect(frame != nullptr, 1)) {
      push_frame_variable(in, frame, i);
      return 0;
    }
  }
#if defined(__i386__)
  int status;
  __asm__ __volatile__("call vorn_push_env_slow" : "=a"(status), "+d"(in) : "a"(index) : "ecx", "memory", "cc");
  return status;
#else
  return vorn_push_env_slow(index, in);  // a jump in tail position on x86-64
#endif
}

int VORN_STDCALL op_set_env(uint32_t index, Interp* in) {
  uint32_t i;
  Environment* frame = environment_frame(in->current_env, index, &i);
  if (frame == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  environment_set_variable(frame, i, *in->sp);
  return 0;
}

// ---- scopes ------------------------------------------------------------------------------------
int VORN_STDCALL op_enter_stack_scope(uint32_t, Interp*) { return 0; }

int VORN_STDCALL op_exit_stack_scope(uint32_t count, Interp* in) {
  Value* sp = in->sp;
  sp[-int32_t(count)] = *sp;
  in->sp = sp - count;
  return 0;
}

int VORN_STDCALL op_enter_env_scope(uint32_t count, Interp* in) {
  Environment* e;
  if (make_environment(in, count, in->current_env, &e) != 0) return -1;
  const Value* first = in->sp - (int32_t(count) - 1);
  for (uint32_t i = 0; i < count; ++i) environment_set_variable(e, i, first[i]);
  in->current_env = e;
  return 0;
}

int VORN_STDCALL op_exit_env_scope(uint32_t count, Interp* in) {
  if (in->current_env == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  in->current_env = in->current_env->outer;
  return op_exit_stack_scope(count, in);
}

// ---- global variables and functions ------------------------------------------------------------
int VORN_STDCALL op_push_global(BindList* list, Interp* in) {
  Bind* b = bind_lookup(list, NS_VARIABLE, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_VARIABLE]))
    return signal_undefined(in, ERR_UNBOUND_VARIABLE, symbol_value(list->symbol), NS_VARIABLE);
  return push_read(in, [=] { return b->values[NS_VARIABLE]; });
}

int VORN_STDCALL op_set_global(BindList* list, Interp* in) {
  Bind* b = bind_lookup(list, NS_VARIABLE, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_VARIABLE]))
    return signal_undefined(in, ERR_UNBOUND_VARIABLE, symbol_value(list->symbol), NS_VARIABLE);
  // The compiler refuses constants it knows of; this catches those defined later.
  if (bind_is_constant(b)) return signal_undefined(in, ERR_IMMUTABLE_BINDING, symbol_value(list->symbol), NS_VARIABLE);
  b->values[NS_VARIABLE] = *in->sp;
  return 0;
}

int VORN_STDCALL op_push_function(BindList* list, Interp* in) {
  Bind* b = bind_lookup(list, NS_FUNCTION, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_FUNCTION]))
    return signal_undefined(in, ERR_UNDEFINED_FUNCTION, symbol_value(list->symbol), NS_FUNCTION);
  return push_read(in, [=] { return b->values[NS_FUNCTION]; });
}

// ---- dynamic variables -------------------------------------------------------------------------
// The operand is the variable's resolution, made when the form was compiled. The common
// case (a resolved Bind whose slot lies in this context's array) stays a leaf: the rest
// is called from an asm statement, as poll calls the safe point, and finds the same
// value or signals.
}  // namespace vm
}  // namespace vorn

int vorn_push_env_slow(uint32_t index, vorn::Interp* in) {
  using namespace vorn;
  if (vm::poll(in) != 0) return -1;
  uint32_t i;
  Environment* frame = vm::environment_frame(in->current_env, index, &i);
  if (frame == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  vm::push_frame_variable(in, frame, i);
  return 0;
}

#if defined(__i386__)
extern "C" [[gnu::regparm(2), gnu::used, gnu::noinline]] int vorn_push_dynamic_slow(vorn::Interp* in,
                                                                                    vorn::BindList* list);
#else
extern "C" [[gnu::noinline]] int vorn_push_dynamic_slow(vorn::Interp* in, vorn::BindList* list);
#endif
int vorn_push_dynamic_slow(vorn::Interp* in, vorn::BindList* list) {
  using namespace vorn;
  // The safe point comes first: while this context waits there, another may rebind the
  // global value, and a value read before it would be held only here.
  if (vm::poll(in) != 0) return -1;
  Bind* b = dynamic_bind_of(list);
  Value v = b ? dynamic_value(in, b) : UNBOUND_VALUE;
  if (value_is_unbound(v)) return signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol_value(list->symbol), NS_DYNAMIC);
  stack_push_reserved(in, v);
  return 0;
}

namespace vorn {
namespace vm {

int VORN_STDCALL op_push_dynamic(BindList* list, Interp* in) {
  if (const ConsCell* r = list->resolution; r != nullptr && cons_car(r).tag == TAG_BIND) {
    const Bind* b = record_of<Bind>(cons_car(r));
    uint32_t slot = __atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED);
    if (slot < in->dynamic_slot_count) {
      const Value* v = in->dynamic_slots + slot;
      if (v->tag == TAG_UNBOUND) v = &b->values[NS_DYNAMIC];
      if (v->tag != TAG_UNBOUND && !safepoint_pending(in)) {
        stack_push_reserved(in, *v);
        return 0;
      }
    }
  }
#if defined(__i386__)
  int status;
  __asm__ __volatile__("call vorn_push_dynamic_slow" : "=a"(status), "+d"(list) : "a"(in) : "ecx", "memory", "cc");
  return status;
#else
  return vorn_push_dynamic_slow(in, list);  // an ordinary call (a jump in tail position) on x86-64
#endif
}

namespace {

// Only a variable that has a dynamic value (a dynamic-let binding or a global one from
// defdynamic) can be assigned, as only such a variable can be read.
[[gnu::noinline]] int VORN_STDCALL set_dynamic_slow(BindList* list, Interp* in) {
  Bind* b = dynamic_bind_of(list);
  if (b == nullptr || value_is_unbound(dynamic_value(in, b)))
    return signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol_value(list->symbol), NS_DYNAMIC);
  dynamic_set_value(in, b, *in->sp);
  return 0;
}

}  // namespace

// The common case: a resolved Bind whose slot lies in this context's array, bound there
// or else holding a global value.
int VORN_STDCALL op_set_dynamic(BindList* list, Interp* in) {
  if (const ConsCell* r = list->resolution; r != nullptr && cons_car(r).tag == TAG_BIND) {
    Bind* b = record_of<Bind>(cons_car(r));
    uint32_t slot = __atomic_load_n(&b->dynamic_slot, __ATOMIC_RELAXED);
    if (slot < in->dynamic_slot_count) {
      Value* v = in->dynamic_slots + slot;
      if (v->tag == TAG_UNBOUND) v = &b->values[NS_DYNAMIC];
      if (v->tag != TAG_UNBOUND) {
        *v = *in->sp;
        return 0;
      }
    }
  }
  return set_dynamic_slow(list, in);
}

// ---- function values and local-function frames ------------------------------------------------
// The two handlers that make a function value pass the safe point first and push the
// fresh value at once: it must not wait in a register while another context collects.
int VORN_STDCALL op_push_local_function(Closure* c, uint32_t index, Interp* in) {
  if (poll(in) != 0) return -1;
  Value v;
  if (environment_get(in, in->current_env, index, &v) != 0) return -1;
  Value f;
  if (make_local_function(in, c, v.tag == TAG_ENVIRONMENT ? record_of<Environment>(v) : nullptr, &f) != 0)
    return -1;
  stack_push_reserved(in, f);
  return 0;
}

int VORN_STDCALL op_make_closure(Closure* c, Interp* in) {
  if (poll(in) != 0) return -1;
  Value f;
  if (make_local_function(in, c, in->current_env, &f) != 0) return -1;
  stack_push_reserved(in, f);
  return 0;
}

int VORN_STDCALL op_enter_labels(ConsCell*, Interp* in) {
  Environment* e;
  if (make_environment(in, 1, in->current_env, &e) != 0) return -1;
  environment_set_variable(e, 0, environment_value(e));
  in->current_env = e;
  return 0;
}

int VORN_STDCALL op_enter_flet(ConsCell*, Interp* in) {
  Environment* previous = in->current_env;
  Environment* e;
  if (make_environment(in, 1, previous, &e) != 0) return -1;
  environment_set_variable(e, 0, previous ? environment_value(previous) : NIL_VALUE);
  in->current_env = e;
  return 0;
}

int VORN_STDCALL op_exit_local_functions(Interp* in) {
  if (in->current_env == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  in->current_env = in->current_env->outer;
  return 0;
}

// ---- setters -------------------------------------------------------------------------------------
// (value object) on the stack: the value becomes the result.
int VORN_STDCALL op_set_accessor(Symbol* accessor, Interp* in) {
  Value object = in->sp[0];
  if (object.tag != TAG_INSTANCE) {
    StandardClass* c = standard_object_class();
    Value expected = c ? make_heap_value(TAG_STANDARD_CLASS, c) : UNBOUND_VALUE;
    return signal_domain_error_class(in, ERR_DOMAIN_ERROR, expected, object);
  }
  if (slot_store_via_accessor(in, object, symbol_value(accessor), in->sp[-1]) != 0) return -1;
  --in->sp;
  return 0;
}

// ---- quasiquote ----------------------------------------------------------------------------------
namespace {

int wrap_top(Interp* in, Tag tag, uint32_t flags) {
  Value cell;
  if (make_quasi_cell(in, tag, *in->sp, &cell) != 0) return -1;
  *record_of<BlockHeader>(cell) |= flags;
  *in->sp = cell;
  return 0;
}

// The last cons of a proper list, or null (after signalling) when the list ends in
// another value. Circular lists are reported like dotted ones.
int last_cell(Interp* in, Value list, ConsCell** out) {
  Value slow = list;
  Value fast = list;
  for (;;) {
    Value next = cdr(fast);
    if (next.tag == TAG_NIL) {
      *out = record_of<ConsCell>(fast);
      return 0;
    }
    if (next.tag != TAG_CONS) break;
    fast = next;
    next = cdr(fast);
    if (next.tag == TAG_NIL) {
      *out = record_of<ConsCell>(fast);
      return 0;
    }
    if (next.tag != TAG_CONS) break;
    fast = next;
    slow = cdr(slow);
    if (slow.payload == fast.payload) break;
  }
  Value place = in->current_closure ? closure_value(in->current_closure) : UNBOUND_VALUE;
  return signal_violation(in, ERR_VIOLATION_DOT_LIST, place);
}

// A fresh copy of the proper list (held at stack depth d) whose last cdr is tail
// (held at depth t). May allocate.
int copy_list_onto(Interp* in, uint32_t d, uint32_t t, Value* out) {
  Value list = *stack_slot(in, d);
  Value head;
  if (make_cons(in, car(list), NIL_VALUE, &head) != 0) return -1;
  if (stack_push(in, head) != 0) return -1;
  ConsCell* last = record_of<ConsCell>(head);
  for (Value l = cdr(*stack_slot(in, d)); l.tag == TAG_CONS; l = cdr(l)) {
    Value cell;
    if (make_cons(in, car(l), NIL_VALUE, &cell) != 0) {
      stack_pop(in);
      return -1;
    }
    cons_set_cdr(last, cell);
    last = record_of<ConsCell>(cell);
  }
  cons_set_cdr(last, *stack_slot(in, t));
  *out = stack_top(in);
  stack_pop(in);
  return 0;
}

}  // namespace

int VORN_STDCALL op_quasiquote(Interp* in) { return wrap_top(in, TAG_QUASIQUOTE, 0); }
int VORN_STDCALL op_unquote(Interp* in) { return wrap_top(in, TAG_UNQUOTE, 0); }
int VORN_STDCALL op_unquote_splicing(Interp* in) { return wrap_top(in, TAG_UNQUOTE_SPLICING, 0); }

int VORN_STDCALL op_splice(Interp* in) {
  Value v = *in->sp;
  if (v.tag != TAG_NIL && v.tag != TAG_CONS) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_LIST, v);
  return wrap_top(in, TAG_UNQUOTE_SPLICING, QUASI_SPLICE_MARKER);
}

// (car cdr) on the stack, replaced by the pair with splicing: a spliced car is copied
// when something follows it and shared in last position; a spliced cdr is the tail.
int VORN_STDCALL op_quasi_cons(Interp* in) {
  uint32_t t = stack_depth(in);
  Value tail = *in->sp;
  if (is_splice_marker(tail)) {
    tail = quasi_value(record_of<QuasiCell>(tail));
    *in->sp = tail;
  }
  Value head = in->sp[-1];
  Value result;
  if (!is_splice_marker(head)) {
    if (make_cons(in, head, tail, &result) != 0) return -1;
  } else {
    Value list = quasi_value(record_of<QuasiCell>(head));
    *stack_slot(in, t - 1) = list;
    if (list.tag == TAG_NIL) {
      result = tail;
    } else {
      ConsCell* last;
      if (last_cell(in, list, &last) != 0) return -1;
      if (tail.tag == TAG_NIL) {
        result = list;
      } else if (copy_list_onto(in, t - 1, t, &result) != 0) {
        return -1;
      }
    }
  }
  stack_set_depth(in, t - 1);
  *in->sp = result;
  return 0;
}

int VORN_STDCALL op_arity_error(Interp* in) { return signal_error(in, ERR_ARITY_ERROR); }

}  // namespace vm
}  // namespace vorn
