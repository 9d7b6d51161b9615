// The start-up tables: the 266 predefined symbols (names, keyword flags, operator
// indices), the built-in classes, the operator bindings and constants, and the objects
// made once at start-up (the prepared conditions, the two standard packages).
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct VmGlobals;
struct Symbol;
struct Package;
struct StringObject;
struct Bind;
struct StandardClass;
struct GenericFunction;
struct ReferenceBox;

struct PredefinedSymbolRow {
  const char* name;
  bool keyword;
  uint8_t operator_index;  // special-operator index for rows 7..45, defining for 46..55
};

constexpr int PREDEFINED_SYMBOL_COUNT = 266;
extern const PredefinedSymbolRow predefined_symbol_rows[PREDEFINED_SYMBOL_COUNT];

// Row numbers of the predefined symbols. Rows 58 + i name primitive i.
enum PredefinedSymbol : int {
  PSYM_PLUS = 0,
  PSYM_MINUS = 1,
  PSYM_ONE_PLUS = 2,
  PSYM_ONE_MINUS = 3,
  PSYM_VARIABLE = 4,
  PSYM_DYNAMIC_VARIABLE = 5,
  PSYM_PACKAGE = 6,
  PSYM_AND = 7,
  PSYM_ASSURE = 8,
  PSYM_BLOCK = 9,
  PSYM_CASE = 10,
  PSYM_CASE_USING = 11,
  PSYM_CATCH = 12,
  PSYM_CLASS = 13,
  PSYM_COND = 14,
  PSYM_CONVERT = 15,
  PSYM_DYNAMIC = 16,
  PSYM_DYNAMIC_LET = 17,
  PSYM_FLET = 18,
  PSYM_FOR = 19,
  PSYM_FUNCTION = 20,
  PSYM_GO = 21,
  PSYM_IF = 22,
  PSYM_IGNORE_ERRORS = 23,
  PSYM_LABELS = 24,
  PSYM_LAMBDA = 25,
  PSYM_LET = 26,
  PSYM_LET_STAR = 27,
  PSYM_OR = 28,
  PSYM_PROGN = 29,
  PSYM_QUOTE = 30,
  PSYM_RETURN_FROM = 31,
  PSYM_SETF = 32,
  PSYM_SETQ = 33,
  PSYM_TAGBODY = 34,
  PSYM_THE = 35,
  PSYM_THROW = 36,
  PSYM_UNWIND_PROTECT = 37,
  PSYM_WHILE = 38,
  PSYM_WITH_ERROR_OUTPUT = 39,
  PSYM_WITH_HANDLER = 40,
  PSYM_WITH_OPEN_INPUT_FILE = 41,
  PSYM_WITH_OPEN_IO_FILE = 42,
  PSYM_WITH_OPEN_OUTPUT_FILE = 43,
  PSYM_WITH_STANDARD_INPUT = 44,
  PSYM_WITH_STANDARD_OUTPUT = 45,
  PSYM_DEFCLASS = 46,
  PSYM_DEFCONSTANT = 47,
  PSYM_DEFDYNAMIC = 48,
  PSYM_DEFGENERIC = 49,
  PSYM_DEFGLOBAL = 50,
  PSYM_DEFMACRO = 51,
  PSYM_DEFMETHOD = 52,
  PSYM_DEFUN = 53,
  PSYM_DEFPACKAGE = 54,
  PSYM_DEFLINK = 55,
  PSYM_LOAD = 56,
  PSYM_IN_PACKAGE = 57,
  PSYM_FUNCTIONP = 58,
  PSYM_APPLY = 59,
  PSYM_FUNCALL = 60,
  PSYM_EQ = 61,
  PSYM_EQL = 62,
  PSYM_EQUAL = 63,
  PSYM_NOT = 64,
  PSYM_GENERIC_FUNCTION_P = 65,
  PSYM_CLASS_OF = 66,
  PSYM_INSTANCEP = 67,
  PSYM_SUBCLASSP = 68,
  PSYM_SYMBOLP = 69,
  PSYM_PROPERTY = 70,
  PSYM_SET_PROPERTY = 71,
  PSYM_REMOVE_PROPERTY = 72,
  PSYM_GENSYM = 73,
  PSYM_NUMBERP = 74,
  PSYM_PARSE_NUMBER = 75,
  PSYM_NUM_EQ = 76,
  PSYM_NUM_NE = 77,
  PSYM_NUM_GE = 78,
  PSYM_NUM_LE = 79,
  PSYM_NUM_GT = 80,
  PSYM_NUM_LT = 81,
  PSYM_PLUS_82 = 82,
  PSYM_STAR = 83,
  PSYM_MINUS_84 = 84,
  PSYM_QUOTIENT = 85,
  PSYM_RECIPROCAL = 86,
  PSYM_MAX = 87,
  PSYM_MIN = 88,
  PSYM_ABS = 89,
  PSYM_EXP = 90,
  PSYM_LOG = 91,
  PSYM_EXPT = 92,
  PSYM_SQRT = 93,
  PSYM_SIN = 94,
  PSYM_COS = 95,
  PSYM_TAN = 96,
  PSYM_ATAN = 97,
  PSYM_ATAN2 = 98,
  PSYM_SINH = 99,
  PSYM_COSH = 100,
  PSYM_TANH = 101,
  PSYM_ATANH = 102,
  PSYM_FLOATP = 103,
  PSYM_FLOAT = 104,
  PSYM_FLOOR = 105,
  PSYM_CEILING = 106,
  PSYM_TRUNCATE = 107,
  PSYM_ROUND = 108,
  PSYM_INTEGERP = 109,
  PSYM_DIV = 110,
  PSYM_MOD = 111,
  PSYM_GCD = 112,
  PSYM_LCM = 113,
  PSYM_ISQRT = 114,
  PSYM_CHARACTERP = 115,
  PSYM_CHAR_EQ = 116,
  PSYM_CHAR_NE = 117,
  PSYM_CHAR = 118,
  PSYM_CHAR_119 = 119,
  PSYM_CHAR_EQ_120 = 120,
  PSYM_CHAR_EQ_121 = 121,
  PSYM_CONSP = 122,
  PSYM_CONS = 123,
  PSYM_CAR = 124,
  PSYM_CDR = 125,
  PSYM_SET_CAR = 126,
  PSYM_SET_CDR = 127,
  PSYM_NULL = 128,
  PSYM_LISTP = 129,
  PSYM_CREATE_LIST = 130,
  PSYM_LIST = 131,
  PSYM_REVERSE = 132,
  PSYM_NREVERSE = 133,
  PSYM_APPEND = 134,
  PSYM_MEMBER = 135,
  PSYM_MAPCAR = 136,
  PSYM_MAPC = 137,
  PSYM_MAPCAN = 138,
  PSYM_MAPLIST = 139,
  PSYM_MAPL = 140,
  PSYM_MAPCON = 141,
  PSYM_ASSOC = 142,
  PSYM_BASIC_ARRAY_P = 143,
  PSYM_BASIC_ARRAY_STAR_P = 144,
  PSYM_GENERAL_ARRAY_STAR_P = 145,
  PSYM_CREATE_ARRAY = 146,
  PSYM_AREF = 147,
  PSYM_GAREF = 148,
  PSYM_SET_AREF = 149,
  PSYM_SET_GAREF = 150,
  PSYM_ARRAY_DIMENSIONS = 151,
  PSYM_BASIC_VECTOR_P = 152,
  PSYM_GENERAL_VECTOR_P = 153,
  PSYM_CREATE_VECTOR = 154,
  PSYM_VECTOR = 155,
  PSYM_STRINGP = 156,
  PSYM_CREATE_STRING = 157,
  PSYM_STRING_EQ = 158,
  PSYM_STRING_NE = 159,
  PSYM_STRING = 160,
  PSYM_STRING_161 = 161,
  PSYM_STRING_EQ_162 = 162,
  PSYM_STRING_EQ_163 = 163,
  PSYM_CHAR_INDEX = 164,
  PSYM_STRING_INDEX = 165,
  PSYM_STRING_APPEND = 166,
  PSYM_LENGTH = 167,
  PSYM_ELT = 168,
  PSYM_SET_ELT = 169,
  PSYM_SUBSEQ = 170,
  PSYM_MAP_INTO = 171,
  PSYM_STREAMP = 172,
  PSYM_OPEN_STREAM_P = 173,
  PSYM_INPUT_STREAM_P = 174,
  PSYM_OUTPUT_STREAM_P = 175,
  PSYM_STANDARD_INPUT = 176,
  PSYM_STANDARD_OUTPUT = 177,
  PSYM_ERROR_OUTPUT = 178,
  PSYM_OPEN_INPUT_FILE = 179,
  PSYM_OPEN_OUTPUT_FILE = 180,
  PSYM_OPEN_IO_FILE = 181,
  PSYM_CLOSE = 182,
  PSYM_FINISH_OUTPUT = 183,
  PSYM_CREATE_STRING_INPUT_STREAM = 184,
  PSYM_CREATE_STRING_OUTPUT_STREAM = 185,
  PSYM_GET_OUTPUT_STREAM_STRING = 186,
  PSYM_READ = 187,
  PSYM_READ_CHAR = 188,
  PSYM_PREVIEW_CHAR = 189,
  PSYM_READ_LINE = 190,
  PSYM_STREAM_READY_P = 191,
  PSYM_FORMAT = 192,
  PSYM_FORMAT_CHAR = 193,
  PSYM_FORMAT_FLOAT = 194,
  PSYM_FORMAT_FRESH_LINE = 195,
  PSYM_FORMAT_INTEGER = 196,
  PSYM_FORMAT_OBJECT = 197,
  PSYM_FORMAT_TAB = 198,
  PSYM_READ_BYTE = 199,
  PSYM_WRITE_BYTE = 200,
  PSYM_PROBE_FILE = 201,
  PSYM_FILE_POSITION = 202,
  PSYM_SET_FILE_POSITION = 203,
  PSYM_FILE_LENGTH = 204,
  PSYM_ERROR = 205,
  PSYM_CERROR = 206,
  PSYM_SIGNAL_CONDITION = 207,
  PSYM_CONDITION_CONTINUABLE = 208,
  PSYM_ARITHMETIC_ERROR_OPERATION = 209,
  PSYM_ARITHMETIC_ERROR_OPERANDS = 210,
  PSYM_DOMAIN_ERROR_OBJECT = 211,
  PSYM_DOMAIN_ERROR_EXPECTED_CLASS = 212,
  PSYM_PARSE_ERROR_STRING = 213,
  PSYM_PARSE_ERROR_EXPECTED_CLASS = 214,
  PSYM_SIMPLE_ERROR_FORMAT_STRING = 215,
  PSYM_SIMPLE_ERROR_FORMAT_ARGUMENTS = 216,
  PSYM_STREAM_ERROR_STREAM = 217,
  PSYM_UNDEFINED_ENTITY_NAME = 218,
  PSYM_UNDEFINED_ENTITY_NAMESPACE = 219,
  PSYM_IDENTITY = 220,
  PSYM_GET_UNIVERSAL_TIME = 221,
  PSYM_GET_INTERNAL_RUN_TIME = 222,
  PSYM_GET_INTERNAL_REAL_TIME = 223,
  PSYM_GET_INTERNAL_TIME_UNITS_PER_SECOND = 224,
  PSYM_SYSTEM = 225,
  PSYM_EXIT = 226,
  PSYM_STRFTIME = 227,
  PSYM_GET_ARGUMENT = 228,
  PSYM_GET_ENVIRONMENT = 229,
  PSYM_EVAL = 230,
  PSYM_T = 231,
  PSYM_NIL = 232,
  PSYM_STANDARD = 233,
  PSYM_KW_REST = 234,
  PSYM_KW_PUBLIC = 235,
  PSYM_KW_PRIVATE = 236,
  PSYM_KW_METHOD = 237,
  PSYM_KW_METHOD_COMBINATION = 238,
  PSYM_KW_GENERIC_FUNCTION_CLASS = 239,
  PSYM_KW_AROUND = 240,
  PSYM_KW_BEFORE = 241,
  PSYM_KW_AFTER = 242,
  PSYM_KW_READER = 243,
  PSYM_KW_WRITER = 244,
  PSYM_KW_ACCESSOR = 245,
  PSYM_KW_BOUNDP = 246,
  PSYM_KW_INITFORM = 247,
  PSYM_KW_INITARG = 248,
  PSYM_KW_METACLASS = 249,
  PSYM_KW_ABSTRACTP = 250,
  PSYM_KW_VOID = 251,
  PSYM_ERROR_HANDLER = 252,
  PSYM_CLASS_OBJECT = 253,
  PSYM_CALL_NEXT_METHOD = 254,
  PSYM_NEXT_METHOD_P = 255,
  PSYM_OBJECT = 256,
  PSYM_INSTANCE = 257,
  PSYM_CONDITION = 258,
  PSYM_CLASS_STANDARD_CLASS = 259,
  PSYM_CLASS_STANDARD_OBJECT = 260,
  PSYM_CLASS_SERIOUS_CONDITION = 261,
  PSYM_CLASS_LIST = 262,
  PSYM_CLASS_STREAM = 263,
  PSYM_STREAM = 264,
  PSYM_CLASS_FOREIGN_CLASS = 265,
};
constexpr int PSYM_FIRST_SPECIAL_OPERATOR = 7;
constexpr int PSYM_LAST_SPECIAL_OPERATOR = 45;
constexpr int PSYM_FIRST_DEFINING_OPERATOR = 46;
constexpr int PSYM_FIRST_PRIMITIVE = 58;
constexpr int PSYM_FIRST_RESERVED = 7;
constexpr int PSYM_LAST_RESERVED = 224;

