// The error table (name string, condition class and producer of each code) and the
// signalling routines with the handler protocol. Relies on condition records, the
// prepared conditions of the start-up, and call_function_value for handler calls.
#include "core/errors.h"

#include <cstring>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "vm/call.h"

namespace vorn {

// The names are the system's own, odd spellings included. The messages are the first
// line of a report for people; their escapes are in errors.h.
const ErrorRow error_table[ERROR_CODE_COUNT] = {
    {"VORN-OK", CLASS_ERROR, PRODUCE_STORAGE_EXHAUSTED,
     "no error"},  // 0 ERR_OK
    {"storage-exhausted", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: no room left in the %S|storage exhausted"},  // 1 ERR_STORAGE_EXHAUSTED
    {"cannot-create-cons", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: cannot make a cons (no room left in the %S)|"
     "storage exhausted: cannot make a cons"},  // 2 ERR_CANNOT_CREATE_CONS
    {"cannot-create-string", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: cannot make a string (no room left in the %S)|"
     "storage exhausted: cannot make a string"},  // 3 ERR_CANNOT_CREATE_STRING
    {"cannot-create-symbol", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: cannot make a symbol (no room left in the %S)|"
     "storage exhausted: cannot make a symbol"},  // 4 ERR_CANNOT_CREATE_SYMBOL
    {"cannot-create-vector", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: cannot make a vector (no room left in the %S)|"
     "storage exhausted: cannot make a vector"},  // 5 ERR_CANNOT_CREATE_VECTOR
    {"cannot-create-array", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED,
     "storage exhausted: cannot make an array (no room left in the %S)|"
     "storage exhausted: cannot make an array"},  // 6 ERR_CANNOT_CREATE_ARRAY
    {"stack-overflow", CLASS_STORAGE_EXHAUSTED, PRODUCE_STACK_OVERFLOW,
     "stack overflow: the %S is exhausted, calls nested too deeply|"
     "stack overflow: calls nested too deeply"},  // 7 ERR_STACK_OVERFLOW
    {"stack-underflow", CLASS_STORAGE_EXHAUSTED, PRODUCE_STACK_OVERFLOW,
     "stack underflow"},  // 8 ERR_STACK_UNDERFLOW
    {"system-error", CLASS_SERIOUS_CONDITION, PRODUCE_SYSTEM_ERROR,
     "system error"},  // 9 ERR_SYSTEM_ERROR
    {"unnamed-error", CLASS_SERIOUS_CONDITION, PRODUCE_NEW,
     "unnamed error"},  // 10 ERR_UNNAMED_ERROR
    {"convert-error(array)", CLASS_SERIOUS_CONDITION, PRODUCE_NEW,
     "cannot convert the array"},  // 11 ERR_CONVERT_ERROR_ARRAY
    {"division-by-zero", CLASS_DIVISION_BY_ZERO, PRODUCE_NEW,
     "division by zero"},  // 12 ERR_DIVISION_BY_ZERO
    {"index-out-of-range", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "index %x is out of range for %y|index %x is out of range|index out of range"},  // 13 ERR_INDEX_OUT_OF_RANGE
    {"cannot-open-file", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot open file %a: %B|cannot open file"},  // 14 ERR_CANNOT_OPEN_FILE
    {"cannot-close-file", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot close file %a: %B|cannot close file"},  // 15 ERR_CANNOT_CLOSE_FILE
    {"unknown-format-control", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "unknown format directive ~%X|%w|unknown format directive"},  // 16 ERR_UNKNOWN_FORMAT_CONTROL
    {"arity-error", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "%f: %g given, %e expected|wrong number of arguments"},  // 17 ERR_ARITY_ERROR
    {"immutable-object", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot modify the literal %x|cannot modify a literal object"},  // 18 ERR_IMMUTABLE_OBJECT
    {"immutable-binding", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot change the constant %n binding of %A|%X is reserved: it cannot be defined|"
     "cannot change a constant binding"},  // 19 ERR_IMMUTABLE_BINDING
    {"improper-argument-list", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "the argument list is not a proper list"},  // 20 ERR_IMPROPER_ARGUMENT_LIST
    {"invalid-convert-class", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot convert %x to %D|cannot convert to that class"},  // 21 ERR_INVALID_CONVERT_CLASS
    {"pacakge-qualifier", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot define the package-qualified name %x|bad package qualifier"},  // 22 ERR_PACKAGE_QUALIFIER
    {"generic-function-class", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "%X cannot be the class of a generic function|not a generic function class"},  // 23 ERR_GENERIC_FUNCTION_CLASS
    {"not-congtuent-lambda-list", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "lambda list not congruent with that of the generic function"},  // 24 ERR_NOT_CONGRUENT_LAMBDA_LIST
    {"no-applicable-method", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "%w of %G|%w|no applicable method of %G for arguments of classes %K|"
     "no applicable method for arguments of classes %K|no applicable method of %G|"
     "no applicable method"},  // 25 ERR_NO_APPLICABLE_METHOD
    {"metaclass", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "bad metaclass"},  // 26 ERR_METACLASS
    {"iniforms", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "slot %X has more than one :initform|bad initialization forms"},  // 27 ERR_INITFORMS
    {"unbound-slot", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "unbound slot %Y|unbound slot"},  // 28 ERR_UNBOUND_SLOT
    {"abstract-class", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot make an instance of the abstract class %C|"
     "cannot make an instance of an abstract class"},  // 29 ERR_ABSTRACT_CLASS
    {"invalid-class", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "invalid class %X: %w|invalid class"},  // 30 ERR_INVALID_CLASS
    {"cannot-link-foreign-procedure", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot link foreign procedure %y in %x|cannot link foreign procedure"},  // 31 ERR_CANNOT_LINK_FOREIGN_PROCEDURE
    {"cannot-open-library", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "cannot open library %x: %Y|cannot open library"},  // 32 ERR_CANNOT_OPEN_LIBRARY
    {"bad-rest-function", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "bad rest function"},  // 33 ERR_BAD_REST_FUNCTION
    {"unknown-superclass", CLASS_PROGRAM_ERROR, PRODUCE_NEW,
     "unknown superclass %x|unknown superclass"},  // 34 ERR_UNKNOWN_SUPERCLASS
    {"control-error", CLASS_CONTROL_ERROR, PRODUCE_NEW,
     "control error: no such exit, or the condition cannot be continued"},  // 35 ERR_CONTROL_ERROR
    {"domain-error", CLASS_DOMAIN_ERROR, PRODUCE_NEW,
     "%w, not %b|%b is not %c|a value of the wrong class"},  // 36 ERR_DOMAIN_ERROR
    {"not-an-input-stream", CLASS_DOMAIN_ERROR, PRODUCE_NEW,
     "%b is not an input stream|not an input stream"},  // 37 ERR_NOT_AN_INPUT_STREAM
    {"not-an-output-stream", CLASS_DOMAIN_ERROR, PRODUCE_NEW,
     "%b is not an output stream|not an output stream"},  // 38 ERR_NOT_AN_OUTPUT_STREAM
    {"stream-error", CLASS_STREAM_ERROR, PRODUCE_NEW,
     "stream error on %a: %w|stream error on %a|stream error"},  // 39 ERR_STREAM_ERROR
    {"end-of-stream", CLASS_STREAM_ERROR, PRODUCE_NEW,
     "unclosed %u opened here|unexpected end of input on %a|unexpected end of input"},  // 40 ERR_END_OF_STREAM
    {"stream-error-bad-flag", CLASS_STREAM_ERROR, PRODUCE_NEW,
     "the stream %a cannot be used that way|wrong kind of stream"},  // 41 ERR_STREAM_ERROR_BAD_FLAG
    {"cannot-close-stream", CLASS_STREAM_ERROR, PRODUCE_NEW,
     "cannot close the stream %a: %w|cannot close the stream %a|cannot close the stream"},  // 42 ERR_CANNOT_CLOSE_STREAM
    {"stream-is-closed", CLASS_STREAM_ERROR, PRODUCE_NEW,
     "the stream %a is closed|the stream is closed"},  // 43 ERR_STREAM_IS_CLOSED
    {"undefined-entity", CLASS_UNDEFINED_ENTITY, PRODUCE_NEW,
     "undefined %n %A|undefined entity"},  // 44 ERR_UNDEFINED_ENTITY
    {"unbound-variable", CLASS_UNBOUND_VARIABLE, PRODUCE_NEW,
     "unbound variable %A|unbound variable"},  // 45 ERR_UNBOUND_VARIABLE
    {"undefined-function", CLASS_UNDEFINED_FUNCTION, PRODUCE_NEW,
     "undefined function %A|undefined function"},  // 46 ERR_UNDEFINED_FUNCTION
    {"parse-error", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "parse error"},  // 47 ERR_PARSE_ERROR
    {"parse-error : function", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "%t: #' must be followed by a symbol|#' must be followed by a symbol"},  // 48 ERR_PARSE_ERROR_FUNCTION
    {"parse-error : integer", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "%t is not an integer|bad integer"},  // 49 ERR_PARSE_ERROR_INTEGER
    {"parse-error : float", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "%t is not a number|bad float"},  // 50 ERR_PARSE_ERROR_FLOAT
    {"parse-error : string", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "bad escape or end of string %T|bad string"},  // 51 ERR_PARSE_ERROR_STRING
    {"parse-error : array", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "bad array %t|bad array"},  // 52 ERR_PARSE_ERROR_ARRAY
    {"parse-error : character", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "unknown character name %t|bad character"},  // 53 ERR_PARSE_ERROR_CHARACTER
    {"parse-error : symbol", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "%t is not a symbol|bad symbol"},  // 54 ERR_PARSE_ERROR_SYMBOL
    {"parse-error : )", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "unexpected \")\""},  // 55 ERR_PARSE_ERROR_RPAREN
    {"parse-error : delimiter", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "a period in a list must be followed by a delimiter"},  // 56 ERR_PARSE_ERROR_DELIMITER
    {"parse-error : .", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "more than one datum after the period"},  // 57 ERR_PARSE_ERROR_DOT
    {"parse-error : unknown-character", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "unexpected character %t|unexpected character"},  // 58 ERR_PARSE_ERROR_UNKNOWN_CHARACTER
    {"parse-error : #?", CLASS_PARSE_ERROR, PRODUCE_NEW,
     "unknown # syntax %t|unknown # syntax"},  // 59 ERR_PARSE_ERROR_SHARP
    {"violation", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|violation in %s|violation in %p|violation"},  // 60 ERR_VIOLATION
    {"violation : syntax-error", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|syntax error in %s|syntax error in %p|syntax error"},  // 61 ERR_VIOLATION_SYNTAX_ERROR
    {"violation : unknown-object", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|unknown object in %s|unknown object in %p|unknown object"},  // 62 ERR_VIOLATION_UNKNOWN_OBJECT
    {"violation : unquote", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|unquote outside a backquote in %s|unquote outside a backquote in %p|"
     "unquote outside a backquote"},  // 63 ERR_VIOLATION_UNQUOTE
    {"violation : dot-list", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|not a proper list in %s|not a proper list in %p|not a proper list"},  // 64 ERR_VIOLATION_DOT_LIST
    {"violation : bad-operator", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|bad operator in %s|bad operator in %p|bad operator"},  // 65 ERR_VIOLATION_BAD_OPERATOR
    {"violation : lambda", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|bad lambda expression in %s|bad lambda expression in %p|bad lambda expression"},  // 66 ERR_VIOLATION_LAMBDA
    {"violation : lambda-list", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|bad lambda list in %s|bad lambda list in %p|bad lambda list"},  // 67 ERR_VIOLATION_LAMBDA_LIST
    {"violation : same-name-parameter", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|parameter named twice in %s|parameter named twice in %p|parameter named twice"},  // 68 ERR_VIOLATION_SAME_NAME_PARAMETER
    {"violation : same-name-function", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|function named twice in %s|function named twice in %p|function named twice"},  // 69 ERR_VIOLATION_SAME_NAME_FUNCTION
    {"violation : bad-block", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|no such block in %s|no such block in %p|no such block"},  // 70 ERR_VIOLATION_BAD_BLOCK
    {"violation : bad-tagbody-tag", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|no such tagbody tag in %s|no such tagbody tag in %p|no such tagbody tag"},  // 71 ERR_VIOLATION_BAD_TAGBODY_TAG
    {"violation : arity-error", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|wrong number of arguments in %s|wrong number of arguments in %p|"
     "wrong number of arguments"},  // 72 ERR_VIOLATION_ARITY_ERROR
    {"violation : method-qualifiers", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|bad method qualifiers in %s|bad method qualifiers in %p|bad method qualifiers"},  // 73 ERR_VIOLATION_METHOD_QUALIFIERS
    {"violation : not-top-form", CLASS_VIOLATION, PRODUCE_NEW,
     "%w %s|definition not at top level: %s|definition not at top level: %p|"
     "definition not at top level"},  // 74 ERR_VIOLATION_NOT_TOP_FORM
};
static_assert(sizeof(error_table) / sizeof(error_table[0]) == 75, "one row per error code");

namespace {

constexpr Value IGNORE_ERRORS_BOUNDARY = make_integer(2);
constexpr Value NATIVE_BOUNDARY = make_integer(1);

Value prepared_condition(ErrorProducer producer) {
  switch (producer) {
    case PRODUCE_STACK_OVERFLOW:
      return prepared_condition_stack_overflow();
    case PRODUCE_SYSTEM_ERROR:
      return prepared_condition_system_error();
    default:
      return prepared_condition_storage_exhausted();
  }
}

// A new condition of the code's row (or its prepared condition). May allocate: the
// operands are kept on the value stack while the name is interned.
int make_row_condition(Interp* in, ErrorCode code, Value a, Value b, Value continuation, Value place,
                       Value* out) {
  const ErrorRow& row = error_table[code];
  if (row.producer != PRODUCE_NEW) {
    *out = prepared_condition(row.producer);
    return 0;
  }
  uint32_t depth = stack_depth(in);
  if (stack_push(in, a) || stack_push(in, b) || stack_push(in, continuation) || stack_push(in, place)) {
    stack_set_depth(in, depth);
    return -1;
  }
  StringObject* name;
  int rc = intern_string(in, row.name, &name);
  stack_set_depth(in, depth);
  if (rc) return -1;
  return make_condition(in, row.class_bits, name, a, b, continuation, place, out);
}

// Signals c and reports the outcome: 0 when a handler continued it, else -1.
int signal_made(Interp* in, Value c) {
  signal_condition(in, c);
  return exit_pending(in) ? -1 : 0;
}

// The common road of the error-code signals: prepared conditions go straight into
// exit_state, new ones through the handlers.
int signal_row(Interp* in, ErrorCode code, Value a, Value b, Value place) {
  if (error_table[code].producer != PRODUCE_NEW) {
    exit_set(in, prepared_condition(error_table[code].producer));
    note_prepared_signal(in, exit_get(in), code);
    return -1;
  }
  Value c;
  if (make_row_condition(in, code, a, b, UNBOUND_VALUE, place, &c)) return -1;
  return signal_made(in, c);
}

}  // namespace

int signal_error(Interp* in, ErrorCode code) {
  return signal_row(in, code, UNBOUND_VALUE, UNBOUND_VALUE, current_place(in));
}

int signal_index_out_of_range(Interp* in, int32_t index, Value object) {
  note_operands(in, make_integer(index), object);
  return signal_error(in, ERR_INDEX_OUT_OF_RANGE);
}

int signal_immutable_object(Interp* in, Value object) {
  note_operands(in, object, UNBOUND_VALUE);
  return signal_error(in, ERR_IMMUTABLE_OBJECT);
}

int signal_domain_error(Interp* in, ErrorCode code, uint32_t expected_class_bits, Value object) {
  return signal_row(in, code, make_built_in_class(expected_class_bits), object, current_place(in));
}

int signal_domain_error_class(Interp* in, ErrorCode code, Value expected_class, Value object) {
  return signal_row(in, code, expected_class, object, current_place(in));
}

int signal_stream_error(Interp* in, ErrorCode code, Value stream) {
  return signal_row(in, code, stream, UNBOUND_VALUE, current_place(in));
}

int signal_stream_error_named(Interp* in, ErrorCode code, Value stream, const char* name) {
  if (error_table[code].producer != PRODUCE_NEW) return signal_stream_error(in, code, stream);
  Value place = current_place(in);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, stream) || stack_push(in, place)) {
    stack_set_depth(in, depth);
    return -1;
  }
  StringObject* text;
  int rc = intern_string(in, name, &text);
  stack_set_depth(in, depth);
  if (rc) return -1;
  Value c;
  if (make_condition(in, error_table[code].class_bits, text, stream, UNBOUND_VALUE, UNBOUND_VALUE, place, &c))
    return -1;
  return signal_made(in, c);
}

int signal_undefined(Interp* in, ErrorCode code, Value name, int ns) {
  return signal_row(in, code, name, namespace_symbol(ns), current_place(in));
}

int signal_file_error(Interp* in, ErrorCode code, Value name, int error_number) {
  if (error_table[code].producer != PRODUCE_NEW) return signal_error(in, code);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, name) != 0) return -1;
  StringObject* reason;
  int rc = intern_string(in, std::strerror(error_number), &reason);
  Value c;
  if (rc == 0) {
    if (stack_push(in, string_value(reason)) != 0) rc = -1;
    else rc = make_row_condition(in, code, *stack_slot(in, depth + 1), string_value(reason), UNBOUND_VALUE,
                                 current_place(in), &c);
  }
  stack_set_depth(in, depth);
  if (rc != 0) return -1;
  record_of<Condition>(c)->header |= CONDITION_FILE_REASON;
  return signal_made(in, c);
}

int signal_violation(Interp* in, ErrorCode code, Value form) {
  return signal_row(in, code, UNBOUND_VALUE, UNBOUND_VALUE, form);
}

int signal_simple_error(Interp* in, Value format_string, Value arguments, Value continue_string) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, format_string) || stack_push(in, arguments) || stack_push(in, continue_string)) {
    stack_set_depth(in, depth);
    return -1;
  }
  StringObject* name;
  int rc = intern_string(in, "simple-error", &name);
  stack_set_depth(in, depth);
  if (rc) return -1;
  Value c;
  if (make_condition(in, CLASS_SIMPLE_ERROR, name, format_string, arguments, continue_string,
                     current_place(in), &c))
    return -1;
  return signal_made(in, c);
}

int signal_condition_object(Interp* in, Value condition, Value continue_value) {
  Value c;
  if (copy_condition(in, condition, continue_value, &c)) return -1;
  return signal_made(in, c);
}

int make_error_condition(Interp* in, ErrorCode code, Value* out) {
  return make_row_condition(in, code, UNBOUND_VALUE, UNBOUND_VALUE, UNBOUND_VALUE, current_place(in), out);
}

// The handler protocol. The innermost entry of handler_list decides: none, the
// condition unwinds to the top level; the ignore-errors boundary (2) catches it; the
// native boundary (1) leaves it pending for native code; a handler function is called
// with the condition, with only the outer handlers active while it runs.
void signal_condition(Interp* in, Value c) {
  Value handlers = in->handler_list;
  if (handlers.tag != TAG_CONS) {
    exit_set(in, c);
    in->catch_list = NIL_VALUE;
    note_signal(in, c, true);
    return;
  }
  Value h = car(handlers);
  if (value_same(h, IGNORE_ERRORS_BOUNDARY)) {
    note_signal(in, c, false);
    exit_set(in, EXIT_IGNORE_ERRORS);
    return;
  }
  if (value_same(h, NATIVE_BOUNDARY)) {
    // Pending for native code, which may report it: the frames are recorded now.
    exit_set(in, c);
    note_signal(in, c, true);
    return;
  }
  note_signal(in, c, false);

  // Slots: c, the handler cell (holding h and the outer handlers while handler_list
  // is cut below it), the catch list to restore, then the argument.
  uint32_t depth = stack_depth(in);
  Value saved_catch = in->catch_list;
  if (stack_push(in, c) || stack_push(in, handlers) || stack_push(in, saved_catch) || catch_push(in, c)) {
    stack_set_depth(in, depth);
    return;
  }
  in->handler_list = cdr(handlers);
  if (stack_push(in, c)) {
    in->handler_list = *stack_slot(in, depth + 2);
    stack_set_depth(in, depth);
    return;
  }
  Value name = predefined_symbol_value(PSYM_ERROR_HANDLER);
  // A value that cannot be called is reported as an undefined function error-handler.
  int rc = call_function_value(in, h, name, 1);
  c = *stack_slot(in, depth + 1);
  saved_catch = *stack_slot(in, depth + 3);
  if (rc == 0) {
    // The handler returned: that is a control error, offered to the outer handlers.
    // The catch list goes back to what it was, dropping c and anything the handler
    // left behind.
    in->catch_list = saved_catch;
    (void)signal_error(in, ERR_CONTROL_ERROR);
  } else if (c.tag == TAG_CONDITION && value_eql(in->exit_state, c) &&
             !condition_is_continuable(record_of<Condition>(c))) {
    // A throw to c itself reached c's entry (continue-condition refuses a condition that
    // cannot be continued): the signal must not return. The throw goes on to a catch of
    // c outside the signal, or is a control error offered to the outer handlers.
    in->catch_list = saved_catch;
    if (!catch_unwind_to(in, c)) {
      exit_clear(in);
      thrown_value_clear(in);
      (void)signal_error(in, ERR_CONTROL_ERROR);
    }
  }
  in->handler_list = *stack_slot(in, depth + 2);
  if (value_eql(in->exit_state, c) && (c.tag != TAG_CONDITION || condition_is_continuable(record_of<Condition>(c)))) {
    // continue-condition aimed at c: the signal returns normally, the continued value
    // is in thrown_value. Nothing can target c any more, so its catch entry goes too.
    exit_clear(in);
    in->catch_list = saved_catch;
  }
  stack_set_depth(in, depth);
}

}  // namespace vorn
