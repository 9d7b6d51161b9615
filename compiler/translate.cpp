// The translator's main dispatch: constants, variables, compound forms (local, self,
// global and primitive calls, macro calls, special forms, lambda calls), quasiquote
// templates, lambda lists and lambda expressions. The special-operator translators are
// in operator_forms.cpp.
#include "compiler/translate.h"

#include <unordered_map>

#include "core/error_note.h"
#include "types/function_names.h"

#include "compiler/codelist.h"
#include "compiler/compiler.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/scope.h"
#include "core/class_bits.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/symbol.h"
#include "vm/call.h"

namespace vorn {

// ---- small shared helpers -------------------------------------------------------------

namespace {
// Turns source forms into code lists of intermediate opcodes. translate_form chooses by the form's
// tag and hands conses to translate_compound, which finds out what kind of call it has and comes
// back to translate_form for arguments and bodies. What is in force around a form (visible scopes,
// lambda base, self call, special form, quasiquote level) is kept in the CompilerState and changed
// for the nested part. Translating functions return 0 or -1, and callers pass a failure straight
// up. Side tables keyed by code cell carry source lines and notes on primitive calls.
int32_t source_line_of(Interp* in, Value form) {
  return form.tag == TAG_CONS ? source_line_get(in, record_of<void>(form)) : 0;
}

// Lines of the calls translated from source read from a file, by the last code cell
// each call appended; the assembler turns them into lines by code offset. Per thread,
// as compilations are; cleared when a compilation starts, while its cells are alive.
thread_local std::unordered_map<const void*, int32_t> call_lines;

// After form was translated into code: the cell it appended last stands for its call.
void note_call_line(Interp* in, Value form, Value code) {
  int32_t line = source_line_of(in, form);
  if (line == 0) return;
  // The call's own opcode, unless the form appended nothing.
  Value last = cdr(car(code));
  if (last.tag != TAG_CONS) return;
  // emplace keeps an entry that is already there. For a macro call the expansion is translated and
  // noted first, so its own line stands if it has one, and the line of the macro call is used
  // otherwise.
  call_lines.emplace(record_of<void>(last), line);
  if (const void* op = codelist_last_opcode_cell()) call_lines.emplace(op, line);
}
}  // namespace

namespace {
// Calls of primitives with the wrong argument count, compiled to an arity error, and
// fused instructions standing for another primitive than their handler's: by the cell
// of the instruction, the primitive and the count (-1 for a fused one).
thread_local std::unordered_map<const void*, std::pair<int32_t, int32_t>> arity_sites;
}  // namespace

// Entries are keyed by address alone, so one left from an earlier compilation could be taken for a
// new cell at the same address.
void call_lines_clear() {
  call_lines.clear();
  arity_sites.clear();
}

void note_arity_site(const void* cell, int32_t primitive, int32_t given) {
  arity_sites[cell] = {primitive, given};
}

void note_fused_site(const void* cell, int32_t primitive) { arity_sites[cell] = {primitive, -1}; }

// On false the two outputs are left untouched; on true a given of -1 tells a fused instruction
// from an arity error.
bool call_site_of_cell(const void* cell, int32_t* primitive, int32_t* given) {
  if (arity_sites.empty()) return false;
  auto it = arity_sites.find(cell);
  if (it == arity_sites.end()) return false;
  *primitive = it->second.first;
  *given = it->second.second;
  return true;
}

void copy_call_line(const void* from, const void* to) {
  if (int32_t line = call_line_of_cell(from)) call_lines[to] = line;
}

int32_t call_line_of_cell(const void* cell) {
  if (call_lines.empty()) return 0;
  auto it = call_lines.find(cell);
  return it == call_lines.end() ? 0 : it->second;
}

// The report of an error found while translating names the innermost special form, at
// its own line when it was read from a file.
void note_special_form(Interp* in) {
  CompilerState* s = compiler_of(in);
  if (s->special_form.tag != TAG_CONS) return;
  int32_t line = source_line_of(in, s->special_form);
  if (line == 0) line = source_line_of(in, s->current_form);
  note_subform(in, special_operator_name(uint32_t(s->special_index)), nullptr, s->special_form, line);
}

// Returns -1 in every case, so that callers can report and fail in one return statement. The form
// reported is the whole current form, while the note names the special form inside it.
int compile_violation(Interp* in, ErrorCode code) {
  note_special_form(in);
  signal_violation(in, code, compiler_of(in)->current_form);
  return -1;
}

int compile_violation_at(Interp* in, ErrorCode code, const char* op, const char* what, Value subform) {
  Value form = compiler_of(in)->current_form;
  int32_t line = source_line_of(in, subform);
  if (line == 0) line = source_line_of(in, compiler_of(in)->special_form);
  if (line == 0) line = source_line_of(in, form);
  note_subform(in, op, what, subform, line);
  signal_violation(in, code, form);
  return -1;
}

int compile_not_a_symbol(Interp* in, Value object) {
  note_special_form(in);
  signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, object);
  return -1;
}

