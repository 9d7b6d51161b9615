// The two value comparisons: value_eql (eq and eql alike) and value_equal. Relies on
// the record layouts of conses, strings, vectors, arrays and quasiquote cells; neither
// comparison allocates in the Lisp heap, and only the checked equal needs a context.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/value.h"

#include "core/interp.h"
#include "types/array.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

bool value_eql(Value a, Value b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case TAG_UNBOUND:
    case TAG_NIL:
      return true;
    case TAG_FLOAT: {
      // Compared as numbers, so 0.0 and -0.0 are eql; an unordered comparison (a NaN
      // on either side) counts as eql too.
      float x = float_of(a), y = float_of(b);
      return x == y || std::isunordered(x, y);
    }
    case TAG_CHARACTER:
      return character_of(a) == character_of(b);
    default:
      return a.payload == b.payload;
  }
}

namespace {

// One pending comparison: a pair of values, or a run of `count` value pairs at pa/pb
// (the elements of two vectors or arrays, compared in storage order).
struct EqualWork {
  Value a;
  Value b;
  const Value* pa;
  const Value* pb;
  uint32_t count;  // 0: the pair (a, b); otherwise the run
};

// The explicit work stack of value_equal: nesting depth costs heap memory, never C
// stack, so deeply nested data cannot overflow the machine stack. Starts in a small
// inline buffer and grows with the C allocator.
class EqualStack {
 public:
  EqualStack() = default;
  EqualStack(const EqualStack&) = delete;
  EqualStack& operator=(const EqualStack&) = delete;
  ~EqualStack() {
    if (items_ != inline_) std::free(items_);
  }

  bool empty() const { return size_ == 0; }
  EqualWork& top() { return items_[size_ - 1]; }
  void pop() { --size_; }

  // False when the C allocator cannot grow the stack.
  bool push_pair(Value a, Value b) {
    if (!reserve()) return false;
    items_[size_++] = EqualWork{a, b, nullptr, nullptr, 0};
    return true;
  }
  bool push_run(const Value* pa, const Value* pb, uint32_t count) {
    if (count == 0) return true;
    if (!reserve()) return false;
    items_[size_++] = EqualWork{UNBOUND_VALUE, UNBOUND_VALUE, pa, pb, count};
    return true;
  }

 private:
  bool reserve() {
    if (size_ < capacity_) return true;
    uint32_t capacity = capacity_ * 2;
    EqualWork* grown = static_cast<EqualWork*>(std::malloc(sizeof(EqualWork) * capacity));
    if (grown == nullptr) return false;
    std::memcpy(grown, items_, sizeof(EqualWork) * size_);
    if (items_ != inline_) std::free(items_);
    items_ = grown;
    capacity_ = capacity;
    return true;
  }

  static constexpr uint32_t INLINE_CAPACITY = 32;
  EqualWork inline_[INLINE_CAPACITY];
  EqualWork* items_ = inline_;
  uint32_t size_ = 0;
  uint32_t capacity_ = INLINE_CAPACITY;
};

bool strings_equal(const StringObject* x, const StringObject* y) {
  // Compares every byte: a string may hold NUL bytes before its terminator.
  return x->length_plus_one == y->length_plus_one &&
         std::memcmp(string_bytes(x), string_bytes(y), string_length(x)) == 0;
}

}  // namespace

namespace {

// Walks both values together with an explicit work stack: a list's cdr and a quasiquote
// cell's contents continue the current comparison, while cars and elements become
// pending pairs. Identical values are equal without looking inside, which also ends
// the walk of two lists as soon as they share a tail. `poll` is called every
// POLL_INTERVAL steps; when it returns false the walk stops and the result is -1.
constexpr uint32_t POLL_INTERVAL = 4096;

template <class Poll>
int equal_walk(Value a, Value b, Poll poll, bool* out) {
  EqualStack pending;
  uint32_t steps = 0;
  for (;;) {
    if (++steps == POLL_INTERVAL) {
      steps = 0;
      if (!poll()) return -1;
    }
    if (a.tag != b.tag) {
      *out = false;
      return 0;
    }
    bool same = a.payload == b.payload;
    bool differ = false;
    if (!same) {
      switch (a.tag) {
        case TAG_FLOAT:
        case TAG_CHARACTER:
          differ = !value_eql(a, b);
          break;
        case TAG_CONS: {
          const ConsCell* x = record_of<ConsCell>(a);
          const ConsCell* y = record_of<ConsCell>(b);
          if (!pending.push_pair(cons_cdr(x), cons_cdr(y))) {
            differ = true;
            break;
          }
          a = cons_car(x);
          b = cons_car(y);
          continue;
        }
        case TAG_STRING:
          differ = !strings_equal(record_of<StringObject>(a), record_of<StringObject>(b));
          break;
        case TAG_VECTOR: {
          GeneralVector* x = record_of<GeneralVector>(a);
          GeneralVector* y = record_of<GeneralVector>(b);
          differ = x->count != y->count || !pending.push_run(vector_elements(x), vector_elements(y), x->count);
          break;
        }
        case TAG_ARRAY: {
          // Rank and total count must agree; the dimensions themselves are not compared.
          GeneralArray* x = record_of<GeneralArray>(a);
          GeneralArray* y = record_of<GeneralArray>(b);
          differ = x->rank != y->rank || array_total(x) != array_total(y) ||
                   !pending.push_run(array_elements(x), array_elements(y), array_total(x));
          break;
        }
        case TAG_QUASIQUOTE:
        case TAG_UNQUOTE:
        case TAG_UNQUOTE_SPLICING:
          a = quasi_value(record_of<QuasiCell>(a));
          b = quasi_value(record_of<QuasiCell>(b));
          continue;
        case TAG_UNBOUND:
        case TAG_NIL:
          break;
        default:
          differ = true;
          break;
      }
    }
    if (differ) {
      *out = false;
      return 0;
    }
    // This pair is equal: take the next pending one.
    if (pending.empty()) {
      *out = true;
      return 0;
    }
    EqualWork& w = pending.top();
    if (w.count == 0) {
      a = w.a;
      b = w.b;
      pending.pop();
    } else {
      a = *w.pa++;
      b = *w.pb++;
      if (--w.count == 0) pending.pop();
    }
  }
}

}  // namespace

bool value_equal(Value a, Value b) {
  bool result = false;
  (void)equal_walk(a, b, [] { return true; }, &result);
  return result;
}

int value_equal_checked(Interp* in, Value a, Value b, bool* out) {
  return equal_walk(a, b, [in] { return check_interrupt(in) == 0; }, out);
}

}  // namespace vorn
