// The translators of the 43 special operators, one constexpr table in operator-index
// order. Each receives the elements after the operator, the code list and the tail flag,
// checks the form's shape and appends intermediate code; bodies that run conditionally,
// repeatedly or under a handler go into nested code lists ending with IC_END.
#include <array>

#include "compiler/codelist.h"
#include "compiler/compiler.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/scope.h"
#include "compiler/translate.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/cons.h"
#include "types/symbol.h"

namespace vorn {

namespace {

using Translator = int (*)(Interp* in, Value args, Value code, bool tail);

// ---- small helpers ------------------------------------------------------------------

[[nodiscard]] int op(Interp* in, Value code, int32_t opcode) { return codelist_append_opcode(in, code, opcode); }

// Opcode first, then its single operand. A failure of either append gives -1, and the translators
// pass that straight up, so a list left half written is abandoned along with the whole
// translation.
[[nodiscard]] int op1(Interp* in, Value code, int32_t opcode, Value operand) {
  if (codelist_append_opcode(in, code, opcode) != 0) return -1;
  return codelist_append_operand(in, code, operand);
}

// Adds a further operand after an opcode already in the list; the opcodes that carry several
// operands (IC_LOCAL_FUNCTION, IC_LABELS, IC_CASE, IC_DYNAMIC_LET) are built this way. The order
// of these calls is the operand order.
[[nodiscard]] int operand(Interp* in, Value code, Value v) { return codelist_append_operand(in, code, v); }

// Callers make sure beforehand that the list has at least two elements, by an argument count, a
// length test or a tag test on the cdr.
Value second(Value list) { return car(cdr(list)); }

// The cell must be a cons; the tag is not tested here before the record is taken.
void set_cdr_of(Value cell, Value v) { cons_set_cdr(record_of<ConsCell>(cell, TAG_CONS), v); }

// Appends v to the list whose last cell is *last (a reachable list). May allocate.
[[nodiscard]] int append_cell(Interp* in, Value* last, Value v) {
  // The new cell is allocated before the list is touched, so a failed allocation leaves the list
  // as it was. Once linked, the cell is reachable through the list and needs no stack slot of its
  // own.
  Value cell;
  if (make_cons(in, v, NIL_VALUE, &cell) != 0) return -1;
  set_cdr_of(*last, cell);
  *last = cell;
  // *last now names the new cell, so a run of calls appends in constant time each and keeps the
  // order of the calls.
  return 0;
}

// The binding list of let, let*, flet, labels, dynamic-let: none at all is a syntax
// error, nil means the body alone, and anything but a list is a syntax error.
[[nodiscard]] int binding_list(Interp* in, Value args, Value* bindings, Value* body) {
  // The tag test has to come before car and cdr are taken: (let) has no binding list at all and
  // stops here, while (let ()) goes on with bindings nil.
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  *bindings = car(args);
  *body = cdr(args);
  if (bindings->tag != TAG_NIL && bindings->tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  int32_t n;
  // Only the verdict matters here and the length is dropped. Because a dotted list is refused now,
  // the callers' loops that run while the tag is TAG_CONS are known to reach each binding and end
  // at nil.
  if (!proper_list_length(*bindings, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  return 0;
}

// A variable that a form binds: a name symbol that is not a constant (t, nil, a
// keyword, a defconstant name); immutable-binding names the variable otherwise.
[[nodiscard]] int check_bound_variable(Interp* in, Value var) {
  // The constant test comes first, so a constant is reported as such even where the name test
  // would refuse it too.
  if (check_variable_name(in, in->current_package, var) != 0) return -1;
  return check_name_symbol(in, var);
}

// Lexical assignment or global assignment of a symbol whose new value was just pushed.
// A global that is a constant is refused here, and again by the setter at run time for
// constants defined after the code was compiled.
[[nodiscard]] int append_assignment(Interp* in, Value symbol, Value code) {
  // A lexical binding wins over a global of the same name, and the constant test is then skipped
  // because it concerns globals alone. A symbol that is not a name symbol is never looked up
  // lexically and goes down the global path.
  bool lexical = is_name_symbol(symbol) && lookup_lexical(in, symbol);
  if (!lexical && check_variable_name(in, in->current_package, symbol) != 0) return -1;
  return op1(in, code, lexical ? IC_LEXICAL_SET : IC_GLOBAL_SET, symbol);
}

// ---- functions and binding forms ------------------------------------------------------

int translate_function(Interp* in, Value args, Value code, bool) {
  // Exactly one argument. A function visible through labels or flet is preferred; otherwise the
  // name is left to be looked up as a global.
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  Value name = car(args);
  if (!is_symbol(name)) return compile_not_a_symbol(in, name);
  Value record;
  if (is_name_symbol(name) && lookup_local_function(in, name, &record)) {
    // IC_LOCAL_FUNCTION takes two operands, the name and then the record found by the lookup,
    // whereas IC_GLOBAL_FUNCTION takes the name alone. Code that walks the list must step over the
    // right number.
    if (op1(in, code, IC_LOCAL_FUNCTION, name) != 0) return -1;
    return operand(in, code, record);
  }
  return op1(in, code, IC_GLOBAL_FUNCTION, name);
}

// args is (lambda-list body...). The body is translated into a record of its own, and the
// surrounding code list receives just IC_LAMBDA with that record as operand.
int translate_lambda_form(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  StackRestore mark(in);
  Value record;
  // The new record is not yet part of any list, so it is held on the value stack until the append
  // below makes it reachable from the code.
  if (translate_lambda_parts(in, car(args), cdr(args), &record) != 0 || stack_push(in, record) != 0) return -1;
  return op1(in, code, IC_LAMBDA, record);
}

// One binding of labels or flet: (name lambda-list body...).
[[nodiscard]] int local_function_binding(Interp* in, Value binding, NameSet& names, Value* name) {
  if (binding.tag != TAG_CONS) return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "flet", "bad function binding", binding);
  *name = car(binding);
  // The name is tested before the rest of the binding, so (5 (x) x) is reported for its name and
  // (f) for its missing lambda list.
  if (check_name_symbol(in, *name) != 0) return -1;
  if (cdr(binding).tag != TAG_CONS)
    return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "flet", "bad function binding", binding);
  // The set belongs to one labels or flet form, so the same name may be bound again by a nested
  // form but not twice side by side.
  if (!names.add(*name))
    return compile_violation_at(in, ERR_VIOLATION_SAME_NAME_FUNCTION, "flet", "function bound twice", *name);
  return 0;
}

// labels and flet. The labels functions are translated with their FunctionScope
// visible (they see each other and themselves), the flet functions before it is pushed.
[[nodiscard]] int translate_local_functions(Interp* in, Value args, Value code, bool tail, bool labels) {
  // Both forms build one function scope, emit the opcode followed by the records in binding order,
  // translate the body and close with the matching end opcode. They differ in when the function
  // bodies are translated relative to function_scope_push.
  Value bindings, body;
  if (binding_list(in, args, &bindings, &body) != 0) return -1;
  // With no functions there is no scope to leave, so the body stands alone and may keep the tail
  // flag. Past this point the flag is dropped, because the end opcode must still run after the
  // body.
  if (bindings.tag == TAG_NIL) return translate_body(in, body, code, tail);
  StackRestore mark(in);
  Value fscope;
  if (function_scope_create(in, &fscope) != 0 || stack_push(in, fscope) != 0) return -1;
  NameSet names;
  FunctionScopeEnds ends;
  for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b)) {
    Value binding = car(b), name, record;
    if (local_function_binding(in, binding, names, &name) != 0) return -1;
    Value rest = cdr(binding);
    // For labels this first pass reads just the lambda list and makes a record without a body. The
    // bodies have to wait until all the names are in the scope, since the first function may call
    // the last one.
    if (labels) {
      Value scope;
      if (parse_lambda_list(in, car(rest), &scope) != 0 || stack_push(in, scope) != 0) return -1;
      if (make_lambda_record(in, scope, &record) != 0) return -1;
    } else if (translate_lambda_parts(in, car(rest), cdr(rest), &record) != 0) {
      return -1;
    }
    if (function_scope_add(in, fscope, name, record, &ends) != 0) return -1;
  }
  // The opcode carries the scope, then one record per binding. For (flet ((f (x) x) (g () 1)) ...)
  // the operands are the scope, f's record and g's record.
  if (op1(in, code, labels ? IC_LABELS : IC_FLET, fscope) != 0) return -1;
  for (Value r = function_scope_records(fscope); r.tag == TAG_CONS; r = cdr(r))
    if (operand(in, code, car(r)) != 0) return -1;
  if (function_scope_push(in, fscope) != 0) return -1;
  if (labels) {
    // The second pass walks records and bindings side by side, which relies on function_scope_add
    // keeping binding order. cdr(cdr(car(b))) skips the name and the lambda list and leaves the
    // body forms.
    Value r = function_scope_records(fscope);
    for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b), r = cdr(r))
      if (translate_lambda_body(in, car(r), cdr(cdr(car(b)))) != 0) return -1;
  }
  // The scope is still pushed here, so calls in the body find the local functions; it is popped
  // only afterwards. The tail flag is false because IC_END_LABELS or IC_END_FLET follows.
  if (translate_body(in, body, code, false) != 0) return -1;
  function_scope_pop(in);
  return op(in, code, labels ? IC_END_LABELS : IC_END_FLET);
}

