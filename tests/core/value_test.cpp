// value_eql and value_equal: immediates by value, floats as numbers, heap objects by
// identity (eql) or by structure (equal), and deep structures without C-stack recursion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/heap.h"
#include "core/interp.h"
#include "core/value.h"
#include "test_support.h"
#include "types/array.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {
namespace {

// Memory below 4 GiB, where a heap value's 32-bit payload can point on either target.
template <class T>
struct LowAllocator {
  using value_type = T;
  LowAllocator() = default;
  // The allocator holds no state, so converting from one for another element type has nothing to
  // copy. Standard containers may make this conversion when they rebind their allocator.
  template <class U>
  LowAllocator(const LowAllocator<U>&) {}
  // Containers expect a failed allocation to throw, so a null mapping becomes std::bad_alloc
  // instead of reaching the vector as a pointer.
  T* allocate(size_t n) {
    void* p = map_low_memory(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { unmap_low_memory(p, n * sizeof(T)); }
  // Any instance may release what another mapped, so a vector can take over another's buffer on a
  // move instead of copying the elements.
  friend bool operator==(const LowAllocator&, const LowAllocator&) { return true; }
};
template <class T>
using LowVector = std::vector<T, LowAllocator<T>>;

// Records built outside the heap: the comparisons only read them, so no heap is needed.
struct Cells {
  LowVector<ConsCell> conses;
  // The Values handed out hold the addresses of cells inside this vector. n must therefore cover
  // every cons call made on the object: growing past it would move the cells and leave earlier
  // Values pointing at unmapped memory.
  explicit Cells(size_t n) { conses.reserve(n); }
  Value cons(Value a, Value d) {
    conses.push_back(ConsCell{});
    ConsCell* c = &conses.back();
    c->header = header_with_heap_tag(0, heap_tag_of(TAG_CONS));
    cons_set_car(c, a);
    cons_set_cdr(c, d);
    return cons_value(c);
  }
  // Built from the last item forward, so each new cell already has its cdr. With items 1, 2 and
  // tail 4, the first step makes (2 . 4) and the second (1 2 . 4). With no items the tail itself
  // comes back.
  Value list(std::initializer_list<Value> items, Value tail = NIL_VALUE) {
    std::vector<Value> v(items);
    for (auto it = v.rbegin(); it != v.rend(); ++it) tail = cons(*it, tail);
    return tail;
  }
};

struct StringRecord {
  // One buffer of 16 words, 64 bytes, for the whole record, so the text must be short. It is
  // declared before bytes because members are initialized in declaration order and bytes takes its
  // address.
  LowVector<uint32_t> words = LowVector<uint32_t>(16);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(words.data());
  // A copy would get its own words, but its bytes pointer would still lead into the source's
  // buffer.
  StringRecord(const StringRecord&) = delete;
  // The length is passed in, not measured, so that the text can contain NUL bytes. The stored size
  // is length + 1, which counts the closing NUL.
  explicit StringRecord(const char* text, uint32_t length) {
    StringObject* s = reinterpret_cast<StringObject*>(bytes);
    *s = StringObject{header_with_heap_tag(0, heap_tag_of(TAG_STRING)), 0, length + 1, nullptr};
    std::memcpy(string_bytes(s), text, length);
    string_bytes(s)[length] = 0;
  }
  Value value() const { return string_value(reinterpret_cast<const StringObject*>(bytes)); }
};

// A vector or array record with its values, in one word buffer.
struct VectorRecord {
  LowVector<uint32_t> words;
  // Each Value takes two words, and three more are set aside ahead of them: two items give 3 + 2 *
  // 2 = 7 words.
  explicit VectorRecord(std::initializer_list<Value> items) : words(3 + 2 * items.size()) {
    GeneralVector* v = reinterpret_cast<GeneralVector*>(words.data());
    v->header = header_with_heap_tag(0, heap_tag_of(TAG_VECTOR));
    v->count = uint32_t(items.size());
    std::copy(items.begin(), items.end(), vector_elements(v));
  }
  Value value() { return make_heap_value(TAG_VECTOR, words.data()); }
};

struct ArrayRecord {
  LowVector<uint32_t> words;
  // The buffer holds three words, one per dimension and two per item: a 2x3 array takes 3 + 2 + 12
  // = 17. Rank 0 gets two words more, so its single item makes 7.
  ArrayRecord(std::vector<uint32_t> dims, std::vector<Value> items)
      : words(3 + dims.size() + 2 * items.size() + (dims.empty() ? 2 : 0)) {
    GeneralArray* a = reinterpret_cast<GeneralArray*>(words.data());
    a->header = header_with_heap_tag(0, heap_tag_of(TAG_ARRAY));
    a->rank = uint32_t(dims.size());
    uint32_t product = 1;
    // Runs from the last dimension to the first, so entry i is the product of dimensions i and up,
    // and entry 0 is the element count. Dimensions {2, 3} store {6, 3}, while {3, 2} store {6, 2}.
    // Rank 0 stores nothing.
    for (size_t i = dims.size(); i-- > 0;) {
      product *= dims[i];
      array_suffix_products(a)[i] = product;
    }
    std::copy(items.begin(), items.end(), array_elements(a));
  }
  Value value() { return make_heap_value(TAG_ARRAY, words.data()); }
};

Value flt(float f) { return make_float(f); }

TEST(ValueEql, ImmediatesCompareByValue) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Value a, b;
    bool eql;
  } cases[] = {
      {make_integer(7), make_integer(7), true},
      {make_integer(7), make_integer(8), false},
      {make_integer(0), flt(0.0f), false},
      {flt(1.5f), flt(1.5f), true},
      {flt(0.0f), flt(-0.0f), true},
      {flt(nan), flt(1.0f), true},  // an unordered comparison counts as eql
      {make_character('a'), make_character('a'), true},
      {make_character('a'), Value{TAG_CHARACTER, 0x7700 | 'a'}, true},  // upper bits ignored
      {make_character('a'), make_character('b'), false},
      {NIL_VALUE, NIL_VALUE, true},
      {UNBOUND_VALUE, UNBOUND_VALUE, true},
      {NIL_VALUE, UNBOUND_VALUE, false},
      {make_built_in_class(0x04008000), make_built_in_class(0x04008000), true},
      {make_primitive(3), make_special_operator(3), false},
  };
  // One expected answer serves both functions, since on immediates value_equal must agree with
  // value_eql.
  for (const Case& c : cases) {
    EXPECT_EQ(value_eql(c.a, c.b), c.eql) << c.a.tag << ":" << c.a.payload << " " << c.b.tag << ":" << c.b.payload;
    EXPECT_EQ(value_equal(c.a, c.b), c.eql);
  }
}

TEST(ValueEqual, StructureAndIdentity) {
  // The lists below, including those in the table, use 24 cells, well inside the 64 reserved.
  // Raise the number if added cases need more.
  Cells cells(64);
  StringRecord abc("abc", 3), abc2("abc", 3), abd("abd", 3), nul1("a\0b", 3), nul2("a\0c", 3);
  Value x = cells.list({make_integer(1), cells.list({make_integer(2), make_integer(3)})}, make_integer(4));
  Value y = cells.list({make_integer(1), cells.list({make_integer(2), make_integer(3)})}, make_integer(4));
  Value shared_tail = cells.list({abc.value(), flt(-0.0f)});
  VectorRecord v1{make_integer(1), abc.value()}, v2{make_integer(1), abc2.value()}, v3{make_integer(1)};
  ArrayRecord a23({2, 3}, {make_integer(1), make_integer(2), make_integer(3), make_integer(4), make_integer(5),
                           make_integer(6)});
  ArrayRecord a32({3, 2}, {make_integer(1), make_integer(2), make_integer(3), make_integer(4), make_integer(5),
                           make_integer(6)});
  ArrayRecord a222({2, 2, 2}, std::vector<Value>(8, make_integer(0)));
  // An empty dimension list still comes with one element. The two elements are separate strings
  // with equal bytes, so the arrays match only if that element is compared by structure.
  ArrayRecord a0a({}, {abc.value()}), a0b({}, {abc2.value()});
  struct Case {
    const char* what;
    Value a, b;
    bool eql, equal;
  } cases[] = {
      {"(1 (2 3) . 4) and a copy", x, y, false, true},
      {"a list and itself", x, x, true, true},
      {"(1 2) and (1 2 . nil)", cells.list({make_integer(1), make_integer(2)}),
       cells.list({make_integer(1), make_integer(2)}, NIL_VALUE), false, true},
      {"(1 2) and (1 2 3)", cells.list({make_integer(1), make_integer(2)}),
       cells.list({make_integer(1), make_integer(2), make_integer(3)}), false, false},
      {"lists sharing a tail", cells.cons(make_integer(0), shared_tail), cells.cons(make_integer(0), shared_tail),
       false, true},
      {"float elements compare as numbers", cells.list({flt(0.0f)}), cells.list({flt(-0.0f)}), false, true},
      {"strings with the same bytes", abc.value(), abc2.value(), false, true},
      {"different strings", abc.value(), abd.value(), false, false},
      {"bytes after a NUL count", nul1.value(), nul2.value(), false, false},
      {"a string and a list", abc.value(), cells.list({abc.value()}), false, false},
      {"vectors elementwise", v1.value(), v2.value(), false, true},
      {"vectors of different length", v1.value(), v3.value(), false, false},
      {"2x3 and 3x2 arrays of the same storage", a23.value(), a32.value(), false, true},
      {"arrays of different rank", a23.value(), a222.value(), false, false},
      {"rank-0 arrays", a0a.value(), a0b.value(), false, true},
      {"nil and the empty list", NIL_VALUE, Value{TAG_NIL, 0}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_eql(c.a, c.b), c.eql) << c.what;
    EXPECT_EQ(value_equal(c.a, c.b), c.equal) << c.what;
    // Swapping the operands must not change the answer, which matters for pairs of unequal length
    // or type.
    EXPECT_EQ(value_equal(c.b, c.a), c.equal) << c.what;
  }
}

TEST(ValueEqual, QuasiquoteCellsCompareTheirContents) {
  Cells cells(8);
  // Sized once and not grown afterwards, so the references and the addresses put into Values stay
  // valid.
  LowVector<QuasiCell> quasi(3);
  QuasiCell &q1 = quasi[0], &q2 = quasi[1], &u1 = quasi[2];
  q1 = QuasiCell{header_with_heap_tag(0, heap_tag_of(TAG_QUASIQUOTE)), 0, 0};
  q2 = q1;
  u1 = QuasiCell{header_with_heap_tag(0, heap_tag_of(TAG_UNQUOTE)), 0, 0};
  Value l1 = cells.list({make_integer(1)}), l2 = cells.list({make_integer(1)});
  q1.tag = l1.tag, q1.payload = l1.payload;
  q2.tag = l2.tag, q2.payload = l2.payload;
  // u1 holds the very same list as q1, so the kind of cell is the one thing that can make the last
  // comparison false.
  u1.tag = l1.tag, u1.payload = l1.payload;
  EXPECT_TRUE(value_equal(make_heap_value(TAG_QUASIQUOTE, &q1), make_heap_value(TAG_QUASIQUOTE, &q2)));
  EXPECT_FALSE(value_eql(make_heap_value(TAG_QUASIQUOTE, &q1), make_heap_value(TAG_QUASIQUOTE, &q2)));
  EXPECT_FALSE(value_equal(make_heap_value(TAG_QUASIQUOTE, &q1), make_heap_value(TAG_UNQUOTE, &u1)));
}

// Deep nesting used to recurse once per level on the C stack. Here the comparisons run
// on a thread with a small stack, so recursion would crash long before the bottom.
struct DeepCase {
  Value a, b;
  bool result;
};

void* compare_deep(void* arg) {
  DeepCase* c = static_cast<DeepCase*>(arg);
  c->result = value_equal(c->a, c->b);
  return nullptr;
}

// The DeepCase lives in this frame and the thread writes its result there. Joining before the read
// both keeps the frame alive and makes the result visible.
bool equal_on_small_stack(Value a, Value b) {
  DeepCase c{a, b, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB spread over a million levels is about a quarter of a byte per level, far less than any
  // call frame.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, compare_deep, &c), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return c.result;
}

TEST(ValueEqual, DeepNestingDoesNotOverflowTheMachineStack) {
  constexpr int depth = 1000000;
  // ((((... 1 ...)))) nested through the car, and a long list of such: both directions.
  Cells left(depth + 4), right(depth + 4);
  // The two sides are built from separate cells, so no identity shortcut can end the comparison
  // before the innermost integers.
  Value a = make_integer(1), b = make_integer(1);
  for (int i = 0; i < depth; ++i) {
    a = left.cons(a, NIL_VALUE);
    b = right.cons(b, NIL_VALUE);
  }
  EXPECT_TRUE(equal_on_small_stack(a, b));
  // A difference at the very bottom is still found.
  Cells other(depth + 4);
  Value c = make_integer(2);
  for (int i = 0; i < depth; ++i) c = other.cons(c, NIL_VALUE);
  EXPECT_FALSE(equal_on_small_stack(a, c));

  // Vectors nested in vectors.
  std::vector<VectorRecord> vl, vr;
  vl.reserve(100000);
  vr.reserve(100000);
  Value p = make_integer(5), q = make_integer(5);
  for (int i = 0; i < 100000; ++i) {
    // Each vector holds its index and the previous vector, so the integers match at every level
    // and the walk has to go on down to the innermost {0, 5}.
    vl.emplace_back(std::initializer_list<Value>{make_integer(i), p});
    vr.emplace_back(std::initializer_list<Value>{make_integer(i), q});
    p = vl.back().value();
    q = vr.back().value();
  }
  EXPECT_TRUE(equal_on_small_stack(p, q));
}

TEST(ValueEqual, LongListsCompareIteratively) {
  // Here the length runs through the cdr instead of the car. Each side makes exactly this many
  // cells, so the reserved capacity is just enough.
  constexpr int length = 1000000;
  Cells left(length), right(length);
  Value a = NIL_VALUE, b = NIL_VALUE;
  for (int i = 0; i < length; ++i) {
    a = left.cons(make_integer(i), a);
    b = right.cons(make_integer(i), b);
  }
  EXPECT_TRUE(equal_on_small_stack(a, b));
}

using ValueEqualChecked = InterpTest;

// Two circular lists never compare to an end; the checked comparison can be stopped by
// a user interrupt.
TEST_F(ValueEqualChecked, CircularListsCanBeInterrupted) {
  Cells cells(8);
  Value a = cells.list({make_integer(1), make_integer(2)});
  Value b = cells.list({make_integer(1), make_integer(2)});
  // The second cell's cdr now leads back to the first, turning (1 2) into 1 2 1 2 and so on. The
  // two rings share no cell and agree at every step, so neither identity nor a difference can end
  // the walk.
  cons_set_cdr(record_of<ConsCell>(cdr(a)), a);
  cons_set_cdr(record_of<ConsCell>(cdr(b)), b);
  // Raised before the call, so the flag is already pending when the comparison starts and the test
  // needs no second thread or timing.
  interrupt_flag_raise();
  bool result = true;
  // The return value is a status and the answer goes through the pointer: -1 means an exit is
  // pending, 0 means result was set. The flag must be consumed as well, or it would stop the later
  // comparisons too.
  EXPECT_EQ(value_equal_checked(in, a, b, &result), -1);
  EXPECT_TRUE(exit_is_interrupt(in));
  EXPECT_FALSE(interrupt_flag_get());
  exit_clear(in);
  // Without an interrupt it answers like value_equal.
  Value c = cells.list({make_integer(1)}), d = cells.list({make_integer(1)});
  ASSERT_EQ(value_equal_checked(in, c, d, &result), 0);
  EXPECT_TRUE(result);
  // Unequal operands are an ordinary answer, not a failure: the status stays 0 and result turns
  // from true to false.
  ASSERT_EQ(value_equal_checked(in, c, make_integer(1), &result), 0);
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace vorn
