// The compiler state of a context, its collector roots, and the three compile entry
// points: translation (translate.cpp), then resolution (resolve.h) and assembly
// (assemble.h). Method bodies are handed to the object system (objects/generic.h).
#include "compiler/compiler.h"

#include <cstdlib>

#include "compiler/assemble.h"
#include "compiler/codelist.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/resolve.h"
#include "compiler/scope.h"
#include "compiler/scope_index.h"
#include "compiler/translate.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "objects/generic.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/symbol.h"

namespace vorn {

namespace {

constexpr int32_t METHOD_KIND_AROUND = 0;
constexpr int32_t METHOD_KIND_BEFORE = 1;
constexpr int32_t METHOD_KIND_PRIMARY = 2;
constexpr int32_t METHOD_KIND_AFTER = 3;

// The fields from the scope stack to the self parameters.
void clear_translation(CompilerState* s) {
  s->scopes = NIL_VALUE;
  s->function_scopes = NIL_VALUE;
  s->blocks = NIL_VALUE;
  s->tagbodies = NIL_VALUE;
  s->lambda_base = UNBOUND_VALUE;
  s->quasiquote_level = 0;
  s->self_name = UNBOUND_VALUE;
  s->self_parameters = UNBOUND_VALUE;
}

void clear_resolution(CompilerState* s) {
  s->resolve_scopes = NIL_VALUE;
  s->max_depth = 0;
  s->depth = 0;
  s->self_arity = 0;
  s->method_kind = METHOD_KIND_PRIMARY;
}

void mark_state(Interp* collector, const CompilerState* s) {
  const Value fields[] = {s->scopes,          s->function_scopes, s->blocks,         s->tagbodies,
                          s->lambda_base,     s->self_name,       s->self_parameters, s->resolve_scopes,
                          s->next_method_records, s->next_method_names, s->current_form,
                          s->special_form};
  for (Value v : fields) mark_value(collector, v);
}

// An entry point may be reached while another compilation is under way (a macro
// function that calls eval, a method body compiled while a form is translated). The
// guard saves every field of the state, keeps the saved values on the value stack,
// clears the state, and on the way out restores the fields and the stack depth. The
// lazily made next-method fields stay as they are.
class SavedCompilerState {
 public:
  explicit SavedCompilerState(Interp* in) : in_(in), depth_(stack_depth(in)), saved_(*in->compiler) {
    const Value values[] = {saved_.scopes,     saved_.function_scopes, saved_.blocks,
                            saved_.tagbodies,  saved_.lambda_base,     saved_.self_name,
                            saved_.self_parameters, saved_.resolve_scopes, saved_.current_form};
    for (Value v : values)
      if (stack_push(in, v) != 0) return;
    ok_ = true;
    clear_translation(in->compiler);
    clear_resolution(in->compiler);
    in->compiler->current_form = UNBOUND_VALUE;
    in->compiler->special_form = UNBOUND_VALUE;
    call_lines_clear();
  }
  ~SavedCompilerState() {
    CompilerState* s = in_->compiler;
    Value records = s->next_method_records;
    Value names = s->next_method_names;
    uint32_t initialised = s->initialised;
    uint32_t nesting = s->translate_depth;
    ScopeIndex* index = s->scope_index;
    *s = saved_;
    s->scope_index = index;
    s->next_method_records = records;
    s->next_method_names = names;
    s->initialised = initialised;
    s->translate_depth = nesting;
    stack_set_depth(in_, depth_);
  }
  SavedCompilerState(const SavedCompilerState&) = delete;
  SavedCompilerState& operator=(const SavedCompilerState&) = delete;
  bool ok() const { return ok_; }