bool is_symbol(Value v) { return v.tag == TAG_SYMBOL; }

bool is_name_symbol(Value v) {
  return v.tag == TAG_SYMBOL && symbol_is_simple(record_of<Symbol>(v, TAG_SYMBOL));
}

bool is_predefined(Value v, int row) { return value_same(v, predefined_symbol_value(row)); }

int check_name_symbol(Interp* in, Value v) {
  if (!is_symbol(v)) return compile_not_a_symbol(in, v);
  if (!is_name_symbol(v)) {
    note_operands(in, v, UNBOUND_VALUE);
    signal_error(in, ERR_PACKAGE_QUALIFIER);
    return -1;
  }
  return 0;
}

// *out is set on every path: (a b . c) gives 2 and false, nil gives 0 and true. Callers that walk
// the list afterwards rely on this check, since their own loops have no cycle test.
bool proper_list_length(Value list, int32_t* out) {
  int32_t n = 0;
  CycleCheck cycle;
  for (; list.tag == TAG_CONS; list = cdr(list)) {
    if (cycle.closes_cycle(list)) {
      *out = n;
      return false;  // a circular form (made by a macro, say) is no proper list
    }
    ++n;
  }
  *out = n;
  return list.tag == TAG_NIL;
}

// A negative max means no upper limit, so min 1 and max -1 accept one or more arguments. count may
// be null and is set only on success.
int check_argument_count(Interp* in, Value args, int32_t min, int32_t max, int32_t* count) {
  int32_t n;
  if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  if (n < min || (max >= 0 && n > max)) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (count) *count = n;
  return 0;
}

int append_sub_list(Interp* in, Value code, Value* out_sub) {
  Value sub;
  if (codelist_create(in, &sub) != 0) return -1;
  // Linked into code before it is filled, so that the sub-list is reachable through code while the
  // translation of its contents allocates.
  if (codelist_append_operand(in, code, sub) != 0) return -1;
  *out_sub = sub;
  return 0;
}

int translate_sub_form(Interp* in, Value code, Value form, bool tail) {
  Value sub;
  if (append_sub_list(in, code, &sub) != 0) return -1;
  if (translate_form(in, form, sub, tail) != 0) return -1;
  return codelist_append_opcode(in, sub, IC_END);
}

int translate_sub_body(Interp* in, Value code, Value body, bool tail) {
  Value sub;
  if (append_sub_list(in, code, &sub) != 0) return -1;
  if (translate_body(in, body, sub, tail) != 0) return -1;
  return codelist_append_opcode(in, sub, IC_END);
}

// Guards recursion: construct one at each level and call check before going deeper. The count is
// raised even if check then fails, and the destructor lowers it on every way out.
TranslateNesting::TranslateNesting(Interp* in) : in_(in) { ++compiler_of(in)->translate_depth; }
TranslateNesting::~TranslateNesting() { --compiler_of(in_)->translate_depth; }
int TranslateNesting::check() const {
  if (compiler_of(in_)->translate_depth <= MAX_TRANSLATE_DEPTH && !machine_stack_low(in_)) return 0;
  signal_error(in_, ERR_STACK_OVERFLOW);
  return -1;
}