// The last argument selects labels: record first, body later.
int translate_labels(Interp* in, Value args, Value code, bool tail) {
  return translate_local_functions(in, args, code, tail, true);
}

// The last argument selects flet: each function is translated completely before its own name can
// be seen.
int translate_flet(Interp* in, Value args, Value code, bool tail) {
  return translate_local_functions(in, args, code, tail, false);
}

// The initial values are pushed in binding order and IC_ENTER_SCOPE turns them into variables.
// (let ((a 1) (b)) a) gives push 1, push nil, enter scope, a, exit scope.
int translate_let(Interp* in, Value args, Value code, bool tail) {
  Value bindings, body;
  if (binding_list(in, args, &bindings, &body) != 0) return -1;
  // Without variables there is no IC_EXIT_SCOPE to run after the body, so the body inherits the
  // tail flag.
  if (bindings.tag == TAG_NIL) return translate_body(in, body, code, tail);
  StackRestore mark(in);
  Value scope;
  // The scope is filled while the init forms are being translated, which may allocate, so it sits
  // on the value stack. It is not yet pushed as a visible scope.
  if (scope_create(in, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  NameSet names;
  // Every init form is translated before any of the variables is visible.
  for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b)) {
    Value binding = car(b);
    if (binding.tag != TAG_CONS) return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "let", "bad binding", bindings);
    Value var = car(binding);
    if (check_bound_variable(in, var) != 0) return -1;
    Value init = cdr(binding);
    // Here (b) means nil as the initial value, so one value is pushed per variable in each
    // accepted case. Anything longer than (var init), or dotted, falls through to the violation.
    if (init.tag == TAG_NIL) {
      if (op(in, code, IC_PUSH_NIL) != 0) return -1;
    } else if (init.tag == TAG_CONS && cdr(init).tag == TAG_NIL) {
      if (translate_form(in, car(init), code, false) != 0) return -1;
    } else {
      return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "let", "bad binding", binding);
    }
    if (!names.add(var))
      return compile_violation_at(in, ERR_VIOLATION_SAME_NAME_PARAMETER, "let", "variable bound twice", var);
    // Variables join the scope in the same order as their values are pushed; this pairing is what
    // lets the scope and the values on the stack match up.
    if (scope_add_variable(in, scope, var) != 0) return -1;
  }
  // The scope is completed after the last variable is added and before it is emitted or pushed.
  scope_complete(scope);
  if (op1(in, code, IC_ENTER_SCOPE, scope) != 0) return -1;
  if (scope_push(in, scope) != 0) return -1;
  if (translate_body(in, body, code, false) != 0) return -1;
  scope_pop(in);
  // The exit names the same scope object as the enter, so the two can be matched. No tail call may
  // replace the frame before it runs, hence the false passed for the body above.
  return op1(in, code, IC_EXIT_SCOPE, scope);
}