 private:
  Interp* in_;
  uint32_t depth_;
  CompilerState saved_;
  bool ok_ = false;
};

// The two records standing for call-next-method and next-method-p, each an empty
// parameter scope and no code, and the list of the two names; made on the first compile.
[[nodiscard]] int ensure_next_method_fields(Interp* in) {
  CompilerState* s = in->compiler;
  if (s->initialised) return 0;
  StackRestore mark(in);
  Value names;
  if (make_cons(in, predefined_symbol_value(PSYM_NEXT_METHOD_P), NIL_VALUE, &names) != 0) return -1;
  if (make_cons(in, predefined_symbol_value(PSYM_CALL_NEXT_METHOD), names, &names) != 0) return -1;
  if (stack_push(in, names) != 0) return -1;
  Value records = NIL_VALUE;
  for (int i = 0; i < 2; ++i) {
    Value scope, code_cell, record;
    if (stack_push(in, records) != 0) return -1;
    if (scope_create(in, &scope) != 0) return -1;
    scope_complete(scope);
    if (stack_push(in, scope) != 0) return -1;
    if (make_cons(in, NIL_VALUE, NIL_VALUE, &code_cell) != 0) return -1;
    if (make_cons(in, scope, code_cell, &record) != 0) return -1;
    if (make_cons(in, record, records, &records) != 0) return -1;
  }
  s->next_method_names = names;
  s->next_method_records = records;
  s->initialised = 1;
  return 0;
}

// The method-local FunctionScope of call-next-method and next-method-p. Its header is
// fresh for every method, so the referenced sign belongs to this method alone.
[[nodiscard]] int make_next_method_scope(Interp* in, Value* out) {
  CompilerState* s = in->compiler;
  Value counted;
  if (make_cons(in, make_integer(2), s->next_method_names, &counted) != 0) return -1;
  return make_cons(in, counted, s->next_method_records, out);
}

// Reads the qualifiers of a method form up to its lambda list.
[[nodiscard]] int parse_method_qualifiers(Interp* in, Value* rest, int32_t* kind) {
  *kind = METHOD_KIND_PRIMARY;
  bool qualified = false;
  Value x = *rest;
  for (; x.tag == TAG_CONS && is_symbol(car(x)); x = cdr(x)) {
    Value q = car(x);
    int32_t k;
    if (is_predefined(q, PSYM_KW_AROUND)) k = METHOD_KIND_AROUND;
    else if (is_predefined(q, PSYM_KW_BEFORE)) k = METHOD_KIND_BEFORE;
    else if (is_predefined(q, PSYM_KW_AFTER)) k = METHOD_KIND_AFTER;
    else return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (qualified) return compile_violation(in, ERR_VIOLATION_METHOD_QUALIFIERS);
    qualified = true;
    *kind = k;
  }
  if (x.tag == TAG_NIL) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (x.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // The lambda list is the first cons (or an empty list, for a method of no parameters).
  Value ll = car(x);
  if (ll.tag != TAG_CONS && ll.tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  *rest = x;
  return 0;
}

// A parameter name of a method: a non-symbol is a domain error, a qualified name
// "pacakge-qualifier", a repeated one "violation : same-name-parameter".
[[nodiscard]] int check_method_parameter(Interp* in, Value scope, Value var) {
  if (check_variable_name(in, in->current_package, var) != 0) return -1;
  if (check_name_symbol(in, var) != 0) return -1;
  if (scope_contains(scope, var)) return compile_violation(in, ERR_VIOLATION_SAME_NAME_PARAMETER);
  return 0;
}

// The specialised lambda list: a Scope of the parameter names and the list of their
// class names (<object> for a plain parameter, <list> for the rest parameter). Both
// results are left on the value stack (scope below, specializers on top).
[[nodiscard]] int parse_specialized_lambda_list(Interp* in, Value ll, Value* out_scope, Value* out_specializers) {
  Value scope, head;
  if (scope_create(in, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  if (make_cons(in, NIL_VALUE, NIL_VALUE, &head) != 0 || stack_push(in, head) != 0) return -1;
  Value last = head;
  Value x = ll;
  for (; x.tag == TAG_CONS; x = cdr(x)) {
    Value e = car(x);
    Value var, class_name;
    bool rest = false;
    if (e.tag == TAG_NIL) return check_variable_name(in, in->current_package, e);
    if (is_predefined(e, PSYM_KW_REST)) {
      Value after = cdr(x);
      if (after.tag != TAG_CONS || cdr(after).tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
      var = car(after);
      if (is_predefined(var, PSYM_KW_REST)) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
      class_name = predefined_symbol_value(PSYM_CLASS_LIST);
      rest = true;
    } else if (is_symbol(e)) {
      var = e;
      class_name = predefined_symbol_value(PSYM_CLASS_OBJECT);
    } else if (e.tag == TAG_CONS) {
      int32_t n;
      if (!proper_list_length(e, &n) || n != 2) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
      var = car(e);
      class_name = car(cdr(e));
      if (!is_symbol(class_name)) return compile_not_a_symbol(in, class_name);
    } else {
      return compile_not_a_symbol(in, e);
    }
    if (check_method_parameter(in, scope, var) != 0) return -1;
    if (scope_add_variable(in, scope, var) != 0) return -1;
    Value cell;
    if (make_cons(in, class_name, NIL_VALUE, &cell) != 0) return -1;
    cons_set_cdr(record_of<ConsCell>(last, TAG_CONS), cell);
    last = cell;
    if (rest) {
      scope_mark_rest(scope);
      x = NIL_VALUE;
      break;
    }
  }
  if (x.tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
  if (scope_variable_count(scope) > int32_t(MAX_PARAMETERS)) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
  scope_complete(scope);
  *out_scope = scope;
  *out_specializers = cdr(head);
  // Leave the scope and the finished list on the stack for the caller.
  stack_pop(in);
  return stack_push(in, *out_specializers);
}

// Builds (e0 e1 ... en) from the values given, keeping each on the value stack.
[[nodiscard]] int make_list_of(Interp* in, const Value* elements, int n, Value* out) {
  StackRestore mark(in);
  for (int i = 0; i < n; ++i)
    if (stack_push(in, elements[i]) != 0) return -1;
  Value list = NIL_VALUE;
  for (int i = n - 1; i >= 0; --i)
    if (make_cons(in, elements[i], list, &list) != 0) return -1;
  *out = list;
  return 0;
}

}  // namespace

// ---- state life ----------------------------------------------------------------------------

int compiler_state_create(Interp* in, CompilerState** out) {
  static const bool registered = (register_context_root_marker(mark_compiler_roots), true);
  (void)registered;
  auto* s = static_cast<CompilerState*>(std::calloc(1, sizeof(CompilerState)));
  if (s == nullptr) {
    signal_error(in, ERR_STORAGE_EXHAUSTED);
    return -1;
  }
  clear_translation(s);
  clear_resolution(s);
  s->next_method_records = NIL_VALUE;
  s->next_method_names = NIL_VALUE;
  s->initialised = 0;
  s->current_form = UNBOUND_VALUE;
  s->translate_depth = 0;
  *out = s;
  return 0;
}

void compiler_state_destroy(CompilerState* state) {
  if (state != nullptr) delete state->scope_index;
  std::free(state);
}

void mark_compiler_roots(Interp* collector, Interp* context) {
  if (context->compiler) mark_state(collector, context->compiler);
}

// ---- entry points --------------------------------------------------------------------------

namespace {

// The translation stages. Each runs inside a SavedCompilerState and leaves its result (and
// what it needs) on the value stack, which the guard resets on the way out.

[[nodiscard]] int translate_toplevel_stage(Interp* in, Value form, Value* out_code) {
  CompilerState* s = in->compiler;
  if (stack_push(in, form) != 0 || ensure_next_method_fields(in) != 0) return -1;
  s->current_form = form;
  Value code;
  if (codelist_create(in, &code) != 0 || stack_push(in, code) != 0) return -1;
  if (translate_form(in, form, code, true) != 0) return -1;
  if (codelist_append_opcode(in, code, IC_END) != 0) return -1;
  clear_translation(s);
  *out_code = code;
  return 0;
}

[[nodiscard]] int translate_function_stage(Interp* in, Value name, Value lambda_list, Value body,
                                           Value* out_record) {
  CompilerState* s = in->compiler;
  if (stack_push(in, name) != 0 || stack_push(in, lambda_list) != 0 || stack_push(in, body) != 0) return -1;
  if (ensure_next_method_fields(in) != 0) return -1;
  s->current_form = name;
  Value scope, record;
  if (parse_lambda_list(in, lambda_list, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  if (make_lambda_record(in, scope, &record) != 0 || stack_push(in, record) != 0) return -1;
  // Direct recursive calls become self calls.
  s->self_name = name;
  s->self_parameters = scope;
  if (scope_push(in, scope) != 0) return -1;
  s->lambda_base = scope;
  Value code = lambda_record_code(record);
  if (translate_body(in, body, code, true) != 0) return -1;
  if (codelist_append_opcode(in, code, IC_END) != 0) return -1;
  clear_translation(s);
  *out_record = record;
  return 0;
}

[[nodiscard]] int translate_method_stage(Interp* in, Value method_form, Value* out_record) {
  CompilerState* s = in->compiler;
  if (stack_push(in, method_form) != 0 || ensure_next_method_fields(in) != 0) return -1;
  s->current_form = method_form;
  if (method_form.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  Value rest = cdr(method_form);
  int32_t kind;
  if (parse_method_qualifiers(in, &rest, &kind) != 0) return -1;
  Value body = cdr(rest);
  Value scope, specializers;
  if (parse_specialized_lambda_list(in, car(rest), &scope, &specializers) != 0) return -1;

  // Primary and around methods see call-next-method and next-method-p as local functions.
  Value fscope = NIL_VALUE;
  if (kind == METHOD_KIND_PRIMARY || kind == METHOD_KIND_AROUND) {
    if (make_next_method_scope(in, &fscope) != 0 || stack_push(in, fscope) != 0) return -1;
    if (function_scope_push(in, fscope) != 0) return -1;
  }
  Value code, record;
  if (codelist_create(in, &code) != 0 || stack_push(in, code) != 0) return -1;
  const Value elements[] = {make_integer(kind), scope, specializers, code, body, fscope};
  if (make_list_of(in, elements, 6, &record) != 0 || stack_push(in, record) != 0) return -1;

  if (scope_push(in, scope) != 0) return -1;
  s->lambda_base = scope;
  if (translate_body(in, body, code, false) != 0) return -1;
  if (codelist_append_opcode(in, code, IC_END) != 0) return -1;
  clear_translation(s);
  *out_record = record;
  return 0;
}

}  // namespace

int translate_toplevel_form(Interp* in, Value form, Value* out_code) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  return translate_toplevel_stage(in, form, out_code);
}

int translate_named_function(Interp* in, Value name, Value lambda_list, Value body, Value* out_record) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  return translate_function_stage(in, name, lambda_list, body, out_record);
}

int translate_method_body(Interp* in, Value method_form, Value* out_record) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  return translate_method_stage(in, method_form, out_record);
}

int compile_toplevel_form(Interp* in, Value form, Value* out_function) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  // The code list stays on the value stack while the later passes run.
  Value code, function;
  if (translate_toplevel_stage(in, form, &code) != 0) return -1;
  if (resolve_toplevel(in, code) != 0) return -1;
  if (assemble_toplevel(in, code, &function) != 0) return -1;
  record_of<Closure>(function, TAG_FUNCTION)->name = form;
  function_name_set(in, record_of<Closure>(function), FUNCTION_TOPLEVEL, std::string());
  *out_function = function;
  return 0;
}

int compile_named_function(Interp* in, Value name, Value lambda_list, Value body, Value* out_function) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  Value record, function;
  if (translate_function_stage(in, name, lambda_list, body, &record) != 0) return -1;
  if (resolve_function(in, record, scope_variable_count(lambda_record_scope(record))) != 0) return -1;
  if (assemble_function(in, record, &function) != 0) return -1;
  record_of<Closure>(function, TAG_FUNCTION)->name = body;
  function_name_set_symbol(in, record_of<Closure>(function), FUNCTION_NAMED, name);
  *out_function = function;
  return 0;
}

int compile_method_body(Interp* in, Value method_form, Value* out_method) {
  SavedCompilerState saved(in);
  if (!saved.ok()) return -1;
  CompilerState* s = in->compiler;
  Value record, function;
  if (translate_method_stage(in, method_form, &record) != 0) return -1;
  // The kind travels in the record up to assembly; the state's copy serves the passes
  // that read it there.
  int32_t kind = method_record_kind(record);
  s->method_kind = kind;
  if (resolve_method(in, record) != 0) return -1;
  s->method_kind = kind;
  if (assemble_method(in, record, &function) != 0) return -1;
  if (method_form.tag == TAG_CONS)
    function_name_set_symbol(in, record_of<Closure>(function), FUNCTION_METHOD, car(method_form));
  if (stack_push(in, function) != 0) return -1;
  return make_user_method(in, function, method_record_scope(record), method_record_specializers(record),
                          method_record_uses_next(record), uint32_t(kind), method_record_body(record),
                          out_method);
}

}  // namespace vorn