// ---- built-in classes ------------------------------------------------------------------
enum BindingKind : uint8_t { KIND_ROOT = 0, KIND_ISLISP = 1, KIND_SYSTEM = 2 };

struct BuiltInClassRow {
  const char* name;
  uint32_t bits;
  BindingKind kind;        // the package the class is bound in
  const char* print_name;  // how the printer names the class bits
};
constexpr int BUILT_IN_CLASS_COUNT = 51;
extern const BuiltInClassRow built_in_class_table[BUILT_IN_CLASS_COUNT];

// The printed name of built-in class bits: the class table's name (with the spelling
// "<strorage-exhausted>"), or "<object>" for bits of no built-in class.
const char* class_name_of_bits(uint32_t bits);

// The names of the special operators (index 0..42) and defining operators (0..9), as
// bound at start-up; null for an index out of range.
const char* special_operator_name(uint32_t index);
const char* defining_operator_name(uint32_t index);

// The symbol of a row (valid once the interpreter is built).
Symbol* predefined_symbol(int row);
Value predefined_symbol_value(int row);
// The namespace symbols (variable, function, dynamic-variable, class, package) by
// namespace number 0..4.
Value namespace_symbol(int ns);

bool is_special_operator_symbol(const Symbol* s);
int special_operator_index(const Symbol* s);
// immutable-binding (19) for defining the name s, which is reserved; the report names
// it. Returns -1.
int signal_reserved_name(Interp* in, const Symbol* s);
// immutable-binding (19) for the reserved names, rows 7..224; 0 otherwise.
[[nodiscard]] int check_reserved_name(Interp* in, const Symbol* s);

