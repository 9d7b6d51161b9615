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

// The value after n cdrs of list.
Value cdr_at(Value list, uint32_t n) {
  while (n--) list = cdr(list);
  return list;
}

// ---- lists made at once --------------------------------------------------------------

// Whether list is n fresh mutable conses with nil cars ending in tail, each a whole
// cons block.
::testing::AssertionResult fresh_cells(Value list, uint32_t n, Value tail) {
  Value rest = list;
  for (uint32_t i = 0; i < n; ++i, rest = cdr(rest)) {
    if (rest.tag != TAG_CONS) return ::testing::AssertionFailure() << "only " << i << " cells";
    ConsCell* c = record_of<ConsCell>(rest);
    if (header_heap_tag(c->header) != heap_tag_of(TAG_CONS) || block_is_immutable(c))
      return ::testing::AssertionFailure() << "cell " << i << " has header " << c->header;
    if (!same(cons_car(c), NIL_VALUE)) return ::testing::AssertionFailure() << "car " << i << " is not nil";
  }
  if (!same(rest, tail)) return ::testing::AssertionFailure() << "the tail is not the one given";
  return ::testing::AssertionSuccess();
}

class ListCellsTest : public ConsTest {
 protected:
  // Cells in the run at the head of the free list (0 when it is empty).
  uint32_t head_run_cells() {
    FreeBlock* f = in->heap->free_list;
    return f ? f->words / 3 : 0;
  }
  void expect_heap_sound() {
    char problem[256] = "";
    EXPECT_TRUE(heap_check(in->heap, false, problem, sizeof problem)) << problem;
    // Not every free block is listed: the collection may have grown the heap.
    ASSERT_EQ(gc_collect(vm(), in), 0);
    EXPECT_TRUE(heap_check(in->heap, false, problem, sizeof problem)) << problem;
  }
};

// Sizes that fit the free list's head run, fill it exactly, cross into the next run,
// and need more than a whole segment. The tail is a string held nowhere else, so a
// collection inside the request that lost it would show.
TEST_F(ListCellsTest, SizesAcrossRunsAndSegments) {
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;  // the long requests would collect at every cell
  in->heap->segment_cells = 300;  // segments grown from here on are small
  struct Case {
    const char* what;
    uint32_t n;  // 0: the head run's cells; 1 + HEAD: one more than they
  } cases[] = {{"one cell", 1},        {"two cells", 2},
               {"the head run", 0},    {"one past the head run", 1 + 0x80000000u},
               {"over a segment", 1000}, {"many segments", 5000}};
  for (const Case& c : cases) {
    Value warm;
    ASSERT_EQ(make_cons(in, NIL_VALUE, NIL_VALUE, &warm), 0);  // a head run to measure
    uint32_t n = c.n;
    if (n == 0) n = head_run_cells() ? head_run_cells() : 3;
    if (n == 1 + 0x80000000u) n = head_run_cells() + 1;
    Value tail = fresh_string(c.what);
    Value list;
    ASSERT_EQ(make_list_cells(in, n, NIL_VALUE, tail, &list), 0) << c.what;
    ASSERT_EQ(stack_push(in, list), 0);
    expect_heap_sound();
    EXPECT_TRUE(fresh_cells(list, n, tail)) << c.what << ", " << n << " cells";
    EXPECT_EQ(text_of(record_of<StringObject>(cdr_at(list, n))), c.what);
    stack_pop(in);
  }
  vm()->gc_stress = stress;
}

// Under GC stress each cell is a request that collects: the part made so far and the
// tail must survive every one, and the heap must stay sound.
TEST_F(ListCellsTest, EveryCellCollectsUnderStress) {
  bool stress = vm()->gc_stress;
  vm()->gc_stress = true;
  for (uint32_t n : {1u, 2u, 40u}) {
    Value tail = fresh_string("list cells under stress");
    Value list;
    ASSERT_EQ(make_list_cells(in, n, NIL_VALUE, tail, &list), 0);
    ASSERT_EQ(stack_push(in, list), 0);
    // Every earlier cell saw a collection: garbage, or this list's, would be reused.
    Value other;
    ASSERT_EQ(make_list_cells(in, n, NIL_VALUE, NIL_VALUE, &other), 0);
    EXPECT_TRUE(fresh_cells(list, n, tail)) << n;
    EXPECT_TRUE(fresh_cells(other, n, NIL_VALUE)) << n;
    EXPECT_EQ(text_of(record_of<StringObject>(cdr_at(list, n))), "list cells under stress");
    stack_pop(in);
  }
  vm()->gc_stress = stress;
  expect_heap_sound();
}

// make_list_from_slots reads the values from their slots after the allocation, which
// may collect: values held only there are kept, in order.
TEST_F(ListCellsTest, ListFromSlotsKeepsValuesHeldOnlyInTheSlots) {
  bool stress = vm()->gc_stress;
  for (bool collecting : {false, true}) {
    vm()->gc_stress = collecting;
    uint32_t first = stack_depth(in) + 1;
    for (int i = 0; i < 6; ++i) {
      char text[32];
      snprintf(text, sizeof text, "slot value %d", i);
      ASSERT_EQ(stack_push(in, fresh_string(text)), 0);
    }
    Value list;
    ASSERT_EQ(make_list_from_slots(in, first, 6, make_integer(7), &list), 0);
    stack_set_depth(in, first - 1);
    ASSERT_EQ(stack_push(in, list), 0);
    if (collecting) ASSERT_EQ(gc_collect(vm(), in), 0);
    Value rest = list;
    for (int i = 0; i < 6; ++i, rest = cdr(rest)) {
      char text[32];
      snprintf(text, sizeof text, "slot value %d", i);
      ASSERT_EQ(rest.tag, TAG_CONS);
      EXPECT_EQ(text_of(record_of<StringObject>(car(rest))), text) << collecting;
    }
    EXPECT_TRUE(same(rest, make_integer(7)));
    stack_pop(in);
  }
  vm()->gc_stress = stress;
}

}  // namespace
}  // namespace vorn
