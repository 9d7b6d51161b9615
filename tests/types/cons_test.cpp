// Conses, list walks, literal immutability, quasiquote cells and the appending list
// builder, including their safety when a collection runs inside the allocation.
#include "core/heap.h"
#include "types/names_support.h"

namespace vorn {
namespace {

class ConsTest : public InterpTest {
 protected:
  // A list of the values, made with make_cons, and kept on the stack for the test.
  Value list_of(std::initializer_list<Value> items, Value tail = NIL_VALUE) {
    std::vector<Value> v(items);
    Value list = tail;
    for (auto it = v.rbegin(); it != v.rend(); ++it) EXPECT_EQ(make_cons(in, *it, list, &list), 0);
    EXPECT_EQ(stack_push(in, list), 0);
    return list;
  }
  // An interned string of a text no other test uses: reachable only from where it is put.
  Value fresh_string(const char* text) { return string_value(str(in, text)); }
};

TEST_F(ConsTest, CarAndCdrKeepTheirTagsInTheHeader) {
  Value c;
  ASSERT_EQ(make_cons(in, make_integer(-5), make_character('z'), &c), 0);
  ConsCell* cell = record_of<ConsCell>(c);
  EXPECT_EQ(cell->header & 0xFF, uint32_t(TAG_INTEGER));
  EXPECT_EQ((cell->header >> 8) & 0xFF, uint32_t(TAG_CHARACTER));
  EXPECT_EQ(header_heap_tag(cell->header), heap_tag_of(TAG_CONS));
  EXPECT_TRUE(same(car(c), make_integer(-5)));
  EXPECT_TRUE(same(cdr(c), make_character('z')));
  cons_set_car(cell, NIL_VALUE);
  EXPECT_TRUE(same(car(c), NIL_VALUE));
  EXPECT_TRUE(same(cdr(c), make_character('z')));
  EXPECT_FALSE(block_is_immutable(cell));
}

// make_cons keeps both values on the stack while it allocates: with a collection in the
// allocation, values held nowhere else must still be intact afterwards.
TEST_F(ConsTest, ValuesGivenToMakeConsSurviveACollection) {
  bool stress = vm()->gc_stress;
  vm()->gc_stress = true;
  // The list lives in one stack slot; the new string and the old list are handed to
  // make_cons in C locals only.
  ASSERT_EQ(stack_push(in, NIL_VALUE), 0);
  uint32_t slot = stack_depth(in);
  for (int i = 0; i < 50; ++i) {
    char text[32];
    snprintf(text, sizeof text, "cons-test element %d", i);
    Value s = fresh_string(text);
    Value cell;
    ASSERT_EQ(make_cons(in, s, *stack_slot(in, slot), &cell), 0);
    *stack_slot(in, slot) = cell;
    ASSERT_EQ(gc_collect(vm(), in), 0);
  }
  Value list = stack_top(in);
  stack_pop(in);
  vm()->gc_stress = stress;
  ASSERT_EQ(list_length(list), 50u);
  int i = 49;
  for (Value l = list; l.tag == TAG_CONS; l = cdr(l), --i) {
    char text[32];
    snprintf(text, sizeof text, "cons-test element %d", i);
    EXPECT_EQ(text_of(record_of<StringObject>(car(l))), text);
  }
}

TEST_F(ConsTest, ListLength) {
  struct Case {
    const char* what;
    Value list;
    uint32_t length;
  } cases[] = {
      {"nil", NIL_VALUE, 0},
      {"an integer", make_integer(3), 0},
      {"(a)", list_of({make_integer(1)}), 1},
      {"(a b . c)", list_of({make_integer(1), make_integer(2)}, make_integer(3)), 2},
      {"(a b c)", list_of({make_integer(1), make_integer(2), make_integer(3)}), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(list_length(c.list), c.length) << c.what;
}

// Walks of a circular list never ended. Every shape of lead-in and cycle is noticed
// within a few turns, and no proper or dotted list is taken for a circle.
TEST_F(ConsTest, CircularListsAreNoticedAndOthersAreNot) {
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;  // tens of thousands of cells are made; collecting at each is slow
  auto chain = [&](uint32_t n, Value tail) {
    Value list = tail;
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(make_cons(in, make_integer(int32_t(k)), list, &list), 0);
    EXPECT_EQ(stack_push(in, list), 0);
    return list;
  };
  for (uint32_t lead : {0u, 1u, 2u, 17u, CYCLE_CHECK_START - 1, CYCLE_CHECK_START + 5}) {
    for (uint32_t cycle : {1u, 2u, 3u, 100u, CYCLE_CHECK_START, 3 * CYCLE_CHECK_START + 1}) {
      Value list = chain(lead + cycle, NIL_VALUE);
      Value last = list;
      Value entry = list;
      for (uint32_t k = 1; k < lead + cycle; ++k) last = cdr(last);
      for (uint32_t k = 0; k < lead; ++k) entry = cdr(entry);
      cons_set_cdr(record_of<ConsCell>(last), entry);
      EXPECT_TRUE(list_is_circular(list)) << lead << "+" << cycle;
      uint32_t n = list_length(list);
      EXPECT_LE(n, CYCLE_CHECK_START + 3 * (lead + cycle)) << lead << "+" << cycle;
      Value cell = list;
      for (uint32_t k = 1; k < n; ++k) cell = cdr(cell);
      EXPECT_EQ(cdr(cell).tag, TAG_CONS) << "the count never ends as a proper list would";
    }
  }
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 65u, CYCLE_CHECK_START, 3 * CYCLE_CHECK_START + 7}) {
    EXPECT_FALSE(list_is_circular(chain(n, NIL_VALUE))) << n;
    EXPECT_FALSE(list_is_circular(chain(n, make_integer(7)))) << n << " dotted";
    EXPECT_EQ(list_length(chain(n, NIL_VALUE)), n);
  }
  vm()->gc_stress = stress;
}

TEST_F(ConsTest, NthElementAndItsErrors) {
  Value list = list_of({make_integer(10), make_integer(11), make_integer(12)});
  ASSERT_EQ(stack_push(in, list), 0);
  ConsCell* c = record_of<ConsCell>(list);
  Value v;
  ASSERT_EQ(list_nth(in, c, 2, &v), 0);
  EXPECT_TRUE(same(v, make_integer(12)));
  EXPECT_EQ(list_nth(in, c, 3, &v), -1);
  EXPECT_EQ(condition_name(in), "index-out-of-range");
  exit_clear(in);
  ASSERT_EQ(list_set_nth(in, c, 1, make_integer(99)), 0);
  ASSERT_EQ(list_nth(in, c, 1, &v), 0);
  EXPECT_TRUE(same(v, make_integer(99)));
  EXPECT_EQ(list_set_nth(in, c, 5, make_integer(0)), -1);
  EXPECT_EQ(condition_name(in), "index-out-of-range");
  exit_clear(in);

  // A literal (immutable) cell refuses the store; the list is unchanged.
  block_set_immutable(c);
  EXPECT_EQ(list_set_nth(in, c, 0, make_integer(0)), -1);
  EXPECT_EQ(condition_name(in), "immutable-object");
  EXPECT_TRUE(same(car(list), make_integer(10)));
}

TEST_F(ConsTest, ListEquality) {
  Value inner1 = list_of({make_integer(2), make_integer(3)});
  ASSERT_EQ(stack_push(in, inner1), 0);
  Value a = list_of({make_integer(1), *in->sp}, make_integer(4));
  ASSERT_EQ(stack_push(in, a), 0);
  Value inner2 = list_of({make_integer(2), make_integer(3)});
  ASSERT_EQ(stack_push(in, inner2), 0);
  Value b = list_of({make_integer(1), *in->sp}, make_integer(4));
  ASSERT_EQ(stack_push(in, b), 0);
  EXPECT_TRUE(list_equal(record_of<ConsCell>(a), record_of<ConsCell>(b)));
  cons_set_car(record_of<ConsCell>(inner2), make_integer(5));
  EXPECT_FALSE(list_equal(record_of<ConsCell>(a), record_of<ConsCell>(b)));
}

TEST_F(ConsTest, QuasiquoteCells) {
  Value s = fresh_string("quasi wrapped");
  ASSERT_EQ(stack_push(in, s), 0);
  for (Tag tag : {TAG_QUASIQUOTE, TAG_UNQUOTE, TAG_UNQUOTE_SPLICING}) {
    Value q;
    // The wrapped value is held only by the stack slot below and by the call.
    ASSERT_EQ(make_quasi_cell(in, tag, *in->sp, &q), 0);
    EXPECT_EQ(q.tag, tag);
    EXPECT_TRUE(same(quasi_value(record_of<QuasiCell>(q)), s));
    Value other;
    ASSERT_EQ(stack_push(in, q), 0);
    ASSERT_EQ(make_quasi_cell(in, tag, fresh_string("quasi wrapped"), &other), 0);
    EXPECT_TRUE(value_equal(q, other));
    EXPECT_FALSE(value_eql(q, other));
    stack_pop(in);
  }
  stack_pop(in);
}

TEST_F(ConsTest, ListBuilderAppendsInOrder) {
  uint32_t depth = stack_depth(in);
  uint32_t b;
  ASSERT_EQ(list_builder_begin(in, &b), 0);
  EXPECT_TRUE(same(list_builder_list(in, b), NIL_VALUE));
  for (int i = 0; i < 200; ++i) {
    char text[32];
    snprintf(text, sizeof text, "builder item%d", i);
    // Fresh strings reachable only through the builder.
    ASSERT_EQ(list_builder_append(in, b, fresh_string(text)), 0);
    if (i % 50 == 0) {
      ASSERT_EQ(gc_collect(vm(), in), 0);
    }
  }
  Value list = list_builder_finish(in, b);
  EXPECT_EQ(stack_depth(in), depth);
  ASSERT_EQ(list_length(list), 200u);
  int i = 0;
  for (Value l = list; l.tag == TAG_CONS; l = cdr(l), ++i) {
    char text[32];
    snprintf(text, sizeof text, "builder item%d", i);
    EXPECT_EQ(text_of(record_of<StringObject>(car(l))), text);
  }
}

TEST_F(ConsTest, ListBuilderSurvivesStackGrowth) {
  uint32_t depth = stack_depth(in);
  uint32_t b;
  ASSERT_EQ(list_builder_begin(in, &b), 0);
  // Fill the stack past its first capacity between appends, so the array moves.
  for (int i = 0; i < 3; ++i) {
    for (uint32_t k = 0; k < 3000; ++k) ASSERT_EQ(stack_push(in, make_integer(int32_t(k))), 0);
    ASSERT_EQ(list_builder_append(in, b, make_integer(i)), 0);
  }
  Value list = list_builder_finish(in, b);
  EXPECT_EQ(stack_depth(in), depth);
  ASSERT_EQ(list_length(list), 3u);
  EXPECT_TRUE(same(car(cdr(cdr(list))), make_integer(2)));
}

}  // namespace
}  // namespace vorn
