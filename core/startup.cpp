// The start-up tables (built-in classes, operators) and the build of a new interpreter's
// world from them: predefined symbols, packages, class, constant and operator bindings,
// prepared conditions. The objects made here are process-wide and are roots of the
// collector. Relies on the intern tables, packages and binds, and the primitive table.
#include "core/startup.h"

#include <cmath>
#include <cstring>

#include "builtins/apropos.h"
#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/lock.h"
#include "host/reference.h"
#include "objects/generic.h"
#include "types/condition.h"
#include "types/intern.h"
#include "types/symbol.h"

namespace vorn {

// ---- the tables ----------------------------------------------------------------------------

constexpr BuiltInClassRow built_in_class_table[BUILT_IN_CLASS_COUNT] = {
    {"<object>", CLASS_OBJECT, KIND_ISLISP, "<object>"},
    {"<basic-array>", CLASS_BASIC_ARRAY, KIND_ISLISP, "<basic-array>"},
    {"<basic-array*>", CLASS_BASIC_ARRAY_STAR, KIND_ISLISP, "<basic-array*>"},
    {"<general-array*>", CLASS_GENERAL_ARRAY_STAR, KIND_ISLISP, "<general-array*>"},
    {"<basic-vector>", CLASS_BASIC_VECTOR, KIND_ISLISP, "<basic-vector>"},
    {"<general-vector>", CLASS_GENERAL_VECTOR, KIND_ISLISP, "<general-vector>"},
    {"<string>", CLASS_STRING, KIND_ISLISP, "<string>"},
    {"<built-in-class>", CLASS_BUILT_IN_CLASS, KIND_ISLISP, "<built-in-class>"},
    {"<character>", CLASS_CHARACTER, KIND_ISLISP, "<character>"},
    {"<function>", CLASS_FUNCTION, KIND_ISLISP, "<function>"},
    {"<generic-function>", CLASS_GENERIC_FUNCTION, KIND_ISLISP, "<generic-function>"},
    {"<local-function>", CLASS_LOCAL_FUNCTION, KIND_SYSTEM, "<local-function>"},
    {"<library-function>", CLASS_LIBRARY_FUNCTION, KIND_SYSTEM, "<library-function>"},
    {"<standard-generic-function>", CLASS_STANDARD_GENERIC_FUNCTION, KIND_ISLISP, "<standard-generic-function>"},
    {"<list>", CLASS_LIST, KIND_ISLISP, "<list>"},
    {"<cons>", CLASS_CONS, KIND_ISLISP, "<cons>"},
    {"<number>", CLASS_NUMBER, KIND_ISLISP, "<number>"},
    {"<integer>", CLASS_INTEGER, KIND_ISLISP, "<integer>"},
    {"<float>", CLASS_FLOAT, KIND_ISLISP, "<float>"},
    {"<serious-condition>", CLASS_SERIOUS_CONDITION, KIND_ISLISP, "<serious-condition>"},
    {"<error>", CLASS_ERROR, KIND_ISLISP, "<error>"},
    {"<arithmetic-error>", CLASS_ARITHMETIC_ERROR, KIND_ISLISP, "<arithmetic-error>"},
    {"<division-by-zero>", CLASS_DIVISION_BY_ZERO, KIND_ISLISP, "<division-by-zero>"},
    {"<floating-point-overflow>", CLASS_FLOATING_POINT_OVERFLOW, KIND_ISLISP, "<floating-point-overflow>"},
    {"<floating-point-underflow>", CLASS_FLOATING_POINT_UNDERFLOW, KIND_ISLISP, "<floating-point-underflow>"},
    {"<control-error>", CLASS_CONTROL_ERROR, KIND_ISLISP, "<control-error>"},
    {"<parse-error>", CLASS_PARSE_ERROR, KIND_ISLISP, "<parse-error>"},
    {"<program-error>", CLASS_PROGRAM_ERROR, KIND_ISLISP, "<program-error>"},
    {"<domain-error>", CLASS_DOMAIN_ERROR, KIND_ISLISP, "<domain-error>"},
    {"<undefined-entity>", CLASS_UNDEFINED_ENTITY, KIND_ISLISP, "<undefined-entity>"},
    {"<unbound-variable>", CLASS_UNBOUND_VARIABLE, KIND_ISLISP, "<unbound-variable>"},
    {"<undefined-function>", CLASS_UNDEFINED_FUNCTION, KIND_ISLISP, "<undefined-function>"},
    {"<simple-error>", CLASS_SIMPLE_ERROR, KIND_ISLISP, "<simple-error>"},
    {"<stream-error>", CLASS_STREAM_ERROR, KIND_ISLISP, "<stream-error>"},
    {"<end-of-stream>", CLASS_END_OF_STREAM, KIND_ISLISP, "<end-of-stream>"},
    // The printed name keeps the system's own spelling.
    {"<storage-exhausted>", CLASS_STORAGE_EXHAUSTED, KIND_ISLISP, "<strorage-exhausted>"},
    {"<standard-class>", CLASS_STANDARD_CLASS, KIND_ISLISP, "<standard-class>"},
    {"<stream>", CLASS_STREAM, KIND_ISLISP, "<stream>"},
    {"<string-stream>", CLASS_STRING_STREAM, KIND_SYSTEM, "<string-stream>"},
    {"<file-stream>", CLASS_FILE_STREAM, KIND_SYSTEM, "<file-stream>"},
    {"<symbol>", CLASS_SYMBOL, KIND_ISLISP, "<symbol>"},
    {"<null>", CLASS_NULL, KIND_ISLISP, "<null>"},
    {"<special-operator>", CLASS_SPECIAL_OPERATOR, KIND_SYSTEM, "<special-operator>"},
    {"<macro>", CLASS_MACRO, KIND_SYSTEM, "<macro>"},
    {"<dynamic-link-library>", CLASS_DYNAMIC_LINK_LIBRARY, KIND_SYSTEM, "<dynamic-link-library>"},
    {"<package>", CLASS_PACKAGE, KIND_SYSTEM, "<package>"},
    {"<foreign-object>", CLASS_FOREIGN_OBJECT, KIND_SYSTEM, "<foreign-object>"},
    {"<primitive-function>", CLASS_PRIMITIVE_FUNCTION, KIND_SYSTEM, "<primitive-function>"},
    {"<defining-operator>", CLASS_DEFINING_OPERATOR, KIND_SYSTEM, "<defining-operator>"},
    {"<violation>", CLASS_VIOLATION, KIND_SYSTEM, "<violation>"},
    {"<foreign-class>", CLASS_FOREIGN_CLASS, KIND_SYSTEM, "<foreign-class>"},
};
// The declaration fixes the array's size, so this pins BUILT_IN_CLASS_COUNT at 51 rather than
// counting the rows written. With fewer rows the table can still compile, with zeroed rows at its
// end whose names are null, so the constant and the rows have to change together.
static_assert(sizeof(built_in_class_table) / sizeof(built_in_class_table[0]) == 51);

namespace {

// Compares each pair of rows once, at compile time. class_name_of_bits returns the first row that
// matches, so two rows with the same bits would give the later class the earlier one's name.
constexpr bool class_bits_distinct() {
  for (int i = 0; i < BUILT_IN_CLASS_COUNT; ++i)
    for (int j = i + 1; j < BUILT_IN_CLASS_COUNT; ++j)
      if (built_in_class_table[i].bits == built_in_class_table[j].bits) return false;
  return true;
}

// A row's position in its array is the operator's index: bind_operators puts it into the operator
// value, and the name queries read it back. Moving a row therefore renumbers that operator and
// those between its old and new places.
struct OperatorRow {
  const char* name;
  BindingKind kind;
};

// Special operators by index.
constexpr OperatorRow special_operators[] = {
    {"function", KIND_ISLISP},
    {"lambda", KIND_ISLISP},
    {"labels", KIND_ISLISP},
    {"flet", KIND_ISLISP},
    {"and", KIND_ISLISP},
    {"or", KIND_ISLISP},
    {"quote", KIND_ISLISP},
    {"setq", KIND_ISLISP},
    {"setf", KIND_ISLISP},
    {"let", KIND_ISLISP},
    {"let*", KIND_ISLISP},
    {"dynamic", KIND_ISLISP},
    {"dynamic-let", KIND_ISLISP},
    {"if", KIND_ISLISP},
    {"cond", KIND_ISLISP},
    {"case", KIND_ISLISP},
    {"case-using", KIND_ISLISP},
    {"progn", KIND_ISLISP},
    {"while", KIND_ISLISP},
    {"for", KIND_ISLISP},
    {"block", KIND_ISLISP},
    {"return-from", KIND_ISLISP},
    {"catch", KIND_ISLISP},
    {"throw", KIND_ISLISP},
    {"tagbody", KIND_ISLISP},
    {"go", KIND_ISLISP},
    {"unwind-protect", KIND_ISLISP},
    {"class", KIND_ISLISP},
    {"the", KIND_ISLISP},
    {"assure", KIND_ISLISP},
    {"convert", KIND_ISLISP},
    {"with-standard-input", KIND_ISLISP},
    {"with-standard-output", KIND_ISLISP},
    {"with-error-output", KIND_ISLISP},
    {"with-open-input-file", KIND_ISLISP},
    {"with-open-output-file", KIND_ISLISP},
    {"with-open-io-file", KIND_ISLISP},
    {"ignore-errors", KIND_ISLISP},
    {"continue-condition", KIND_ISLISP},
    {"with-handler", KIND_ISLISP},
    {"time", KIND_SYSTEM},
    {"in-package", KIND_SYSTEM},
    {"set-dynamic", KIND_ISLISP},
};
// The array has no written bound, so the assertion below compares the real number of rows with
// this constant. A new row needs the constant raised, and the total of the combined operator table
// with it.
constexpr int SPECIAL_OPERATOR_COUNT = 43;
static_assert(sizeof(special_operators) / sizeof(special_operators[0]) == SPECIAL_OPERATOR_COUNT);

// Defining operators by index.
constexpr OperatorRow defining_operators[] = {
    {"defconstant", KIND_ISLISP}, {"defglobal", KIND_ISLISP}, {"defdynamic", KIND_ISLISP},
    {"defun", KIND_ISLISP},       {"defclass", KIND_ISLISP},  {"defgeneric", KIND_ISLISP},
    {"defmethod", KIND_ISLISP},   {"defmacro", KIND_ISLISP},  {"defpackage", KIND_SYSTEM},
    {"deflink", KIND_SYSTEM},
};
// Defining operators are numbered from 0 on their own, apart from the special ones: defconstant is
// 0 and deflink is 9.
constexpr int DEFINING_OPERATOR_COUNT = 10;
static_assert(sizeof(defining_operators) / sizeof(defining_operators[0]) == DEFINING_OPERATOR_COUNT);

// The operator table is these 53 rows followed by the primitive table's rows.
constexpr int OPERATOR_COUNT = SPECIAL_OPERATOR_COUNT + DEFINING_OPERATOR_COUNT + PRIMITIVE_COUNT;
// With 43 special and 10 defining operators, this holds only while PRIMITIVE_COUNT is 173. Adding
// a row to any of the three tables means changing the total here.
static_assert(OPERATOR_COUNT == 226);

// The namespace symbols by namespace number: variable, function, dynamic-variable,
// class, package.
constexpr int namespace_rows[NAMESPACE_COUNT] = {PSYM_VARIABLE, PSYM_FUNCTION, PSYM_DYNAMIC_VARIABLE, PSYM_CLASS,
                                                 PSYM_PACKAGE};

// Indexed by StartupString. startup_symbols interns the texts in this order into the slots that
// startup_string reads, so the order must agree with that enumeration.
constexpr const char* startup_string_texts[STARTUP_STRING_COUNT] = {
    "+",
    "-",
    "system",
    "islisp",
    "Continue with no special action.",
    "simple-error",
    "system-error",
    "storage-exhausted",
    "stack-overflow",
};
static_assert(sizeof(startup_string_texts) / sizeof(startup_string_texts[0]) == 9);

// ---- the process-wide start-up objects -------------------------------------------------------

struct StartupObjects {
  VmGlobals* owner;  // the interpreter that made them; only its collections mark them
  Symbol* symbols[PREDEFINED_SYMBOL_COUNT];
  StringObject* strings[STARTUP_STRING_COUNT];
  Package* islisp;
  Package* system;
  // The list (islisp system), built by make_standard_packages.
  Value standard_packages;
  // The list (object instance) of two predefined symbols, built at the end of startup_symbols.
  Value object_instance;
  Value storage_exhausted;
  Value stack_overflow;
  Value system_error;
  // A box already filled with the storage-exhausted condition, so that handing out a reference to
  // it needs no allocation.
  ReferenceBox* storage_exhausted_reference;
  // This and the generic function below stay null until their setters are called.
  StandardClass* standard_object;
  GenericFunction* initialize_object;
};
StartupObjects startup;

// Kept outside StartupObjects because startup_reset overwrites that whole record. The registration
// must survive a reset, or the next build would register the marker a second time.
bool roots_registered = false;

}  // namespace

// ---- queries ---------------------------------------------------------------------------------

const char* class_name_of_bits(uint32_t bits) {
  // Matches the whole bit pattern and returns the printed name, which need not equal the name the
  // class is bound under.
  for (const BuiltInClassRow& row : built_in_class_table)
    if (row.bits == bits) return row.print_name;
  return "<object>";
}

// The index is unsigned, so one comparison covers both ends: 42 gives "set-dynamic", 43 or a
// converted negative number gives null.
const char* special_operator_name(uint32_t index) {
  return index < SPECIAL_OPERATOR_COUNT ? special_operators[index].name : nullptr;
}

const char* defining_operator_name(uint32_t index) {
  return index < DEFINING_OPERATOR_COUNT ? defining_operators[index].name : nullptr;
}

// The result is also null for a valid row that startup_symbols has not reached yet, so code that
// runs during the build must allow for it.
Symbol* predefined_symbol(int row) {
  return row >= 0 && row < PREDEFINED_SYMBOL_COUNT ? startup.symbols[row] : nullptr;
}

// Turns both null cases of predefined_symbol, a row out of range and a symbol not made yet, into
// the unbound value.
Value predefined_symbol_value(int row) {
  Symbol* s = predefined_symbol(row);
  return s ? symbol_value(s) : UNBOUND_VALUE;
}

Value namespace_symbol(int ns) {
  return ns >= 0 && ns < NAMESPACE_COUNT ? predefined_symbol_value(namespace_rows[ns]) : UNBOUND_VALUE;
}

// A range test, which relies on the special operators' symbols filling one unbroken run of rows in
// predefined_symbol_rows. A row of another sort placed inside that run would be taken for an
// operator.
bool is_special_operator_symbol(const Symbol* s) {
  int row = symbol_predefined_row(s);
  return row >= PSYM_FIRST_SPECIAL_OPERATOR && row <= PSYM_LAST_SPECIAL_OPERATOR;
}

// Gives 0 for a symbol that is no special operator instead of reporting an error. Where that
// matters, ask is_special_operator_symbol first.
int special_operator_index(const Symbol* s) {
  return is_special_operator_symbol(s) ? predefined_symbol_rows[symbol_predefined_row(s)].operator_index : 0;
}

// Records the symbol as the operand before signalling, so that the error report can name what was
// refused.
int signal_reserved_name(Interp* in, const Symbol* s) {
  note_operands(in, symbol_value(s), UNBOUND_VALUE);
  return signal_error(in, ERR_IMMUTABLE_BINDING);
}

// Refuses a name in two steps: first by its reserved row, which needs no package, then by what its
// function binding means in the current package. Returns 0 when the name may be defined.
int check_reserved_name(Interp* in, const Symbol* s) {
  int row = symbol_predefined_row(s);
  if (row >= PSYM_FIRST_RESERVED && row <= PSYM_LAST_RESERVED) return signal_reserved_name(in, s);
  // A name that means a special or defining operator where it is defined (continue-condition,
  // time, deflink, ... have no reserved row) is refused too: redefining it would silently
  // take the operator away from every later form.
  Package* package = in->current_package;
  // Set by resolve_symbol and read only after it has returned 0.
  BindList* list;
  if (package && resolve_symbol(in, package, const_cast<Symbol*>(s), &list) == 0) {
    if (Bind* b = bind_lookup(list, NS_FUNCTION, package)) {
      Value f = bind_get(b, NS_FUNCTION);
      if (f.tag == TAG_SPECIAL_OPERATOR || f.tag == TAG_DEFINING_OPERATOR) return signal_reserved_name(in, s);
    }
  } else if (exit_pending(in)) {
    // Resolution failed with an exit pending, so the failure is passed on. A failure that left no
    // exit pending, or a context without a current package, counts as a name with no operator
    // meaning and is accepted.
    return -1;
  }
  return 0;
}

namespace {
// b when it holds a variable value that package p sees (as bind_lookup decides), else null.
const Bind* visible_variable_bind(const Bind* b, const Package* p) {
  // Takes null so that the result of find_bind can be passed in directly. An unbound variable slot
  // counts as no bind, since the same bind may exist just for a function or a class of that name.
  if (b == nullptr || b->values[NS_VARIABLE].tag == TAG_UNBOUND) return nullptr;
  // A private value is visible only from the bind's home package. A private variable of "system"
  // is thus skipped when the search starts from "islisp", although "islisp" uses "system".
  return bind_is_public(b, NS_VARIABLE) || b->home == p ? b : nullptr;
}
}  // namespace

// The answer goes to *out, and the return value tells only whether the search itself failed: 0
// with NONE means an ordinary or unknown name, -1 means that resolving a name of several parts
// failed.
int variable_constancy(Interp* in, Package* p, Value name, Constancy* out) {
  *out = Constancy::NONE;
  // nil has a tag of its own and is not a symbol record, so it must be caught before the symbol
  // test below, which would let it through as NONE.
  if (name.tag == TAG_NIL) {
    *out = Constancy::FIXED;
    return 0;
  }
  // A value that is neither nil nor a symbol names no constant. Leaving here also keeps record_of
  // from being applied to it.
  if (name.tag != TAG_SYMBOL) return 0;
  Symbol* s = record_of<Symbol>(name);
  int row = symbol_predefined_row(s);
  // A keyword of several parts is a package path from the root, not a keyword.
  if (row == PSYM_T || row == PSYM_NIL || (symbol_is_keyword(s) && symbol_is_simple(s))) {
    *out = Constancy::FIXED;
    return 0;
  }
  // Without a package the bindings cannot be searched, so just nil, t and simple keywords are
  // recognized as constants.
  if (p == nullptr) return 0;
  const Bind* b = nullptr;
  if (symbol_is_simple(s)) {
    // The binds resolution would find, without creating any: a lexical variable's name
    // need not exist in the packages at all.
    StringObject* text = symbol_component(s, 0);
    // One acquisition covers the lookup in p and the walk along its use list. The guard is
    // re-entrant, so a caller whose context already holds the lock neither deadlocks nor loses it
    // when this scope ends.
    SpinGuard guard(in->vm->binding_lock, in);
    // The package's own bind comes first and hides one of the same name in a used package,
    // provided that it holds a variable value.
    b = visible_variable_bind(find_bind(p, text), p);
    // Used packages are tried in list order and the first visible value ends the search, so the
    // order of the use list decides between two packages that export the same name.
    for (ConsCell* u = p->use_list; b == nullptr && u != nullptr; u = cons_of(cons_cdr(u))) {
      Value used = cons_car(u);
      if (used.tag == TAG_PACKAGE) b = visible_variable_bind(find_bind(record_of<Package>(used), text), p);
    }
  } else {
    // A name of several parts carries its own package path, so it goes through the full
    // resolution, which can fail and leave the list unset.
    BindList* list;
    if (resolve_symbol(in, p, s, &list) != 0) return -1;
    b = bind_lookup(list, NS_VARIABLE, p);
  }
  // Two bits give three answers. "*pi*" carries both BIND_CONSTANT and BIND_FIXED and is FIXED, a
  // bind with BIND_CONSTANT alone is REDEFINABLE, and one without BIND_CONSTANT stays NONE
  // whatever its other bits.
  if (b != nullptr && bind_is_constant(b))
    *out = (b->header & BIND_FIXED) != 0 ? Constancy::FIXED : Constancy::REDEFINABLE;
  return 0;
}

// Returns 0 when the name may be bound or defined as a variable, else -1 or the result of
// signalling an immutable binding. Passing redefinable as true lets a REDEFINABLE constant
// through; a FIXED one, such as t, is refused either way.
int check_variable_name(Interp* in, Package* p, Value name, bool redefinable) {
  Constancy c;
  // The value stack keeps the name reachable while the resolution may allocate and so collect. A
  // failed push leaves the stack unchanged, so that path has nothing to pop.
  if (stack_push(in, name) != 0) return -1;
  int rc = variable_constancy(in, p, name, &c);
  // Popped before the result is tested, so that success and failure leave the stack at the same
  // depth.
  stack_pop(in);
  if (rc != 0) return -1;
  if (c == Constancy::NONE || (redefinable && c == Constancy::REDEFINABLE)) return 0;
  return signal_undefined(in, ERR_IMMUTABLE_BINDING, name, NS_VARIABLE);
}

// These accessors read the record as it stands, without a lock. After startup_reset and before the
// matching build step they give null, nil or the unbound value.
Package* islisp_package() { return startup.islisp; }
Package* system_package() { return startup.system; }
Value standard_packages_list() { return startup.standard_packages; }
Value object_instance_symbols() { return startup.object_instance; }
// The argument is not range-checked; it must be one of the STARTUP_STRING_COUNT enumerators.
StringObject* startup_string(StartupString which) { return startup.strings[which]; }
Value prepared_condition_storage_exhausted() { return startup.storage_exhausted; }
Value prepared_condition_stack_overflow() { return startup.stack_overflow; }
Value prepared_condition_system_error() { return startup.system_error; }
ReferenceBox* prepared_storage_exhausted_reference() { return startup.storage_exhausted_reference; }
StandardClass* standard_object_class() { return startup.standard_object; }
GenericFunction* initialize_object_generic() { return startup.initialize_object; }
// Storing the class here is also what makes it a root, because startup_mark_roots marks this
// field. The same holds for the generic function below.
void set_standard_object_class(StandardClass* c) { startup.standard_object = c; }
void set_initialize_object_generic(GenericFunction* g) { startup.initialize_object = g; }

// Registered once for the process, so it can be called for a VM that did not make these objects;
// such a VM is turned away by the owner test. A field added to StartupObjects that refers to a
// heap object needs a line here, or a collection could free the object while it is still in use.
void startup_mark_roots(Interp* collector, VmGlobals* vm) {
  if (vm != startup.owner) return;
  // Entries may still be null here, since the owner is set before the first object is made and a
  // collection can come in the middle of the build.
  for (Symbol* s : startup.symbols) mark_block(collector, s);
  for (StringObject* s : startup.strings) mark_block(collector, s);
  mark_block(collector, startup.islisp);
  mark_block(collector, startup.system);
  mark_value(collector, startup.standard_packages);
  mark_value(collector, startup.object_instance);
  mark_value(collector, startup.storage_exhausted);
  mark_value(collector, startup.stack_overflow);
  mark_value(collector, startup.system_error);
  mark_block(collector, startup.storage_exhausted_reference);
  mark_block(collector, startup.standard_object);
  mark_block(collector, startup.initialize_object);
}

// ---- the build ---------------------------------------------------------------------------------

void startup_reset() {
  // Clears the owner too, so startup_mark_roots ignores the record until startup_symbols names a
  // new owner. Lists must then read as nil and conditions as unbound, which is why those fields
  // are set one by one.
  startup = StartupObjects{};
  startup.standard_packages = NIL_VALUE;
  startup.object_instance = NIL_VALUE;
  startup.storage_exhausted = UNBOUND_VALUE;
  startup.stack_overflow = UNBOUND_VALUE;
  startup.system_error = UNBOUND_VALUE;
}

namespace {

// A prepared condition: three unbound operands and nil as its place.
int make_prepared(Interp* in, uint32_t bits, StartupString name, Value* out) {
  // Reads the name from startup.strings, so the start-up strings must be interned before any
  // condition is prepared.
  return make_condition(in, bits, startup.strings[name], UNBOUND_VALUE, UNBOUND_VALUE, UNBOUND_VALUE, NIL_VALUE, out);
}

int make_prepared_conditions(Interp* in) {
  // Each condition is written straight into a field that the collector marks, so it is a root
  // while the next one is made. The last two share a class and differ in their name string. The
  // chain stops at the first failure.
  if (make_prepared(in, CLASS_SERIOUS_CONDITION, STR_SYSTEM_ERROR, &startup.system_error) ||
      make_prepared(in, CLASS_STORAGE_EXHAUSTED, STR_STACK_OVERFLOW, &startup.stack_overflow) ||
      make_prepared(in, CLASS_STORAGE_EXHAUSTED, STR_STORAGE_EXHAUSTED, &startup.storage_exhausted))
    return -1;
  // The allocation may collect; the condition to be boxed is already reachable through startup at
  // this point.
  void* block = alloc_record(in, TAG_REFERENCE, sizeof(ReferenceBox));
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  ReferenceBox* box = static_cast<ReferenceBox*>(block);
  // The box is filled before it is stored in startup, where the collector can follow it.
  box->value = startup.storage_exhausted;
  startup.storage_exhausted_reference = box;
  return 0;
}

}  // namespace

// The first stage of the build, in an order that later steps rely on: strings, the prepared
// conditions named by them, then the predefined symbols and the values made from these.
int startup_symbols(Interp* in) {
  // From here on the collector marks what the build stores in `startup`.
  startup.owner = in->vm;
  // The marker is registered once per process, however many interpreters are built in turn. Each
  // later build just changes the owner.
  if (!roots_registered) {
    register_root_marker(startup_mark_roots);
    roots_registered = true;
  }
  for (int i = 0; i < STARTUP_STRING_COUNT; ++i)
    if (intern_string(in, startup_string_texts[i], &startup.strings[i])) return -1;
  // Made early, so that errors during the rest of the build have their conditions.
  if (make_prepared_conditions(in)) return -1;

  // The depth is remembered instead of counting pushes, so one restore serves each way out of a
  // row, whether or not its push took place.
  uint32_t depth = stack_depth(in);
  for (int row = 0; row < PREDEFINED_SYMBOL_COUNT; ++row) {
    const PredefinedSymbolRow& r = predefined_symbol_rows[row];
    StringObject* name;
    Value list;
    Symbol* s;
    if (intern_string(in, r.name, &name) || make_cons(in, string_value(name), NIL_VALUE, &list) ||
        stack_push(in, list)) {
      // Correct after a failure of any of the three steps: if nothing was pushed, this sets the
      // depth to what it already is.
      stack_set_depth(in, depth);
      return -1;
    }
    // The name list stays on the value stack while intern_symbol runs, which may allocate. It is
    // dropped before the result is tested, so both outcomes leave the stack as it was.
    int rc = intern_symbol(in, list, r.keyword, &s);
    stack_set_depth(in, depth);
    if (rc) return -1;
    // "+" and "-" are rows 0/82 and 1/84: the later, reserved row is the one recorded.
    s->header = (s->header & ~SYM_ROW_MASK) | (uint32_t(row + 1) << SYM_ROW_SHIFT);
    // The header holds the row plus one, leaving 0 for a symbol without a row. The old field must
    // be cleared first when a symbol has two rows: "-" first stores 2 for row 1, then 85 for row
    // 84, and merging the two without the mask would give 87, which is row 86.
    startup.symbols[row] = s;
  }
  // Has to follow the loop that makes the symbols. This sets the copy of the building context
  // alone, which truth_value reads.
  in->t_value = symbol_value(startup.symbols[PSYM_T]);
  Value tail;
  // Built from the back: first (instance), then object in front of it.
  if (make_cons(in, symbol_value(startup.symbols[PSYM_INSTANCE]), NIL_VALUE, &tail) ||
      make_cons(in, symbol_value(startup.symbols[PSYM_OBJECT]), tail, &startup.object_instance))
    return -1;
  return 0;
}

// The root has no bind, use list, name or parent, hence the four nulls. It must exist before
// startup_world runs, because the standard packages are bound in it.
int make_root_package(Interp* in) {
  Package* root;
  if (make_package(in, nullptr, nullptr, nullptr, nullptr, &root)) return -1;
  in->vm->root_package = root;
  return 0;
}

// Finds the package for a binding kind, then finds or creates the bind of that name in it. An
// existing bind is returned, so one bind can hold values in several namespaces.
int bind_in_package_by_kind(Interp* in, int kind, const char* name, Bind** out) {
  Package* p;
  switch (kind) {
    case KIND_ROOT:
      p = in->vm->root_package;
      break;
    case KIND_ISLISP:
      p = startup.islisp;
      break;
    case KIND_SYSTEM:
      p = startup.system;
      break;
    default:
      // A kind outside the three known ones becomes a Lisp error instead of leaving p unset.
      return signal_error(in, ERR_SYSTEM_ERROR);
  }
  // The package is null when a binding is asked for before its package has been made, for example
  // a KIND_ISLISP name before make_standard_packages.
  if (p == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  StringObject* s;
  if (intern_string(in, name, &s)) return -1;
  return find_or_create_bind(in, p, s, out);
}

namespace {

// A predefined binding: bound and public in its namespace, so that the names of "system"
// are seen from "islisp" and from every package that uses it.
int bind_predefined(Interp* in, int kind, const char* name, int ns, Value v, Bind** out = nullptr) {
  Bind* b;
  if (bind_in_package_by_kind(in, kind, name, &b)) return -1;
  // Sets the one namespace slot given by ns; the value and its public mark belong to the same
  // namespace and must be given together.
  bind_set(b, ns, v);
  bind_set_public(b, ns, true);
  // Most callers need no bind back; bind_fixed_constant does, to add its flags.
  if (out) *out = b;
  return 0;
}

// A predefined constant: no binding form, assignment or definition may change it.
int bind_fixed_constant(Interp* in, const char* name, Value v) {
  Bind* b;
  if (bind_predefined(in, KIND_ISLISP, name, NS_VARIABLE, v, &b)) return -1;
  // The flags are added to the header with OR, which keeps what it already holds. BIND_CONSTANT
  // alone would let variable_constancy answer REDEFINABLE; BIND_FIXED raises that to FIXED.
  b->header |= BIND_CONSTANT | BIND_FIXED;
  return 0;
}

// A standard package below the root, bound public under its name there. The use list
// is kept on the value stack while the name's bind is made, which may collect.
int make_standard_package(Interp* in, StartupString name, ConsCell* use_list, Package** out) {
  Bind* b;
  uint32_t depth = stack_depth(in);
  // The depth is restored on failure of either step, as the push may have succeeded before making
  // the bind failed.
  if (stack_push(in, cons_value(use_list)) || find_or_create_bind(in, in->vm->root_package, startup.strings[name], &b)) {
    stack_set_depth(in, depth);
    return -1;
  }
  // The value at depth d lies in slot d, so with a depth of 7 before the push the list is in slot
  // 8. The slot is found again from its depth because a growing stack may have moved, which would
  // leave an earlier address stale.
  use_list = cons_of(*stack_slot(in, depth + 1));
  stack_set_depth(in, depth);
  if (make_package(in, b, use_list, startup.strings[name], in->vm->root_package, out)) return -1;
  // The package was made with its bind, and now the bind gets the package, so each leads to the
  // other. Marking it public lets the package be found by name from outside the root.
  bind_set(b, NS_PACKAGE, package_value(*out));
  bind_set_public(b, NS_PACKAGE, true);
  return 0;
}

int make_standard_packages(Interp* in) {
  // "system" comes first, with no packages of its own to use, because the use list of "islisp"
  // must contain it.
  if (make_standard_package(in, STR_SYSTEM, nullptr, &startup.system)) return -1;
  Value uses;
  if (make_cons(in, package_value(startup.system), NIL_VALUE, &uses) ||
      make_standard_package(in, STR_ISLISP, record_of<ConsCell>(uses), &startup.islisp))
    return -1;
  // From here on, names looked up through the current package are resolved in "islisp", and in
  // "system" through its use list.
  current_package_set(in, startup.islisp);
  Value tail;
  // The || yields 0 or 1, not -1, so the caller may test just for nonzero. The finished list is
  // (islisp system).
  return make_cons(in, package_value(startup.system), NIL_VALUE, &tail) ||
         make_cons(in, package_value(startup.islisp), tail, &startup.standard_packages);
}

int bind_classes(Interp* in) {
  // The row's kind picks the package: "<list>" is bound in "islisp", "<macro>" in "system". Both
  // packages must exist by now.
  for (const BuiltInClassRow& row : built_in_class_table)
    if (bind_predefined(in, row.kind, row.name, NS_CLASS, make_built_in_class(row.bits))) return -1;
  return 0;
}

int bind_constants(Interp* in) {
  // The float nearest to pi, and the largest finite floats by their bit patterns.
  float pi = float(4.0 * std::atan2(1.0, 1.0));
  // t is bound to its own symbol, so startup_symbols must have run. The chain returns 0 or 1 and
  // stops at the first failure, leaving the constants bound before it in place.
  return bind_fixed_constant(in, "t", symbol_value(startup.symbols[PSYM_T])) ||
         bind_fixed_constant(in, "nil", NIL_VALUE) || bind_fixed_constant(in, "*pi*", make_float(pi)) ||
         bind_fixed_constant(in, "*most-positive-float*", Value{TAG_FLOAT, 0x7F7FFFFFu}) ||
         bind_fixed_constant(in, "*most-negative-float*", Value{TAG_FLOAT, 0xFF7FFFFFu});
}

int bind_operators(Interp* in) {
  // The loop counter becomes the payload of the operator value and must equal the table position,
  // since special_operator_name looks the name up by it. Each of the three loops starts again from
  // 0.
  for (uint32_t i = 0; i < SPECIAL_OPERATOR_COUNT; ++i)
    if (bind_predefined(in, special_operators[i].kind, special_operators[i].name, NS_FUNCTION,
                        make_special_operator(i)))
      return -1;
  for (uint32_t i = 0; i < DEFINING_OPERATOR_COUNT; ++i)
    if (bind_predefined(in, defining_operators[i].kind, defining_operators[i].name, NS_FUNCTION,
                        make_defining_operator(i)))
      return -1;
  for (uint32_t i = 0; i < PRIMITIVE_COUNT; ++i) {
    const PrimitiveRow& row = primitive_table[i];
    // A primitive row names its package by another enumeration than the binding kinds; whatever is
    // not PKG_SYSTEM goes to "islisp".
    BindingKind kind = row.package == PKG_SYSTEM ? KIND_SYSTEM : KIND_ISLISP;
    if (bind_predefined(in, kind, row.name, NS_FUNCTION, make_primitive(i))) return -1;
  }
  return 0;
}

}  // namespace

static_assert(class_bits_distinct(), "every built-in class has bits of its own");

// The second stage, to be run after startup_symbols and make_root_package. The packages come first
// because the later steps bind into them. The steps return differing nonzero values on failure,
// which this turns into -1.
int startup_world(Interp* in) {
  if (make_standard_packages(in) || bind_classes(in) || bind_constants(in) || bind_operators(in) ||
      bind_apropos(in, startup.system))
    return -1;
  // Comes last, when the built-in classes and operators are already bound.
  if (startup_object_system(in) != 0) return -1;
  return 0;
}

}  // namespace vorn
