// Calls: entering generated code, call-closure and run-code-only, the call of any
// function value (primitives through their entry checks, closures with their rest
// lists and captured parameters, generic and library functions), and the call
// handlers of generated code. Relies on the value stack and frame fields of Interp.
#include "vm/call.h"

#include <array>
#include <utility>

#include "builtins/primitives.h"
#include "compiler/compiler.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/library.h"
#include "objects/generic.h"
#include "reader/nesting.h"
#include "types/closure.h"
#include "types/intern.h"
#include "types/symbol.h"
#include "vm/handlers.h"
#include "vm/vm_internal.h"

namespace vorn {

// ---- entering code ----------------------------------------------------------------------

#if defined(__i386__)
// The generated code expects eax = in, keeps in on the machine stack and returns with
// ret; it clobbers ebx, ecx and edx, and the handlers it calls keep esi, edi and ebp.
int enter_code(Interp* in, Closure* c) {
  const uint8_t* code = closure_code(c);
  int result;
  __asm__ __volatile__("call *%[code]"
                       : "=a"(result)
                       : "a"(in), [code] "r"(code)
                       : "ebx", "ecx", "edx", "memory", "cc");
  return result;
}
#else
// On x86-64 the generated code is an ordinary System V routine of one argument.
int enter_code(Interp* in, Closure* c) {
  using Code = int (*)(Interp*);
  return reinterpret_cast<Code>(closure_code(c))(in);
}
#endif

void mark_call_frames(Interp* collector, Interp* context) {
  mark_block(collector, context->current_closure);
  mark_block(collector, context->current_env);
  for (const CallFrame* f = context->call_frames; f != nullptr; f = f->previous) {
    mark_block(collector, f->closure);
    mark_block(collector, f->environment);
  }
}

namespace {
[[maybe_unused]] const bool frames_registered = (register_context_root_marker(mark_call_frames), true);
}

namespace {

// Call-closure around a call that leaves the callee's result in stack slot `result`
// (a depth): check the machine stack, install the callee, pass the safe point, reserve
// its stack, run it, restore. On success the stack ends at `result`, holding the value;
// whatever lay between the result and the frame base is dropped too (a tail call inside
// a scope of a lambda call leaves that scope's variables). A terminal call handler may
// leave a tail call pending: its callee, already installed, is entered in the same
// frame, so tail calls take no machine stack.

// Pops the callee's result into the frame's result slot.
inline void deliver_result(Interp* in, uint32_t result) {
  Value* slot = in->stack_base + result;
  *slot = *in->sp;
  in->sp = slot;
}

inline void leave_frame(Interp* in, const CallFrame& frame) {
  in->current_closure = frame.closure;
  in->current_env = frame.environment;
  in->current_package = frame.package;
  in->call_frames = frame.previous;
}

// The loop of an installed frame from its callee's entry (entered: the code of
// in->current_closure has already run once and returned), through any pending tail
// calls, to the restore. 0 or -1.
__attribute__((noinline)) int run_frame(Interp* in, const CallFrame& frame, bool entered) {
  int status = -1;
  Closure* c = in->current_closure;
  for (;;) {
    if (!entered) {
      in->current_package = c->package;
      if (check_interrupt(in) != 0 || stack_reserve(in, c->depth) != 0) break;
      enter_code(in, c);
    }
    entered = false;
    if (exit_pending(in)) break;
    if (in->tail_call_pending != 0) {
      in->tail_call_pending = 0;
      c = in->current_closure;
      continue;
    }
    deliver_result(in, frame.result);
    status = 0;
    break;
  }
  leave_frame(in, frame);
  return status;
}

// The general call: the callee is installed before the first safe point (env may exist
// only in our caller's locals, and the frame keeps the suspended caller reachable).
__attribute__((noinline)) int call_closure_into(Interp* in, Closure* c, Environment* env, uint32_t result) {
  // Each nested call takes machine stack: a call too close to the end of the thread's
  // stack is stack-overflow, whatever the thread's stack size.
  if (machine_stack_low(in)) return signal_error(in, ERR_STACK_OVERFLOW);
  CallFrame frame{in->call_frames, in->current_closure, in->current_env, result, stack_depth(in), in->current_package};
  in->call_frames = &frame;
  in->current_closure = c;
  in->current_env = env;
  return run_frame(in, frame, false);
}

// The call path of generated code. The common case passes its tests before anything
// changes: machine stack left, no safe point pending, room on the value stack for the
// callee, the callee in the running package (one compare each); with no safe point
// passed, nothing can collect before the callee is installed, and the package needs no
// switch. Code that returned with neither an exit nor a tail call pending is done; anything
// else is finished by run_frame. Whatever the first tests refuse takes the general
// call. SELF: c is the running closure, which stays current (a frame keeps it as the
// one to restore, and every call it makes restores it before returning normally).
template <bool SELF>
inline __attribute__((always_inline)) int call_closure_fast(Interp* in, Closure* c, Environment* env,
                                                             uint32_t result) {
  uint32_t depth = stack_depth(in);
  if (__builtin_expect(machine_stack_low(in) || safepoint_pending(in) || depth + c->depth >= in->stack_capacity ||
                           c->package != in->current_package,
                       0))
    return call_closure_into(in, c, env, result);
  CallFrame frame{in->call_frames, SELF ? c : in->current_closure, in->current_env, result, depth, c->package};
  in->call_frames = &frame;
  if (!SELF) in->current_closure = c;
  in->current_env = env;
  // Only the context and the frame are used once the code has returned (the result
  // slot is read back from the frame), so that little is kept across the call.
  for (;;) {
    enter_code(in, c);
    // What the code leaves in eax is not tested: inline fast paths leave eax as they
    // found it (the context, at the code's entry).
    if (__builtin_expect(uint32_t(in->exit_state.tag ^ TAG_UNBOUND) | in->tail_call_pending, 0) == 0) break;
    // A tail call to a closure of the same package with room on the stack and no safe
    // point pending is entered here, in place; run_frame takes anything else (an exit,
    // a package switch, a safe point, a stack to grow) from the pending tail call on.
    if (exit_pending(in)) return run_frame(in, frame, true);
    Closure* next = in->current_closure;
    if (safepoint_pending(in) || next->package != frame.package || stack_depth(in) + next->depth >= in->stack_capacity)
      return run_frame(in, frame, true);
    in->tail_call_pending = 0;
    in->current_package = next->package;
    c = next;
  }
  deliver_result(in, frame.result);
  // A self call's closure is still current unless a tail call replaced it; storing it
  // back costs less than tracking that.
  in->current_closure = frame.closure;
  in->current_env = frame.environment;
  // Code that changed the package (an evaluated in-package) leaves it as it found it.
  in->current_package = frame.package;
  in->call_frames = frame.previous;
  return 0;
}

}  // namespace

int call_closure(Interp* in, Closure* c, Environment* env, Value* out) {
  // The result goes one slot above the frame base, where the callee pushed it first,
  // and is popped from there.
  uint32_t base = stack_depth(in);
  if (call_closure_into(in, c, env, base + 1) != 0) return -1;
  *out = *in->sp;
  in->sp = in->stack_base + base;
  return 0;
}

int call_closure_to(Interp* in, Closure* c, Environment* env, uint32_t result) {
  return call_closure_fast<false>(in, c, env, result);
}

int run_code_only(Interp* in, Closure* c, Value* out) {
  uint32_t base = stack_depth(in);
  enter_code(in, c);
  if (exit_pending(in)) return -1;
  // Bodies are compiled without tail calls: their construct has work left after them.
  if (in->tail_call_pending) {
    in->tail_call_pending = 0;
    return signal_error(in, ERR_SYSTEM_ERROR);
  }
  *out = *in->sp;
  stack_set_depth(in, base);
  return 0;
}

namespace {

// The depth of the slot that receives a call's result: that of its first argument, or
// the slot above the top when there are none (the callee's own pushes reserved it).
inline uint32_t result_depth(const Interp* in, uint32_t r) { return stack_depth(in) + 1 - r; }

// Copies the top r values into a new environment of r variables (the deepest into
// variable 0) for a call of c. May allocate: c is kept on the stack meanwhile, since
// the caller may hold it only in a local (make_environment keeps outer).
__attribute__((noinline)) int environment_from_arguments(Interp* in, Closure* c, uint32_t r, Environment* outer,
                                                         Environment** out) {
  if (stack_push(in, closure_value(c)) != 0) return -1;
  int status = make_environment(in, r, outer, out);
  stack_pop(in);
  if (status != 0) return -1;
  const Value* first = in->sp - (int32_t(r) - 1);
  for (uint32_t i = 0; i < r; ++i) environment_set_variable(*out, i, first[i]);
  return 0;
}

// Calls a closure whose r arguments are already on the stack, counted at compile time;
// the result replaces them.
inline __attribute__((always_inline)) int call_with_arguments_inline(Interp* in, Closure* c, Environment* env,
                                                                      uint32_t r) {
  if (closure_is_captured(c) && environment_from_arguments(in, c, r, env, &env) != 0) return -1;
  return call_closure_fast<false>(in, c, env, result_depth(in, r));
}
int call_with_arguments(Interp* in, Closure* c, Environment* env, uint32_t r) {
  return call_with_arguments_inline(in, c, env, r);
}

// Replaces the top k values by one list of them (the deepest first) for a call of c
// with env. May allocate: c and env, which the caller may hold only in locals (a
// function read from a binding that another context can replace meanwhile), stay on
// the stack above the values while the list is made.
__attribute__((noinline)) int collect_rest_list(Interp* in, Closure* c, Environment* env, uint32_t k) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, closure_value(c)) != 0) return -1;
  if (stack_push(in, env ? environment_value(env) : NIL_VALUE) != 0 || stack_push(in, NIL_VALUE) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  uint32_t list = depth + 3;
  for (uint32_t i = 0; i < k; ++i) {
    Value cell;
    if (make_cons(in, *stack_slot(in, depth - i), *stack_slot(in, list), &cell) != 0) {
      stack_set_depth(in, depth);
      return -1;
    }
    *stack_slot(in, list) = cell;
  }
  *stack_slot(in, depth - k + 1) = *stack_slot(in, list);
  stack_set_depth(in, depth - k + 1);
  return 0;
}

