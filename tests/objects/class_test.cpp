// Classes, the subclass test, class ranks, defclass and slot values.
#include "objects/class.h"

#include "core/class_bits.h"
#include "core/heap.h"
#include "ffi/foreign.h"
#include "objects_fixture.h"

namespace vorn {
namespace {

using ClassTest = ObjectsTest;

// Wraps a class-bit constant as a class value, so the tests can pass a CLASS_ constant wherever
// the functions under test take a class.
Value bits(uint32_t b) { return make_built_in_class(b); }

TEST_F(ClassTest, ClassOfImmediatesAndRecords) {
  Value cond;
  ASSERT_EQ(make_condition(in, CLASS_DOMAIN_ERROR, nullptr, UNBOUND_VALUE, UNBOUND_VALUE, NIL_VALUE, UNBOUND_VALUE, &cond), 0);
  // The condition is kept on the interpreter's stack and named by its depth, because the calls
  // that fill the table below may allocate. The row reads it back with At.
  uint32_t cond_depth = Keep(cond);
  Bind* bind;
  ASSERT_EQ(bind_in_package_by_kind(in, 1, "car", &bind), 0);
  // Each row pairs a value with the class bits expected for it. A class is a value too: the bits
  // for <integer> have the class <built-in-class>, while those for <foreign-object> have
  // <foreign-class> and the standard object has <standard-class>. Nil must give CLASS_NULL, not
  // CLASS_SYMBOL, and an internal bind falls back to CLASS_OBJECT.
  struct Row {
    Value v;
    uint32_t expected;
  } rows[] = {
      {NIL_VALUE, CLASS_NULL},
      {make_integer(5), CLASS_INTEGER},
      {make_float(1.5f), CLASS_FLOAT},
      {make_character('a'), CLASS_CHARACTER},
      {bits(CLASS_INTEGER), CLASS_BUILT_IN_CLASS},
      {bits(CLASS_FOREIGN_OBJECT), CLASS_FOREIGN_CLASS},
      {make_special_operator(3), CLASS_SPECIAL_OPERATOR},
      {make_defining_operator(1), CLASS_DEFINING_OPERATOR},
      {make_primitive(7), CLASS_PRIMITIVE_FUNCTION},
      {Sym("foo"), CLASS_SYMBOL},
      {package_value(islisp_package()), CLASS_PACKAGE},
      {At(cond_depth), CLASS_DOMAIN_ERROR},
      {bind_value(bind), CLASS_OBJECT},
      {standard_object_value(), CLASS_STANDARD_CLASS},
  };
  // For all these values class_of answers with a built-in class whose payload is the bit word, so
  // tag and payload are compared separately. The value's own tag is printed to tell which row
  // failed.
  for (const Row& r : rows) {
    Value c = class_of(r.v);
    EXPECT_EQ(c.tag, TAG_BUILT_IN_CLASS) << "tag " << r.v.tag;
    EXPECT_EQ(c.payload, r.expected) << "tag " << r.v.tag;
  }
  uint32_t cons_depth = Push("(a b)");
  EXPECT_EQ(class_of(At(cons_depth)).payload, CLASS_CONS);

  // For an instance of a defclass class, class_of gives the class record bound to the name, not a
  // word of bits, hence the comparison by identity.
  MustDefclass("(defclass point () ())");
  uint32_t i = NewInstance("point");
  EXPECT_TRUE(value_same(class_of(At(i)), ClassNamed("point")));
}

// The rows cover both directions of the test: <null> lies below both <symbol> and <list>, so the
// built-in classes do not form a simple tree, and siblings such as <integer> and <float> are not
// below each other. A failing row prints its class bits in hexadecimal.
TEST_F(ClassTest, BuiltInSubclassesAreBitInclusion) {
  struct Row {
    uint32_t a, s;
    bool expected;
  } rows[] = {
      {CLASS_STRING, CLASS_BASIC_VECTOR, true},   {CLASS_STRING, CLASS_GENERAL_VECTOR, false},
      {CLASS_NULL, CLASS_SYMBOL, true},           {CLASS_NULL, CLASS_LIST, true},
      {CLASS_INTEGER, CLASS_FLOAT, false},        {CLASS_DIVISION_BY_ZERO, CLASS_ERROR, true},
      {CLASS_INTEGER, CLASS_OBJECT, true},        {CLASS_ARITHMETIC_ERROR, CLASS_VIOLATION, false},
  };
  for (const Row& r : rows) EXPECT_EQ(subclass_test(in, bits(r.a), bits(r.s)), r.expected) << std::hex << r.a;
}

TEST_F(ClassTest, StandardSubclassesFollowSuperclassNames) {
  // b is defined before its superclass a exists; the test sees a once it is defined.
  MustDefclass("(defclass b (a) ())");
  MustDefclass("(defclass c (b) ())");
  // The name a has no class yet, so its symbol stands in for the class. The chain from c ends at
  // the undefined superclass, and the answer is a plain false.
  EXPECT_FALSE(subclass_test(in, ClassNamed("c"), Sym("a")));
  MustDefclass("(defclass a () ())");
  // Neither b nor c is defined again after a appears, so a true answer below means that the
  // superclass is looked up through its name at the time of the test, not fixed when b was
  // defined.
  Value a = ClassNamed("a"), c = ClassNamed("c");
  EXPECT_TRUE(subclass_test(in, c, a));
  EXPECT_FALSE(subclass_test(in, a, c));
  EXPECT_TRUE(subclass_test(in, c, standard_object_value()));
  EXPECT_TRUE(subclass_test(in, c, bits(CLASS_OBJECT)));
  // <standard-class> is the class of c, not an ancestor of it, so the subclass test must say no.
  EXPECT_FALSE(subclass_test(in, c, bits(CLASS_STANDARD_CLASS)));
  EXPECT_FALSE(subclass_test(in, bits(CLASS_INTEGER), a));
  uint32_t i = NewInstance("c");
  EXPECT_TRUE(instance_of_class(in, At(i), a));
  EXPECT_TRUE(instance_of_class(in, At(i), ClassNamed("c")));
  EXPECT_FALSE(instance_of_class(in, make_integer(1), a));
}

// Returns the rank of s as seen from a. A rank of -1 means that a is not below s and is still a
// successful call, which is why the return code must be 0 even then. Starting from -2 makes a call
// that never writes its result show up as neither a rank nor -1.
int32_t rank(Interp* in, Value a, Value s) {
  int32_t r = -2;
  EXPECT_EQ(class_rank(in, a, s, &r), 0);
  return r;
}

// Ranks grow towards the class itself: <object> is 0, and for <integer>, <number> is 1 and
// <integer> is 2. <null> has two lines of ancestors, and the ranks 2 for <symbol> and 1 for <list>
// keep them from tying.
TEST_F(ClassTest, BuiltInRanks) {
  EXPECT_EQ(rank(in, bits(CLASS_NULL), bits(CLASS_SYMBOL)), 2);
  EXPECT_EQ(rank(in, bits(CLASS_NULL), bits(CLASS_LIST)), 1);
  EXPECT_EQ(rank(in, bits(CLASS_NULL), bits(CLASS_NULL)), 3);
  EXPECT_EQ(rank(in, bits(CLASS_INTEGER), bits(CLASS_NUMBER)), 1);
  EXPECT_EQ(rank(in, bits(CLASS_INTEGER), bits(CLASS_INTEGER)), 2);
  EXPECT_EQ(rank(in, bits(CLASS_STRING), bits(CLASS_BASIC_VECTOR)), 2);
  EXPECT_EQ(rank(in, bits(CLASS_UNDEFINED_FUNCTION), bits(CLASS_UNDEFINED_FUNCTION)), 5);
  EXPECT_EQ(rank(in, bits(CLASS_INTEGER), bits(CLASS_FLOAT)), -1);
  EXPECT_EQ(rank(in, bits(CLASS_INTEGER), bits(CLASS_OBJECT)), 0);
}

// With superclasses (b c), the order must be d above b above c, although b and c are both direct
// superclasses. Only the order is checked for these, while the fixed ends are exact:
// <standard-object> is 1 and <object> is 0.
TEST_F(ClassTest, LeftmostSuperclassRanksHighest) {
  MustDefclass("(defclass b () ())");
  MustDefclass("(defclass c () ())");
  MustDefclass("(defclass d (b c) ())");
  Value d = ClassNamed("d");
  int32_t rb = rank(in, d, ClassNamed("b"));
  int32_t rc = rank(in, d, ClassNamed("c"));
  int32_t rd = rank(in, d, d);
  EXPECT_GT(rb, rc);
  EXPECT_GT(rd, rb);
  EXPECT_EQ(rank(in, d, standard_object_value()), 1);
  EXPECT_EQ(rank(in, d, bits(CLASS_OBJECT)), 0);
  EXPECT_EQ(rank(in, d, bits(CLASS_STANDARD_CLASS)), -1);
  MustDefclass("(defclass other () ())");
  EXPECT_EQ(rank(in, d, ClassNamed("other")), -1);
}

TEST_F(ClassTest, DeeperAncestorsRankLower) {
  MustDefclass("(defclass a () ())");
  MustDefclass("(defclass b (a) ())");
  MustDefclass("(defclass c (b) ())");
  Value c = ClassNamed("c");
  EXPECT_LT(rank(in, c, ClassNamed("a")), rank(in, c, ClassNamed("b")));
  EXPECT_LT(rank(in, c, ClassNamed("b")), rank(in, c, c));
  // Rank 1 belongs to <standard-object>, so even the farthest user-defined ancestor has to lie
  // above it.
  EXPECT_GT(rank(in, c, ClassNamed("a")), 1);
}

// Two foreign classes, f2 below f1 below <foreign-object>, and an object of f2.
struct ForeignChain {
  // Stack depths, not values: read them with At or stack_slot after the chain has been built.
  uint32_t f1, f2, object;
};

// Builds the chain by hand, without defclass. Each record is pushed before the next allocation, so
// that a collection started by that allocation finds it, and links are read back from the stack
// slot rather than from the earlier pointer.
ForeignChain make_foreign_chain(Interp* in) {
  ForeignChain c{};
  auto* f1 = static_cast<ForeignClass*>(alloc_record(in, TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false));
  // The depth is taken before the push, so one is added: at depth 10 the record lands in slot 11.
  c.f1 = stack_depth(in) + 1;
  EXPECT_EQ(stack_push(in, make_heap_value(TAG_FOREIGN_CLASS, f1)), 0);
  auto* f2 = static_cast<ForeignClass*>(alloc_record(in, TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false));
  f2->superclass = record_of<ForeignClass>(*stack_slot(in, c.f1));
  c.f2 = stack_depth(in) + 1;
  EXPECT_EQ(stack_push(in, make_heap_value(TAG_FOREIGN_CLASS, f2)), 0);
  auto* o = static_cast<ForeignObject*>(alloc_record(in, TAG_FOREIGN_OBJECT, sizeof(ForeignObject), 0, false));
  o->size_words = heap_request_words(sizeof(ForeignObject));
  o->cls = record_of<ForeignClass>(*stack_slot(in, c.f2));
  c.object = stack_depth(in) + 1;
  EXPECT_EQ(stack_push(in, make_heap_value(TAG_FOREIGN_OBJECT, o)), 0);
  return c;
}

TEST_F(ClassTest, ForeignClassesLieBelowForeignObject) {
  ForeignChain c = make_foreign_chain(in);
  Value f1 = At(c.f1), f2 = At(c.f2);
  // As with standard classes, class_of gives the object's own class record, here f2, and not the
  // general CLASS_FOREIGN_OBJECT bits.
  EXPECT_TRUE(value_same(class_of(At(c.object)), f2));
  EXPECT_TRUE(subclass_test(in, f2, f1));
  EXPECT_FALSE(subclass_test(in, f1, f2));
  EXPECT_TRUE(subclass_test(in, f2, bits(CLASS_FOREIGN_OBJECT)));
  EXPECT_TRUE(instance_of_class(in, At(c.object), bits(CLASS_OBJECT)));
  EXPECT_TRUE(instance_of_class(in, At(c.object), bits(CLASS_FOREIGN_OBJECT)));
  EXPECT_FALSE(instance_of_class(in, At(c.object), standard_object_value()));
  // Ranks by depth below <foreign-object>.
  EXPECT_EQ(rank(in, f2, bits(CLASS_OBJECT)), 0);
  // Counting up from <object> at 0, <foreign-object> is 1, f1 is 2 and f2 itself is 3. The reverse
  // question, f2 as seen from f1, gives -1.
  EXPECT_EQ(rank(in, f2, bits(CLASS_FOREIGN_OBJECT)), 1);
  EXPECT_EQ(rank(in, f2, f1), 2);
  EXPECT_EQ(rank(in, f2, f2), 3);
  EXPECT_EQ(rank(in, f1, f2), -1);
  EXPECT_EQ(rank(in, f2, bits(CLASS_INTEGER)), -1);
}

TEST_F(ClassTest, ClassThatIsItsOwnAncestorIsRefused) {
  EXPECT_EQ(Defclass("(defclass self (self) ())"), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  // The refusal must come before the name is bound, so self still has no class.
  EXPECT_EQ(ClassNamed("self").tag, TAG_UNBOUND);

  MustDefclass("(defclass a () ())");
  MustDefclass("(defclass b (a) ())");
  Value old_a = ClassNamed("a");
  // b already names a as its superclass, so this would close the loop a, b, a. The reader ax is
  // there only to show whether a refused definition leaves an accessor behind.
  EXPECT_EQ(Defclass("(defclass a (b) ((x :initarg x :reader ax)))"), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  // Nothing of the refused definition remains: the old class is bound and valid, and
  // its slot options made no accessor.
  EXPECT_TRUE(value_same(ClassNamed("a"), old_a));
  EXPECT_EQ(record_of<StandardClass>(old_a)->header & CLASS_INVALID, 0u);
  EXPECT_EQ(GenericNamed("ax"), nullptr);
  // b finds its superclass by name, so it must still reach the old class after the refusal.
  EXPECT_TRUE(subclass_test(in, ClassNamed("b"), old_a));
}

// A cycle that no defclass could make: a superclass name rebound behind defclass's
// back. Every walk reports it instead of recursing without end.
TEST_F(ClassTest, SuperclassCycleMadeBehindDefclassIsReported) {
  MustDefclass("(defclass p () ((x :accessor px)))");
  MustDefclass("(defclass q (p) ())");
  // The list (q) is only a first filling for this stack slot. Superclasses are held as references
  // to bindings, so the symbol is resolved and a list with the resolved reference is stored over
  // it, which keeps the new list on the stack during the next allocation.
  uint32_t q_refs = Push("(q)");
  BindList* ref;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(car(At(q_refs))), &ref), 0);
  Value refs;
  ASSERT_EQ(make_cons(in, bind_list_value(ref), NIL_VALUE, &refs), 0);
  *stack_slot(in, q_refs) = refs;
  Value looped;
  // Makes a class record named p with superclass q but binds nothing, so the check for cycles in
  // defclass is not involved.
  ASSERT_EQ(make_standard_class(in, record_of<Symbol>(Sym("p")), At(q_refs), 0, false, &looped), 0);
  uint32_t looped_depth = Keep(looped);
  Bind* p_bind;
  ASSERT_EQ(find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(Sym("p")), 0), &p_bind), 0);
  // Puts the new record in p's class binding. q still refers to p by name, so its ancestors now
  // run q, p, q and so on.
  bind_set(p_bind, NS_CLASS, At(looped_depth));

