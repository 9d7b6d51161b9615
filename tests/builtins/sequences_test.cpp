// length, elt, set-elt, subseq and map-into over lists, strings and vectors: results,
// the order of the argument checks, literals, and destinations that change underfoot.
#include <gtest/gtest.h>

#include "builtins/primitive_harness.h"

namespace vorn {
namespace {

// The tests compare what run() returns, a printed result or "!" and the condition's name, so one
// table can mix successes and failures. error_expected_class() and error_object() read the
// condition of the latest failing call and must directly follow it, since the next call clears it.
class SequencePrimitiveTest : public PrimitiveTest {
 protected:
  // A 2x2 general array, which is not a sequence.
  Value grid() {
    // Until keep() pushes it, nothing roots the new array, so no allocation may come between the
    // two.
    Value a;
    EXPECT_EQ(create_array(in, list({i(2), i(2)}), NIL_VALUE, &a), 0);
    return keep(a);
  }
};

TEST_F(SequencePrimitiveTest, LengthOfEverySequence) {
  // Length counts cells: the dotted list (1 2 . 3) has two, and its tail 3 is neither counted nor
  // refused.
  const struct {
    Value seq;
    const char* length;
  } cases[] = {
      {NIL_VALUE, "0"},
      {list({i(1), i(2), i(3)}), "3"},
      {dotted({i(1), i(2)}, i(3)), "2"},
      {str(""), "0"},
      {str("hello"), "5"},
      {vec({i(1), i(2)}), "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(PRIM_LENGTH, {c.seq}), c.length) << text(c.seq);
  Value a = grid();
  for (Value bad : {a, i(5), t()}) {
    EXPECT_EQ(run(PRIM_LENGTH, {bad}), "!domain-error");
    // The condition names list as the expected class, although strings and vectors are accepted
    // too.
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), bad));
  }
}

TEST_F(SequencePrimitiveTest, EltChecksIndexTypeThenSequenceThenRange) {
  Value l = list({i(1), i(2)});
  Value s = str("abc");
  Value v = vec({i(7), i(8)});
  // An index equal to the length is already out of range. In (1 . 2) index 1 walks past the single
  // cell onto the tail 2, which counts as a range error and not as a wrong type.
  const struct {
    Value seq;
    Value index;
    const char* result;
  } cases[] = {
      {l, i(1), "2"},           {s, i(2), "#\\c"},        {v, i(0), "7"},
      {l, i(2), "!index-out-of-range"},  {l, i(5), "!index-out-of-range"},
      {l, i(-1), "!index-out-of-range"}, {s, i(3), "!index-out-of-range"},
      {v, i(2), "!index-out-of-range"},  {NIL_VALUE, i(0), "!index-out-of-range"},
      {dotted({i(1)}, i(2)), i(1), "!index-out-of-range"},
      {i(5), i(0), "!domain-error"},     {i(5), t(), "!domain-error"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(PRIM_ELT, {c.seq, c.index}), c.result) << text(c.seq);
  // The index is checked before the sequence.
  EXPECT_EQ(run(PRIM_ELT, {i(5), t()}), "!domain-error");
  // Both arguments of this call are wrong and either would give domain-error, so only the class
  // and the object show which one was refused.
  EXPECT_EQ(error_expected_class(), CLASS_INTEGER);
  EXPECT_TRUE(value_same(error_object(), t()));
  EXPECT_EQ(run(PRIM_ELT, {i(5), i(0)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_LIST);
  EXPECT_TRUE(value_same(error_object(), i(5)));
}

TEST_F(SequencePrimitiveTest, SetEltStoresAndReturnsTheObject) {
  Value l = list({i(1), i(2)});
  Value s = str("abc");
  Value v = vec({i(7), i(8)});
  // The arguments are the object, the sequence and the index, in that order.
  EXPECT_EQ(run(PRIM_SET_ELT, {t(), l, i(1)}), "t");
  EXPECT_EQ(run(PRIM_SET_ELT, {ch('x'), s, i(2)}), "#\\x");
  // The string stored here prints as "abx" because the call before it put x at index 2.
  EXPECT_EQ(run(PRIM_SET_ELT, {s, v, i(0)}), "\"abx\"");
  EXPECT_EQ(text(l), "(1 t)");
  EXPECT_EQ(text(s), "\"abx\"");
  EXPECT_EQ(text(v), "#(\"abx\" 8)");

  Value lit_s = literal(str("abc"));
  Value lit_v = literal(vec({i(1)}));
  Value lit_l = literal(list({i(1)}));
  // Apart from the rows for a literal, nil is refused by range because it has no places, while 4
  // is no sequence and the character a is no index.
  const struct {
    std::vector<Value> args;
    const char* error;
  } errors[] = {
      {{ch('x'), s, i(3)}, "!index-out-of-range"},
      {{ch('x'), NIL_VALUE, i(0)}, "!index-out-of-range"},
      {{ch('x'), lit_s, i(0)}, "!immutable-object"},
      {{ch('x'), lit_s, i(9)}, "!index-out-of-range"},   // the range comes first
      {{i(65), lit_s, i(0)}, "!immutable-object"},       // then the literal, then the type
      {{i(65), s, i(0)}, "!domain-error"},
      {{i(0), lit_v, i(0)}, "!immutable-object"},
      {{i(0), lit_l, i(0)}, "!immutable-object"},
      {{i(0), lit_l, i(1)}, "!index-out-of-range"},
      {{i(0), i(4), i(0)}, "!domain-error"},
      {{i(0), l, ch('a')}, "!domain-error"},
  };
  for (const auto& e : errors) EXPECT_EQ(run(PRIM_SET_ELT, e.args), e.error) << text(e.args[1]);
  // A refused store must leave its target alone: s still holds only the x stored earlier.
  EXPECT_EQ(text(lit_s), "\"abc\"");
  EXPECT_EQ(text(s), "\"abx\"");
  // A literal tail of a fresh list is refused cell by cell.
  Value mixed = dotted({i(0)}, lit_l);
  // The list is (0 1), whose second cell is the one of lit_l. Index 0 falls in the fresh cell and
  // index 1 in the immutable one.
  EXPECT_EQ(run(PRIM_SET_ELT, {i(9), mixed, i(0)}), "9");
  EXPECT_EQ(run(PRIM_SET_ELT, {i(9), mixed, i(1)}), "!immutable-object");
}

TEST_F(SequencePrimitiveTest, SubseqMakesFreshCopies) {
  // The source is a literal so that the mutability of its copy can be checked below.
  Value hello = literal(str("hello"));
  Value v = vec({i(1), i(2), i(3)});
  Value l = list({i(1), i(2), i(3), i(4)});
  // The end is exclusive: 1 to 3 of "hello" takes e and l. Equal bounds give an empty result up to
  // the length itself, so 5 to 5 is valid there but 1 to 1 of nil is not. A start above the end is
  // refused even when both are within the length.
  const struct {
    Value seq;
    int32_t start, end;
    const char* result;
  } cases[] = {
      {hello, 1, 3, "\"el\""},
      {hello, 0, 5, "\"hello\""},
      {hello, 5, 5, "\"\""},
      {hello, 2, 1, "!index-out-of-range"},
      {hello, -1, 2, "!index-out-of-range"},
      {hello, 0, 6, "!index-out-of-range"},
      {v, 0, 3, "#(1 2 3)"},
      {v, 1, 1, "#()"},
      {v, 2, 4, "!index-out-of-range"},
      {l, 1, 3, "(2 3)"},
      {l, 0, 4, "(1 2 3 4)"},
      {l, 2, 2, "nil"},
      {l, 3, 5, "!index-out-of-range"},
      {l, 5, 6, "!index-out-of-range"},
      {l, -1, 2, "!index-out-of-range"},
      {l, 3, 1, "!index-out-of-range"},
      {NIL_VALUE, 0, 0, "nil"},
      {NIL_VALUE, 0, 1, "!index-out-of-range"},
      {NIL_VALUE, 1, 1, "!index-out-of-range"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(PRIM_SUBSEQ, {c.seq, i(c.start), i(c.end)}), c.result)
        << text(c.seq) << " " << c.start << " " << c.end;
  Value copy;
  // The full range must be copied as well, not answered with the source. The copy is not kept, so
  // it is inspected before anything else allocates.
  ASSERT_EQ(call(PRIM_SUBSEQ, {hello, i(0), i(5)}, &copy), 0);
  EXPECT_FALSE(value_same(copy, hello));
  EXPECT_FALSE(block_is_immutable(record_of<void>(copy)));
  ASSERT_EQ(call(PRIM_SUBSEQ, {v, i(0), i(3)}, &copy), 0);
  EXPECT_FALSE(value_same(copy, v));
  // end, then start, then the sequence.
  Value a = grid();
  // The grid is wrong in all three calls. Each call mends the argument reported by the one before,
  // which lets the next check show.
  EXPECT_EQ(run(PRIM_SUBSEQ, {a, t(), ch('e')}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), ch('e')));
  EXPECT_EQ(run(PRIM_SUBSEQ, {a, t(), i(1)}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), t()));
  EXPECT_EQ(run(PRIM_SUBSEQ, {a, i(0), i(1)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_LIST);
}

TEST_F(SequencePrimitiveTest, MapIntoEveryKindOfDestination) {
  Value dl = list({i(0), i(0), i(0)});
  // The shorter source ends the mapping after two calls, so the third place keeps its 0.
  EXPECT_EQ(run(PRIM_MAP_INTO, {dl, fn(PRIM_CONS), list({i(1), i(2)}), list({i(10), i(20), i(30)})}),
            "((1 . 10) (2 . 20) 0)");
  Value dv = vec({i(0), i(0), i(0)});
  // Each call takes one element from every source: index 1 of "ab" is b, index 0 of "cd" is c and
  // index 1 of "ef" is f.
  EXPECT_EQ(run(PRIM_MAP_INTO, {dv, fn(PRIM_ELT), vec({str("ab"), str("cd"), str("ef")}), list({i(1), i(0), i(1)})}),
            "#(#\\b #\\c #\\f)");
  EXPECT_EQ(run(PRIM_MAP_INTO, {dv, fn(PRIM_LIST), str("xyz"), list({i(1), i(2), i(3)})}),
            "#((#\\x 1) (#\\y 2) (#\\z 3))");
  Value ds = str("....");
  EXPECT_EQ(run(PRIM_MAP_INTO, {ds, fn(PRIM_CAR), vec({list({ch('a')}), list({ch('b')})})}), "\"ab..\"");
  // The car of (1) is an integer, which a string cannot hold; the error comes from storing the
  // result, not from the function.
  EXPECT_EQ(run(PRIM_MAP_INTO, {ds, fn(PRIM_CAR), list({list({i(1)})})}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_CHARACTER);
  // With no place to fill, neither the function 5 nor the source 6 is looked at.
  EXPECT_EQ(run(PRIM_MAP_INTO, {NIL_VALUE, i(5), i(6)}), "nil");
  // No source: the function is called once per place.
  EXPECT_EQ(run(PRIM_MAP_INTO, {list({i(1), i(2)}), fn(PRIM_LIST)}), "(nil nil)");
  // An empty source ends at once without error; a source that is no sequence fails.
  EXPECT_EQ(run(PRIM_MAP_INTO, {list({i(1)}), fn(PRIM_LIST), str("")}), "(1)");
  Value a = grid();
  // Each value is tried first as a source, then as the destination.
  for (Value bad : {i(5), a}) {
    EXPECT_EQ(run(PRIM_MAP_INTO, {list({i(1)}), fn(PRIM_LIST), bad}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), bad));
    EXPECT_EQ(run(PRIM_MAP_INTO, {bad, fn(PRIM_LIST)}), "!domain-error");
    EXPECT_TRUE(value_same(error_object(), bad));
  }
  for (Value lit : {literal(list({i(1)})), literal(str("a")), literal(vec({i(1)}))}) {
    // For the string, list returns nil, which is no character either, yet the literal is what gets
    // reported.
    EXPECT_EQ(run(PRIM_MAP_INTO, {lit, fn(PRIM_LIST)}), "!immutable-object");
  }
  // The function is required, so a destination alone is too few arguments.
  EXPECT_EQ(run(PRIM_MAP_INTO, {list({i(1)})}), "!arity-error");
}

// The mapped function may cut the destination list short. Iterating to its original
// length then stored through the cdr of the last remaining cell (nil): a wild write.
TEST_F(SequencePrimitiveTest, MapIntoStopsWhereTheDestinationNowEnds) {
  Value dest = list({i(0), i(0), i(0), i(0)});
  // Taken before the cut, because dest no longer leads to this cell afterwards.
  Value second = cdr(dest);
  // Each call is (set-cdr obj cell): the first cuts the destination after its first
  // cell; the list source supplies the objects and cells.
  Value objects = list({NIL_VALUE, i(7), i(8), i(9)});
  // Entries after the first name a cell that is detached by then, so a further call could not
  // change what dest shows.
  Value cells = list({dest, second, second, second});
  Value r;
  ASSERT_EQ(call(PRIM_MAP_INTO, {dest, fn(PRIM_SET_CDR), objects, cells}, &r), 0);
  EXPECT_TRUE(value_same(r, dest));
  // The first set-cdr returns its object, nil, and that result is still stored in the remaining
  // cell in place of the 0.
  EXPECT_EQ(text(dest), "(nil)");
}

}  // namespace
}  // namespace vorn
