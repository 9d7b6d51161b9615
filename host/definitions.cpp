// The top-level definition table: fourteen executors chosen by the operator's predefined
// symbol, by a defining-operator value, or for the special operators progn and
// in-package. Definitions write Bind values directly; they are never compiled.
#include "host/definitions.h"

#include <iterator>

#include "compiler/compiler.h"
#include "core/class_bits.h"
#include "types/cons.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/library.h"
#include "host/toplevel.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "reader/printer.h"
#include "types/closure.h"
#include "types/stream.h"
#include "types/symbol.h"

namespace vorn {

namespace {

// The elements of a proper list, or -1 for a dotted one.
int32_t proper_length(Value list) {
  // The operator counts as an element, so (load "a") gives 2. The walk ends at the first non-cons,
  // and only nil there makes the list proper.
  int32_t n = 0;
  for (; list.tag == TAG_CONS; list = cdr(list)) ++n;
  return list.tag == TAG_NIL ? n : -1;
}

// Nothing here tests the bounds, so callers check proper_length first. Element 0 is the operator
// and element 1 the name being defined.
Value nth(Value list, int32_t i) {
  while (i-- > 0) list = cdr(list);
  return car(list);
}

// Compares record addresses, not spelling; the tag test comes first because record_of needs a
// symbol.
bool is_row(Value v, int row) { return v.tag == TAG_SYMBOL && record_of<Symbol>(v) == predefined_symbol(row); }

bool is_simple_symbol(Value v) { return v.tag == TAG_SYMBOL && symbol_is_simple(record_of<Symbol>(v)); }

// :public gives 1, :private 0, anything else -1.
int visibility_of(Value v) {
  if (is_row(v, PSYM_KW_PUBLIC)) return 1;
  if (is_row(v, PSYM_KW_PRIVATE)) return 0;
  return -1;
}

// The name must already have passed is_simple_symbol, since its payload is read as a Symbol
// without a tag test.
[[nodiscard]] int bind_of_name(Interp* in, Value name, Bind** out) {
  return find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(name), 0), out);
}

// (defglobal|defconstant|defdynamic name [:public|:private] form)
[[nodiscard]] int define_variable(Interp* in, int d, Value form, Value* out) {
  // Counts the operator: (defglobal x 1) has 3 elements and (defglobal x :public 1) has 4. A
  // dotted form gives -1 and fails the same test.
  int32_t n = proper_length(form);
  if (n != 3 && n != 4) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  Value name = nth(form, 1);
  int visibility = 0;
  bool constant = d == EXECUTOR_DEFCONSTANT;
  // Nil has a tag of its own and would fail the symbol test below as a syntax error, so it goes to
  // check_variable_name first.
  if (name.tag == TAG_NIL) return check_variable_name(in, in->current_package, name);
  if (!is_simple_symbol(name)) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  if (n == 4 && (visibility = visibility_of(nth(form, 2))) < 0)
    return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  // No definition replaces a constant, except defconstant one of defconstant (so that a
  // file can be loaded again); t, nil, the keywords and *pi* and its kind never change.
  if (check_variable_name(in, in->current_package, name, constant) != 0) return -1;
  Bind* bind;
  if (bind_of_name(in, name, &bind) != 0) return -1;
  uint32_t depth = stack_depth(in);
  // Keeps the Bind reachable from the stack while the value form runs, as that can execute Lisp
  // code and collect.
  if (stack_push(in, bind_value(bind)) != 0) return -1;
  Value value;
  // The value form is the last element: index 2 without a visibility keyword, index 3 with one.
  int status = eval_subform(in, nth(form, n - 1), &value);
  stack_set_depth(in, depth);
  if (status != 0) return -1;
  // defglobal and defconstant share one namespace and defdynamic has its own, so one name can hold
  // both kinds of value in the same Bind.
  int ns = d == EXECUTOR_DEFDYNAMIC ? NS_DYNAMIC : NS_VARIABLE;
  // Written only once evaluation has succeeded, so a failing form leaves the earlier value in
  // place.
  bind_set(bind, ns, value);
  // Visibility is set on each definition: repeating a :public one without the keyword makes the
  // name private again.
  bind_set_public(bind, ns, visibility == 1);
  if (constant) bind->header |= BIND_CONSTANT;
  *out = name;
  return 0;
}