  Value q = ClassNamed("q");
  // subclass_test has only a truth value to return, so on the cycle it answers false.
  // subclass_check below returns -1 for the same question and leaves an invalid-class error.
  EXPECT_FALSE(subclass_test(in, q, bits(CLASS_INTEGER)));
  MustDefclass("(defclass unrelated () ())");
  EXPECT_FALSE(subclass_test(in, q, ClassNamed("unrelated")));
  bool below;
  EXPECT_EQ(subclass_check(in, q, ClassNamed("unrelated"), &below), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  int32_t r;
  EXPECT_EQ(class_rank(in, q, ClassNamed("unrelated"), &r), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  uint32_t i = NewInstance("q");
  // No slot declares an accessor called nothing, so the search cannot stop early and has to follow
  // the superclasses into the cycle.
  EXPECT_EQ(slot_store_via_accessor(in, At(i), Sym("nothing"), make_integer(1)), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  uint32_t initargs = Push("()");
  // Slot initialization walks the superclasses as well, so it meets the cycle even with an empty
  // list of initargs.
  EXPECT_EQ(initialize_slots(in, q, At(i), At(initargs)), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
}

TEST_F(ClassTest, SlotRecordsOnlyForSpecificationsWithOptions) {
  MustDefclass("(defclass a () ((x :initarg :x :initarg x2) y (z)))");
  auto* c = record_of<StandardClass>(ClassNamed("a"), TAG_STANDARD_CLASS);
  // Only x has options. Neither the bare y nor the option-less (z) gets a record, so the count is
  // 1, not 3.
  ASSERT_EQ(c->slot_count, 1u);
  Slot* x = class_slots(c)[0];
  EXPECT_TRUE(value_same(symbol_value(x->name), Sym("x")));
  // The last initarg given comes first.
  ASSERT_NE(x->initargs, nullptr);
  EXPECT_TRUE(value_same(cons_car(x->initargs), Sym("x2")));
  EXPECT_TRUE(value_same(car(cons_cdr(x->initargs)), Sym(":x")));
  EXPECT_EQ(x->initform, nullptr);
  // A slot without a record is still settable, and then bound.
  uint32_t i = NewInstance("a");
  EXPECT_EQ(SlotOf(i, "y").tag, TAG_UNBOUND);
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("y")), make_integer(1)), 0);
  EXPECT_TRUE(value_same(SlotOf(i, "y"), make_integer(1)));
}

TEST_F(ClassTest, RedefinitionInvalidatesTheOldRecord) {
  MustDefclass("(defclass a () ())");
  // The old record is kept on the stack because after the redefinition the name leads to the new
  // one.
  uint32_t old_depth = Keep(ClassNamed("a"));
  uint32_t i = NewInstance("a");
  MustDefclass("(defclass a () ())");
  EXPECT_NE(record_of<StandardClass>(At(old_depth))->header & CLASS_INVALID, 0u);
  EXPECT_EQ(record_of<StandardClass>(ClassNamed("a"))->header & CLASS_INVALID, 0u);
  EXPECT_FALSE(value_same(ClassNamed("a"), At(old_depth)));
  // The instance still belongs to the old record, so it is not an instance of the class that now
  // has the name.
  EXPECT_FALSE(instance_of_class(in, At(i), ClassNamed("a")));
}

TEST_F(ClassTest, DefclassCountsClassDefinitions) {
  uint32_t before = vm()->class_generation;
  MustDefclass("(defclass a () ())");
  MustDefclass("(defclass b () ())");
  EXPECT_EQ(vm()->class_generation, before + 2);
  // A refused definition must leave the counter alone: it stays at before + 2 after two successes
  // and one failure.
  EXPECT_EQ(Defclass("(defclass 5 () ())"), -1);
  ErrorName();
  EXPECT_EQ(vm()->class_generation, before + 2);
}

TEST_F(ClassTest, DefclassErrors) {
  // Each form must be refused with exactly this error name. Close cases are kept apart: no
  // arguments at all is an arity error but a missing part is a syntax error, and a dotted list has
  // its own error. The last three rows try to rebind names that are already taken by built-in
  // definitions.
  struct Row {
    const char* form;
    const char* error;
  } rows[] = {
      {"(defclass)", "arity-error"},
      {"(defclass 5 () ())", "domain-error"},
      {"(defclass a:b () ())", "pacakge-qualifier"},
      {"(defclass a :protected () ())", "violation : syntax-error"},
      {"(defclass a)", "violation : syntax-error"},
      {"(defclass a ())", "violation : syntax-error"},
      {"(defclass a (b . c) ())", "violation : dot-list"},
      {"(defclass a (5) ())", "violation : syntax-error"},
      {"(defclass a () (5))", "violation : syntax-error"},
      {"(defclass a () ((x :initarg)))", "violation : syntax-error"},
      {"(defclass a () ((x :initarg . y)))", "violation : dot-list"},
      {"(defclass a () ((x :reader p:q)))", "pacakge-qualifier"},
      {"(defclass a () ((p:x :reader q)))", "pacakge-qualifier"},
      {"(defclass a () ((x :colour red)))", "violation : syntax-error"},
      {"(defclass a () () (:metaclass <integer>))", "violation : syntax-error"},
      {"(defclass a () () (:abstractp maybe))", "violation : syntax-error"},
      {"(defclass a () () (:abstractp t nil))", "violation : syntax-error"},
      {"(defclass a () () (5 t))", "violation"},
      {"(defclass a () () (:size 3))", "violation : syntax-error"},
      {"(defclass a () () . 5)", "violation : dot-list"},
      {"(defclass <integer> () ())", "immutable-binding"},
      {"(defclass <standard-object> () ())", "immutable-binding"},
      {"(defclass a () ((x :reader car)))", "immutable-binding"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Defclass(r.form), -1) << r.form;
    EXPECT_EQ(ErrorName(), r.error) << r.form;
  }
}

TEST_F(ClassTest, AbstractClassMakesNoInstance) {
  MustDefclass("(defclass shape () () (:abstractp t))");
  Value i;
  EXPECT_EQ(make_instance(in, ClassNamed("shape"), &i), -1);
  EXPECT_EQ(ErrorName(), "abstract-class");
  // A concrete class may stand below an abstract one: square gives its own :abstractp nil and can
  // be instantiated.
  MustDefclass("(defclass square (shape) () (:abstractp nil))");
  EXPECT_EQ(make_instance(in, ClassNamed("square"), &i), 0);
}

TEST_F(ClassTest, SetSlotValueReplacesTheFirstEntry) {
  MustDefclass("(defclass a () ())");
  uint32_t i = NewInstance("a");
  Symbol* x = record_of<Symbol>(Sym("x"));
  ASSERT_EQ(set_slot_value(in, At(i), x, make_integer(1)), 0);
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("y")), make_integer(2)), 0);
  // The second store to x must change its entry in place. The list goes from (x 1) to (y 2 x 1)
  // and then to (y 2 x 3); adding a new entry instead would give six elements and put x in front.
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("x")), make_integer(3)), 0);
  EXPECT_TRUE(value_same(SlotOf(i, "x"), make_integer(3)));
  EXPECT_TRUE(value_same(SlotOf(i, "y"), make_integer(2)));
  // The class lays out no slots: two extra entries, newest first: (y 2 x 3).
  EXPECT_EQ(list_length(cons_value(record_of<Instance>(At(i))->extra_slots)), 4u);
  EXPECT_TRUE(value_same(cons_car(record_of<Instance>(At(i))->extra_slots), Sym("y")));
}

