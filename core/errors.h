// Error codes, the error table (name string, condition class, producer) and the
// signalling routines. A failing routine returns -1 with the reason in exit_state.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

enum ErrorCode : int {
  ERR_OK = 0,
  ERR_STORAGE_EXHAUSTED = 1,
  ERR_CANNOT_CREATE_CONS = 2,
  ERR_CANNOT_CREATE_STRING = 3,
  ERR_CANNOT_CREATE_SYMBOL = 4,
  ERR_CANNOT_CREATE_VECTOR = 5,
  ERR_CANNOT_CREATE_ARRAY = 6,
  ERR_STACK_OVERFLOW = 7,
  ERR_STACK_UNDERFLOW = 8,
  ERR_SYSTEM_ERROR = 9,
  ERR_UNNAMED_ERROR = 10,
  ERR_CONVERT_ERROR_ARRAY = 11,
  ERR_DIVISION_BY_ZERO = 12,
  ERR_INDEX_OUT_OF_RANGE = 13,
  ERR_CANNOT_OPEN_FILE = 14,
  ERR_CANNOT_CLOSE_FILE = 15,
  ERR_UNKNOWN_FORMAT_CONTROL = 16,
  ERR_ARITY_ERROR = 17,
  ERR_IMMUTABLE_OBJECT = 18,
  ERR_IMMUTABLE_BINDING = 19,
  ERR_IMPROPER_ARGUMENT_LIST = 20,
  ERR_INVALID_CONVERT_CLASS = 21,
  ERR_PACKAGE_QUALIFIER = 22,
  ERR_GENERIC_FUNCTION_CLASS = 23,
  ERR_NOT_CONGRUENT_LAMBDA_LIST = 24,
  ERR_NO_APPLICABLE_METHOD = 25,
  ERR_METACLASS = 26,
  ERR_INITFORMS = 27,
  ERR_UNBOUND_SLOT = 28,
  ERR_ABSTRACT_CLASS = 29,
  ERR_INVALID_CLASS = 30,
  ERR_CANNOT_LINK_FOREIGN_PROCEDURE = 31,
  ERR_CANNOT_OPEN_LIBRARY = 32,
  ERR_BAD_REST_FUNCTION = 33,
  ERR_UNKNOWN_SUPERCLASS = 34,
  ERR_CONTROL_ERROR = 35,
  ERR_DOMAIN_ERROR = 36,
  ERR_NOT_AN_INPUT_STREAM = 37,
  ERR_NOT_AN_OUTPUT_STREAM = 38,
  ERR_STREAM_ERROR = 39,
  ERR_END_OF_STREAM = 40,
  ERR_STREAM_ERROR_BAD_FLAG = 41,
  ERR_CANNOT_CLOSE_STREAM = 42,
  ERR_STREAM_IS_CLOSED = 43,
  ERR_UNDEFINED_ENTITY = 44,
  ERR_UNBOUND_VARIABLE = 45,
  ERR_UNDEFINED_FUNCTION = 46,
  ERR_PARSE_ERROR = 47,
  ERR_PARSE_ERROR_FUNCTION = 48,
  ERR_PARSE_ERROR_INTEGER = 49,
  ERR_PARSE_ERROR_FLOAT = 50,
  ERR_PARSE_ERROR_STRING = 51,
  ERR_PARSE_ERROR_ARRAY = 52,
  ERR_PARSE_ERROR_CHARACTER = 53,
  ERR_PARSE_ERROR_SYMBOL = 54,
  ERR_PARSE_ERROR_RPAREN = 55,
  ERR_PARSE_ERROR_DELIMITER = 56,
  ERR_PARSE_ERROR_DOT = 57,
  ERR_PARSE_ERROR_UNKNOWN_CHARACTER = 58,
  ERR_PARSE_ERROR_SHARP = 59,
  ERR_VIOLATION = 60,
  ERR_VIOLATION_SYNTAX_ERROR = 61,
  ERR_VIOLATION_UNKNOWN_OBJECT = 62,
  ERR_VIOLATION_UNQUOTE = 63,
  ERR_VIOLATION_DOT_LIST = 64,
  ERR_VIOLATION_BAD_OPERATOR = 65,
  ERR_VIOLATION_LAMBDA = 66,
  ERR_VIOLATION_LAMBDA_LIST = 67,
  ERR_VIOLATION_SAME_NAME_PARAMETER = 68,
  ERR_VIOLATION_SAME_NAME_FUNCTION = 69,
  ERR_VIOLATION_BAD_BLOCK = 70,
  ERR_VIOLATION_BAD_TAGBODY_TAG = 71,
  ERR_VIOLATION_ARITY_ERROR = 72,
  ERR_VIOLATION_METHOD_QUALIFIERS = 73,
  ERR_VIOLATION_NOT_TOP_FORM = 74,
};
constexpr int ERROR_CODE_COUNT = 75;