// (defun|defmacro name [:public|:private] lambda-list form...)
[[nodiscard]] int define_function(Interp* in, int d, Value form, Value* out) {
  // The shortest form is (defun f ()), with 3 elements and an empty body. The -1 of a dotted list
  // is refused here too.
  if (proper_length(form) < 3) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  Value name = nth(form, 1);
  if (!is_simple_symbol(name)) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  Value rest = cdr(cdr(form));
  int visibility = 0;
  // An empty lambda list is nil, whose tag is not TAG_SYMBOL, so it is not mistaken for a
  // visibility keyword. Any other symbol here must be :public or :private.
  if (car(rest).tag == TAG_SYMBOL) {
    if ((visibility = visibility_of(car(rest))) < 0) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    rest = cdr(rest);
    // (defun f :public) passes the length test but has no lambda list left after the keyword.
    if (rest.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  }
  Value lambda_list = car(rest);
  Value body = cdr(rest);
  if (lambda_list.tag != TAG_NIL && lambda_list.tag != TAG_CONS)
    return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  if (check_reserved_name(in, record_of<Symbol>(name)) != 0) return -1;
  Bind* bind;
  if (bind_of_name(in, name, &bind) != 0) return -1;
  uint32_t depth = stack_depth(in);
  if (stack_push(in, bind_value(bind)) != 0) return -1;
  Value function;
  int status = compile_named_function(in, name, lambda_list, body, &function);
  stack_set_depth(in, depth);
  if (status != 0) return -1;
  // A macro is compiled just like a function and differs by this flag, which must be set before
  // bind_set makes the closure visible to callers.
  if (d == EXECUTOR_DEFMACRO) record_of<Closure>(function)->header |= CLOSURE_MACRO;
  bind_set(bind, NS_FUNCTION, function);
  bind_set_public(bind, NS_FUNCTION, visibility == 1);
  *out = name;
  return 0;
}

// (progn form...): each form stays a top-level form.
[[nodiscard]] int execute_progn(Interp* in, int, Value form, Value* out) {
  Value forms = cdr(form);
  if (forms.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  uint32_t depth = stack_depth(in);
  // The local forms points into this list, so the whole form stays on the stack while its elements
  // are evaluated.
  if (stack_push(in, form) != 0) return -1;
  Value value = NIL_VALUE;
  for (; forms.tag == TAG_CONS; forms = cdr(forms)) {
    // Forms run one by one, so a definition is in effect before the next form is looked at. The
    // first failure stops the loop, and what earlier forms defined remains.
    if (eval_toplevel(in, car(forms), &value) != 0) {
      stack_set_depth(in, depth);
      return -1;
    }
  }
  stack_set_depth(in, depth);
  // A dotted tail is noticed only at the end: (progn a . b) evaluates a and then signals.
  if (forms.tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  *out = value;
  return 0;
}

// (load filename)
[[nodiscard]] int execute_load(Interp* in, int, Value form, Value* out) {
  if (proper_length(form) != 2) return signal_error(in, ERR_ARITY_ERROR);
  Value name;
  if (eval_subform(in, nth(form, 1), &name) != 0) return -1;
  if (name.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, name);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, name) != 0) return -1;
  Value stream;
  if (open_source_file(in, name, &stream) != 0) return -1;
  if (stack_push(in, stream) != 0) return -1;
  Value value;
  if (load_stream(in, stream, &value) != 0) {
    // Report where the file stopped, then fail with the form's own condition.
    Value reason = exit_get(in);
    // Reason and thrown value are saved together and the exit state cleared, because the report
    // below runs code that can set an exit of its own.
    Value thrown = thrown_value_get(in);
    exit_clear(in);
    if (stack_push(in, reason) == 0) {
      Value where;
      // The report is a pair of file name and line. stream_line counts from 0, so a stored 11
      // prints as 12. If a step of the report fails, the rest of it is skipped.
      if (make_cons(in, name, make_integer(int32_t(stream_line(stream)) + 1), &where) == 0) {
        Value err = current_error_stream(in);
        if (print_object_locked(in, err, where) == 0) (void)write_fresh_line(in, err);
      }
    }
    // Drops any failure of the report itself, so that the condition restored below is the one that
    // stopped the load.
    exit_clear(in);
    (void)stream_close(in, stream);
    stack_set_depth(in, depth);
    exit_set(in, reason);
    thrown_value_set(in, thrown);
    return -1;
  }
  // After a successful load, a failing close is an error in its own right; in the branch above it
  // is ignored in favour of the first failure.
  if (stream_close(in, stream) != 0) {
    stack_set_depth(in, depth);
    return signal_stream_error(in, ERR_CANNOT_CLOSE_STREAM, stream);
  }
  stack_set_depth(in, depth);
  *out = name;
  return 0;
}

// This wrapper and the five after it only adapt an executor to the table's signature, dropping the
// number d.
[[nodiscard]] int execute_defclass_form(Interp* in, int, Value form, Value* out) {
  return execute_defclass(in, form, out);
}
[[nodiscard]] int execute_defgeneric_form(Interp* in, int, Value form, Value* out) {
  return execute_defgeneric(in, form, out);
}
[[nodiscard]] int execute_defmethod_form(Interp* in, int, Value form, Value* out) {
  return execute_defmethod(in, form, out);
}
[[nodiscard]] int execute_defpackage_form(Interp* in, int, Value form, Value* out) {
  return execute_defpackage(in, form, out);
}
[[nodiscard]] int execute_in_package_form(Interp* in, int, Value form, Value* out) {
  return execute_in_package(in, form, out);
}
[[nodiscard]] int execute_deflink_form(Interp* in, int, Value form, Value* out) {
  return execute_deflink(in, form, out);
}

using Executor = int (*)(Interp* in, int d, Value form, Value* out);

struct ExecutorRow {
  // Repeats the row's own index, so that executors_in_order can check the table at compile time.
  int d;
  int symbol_row;  // the predefined symbol that selects it, or -1
  Executor run;
};

// Rows 173 + d of the primitive table.
constexpr ExecutorRow executor_table[] = {
    {EXECUTOR_PROGN_ROW, -1, execute_progn},
    {EXECUTOR_DEFCLASS, PSYM_DEFCLASS, execute_defclass_form},
    {EXECUTOR_DEFCONSTANT, PSYM_DEFCONSTANT, define_variable},
    {EXECUTOR_DEFDYNAMIC, PSYM_DEFDYNAMIC, define_variable},
    {EXECUTOR_DEFGENERIC, PSYM_DEFGENERIC, execute_defgeneric_form},
    {EXECUTOR_DEFGLOBAL, PSYM_DEFGLOBAL, define_variable},
    {EXECUTOR_DEFMACRO, PSYM_DEFMACRO, define_function},
    {EXECUTOR_DEFMETHOD, PSYM_DEFMETHOD, execute_defmethod_form},
    {EXECUTOR_DEFUN, PSYM_DEFUN, define_function},
    {EXECUTOR_DEFPACKAGE, PSYM_DEFPACKAGE, execute_defpackage_form},
    {EXECUTOR_DEFLINK, PSYM_DEFLINK, execute_deflink_form},
    {EXECUTOR_IN_PACKAGE, PSYM_IN_PACKAGE, execute_in_package_form},
    {EXECUTOR_LOAD, PSYM_LOAD, execute_load},
    {EXECUTOR_PROGN, PSYM_PROGN, execute_progn},
};
static_assert(std::size(executor_table) == 14, "fourteen executors, rows 173 to 186");

// run_executor indexes the table by d, so a row out of place would silently run another form's
// executor.
constexpr bool executors_in_order() {
  for (int d = 0; d < 14; ++d)
    if (executor_table[d].d != d) return false;
  return true;
}
static_assert(executors_in_order());

// Executor number by defining-operator index (defconstant 0 ... deflink 9).
constexpr int executor_of_defining_operator[] = {
    EXECUTOR_DEFCONSTANT, EXECUTOR_DEFGLOBAL, EXECUTOR_DEFDYNAMIC, EXECUTOR_DEFUN,     EXECUTOR_DEFCLASS,
    EXECUTOR_DEFGENERIC,  EXECUTOR_DEFMETHOD, EXECUTOR_DEFMACRO,   EXECUTOR_DEFPACKAGE, EXECUTOR_DEFLINK,
};
static_assert(std::size(executor_of_defining_operator) == 10);

constexpr uint32_t SPECIAL_OPERATOR_PROGN = 17;
constexpr uint32_t SPECIAL_OPERATOR_IN_PACKAGE = 41;

}  // namespace

