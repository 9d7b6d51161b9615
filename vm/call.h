// Calling compiled code: call-closure (with the frame bookkeeping and the safe point),
// run-code-only for nested bodies, and the call of any function value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/abi.h"
#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;
struct Environment;
struct Package;

// What one call saved, linked from Interp::call_frames (innermost first) and living in
// call_closure's own C frame or, for a call that generated code makes inline, on the
// machine stack in this exact layout (compiler/emit_*.h write it). The collector marks
// the saved closure and environment of every frame, so the code a suspended caller
// returns into stays alive even when its name is redefined meanwhile.
struct CallFrame {
  CallFrame* previous;
  Closure* closure;
  Environment* environment;
  uint32_t result;  // the depth of the slot that receives the call's result
  // The depth of the callee's last argument: its arguments are the values at it and just
  // below, for the backtrace of an error report.
  uint32_t arguments_top;
  Package* package;  // the caller's current package, restored when the call ends
};
static_assert(offsetof(CallFrame, closure) == sizeof(void*) && offsetof(CallFrame, environment) == 2 * sizeof(void*));
static_assert(offsetof(CallFrame, result) == 3 * sizeof(void*) && offsetof(CallFrame, arguments_top) == offsetof(CallFrame, result) + 4);
static_assert(offsetof(CallFrame, package) == 3 * sizeof(void*) + 8 && sizeof(CallFrame) == 4 * sizeof(void*) + 8);

// Runs the closure with the given environment (or null). The arguments are on the
// stack; on success the result has been popped into *out. 0 or -1. May allocate and
// collect; c and env must be reachable or about to be installed (they are made
// current before the first safe point).
[[nodiscard]] int call_closure(Interp* in, Closure* c, Environment* env, Value* out);
// As call_closure, but the result goes to stack slot result (a depth, at most one above
// the top) and the stack ends there, as for a call from generated code: with result at
// the first of the callee's arguments, the value replaces them. Takes the lean path of
// compiled calls when it can. May allocate and collect, as call_closure.
[[nodiscard]] int call_closure_to(Interp* in, Closure* c, Environment* env, uint32_t result);
// Runs a nested body inside the current frame. On success pops its result into *out.
[[nodiscard]] int run_code_only(Interp* in, Closure* c, Value* out);

// A catch or throw tag is compared with eql, which is not defined on numbers and
// characters: such a tag signals domain-error (expected class <symbol>). 0 otherwise.
[[nodiscard]] int check_catch_tag(Interp* in, Value tag);

// Calls nest as deep as the machine stack allows: a call made with less than the
// thread's reserve left (reader/nesting.h) signals stack-overflow. A tail call does not
// nest: the terminal call handlers hand the callee to the running call_closure, which
// enters it in place of the function that made the call.

// Calls a function value with the n arguments on top of the stack (the function value
// itself is not one of them) and leaves the result in their place. name is used for
// error reports (a symbol or string), or unbound.
[[nodiscard]] int call_function_value(Interp* in, Value function, Value name, uint32_t n);

// As call_function_value for the function value that lies just below its n arguments,
// as funcall's and apply's does: the result replaces the function and the arguments. A
// closure delivers its result straight to the function's slot.
[[nodiscard]] int call_function_in_place(Interp* in, uint32_t n);

// The same as the last call of the running function: a closure (also through funcall
// and apply) replaces the running function's frame; anything else is called as above
// and leaves its result on top. Only a terminal call instruction may use it.
[[nodiscard]] int tail_call_function_value(Interp* in, Value function, Value name, uint32_t n);

// True for nil and a list ending in nil; false for a dotted or circular list. Walks at
// most twice the list's length.
bool is_proper_list(Value list);

// apply's spreading: the list on top (after the other n - 1 arguments) is replaced by
// its elements and *n counts them. A dotted or circular list is improper-argument-list.
[[nodiscard]] int spread_argument_list(Interp* in, uint32_t* n);

// The entry routine of primitive `index` with n arguments on the stack: the count check
// of the entry-checked primitives, then the body (or undefined-function when the body
// is not linked). The result replaces the arguments.
[[nodiscard]] int call_primitive(Interp* in, uint32_t index, uint32_t n);

// What the convert special form does: v converted to the class (a built-in class value;
// any other class signals invalid-convert-class). May allocate; v need not be rooted.
[[nodiscard]] int convert_value(Interp* in, Value v, Value cls, Value* out);

// Enters generated code with the context (in eax on i386, as the first argument on
// x86-64): the machine-level entry. Returns what the code left in eax, which callers
// ignore: the exit state tells how it ended.
int enter_code(Interp* in, Closure* c);

// Marks what the call frames of a context hold (a context root marker).
void mark_call_frames(Interp* collector, Interp* context);

namespace vm {
// Finishes a call that generated code made inline, whose callee returned with an exit or
// a tail call pending: the innermost frame is that call's. Pending tail calls are entered
// in the same frame; then the frame is left as the inline code would have left it, with
// the result delivered on success. 0 or -1. May allocate.
[[nodiscard]] int VORN_STDCALL op_call_finish(Interp* in);
}  // namespace vm

}  // namespace vorn
