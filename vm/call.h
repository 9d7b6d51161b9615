// Calling compiled code: call-closure (with the frame bookkeeping and the safe point),
// run-code-only for nested bodies, and the call of any function value.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;
struct Environment;

// Runs the closure with the given environment (or null). The arguments are on the
// stack; on success the result has been popped into *out. 0 or -1.
[[nodiscard]] int call_closure(Interp* in, Closure* c, Environment* env, Value* out);
// Runs a nested body inside the current frame. On success pops its result into *out.
[[nodiscard]] int run_code_only(Interp* in, Closure* c, Value* out);

// Calls a function value with the n arguments on top of the stack (the function value
// itself is not one of them) and leaves the result in their place. name is used for
// error reports (a symbol or string), or unbound.
[[nodiscard]] int call_function_value(Interp* in, Value function, Value name, uint32_t n);

// Converts v as the convert special form does. cls must be a built-in class value (else
// domain-error with expected class <built-in-class>); <integer>, <character>, <list>,
// <float>, <string>, <general-vector> and <symbol> are handled, any other class signals
// invalid-convert-class (21). May allocate.
[[nodiscard]] int convert_value(Interp* in, Value v, Value cls, Value* out);

// Enters generated code with eax = in (the machine-level entry).
int enter_code(Interp* in, Closure* c);

}  // namespace vorn