// Which condition a code produces.
enum ErrorProducer : uint8_t {
  PRODUCE_STORAGE_EXHAUSTED,  // the prepared "storage-exhausted" condition
  PRODUCE_STACK_OVERFLOW,     // the prepared "stack-overflow" condition
  PRODUCE_SYSTEM_ERROR,       // the prepared "system-error" condition
  PRODUCE_NEW,                // a new condition of the row's class and name
};

// The message of a report, by templates: alternatives separated by "|", the first
// whose escapes all have data is used. Escapes: %a %b the condition's slots A and B
// (printed with escapes), %A %B the same without escapes, %c the class in slot A with
// its article ("a <cons>"), %n the namespace in slot B, %p the condition's place (the
// form of a violation), %F the formatted message of error and cerror, and from the
// details recorded beside the condition (core/error_note.h): %x %y its two values
// (%X %Y without escapes, %K the second a list of classes, %G the first a function,
// by its name, %C %D the first or the second a class,
// by its name), %S the storage a storage or stack error ran out of, %f the function, %g the arguments given ("2 arguments"), %e
// those expected, %s the offending subform of a violation and %w what is wrong with it, %u the list ("("),
// string or |name| the input ended in, %t the text of the token a reader error is about (quoted; %T as it
// stands).
struct ErrorRow {
  const char* name;
  uint32_t class_bits;
  ErrorProducer producer;
  const char* message;
};

extern const ErrorRow error_table[ERROR_CODE_COUNT];

// Namespaces recorded by signal_undefined: 0 variable, 1 function, 2 dynamic-variable,
// 3 class, 4 package.

// Each returns -1 (so a caller can return it directly), or 0 when a handler continued
// the condition. The outcome is in exit_state.
int signal_error(Interp* in, ErrorCode code);
int signal_domain_error(Interp* in, ErrorCode code, uint32_t expected_class_bits, Value object);
int signal_domain_error_class(Interp* in, ErrorCode code, Value expected_class, Value object);
int signal_stream_error(Interp* in, ErrorCode code, Value stream);
// As signal_stream_error, with a condition name that says more than the row's name
// (the class is the row's). For rows whose conditions are made new.
int signal_stream_error_named(Interp* in, ErrorCode code, Value stream, const char* name);
int signal_undefined(Interp* in, ErrorCode code, Value name, int ns);
// A file the system refused: the condition carries the file name (a string) and the
// system's reason for errno value error_number, and prints both. May allocate.
int signal_file_error(Interp* in, ErrorCode code, Value name, int error_number);
int signal_violation(Interp* in, ErrorCode code, Value form);
// immutable-object for a destructive operation on `object`, a literal; the report shows it.
int signal_immutable_object(Interp* in, Value object);
// index-out-of-range for `index` into `object` (unbound when there is no one object to
// show); the report shows both.
int signal_index_out_of_range(Interp* in, int32_t index, Value object);
int signal_simple_error(Interp* in, Value format_string, Value arguments, Value continue_string);
int signal_condition_object(Interp* in, Value condition, Value continue_value);
// The handler protocol; the outcome is in exit_state.
void signal_condition(Interp* in, Value condition);
// Produces the condition of a row without signalling it.
[[nodiscard]] int make_error_condition(Interp* in, ErrorCode code, Value* out);

}  // namespace vorn