// (setf (accessor obj) v) used to store under the accessor's own name, so the slot
// read by the accessor kept its old value.
TEST_F(ClassTest, AccessorStoreGoesIntoDeclaringSlot) {
  MustDefclass("(defclass point () ((x :initarg x :accessor point-x)))");
  MustDefclass("(defclass point3 (point) ((z :accessor point-z)))");
  uint32_t i = NewInstance("point3");
  // point-x is declared by the superclass point, so the store has to search beyond point3's own
  // slots to find that it means x.
  ASSERT_EQ(slot_store_via_accessor(in, At(i), Sym("point-x"), make_integer(7)), 0) << ErrorName();
  EXPECT_TRUE(value_same(SlotOf(i, "x"), make_integer(7)));
  // Nothing may be left under the accessor's own name.
  EXPECT_EQ(SlotOf(i, "point-x").tag, TAG_UNBOUND);
  // The same store for an accessor that the instance's own class declares.
  ASSERT_EQ(slot_store_via_accessor(in, At(i), Sym("point-z"), make_integer(8)), 0);
  EXPECT_TRUE(value_same(SlotOf(i, "z"), make_integer(8)));
  // No slot declares it: stored under the symbol.
  ASSERT_EQ(slot_store_via_accessor(in, At(i), Sym("colour"), make_integer(9)), 0);
  EXPECT_TRUE(value_same(SlotOf(i, "colour"), make_integer(9)));
  // Only instances have slots.
  EXPECT_EQ(slot_store_via_accessor(in, make_integer(1), Sym("point-x"), make_integer(1)), -1);
  EXPECT_TRUE(value_same(ErrorExpectedClass(), standard_object_value()));
  EXPECT_EQ(ErrorName(), "domain-error");
}