// Failure path of a call with the wrong argument count: the report names the function
// and the counts.
__attribute__((noinline, cold)) int signal_call_arity(Interp* in, Value function, uint32_t n) {
  note_arity(in, function, int32_t(n));
  return signal_error(in, ERR_ARITY_ERROR);
}

// Checks the n arguments on top against c's lambda list and gathers its rest list:
// afterwards the top holds exactly the closure's parameter count of values. 0 or -1.
inline __attribute__((always_inline)) int spread_closure_arguments(Interp* in, Closure* c, Environment* env,
                                                                   uint32_t n) {
  uint32_t r = uint32_t(closure_parameter_count(c));
  if (!closure_has_rest(c)) {
    if (n != r) return signal_call_arity(in, closure_value(c), n);
  } else if (n + 1 < r) {
    return signal_call_arity(in, closure_value(c), n);
  } else if (n + 1 == r) {
    if (stack_push(in, NIL_VALUE) != 0) return -1;
  } else if (collect_rest_list(in, c, env, n - r + 1) != 0) {
    return -1;
  }
  return 0;
}

// apply_closure_to past its common case: the count check, the rest list and the
// environment of captured parameters. The first argument's slot stays where it was.
__attribute__((noinline)) int apply_closure_to_slow(Interp* in, Closure* c, Environment* env, uint32_t n,
                                                    uint32_t result) {
  if (spread_closure_arguments(in, c, env, n) != 0) return -1;
  if (closure_is_captured(c) &&
      environment_from_arguments(in, c, uint32_t(closure_parameter_count(c)), env, &env) != 0)
    return -1;
  return call_closure_to(in, c, env, result);
}

