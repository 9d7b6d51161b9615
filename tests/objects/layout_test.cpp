// Class layouts: where instances keep their slot values, the initialisation steps, and
// when a layout is made again.
#include "core/heap.h"
#include "objects/class.h"
#include "objects_fixture.h"
#include "types/string.h"

namespace vorn {
namespace {

using LayoutTest = ObjectsTest;

std::string symbol_text(Symbol* s) { return string_bytes(symbol_component(s, 0)); }

ClassLayout* LayoutOf(Interp* in, Value cls) {
  ClassLayout* l = nullptr;
  EXPECT_EQ(class_layout(in, cls, &l), 0);
  return l;
}

std::string Names(ClassLayout* l) {
  std::string s;
  for (uint32_t k = 0; k < l->slot_count; ++k) s += std::string(k ? " " : "") + symbol_text(layout_names(l)[k]);
  return s;
}

std::string Steps(ClassLayout* l) {
  std::string s;
  for (uint32_t k = 0; k < l->step_count; ++k)
    s += std::string(k ? " " : "") + symbol_text(layout_steps(l)[k].slot->name) + "@" +
         std::to_string(layout_steps(l)[k].index);
  return s;
}

TEST_F(LayoutTest, NamesInWalkOrderAndOneStepPerSlotRecord) {
  MustDefclass("(defclass left () ((a :initform 1) (shared :initform 2)))");
  MustDefclass("(defclass right () ((shared :initform 3) (b :initform 4)))");
  MustDefclass("(defclass both (left right) ((own :initform 5) (a :initarg a) bare))");
  ClassLayout* l = LayoutOf(in, ClassNamed("both"));
  ASSERT_NE(l, nullptr);
  // The class's own records first, then each superclass depth first; a name met again
  // keeps its first index; a slot named without options has no record and no place.
  EXPECT_EQ(Names(l), "own a shared b");
  EXPECT_EQ(Steps(l), "own@0 a@1 a@1 shared@2 shared@2 b@3");
  EXPECT_EQ(l->header & LAYOUT_INVALID_END, 0u);
}

TEST_F(LayoutTest, KeptWhileCurrentAndMadeAgainAfterADefinition) {
  MustDefclass("(defclass base () ((x :initform 1)))");
  MustDefclass("(defclass derived (base) ((y :initform 2)))");
  uint32_t derived = Keep(ClassNamed("derived"));
  ClassLayout* first = LayoutOf(in, At(derived));
  EXPECT_EQ(LayoutOf(in, At(derived)), first);
  uint32_t old = NewInstance("derived");
  EXPECT_EQ(record_of<Instance>(At(old))->layout.get(), first);
  EXPECT_EQ(record_of<Instance>(At(old))->value_count, 2u);

  // A new definition of the superclass: derived is laid out again, old instances keep
  // the layout they were made with.
  MustDefclass("(defclass base () ((x :initform 1) (z :initform 3)))");
  ClassLayout* second = LayoutOf(in, At(derived));
  EXPECT_NE(second, first);
  EXPECT_EQ(Names(second), "y x z");
  EXPECT_EQ(record_of<Instance>(At(old))->layout.get(), first);
  uint32_t fresh = NewInstance("derived");
  EXPECT_EQ(record_of<Instance>(At(fresh))->value_count, 3u);

  // Stores into a name the old layout lacks go to the instance's extra slots.
  ASSERT_EQ(set_slot_value(in, At(old), record_of<Symbol>(Sym("z")), make_integer(9)), 0);
  EXPECT_TRUE(value_same(SlotOf(old, "z"), make_integer(9)));
  EXPECT_NE(record_of<Instance>(At(old))->extra_slots, nullptr);
  ASSERT_EQ(set_slot_value(in, At(fresh), record_of<Symbol>(Sym("z")), make_integer(8)), 0);
  EXPECT_EQ(record_of<Instance>(At(fresh))->extra_slots, nullptr);
}

TEST_F(LayoutTest, MissingSuperclassEndsTheStepsWithInvalidClass) {
  MustDefclass("(defclass orphan (nowhere) ((o :initform 1)))");
  ClassLayout* l = LayoutOf(in, ClassNamed("orphan"));
  ASSERT_NE(l, nullptr);
  EXPECT_NE(l->header & LAYOUT_INVALID_END, 0u);
  EXPECT_EQ(Steps(l), "o@0");
  uint32_t i = NewInstance("orphan");
  uint32_t initargs = Push("()");
  EXPECT_EQ(initialize_slots(in, ClassNamed("orphan"), At(i), At(initargs)), -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  // The class's own slot was filled before the error.
  EXPECT_TRUE(value_same(SlotOf(i, "o"), make_integer(1)));
}

TEST_F(LayoutTest, InstanceValuesSurviveCollections) {
  MustDefclass("(defclass holder () ((a :initarg a) (b :initarg b)))");
  uint32_t i = NewInstance("holder");
  uint32_t list = Push("(1 2 3)");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("a")), At(list)), 0);
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("extra")), At(list)), 0);
  stack_pop(in);  // the list is reachable only through the instance now
  for (int k = 0; k < 3; ++k) ASSERT_EQ(gc_collect(vm(), in), 0);
  Value a = SlotOf(i, "a");
  ASSERT_EQ(a.tag, TAG_CONS);
  EXPECT_EQ(list_length(a), 3u);
  EXPECT_TRUE(value_same(SlotOf(i, "extra"), a));
  EXPECT_EQ(SlotOf(i, "b").tag, TAG_UNBOUND);
}

// A method record updated in place keeps its place in cached effective methods, whose
// flags described the old method: its generic function's cache must be emptied.
TEST_F(LayoutTest, MethodUpdatedInPlaceEmptiesTheCache) {
  MustDefclass("(defclass box () ((v :initarg v :reader box-v)))");
  uint32_t b = NewInstance("box");
  ASSERT_EQ(set_slot_value(in, At(b), record_of<Symbol>(Sym("v")), make_integer(4)), 0);
  Value out;
  ASSERT_EQ(Call("box-v", {b}, &out), 0);
  GenericFunction* g = GenericNamed("box-v");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(CachedEntries(g), 1u);
  Value method;
  ASSERT_EQ(make_system_method(in, record_of<Symbol>(Sym("v")), ClassNamed("box"), SYSTEM_BOUNDP, &method), 0);
  ASSERT_EQ(add_method(in, generic_function_value(g), method), 0);
  EXPECT_EQ(CachedEntries(g), 0u);
  EXPECT_EQ(g->last.get(), nullptr);
  ASSERT_EQ(Call("box-v", {b}, &out), 0);
  EXPECT_TRUE(value_same(out, T()));
}

}  // namespace
}  // namespace vorn