TEST_F(ClassTest, StandardDefclassReplacesForeignClass) {
  // The class record stays on the stack while the name and its bind are made.
  auto* f = static_cast<ForeignClass*>(alloc_record(in, TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(stack_push(in, make_heap_value(TAG_FOREIGN_CLASS, f)), 0);
  // Taken after the push, so this depth is already that of the class record, with nothing to add.
  uint32_t cls = stack_depth(in);
  Bind* b;
  uint32_t name = Push("handle");
  // The record is reached through its stack slot again, since Push may have allocated in between.
  record_of<ForeignClass>(At(cls))->name = record_of<Symbol>(At(name));
  ASSERT_EQ(find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(At(name)), 0), &b), 0);
  // Binds the foreign class to the name handle by hand, so that the defclass below meets a name
  // whose class is of another kind. It must succeed and leave a standard class there.
  bind_set(b, NS_CLASS, At(cls));
  MustDefclass("(defclass handle () ((x :initarg x)))");
  EXPECT_EQ(ClassNamed("handle").tag, TAG_STANDARD_CLASS);
}

TEST_F(ClassTest, PublicFlagOfTheClassBinding) {
  MustDefclass("(defclass pub :public () ())");
  MustDefclass("(defclass priv () ())");
  // find_bind only looks the name up, so the pointers are asserted before their flags are read.
  Bind* pub = find_bind(in->current_package, symbol_component(record_of<Symbol>(Sym("pub")), 0));
  Bind* priv = find_bind(in->current_package, symbol_component(record_of<Symbol>(Sym("priv")), 0));
  ASSERT_TRUE(pub && priv);
  // The flag is asked for in the class name space, which is the one that :public in defclass has
  // to mark.
  EXPECT_TRUE(bind_is_public(pub, NS_CLASS));
  EXPECT_FALSE(bind_is_public(priv, NS_CLASS));
}

}  // namespace
}  // namespace vorn