// Calls c with env on the n arguments on top; the result goes to stack slot result (the
// first argument's, or the slot just below the arguments) and the stack ends there.
inline __attribute__((always_inline)) int apply_closure_to(Interp* in, Closure* c, Environment* env, uint32_t n,
                                                           uint32_t result) {
  if (__builtin_expect(closure_takes_plain(c, n), 1)) return call_closure_fast<false>(in, c, env, result);
  return apply_closure_to_slow(in, c, env, n, result);
}

// The closure branch of call_function_value: the result replaces the arguments.
int apply_closure(Interp* in, Closure* c, Environment* env, uint32_t n) {
  return apply_closure_to(in, c, env, n, result_depth(in, n));
}

// ---- tail calls --------------------------------------------------------------------------
// The running function's last act: its frame is replaced by a call of c with the r
// arguments on top. The arguments move down to the slot of the running call's result
// (the running function's own arguments and temporaries are dropped), c becomes the
// current function and call_closure_into enters it once the generated code has
// returned. The arguments never lie below the result slot, so copying upward is safe.
inline __attribute__((always_inline)) void replace_frame(Interp* in, Closure* c, Environment* env, uint32_t r) {
  Value* to = in->stack_base + in->call_frames->result;
  Value* from = in->sp - (int32_t(r) - 1);
  for (uint32_t i = 0; i < r; ++i) to[i] = from[i];
  in->sp = to + (int32_t(r) - 1);
  in->call_frames->arguments_top = in->call_frames->result + r - 1;
  in->current_closure = c;
  in->current_env = env;
  in->tail_call_pending = 1;
}