// Each binding is a scope of its own, entered after its init form; the exits come in
// reverse order after the body. A variable must be a name symbol, as in let: a binding
// that could never be referenced is refused rather than compiled silently.
int translate_let_star(Interp* in, Value args, Value code, bool tail) {
  Value bindings, body;
  if (binding_list(in, args, &bindings, &body) != 0) return -1;
  if (bindings.tag == TAG_NIL) return translate_body(in, body, code, tail);
  // Counts the scopes pushed, so that just as many are left after the body.
  int32_t entered = 0;
  for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b)) {
    Value binding = car(b);
    int32_t n;
    if (binding.tag != TAG_CONS) return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "let*", "bad binding", bindings);
    if (!proper_list_length(binding, &n)) return compile_violation_at(in, ERR_VIOLATION_DOT_LIST, "let*", "bad binding", binding);
    // Unlike let, a binding here must have exactly two elements: (x) is refused rather than bound
    // to nil.
    if (n != 2) return compile_violation_at(in, ERR_VIOLATION_SYNTAX_ERROR, "let*", "bad binding", binding);
    Value var = car(binding);
    if (check_bound_variable(in, var) != 0) return -1;
    if (translate_form(in, second(binding), code, false) != 0) return -1;
    Value scope;
    // The scope is pushed at once, so the next init form sees this variable: in (let* ((a 1) (b
    // a)) b) the a in the second binding is the first variable. No duplicate test is made, as each
    // name has its own scope.
    if (scope_of_one(in, var, &scope) != 0 || scope_push(in, scope) != 0) return -1;
    ++entered;
    if (op1(in, code, IC_ENTER_SCOPE, scope) != 0) return -1;
  }
  if (translate_body(in, body, code, false) != 0) return -1;
  for (int32_t i = 0; i < entered; ++i) {
    // The head of the compiler's scope list is the innermost scope. For variables a and b the code
    // enters a, enters b, runs the body, exits b, then exits a. The scope is read and emitted
    // before it is popped, because it is taken from that list.
    Value scope = car(compiler_of(in)->scopes);
    if (op1(in, code, IC_EXIT_SCOPE, scope) != 0) return -1;
    scope_pop(in);
  }
  return 0;
}

// The variable of dynamic, set-dynamic and (setf (dynamic var) ...): a symbol, nil being
// the symbol nil (which never has a dynamic value).
[[nodiscard]] int dynamic_variable(Interp* in, Value var, Value* out) {
  // nil has a tag of its own, so it is swapped for the predefined symbol before the symbol test.
  if (var.tag == TAG_NIL) var = predefined_symbol_value(PSYM_NIL);
  if (!is_symbol(var)) return compile_not_a_symbol(in, var);
  *out = var;
  return 0;
}

// The argument is the variable's name and is not evaluated; it becomes the operand of
// IC_DYNAMIC_REF.
int translate_dynamic(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  Value var;
  if (dynamic_variable(in, car(args), &var) != 0) return -1;
  return op1(in, code, IC_DYNAMIC_REF, var);
}

// (set-dynamic form var): the value, then the assignment of the innermost binding.
int translate_set_dynamic(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  Value var;
  // The variable is checked before the value is translated, so a bad name adds no code for the
  // value.
  if (dynamic_variable(in, second(args), &var) != 0) return -1;
  if (translate_form(in, car(args), code, false) != 0) return -1;
  return op1(in, code, IC_DYNAMIC_SET, var);
}

