// The fused instructions: a comparison or an addition of a local variable (a slot
// addressed from the stack top) and an integer constant or a second local, pushing
// the result. Integers take an inline path; everything else is handed to the
// primitive's body, so the results and errors are those of the primitive.
#include "builtins/primitives.h"
#include "core/interp.h"
#include "vm/call.h"
#include "vm/handlers.h"
#include "vm/vm_internal.h"

namespace vorn::vm {

namespace {

enum class Compare { EQUAL, NOT_EQUAL, LESS, LESS_EQUAL };

inline int push_bool(Interp* in, bool b) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, truth(in, b));
  return 0;
}

inline int push_value(Interp* in, Value v) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

// Anything but two integers goes to the primitive itself (its body, called with the two
// values pushed), so the results and errors are exactly the primitive's.
inline int through_primitive(Interp* in, Value a, Value b, int primitive) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, a);
  if (stack_push(in, b) != 0) return -1;
  return call_primitive(in, uint32_t(primitive), 2);
}

constexpr bool holds(Compare how, int32_t x, int32_t y) {
  switch (how) {
    case Compare::EQUAL: return x == y;
    case Compare::NOT_EQUAL: return x != y;
    case Compare::LESS: return x < y;
    case Compare::LESS_EQUAL: return x <= y;
  }
  return false;
}

constexpr int compare_primitive(Compare how) {
  switch (how) {
    case Compare::EQUAL: return PRIM_NUM_EQ;
    case Compare::NOT_EQUAL: return PRIM_NUM_NE;
    case Compare::LESS: return PRIM_NUM_LT;
    case Compare::LESS_EQUAL: return PRIM_NUM_LE;
  }
  return PRIM_NUM_EQ;
}

// The whole instruction: the safe point, the integer case, then the primitive. Out of
// line, so that the inline case below needs no frame.
template <Compare how>
__attribute__((noinline)) int compare_general(Interp* in, Value a, Value b) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) return push_bool(in, holds(how, integer_of(a), integer_of(b)));
  return through_primitive(in, a, b, compare_primitive(how));
}

__attribute__((noinline)) int add_general(Interp* in, Value a, Value b) {
  int32_t sum;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !__builtin_add_overflow(integer_of(a), integer_of(b), &sum))
    return push_value(in, make_integer(sum));
  return through_primitive(in, a, b, PRIM_ADD);
}

__attribute__((noinline)) int subtract_general(Interp* in, Value a, Value b) {
  int32_t difference;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER &&
      !__builtin_sub_overflow(integer_of(a), integer_of(b), &difference))
    return push_value(in, make_integer(difference));
  return through_primitive(in, a, b, PRIM_SUB);
}

// The inline case: two integers and no safe point pending; the result is pushed.
inline void push_result(Interp* in, Value v) {
  Value* sp = in->sp;
  sp[1] = v;
  in->sp = sp + 1;
}

template <Compare how>
inline int compare(Interp* in, const Value& a, const Value& b) {
  if (__builtin_expect(a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !safepoint_pending(in), 1)) {
    push_result(in, truth(in, holds(how, integer_of(a), integer_of(b))));
    return 0;
  }
  return compare_general<how>(in, a, b);
}

inline int add(Interp* in, const Value& a, const Value& b) {
  int32_t sum;
  if (__builtin_expect(a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !safepoint_pending(in), 1) &&
      !__builtin_add_overflow(integer_of(a), integer_of(b), &sum)) {
    push_result(in, make_integer(sum));
    return 0;
  }
  return add_general(in, a, b);
}

inline int subtract(Interp* in, const Value& a, const Value& b) {
  int32_t difference;
  if (__builtin_expect(a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !safepoint_pending(in), 1) &&
      !__builtin_sub_overflow(integer_of(a), integer_of(b), &difference)) {
    push_result(in, make_integer(difference));
    return 0;
  }
  return subtract_general(in, a, b);
}

// eq and eql of a value and an integer constant: only that integer is eql to it.
inline bool eql_integer(Value a, int32_t k) { return a.tag == TAG_INTEGER && integer_of(a) == k; }

inline const Value& local(const Interp* in, int32_t offset) { return in->sp[offset]; }

}  // namespace

int __attribute__((stdcall)) op_num_eq_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::EQUAL>(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_num_eq_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::EQUAL>(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_num_ne_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::NOT_EQUAL>(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_num_ne_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::NOT_EQUAL>(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_lt_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::LESS>(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_lt_kl(int32_t l, int32_t k, Interp* in) {
  return compare<Compare::LESS>(in, make_integer(k), local(in, l));
}
int __attribute__((stdcall)) op_lt_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::LESS>(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_le_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::LESS_EQUAL>(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_le_kl(int32_t l, int32_t k, Interp* in) {
  return compare<Compare::LESS_EQUAL>(in, make_integer(k), local(in, l));
}
int __attribute__((stdcall)) op_le_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::LESS_EQUAL>(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_add_lk(int32_t k, int32_t l, Interp* in) {
  return add(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_add_ll(int32_t l2, int32_t l1, Interp* in) {
  return add(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_sub_lk(int32_t k, int32_t l, Interp* in) {
  return subtract(in, local(in, l), make_integer(k));
}
int __attribute__((stdcall)) op_sub_kl(int32_t l, int32_t k, Interp* in) {
  return subtract(in, make_integer(k), local(in, l));
}
int __attribute__((stdcall)) op_sub_ll(int32_t l2, int32_t l1, Interp* in) {
  return subtract(in, local(in, l1), local(in, l2));
}
int __attribute__((stdcall)) op_eq_lk(int32_t k, int32_t l, Interp* in) {
  return push_bool(in, eql_integer(local(in, l), k));
}
int __attribute__((stdcall)) op_eq_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_eql(local(in, l1), local(in, l2)));
}
int __attribute__((stdcall)) op_eql_lk(int32_t k, int32_t l, Interp* in) {
  return push_bool(in, eql_integer(local(in, l), k));
}
int __attribute__((stdcall)) op_eql_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_eql(local(in, l1), local(in, l2)));
}
int __attribute__((stdcall)) op_equal_lk(int32_t k, int32_t l, Interp* in) {
  Value a = local(in, l);
  return push_bool(in, a.tag == TAG_INTEGER ? integer_of(a) == k : value_equal(a, make_integer(k)));
}
int __attribute__((stdcall)) op_equal_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_equal(local(in, l1), local(in, l2)));
}

}  // namespace vorn::vm
