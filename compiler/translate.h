// Translation of forms into intermediate code lists: the dispatch on a form's shape,
// calls, macro expansion, quasiquote, lambda lists and lambda expressions, plus the
// helpers the special-operator translators share. Relies on the scope stacks of
// compiler/scope.h and the code lists of compiler/codelist.h.
//
// Collector safety: every routine here may allocate and may run macro functions. The
// forms handed in must be reachable (the entry points keep the top form and every macro
// expansion on the value stack); the code list handed in must be reachable (a nested
// list is linked into its parent before it is filled).
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "core/value.h"

namespace vorn {

struct Interp;

constexpr int SPECIAL_OPERATOR_COUNT = 43;
// A function's parameter count is one byte of its closure's and method's headers (and a
// captured parameter list becomes one environment frame), so longer lambda lists are
// refused as malformed.
constexpr uint32_t MAX_PARAMETERS = 255;

// Appends the code of one form; tail is true when its value is the value of the
// enclosing function.
[[nodiscard]] int translate_form(Interp* in, Value form, Value code, bool tail);
// The progn translation: pops between forms, push-nil for an empty body, tail only for
// the last form. An improper list is "violation : dot-list".
[[nodiscard]] int translate_body(Interp* in, Value body, Value code, bool tail);
// A complete Scope of the lambda list's variables (count negated for :rest). More than
// MAX_PARAMETERS variables is "violation : lambda-list".
[[nodiscard]] int parse_lambda_list(Interp* in, Value lambda_list, Value* out_scope);
// (lambda lambda-list body...) as a LambdaRecord whose body is translated in tail
// position in a code list of its own. The record is not yet reachable: link it at once.
[[nodiscard]] int translate_lambda(Interp* in, Value lambda_form, Value* out_record);

// ---- shared by the special-operator translators --------------------------------------
// The translator of special operator `index` (0 function .. 42 set-dynamic), given the
// elements after the operator.
[[nodiscard]] int translate_special_form(Interp* in, int index, Value args, Value code, bool tail);

// Signals a violation (60..74) carrying the form being compiled. Returns -1.
int compile_violation(Interp* in, ErrorCode code);
// The source lines of the calls of the compilation under way, by code cell (0: none).
void call_lines_clear();
int32_t call_line_of_cell(const void* cell);
// Gives cell `to` the source line of cell `from` (an instruction that replaces a call).
void copy_call_line(const void* from, const void* to);
// The same for a call of a primitive with the wrong count, compiled to an arity error,
// and for a fused instruction that stands for another primitive than its handler's
// (> and >= run as < and <= of the swapped operands): given is then -1.
void note_arity_site(const void* cell, int32_t primitive, int32_t given);
void note_fused_site(const void* cell, int32_t primitive);
bool call_site_of_cell(const void* cell, int32_t* primitive, int32_t* given);
// The same naming the offending subform for the report: "let: bad binding (x 1)", with
// the subform's line when it was read from a file.
int compile_violation_at(Interp* in, ErrorCode code, const char* op, const char* what, Value subform);
// Signals domain-error with expected class <symbol> for the object. Returns -1.
int compile_not_a_symbol(Interp* in, Value object);
// Checks a name that must be a symbol with one component: a non-symbol is a domain
// error, a package-qualified symbol "pacakge-qualifier". 0 or -1.
[[nodiscard]] int check_name_symbol(Interp* in, Value v);
bool is_symbol(Value v);
bool is_name_symbol(Value v);
bool is_predefined(Value v, int row);

// Counts the elements of a proper list; false for an improper one.
bool proper_list_length(Value list, int32_t* out);
// Exactly between min and max arguments (max -1: no upper bound): an improper list is
// "violation : dot-list", a wrong count "violation : syntax-error".
[[nodiscard]] int check_argument_count(Interp* in, Value args, int32_t min, int32_t max, int32_t* count);

// A new nested code list, already linked as the next operand of code.
[[nodiscard]] int append_sub_list(Interp* in, Value code, Value* out_sub);
// sub(form) and sub(body): a nested list holding the translation followed by IC_END.
[[nodiscard]] int translate_sub_form(Interp* in, Value code, Value form, bool tail);
[[nodiscard]] int translate_sub_body(Interp* in, Value code, Value body, bool tail);

// (scope code-list) with a fresh code list; scope must be reachable.
[[nodiscard]] int make_lambda_record(Interp* in, Value scope, Value* out_record);
// Translates body as the body of a function whose LambdaRecord is given (reachable): self
// calls are off, the parameters are the lambda base, the body is in tail position and the
// list ends with IC_END.
[[nodiscard]] int translate_lambda_body(Interp* in, Value record, Value body);
// translate_lambda for a lambda list and body given apart.
[[nodiscard]] int translate_lambda_parts(Interp* in, Value lambda_list, Value body, Value* out_record);

// The compile-time argument-count test of self and local calls: n is the callee's
// (signed) parameter count, a the number of arguments translated. Appends the empty rest
// list or the gathering of the surplus arguments.
[[nodiscard]] int check_call_arity(Interp* in, Value code, int32_t n, int32_t a);

// The function binding of a symbol in the current package: the macro closure, special
// operator or other value, or unbound. May allocate (resolution creates binds).
[[nodiscard]] int global_function_value(Interp* in, Value symbol, Value* out);
bool is_macro(Value function);
// Runs the macro function on the unevaluated forms of args; *out is the expansion (not
// yet reachable: push it before allocating).
[[nodiscard]] int expand_macro(Interp* in, Value macro, Value args, Value* out);

// Guards the depth of C recursion through nested forms; a form nested deeper than the
// limit, or than the thread's machine stack allows, is "stack-overflow" instead of an
// overflow of the machine stack.
class TranslateNesting {
 public:
  explicit TranslateNesting(Interp* in);
  ~TranslateNesting();
  TranslateNesting(const TranslateNesting&) = delete;
  TranslateNesting& operator=(const TranslateNesting&) = delete;
  // 0, or -1 with stack-overflow signalled when the limit is passed.
  [[nodiscard]] int check() const;

 private:
  Interp* in_;
};

}  // namespace vorn