__attribute__((noinline)) int tail_call_captured(Interp* in, Closure* c, Environment* env, uint32_t r) {
  if (environment_from_arguments(in, c, r, env, &env) != 0) return -1;
  replace_frame(in, c, env, r);
  return 0;
}

// The tail call of a closure whose r arguments are on top. A captured callee's
// environment is made before anything moves, so values below the arguments (such as a
// funcall's function) stay reachable while it is allocated. May allocate.
inline __attribute__((always_inline)) int tail_call_with_arguments(Interp* in, Closure* c, Environment* env,
                                                                    uint32_t r) {
  if (closure_is_captured(c)) return tail_call_captured(in, c, env, r);
  replace_frame(in, c, env, r);
  return 0;
}

// apply_closure's count check and rest list, then the tail call.
__attribute__((noinline)) int tail_apply_closure_slow(Interp* in, Closure* c, Environment* env, uint32_t n) {
  if (spread_closure_arguments(in, c, env, n) != 0) return -1;
  return tail_call_with_arguments(in, c, env, uint32_t(closure_parameter_count(c)));
}

// A closure taking exactly the n arguments on top, none captured, replaces the frame
// with nothing else to do.
inline __attribute__((always_inline)) int tail_apply_closure(Interp* in, Closure* c, Environment* env, uint32_t n) {
  if (__builtin_expect(closure_takes_plain(c, n), 1)) {
    replace_frame(in, c, env, n);
    return 0;
  }
  return tail_apply_closure_slow(in, c, env, n);
}

int signal_missing_primitive(Interp* in, int primitive) {
  return signal_undefined(in, ERR_UNDEFINED_FUNCTION, predefined_symbol_value(PSYM_FIRST_PRIMITIVE + primitive),
                          NS_FUNCTION);
}

template <int I>
int VORN_STDCALL missing_fixed(Interp* in) {
  return signal_missing_primitive(in, I);
}
template <int I>
int VORN_STDCALL missing_counted(uint32_t, Interp* in) {
  return signal_missing_primitive(in, I);
}
template <size_t... I>
constexpr std::array<FixedBody, sizeof...(I)> missing_fixed_table(std::index_sequence<I...>) {
  return {&missing_fixed<int(I)>...};
}
template <size_t... I>
constexpr std::array<CountedBody, sizeof...(I)> missing_counted_table(std::index_sequence<I...>) {
  return {&missing_counted<int(I)>...};
}
constexpr auto missing_fixed_bodies = missing_fixed_table(std::make_index_sequence<PRIMITIVE_COUNT>());
constexpr auto missing_counted_bodies = missing_counted_table(std::make_index_sequence<PRIMITIVE_COUNT>());
static_assert(missing_fixed_bodies.size() == PRIMITIVE_COUNT);

}  // namespace

int call_primitive(Interp* in, uint32_t index, uint32_t n) {
  if (index >= uint32_t(PRIMITIVE_COUNT))
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FUNCTION, make_primitive(index));
  const PrimitiveRow& row = primitive_table[index];
  if (row.check == CHECK_ENTRY &&
      (int32_t(n) < row.min_args || (row.max_args != ARITY_UNBOUNDED && int32_t(n) > row.max_args)))
    return signal_call_arity(in, make_primitive(index), n);
  if (primitive_is_fixed(row)) {
    if (row.fixed_body == nullptr) return signal_missing_primitive(in, int(index));
    return row.fixed_body(in);
  }
  if (row.counted_body == nullptr) return signal_missing_primitive(in, int(index));
  return row.counted_body(n, in);
}

