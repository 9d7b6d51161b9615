// The out-of-line half of the two-argument arithmetic (see arith.h): integer overflow,
// floats and mixed pairs, computed in x87 extended precision and rounded once.
// Relies on numbers.h for the range rule and the error helpers.
#include "builtins/arith.h"

#include "builtins/numbers.h"

namespace vorn {

namespace {

// b first, then a: the order in which every binary numeric operation reports.
[[nodiscard]] inline int check_pair(Interp* in, Value a, Value b) {
  if (!value_is_number(b)) return not_a_number(in, b);
  if (!value_is_number(a)) return not_a_number(in, a);
  return 0;
}

inline bool both_integers(Value a, Value b) { return a.tag == TAG_INTEGER && b.tag == TAG_INTEGER; }

}  // namespace

int arith_add_slow(Interp* in, Value a, Value b, Value* out) {
  if (check_pair(in, a, b)) return -1;
  if (both_integers(a, b))
    *out = integer_or_float(int64_t(integer_of(a)) + integer_of(b));
  else
    *out = float_value(extended_of(a) + extended_of(b));
  return 0;
}

int arith_subtract_slow(Interp* in, Value a, Value b, Value* out) {
  if (check_pair(in, a, b)) return -1;
  if (both_integers(a, b))
    *out = integer_or_float(int64_t(integer_of(a)) - integer_of(b));
  else
    *out = float_value(extended_of(a) - extended_of(b));
  return 0;
}

int arith_multiply_slow(Interp* in, Value a, Value b, Value* out) {
  if (check_pair(in, a, b)) return -1;
  if (both_integers(a, b))
    *out = integer_or_float(int64_t(integer_of(a)) * integer_of(b));
  else
    *out = float_value(extended_of(a) * extended_of(b));
  return 0;
}

int arith_quotient(Interp* in, Value a, Value b, Value* out) {
  if (!value_is_number(b)) return not_a_number(in, b);
  if (b.tag == TAG_INTEGER ? integer_of(b) == 0 : float_of(b) == 0.0f) return division_by_zero(in);
  if (!value_is_number(a)) return not_a_number(in, a);
  if (both_integers(a, b)) {
    // In 64 bits, so that -2147483648 / -1 is no overflow.
    int64_t x = integer_of(a), y = integer_of(b);
    if (x % y == 0 && fits_int32(x / y)) {
      *out = make_integer(int32_t(x / y));
      return 0;
    }
  }
  // For two 32-bit integers (or two floats) the extended quotient rounds to the same
  // single-precision value as the exact one would.
  *out = float_value(extended_of(a) / extended_of(b));
  return 0;
}

int arith_compare_slow(Interp* in, Value a, Value b, NumberOrder* out) {
  if (check_pair(in, a, b)) return -1;
  if (both_integers(a, b)) {
    int32_t x = integer_of(a), y = integer_of(b);
    *out = x < y ? ORDER_LESS : x == y ? ORDER_EQUAL : ORDER_GREATER;
    return 0;
  }
  // Both convert exactly, so an integer and a float compare exactly.
  Extended x = extended_of(a), y = extended_of(b);
  if (x < y)
    *out = ORDER_LESS;
  else if (x > y)
    *out = ORDER_GREATER;
  else if (x == y)
    *out = ORDER_EQUAL;
  else
    *out = ORDER_UNORDERED;
  return 0;
}

}  // namespace vorn
