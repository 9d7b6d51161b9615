// The 173 primitive functions: name, package, arity, which routine checks the count,
// and the body routine. Rows are in primitive-index order (the operator-table order).
// Body routines follow the stack protocol: the n arguments are on top of the value
// stack (first deepest); on success the result replaces them; 0 or -1.
// Fixed-arity bodies whose count the entry checks take the Interp alone; the others
// take (count, Interp). Both are stdcall, the form generated code calls them in.
#pragma once

#include <cstdint>

#include "core/abi.h"

namespace vorn {

struct Interp;

using FixedBody = int(VORN_STDCALL *)(Interp* in);
using CountedBody = int(VORN_STDCALL *)(uint32_t count, Interp* in);

enum PrimitivePackage : uint8_t { PKG_ISLISP = 1, PKG_SYSTEM = 2 };
// Who checks the argument count: the entry routine (and, for direct calls from compiled
// code, the resolution pass), the body itself, or nobody (exit).
enum PrimitiveCheck : uint8_t { CHECK_ENTRY, CHECK_BODY, CHECK_NONE };

constexpr int ARITY_UNBOUNDED = -1;

struct PrimitiveRow {
  const char* name;
  PrimitivePackage package;
  int8_t min_args;
  int8_t max_args;  // ARITY_UNBOUNDED for "or more" and "any"
  PrimitiveCheck check;
  FixedBody fixed_body;      // set for fixed-arity entry-checked primitives
  CountedBody counted_body;  // set for all others (set-aref and set-garef included)
};

constexpr int PRIMITIVE_COUNT = 173;
extern const PrimitiveRow primitive_table[PRIMITIVE_COUNT];

// A fixed-arity primitive: the entry checks the count and the body takes no count.
constexpr bool primitive_is_fixed(const PrimitiveRow& row) {
  return row.check == CHECK_ENTRY && row.min_args == row.max_args;
}

// Primitive indices used by name elsewhere.
enum PrimitiveIndex : int {
  PRIM_FUNCTIONP = 0,
  PRIM_APPLY = 1,
  PRIM_FUNCALL = 2,
  PRIM_EQ = 3,
  PRIM_EQL = 4,
  PRIM_EQUAL = 5,
  PRIM_NOT = 6,
  PRIM_GENERIC_FUNCTION_P = 7,
  PRIM_CLASS_OF = 8,
  PRIM_INSTANCEP = 9,
  PRIM_SUBCLASSP = 10,
  PRIM_SYMBOLP = 11,
  PRIM_PROPERTY = 12,
  PRIM_SET_PROPERTY = 13,
  PRIM_REMOVE_PROPERTY = 14,
  PRIM_GENSYM = 15,
  PRIM_NUMBERP = 16,
  PRIM_PARSE_NUMBER = 17,
  PRIM_NUM_EQ = 18,
  PRIM_NUM_NE = 19,
  PRIM_NUM_GE = 20,
  PRIM_NUM_LE = 21,
  PRIM_NUM_GT = 22,
  PRIM_NUM_LT = 23,
  PRIM_ADD = 24,
  PRIM_MUL = 25,
  PRIM_SUB = 26,
  PRIM_QUOTIENT = 27,
  PRIM_RECIPROCAL = 28,
  PRIM_MAX = 29,
  PRIM_MIN = 30,
  PRIM_ABS = 31,
  PRIM_EXP = 32,
  PRIM_LOG = 33,
  PRIM_EXPT = 34,
  PRIM_SQRT = 35,
  PRIM_SIN = 36,
  PRIM_COS = 37,
  PRIM_TAN = 38,
  PRIM_ATAN = 39,
  PRIM_ATAN2 = 40,
  PRIM_SINH = 41,
  PRIM_COSH = 42,
  PRIM_TANH = 43,
  PRIM_ATANH = 44,
  PRIM_FLOATP = 45,
  PRIM_FLOAT = 46,
  PRIM_FLOOR = 47,
  PRIM_CEILING = 48,
  PRIM_TRUNCATE = 49,
  PRIM_ROUND = 50,
  PRIM_INTEGERP = 51,
  PRIM_DIV = 52,
  PRIM_MOD = 53,
  PRIM_GCD = 54,
  PRIM_LCM = 55,
  PRIM_ISQRT = 56,
  PRIM_CHARACTERP = 57,
  PRIM_CHAR_EQ = 58,
  PRIM_CHAR_NE = 59,
  PRIM_CHAR_LT = 60,
  PRIM_CHAR_GT = 61,
  PRIM_CHAR_LE = 62,
  PRIM_CHAR_GE = 63,
  PRIM_CONSP = 64,
  PRIM_CONS = 65,
  PRIM_CAR = 66,
  PRIM_CDR = 67,
  PRIM_SET_CAR = 68,
  PRIM_SET_CDR = 69,
  PRIM_NULL = 70,
  PRIM_LISTP = 71,
  PRIM_CREATE_LIST = 72,
  PRIM_LIST = 73,
  PRIM_REVERSE = 74,
  PRIM_NREVERSE = 75,
  PRIM_APPEND = 76,
  PRIM_MEMBER = 77,
  PRIM_MAPCAR = 78,
  PRIM_MAPC = 79,
  PRIM_MAPCAN = 80,
  PRIM_MAPLIST = 81,
  PRIM_MAPL = 82,
  PRIM_MAPCON = 83,
  PRIM_ASSOC = 84,
  PRIM_BASIC_ARRAY_P = 85,
  PRIM_BASIC_ARRAY_STAR_P = 86,
  PRIM_GENERAL_ARRAY_STAR_P = 87,
  PRIM_CREATE_ARRAY = 88,
  PRIM_AREF = 89,
  PRIM_GAREF = 90,
  PRIM_SET_AREF = 91,
  PRIM_SET_GAREF = 92,
  PRIM_ARRAY_DIMENSIONS = 93,
  PRIM_BASIC_VECTOR_P = 94,
  PRIM_GENERAL_VECTOR_P = 95,
  PRIM_CREATE_VECTOR = 96,
  PRIM_VECTOR = 97,
  PRIM_STRINGP = 98,
  PRIM_CREATE_STRING = 99,
  PRIM_STRING_EQ = 100,
  PRIM_STRING_NE = 101,
  PRIM_STRING_LT = 102,
  PRIM_STRING_GT = 103,
  PRIM_STRING_GE = 104,
  PRIM_STRING_LE = 105,
  PRIM_CHAR_INDEX = 106,
  PRIM_STRING_INDEX = 107,
  PRIM_STRING_APPEND = 108,
  PRIM_LENGTH = 109,
  PRIM_ELT = 110,
  PRIM_SET_ELT = 111,
  PRIM_SUBSEQ = 112,
  PRIM_MAP_INTO = 113,
  PRIM_STREAMP = 114,
  PRIM_OPEN_STREAM_P = 115,
  PRIM_INPUT_STREAM_P = 116,
  PRIM_OUTPUT_STREAM_P = 117,
  PRIM_STANDARD_INPUT = 118,
  PRIM_STANDARD_OUTPUT = 119,
  PRIM_ERROR_OUTPUT = 120,
  PRIM_OPEN_INPUT_FILE = 121,
  PRIM_OPEN_OUTPUT_FILE = 122,
  PRIM_OPEN_IO_FILE = 123,
  PRIM_CLOSE = 124,
  PRIM_FINISH_OUTPUT = 125,
  PRIM_CREATE_STRING_INPUT_STREAM = 126,
  PRIM_CREATE_STRING_OUTPUT_STREAM = 127,
  PRIM_GET_OUTPUT_STREAM_STRING = 128,
  PRIM_READ = 129,
  PRIM_READ_CHAR = 130,
  PRIM_PREVIEW_CHAR = 131,
  PRIM_READ_LINE = 132,
  PRIM_STREAM_READY_P = 133,
  PRIM_FORMAT = 134,
  PRIM_FORMAT_CHAR = 135,
  PRIM_FORMAT_FLOAT = 136,
  PRIM_FORMAT_FRESH_LINE = 137,
  PRIM_FORMAT_INTEGER = 138,
  PRIM_FORMAT_OBJECT = 139,
  PRIM_FORMAT_TAB = 140,
  PRIM_READ_BYTE = 141,
  PRIM_WRITE_BYTE = 142,
  PRIM_PROBE_FILE = 143,
  PRIM_FILE_POSITION = 144,
  PRIM_SET_FILE_POSITION = 145,
  PRIM_FILE_LENGTH = 146,
  PRIM_ERROR = 147,
  PRIM_CERROR = 148,
  PRIM_SIGNAL_CONDITION = 149,
  PRIM_CONDITION_CONTINUABLE = 150,
  PRIM_ARITHMETIC_ERROR_OPERATION = 151,
  PRIM_ARITHMETIC_ERROR_OPERANDS = 152,
  PRIM_DOMAIN_ERROR_OBJECT = 153,
  PRIM_DOMAIN_ERROR_EXPECTED_CLASS = 154,
  PRIM_PARSE_ERROR_STRING = 155,
  PRIM_PARSE_ERROR_EXPECTED_CLASS = 156,
  PRIM_SIMPLE_ERROR_FORMAT_STRING = 157,
  PRIM_SIMPLE_ERROR_FORMAT_ARGUMENTS = 158,
  PRIM_STREAM_ERROR_STREAM = 159,
  PRIM_UNDEFINED_ENTITY_NAME = 160,
  PRIM_UNDEFINED_ENTITY_NAMESPACE = 161,
  PRIM_IDENTITY = 162,
  PRIM_GET_UNIVERSAL_TIME = 163,
  PRIM_GET_INTERNAL_RUN_TIME = 164,
  PRIM_GET_INTERNAL_REAL_TIME = 165,
  PRIM_INTERNAL_TIME_UNITS_PER_SECOND = 166,
  PRIM_SYSTEM = 167,
  PRIM_EXIT = 168,
  PRIM_STRFTIME = 169,
  PRIM_GET_ARGUMENT = 170,
  PRIM_GET_ENVIRONMENT = 171,
  PRIM_EVAL = 172,
};

// ---- body routines (defined family by family in builtins/*.cpp) ----
int VORN_STDCALL prim_functionp(Interp* in);  // functionp
int VORN_STDCALL prim_apply(uint32_t count, Interp* in);  // apply
int VORN_STDCALL prim_funcall(uint32_t count, Interp* in);  // funcall
int VORN_STDCALL prim_eq(Interp* in);  // eq
int VORN_STDCALL prim_eql(Interp* in);  // eql
int VORN_STDCALL prim_equal(Interp* in);  // equal
int VORN_STDCALL prim_not(Interp* in);  // not
int VORN_STDCALL prim_generic_function_p(Interp* in);  // generic-function-p
int VORN_STDCALL prim_class_of(Interp* in);  // class-of
int VORN_STDCALL prim_instancep(Interp* in);  // instancep
int VORN_STDCALL prim_subclassp(Interp* in);  // subclassp
int VORN_STDCALL prim_symbolp(Interp* in);  // symbolp
int VORN_STDCALL prim_property(uint32_t count, Interp* in);  // property
int VORN_STDCALL prim_set_property(Interp* in);  // set-property
int VORN_STDCALL prim_remove_property(uint32_t count, Interp* in);  // remove-property
int VORN_STDCALL prim_gensym(Interp* in);  // gensym
int VORN_STDCALL prim_numberp(Interp* in);  // numberp
int VORN_STDCALL prim_parse_number(Interp* in);  // parse-number
int VORN_STDCALL prim_num_eq(Interp* in);  // =
int VORN_STDCALL prim_num_ne(Interp* in);  // /=
int VORN_STDCALL prim_num_ge(Interp* in);  // >=
int VORN_STDCALL prim_num_le(Interp* in);  // <=
int VORN_STDCALL prim_num_gt(Interp* in);  // >
int VORN_STDCALL prim_num_lt(Interp* in);  // <
int VORN_STDCALL prim_add(uint32_t count, Interp* in);  // +
int VORN_STDCALL prim_mul(uint32_t count, Interp* in);  // *
int VORN_STDCALL prim_sub(uint32_t count, Interp* in);  // -
int VORN_STDCALL prim_quotient(uint32_t count, Interp* in);  // quotient
int VORN_STDCALL prim_reciprocal(Interp* in);  // reciprocal
int VORN_STDCALL prim_max(uint32_t count, Interp* in);  // max
int VORN_STDCALL prim_min(uint32_t count, Interp* in);  // min
int VORN_STDCALL prim_abs(Interp* in);  // abs
int VORN_STDCALL prim_exp(Interp* in);  // exp
int VORN_STDCALL prim_log(Interp* in);  // log
int VORN_STDCALL prim_expt(Interp* in);  // expt
int VORN_STDCALL prim_sqrt(Interp* in);  // sqrt
int VORN_STDCALL prim_sin(Interp* in);  // sin
int VORN_STDCALL prim_cos(Interp* in);  // cos
int VORN_STDCALL prim_tan(Interp* in);  // tan
int VORN_STDCALL prim_atan(Interp* in);  // atan
int VORN_STDCALL prim_atan2(Interp* in);  // atan2
int VORN_STDCALL prim_sinh(Interp* in);  // sinh
int VORN_STDCALL prim_cosh(Interp* in);  // cosh
int VORN_STDCALL prim_tanh(Interp* in);  // tanh
int VORN_STDCALL prim_atanh(Interp* in);  // atanh
int VORN_STDCALL prim_floatp(Interp* in);  // floatp
int VORN_STDCALL prim_float(Interp* in);  // float
int VORN_STDCALL prim_floor(Interp* in);  // floor
int VORN_STDCALL prim_ceiling(Interp* in);  // ceiling
int VORN_STDCALL prim_truncate(Interp* in);  // truncate
int VORN_STDCALL prim_round(Interp* in);  // round
int VORN_STDCALL prim_integerp(Interp* in);  // integerp
int VORN_STDCALL prim_div(Interp* in);  // div
int VORN_STDCALL prim_mod(Interp* in);  // mod
int VORN_STDCALL prim_gcd(Interp* in);  // gcd
int VORN_STDCALL prim_lcm(Interp* in);  // lcm
int VORN_STDCALL prim_isqrt(Interp* in);  // isqrt
int VORN_STDCALL prim_characterp(Interp* in);  // characterp
int VORN_STDCALL prim_char_eq(Interp* in);  // char=
int VORN_STDCALL prim_char_ne(Interp* in);  // char/=
int VORN_STDCALL prim_char_lt(Interp* in);  // char<
int VORN_STDCALL prim_char_gt(Interp* in);  // char>
int VORN_STDCALL prim_char_le(Interp* in);  // char<=
int VORN_STDCALL prim_char_ge(Interp* in);  // char>=
int VORN_STDCALL prim_consp(Interp* in);  // consp
int VORN_STDCALL prim_cons(Interp* in);  // cons
int VORN_STDCALL prim_car(Interp* in);  // car
int VORN_STDCALL prim_cdr(Interp* in);  // cdr
int VORN_STDCALL prim_set_car(Interp* in);  // set-car
int VORN_STDCALL prim_set_cdr(Interp* in);  // set-cdr
int VORN_STDCALL prim_null(Interp* in);  // null
int VORN_STDCALL prim_listp(Interp* in);  // listp
int VORN_STDCALL prim_create_list(uint32_t count, Interp* in);  // create-list
int VORN_STDCALL prim_list(uint32_t count, Interp* in);  // list
int VORN_STDCALL prim_reverse(Interp* in);  // reverse
int VORN_STDCALL prim_nreverse(Interp* in);  // nreverse
int VORN_STDCALL prim_append(uint32_t count, Interp* in);  // append
int VORN_STDCALL prim_member(Interp* in);  // member
int VORN_STDCALL prim_mapcar(uint32_t count, Interp* in);  // mapcar
int VORN_STDCALL prim_mapc(uint32_t count, Interp* in);  // mapc
int VORN_STDCALL prim_mapcan(uint32_t count, Interp* in);  // mapcan
int VORN_STDCALL prim_maplist(uint32_t count, Interp* in);  // maplist
int VORN_STDCALL prim_mapl(uint32_t count, Interp* in);  // mapl
int VORN_STDCALL prim_mapcon(uint32_t count, Interp* in);  // mapcon
int VORN_STDCALL prim_assoc(Interp* in);  // assoc
int VORN_STDCALL prim_basic_array_p(Interp* in);  // basic-array-p
int VORN_STDCALL prim_basic_array_star_p(Interp* in);  // basic-array*-p
int VORN_STDCALL prim_general_array_star_p(Interp* in);  // general-array*-p
int VORN_STDCALL prim_create_array(uint32_t count, Interp* in);  // create-array
int VORN_STDCALL prim_aref(uint32_t count, Interp* in);  // aref
int VORN_STDCALL prim_garef(uint32_t count, Interp* in);  // garef
int VORN_STDCALL prim_set_aref(uint32_t count, Interp* in);  // set-aref
int VORN_STDCALL prim_set_garef(uint32_t count, Interp* in);  // set-garef
int VORN_STDCALL prim_array_dimensions(Interp* in);  // array-dimensions
int VORN_STDCALL prim_basic_vector_p(Interp* in);  // basic-vector-p
int VORN_STDCALL prim_general_vector_p(Interp* in);  // general-vector-p
int VORN_STDCALL prim_create_vector(uint32_t count, Interp* in);  // create-vector
int VORN_STDCALL prim_vector(uint32_t count, Interp* in);  // vector
int VORN_STDCALL prim_stringp(Interp* in);  // stringp
int VORN_STDCALL prim_create_string(uint32_t count, Interp* in);  // create-string
int VORN_STDCALL prim_string_eq(Interp* in);  // string=
int VORN_STDCALL prim_string_ne(Interp* in);  // string/=
int VORN_STDCALL prim_string_lt(Interp* in);  // string<
int VORN_STDCALL prim_string_gt(Interp* in);  // string>
int VORN_STDCALL prim_string_ge(Interp* in);  // string>=
int VORN_STDCALL prim_string_le(Interp* in);  // string<=
int VORN_STDCALL prim_char_index(uint32_t count, Interp* in);  // char-index
int VORN_STDCALL prim_string_index(uint32_t count, Interp* in);  // string-index
int VORN_STDCALL prim_string_append(uint32_t count, Interp* in);  // string-append
int VORN_STDCALL prim_length(Interp* in);  // length
int VORN_STDCALL prim_elt(Interp* in);  // elt
int VORN_STDCALL prim_set_elt(Interp* in);  // set-elt
int VORN_STDCALL prim_subseq(Interp* in);  // subseq
int VORN_STDCALL prim_map_into(uint32_t count, Interp* in);  // map-into
int VORN_STDCALL prim_streamp(Interp* in);  // streamp
int VORN_STDCALL prim_open_stream_p(Interp* in);  // open-stream-p
int VORN_STDCALL prim_input_stream_p(Interp* in);  // input-stream-p
int VORN_STDCALL prim_output_stream_p(Interp* in);  // output-stream-p
int VORN_STDCALL prim_standard_input(Interp* in);  // standard-input
int VORN_STDCALL prim_standard_output(Interp* in);  // standard-output
int VORN_STDCALL prim_error_output(Interp* in);  // error-output
int VORN_STDCALL prim_open_input_file(uint32_t count, Interp* in);  // open-input-file
int VORN_STDCALL prim_open_output_file(uint32_t count, Interp* in);  // open-output-file
int VORN_STDCALL prim_open_io_file(uint32_t count, Interp* in);  // open-io-file
int VORN_STDCALL prim_close(Interp* in);  // close
int VORN_STDCALL prim_finish_output(Interp* in);  // finish-output
int VORN_STDCALL prim_create_string_input_stream(Interp* in);  // create-string-input-stream
int VORN_STDCALL prim_create_string_output_stream(Interp* in);  // create-string-output-stream
int VORN_STDCALL prim_get_output_stream_string(Interp* in);  // get-output-stream-string
int VORN_STDCALL prim_read(uint32_t count, Interp* in);  // read
int VORN_STDCALL prim_read_char(uint32_t count, Interp* in);  // read-char
int VORN_STDCALL prim_preview_char(uint32_t count, Interp* in);  // preview-char
int VORN_STDCALL prim_read_line(uint32_t count, Interp* in);  // read-line
int VORN_STDCALL prim_stream_ready_p(Interp* in);  // stream-ready-p
int VORN_STDCALL prim_format(uint32_t count, Interp* in);  // format
int VORN_STDCALL prim_format_char(Interp* in);  // format-char
int VORN_STDCALL prim_format_float(Interp* in);  // format-float
int VORN_STDCALL prim_format_fresh_line(Interp* in);  // format-fresh-line
int VORN_STDCALL prim_format_integer(Interp* in);  // format-integer
int VORN_STDCALL prim_format_object(Interp* in);  // format-object
int VORN_STDCALL prim_format_tab(Interp* in);  // format-tab
int VORN_STDCALL prim_read_byte(uint32_t count, Interp* in);  // read-byte
int VORN_STDCALL prim_write_byte(Interp* in);  // write-byte
int VORN_STDCALL prim_probe_file(Interp* in);  // probe-file
int VORN_STDCALL prim_file_position(Interp* in);  // file-position
int VORN_STDCALL prim_set_file_position(Interp* in);  // set-file-position
int VORN_STDCALL prim_file_length(Interp* in);  // file-length
int VORN_STDCALL prim_error(uint32_t count, Interp* in);  // error
int VORN_STDCALL prim_cerror(uint32_t count, Interp* in);  // cerror
int VORN_STDCALL prim_signal_condition(uint32_t count, Interp* in);  // signal-condition
int VORN_STDCALL prim_condition_continuable(uint32_t count, Interp* in);  // condition-continuable
int VORN_STDCALL prim_arithmetic_error_operation(uint32_t count, Interp* in);  // arithmetic-error-operation
int VORN_STDCALL prim_arithmetic_error_operands(uint32_t count, Interp* in);  // arithmetic-error-operands
int VORN_STDCALL prim_domain_error_object(uint32_t count, Interp* in);  // domain-error-object
int VORN_STDCALL prim_domain_error_expected_class(uint32_t count, Interp* in);  // domain-error-expected-class
int VORN_STDCALL prim_parse_error_string(uint32_t count, Interp* in);  // parse-error-string
int VORN_STDCALL prim_parse_error_expected_class(uint32_t count, Interp* in);  // parse-error-expected-class
int VORN_STDCALL prim_simple_error_format_string(uint32_t count, Interp* in);  // simple-error-format-string
int VORN_STDCALL prim_simple_error_format_arguments(uint32_t count, Interp* in);  // simple-error-format-arguments
int VORN_STDCALL prim_stream_error_stream(uint32_t count, Interp* in);  // stream-error-stream
int VORN_STDCALL prim_undefined_entity_name(uint32_t count, Interp* in);  // undefined-entity-name
int VORN_STDCALL prim_undefined_entity_namespace(uint32_t count, Interp* in);  // undefined-entity-namespace
int VORN_STDCALL prim_identity(uint32_t count, Interp* in);  // identity
int VORN_STDCALL prim_get_universal_time(uint32_t count, Interp* in);  // get-universal-time
int VORN_STDCALL prim_get_internal_run_time(uint32_t count, Interp* in);  // get-internal-run-time
int VORN_STDCALL prim_get_internal_real_time(uint32_t count, Interp* in);  // get-internal-real-time
int VORN_STDCALL prim_internal_time_units_per_second(uint32_t count, Interp* in);  // internal-time-units-per-second
int VORN_STDCALL prim_system(uint32_t count, Interp* in);  // system
int VORN_STDCALL prim_exit(uint32_t count, Interp* in);  // exit
int VORN_STDCALL prim_strftime(uint32_t count, Interp* in);  // strftime
int VORN_STDCALL prim_get_argument(uint32_t count, Interp* in);  // get-argument
int VORN_STDCALL prim_get_environment(uint32_t count, Interp* in);  // get-environment
int VORN_STDCALL prim_eval(uint32_t count, Interp* in);  // eval

}  // namespace vorn