// All init forms are translated first and leave their values on the stack, then one opcode binds
// them together. An init form therefore does not see the new bindings of its neighbours.
int translate_dynamic_let(Interp* in, Value args, Value code, bool tail) {
  Value bindings, body;
  if (binding_list(in, args, &bindings, &body) != 0) return -1;
  if (bindings.tag == TAG_NIL) return translate_body(in, body, code, tail);
  int32_t count = 0;
  for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b), ++count) {
    Value binding = car(b);
    int32_t n;
    if (binding.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (!proper_list_length(binding, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
    if (n != 2) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (check_bound_variable(in, car(binding)) != 0) return -1;
    if (translate_form(in, second(binding), code, false) != 0) return -1;
  }
  // The operands are the count and then the names, followed by the body's nested list.
  // (dynamic-let ((a 1) (b 2)) x) gives push 1, push 2, IC_DYNAMIC_LET 2 a b, [x, END]. The count
  // tells a reader of the code where the names stop.
  if (op1(in, code, IC_DYNAMIC_LET, make_integer(count)) != 0) return -1;
  for (Value b = bindings; b.tag == TAG_CONS; b = cdr(b))
    if (operand(in, code, car(car(b))) != 0) return -1;
  return translate_sub_body(in, code, body, false);
}

// ---- assignment ---------------------------------------------------------------------

int translate_setq(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  Value var = car(args);
  // nil is taken out before the symbol test and handed to the constant check, whose result is
  // returned; no assignment code is appended for it.
  if (var.tag == TAG_NIL) return check_variable_name(in, in->current_package, var);
  if (!is_symbol(var)) return compile_not_a_symbol(in, var);
  // The value is pushed first, as append_assignment expects it, and only then is the kind of
  // variable decided.
  if (translate_form(in, second(args), code, false) != 0) return -1;
  return append_assignment(in, var, code);
}

// Translates the value, then the place's sub-forms, then the setter.
[[nodiscard]] int translate_setf_place(Interp* in, Value place, Value value, Value code) {
  if (place.tag == TAG_NIL) return check_variable_name(in, in->current_package, place);
  // A plain symbol as place behaves as in setq.
  if (is_symbol(place)) {
    if (translate_form(in, value, code, false) != 0) return -1;
    return append_assignment(in, place, code);
  }
  if (place.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  Value accessor = car(place);
  Value args = cdr(place);
  if (!is_symbol(accessor)) return compile_not_a_symbol(in, accessor);

  // The built-in places are recognised by symbol before any global function is looked up, so a
  // global definition under one of these names has no effect on setf.
  if (is_predefined(accessor, PSYM_DYNAMIC)) {
    if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
    Value var;
    if (dynamic_variable(in, car(args), &var) != 0) return -1;
    if (translate_form(in, value, code, false) != 0) return -1;
    return op1(in, code, IC_DYNAMIC_SET, var);
  }
  bool aref = is_predefined(accessor, PSYM_AREF);
  if (aref || is_predefined(accessor, PSYM_GAREF)) {
    // aref and garef take any number of indices, so the opcode carries a count. At least the array
    // itself must be given.
    int32_t n;
    if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
    if (n == 0) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (translate_form(in, value, code, false) != 0) return -1;
    for (Value x = args; x.tag == TAG_CONS; x = cdr(x))
      if (translate_form(in, car(x), code, false) != 0) return -1;
    // The count covers the new value as well as the place's arguments: (setf (aref a i j) v)
    // pushes v, a, i, j and has n = 3, so the operand is 4.
    return op1(in, code, aref ? IC_SET_AREF : IC_SET_GAREF, make_integer(n + 1));
  }
  bool elt = is_predefined(accessor, PSYM_ELT);
  // The argument count is fixed at two, so these opcodes need no operand: the new value lies
  // lowest, then the two arguments in their written order.
  if (elt || is_predefined(accessor, PSYM_PROPERTY)) {
    if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
    if (translate_form(in, value, code, false) != 0) return -1;
    if (translate_form(in, car(args), code, false) != 0) return -1;
    if (translate_form(in, second(args), code, false) != 0) return -1;
    return op(in, code, elt ? IC_SET_ELT : IC_SET_PROPERTY);
  }
  // For car and cdr the new value is pushed first and the cons after it.
  bool is_car = is_predefined(accessor, PSYM_CAR);
  if (is_car || is_predefined(accessor, PSYM_CDR)) {
    if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
    if (translate_form(in, value, code, false) != 0) return -1;
    if (translate_form(in, car(args), code, false) != 0) return -1;
    return op(in, code, is_car ? IC_SET_CAR : IC_SET_CDR);
  }
  Value function;
  // Only the global function of this name is consulted here; functions of labels and flet are not
  // looked up.
  if (global_function_value(in, accessor, &function) != 0) return -1;
  if (is_macro(function)) {
    // A macro call as place is expanded and the result is treated as the place. The value form is
    // still untranslated at this point, so it is compiled once, however many expansions follow.
    // The expansion stays on the value stack while it is being translated.
    StackRestore mark(in);
    Value expansion;
    if (expand_macro(in, function, args, &expansion) != 0) return -1;
    if (stack_push(in, expansion) != 0) return -1;
    // An expansion can itself be a macro place, so the recursion counts as nesting and is stopped
    // by the check when it runs too deep, as with a macro that keeps expanding into itself.
    TranslateNesting nesting(in);
    if (nesting.check() != 0) return -1;
    return translate_setf_place(in, expansion, value, code);
  }
  // Any other place must be a one-argument accessor call. The new value is pushed, then the
  // object, and the accessor's name becomes the operand.
  if (!is_name_symbol(accessor)) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  if (translate_form(in, value, code, false) != 0) return -1;
  if (translate_form(in, car(args), code, false) != 0) return -1;
  return op1(in, code, IC_SET_ACCESSOR, accessor);
}

// Takes exactly a place and a value form, and hands both over untranslated so that each kind of
// place can decide the code around them.
int translate_setf(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  return translate_setf_place(in, car(args), second(args), code);
}

// ---- conditionals -------------------------------------------------------------------

int translate_quote(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  Value datum = car(args);
  // A quoted nil uses the short opcode without an operand; other data is pushed as the constant
  // itself and is not copied here.
  if (datum.tag == TAG_NIL) return op(in, code, IC_PUSH_NIL);
  return op1(in, code, IC_PUSH_CONST, datum);
}

// The test runs in the current list; the two branches are nested lists after IC_IF, then-part
// first. Both inherit the tail flag, since nothing in this form runs after the chosen branch.
int translate_if(Interp* in, Value args, Value code, bool tail) {
  int32_t n;
  if (check_argument_count(in, args, 2, 3, &n) != 0) return -1;
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (op(in, code, IC_IF) != 0) return -1;
  if (translate_sub_form(in, code, second(args), tail) != 0) return -1;
  // The second list is present even when the else form is missing, and then holds the code for
  // nil, so IC_IF can rely on two lists following it.
  return translate_sub_form(in, code, n == 3 ? car(cdr(cdr(args))) : NIL_VALUE, tail);
}

// (and a b c) is a, IC_AND, [b, IC_AND, [c, END], END]: each further operand sits in the
// list nested in the previous one. Built iteratively, so long operand lists nest no C
// recursion.
[[nodiscard]] int translate_and_or(Interp* in, Value args, Value code, bool tail, int32_t opcode, int32_t empty) {
  int32_t n;
  if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // Without operands the result is a constant: t for and, nil for or.
  if (n == 0) return op(in, code, empty);
  Value current = code;
  for (Value x = args;; x = cdr(x)) {
    bool last = cdr(x).tag != TAG_CONS;
    // Only the last operand can be in tail position, because the values of the others still have
    // to be tested. A single operand, as in (and a), is translated straight into the outer list
    // with the flag intact.
    if (translate_form(in, car(x), current, tail && last) != 0) return -1;
    if (last) break;
    Value sub;
    if (op(in, current, opcode) != 0 || append_sub_list(in, current, &sub) != 0) return -1;
    // The outer list belongs to the enclosing form, which may go on appending, so it gets no
    // IC_END here. A nested list is complete once its own sub-list has been attached.
    if (!value_same(current, code) && op(in, current, IC_END) != 0) return -1;
    current = sub;
  }
  // The loop ends with the innermost list still open; it is closed here unless no nesting took
  // place.
  if (!value_same(current, code)) return op(in, current, IC_END);
  return 0;
}

int translate_and(Interp* in, Value args, Value code, bool tail) {
  return translate_and_or(in, args, code, tail, IC_AND, IC_PUSH_T);
}

int translate_or(Interp* in, Value args, Value code, bool tail) {
  return translate_and_or(in, args, code, tail, IC_OR, IC_PUSH_NIL);
}

// Each clause tests, then either keeps the test's value (IC_OR) or runs its body (IC_IF);
// the remaining clauses go into the nested list that runs otherwise.
int translate_cond(Interp* in, Value args, Value code, bool tail) {
  int32_t n;
  if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // No clauses means nil.
  if (n == 0) return op(in, code, IC_PUSH_NIL);
  // (cond (a) (b c)) becomes a, IC_OR, [b, IC_IF, [c, END], [push nil, END], END]. As in
  // translate_and_or, the chain is built by a loop, so many clauses cause no deep C recursion.
  Value current = code;
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x)) {
    Value clause = car(x);
    if (clause.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (translate_form(in, car(clause), current, false) != 0) return -1;
    Value rest;
    // A clause with a test alone yields the test's own value, so it must not be discarded as IC_IF
    // would do.
    if (cdr(clause).tag == TAG_NIL) {
      if (op(in, current, IC_OR) != 0) return -1;
    } else {
      if (op(in, current, IC_IF) != 0) return -1;
      if (translate_sub_body(in, current, cdr(clause), tail) != 0) return -1;
    }
    if (append_sub_list(in, current, &rest) != 0) return -1;
    // The outer list stays open for the enclosing form; each nested list is closed once its rest
    // list hangs from it.
    if (!value_same(current, code) && op(in, current, IC_END) != 0) return -1;
    current = rest;
  }
  // Reached when no clause matched. At least one clause has been handled, so current is a nested
  // list here and needs its own end.
  if (op(in, current, IC_PUSH_NIL) != 0) return -1;
  return op(in, current, IC_END);
}

// case and case-using after their leading values: the clause count, then a key list (nil
// for the final t clause) and a body list per clause.
[[nodiscard]] int translate_case_clauses(Interp* in, Value clauses, Value code, int32_t opcode, int32_t pushed) {
  int32_t n;
  if (!proper_list_length(clauses, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // The leading forms have already been translated and still run for their effects. Their values
  // are dropped, one for case and two for case-using, and nil takes their place.
  if (n == 0) {
    for (int32_t i = 0; i < pushed; ++i)
      if (op(in, code, IC_POP) != 0) return -1;
    return op(in, code, IC_PUSH_NIL);
  }
  if (op1(in, code, opcode, make_integer(n)) != 0) return -1;
  for (Value x = clauses; x.tag == TAG_CONS; x = cdr(x)) {
    Value clause = car(x);
    if (clause.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    Value keys = car(clause);
    int32_t k;
    // The t clause is stored as a nil key list. A clause written with nil as its keys is refused
    // by the next test, so nil in the code can mean only t. Such a clause must also be the last
    // one.
    if (is_predefined(keys, PSYM_T)) {
      if (cdr(x).tag != TAG_NIL) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
      keys = NIL_VALUE;
    } else if (keys.tag != TAG_CONS) {
      return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    } else if (!proper_list_length(keys, &k)) {
      return compile_violation(in, ERR_VIOLATION_DOT_LIST);
    }
    if (operand(in, code, keys) != 0) return -1;
    // Each clause adds exactly two operands, keys and body, so a count of 3 is followed by six.
    // The keys are kept as written and not evaluated.
    if (translate_sub_body(in, code, cdr(clause), false) != 0) return -1;
  }
  return 0;
}

// The key form is translated first and leaves one value, which is the number passed on for the
// case without clauses.
int translate_case(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (translate_form(in, car(args), code, false) != 0) return -1;
  return translate_case_clauses(in, cdr(args), code, IC_CASE, 1);
}

// Two values are pushed before the clauses, in written order.
int translate_case_using(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS || cdr(args).tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (translate_form(in, second(args), code, false) != 0) return -1;
  return translate_case_clauses(in, cdr(cdr(args)), code, IC_CASE_USING, 2);
}

// The value and the tail position are those of the body.
int translate_progn(Interp* in, Value args, Value code, bool tail) { return translate_body(in, args, code, tail); }

// ---- iteration and blocks -----------------------------------------------------------

int translate_while(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  // The opcode comes first and nothing is pushed before it: the test sits in a nested list of its
  // own because it has to run again on each round. The body list follows.
  if (op(in, code, IC_WHILE) != 0) return -1;
  if (translate_sub_form(in, code, car(args), false) != 0) return -1;
  return translate_sub_body(in, code, cdr(args), false);
}

// (for ((var init [step])...) (end-test result...) body...)
int translate_for(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS || cdr(args).tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  Value specs = car(args);
  Value end = second(args);
  Value body = cdr(cdr(args));
  // At least one variable is required; an empty specification list is refused.
  if (specs.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  int32_t n;
  if (!proper_list_length(specs, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // The code is the init values in order, IC_FOR with the scope, and then three nested lists: the
  // end test, the results and one round of body and steps.
  StackRestore mark(in);
  Value scope;
  if (scope_create(in, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  NameSet names;
  for (Value x = specs; x.tag == TAG_CONS; x = cdr(x)) {
    Value spec = car(x);
    int32_t k;
    if (spec.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    if (!proper_list_length(spec, &k)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
    if (k < 2 || k > 3) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
    Value var = car(spec);
    if (check_bound_variable(in, var) != 0) return -1;
    if (!names.add(var)) return compile_violation(in, ERR_VIOLATION_SAME_NAME_PARAMETER);
    // The init forms are translated while the scope is not yet visible, as in let, so they refer
    // to outer variables of the same name.
    if (translate_form(in, second(spec), code, false) != 0) return -1;
    if (scope_add_variable(in, scope, var) != 0) return -1;
  }
  scope_complete(scope);
  if (end.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (op1(in, code, IC_FOR, scope) != 0) return -1;
  // From here the end test, the results, the body and the steps all see the loop variables.
  if (scope_push(in, scope) != 0) return -1;
  if (translate_sub_form(in, code, car(end), false) != 0) return -1;
  if (translate_sub_body(in, code, cdr(end), false) != 0) return -1;
  // The body's value is dropped, then every step value is pushed before any variable
  // changes; a variable without a step form steps to itself.
  Value steps;
  // For (for ((i 0 (+ i 1)) (s nil)) ((= i 3) s) (f)) this list is the call of f, IC_POP, i plus
  // 1, s, END. It pushes one value per variable in specification order, which matches the scope's
  // order.
  if (append_sub_list(in, code, &steps) != 0) return -1;
  if (translate_body(in, body, steps, false) != 0 || op(in, steps, IC_POP) != 0) return -1;
  for (Value x = specs; x.tag == TAG_CONS; x = cdr(x)) {
    Value spec = car(x);
    // A specification of two elements has no step, so the variable itself is translated as the
    // step form.
    Value step = cdr(cdr(spec)).tag == TAG_CONS ? car(cdr(cdr(spec))) : car(spec);
    if (translate_form(in, step, steps, false) != 0) return -1;
  }
  if (op(in, steps, IC_END) != 0) return -1;
  scope_pop(in);
  return 0;
}

int translate_block(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  Value name = car(args);
  if (check_name_symbol(in, name) != 0) return -1;
  Value entry, sub;
  // The entry is pushed before the body is translated, so that a return-from inside it finds the
  // name, and popped afterwards so that later code does not.
  if (block_push(in, name, &entry) != 0) return -1;
  if (op(in, code, IC_BLOCK) != 0 || append_sub_list(in, code, &sub) != 0) return -1;
  // The operands are the body's list and then the entry. A return-from carries the same entry
  // object, which ties the exit to this block even when blocks of one name are nested.
  if (operand(in, code, entry) != 0) return -1;
  // The body gets no tail flag: its calls have to return into the block while it is still active.
  if (translate_body(in, cdr(args), sub, false) != 0) return -1;
  block_pop(in);
  return op(in, sub, IC_END);
}

int translate_return_from(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  // The block is looked up at translation time, so a return-from outside any block of that name is
  // refused here and not when it runs.
  Value entry = lookup_block(in, car(args));
  if (entry.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_BAD_BLOCK);
  if (translate_form(in, second(args), code, false) != 0) return -1;
  return op1(in, code, IC_RETURN_FROM, entry);
}

int translate_catch(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  // The tag is an ordinary form, evaluated before the body; the body goes into a nested list that
  // runs under the catch.
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (op(in, code, IC_CATCH) != 0) return -1;
  return translate_sub_body(in, code, cdr(args), false);
}

int translate_throw(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  // The tag's value is pushed below the result, and IC_THROW needs no operand because both come
  // from the stack.
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (translate_form(in, second(args), code, false) != 0) return -1;
  return op(in, code, IC_THROW);
}

// Tags are the items that are name symbols. The forms before the first tag and the forms
// after each tag make the segments, each a code list of its own.
int translate_tagbody(Interp* in, Value args, Value code, bool tail) {
  int32_t n;
  if (!proper_list_length(args, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  // An empty tagbody is nil, and one without tags is a plain body. Only a form with tags needs the
  // record and the segments below.
  if (n == 0) return op(in, code, IC_PUSH_NIL);
  int32_t tags = 0;
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x)) tags += is_name_symbol(car(x));
  if (tags == 0) return translate_body(in, args, code, tail);

  StackRestore mark(in);
  bool starts_with_tag = is_name_symbol(car(args));
  Value record;
  // The record is a list of the signed tag count and then the tags in order. (a x b y) gives (2 x
  // y) with three segments, and (x a y) gives (-2 x y) with two: a negative count says that no
  // segment precedes the first tag.
  if (make_cons(in, make_integer(starts_with_tag ? -tags : tags), NIL_VALUE, &record) != 0) return -1;
  if (stack_push(in, record) != 0) return -1;
  Value last = record;
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x))
    if (is_name_symbol(car(x)) && append_cell(in, &last, car(x)) != 0) return -1;
  // The record is made visible before any segment is translated, so a go can jump forward to a tag
  // that comes later.
  if (tagbody_push(in, record) != 0) return -1;
  if (op1(in, code, IC_TAGBODY, record) != 0) return -1;

  // The list of segments is held on the value stack (in a head cell) until it is complete.
  Value segments;
  if (make_cons(in, NIL_VALUE, NIL_VALUE, &segments) != 0 || stack_push(in, segments) != 0) return -1;
  Value last_segment = segments;
  Value segment = NIL_VALUE;
  bool segment_empty = true;
  for (Value x = args; x.tag == TAG_CONS; x = cdr(x)) {
    Value item = car(x);
    bool tag = is_name_symbol(item);
    // A new segment starts at each tag, and also at the first item when that is a form. The
    // previous segment, if there is one, is closed first.
    if (tag || segment.tag == TAG_NIL) {
      if (segment.tag != TAG_NIL) {
        // A segment that would hold no forms pushes nil, so that each segment leaves one value,
        // like those with forms.
        if (segment_empty && op(in, segment, IC_PUSH_NIL) != 0) return -1;
        if (op(in, segment, IC_END) != 0) return -1;
      }
      if (codelist_create(in, &segment) != 0 || append_cell(in, &last_segment, segment) != 0) return -1;
      segment_empty = true;
      if (tag) continue;
    }
    // Within a segment only the last form's value is kept, so the pop is placed before the next
    // form and not after each one: forms b and c give b, IC_POP, c, END.
    if (!segment_empty && op(in, segment, IC_POP) != 0) return -1;
    if (translate_form(in, item, segment, false) != 0) return -1;
    segment_empty = false;
  }
  // The last segment is closed after the loop, since no further tag does it. In (a x) the segment
  // of x is empty and becomes push nil, END.
  if (segment_empty && op(in, segment, IC_PUSH_NIL) != 0) return -1;
  if (op(in, segment, IC_END) != 0) return -1;
  tagbody_pop(in);
  // The head cell served only for appending, so the operand is its cdr. The list follows the
  // record as the second operand of IC_TAGBODY.
  return operand(in, code, cdr(segments));
}

int translate_go(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  Value tag = car(args);
  if (check_name_symbol(in, tag) != 0) return -1;
  Value record = lookup_tag(in, tag);
  if (record.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_BAD_TAGBODY_TAG);
  StackRestore mark(in);
  Value target;
  // The operand pairs the tag with the record of its tagbody, as (tag . record). The record tells
  // which tagbody is meant when the same tag occurs in nested ones, and the tag says where in it
  // to go on.
  if (make_cons(in, tag, record, &target) != 0 || stack_push(in, target) != 0) return -1;
  return op1(in, code, IC_GO, target);
}

int translate_unwind_protect(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  // Two nested lists follow the opcode: the protected form, then the cleanup forms. Neither is in
  // tail position, as the cleanup has to run after the form.
  if (op(in, code, IC_UNWIND_PROTECT) != 0) return -1;
  if (translate_sub_form(in, code, car(args), false) != 0) return -1;
  return translate_sub_body(in, code, cdr(args), false);
}

// ---- classes and types ----------------------------------------------------------------

int translate_class(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  if (!is_symbol(car(args))) return compile_not_a_symbol(in, car(args));
  // The class name is not evaluated; the symbol itself is the operand.
  return op1(in, code, IC_CLASS, car(args));
}

// (the class form), (assure class form), (convert form class).
[[nodiscard]] int translate_class_check(Interp* in, Value class_name, Value form, Value code, int32_t opcode) {
  // The name is tested before the form is translated. The form leaves its value on the stack and
  // the opcode then acts on it with the class name as operand.
  if (!is_symbol(class_name)) return compile_not_a_symbol(in, class_name);
  if (translate_form(in, form, code, false) != 0) return -1;
  return op1(in, code, opcode, class_name);
}

int translate_the(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  return translate_class_check(in, car(args), second(args), code, IC_THE);
}

int translate_assure(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  return translate_class_check(in, car(args), second(args), code, IC_ASSURE);
}

int translate_convert(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 2, 2, nullptr) != 0) return -1;
  // convert is written with the form first and the class second, the reverse of the and assure, so
  // the arguments change places here.
  return translate_class_check(in, second(args), car(args), code, IC_CONVERT);
}

// ---- streams ----------------------------------------------------------------------------

[[nodiscard]] int translate_stream_override(Interp* in, Value args, Value code, int32_t opcode) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  // The stream form runs outside the override; only the nested body list runs under the redirected
  // stream.
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (op(in, code, opcode) != 0) return -1;
  return translate_sub_body(in, code, cdr(args), false);
}

int translate_with_standard_input(Interp* in, Value args, Value code, bool) {
  return translate_stream_override(in, args, code, IC_WITH_STANDARD_INPUT);
}
int translate_with_standard_output(Interp* in, Value args, Value code, bool) {
  return translate_stream_override(in, args, code, IC_WITH_STANDARD_OUTPUT);
}
int translate_with_error_output(Interp* in, Value args, Value code, bool) {
  return translate_stream_override(in, args, code, IC_WITH_ERROR_OUTPUT);
}

// (op (var filename [element-class]) body...)
[[nodiscard]] int translate_with_open_file(Interp* in, Value args, Value code, int32_t opcode) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  Value spec = car(args);
  int32_t n;
  if (spec.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  if (!proper_list_length(spec, &n)) return compile_violation(in, ERR_VIOLATION_DOT_LIST);
  if (n < 2 || n > 3) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  Value var = car(spec);
  if (check_bound_variable(in, var) != 0) return -1;
  // The filename and the element class are translated before the scope is pushed, so they cannot
  // refer to the variable being bound.
  if (translate_form(in, second(spec), code, false) != 0) return -1;
  if (n == 3) {
    if (translate_form(in, car(cdr(cdr(spec))), code, false) != 0) return -1;
  } else if (op1(in, code, IC_PUSH_CONST, make_integer(8)) != 0) {
    return -1;
  }
  StackRestore mark(in);
  Value scope;
  if (scope_of_one(in, var, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  // The scope is held on the value stack up to here. It becomes the opcode's operand and is pushed
  // as visible just for the translation of the body.
  if (op1(in, code, opcode, scope) != 0) return -1;
  if (scope_push(in, scope) != 0) return -1;
  if (translate_sub_body(in, code, cdr(args), false) != 0) return -1;
  scope_pop(in);
  return 0;
}

int translate_with_open_input_file(Interp* in, Value args, Value code, bool) {
  return translate_with_open_file(in, args, code, IC_WITH_OPEN_INPUT_FILE);
}
int translate_with_open_output_file(Interp* in, Value args, Value code, bool) {
  return translate_with_open_file(in, args, code, IC_WITH_OPEN_OUTPUT_FILE);
}
int translate_with_open_io_file(Interp* in, Value args, Value code, bool) {
  return translate_with_open_file(in, args, code, IC_WITH_OPEN_IO_FILE);
}

// ---- conditions and extensions ------------------------------------------------------------

int translate_ignore_errors(Interp* in, Value args, Value code, bool) {
  // There is no leading form: the whole argument list is the body, and nothing is pushed before
  // the opcode.
  if (op(in, code, IC_IGNORE_ERRORS) != 0) return -1;
  return translate_sub_body(in, code, args, false);
}

int translate_continue_condition(Interp* in, Value args, Value code, bool) {
  int32_t n;
  if (check_argument_count(in, args, 1, 2, &n) != 0) return -1;
  if (translate_form(in, car(args), code, false) != 0) return -1;
  // A missing second argument is compiled as nil, so the opcode can take two values in either
  // case.
  if (translate_form(in, n == 2 ? second(args) : NIL_VALUE, code, false) != 0) return -1;
  return op(in, code, IC_CONTINUE_CONDITION);
}

int translate_with_handler(Interp* in, Value args, Value code, bool) {
  if (args.tag != TAG_CONS) return compile_violation(in, ERR_VIOLATION_SYNTAX_ERROR);
  // The handler form is evaluated before the handler is in force, so an error in that form does
  // not reach the new handler; only the nested body runs under it.
  if (translate_form(in, car(args), code, false) != 0) return -1;
  if (op(in, code, IC_WITH_HANDLER) != 0) return -1;
  return translate_sub_body(in, code, cdr(args), false);
}

int translate_time(Interp* in, Value args, Value code, bool) {
  if (check_argument_count(in, args, 1, 1, nullptr) != 0) return -1;
  if (op(in, code, IC_TIME) != 0) return -1;
  // The form sits in a nested list, so its whole run lies between the start and the end of what
  // IC_TIME controls.
  return translate_sub_form(in, code, car(args), false);
}

int translate_in_package(Interp* in, Value, Value, bool) {
  // Refused wherever this translator is reached; the arguments are not looked at and no code is
  // appended.
  return compile_violation(in, ERR_VIOLATION_NOT_TOP_FORM);
}

// In operator-index order: 0 function .. 42 set-dynamic.
constexpr std::array<Translator, SPECIAL_OPERATOR_COUNT> special_form_table = {
    translate_function,               // 0
    translate_lambda_form,            // 1
    translate_labels,                 // 2
    translate_flet,                   // 3
    translate_and,                    // 4
    translate_or,                     // 5
    translate_quote,                  // 6
    translate_setq,                   // 7
    translate_setf,                   // 8
    translate_let,                    // 9
    translate_let_star,               // 10
    translate_dynamic,                // 11
    translate_dynamic_let,            // 12
    translate_if,                     // 13
    translate_cond,                   // 14
    translate_case,                   // 15
    translate_case_using,             // 16
    translate_progn,                  // 17
    translate_while,                  // 18
    translate_for,                    // 19
    translate_block,                  // 20
    translate_return_from,            // 21
    translate_catch,                  // 22
    translate_throw,                  // 23
    translate_tagbody,                // 24
    translate_go,                     // 25
    translate_unwind_protect,         // 26
    translate_class,                  // 27
    translate_the,                    // 28
    translate_assure,                 // 29
    translate_convert,                // 30
    translate_with_standard_input,    // 31
    translate_with_standard_output,   // 32
    translate_with_error_output,      // 33
    translate_with_open_input_file,   // 34
    translate_with_open_output_file,  // 35
    translate_with_open_io_file,      // 36
    translate_ignore_errors,          // 37
    translate_continue_condition,     // 38
    translate_with_handler,           // 39
    translate_time,                   // 40
    translate_in_package,             // 41
    translate_set_dynamic,            // 42
};
// The array's size comes from SPECIAL_OPERATOR_COUNT, so this pins that count. The order of the
// entries is not checked by the compiler: a new operator needs its translator at exactly the
// position of its index.
static_assert(special_form_table.size() == 43, "one translator per special operator");

}  // namespace

// The single entry point from outside. args excludes the operator itself, and code receives the
// result. A return of 0 means the form was appended, and a nonzero value that it failed.
int translate_special_form(Interp* in, int index, Value args, Value code, bool tail) {
  // An index outside the table is reported as a system error and not as a violation in the user's
  // program, and the table is not read.
  if (index < 0 || index >= SPECIAL_OPERATOR_COUNT) {
    signal_error(in, ERR_SYSTEM_ERROR);
    return -1;
  }
  return special_form_table[size_t(index)](in, args, code, tail);
}

}  // namespace vorn
