// The compiler's per-context state and its three entry points: a top-level form, a
// named function (defun, defmacro) and a method body (defmethod) become function
// objects holding IA-32 code.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;
struct Symbol;

struct CompilerState {
  Value scopes;             // visible lexical Scopes, innermost first
  Value function_scopes;    // FunctionScopes of labels, flet and method-local functions
  Value blocks;             // block entries (name . tail), innermost first
  Value tagbodies;          // TagbodyRecords, innermost first
  Value lambda_base;        // parameter Scope of the innermost lambda being translated
  int32_t quasiquote_level;
  Value self_name;          // symbol of the named function being compiled, or unbound
  Value self_parameters;    // its parameter Scope, or unbound
  // used only by the resolution pass
  Value resolve_scopes;
  int32_t max_depth;
  int32_t depth;
  int32_t self_arity;
  int32_t method_kind;      // 0 around, 1 before, 2 primary, 3 after
  Value next_method_records;  // the two records of call-next-method and next-method-p
  Value next_method_names;    // (call-next-method next-method-p)
  uint32_t initialised;
  Value current_form;       // reported with every violation
};

[[nodiscard]] int compiler_state_create(Interp* in, CompilerState** out);
void compiler_state_destroy(CompilerState* state);
// Marks the Value fields of a context's compiler state (a context root marker).
void mark_compiler_roots(Interp* collector, Interp* context);

// Each may allocate and may run macro functions. 0, or -1 with the error pending.
[[nodiscard]] int compile_toplevel_form(Interp* in, Value form, Value* out_function);
[[nodiscard]] int compile_named_function(Interp* in, Value name, Value lambda_list, Value body,
                                         Value* out_function);
// Hands the method record to the object system, which builds the Method.
[[nodiscard]] int compile_method_body(Interp* in, Value method_form, Value* out_method);

}  // namespace vorn
