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

class ScopeIndex;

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

  // ---- beyond the documented fields ----
  // Nesting of the translator's recursion through compound forms (bounded, so that a
  // deeply nested form is an error rather than an overflow of the machine stack).
  uint32_t translate_depth;
  // The innermost special form being translated and its operator's index, named by the
  // report of a violation inside it; unbound outside any.
  Value special_form;
  int32_t special_index;
  // Positions of the variables of wide scopes (compiler/scope_index.h), made on first
  // use; owned here and kept across nested compilations.
  ScopeIndex* scope_index;
};

// How deep compound forms may nest in one translation.
constexpr uint32_t MAX_TRANSLATE_DEPTH = 1000;

[[nodiscard]] int compiler_state_create(Interp* in, CompilerState** out);
void compiler_state_destroy(CompilerState* state);
// Marks the Value fields of a context's compiler state (a context root marker).
void mark_compiler_roots(Interp* collector, Interp* context);

// Each may allocate and may run macro functions, so they may be re-entered (a macro
// that calls eval): every field of the state is saved on entry and restored on exit.
// 0, or -1 with the error pending. The function returned is not yet reachable.
[[nodiscard]] int compile_toplevel_form(Interp* in, Value form, Value* out_function);
[[nodiscard]] int compile_named_function(Interp* in, Value name, Value lambda_list, Value body,
                                         Value* out_function);
// method_form is (name qualifier... lambda-list form...): the rest of a defmethod form
// after the operator, or a defgeneric (:method ...) option; its first element is not
// read. The method record is resolved and assembled and handed to the object system,
// which builds the Method stored in *out_method.
[[nodiscard]] int compile_method_body(Interp* in, Value method_form, Value* out_method);

// The translation stage of the three entry points alone: the code list of a top-level
// form, the LambdaRecord of a named function, the method record of a method body (see
// compiler/records.h). Same state saving as above; the result is not yet reachable.
[[nodiscard]] int translate_toplevel_form(Interp* in, Value form, Value* out_code);
[[nodiscard]] int translate_named_function(Interp* in, Value name, Value lambda_list, Value body,
                                           Value* out_record);
[[nodiscard]] int translate_method_body(Interp* in, Value method_form, Value* out_record);

}  // namespace vorn
