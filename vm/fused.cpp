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

inline int compare(Interp* in, Value a, Value b, Compare how) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) {
    int32_t x = integer_of(a), y = integer_of(b);
    switch (how) {
      case Compare::EQUAL: return push_bool(in, x == y);
      case Compare::NOT_EQUAL: return push_bool(in, x != y);
      case Compare::LESS: return push_bool(in, x < y);
      case Compare::LESS_EQUAL: return push_bool(in, x <= y);
    }
  }
  switch (how) {
    case Compare::EQUAL: return through_primitive(in, a, b, PRIM_NUM_EQ);
    case Compare::NOT_EQUAL: return through_primitive(in, a, b, PRIM_NUM_NE);
    case Compare::LESS: return through_primitive(in, a, b, PRIM_NUM_LT);
    case Compare::LESS_EQUAL: return through_primitive(in, a, b, PRIM_NUM_LE);
  }
  return -1;
}

inline int add(Interp* in, Value a, Value b) {
  int32_t sum;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !__builtin_add_overflow(integer_of(a), integer_of(b), &sum))
    return push_value(in, make_integer(sum));
  return through_primitive(in, a, b, PRIM_ADD);
}

inline int subtract(Interp* in, Value a, Value b) {
  int32_t difference;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER &&
      !__builtin_sub_overflow(integer_of(a), integer_of(b), &difference))
    return push_value(in, make_integer(difference));
  return through_primitive(in, a, b, PRIM_SUB);
}

// eq and eql of a value and an integer constant: only that integer is eql to it.
inline bool eql_integer(Value a, int32_t k) { return a.tag == TAG_INTEGER && integer_of(a) == k; }

inline Value local(const Interp* in, int32_t offset) { return in->sp[offset]; }

}  // namespace

int __attribute__((stdcall)) op_num_eq_lk(int32_t k, int32_t l, Interp* in) {
  return compare(in, local(in, l), make_integer(k), Compare::EQUAL);
}
int __attribute__((stdcall)) op_num_eq_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare(in, local(in, l1), local(in, l2), Compare::EQUAL);
}
int __attribute__((stdcall)) op_num_ne_lk(int32_t k, int32_t l, Interp* in) {
  return compare(in, local(in, l), make_integer(k), Compare::NOT_EQUAL);
}
int __attribute__((stdcall)) op_num_ne_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare(in, local(in, l1), local(in, l2), Compare::NOT_EQUAL);
}
int __attribute__((stdcall)) op_lt_lk(int32_t k, int32_t l, Interp* in) {
  return compare(in, local(in, l), make_integer(k), Compare::LESS);
}
int __attribute__((stdcall)) op_lt_kl(int32_t l, int32_t k, Interp* in) {
  return compare(in, make_integer(k), local(in, l), Compare::LESS);
}
int __attribute__((stdcall)) op_lt_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare(in, local(in, l1), local(in, l2), Compare::LESS);
}
int __attribute__((stdcall)) op_le_lk(int32_t k, int32_t l, Interp* in) {
  return compare(in, local(in, l), make_integer(k), Compare::LESS_EQUAL);
}
int __attribute__((stdcall)) op_le_kl(int32_t l, int32_t k, Interp* in) {
  return compare(in, make_integer(k), local(in, l), Compare::LESS_EQUAL);
}
int __attribute__((stdcall)) op_le_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare(in, local(in, l1), local(in, l2), Compare::LESS_EQUAL);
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
