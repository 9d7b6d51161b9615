// Two-argument arithmetic and comparison shared by the primitive bodies and by the
// fused instructions of compiled code: exact 32-bit results when they fit, the float
// of the exact result otherwise, exact mixed integer/float comparison.
//
// Every routine checks b first, then a (the second argument is on top of the stack
// and is reported first); a non-number signals domain-error with expected class
// <number>. Two integers take the inline path; everything else, including overflow,
// goes to the out-of-line _slow routine. None of them allocates except to signal.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

[[nodiscard]] int arith_add_slow(Interp* in, Value a, Value b, Value* out);
[[nodiscard]] int arith_subtract_slow(Interp* in, Value a, Value b, Value* out);
[[nodiscard]] int arith_multiply_slow(Interp* in, Value a, Value b, Value* out);

// a + b, a - b, a * b.
[[nodiscard]] inline int arith_add(Interp* in, Value a, Value b, Value* out) {
  int32_t r;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER &&
      !__builtin_add_overflow(integer_of(a), integer_of(b), &r)) {
    *out = make_integer(r);
    return 0;
  }
  return arith_add_slow(in, a, b, out);
}
[[nodiscard]] inline int arith_subtract(Interp* in, Value a, Value b, Value* out) {
  int32_t r;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER &&
      !__builtin_sub_overflow(integer_of(a), integer_of(b), &r)) {
    *out = make_integer(r);
    return 0;
  }
  return arith_subtract_slow(in, a, b, out);
}
[[nodiscard]] inline int arith_multiply(Interp* in, Value a, Value b, Value* out) {
  int32_t r;
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER &&
      !__builtin_mul_overflow(integer_of(a), integer_of(b), &r)) {
    *out = make_integer(r);
    return 0;
  }
  return arith_multiply_slow(in, a, b, out);
}

// a / b as quotient computes it: b = 0 or 0.0 signals division-by-zero before a is
// checked; two integers give an integer when b divides a and the quotient fits,
// otherwise the float nearest the exact quotient.
[[nodiscard]] int arith_quotient(Interp* in, Value a, Value b, Value* out);

// The order of two numbers: a < b, a = b, a > b, or unordered (a NaN on either side).
enum NumberOrder : int32_t { ORDER_LESS = -1, ORDER_EQUAL = 0, ORDER_GREATER = 1, ORDER_UNORDERED = 2 };
[[nodiscard]] int arith_compare_slow(Interp* in, Value a, Value b, NumberOrder* out);
[[nodiscard]] inline int arith_compare(Interp* in, Value a, Value b, NumberOrder* out) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) {
    int32_t x = integer_of(a), y = integer_of(b);
    *out = x < y ? ORDER_LESS : x == y ? ORDER_EQUAL : ORDER_GREATER;
    return 0;
  }
  return arith_compare_slow(in, a, b, out);
}

// *out is true when a = b (numerically), a < b, a <= b respectively. An unordered
// pair (a NaN) makes all three false, so /= (the negation of =) is true for it.
[[nodiscard]] inline int arith_equal(Interp* in, Value a, Value b, bool* out) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) {
    *out = integer_of(a) == integer_of(b);
    return 0;
  }
  NumberOrder order;
  if (arith_compare_slow(in, a, b, &order)) return -1;
  *out = order == ORDER_EQUAL;
  return 0;
}
[[nodiscard]] inline int arith_less(Interp* in, Value a, Value b, bool* out) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) {
    *out = integer_of(a) < integer_of(b);
    return 0;
  }
  NumberOrder order;
  if (arith_compare_slow(in, a, b, &order)) return -1;
  *out = order == ORDER_LESS;
  return 0;
}
[[nodiscard]] inline int arith_less_equal(Interp* in, Value a, Value b, bool* out) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) {
    *out = integer_of(a) <= integer_of(b);
    return 0;
  }
  NumberOrder order;
  if (arith_compare_slow(in, a, b, &order)) return -1;
  *out = order == ORDER_LESS || order == ORDER_EQUAL;
  return 0;
}

}  // namespace vorn
