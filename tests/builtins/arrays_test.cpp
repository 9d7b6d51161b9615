// Array and vector primitives: predicates by class, construction, aref and garef
// and their setters with the order of their checks, and setter counts.
#include <gtest/gtest.h>

#include "builtins/primitive_harness.h"

namespace vorn {
namespace {

using ArrayPrimitiveTest = PrimitiveTest;

// Checks the array primitives through run, which gives back either the printed result or an error
// name after an exclamation mark. Each test gets a fresh 2x3 grid and a fresh rank 0 array, so a
// test that stores into them cannot disturb another. Most tests are tables of arguments and
// expected text. Where the reported class or object matters, error_expected_class and error_object
// are read right after the failing call, before another error can replace them.
class ArrayFixture : public ArrayPrimitiveTest {
 protected:
  // The fatal assertions leave SetUp at once if an array cannot be made, and the test body is then
  // not run.
  void SetUp() override {
    ArrayPrimitiveTest::SetUp();
    ASSERT_EQ(create_array(in, list({i(2), i(3)}), i(0), &grid), 0);
    keep(grid);
    ASSERT_EQ(create_array(in, NIL_VALUE, i(7), &scalar), 0);
    keep(scalar);
  }
  Value grid;    // 2x3 of zeros
  Value scalar;  // rank 0 holding 7
};

// Strings and vectors count as basic arrays but not as starred ones; the grid and the rank 0 array
// are the reverse of that for the vector predicates.
TEST_F(ArrayFixture, PredicatesFollowTheClassLattice) {
  Value s = str("ab"), v = vec({}), l = list({i(1)});
  const struct {
    int primitive;
    const char* on[6];  // string vector grid scalar list integer
  } cases[] = {
      {PRIM_BASIC_ARRAY_P, {"t", "t", "t", "t", "nil", "nil"}},
      {PRIM_BASIC_ARRAY_STAR_P, {"nil", "nil", "t", "t", "nil", "nil"}},
      {PRIM_GENERAL_ARRAY_STAR_P, {"nil", "nil", "t", "t", "nil", "nil"}},
      {PRIM_BASIC_VECTOR_P, {"t", "t", "nil", "nil", "nil", "nil"}},
      {PRIM_GENERAL_VECTOR_P, {"nil", "t", "nil", "nil", "nil", "nil"}},
  };
  // The order here must match the columns of on, since both are indexed by k.
  Value values[6] = {s, v, grid, scalar, l, i(1)};
  for (const auto& c : cases)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(run(c.primitive, {values[k]}), c.on[k]) << primitive_table[c.primitive].name << k;
}

TEST_F(ArrayFixture, Construction) {
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {list({i(3)})}), "#(nil nil nil)");
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {list({i(2), i(3)}), i(0)}), "#2a[0 0 0 0 0 0]");
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {NIL_VALUE}), "#0a[nil]");
  // A lone zero dimension gives an empty vector, while a zero among several dimensions is refused,
  // and the error then names the zero itself rather than the dimension list.
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {list({i(0)})}), "#()");
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {list({i(2), i(0)})}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), i(0)));
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {i(3)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_LIST);
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {}), "!arity-error");

  EXPECT_EQ(run(PRIM_CREATE_VECTOR, {i(2)}), "#(nil nil)");
  EXPECT_EQ(run(PRIM_CREATE_VECTOR, {i(2), ch('q')}), "#(#\\q #\\q)");
  // A negative count has the right type but is still reported against the integer class, with the
  // count as the object.
  EXPECT_EQ(run(PRIM_CREATE_VECTOR, {i(-1)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_INTEGER);
  EXPECT_TRUE(value_same(error_object(), i(-1)));
  EXPECT_EQ(run(PRIM_CREATE_VECTOR, {i(1), i(2), i(3)}), "!arity-error");

  EXPECT_EQ(run(PRIM_VECTOR, {}), "#()");  // pushed: the harness checks the depth
  EXPECT_EQ(run(PRIM_VECTOR, {i(1), str("b"), grid}), "#(1 \"b\" #2a[0 0 0 0 0 0])");
}

// 2^29 elements of 8 bytes once wrapped to a 12-byte block with a count of 2^29.
TEST_F(ArrayFixture, CreateVectorRefusesSizesThatWouldWrap) {
  // 536870912 times 8 is 4294967296, which is 2^32 and so becomes 0 in 32-bit arithmetic.
  EXPECT_EQ(run(PRIM_CREATE_VECTOR, {i(536870912)}), "!storage-exhausted");
  // Compared by identity: the exit value must be the prepared condition object itself, not merely
  // one of the same class.
  EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
  // Here the product of the dimensions alone, 65536 times 65536, already reaches 2^32 before any
  // element size comes in.
  EXPECT_EQ(run(PRIM_CREATE_ARRAY, {list({i(65536), i(65536)})}), "!storage-exhausted");
}

// Both readers accept the grid and the rank 0 array, but garef refuses a plain vector. An integer
// outside the bounds, negative ones included, is a range error, whereas a float index is a domain
// error. The number of indices must equal the rank, so the rank 0 array takes none.
TEST_F(ArrayFixture, ArefAndGaref) {
  Value s = str("abc"), v = vec({i(5), i(6)});
  Value f = keep(make_float(1.0f));
  const struct {
    int primitive;
    std::vector<Value> args;
    const char* result;
  } cases[] = {
      {PRIM_AREF, {v, i(1)}, "6"},
      {PRIM_AREF, {s, i(0)}, "#\\a"},
      {PRIM_AREF, {grid, i(1), i(2)}, "0"},
      {PRIM_AREF, {scalar}, "7"},
      {PRIM_AREF, {v, i(2)}, "!index-out-of-range"},
      {PRIM_AREF, {v, i(-1)}, "!index-out-of-range"},
      {PRIM_AREF, {v, f}, "!domain-error"},
      {PRIM_AREF, {v}, "!arity-error"},
      {PRIM_AREF, {v, i(0), i(0)}, "!arity-error"},
      {PRIM_AREF, {grid, i(1)}, "!arity-error"},
      {PRIM_AREF, {grid, i(2), i(0)}, "!index-out-of-range"},
      {PRIM_AREF, {grid, i(0), f}, "!domain-error"},
      {PRIM_AREF, {i(5), i(0)}, "!domain-error"},
      {PRIM_AREF, {}, "!arity-error"},
      {PRIM_GAREF, {grid, i(1), i(2)}, "0"},
      {PRIM_GAREF, {scalar}, "7"},
      {PRIM_GAREF, {v, i(0)}, "!domain-error"},
      {PRIM_GAREF, {grid, i(0), i(3)}, "!index-out-of-range"},
      {PRIM_GAREF, {grid}, "!arity-error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.primitive, c.args), c.result) << primitive_table[c.primitive].name << " " << text(c.args.empty() ? NIL_VALUE : c.args[0]);
  // Run again outside the table because the loop compares only the error name. The two readers
  // name different expected classes for a wrong array argument.
  EXPECT_EQ(run(PRIM_AREF, {i(5), i(0)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_BASIC_ARRAY);
  EXPECT_TRUE(value_same(error_object(), i(5)));
  EXPECT_EQ(run(PRIM_GAREF, {v, i(0)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_GENERAL_ARRAY_STAR);
  EXPECT_TRUE(value_same(error_object(), v));
}

// The setters take the new value first, then the array, then the indices, and return the value
// stored.
TEST_F(ArrayFixture, SetArefAndSetGaref) {
  Value s = str("abc"), v = vec({i(5), i(6)});
  EXPECT_EQ(run(PRIM_SET_AREF, {i(9), v, i(0)}), "9");
  EXPECT_EQ(run(PRIM_SET_AREF, {ch('z'), s, i(2)}), "#\\z");
  EXPECT_EQ(run(PRIM_SET_AREF, {t(), grid, i(1), i(0)}), "t");
  EXPECT_EQ(run(PRIM_SET_AREF, {i(8), scalar}), "8");
  EXPECT_EQ(run(PRIM_SET_GAREF, {i(4), grid, i(0), i(2)}), "4");
  EXPECT_EQ(text(v), "#(9 6)");
  EXPECT_EQ(text(s), "\"abz\"");
  // Elements are laid out row by row: indices 1 and 0 land at 1*3+0 = 3, where t is, and indices 0
  // and 2 land at 2, where 4 is.
  EXPECT_EQ(text(grid), "#2a[0 0 4 t 0 0]");
  EXPECT_EQ(text(scalar), "#0a[8]");

  Value lit_s = literal(str("abc"));
  Value lit_grid;
  // A 1x1 array built from a nested list serves as the immutable array in the rows below.
  ASSERT_EQ(make_array_from_list(in, 2, list({list({i(1)})}), &lit_grid), 0);
  keep(lit_grid);
  const struct {
    int primitive;
    std::vector<Value> args;
    const char* result;
  } errors[] = {
      {PRIM_SET_AREF, {i(65), s, i(0)}, "!domain-error"},
      {PRIM_SET_AREF, {ch('x'), lit_s, i(0)}, "!immutable-object"},
      {PRIM_SET_AREF, {ch('x'), lit_s, i(7), i(7)}, "!immutable-object"},  // before the count
      {PRIM_SET_AREF, {i(0), lit_grid, i(0), i(0)}, "!immutable-object"},
      {PRIM_SET_AREF, {ch('x'), s}, "!arity-error"},
      {PRIM_SET_AREF, {ch('x'), s, i(0), i(0)}, "!arity-error"},
      {PRIM_SET_AREF, {ch('x'), s, i(3)}, "!index-out-of-range"},
      {PRIM_SET_AREF, {i(65), s, i(3)}, "!index-out-of-range"},     // the range before the type
      {PRIM_SET_AREF, {i(0), grid, i(0)}, "!arity-error"},
      {PRIM_SET_AREF, {i(0), i(1), i(0)}, "!domain-error"},
      {PRIM_SET_GAREF, {i(0), v, i(0)}, "!domain-error"},
      {PRIM_SET_GAREF, {i(0), lit_grid, i(0), i(0)}, "!immutable-object"},
      {PRIM_SET_GAREF, {i(0), grid, i(2), i(0)}, "!index-out-of-range"},
  };
  for (const auto& e : errors) EXPECT_EQ(run(e.primitive, e.args), e.result) << text(e.args[1]);
  // The refused stores must have left the literal string as it was.
  EXPECT_EQ(text(lit_s), "\"abc\"");
  EXPECT_EQ(run(PRIM_SET_AREF, {i(0), i(1), i(0)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_BASIC_ARRAY);
  EXPECT_EQ(run(PRIM_SET_GAREF, {i(0), v, i(0)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_GENERAL_ARRAY_STAR);
}

// Compiled setf forms call these bodies with any count; with fewer than two arguments
// they read the array (and the object) from above the stack top.
TEST_F(ArrayFixture, SetterBodiesCheckTheirCount) {
  for (int p : {PRIM_SET_AREF, PRIM_SET_GAREF}) {
    // A stale literal array lies just above the top, where a count of 1 would look.
    Value lit;
    // Rank 0 takes no indices, so a setter that took this stale slot for its array would find
    // nothing else missing and could report an immutable object instead of the arity error.
    ASSERT_EQ(make_array_from_list(in, 0, i(1), &lit), 0);
    uint32_t depth = stack_depth(in);
    ASSERT_EQ(stack_push(in, i(5)), 0);
    ASSERT_EQ(stack_push(in, lit), 0);
    stack_pop(in);
    stack_pop(in);
    EXPECT_EQ(run(p, {i(5)}), "!arity-error") << primitive_table[p].name;
    // The failed call must leave the stack where it stood before the two pushes.
    EXPECT_EQ(stack_depth(in), depth);
    EXPECT_EQ(run(p, {}), "!arity-error") << primitive_table[p].name;
  }
}

// Dimensions come back as a list, which is why rank 0 gives nil and a vector or string gives a
// single length.
TEST_F(ArrayFixture, ArrayDimensions) {
  Value three;
  ASSERT_EQ(create_array(in, list({i(4), i(1), i(2)}), NIL_VALUE, &three), 0);
  keep(three);
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {grid}), "(2 3)");
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {three}), "(4 1 2)");
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {scalar}), "nil");
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {vec({i(1)})}), "(1)");
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {str("hello")}), "(5)");
  EXPECT_EQ(run(PRIM_ARRAY_DIMENSIONS, {list({i(1)})}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_BASIC_ARRAY);
}

}  // namespace
}  // namespace vorn