// ---- bodies ---------------------------------------------------------------------------

int translate_body(Interp* in, Value body, Value code, bool tail) {
  int32_t n;
  if (!proper_list_length(body, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  if (n == 0) return codelist_append_opcode(in, code, IC_PUSH_NIL);
  for (Value x = body; x.tag == TAG_CONS; x = cdr(x)) {
    // Three forms give f1 POP f2 POP f3: each value but the last is dropped, so one value is left,
    // and only the last form can be in tail position.
    bool last = cdr(x).tag != TAG_CONS;
    if (translate_form(in, car(x), code, tail && last) != 0) return -1;
    if (!last && codelist_append_opcode(in, code, IC_POP) != 0) return -1;
  }
  return 0;
}

// ---- lambda lists and lambda expressions ----------------------------------------------

int parse_lambda_list(Interp* in, Value lambda_list, Value* out_scope) {
  // (a :rest b) adds a, then b, and negates the count from 2 to -2. The scope is off the value
  // stack again on return, so the caller has to push it.
  StackRestore mark(in);
  Value scope;
  if (scope_create(in, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  Value x = lambda_list;
  for (; x.tag == TAG_CONS; x = cdr(x)) {
    Value v = car(x);
    bool rest = is_predefined(v, PSYM_KW_REST);
    if (rest) {
      // :rest takes exactly one more variable, which ends the list.
      Value after = cdr(x);
      if (after.tag != TAG_CONS || cdr(after).tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
      v = car(after);
      if (is_predefined(v, PSYM_KW_REST)) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
    }
    if (check_variable_name(in, in->current_package, v) != 0) return -1;
    if (!is_name_symbol(v)) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
    // This also ends the walk of a circular lambda list, in which some variable comes round again
    // as a repeated name.
    if (scope_contains(scope, v)) return compile_violation(in, ERR_VIOLATION_SAME_NAME_PARAMETER);
    if (scope_add_variable(in, scope, v) != 0) return -1;
    if (rest) {
      scope_mark_rest(scope);
      // The walk stopped before the end, so x is cleared to pass the test below, which is there
      // for a dotted end such as (a . b).
      x = NIL_VALUE;
      break;
    }
  }
  if (x.tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
  if (scope_variable_count(scope) > int32_t(MAX_PARAMETERS)) return compile_violation(in, ERR_VIOLATION_LAMBDA_LIST);
  scope_complete(scope);
  *out_scope = scope;
  return 0;
}

// Builds the list (scope code) with a code list that is still empty; translate_lambda_body fills
// it in place.
int make_lambda_record(Interp* in, Value scope, Value* out_record) {
  Value code, tail;
  if (codelist_create(in, &code) != 0) return -1;
  if (make_cons(in, code, NIL_VALUE, &tail) != 0) return -1;
  return make_cons(in, scope, tail, out_record);
}

int translate_lambda_body(Interp* in, Value record, Value body) {
  CompilerState* state = compiler_of(in);
  StackRestore mark(in);
  // The enclosing function's self-call information and lambda base are kept on the value
  // stack while the body is translated: a self call cannot cross a lambda.
  Value saved_scopes = state->scopes;
  Value saved_base = state->lambda_base;
  Value saved_name = state->self_name;
  Value saved_parameters = state->self_parameters;
  if (stack_push(in, saved_scopes) != 0 || stack_push(in, saved_base) != 0 ||
      stack_push(in, saved_name) != 0 || stack_push(in, saved_parameters) != 0)
    return -1;
  Value scope = lambda_record_scope(record);
  // No symbol equals UNBOUND_VALUE, so translate_compound takes no call in the body for a self
  // call.
  state->self_name = UNBOUND_VALUE;
  state->self_parameters = UNBOUND_VALUE;
  int rc = scope_push(in, scope);
  if (rc == 0) {
    // lookup_lexical recognises the base by identity, so this must be the very scope just pushed;
    // a variable found beyond it counts as captured.
    state->lambda_base = scope;
    Value code = lambda_record_code(record);
    rc = translate_body(in, body, code, true);
    if (rc == 0) rc = codelist_append_opcode(in, code, IC_END);
  }
  // Assigned back rather than popped, since an error inside can return with further scopes still
  // pushed, as from translate_lambda_call.
  state->scopes = saved_scopes;
  state->lambda_base = saved_base;
  state->self_name = saved_name;
  state->self_parameters = saved_parameters;
  return rc;
}

// The scope and then the record are pushed as each is made, because the steps that follow
// allocate. Both pushes end with the return, which leaves it to the caller to keep *out_record
// reachable.
int translate_lambda_parts(Interp* in, Value lambda_list, Value body, Value* out_record) {
  StackRestore mark(in);
  Value scope, record;
  if (parse_lambda_list(in, lambda_list, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  if (make_lambda_record(in, scope, &record) != 0 || stack_push(in, record) != 0) return -1;
  if (translate_lambda_body(in, record, body) != 0) return -1;
  *out_record = record;
  return 0;
}

int translate_lambda(Interp* in, Value lambda_form, Value* out_record) {
  Value rest = lambda_form.tag == TAG_CONS ? cdr(lambda_form) : NIL_VALUE;
  if (rest.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  return translate_lambda_parts(in, car(rest), cdr(rest), out_record);
}

// ---- calls ------------------------------------------------------------------------------

namespace {

// Translates each argument (never in tail position) and counts them.
[[nodiscard]] int translate_arguments(Interp* in, Value args, Value code, int32_t* count) {
  int32_t n;
  if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x))
    if (translate_form(in, car(x), code, false) != 0) return -1;
  *count = n;
  return 0;
}

}  // namespace

// Must run after the arguments are translated and before the call opcode is appended, because for
// a rest parameter it emits the code that gathers the surplus. With n = -3 two arguments are
// required: a = 2 appends nil, a = 5 makes a list of the last 3, and either way 3 values remain.
int check_call_arity(Interp* in, Value code, int32_t n, int32_t a) {
  if (n >= 0) return a == n ? 0 : compile_violation(in, ERR_VIOLATION_ARITY_ERROR);
  int32_t required = -n - 1;
  if (a < required) return compile_violation(in, ERR_VIOLATION_ARITY_ERROR);
  // Exactly |n| values are left: the required arguments and one rest list.
  if (a == required) return codelist_append_opcode(in, code, IC_PUSH_NIL);
  return emit_primitive_call(in, code, PRIM_LIST, a - required);
}

int global_function_value(Interp* in, Value symbol, Value* out) {
  Package* package = current_package_get(in);
  BindList* list;
  if (resolve_symbol(in, package, record_of<Symbol>(symbol, TAG_SYMBOL), &list) != 0) return -1;
  Bind* bind = bind_lookup(list, NS_FUNCTION, package);
  *out = bind ? bind_get(bind, NS_FUNCTION) : UNBOUND_VALUE;
  return 0;
}

bool is_macro(Value function) {
  return function.tag == TAG_FUNCTION && (record_of<Closure>(function, TAG_FUNCTION)->header & CLOSURE_MACRO) != 0;
}

int expand_macro(Interp* in, Value macro, Value args, Value* out) {
  StackRestore mark(in);
  Closure* c = record_of<Closure>(macro, TAG_FUNCTION);
  int32_t r = closure_parameter_count(c);
  bool rest = closure_has_rest(c);
  bool captured = (c->header & CLOSURE_CAPTURED) != 0;
  int32_t a;
  if (!proper_list_length(args, &a)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // r counts the rest parameter too: with r = 3 and a rest parameter, two arguments are enough.
  if (rest ? a < r - 1 : a != r) {
    signal_error(in, ERR_ARITY_ERROR);
    return -1;
  }
  // The macro stays reachable while it runs, even if its expansion redefines it. An
  // environment for captured parameters sits below the arguments, out of their way.
  if (stack_push(in, macro) != 0) return -1;
  Environment* env = nullptr;
  if (captured) {
    if (make_environment(in, uint32_t(r), nullptr, &env) != 0) return -1;
    if (stack_push(in, make_heap_value(TAG_ENVIRONMENT, env)) != 0) return -1;
  }
  // Taken after the macro and any environment are pushed, so the parameters end up at slots base +
  // 1 to base + r.
  uint32_t base = stack_depth(in);
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x))
    if (stack_push(in, car(x)) != 0) return -1;
  if (rest) {
    // With r = 3 and a = 5 the last 3 values become one list, which leaves r slots filled; with no
    // surplus nil takes the place of the list.
    int32_t surplus = a - (r - 1);
    int rc = surplus == 0 ? stack_push(in, NIL_VALUE) : stack_collect_list(in, uint32_t(surplus));
    if (rc != 0) return -1;
  }
  // Copied only now, when the rest list is in its slot, so the environment receives all r
  // parameters in their final form.
  if (env)
    for (int32_t i = 0; i < r; ++i) environment_set_variable(env, uint32_t(i), *stack_slot(in, base + 1 + uint32_t(i)));
  // The guard unwinds the stack on return, so the caller has to push the expansion before it
  // allocates.
  return call_closure(in, c, env, out);
}

namespace {

[[nodiscard]] int translate_local_call(Interp* in, Value name, Value record, Value args, Value code, bool tail) {
  int32_t a;
  if (translate_arguments(in, args, code, &a) != 0) return -1;
  if (check_call_arity(in, code, scope_count(lambda_record_scope(record)), a) != 0) return -1;
  if (codelist_append_opcode(in, code, tail ? IC_TAIL_CALL_LOCAL : IC_CALL_LOCAL) != 0) return -1;
  if (codelist_append_operand(in, code, name) != 0) return -1;
  return codelist_append_operand(in, code, record);
}

[[nodiscard]] int translate_self_call(Interp* in, Value args, Value code, bool tail) {
  int32_t a;
  if (translate_arguments(in, args, code, &a) != 0) return -1;
  if (check_call_arity(in, code, scope_count(compiler_of(in)->self_parameters), a) != 0) return -1;
  return codelist_append_opcode(in, code, tail ? IC_TAIL_CALL_SELF : IC_CALL_SELF);
}

[[nodiscard]] int translate_global_call(Interp* in, Value op, Value args, Value code, bool tail) {
  int32_t a;
  if (translate_arguments(in, args, code, &a) != 0) return -1;
  // The binding is looked up after the arguments, whose macros may have defined it.
  Package* package = current_package_get(in);
  BindList* list;
  if (resolve_symbol(in, package, record_of<Symbol>(op, TAG_SYMBOL), &list) != 0) return -1;
  Bind* bind = bind_lookup(list, NS_FUNCTION, package);
  Value function = bind ? bind_get(bind, NS_FUNCTION) : UNBOUND_VALUE;
  // funcall and apply in tail position are tail calls of their function: they go
  // through the binding, whose terminal call handler knows them.
  bool tail_funcall = tail && (function.payload == uint32_t(PRIM_FUNCALL) || function.payload == uint32_t(PRIM_APPLY));
  // The tag has to be tested as well, because a payload alone could belong to another kind of
  // value.
  if (function.tag == TAG_PRIMITIVE_FUNCTION && function.payload < uint32_t(PRIMITIVE_COUNT) && !tail_funcall)
    return emit_primitive_call(in, code, int(function.payload), a);
  // When the binding found is the head of the resolution list, the call refers to that binding
  // itself; otherwise, and for a name with no function yet, it refers to the whole bind list.
  bool first = bind && list->resolution && value_same(cons_car(list->resolution), bind_value(bind));
  if (first) {
    if (codelist_append_opcode(in, code, tail ? IC_TAIL_CALL_BIND : IC_CALL_BIND) != 0) return -1;
    if (codelist_append_operand(in, code, bind_value(bind)) != 0) return -1;
  } else {
    if (codelist_append_opcode(in, code, tail ? IC_TAIL_CALL_GLOBAL : IC_CALL_GLOBAL) != 0) return -1;
    if (codelist_append_operand(in, code, bind_list_value(list)) != 0) return -1;
  }
  return codelist_append_operand(in, code, make_integer(a));
}

// ((lambda lambda-list body...) arg...): the arguments become the variables of a scope
// of the current function.
[[nodiscard]] int translate_lambda_call(Interp* in, Value lambda_form, Value args, Value code, bool tail) {
  // ((lambda (x y) body) 1 2) becomes 1, 2, ENTER_SCOPE, body, EXIT_SCOPE. The arguments are
  // translated before the scope is pushed, so they cannot see x and y. The lambda base is not
  // changed, so a reference from the body to other variables of the same function captures
  // nothing.
  StackRestore mark(in);
  int32_t a;
  if (translate_arguments(in, args, code, &a) != 0) return -1;
  Value rest = cdr(lambda_form);
  if (rest.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_LAMBDA);
  Value scope;
  if (parse_lambda_list(in, car(rest), &scope) != 0 || stack_push(in, scope) != 0) return -1;
  if (check_call_arity(in, code, scope_count(scope), a) != 0) return -1;
  if (codelist_append_opcode(in, code, IC_ENTER_SCOPE) != 0 || codelist_append_operand(in, code, scope) != 0)
    return -1;
  if (scope_push(in, scope) != 0) return -1;
  if (translate_body(in, cdr(rest), code, tail) != 0) return -1;
  scope_pop(in);
  if (codelist_append_opcode(in, code, IC_EXIT_SCOPE) != 0) return -1;
  return codelist_append_operand(in, code, scope);
}

// False has two meanings: *rc is 0 for a head that is not lambda and -1 after a failed lookup, so
// callers must look at rc.
[[nodiscard]] bool is_lambda_operator(Interp* in, Value head, int* rc) {
  *rc = 0;
  if (!is_symbol(head)) return false;
  if (is_predefined(head, PSYM_LAMBDA)) return true;
  Value function;
  if (global_function_value(in, head, &function) != 0) {
    *rc = -1;
    return false;
  }
  return value_same(function, make_special_operator(1));
}

// A special form, the innermost one while it is translated.
[[nodiscard]] int translate_special(Interp* in, Value form, int index, Value code, bool tail) {
  // The outer form and index are put back after a failure too; compile_violation has by then noted
  // the inner form.
  CompilerState* s = compiler_of(in);
  Value saved_form = s->special_form;
  int32_t saved_index = s->special_index;
  s->special_form = form;
  s->special_index = index;
  int status = translate_special_form(in, index, cdr(form), code, tail);
  s->special_form = saved_form;
  s->special_index = saved_index;
  return status;
}

// The order of the tests decides which meaning of a name wins: a local function hides the self
// name, and that hides macros, special operators and global functions.
[[nodiscard]] int translate_compound(Interp* in, Value form, Value code, bool tail) {
  Value op = car(form);
  Value args = cdr(form);
  if (op.tag == TAG_CONS) {
    int rc;
    if (is_lambda_operator(in, car(op), &rc)) return translate_lambda_call(in, op, args, code, tail);
    if (rc != 0) return -1;
    return compile_violation(in, ERR_VIOLATION_BAD_OPERATOR);
  }
  if (!is_symbol(op)) return compile_violation(in, ERR_VIOLATION_BAD_OPERATOR);

  Value record;
  if (is_name_symbol(op) && lookup_local_function(in, op, &record))
    return translate_local_call(in, op, record, args, code, tail);
  if (value_same(op, compiler_of(in)->self_name)) return translate_self_call(in, args, code, tail);

  Value function;
  if (global_function_value(in, op, &function) != 0) return -1;
  if (is_macro(function)) {
    StackRestore mark(in);
    Value expansion;
    if (expand_macro(in, function, args, &expansion) != 0) return -1;
    // The expansion may be held by nothing else while it is translated. It takes the place of the
    // call, tail position included, and may be a macro call again; a macro that expands into
    // itself without end is stopped by the nesting check in translate_form.
    if (stack_push(in, expansion) != 0) return -1;
    return translate_form(in, expansion, code, tail);
  }
  Symbol* s = record_of<Symbol>(op, TAG_SYMBOL);
  if (is_special_operator_symbol(s)) return translate_special(in, form, special_operator_index(s), code, tail);
  if (function.tag == TAG_SPECIAL_OPERATOR && function.payload < uint32_t(SPECIAL_OPERATOR_COUNT))
    return translate_special(in, form, int(function.payload), code, tail);
  if (function.tag == TAG_DEFINING_OPERATOR) return compile_violation(in, ERR_VIOLATION_NOT_TOP_FORM);
  return translate_global_call(in, op, args, code, tail);
}

// ---- quasiquote ---------------------------------------------------------------------------

[[nodiscard]] int translate_template(Interp* in, Value t, Value code);

// Translates the contents of an unquote or unquote-splicing cell met in a template:
// at level 1 an ordinary form (evaluated), deeper a template one level down, rebuilt
// into a cell of the same kind.
[[nodiscard]] int translate_unquoted(Interp* in, Value contents, Value code, int32_t level1_opcode,
                                     int32_t rebuild_opcode) {
  CompilerState* state = compiler_of(in);
  int32_t level = state->quasiquote_level;
  int rc;
  // For an unquote inside one quasiquote the level is 1: the contents are a form evaluated at
  // level 0. Inside two it is 2: the contents stay a template, now at level 1, where an unquote
  // within them is evaluated.
  state->quasiquote_level = level - 1;
  if (level == 1) {
    rc = translate_form(in, contents, code, false);
  } else {
    rc = translate_template(in, contents, code);
  }
  state->quasiquote_level = level;
  if (rc != 0) return -1;
  int32_t opcode = level == 1 ? level1_opcode : rebuild_opcode;
  // A negative opcode means nothing to add: an unquoted value at level 1 is already the element
  // wanted.
  return opcode < 0 ? 0 : codelist_append_opcode(in, code, opcode);
}

// A vector in a template is filled as a list is: its elements are built as the list
// of them, which is then converted into a fresh general vector. The class is named
// :islisp:<general-vector>, which finds it from any package. May allocate.
[[nodiscard]] int translate_vector_template(Interp* in, Value t, Value code) {
  GeneralVector* v = record_of<GeneralVector>(t, TAG_VECTOR);
  // A vector of a and b gives a, b, PUSH_NIL, QUASI_CONS twice, then CONVERT with the class symbol
  // as its operand.
  for (uint32_t i = 0; i < v->count; ++i)
    if (translate_template(in, vector_elements(v)[i], code) != 0) return -1;
  if (codelist_append_opcode(in, code, IC_PUSH_NIL) != 0) return -1;
  for (uint32_t i = 0; i < v->count; ++i)
    if (codelist_append_opcode(in, code, IC_QUASI_CONS) != 0) return -1;
  StackRestore mark(in);
  StringObject* class_name;
  Value tail, components;
  Symbol* symbol;
  if (intern_string(in, "<general-vector>", &class_name) != 0 || stack_push(in, string_value(class_name)) != 0 ||
      make_cons(in, string_value(class_name), NIL_VALUE, &tail) != 0 ||
      make_cons(in, string_value(startup_string(STR_ISLISP)), tail, &components) != 0 ||
      stack_push(in, components) != 0 || intern_symbol(in, components, true, &symbol) != 0 ||
      stack_push(in, symbol_value(symbol)) != 0)
    return -1;
  if (codelist_append_opcode(in, code, IC_CONVERT) != 0) return -1;
  return codelist_append_operand(in, code, symbol_value(symbol));
}

int translate_template(Interp* in, Value t, Value code) {
  TranslateNesting nesting(in);
  if (nesting.check() != 0) return -1;
  switch (t.tag) {
    case TAG_NIL:
      return codelist_append_opcode(in, code, IC_PUSH_NIL);
    case TAG_INTEGER:
    case TAG_FLOAT:
    case TAG_CHARACTER:
    case TAG_STRING:
    case TAG_SYMBOL:
    case TAG_ARRAY:
      // A symbol in a template is data, so it is pushed as a constant and not looked up as a
      // variable.
      if (codelist_append_opcode(in, code, IC_PUSH_CONST) != 0) return -1;
      return codelist_append_operand(in, code, t);
    case TAG_VECTOR:
      return translate_vector_template(in, t, code);
    case TAG_CONS: {
      // Elements in order, then the tail, then one cons per element: the same code as
      // translating car and cdr recursively, without recursion along the list.
      int32_t n = 0;
      Value x = t;
      for (; x.tag == TAG_CONS; x = cdr(x), ++n)
        if (translate_template(in, car(x), code) != 0) return -1;
      // For (a b . c) the code is a, b, c, QUASI_CONS, QUASI_CONS. In a proper list x is nil here,
      // which puts PUSH_NIL in the place of c.
      if (translate_template(in, x, code) != 0) return -1;
      for (int32_t i = 0; i < n; ++i)
        if (codelist_append_opcode(in, code, IC_QUASI_CONS) != 0) return -1;
      return 0;
    }
    case TAG_QUASIQUOTE: {
      CompilerState* state = compiler_of(in);
      // The inner quasiquote is rebuilt as data, so its contents are one level further from
      // evaluation, and IC_QUASIQUOTE wraps the result again.
      ++state->quasiquote_level;
      int rc = translate_template(in, quasi_value(record_of<QuasiCell>(t)), code);
      --state->quasiquote_level;
      if (rc != 0) return -1;
      return codelist_append_opcode(in, code, IC_QUASIQUOTE);
    }
    case TAG_UNQUOTE:
      return translate_unquoted(in, quasi_value(record_of<QuasiCell>(t)), code, -1, IC_UNQUOTE);
    case TAG_UNQUOTE_SPLICING:
      return translate_unquoted(in, quasi_value(record_of<QuasiCell>(t)), code, IC_SPLICE, IC_UNQUOTE_SPLICING);
    default:
      return compile_violation(in, ERR_VIOLATION);
  }
}

}  // namespace

// ---- the dispatch ------------------------------------------------------------------------

int translate_form(Interp* in, Value form, Value code, bool tail) {
  switch (form.tag) {
    case TAG_NIL:
      return codelist_append_opcode(in, code, IC_PUSH_NIL);
    case TAG_INTEGER:
    case TAG_FLOAT:
    case TAG_CHARACTER:
    case TAG_STRING:
    case TAG_VECTOR:
    case TAG_ARRAY:
      if (codelist_append_opcode(in, code, IC_PUSH_CONST) != 0) return -1;
      return codelist_append_operand(in, code, form);
    case TAG_SYMBOL: {
      // The test for a simple symbol comes first, so any other symbol is not looked up in the
      // scopes and becomes a global reference. The lookup may also mark a scope as captured.
      bool lexical = is_name_symbol(form) && lookup_lexical(in, form);
      if (codelist_append_opcode(in, code, lexical ? IC_LEXICAL_REF : IC_GLOBAL_REF) != 0) return -1;
      return codelist_append_operand(in, code, form);
    }
    case TAG_CONS: {
      TranslateNesting nesting(in);
      if (nesting.check() != 0) return -1;
      if (translate_compound(in, form, code, tail) != 0) return -1;
      // Noted after the translation, when the last cell of code is the one that this call
      // appended.
      note_call_line(in, form, code);
      return 0;
    }
    case TAG_QUASIQUOTE: {
      CompilerState* state = compiler_of(in);
      int32_t level = state->quasiquote_level;
      // From level 0 the template starts at 1, where its unquotes are evaluated. The old level is
      // put back even after an error.
      state->quasiquote_level = level + 1;
      int rc = translate_template(in, quasi_value(record_of<QuasiCell>(form)), code);
      state->quasiquote_level = level;
      return rc;
    }
    case TAG_UNQUOTE:
    case TAG_UNQUOTE_SPLICING:
      // Templates handle these tags themselves, so one that arrives here has no quasiquote left to
      // belong to.
      return compile_violation(in, ERR_VIOLATION_UNQUOTE);
    default:
      return compile_violation(in, ERR_VIOLATION_UNKNOWN_OBJECT);
  }
}

}  // namespace vorn
