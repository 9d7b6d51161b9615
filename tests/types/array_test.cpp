// General vectors and arrays: layout, construction from counts, nested lists and
// dimension lists, bounded access, dimensions, and refusal of sizes that would wrap.
#include <gtest/gtest.h>

#include "builtins/primitive_harness.h"
#include "types/array.h"

namespace vorn {
namespace {

using ArrayRecordTest = PrimitiveTest;

// The k indices are the top k values of the stack.
int element(Interp* in, Value a, const std::vector<Value>& indices, Value* out) {
  // The depth is saved before the pushes and restored whatever the status, so a refused access
  // leaves the stack as balanced as a successful one and callers can loop over bad cases. An empty
  // index vector pushes nothing and passes a count of 0, the form a rank 0 array takes.
  uint32_t depth = stack_depth(in);
  for (Value x : indices) EXPECT_EQ(stack_push(in, x), 0);
  int status = array_element(in, a, uint32_t(indices.size()), out);
  stack_set_depth(in, depth);
  return status;
}

// A vector made from a count is mutable, and a count of 0 is valid and prints as an empty vector.
TEST_F(ArrayRecordTest, VectorLayoutAndFill) {
  Value v;
  ASSERT_EQ(make_vector(in, 3, make_integer(7), &v), 0);
  GeneralVector* g = record_of<GeneralVector>(v, TAG_VECTOR);
  EXPECT_EQ(g->count, 3u);
  EXPECT_EQ(g->size_words, 9u);  // 3 + 2n words
  EXPECT_FALSE(block_is_immutable(g));
  EXPECT_EQ(text(v), "#(7 7 7)");
  ASSERT_EQ(make_vector(in, 0, NIL_VALUE, &v), 0);
  EXPECT_EQ(text(v), "#()");
}

TEST_F(ArrayRecordTest, VectorFromListIsAnImmutableCopy) {
  Value v;
  ASSERT_EQ(make_vector_from_list(in, list({i(1), str("a"), NIL_VALUE}), &v), 0);
  EXPECT_TRUE(block_is_immutable(record_of<void>(v)));
  EXPECT_EQ(text(v), "#(1 \"a\" nil)");
  ASSERT_EQ(make_vector_from_list(in, NIL_VALUE, &v), 0);
  EXPECT_EQ(text(v), "#()");
  // Something that is neither a cons nor nil is refused. The check is for identity with the
  // prepared condition, not just for a condition of the same name.
  EXPECT_EQ(make_vector_from_list(in, i(5), &v), -1);
  EXPECT_TRUE(value_same(exit_get(in), prepared_condition_system_error()));
}

TEST_F(ArrayRecordTest, VectorAccessChecksBounds) {
  Value v = vec({i(1), i(2)});
  Value x;
  ASSERT_EQ(vector_element(in, v, 1, &x), 0);
  EXPECT_EQ(integer_of(x), 2);
  ASSERT_EQ(vector_set_element(in, v, 0, i(9)), 0);
  EXPECT_EQ(text(v), "#(9 2)");
  // For a vector of 2 elements, -1 and 2 are the nearest invalid indexes on either side, so an
  // off-by-one in either bound shows up here.
  for (int32_t bad : {-1, 2}) {
    EXPECT_EQ(vector_element(in, v, bad, &x), -1);
    EXPECT_EQ(error_name(), "index-out-of-range");
    EXPECT_EQ(vector_set_element(in, v, bad, i(0)), -1);
    EXPECT_EQ(error_name(), "index-out-of-range");
  }
}

// Each suffix product is the product of the dimensions from its position to the last, so for 2 by
// 3 they are 6 and 3. The first is therefore the element total, and the later ones are the strides
// used for indexing.
TEST_F(ArrayRecordTest, ArrayFromNestedListsKeepsRowMajorOrder) {
  Value rows = list({list({i(1), i(2), i(3)}), list({i(4), i(5), i(6)})});
  Value a;
  ASSERT_EQ(make_array_from_list(in, 2, rows, &a), 0);
  keep(a);
  GeneralArray* r = record_of<GeneralArray>(a, TAG_ARRAY);
  EXPECT_TRUE(block_is_immutable(r));
  EXPECT_EQ(r->rank, 2u);
  EXPECT_EQ(array_suffix_products(r)[0], 6u);
  EXPECT_EQ(array_suffix_products(r)[1], 3u);
  // 68 bytes are 17 words of 4 bytes. Blocks are whole 8-byte cells, so the size rounds up to 18
  // words.
  EXPECT_EQ(r->size_words, 18u);  // 12 bytes + 4r + 8T = 68 bytes, in cells
  EXPECT_EQ(text(a), "#2a[1 2 3 4 5 6]");
  Value x;
  // Indices (1, 2) map to 1*3 + 2 = 5, the sixth element in row-major order.
  ASSERT_EQ(element(in, a, {i(1), i(2)}, &x), 0);
  EXPECT_EQ(integer_of(x), 6);
  Value dims;
  ASSERT_EQ(array_dimensions(in, a, &dims), 0);
  EXPECT_EQ(text(dims), "(2 3)");
}

// The dimensions come from following first elements down to the given rank, and the other sublists
// must then match them. A row that is too short, too long, not a list or dotted gives a conversion
// error, while contents too shallow to yield the dimensions at all give a system error.
TEST_F(ArrayRecordTest, ArrayFromNestedListsChecksTheShape) {
  const struct {
    uint32_t rank;
    Value contents;
    const char* error;
  } cases[] = {
      {2, list({list({i(1), i(2)}), list({i(3)})}), "convert-error(array)"},
      {2, list({list({i(1)}), list({i(2), i(3)})}), "convert-error(array)"},
      {2, list({list({i(1)}), i(2)}), "convert-error(array)"},
      {2, dotted({list({i(1)})}, i(2)), "convert-error(array)"},
      {3, list({list({i(1)})}), "system-error"},  // the first-element path is too short
      {2, i(1), "system-error"},
  };
  for (const auto& c : cases) {
    Value a;
    EXPECT_EQ(make_array_from_list(in, c.rank, c.contents, &a), -1) << text(c.contents);
    EXPECT_EQ(error_name(), c.error) << text(c.contents);
    exit_clear(in);
  }
  Value a;
  // Rank 0 does no descent: the contents object itself becomes the single element.
  ASSERT_EQ(make_array_from_list(in, 0, i(7), &a), 0);
  EXPECT_EQ(text(a), "#0a[7]");
  Value cube = list({list({list({i(1), i(2)}), list({i(3), i(4)})}),
                     list({list({i(5), i(6)}), list({i(7), i(8)})})});
  ASSERT_EQ(make_array_from_list(in, 3, cube, &a), 0);
  keep(a);
  Value x;
  // The suffix products of a 2 by 2 by 2 array are 8, 4 and 2, so (1, 0, 1) maps to 1*4 + 0*2 + 1
  // = 5, which holds 6.
  ASSERT_EQ(element(in, a, {i(1), i(0), i(1)}, &x), 0);
  EXPECT_EQ(integer_of(x), 6);
}

// A single dimension yields a general vector rather than a rank 1 array, and no dimensions yield
// an array of one element. A zero dimension is accepted only in the one-dimension case; the next
// test shows (2 0) refused.
TEST_F(ArrayRecordTest, CreateArrayByRank) {
  const struct {
    Value dims;
    const char* printed;
  } cases[] = {
      {NIL_VALUE, "#0a[0]"},
      {list({i(3)}), "#(0 0 0)"},
      {list({i(0)}), "#()"},
      {list({i(2), i(2)}), "#2a[0 0 0 0]"},
      {list({i(1), i(2), i(1)}), "#3a[0 0]"},
  };
  for (const auto& c : cases) {
    Value a;
    ASSERT_EQ(create_array(in, c.dims, i(0), &a), 0) << text(c.dims);
    EXPECT_EQ(text(a), c.printed);
    // Unlike the arrays built from lists above, these are meant to be written to, at every rank.
    EXPECT_FALSE(block_is_immutable(record_of<void>(a)));
  }
}

// Dimensions are examined from left to right and the error carries the offending object itself: (2
// -3 x) reports -3, but (2 x 0) reports x.
TEST_F(ArrayRecordTest, CreateArrayReportsTheFirstBadDimension) {
  Value x = keep(make_float(2.0f));
  const struct {
    Value dims;
    uint32_t expected;
    Value object;
  } cases[] = {
      {list({i(-1)}), CLASS_INTEGER, i(-1)},
      {list({x}), CLASS_INTEGER, x},
      {list({i(2), i(0)}), CLASS_INTEGER, i(0)},
      {list({i(2), i(-3), x}), CLASS_INTEGER, i(-3)},
      {list({i(2), x, i(0)}), CLASS_INTEGER, x},
      {i(5), CLASS_LIST, i(5)},
  };
  for (const auto& c : cases) {
    Value a;
    EXPECT_EQ(create_array(in, c.dims, NIL_VALUE, &a), -1) << text(c.dims);
    EXPECT_EQ(error_name(), "domain-error");
    EXPECT_EQ(error_expected_class(), c.expected);
    EXPECT_TRUE(value_same(error_object(), c.object)) << text(c.dims);
    exit_clear(in);
  }
  // A dotted dimension list is not a list of dimensions; the whole list is reported.
  Value d = dotted({i(2)}, i(3));
  Value a;
  EXPECT_EQ(create_array(in, d, NIL_VALUE, &a), -1);
  EXPECT_EQ(error_expected_class(), CLASS_LIST);
  EXPECT_TRUE(value_same(error_object(), d));
}

// The number of indices is compared with the rank before any index is looked at. After that the
// last index decides first: in (sym, 5) the 5 fails against dimension 3 before the symbol is seen,
// and in (5, sym) the symbol fails before the 5.
TEST_F(ArrayRecordTest, ElementAccessChecksIndicesFromTheLast) {
  Value a;
  ASSERT_EQ(create_array(in, list({i(2), i(3)}), i(0), &a), 0);
  keep(a);
  Value sym = t();
  Value x;
  const struct {
    std::vector<Value> indices;
    const char* error;
  } cases[] = {
      {{i(1)}, "arity-error"},
      {{i(1), i(2), i(0)}, "arity-error"},
      {{i(2), i(0)}, "index-out-of-range"},
      {{i(0), i(3)}, "index-out-of-range"},
      {{i(-1), i(0)}, "index-out-of-range"},
      {{sym, i(5)}, "index-out-of-range"},  // the last index is checked first
      {{i(5), sym}, "domain-error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(element(in, a, c.indices, &x), -1);
    EXPECT_EQ(error_name(), c.error);
    exit_clear(in);
  }
  // The setter also finds its indices on the stack, in the order pushed, while the new value is an
  // ordinary argument. Here 1*3 + 2 = 5 selects the last slot.
  uint32_t depth = stack_depth(in);
  ASSERT_EQ(stack_push(in, i(1)), 0);
  ASSERT_EQ(stack_push(in, i(2)), 0);
  ASSERT_EQ(array_set_element(in, a, 2, i(42)), 0);
  stack_set_depth(in, depth);
  EXPECT_EQ(text(a), "#2a[0 0 0 0 0 42]");

  Value scalar;
  ASSERT_EQ(create_array(in, NIL_VALUE, i(7), &scalar), 0);
  keep(scalar);
  ASSERT_EQ(element(in, scalar, {}, &x), 0);
  EXPECT_EQ(integer_of(x), 7);
  EXPECT_EQ(element(in, scalar, {i(0)}, &x), -1);
  EXPECT_EQ(error_name(), "arity-error");
}

// Vectors and strings answer with a list of their one length, and a rank 0 array with the empty
// list. A list is not a basic array and is refused.
TEST_F(ArrayRecordTest, DimensionsOfEveryBasicArray) {
  Value a, scalar;
  ASSERT_EQ(create_array(in, list({i(4), i(1), i(2)}), NIL_VALUE, &a), 0);
  keep(a);
  ASSERT_EQ(create_array(in, NIL_VALUE, NIL_VALUE, &scalar), 0);
  keep(scalar);
  const struct {
    Value array;
    const char* dims;
  } cases[] = {{a, "(4 1 2)"}, {scalar, "nil"}, {vec({i(1), i(2)}), "(2)"}, {str("abc"), "(3)"}};
  for (const auto& c : cases) {
    Value d;
    ASSERT_EQ(array_dimensions(in, c.array, &d), 0);
    EXPECT_EQ(text(d), c.dims);
  }
  Value d;
  EXPECT_EQ(array_dimensions(in, list({i(1)}), &d), -1);
  EXPECT_EQ(error_expected_class(), CLASS_BASIC_ARRAY);
}

// The fill value and the initial element are held only by the caller: they must
// survive the collection that making the record may run.
TEST_F(ArrayRecordTest, FillValuesSurviveTheAllocation) {
  for (int round = 0; round < 3; ++round) {
    Value fill;
    ASSERT_EQ(make_cons(in, i(round), NIL_VALUE, &fill), 0);
    Value v;
    ASSERT_EQ(make_vector(in, 2, fill, &v), 0);
    keep(v);
    Value a;
    // The dimension list is built before the second fill value, so that no other allocation comes
    // between making that cons and handing it over.
    Value dims = list({i(1), i(2)});
    ASSERT_EQ(make_cons(in, i(round + 10), NIL_VALUE, &fill), 0);
    ASSERT_EQ(create_array(in, dims, fill, &a), 0);
    keep(a);
    for (int k = 0; k < 50; ++k) range(0, 3);  // reuse whatever was freed
    EXPECT_EQ(text(v), "#((" + std::to_string(round) + ") (" + std::to_string(round) + "))");
    EXPECT_EQ(text(a), "#2a[(" + std::to_string(round + 10) + ") (" + std::to_string(round + 10) + ")]");
  }
}

// Counts whose byte size passes 2^32 once wrapped to small blocks that their count
// or suffix-product words then overran.
TEST_F(ArrayRecordTest, SizesThatWouldWrapAreRefused) {
  Value v;
  // With 12 + 8n bytes in 32 bits, 0x20000000 would wrap to 12, and both 0x1FFFFFFF and 0xFFFFFFFF
  // to 4.
  for (uint32_t n : {0x20000000u, 0x1FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(make_vector(in, n, NIL_VALUE, &v), -1) << n;
    EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
    exit_clear(in);
  }
  const std::vector<Value> huge[] = {
      {i(65536), i(65536)},          // 2^32 elements: wraps to 0
      {i(65536), i(65537)},          // wraps to 65536
      {i(2147483647), i(2), i(2)},   // passes 2^32 in the last factor
  };
  // Every dimension here is a positive integer and passes the per-dimension checks, so the refusal
  // has to come from their product.
  for (const auto& dims : huge) {
    Value l = list(dims);
    EXPECT_EQ(create_array(in, l, NIL_VALUE, &v), -1) << text(l);
    EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
    exit_clear(in);
  }
  // Many dimensions of 2 overflow 64 bits too, unless the product saturates.
  Value l = NIL_VALUE;
  // The product is 2^70, which is 0 modulo 2^64, so a plain 64-bit multiplication would make the
  // array look empty instead of too large.
  for (int k = 0; k < 70; ++k) {
    ASSERT_EQ(make_cons(in, i(2), l, &l), 0);
  }
  keep(l);
  EXPECT_EQ(create_array(in, l, NIL_VALUE, &v), -1);
  EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
}

}  // namespace
}  // namespace vorn