namespace vm {
const void* primitive_handler(int primitive) {
  const PrimitiveRow& row = primitive_table[primitive];
  if (primitive_is_fixed(row))
    return reinterpret_cast<const void*>(row.fixed_body ? row.fixed_body : missing_fixed_bodies[primitive]);
  return reinterpret_cast<const void*>(row.counted_body ? row.counted_body : missing_counted_bodies[primitive]);
}
}  // namespace vm

namespace {
// call_function_value past closures, out of line so that the closure call keeps no
// registers or frame of the rest.
__attribute__((noinline)) int call_function_value_slow(Interp* in, Value function, Value name, uint32_t n) {
  switch (function.tag) {
    case TAG_PRIMITIVE_FUNCTION:
      // A failure names the primitive, not the funcall, apply or mapping function that
      // called it.
      if (call_primitive(in, function.payload, n) == 0) return 0;
      return note_primitive_failed(in, int32_t(function.payload));
    case TAG_FUNCTION:
      return apply_closure(in, record_of<Closure>(function), nullptr, n);
    case TAG_LOCAL_FUNCTION: {
      const LocalFunction* f = record_of<LocalFunction>(function);
      return apply_closure(in, f->closure, f->environment, n);
    }
    case TAG_GENERIC_FUNCTION:
      return call_generic_function(in, record_of<GenericFunction>(function), n);
    case TAG_LIBRARY_FUNCTION:
      return call_library_function(in, record_of<LibraryFunction>(function), n);
    default:
      break;
  }
  if (name.tag == TAG_STRING) {
    Symbol* s;
    if (intern_symbol_text(in, string_bytes(record_of<StringObject>(name)), false, &s) != 0) return -1;
    name = symbol_value(s);
  }
  if (name.tag == TAG_SYMBOL) return signal_undefined(in, ERR_UNDEFINED_FUNCTION, name, NS_FUNCTION);
  return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FUNCTION, function);
}

// The undefined-function report of a call through a binding that holds no function.
__attribute__((noinline, cold)) int signal_unbound_bind(Interp* in, const Bind* bind) {
  Symbol* s;
  if (intern_symbol_text(in, string_bytes(bind->name), false, &s) != 0) return -1;
  return signal_undefined(in, ERR_UNDEFINED_FUNCTION, symbol_value(s), NS_FUNCTION);
}
}  // namespace

int call_function_value(Interp* in, Value function, Value name, uint32_t n) {
  if (__builtin_expect(function.tag == TAG_FUNCTION, 1)) return apply_closure(in, record_of<Closure>(function), nullptr, n);
  if (function.tag == TAG_LOCAL_FUNCTION) {
    const LocalFunction* f = record_of<LocalFunction>(function);
    return apply_closure(in, f->closure, f->environment, n);
  }
  return call_function_value_slow(in, function, name, n);
}

int call_function_in_place(Interp* in, uint32_t n) {
  uint32_t function_depth = stack_depth(in) - n;
  Value function = *stack_slot(in, function_depth);
  if (__builtin_expect(function.tag == TAG_FUNCTION, 1))
    return apply_closure_to(in, record_of<Closure>(function), nullptr, n, function_depth);
  if (function.tag == TAG_LOCAL_FUNCTION) {
    const LocalFunction* f = record_of<LocalFunction>(function);
    return apply_closure_to(in, f->closure, f->environment, n, function_depth);
  }
  if (call_function_value(in, function, UNBOUND_VALUE, n) != 0) return -1;
  *stack_slot(in, function_depth) = *in->sp;
  stack_set_depth(in, function_depth);
  return 0;
}