int executor_for(Value op, Value function) {
  // The predefined symbol decides first, whatever its function binding is. load has no other
  // route, being absent from the operator tables below.
  if (op.tag == TAG_SYMBOL) {
    for (const ExecutorRow& row : executor_table)
      if (row.symbol_row >= 0 && is_row(op, row.symbol_row)) return row.d;
  }
  // Reached when the symbol did not match, so an operator value bound to another name still works:
  // payload 3 selects EXECUTOR_DEFUN, row 8.
  if (function.tag == TAG_DEFINING_OPERATOR && function.payload < std::size(executor_of_defining_operator))
    return executor_of_defining_operator[function.payload];
  if (function.tag == TAG_SPECIAL_OPERATOR) {
    if (function.payload == SPECIAL_OPERATOR_PROGN) return EXECUTOR_PROGN;
    if (function.payload == SPECIAL_OPERATOR_IN_PACKAGE) return EXECUTOR_IN_PACKAGE;
  }
  return -1;
}

int run_executor(Interp* in, int d, Value form, Value* out) {
  // Also catches the -1 of executor_for. The size is cast to int so that a negative d is compared
  // as signed.
  if (d < 0 || d >= int(std::size(executor_table))) return signal_error(in, ERR_SYSTEM_ERROR);
  // d is passed on because define_variable and define_function each serve several rows and tell
  // them apart by it.
  return executor_table[d].run(in, d, form, out);
}

}  // namespace vorn
