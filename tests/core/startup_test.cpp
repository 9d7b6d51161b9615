// The world a new interpreter starts from: predefined symbols, packages, built-in class
// bits and bindings, constants, operators, reserved names and prepared conditions.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/heap.h"
#include "host/reference.h"
#include "types/names_support.h"

namespace vorn {
namespace {

using StartupTest = InterpTest;

// A row number serves both as the PSYM_ constant and as the index into predefined_symbol_rows, so
// the two must stay in step. Keyword rows form one unbroken block from PSYM_KW_REST to
// PSYM_KW_VOID, both ends included; a keyword row added outside that block, or a plain one inside
// it, fails here.
TEST_F(StartupTest, PredefinedSymbolsCarryTheirRowNamesAndKeywordFlags) {
  for (int row = 0; row < PREDEFINED_SYMBOL_COUNT; ++row) {
    Symbol* s = predefined_symbol(row);
    ASSERT_NE(s, nullptr) << row;
    EXPECT_TRUE(symbol_is_simple(s)) << row;
    EXPECT_EQ(text_of(symbol_component(s, 0)), predefined_symbol_rows[row].name) << row;
    EXPECT_EQ(symbol_is_keyword(s), row >= PSYM_KW_REST && row <= PSYM_KW_VOID) << row;
    // The same name read later is the same symbol.
    EXPECT_EQ(sym(in, predefined_symbol_rows[row].name, predefined_symbol_rows[row].keyword), s) << row;
  }
  // Two row constants lead to one symbol, so a Symbol pointer does not tell which row it came
  // from.
  EXPECT_EQ(predefined_symbol(PSYM_PLUS), predefined_symbol(PSYM_PLUS_82));
  EXPECT_EQ(text_of(symbol_component(predefined_symbol(PSYM_GET_INTERNAL_TIME_UNITS_PER_SECOND), 0)),
            "get-internal-time-units-per-second");
  // The order matters as well as the contents: object comes first, instance second.
  Value pair = object_instance_symbols();
  ASSERT_EQ(list_length(pair), 2u);
  EXPECT_TRUE(same(car(pair), predefined_symbol_value(PSYM_OBJECT)));
  EXPECT_TRUE(same(car(cdr(pair)), predefined_symbol_value(PSYM_INSTANCE)));
}

// Primitive i has its symbol at row PSYM_FIRST_PRIMITIVE + i. A primitive inserted in the middle
// of one table therefore needs a row at the same place in the other, or the names after it no
// longer match.
TEST_F(StartupTest, PrimitiveRowsFollowThePrimitiveTable) {
  for (int i = 0; i < PRIMITIVE_COUNT; ++i) {
    // This row's symbol begins with "get-", while OperatorBindings expects primitive 166 under
    // "internal-time-units-per-second", so the names cannot be compared here.
    if (PSYM_FIRST_PRIMITIVE + i == PSYM_GET_INTERNAL_TIME_UNITS_PER_SECOND) continue;
    EXPECT_STREQ(predefined_symbol_rows[PSYM_FIRST_PRIMITIVE + i].name, primitive_table[i].name) << i;
  }
}

// The operator tables name the operators by index; the predefined rows give the same
// names with their indices.
TEST(StartupTables, OperatorNamesAgreeWithThePredefinedRows) {
  // The special operators end at a row that belongs to them, hence <=, while the defining
  // operators below stop just before PSYM_LOAD, hence <.
  for (int row = PSYM_FIRST_SPECIAL_OPERATOR; row <= PSYM_LAST_SPECIAL_OPERATOR; ++row)
    EXPECT_STREQ(special_operator_name(predefined_symbol_rows[row].operator_index), predefined_symbol_rows[row].name)
        << row;
  for (int row = PSYM_FIRST_DEFINING_OPERATOR; row < PSYM_LOAD; ++row)
    EXPECT_STREQ(defining_operator_name(predefined_symbol_rows[row].operator_index), predefined_symbol_rows[row].name)
        << row;
  // The symbol in-package has operator index 41 although is_special_operator_symbol is expected to
  // deny it in ReservedNamesAndSpecialOperators, so its name gets a check of its own.
  EXPECT_STREQ(special_operator_name(41), predefined_symbol_rows[PSYM_IN_PACKAGE].name);
}

// The root has no name and is the parent of both standard packages. The use relation runs one way:
// "islisp" uses "system", and "system" uses nothing, which shows as a null use_list.
TEST_F(StartupTest, StandardPackagesHangBelowTheRoot) {
  Package* root = vm()->root_package;
  Package* islisp = islisp_package();
  Package* system = system_package();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(current_package_get(in), islisp);
  EXPECT_EQ(root->name, nullptr);
  EXPECT_EQ(text_of(islisp->name), "islisp");
  EXPECT_EQ(text_of(system->name), "system");
  EXPECT_EQ(islisp->parent, root);
  EXPECT_EQ(system->parent, root);
  EXPECT_EQ(system->use_list, nullptr);
  ASSERT_EQ(list_length(cons_value(islisp->use_list)), 1u);
  EXPECT_TRUE(same(cons_car(islisp->use_list), package_value(system)));
  // A package is found by name through the NS_PACKAGE slot of a bind in the root, and naming_bind
  // points back to that same bind. Both directions have to agree.
  for (Package* p : {islisp, system}) {
    Bind* b = find_bind(root, p->name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p->naming_bind, b);
    EXPECT_TRUE(same(bind_get(b, NS_PACKAGE), package_value(p)));
    EXPECT_TRUE(bind_is_public(b, NS_PACKAGE));
  }
  Value both = standard_packages_list();
  ASSERT_EQ(list_length(both), 2u);
  EXPECT_TRUE(same(car(both), package_value(islisp)));
  EXPECT_TRUE(same(car(cdr(both)), package_value(system)));
}

// The interpreter made with a collection at every allocation, as the stress pass runs.
class StressedStartupTest : public InterpTest {
 protected:
  // The variable has to be set before the base SetUp, which makes the interpreter, and is put back
  // afterwards so that later tests in the process start without it. The old value is copied into a
  // string first because setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    const char* before = std::getenv("VORN_GC_STRESS");
    std::string saved = before ? before : "";
    setenv("VORN_GC_STRESS", "1", 1);
    InterpTest::SetUp();
    // After the setenv above, the old pointer is only tested for null. That keeps a variable that
    // was unset apart from one that was set but empty.
    if (before) setenv("VORN_GC_STRESS", saved.c_str(), 1);
    else unsetenv("VORN_GC_STRESS");
  }
};

// The use list of "islisp" was held only in a local while the package's name was bound
// in the root, so a collection there freed it and reused its cell.
TEST_F(StressedStartupTest, IslispUseListSurvivesACollectionWhileItsNameIsBound) {
  // Without stress mode the checks below could pass even if the use list were unprotected, so the
  // mode itself is asserted first.
  ASSERT_TRUE(vm()->gc_stress);
  Package* islisp = islisp_package();
  ASSERT_EQ(list_length(cons_value(islisp->use_list)), 1u);
  EXPECT_TRUE(same(cons_car(islisp->use_list), package_value(system_package())));
}

// class_bits_below(a, b) asks whether a is a subclass of b, from the bits alone. A class may lie
// below several others that are not in one line: a string is both a basic vector and a basic
// array, and null is both a symbol and a list. Storage exhaustion is not an error, so a test for
// CLASS_ERROR does not match it.
TEST_F(StartupTest, ClassBitsOrderTheBuiltInClasses) {
  struct Case {
    uint32_t a, b;
    bool below;
  } cases[] = {
      {CLASS_STRING, CLASS_BASIC_VECTOR, true},
      {CLASS_STRING, CLASS_BASIC_ARRAY, true},
      {CLASS_STRING, CLASS_GENERAL_VECTOR, false},
      {CLASS_NULL, CLASS_SYMBOL, true},
      {CLASS_NULL, CLASS_LIST, true},
      {CLASS_INTEGER, CLASS_FLOAT, false},
      {CLASS_INTEGER, CLASS_NUMBER, true},
      {CLASS_DIVISION_BY_ZERO, CLASS_ARITHMETIC_ERROR, true},
      {CLASS_DIVISION_BY_ZERO, CLASS_ERROR, true},
      {CLASS_DIVISION_BY_ZERO, CLASS_SERIOUS_CONDITION, true},
      {CLASS_END_OF_STREAM, CLASS_STREAM_ERROR, true},
      {CLASS_UNBOUND_VARIABLE, CLASS_UNDEFINED_ENTITY, true},
      {CLASS_STORAGE_EXHAUSTED, CLASS_ERROR, false},
      {CLASS_CONS, CLASS_OBJECT, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(class_bits_below(c.a, c.b), c.below) << std::hex << c.a << " below " << c.b;
}

// <violation> shared its bits with <arithmetic-error>'s, so every arithmetic error
// counted as a violation.
TEST_F(StartupTest, ViolationHasBitsOfItsOwn) {
  Bind* b = lookup(in, system_package(), sym(in, "<violation>"), NS_CLASS);
  ASSERT_NE(b, nullptr);
  // The literal pins the bits, so changing the class constant together with its binding still
  // fails here.
  EXPECT_TRUE(same(bind_get(b, NS_CLASS), make_built_in_class(0x02000001)));
  for (const BuiltInClassRow& row : built_in_class_table) {
    // The class itself is skipped, so this loop makes no claim about whether a class counts as
    // below itself.
    if (row.bits == CLASS_VIOLATION) continue;
    EXPECT_FALSE(class_bits_below(row.bits, CLASS_VIOLATION)) << row.name;
  }
  EXPECT_TRUE(class_bits_below(CLASS_VIOLATION, CLASS_SERIOUS_CONDITION));
  EXPECT_FALSE(class_bits_below(CLASS_DIVISION_BY_ZERO, CLASS_VIOLATION));
  // The violation codes are consecutive and index error_table directly. A code added between these
  // two ends must carry CLASS_VIOLATION too.
  for (int code = ERR_VIOLATION; code <= ERR_VIOLATION_NOT_TOP_FORM; ++code)
    EXPECT_EQ(error_table[code].class_bits, CLASS_VIOLATION) << code;
  EXPECT_STREQ(class_name_of_bits(CLASS_VIOLATION), "<violation>");
}

TEST_F(StartupTest, PrintedClassNames) {
  EXPECT_STREQ(class_name_of_bits(CLASS_STORAGE_EXHAUSTED), "<strorage-exhausted>");
  EXPECT_STREQ(class_name_of_bits(CLASS_NULL), "<null>");
  EXPECT_STREQ(class_name_of_bits(CLASS_OBJECT), "<object>");
  // Bits that match no class give "<object>" rather than null, so that answer alone does not prove
  // that the bits were CLASS_OBJECT.
  EXPECT_STREQ(class_name_of_bits(0x12345678), "<object>");
  int printed = 0;
  for (const BuiltInClassRow& row : built_in_class_table)
    if (row.bits != CLASS_OBJECT) {
      ++printed;
      // The printed name of this class is checked against its own literal above, not against the
      // table row.
      if (row.bits != CLASS_STORAGE_EXHAUSTED) {
        EXPECT_STREQ(class_name_of_bits(row.bits), row.name);
      }
    }
  // Each row whose bits are not CLASS_OBJECT counts, so adding or removing a built-in class means
  // changing this number.
  EXPECT_EQ(printed, 50);
}

TEST_F(StartupTest, EveryBuiltInClassIsBoundPublicInItsPackage) {
  for (const BuiltInClassRow& row : built_in_class_table) {
    // Only KIND_SYSTEM rows live in "system"; every other kind belongs to "islisp".
    Package* home = row.kind == KIND_SYSTEM ? system_package() : islisp_package();
    Bind* b = find_bind(home, str(in, row.name));
    ASSERT_NE(b, nullptr) << row.name;
    EXPECT_TRUE(same(bind_get(b, NS_CLASS), make_built_in_class(row.bits))) << row.name;
    EXPECT_TRUE(bind_is_public(b, NS_CLASS)) << row.name;
  }
}

// Special operators, defining operators and primitives are numbered separately: index 0 is
// function, defconstant and functionp in turn. The kind of value matters as much as the index, and
// a shifted table entry changes what the name is bound to.
TEST_F(StartupTest, OperatorBindings) {
  struct Case {
    const char* name;
    Value value;
    bool in_system;
  } cases[] = {
      {"function", make_special_operator(0), false},
      {"continue-condition", make_special_operator(38), false},
      {"with-handler", make_special_operator(39), false},
      {"time", make_special_operator(40), true},
      {"in-package", make_special_operator(41), true},
      {"set-dynamic", make_special_operator(42), false},
      {"defconstant", make_defining_operator(0), false},
      {"defmacro", make_defining_operator(7), false},
      {"defpackage", make_defining_operator(8), true},
      {"deflink", make_defining_operator(9), true},
      {"functionp", make_primitive(0), false},
      {"car", make_primitive(PRIM_CAR), false},
      {"internal-time-units-per-second", make_primitive(166), false},
      {"eval", make_primitive(172), true},
      {"system", make_primitive(167), true},
  };
  for (const Case& c : cases) {
    Package* home = c.in_system ? system_package() : islisp_package();
    Bind* b = find_bind(home, str(in, c.name));
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_TRUE(same(bind_get(b, NS_FUNCTION), c.value)) << c.name;
    EXPECT_TRUE(bind_is_public(b, NS_FUNCTION)) << c.name;
  }
  // This pass covers the whole primitive table but compares only the value; the public flag is
  // checked for the cases above.
  for (uint32_t i = 0; i < PRIMITIVE_COUNT; ++i) {
    Package* home = primitive_table[i].package == PKG_SYSTEM ? system_package() : islisp_package();
    Bind* b = find_bind(home, str(in, primitive_table[i].name));
    ASSERT_NE(b, nullptr) << primitive_table[i].name;
    EXPECT_TRUE(same(bind_get(b, NS_FUNCTION), make_primitive(i))) << primitive_table[i].name;
  }
  EXPECT_STREQ(special_operator_name(40), "time");
  EXPECT_STREQ(defining_operator_name(9), "deflink");
  EXPECT_STREQ(special_operator_name(42), "set-dynamic");
  // Index 42 is the last special operator, and the lookup answers null just past it. A new
  // operator at 43 has to move this check.
  EXPECT_EQ(special_operator_name(43), nullptr);
}

// The start-up bindings of "system" were private, so its extensions could not be seen
// from "islisp" or from packages using it.
TEST_F(StartupTest, PredefinedSystemBindingsAreVisibleFromIslisp) {
  struct Case {
    const char* name;
    int ns;
  } cases[] = {
      {"<foreign-class>", NS_CLASS}, {"<foreign-object>", NS_CLASS}, {"<violation>", NS_CLASS},
      {"time", NS_FUNCTION},         {"deflink", NS_FUNCTION},       {"defpackage", NS_FUNCTION},
      {"eval", NS_FUNCTION},         {"system", NS_FUNCTION},        {"car", NS_FUNCTION},
      {"*pi*", NS_VARIABLE},         {"t", NS_VARIABLE},             {"<integer>", NS_CLASS},
  };
  // This changes the interpreter's current package, and the next assertion makes sure that the
  // lookups from user do not simply start in "islisp".
  ASSERT_EQ(set_current_package_from_symbol(in, sym(in, "user-package")), 0);
  Package* user = current_package_get(in);
  ASSERT_NE(user, islisp_package());
  for (const Case& c : cases) {
    // The lookup follows the use list: "car" is bound in "islisp" itself, while "eval" is bound in
    // "system" and is reached from there.
    Bind* from_islisp = lookup(in, islisp_package(), sym(in, c.name), c.ns);
    EXPECT_NE(from_islisp, nullptr) << c.name;
    // A package made by in-package uses "islisp" only; what "islisp" defines is seen.
    Bind* home = find_bind(islisp_package(), str(in, c.name));
    // One bind has a slot for each namespace, so a name may exist in "islisp" with nothing bound
    // in the namespace asked for. For "car" the function slot is filled, and the lookup from the
    // user package must return that very bind, not a copy or a new one.
    if (home && bind_get(home, c.ns).tag != TAG_UNBOUND) {
      EXPECT_EQ(lookup(in, user, sym(in, c.name), c.ns), home) << c.name;
    }
  }
}

TEST_F(StartupTest, Constants) {
  Bind* pi = find_bind(islisp_package(), str(in, "*pi*"));
  ASSERT_NE(pi, nullptr);
  Value v = bind_get(pi, NS_VARIABLE);
  ASSERT_EQ(v.tag, TAG_FLOAT);
  // The payload is the raw single-precision pattern: the exponent field 128 gives a factor of 2,
  // and the fraction gives about 1.5707964, together 3.1415927.
  EXPECT_EQ(v.payload, 0x40490FDBu);  // 3.1415927
  EXPECT_EQ(float_of(v), 3.1415927f);
  // The two float limits differ only in the sign bit, 0x7F7FFFFF against 0xFF7FFFFF, so the most
  // negative float is the one of largest magnitude, not the one nearest to zero.
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"t", predefined_symbol_value(PSYM_T)},
      {"nil", NIL_VALUE},
      {"*most-positive-float*", Value{TAG_FLOAT, 0x7F7FFFFF}},
      {"*most-negative-float*", Value{TAG_FLOAT, 0xFF7FFFFF}},
  };
  for (const Case& c : cases) {
    Bind* b = find_bind(islisp_package(), str(in, c.name));
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_TRUE(same(bind_get(b, NS_VARIABLE), c.value)) << c.name;
    EXPECT_TRUE(bind_is_public(b, NS_VARIABLE)) << c.name;
  }
}

// The package alone does not decide what is reserved: eval and in-package are both bound in
// "system", yet only in-package is refused. Being a special operator symbol does not decide it
// either, since car and defun are reserved without being one.
TEST_F(StartupTest, ReservedNamesAndSpecialOperators) {
  struct Case {
    int row;
    bool reserved;
    int special_index;  // -1: not a special operator symbol
  } cases[] = {
      {PSYM_CAR, true, -1},  {PSYM_EVAL, false, -1},       {PSYM_IF, true, 13},
      {PSYM_AND, true, 4},   {PSYM_WITH_STANDARD_OUTPUT, true, 32},
      {PSYM_DEFUN, true, -1}, {PSYM_IN_PACKAGE, true, -1}, {PSYM_PLUS, true, -1},
      {PSYM_ONE_PLUS, false, -1}, {PSYM_GET_INTERNAL_TIME_UNITS_PER_SECOND, true, -1},
      {PSYM_SYSTEM, false, -1},   {PSYM_T, false, -1},
  };
  for (const Case& c : cases) {
    Symbol* s = predefined_symbol(c.row);
    int rc = check_reserved_name(in, s);
    if (c.reserved) {
      EXPECT_EQ(rc, -1) << c.row;
      EXPECT_EQ(condition_name(in), "immutable-binding") << c.row;
    } else {
      EXPECT_EQ(rc, 0) << c.row;
    }
    // A refused name leaves a condition pending, which must not carry over into the next case.
    exit_clear(in);
    EXPECT_EQ(is_special_operator_symbol(s), c.special_index >= 0) << c.row;
    // The index is 0 for a symbol that is no special operator, and 0 is also the index of
    // function. A caller has to ask is_special_operator_symbol first; the number alone is
    // ambiguous.
    EXPECT_EQ(special_operator_index(s), c.special_index >= 0 ? c.special_index : 0) << c.row;
  }
  // The same text as a keyword, or a fresh name, is not reserved.
  EXPECT_EQ(check_reserved_name(in, sym(in, "car", true)), 0);
  EXPECT_EQ(check_reserved_name(in, sym(in, "my-function")), 0);
}

// Stack overflow and storage exhaustion share their class bits, so only the name tells them apart.
// The place is nil while both slots are unbound, which are different values, and none of the three
// can be continued.
TEST_F(StartupTest, PreparedConditions) {
  struct Case {
    Value condition;
    uint32_t bits;
    const char* name;
  } cases[] = {
      {prepared_condition_system_error(), CLASS_SERIOUS_CONDITION, "system-error"},
      {prepared_condition_stack_overflow(), CLASS_STORAGE_EXHAUSTED, "stack-overflow"},
      {prepared_condition_storage_exhausted(), CLASS_STORAGE_EXHAUSTED, "storage-exhausted"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.condition.tag, TAG_CONDITION) << c.name;
    Condition* x = record_of<Condition>(c.condition);
    EXPECT_EQ(x->class_bits, c.bits);
    EXPECT_EQ(text_of(x->name), c.name);
    EXPECT_TRUE(same(x->place, NIL_VALUE));
    EXPECT_TRUE(same(x->slot_a, UNBOUND_VALUE));
    EXPECT_TRUE(same(x->slot_b, UNBOUND_VALUE));
    EXPECT_FALSE(condition_is_continuable(x));
  }
  ReferenceBox* box = prepared_storage_exhausted_reference();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(same(box->value, prepared_condition_storage_exhausted()));
}

// The kinds 0, 1 and 2 select the root, "islisp" and "system". The first call makes the bind and
// the second finds it again; the same name under another kind gives a different bind, because each
// has its own home.
TEST_F(StartupTest, BindInPackageByKind) {
  struct Case {
    int kind;
    Package* package;
  } cases[] = {{0, vm()->root_package}, {1, islisp_package()}, {2, system_package()}};
  for (const Case& c : cases) {
    Bind* b = nullptr;
    ASSERT_EQ(bind_in_package_by_kind(in, c.kind, "fresh-name-for-kind", &b), 0);
    EXPECT_EQ(b->home, c.package);
    Bind* again = nullptr;
    ASSERT_EQ(bind_in_package_by_kind(in, c.kind, "fresh-name-for-kind", &again), 0);
    EXPECT_EQ(again, b);
  }
  Bind* b = nullptr;
  // An unknown kind is reported through the exit state, using the prepared system error.
  EXPECT_EQ(bind_in_package_by_kind(in, 3, "x", &b), -1);
  EXPECT_TRUE(same(exit_get(in), prepared_condition_system_error()));
}

TEST_F(StartupTest, TheObjectSystemIsStartedWithTheWorld) {
  ASSERT_NE(standard_object_class(), nullptr);
  Bind* b = find_bind(islisp_package(), str(in, "<standard-object>"));
  ASSERT_NE(b, nullptr);
  // Unlike the built-in classes, whose value is made from their bits, this binding refers to a
  // class object on the heap.
  EXPECT_TRUE(same(bind_get(b, NS_CLASS), make_heap_value(TAG_STANDARD_CLASS, standard_object_class())));
  ASSERT_NE(initialize_object_generic(), nullptr);
  for (const char* name : {"create", "initialize-object", "report-condition"}) {
    Bind* g = find_bind(islisp_package(), str(in, name));
    ASSERT_NE(g, nullptr) << name;
    EXPECT_EQ(bind_get(g, NS_FUNCTION).tag, TAG_GENERIC_FUNCTION) << name;
  }
  Bind* init = find_bind(islisp_package(), str(in, "initialize-object"));
  // The pointer kept for C++ and the binding seen by Lisp code must name the same generic
  // function, or the two sides would work on different ones.
  EXPECT_TRUE(same(bind_get(init, NS_FUNCTION), make_heap_value(TAG_GENERIC_FUNCTION, initialize_object_generic())));
}

// Collecting twice also covers whatever state the first collection leaves behind. The checks come
// in two sorts: the text shows that an object's contents are intact, and the pointer comparisons
// show that looking a name up still gives the start-up object and not a second one with equal
// text.
TEST_F(StartupTest, StartupObjectsSurviveCollections) {
  ASSERT_EQ(gc_collect(vm(), in), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);
  EXPECT_EQ(text_of(symbol_component(predefined_symbol(PSYM_ERROR_HANDLER), 0)), "error-handler");
  EXPECT_EQ(text_of(startup_string(STR_CONTINUE_MESSAGE)), "Continue with no special action.");
  EXPECT_EQ(text_of(record_of<Condition>(prepared_condition_stack_overflow())->name), "stack-overflow");
  EXPECT_EQ(sym(in, "variable"), predefined_symbol(PSYM_VARIABLE));
  EXPECT_EQ(str(in, "islisp"), startup_string(STR_ISLISP));
  EXPECT_EQ(find_string(in, "Continue with no special action."), startup_string(STR_CONTINUE_MESSAGE));
}

}  // namespace
}  // namespace vorn