namespace {
// (funcall f a...) as the running function's last call, for f a closure (or local
// function) taking exactly the n - 1 arguments, none captured: the frame is replaced
// with f's call at once, the arguments moving over f's slot. False, with nothing
// changed, for anything else. Needs a call in progress.
inline __attribute__((always_inline)) bool tail_funcall_plain(Interp* in, uint32_t n) {
  if (n == 0) return false;
  Value function = in->sp[1 - int32_t(n)];
  Closure* c;
  Environment* env = nullptr;
  if (function.tag == TAG_FUNCTION) {
    c = record_of<Closure>(function);
  } else if (function.tag == TAG_LOCAL_FUNCTION) {
    const LocalFunction* f = record_of<LocalFunction>(function);
    c = f->closure;
    env = f->environment;
  } else {
    return false;
  }
  if (!closure_takes_plain(c, n - 1)) return false;
  replace_frame(in, c, env, n - 1);
  return true;
}

inline bool is_funcall(Value function) {
  return function.tag == TAG_PRIMITIVE_FUNCTION && function.payload == uint32_t(PRIM_FUNCALL);
}

// tail_call_function_value past its common cases.
__attribute__((noinline)) int tail_call_function_value_slow(Interp* in, Value function, Value name, uint32_t n) {
  for (;;) {
    switch (function.tag) {
      case TAG_FUNCTION:
        return tail_apply_closure(in, record_of<Closure>(function), nullptr, n);
      case TAG_LOCAL_FUNCTION: {
        const LocalFunction* f = record_of<LocalFunction>(function);
        return tail_apply_closure(in, f->closure, f->environment, n);
      }
      case TAG_PRIMITIVE_FUNCTION:
        if (function.payload == uint32_t(PRIM_FUNCALL) || function.payload == uint32_t(PRIM_APPLY)) {
          // (funcall f a...) and (apply f a... list) are calls of f: f stays in its slot
          // below the arguments until the tail call moves them over it.
          if (n < (function.payload == uint32_t(PRIM_APPLY) ? 2u : 1u)) return signal_error(in, ERR_ARITY_ERROR);
          uint32_t function_depth = stack_depth(in) - (n - 1);
          --n;
          if (function.payload == uint32_t(PRIM_APPLY) && spread_argument_list(in, &n) != 0) return -1;
          function = *stack_slot(in, function_depth);
          name = UNBOUND_VALUE;
          if (function.tag == TAG_FUNCTION || function.tag == TAG_LOCAL_FUNCTION ||
              (function.tag == TAG_PRIMITIVE_FUNCTION &&
               (function.payload == uint32_t(PRIM_FUNCALL) || function.payload == uint32_t(PRIM_APPLY))))
            continue;
          // Anything else is called where it lies; the result takes the function's slot.
          if (call_function_value(in, function, name, n) != 0) return -1;
          *stack_slot(in, function_depth) = *in->sp;
          stack_set_depth(in, function_depth);
          return 0;
        }
        if (call_primitive(in, function.payload, n) == 0) return 0;
        return note_primitive_failed(in, int32_t(function.payload));
      default:
        return call_function_value(in, function, name, n);
    }
  }
}

}  // namespace

int tail_call_function_value(Interp* in, Value function, Value name, uint32_t n) {
  // Without a call in progress (nothing to replace) the call nests as usual.
  if (in->call_frames == nullptr) return call_function_value(in, function, name, n);
  if (function.tag == TAG_FUNCTION) return tail_apply_closure(in, record_of<Closure>(function), nullptr, n);
  if (is_funcall(function) && tail_funcall_plain(in, n)) return 0;
  return tail_call_function_value_slow(in, function, name, n);
}

// ---- call handlers -------------------------------------------------------------------------
namespace vm {

int VORN_STDCALL op_call_finish(Interp* in) { return run_frame(in, *in->call_frames, true); }

int VORN_STDCALL op_call_self(Interp* in) {
  Closure* c = in->current_closure;
  uint32_t r = uint32_t(closure_parameter_count(c));
  if (__builtin_expect(closure_is_captured(c), 0)) return call_with_arguments(in, c, nullptr, r);
  return call_closure_fast<true>(in, c, nullptr, result_depth(in, r));
}

int VORN_STDCALL op_tail_call_self(Interp* in) {
  Closure* c = in->current_closure;
  return tail_call_with_arguments(in, c, nullptr, uint32_t(closure_parameter_count(c)));
}

int VORN_STDCALL op_tail_call_global(uint32_t count, BindList* list, Interp* in) {
  Bind* b = bind_lookup(list, NS_FUNCTION, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_FUNCTION]))
    return signal_undefined(in, ERR_UNDEFINED_FUNCTION, symbol_value(list->symbol), NS_FUNCTION);
  return tail_call_function_value(in, b->values[NS_FUNCTION], symbol_value(list->symbol), count);
}

