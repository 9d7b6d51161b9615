// Condition records: their fields, the continuation rule, the namespace slot and
// copies for re-signalling, and the references they keep alive.
#include "core/class_bits.h"
#include "core/heap.h"
#include "types/names_support.h"

namespace vorn {
namespace {

using ConditionTest = InterpTest;

// Nil is treated differently in the last two values given: as the continuation it is stored as
// UNBOUND_VALUE, while as the place it stays nil.
TEST_F(ConditionTest, FieldsAndContinuation) {
  StringObject* name = keep(in, str(in, "condition-test name"));
  Value a = string_value(keep(in, str(in, "condition-test a")));
  Value c;
  ASSERT_EQ(make_condition(in, CLASS_DOMAIN_ERROR, name, a, make_integer(2), NIL_VALUE, NIL_VALUE, &c), 0);
  Condition* x = record_of<Condition>(c, TAG_CONDITION);
  EXPECT_EQ(x->size_words, 12u);
  EXPECT_EQ(x->class_bits, CLASS_DOMAIN_ERROR);
  EXPECT_EQ(x->name, name);
  EXPECT_TRUE(same(x->slot_a, a));
  EXPECT_TRUE(same(x->slot_b, make_integer(2)));
  EXPECT_TRUE(same(x->continuation, UNBOUND_VALUE));  // nil: not continuable
  EXPECT_TRUE(same(x->place, NIL_VALUE));
  EXPECT_FALSE(condition_is_continuable(x));
  // The continuation here is a plain string, so condition_is_continuable depends on one being
  // present, not on its being callable.
  ASSERT_EQ(make_condition(in, CLASS_SIMPLE_ERROR, name, a, NIL_VALUE, a, UNBOUND_VALUE, &c), 0);
  EXPECT_TRUE(condition_is_continuable(record_of<Condition>(c)));
}

TEST_F(ConditionTest, NamespaceSlot) {
  Value c;
  ASSERT_EQ(make_condition(in, CLASS_UNDEFINED_ENTITY, nullptr, UNBOUND_VALUE, UNBOUND_VALUE, UNBOUND_VALUE,
                           UNBOUND_VALUE, &c),
            0);
  Condition* x = record_of<Condition>(c);
  int rows[] = {PSYM_VARIABLE, PSYM_FUNCTION, PSYM_DYNAMIC_VARIABLE, PSYM_CLASS, PSYM_PACKAGE};
  // The position in rows is the namespace number, so the order of the array matters: 2 must store
  // the symbol of PSYM_DYNAMIC_VARIABLE.
  for (int ns = 0; ns < 5; ++ns) {
    condition_set_namespace(x, ns);
    EXPECT_TRUE(same(x->slot_b, predefined_symbol_value(rows[ns]))) << ns;
  }
  // Just below the range, just past it and far past it. The loop above left the PSYM_PACKAGE
  // symbol in slot_b, so the -1 pass also shows that a bad number overwrites the slot instead of
  // leaving it.
  for (int ns : {-1, 5, 100}) {
    condition_set_namespace(x, ns);
    EXPECT_TRUE(same(x->slot_b, UNBOUND_VALUE)) << ns;
  }
}

TEST_F(ConditionTest, CopyTakesANewContinuationAndTheCurrentPlace) {
  StringObject* name = keep(in, str(in, "condition-test copied"));
  Value original;
  // The original has no continuation and a nil place, so both fields must differ in the copy.
  ASSERT_EQ(make_condition(in, CLASS_STREAM_ERROR, name, make_integer(1), make_integer(2), UNBOUND_VALUE, NIL_VALUE,
                           &original),
            0);
  // The original is otherwise held only in a C local, and the allocations below may collect.
  ASSERT_EQ(stack_push(in, original), 0);
  Value cont = string_value(keep(in, str(in, "condition-test continue")));
  Value copy;
  ASSERT_EQ(copy_condition(in, original, cont, &copy), 0);
  Condition* x = record_of<Condition>(copy);
  EXPECT_NE(copy.payload, original.payload);
  EXPECT_EQ(x->class_bits, CLASS_STREAM_ERROR);
  EXPECT_EQ(x->name, name);
  EXPECT_TRUE(same(x->slot_a, make_integer(1)));
  EXPECT_TRUE(same(x->slot_b, make_integer(2)));
  EXPECT_TRUE(same(x->continuation, cont));
  EXPECT_TRUE(same(x->place, UNBOUND_VALUE));  // no closure is running
}

TEST_F(ConditionTest, AConditionKeepsItsPartsAlive) {
  // The parts are held only on the stack until the condition exists, then by it alone.
  uint32_t depth = stack_depth(in);
  StringObject* name = keep(in, str(in, "condition-test kept name"));
  StringObject* a = keep(in, str(in, "condition-test kept a"));
  Value c;
  ASSERT_EQ(make_condition(in, CLASS_SIMPLE_ERROR, name, string_value(a), UNBOUND_VALUE, UNBOUND_VALUE,
                           UNBOUND_VALUE, &c),
            0);
  // Cut the stack before pushing the condition, or the cut would drop it too. Nothing may allocate
  // between the two steps, as c is then unrooted.
  stack_set_depth(in, depth);
  ASSERT_EQ(stack_push(in, c), 0);
  // One collection leaves an unreachable block unmarked and the next sweeps it, so a lost part
  // shows only after both.
  ASSERT_EQ(gc_collect(vm(), in), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);
  Condition* x = record_of<Condition>(c);
  // The string table is weak: had the condition not held its name, the lookup would give null.
  EXPECT_EQ(find_string(in, "condition-test kept name"), x->name);
  EXPECT_EQ(text_of(record_of<StringObject>(x->slot_a)), "condition-test kept a");
}

}  // namespace
}  // namespace vorn