// What the variable namespace makes of a name as seen from package p: t, nil and the
// keywords are fixed constants; otherwise the visible variable binding decides. May
// allocate (resolution creates binds).
enum class Constancy { NONE, REDEFINABLE, FIXED };
[[nodiscard]] int variable_constancy(Interp* in, Package* p, Value name, Constancy* out);
// immutable-binding (19), naming the variable, when name is a constant as seen from p
// and so cannot be bound or assigned as a variable; with redefinable set, a constant of
// defconstant passes (defconstant may define it again). 0 otherwise. May allocate.
[[nodiscard]] int check_variable_name(Interp* in, Package* p, Value name, bool redefinable = false);

// ---- process-wide start-up objects (roots of the collector) ------------------------------
Package* islisp_package();
Package* system_package();
// The list ("islisp" package, "system" package).
Value standard_packages_list();
// The list (object instance) of the system methods.
Value object_instance_symbols();
// The literal strings interned at start-up.
enum StartupString : int {
  STR_PLUS,
  STR_MINUS,
  STR_SYSTEM,
  STR_ISLISP,
  STR_CONTINUE_MESSAGE,  // "Continue with no special action."
  STR_SIMPLE_ERROR,
  STR_SYSTEM_ERROR,
  STR_STORAGE_EXHAUSTED,
  STR_STACK_OVERFLOW,
  STARTUP_STRING_COUNT
};
StringObject* startup_string(StartupString which);
Value prepared_condition_storage_exhausted();
Value prepared_condition_stack_overflow();
Value prepared_condition_system_error();
ReferenceBox* prepared_storage_exhausted_reference();
StandardClass* standard_object_class();
GenericFunction* initialize_object_generic();
// Set by the object system's start-up; kept (and marked) for quick access.
void set_standard_object_class(StandardClass* c);
void set_initialize_object_generic(GenericFunction* g);

// ---- the build ------------------------------------------------------------------------
// The interpreter build calls, in order: startup_reset; (VmGlobals and the main context);
// startup_symbols; make_root_package; (the standard streams); startup_world.
void startup_reset();
// Interns the literal strings and the predefined symbols, makes the prepared conditions
// and registers startup_mark_roots with the collector (once per process).
[[nodiscard]] int startup_symbols(Interp* in);
// Makes the root package and stores it in VmGlobals::root_package.
[[nodiscard]] int make_root_package(Interp* in);
// The packages "system" and "islisp" (current afterwards), the built-in classes,
// constants and operator bindings (all public), then the object system's start-up when
// it is linked.
[[nodiscard]] int startup_world(Interp* in);
// Marks the process-wide start-up objects, when vm is the interpreter that made them.
void startup_mark_roots(Interp* collector, VmGlobals* vm);
// Interns name and finds or creates its Bind: kind 0 the root package, 1 "islisp",
// 2 "system"; another kind signals system-error.
[[nodiscard]] int bind_in_package_by_kind(Interp* in, int kind, const char* name, Bind** out);

}  // namespace vorn