int VORN_STDCALL op_tail_call_bind(uint32_t count, Bind* bind, Interp* in) {
  Value f = bind->values[NS_FUNCTION];
  if (__builtin_expect(f.tag == TAG_FUNCTION, 1)) return tail_apply_closure(in, record_of<Closure>(f), nullptr, count);
  // Generated code runs inside a call, so there is a frame to replace.
  if (is_funcall(f) && tail_funcall_plain(in, count)) return 0;
  if (f.tag != TAG_UNBOUND) return tail_call_function_value(in, f, UNBOUND_VALUE, count);
  return signal_unbound_bind(in, bind);
}

int VORN_STDCALL op_call_global(uint32_t count, BindList* list, Interp* in) {
  Bind* b = bind_lookup(list, NS_FUNCTION, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_FUNCTION]))
    return signal_undefined(in, ERR_UNDEFINED_FUNCTION, symbol_value(list->symbol), NS_FUNCTION);
  return call_function_value(in, b->values[NS_FUNCTION], symbol_value(list->symbol), count);
}

int VORN_STDCALL op_call_bind(uint32_t count, Bind* bind, Interp* in) {
  Value f = bind->values[NS_FUNCTION];
  if (__builtin_expect(f.tag == TAG_FUNCTION, 1)) return apply_closure(in, record_of<Closure>(f), nullptr, count);
  if (f.tag == TAG_GENERIC_FUNCTION) return call_generic_function(in, record_of<GenericFunction>(f), count);
  if (f.tag != TAG_UNBOUND) return call_function_value(in, f, UNBOUND_VALUE, count);
  return signal_unbound_bind(in, bind);
}

int VORN_STDCALL call_local(Closure* c, uint32_t index, Interp* in) {
  Value v;
  if (environment_get(in, in->current_env, index, &v) != 0) return -1;
  Environment* e = v.tag == TAG_ENVIRONMENT ? record_of<Environment>(v) : nullptr;
  return call_closure_fast<false>(in, c, e, result_depth(in, uint32_t(closure_parameter_count(c))));
}

int VORN_STDCALL call_local_env(Closure* c, uint32_t index, Interp* in) {
  Value v;
  if (environment_get(in, in->current_env, index, &v) != 0) return -1;
  Environment* e = v.tag == TAG_ENVIRONMENT ? record_of<Environment>(v) : nullptr;
  return call_with_arguments(in, c, e, uint32_t(closure_parameter_count(c)));
}

int VORN_STDCALL tail_call_local(Closure* c, uint32_t index, Interp* in) {
  Value v;
  if (environment_get(in, in->current_env, index, &v) != 0) return -1;
  Environment* e = v.tag == TAG_ENVIRONMENT ? record_of<Environment>(v) : nullptr;
  return tail_call_with_arguments(in, c, e, uint32_t(closure_parameter_count(c)));
}

namespace {
int next_method_context(Interp* in, uint32_t index, Environment** out) {
  Value v;
  if (environment_get(in, in->current_env, index, &v) != 0) return -1;
  if (v.tag != TAG_ENVIRONMENT) return signal_error(in, ERR_SYSTEM_ERROR);
  *out = record_of<Environment>(v);
  return 0;
}
}  // namespace

int VORN_STDCALL call_next_method_around(uint32_t, uint32_t index, Interp* in) {
  Environment* context = nullptr;
  if (next_method_context(in, index, &context) != 0) return -1;
  return call_next_method(in, context, true);
}

int VORN_STDCALL call_next_method_primary(uint32_t, uint32_t index, Interp* in) {
  Environment* context = nullptr;
  if (next_method_context(in, index, &context) != 0) return -1;
  return call_next_method(in, context, false);
}

int VORN_STDCALL next_method_p_around(uint32_t, uint32_t index, Interp* in) {
  Environment* context = nullptr;
  if (next_method_context(in, index, &context) != 0) return -1;
  return stack_push(in, t_value(in));
}

// Variable 1 of the context is the method-list cell whose car is the running method.
int VORN_STDCALL next_method_p_primary(uint32_t, uint32_t index, Interp* in) {
  Environment* context = nullptr;
  if (next_method_context(in, index, &context) != 0) return -1;
  Value cell;
  if (environment_get(in, context, 1, &cell) != 0) return -1;
  bool more = cell.tag == TAG_CONS && cdr(cell).tag == TAG_CONS;
  return stack_push(in, truth(in, more));
}

}  // namespace vm
}  // namespace vorn
