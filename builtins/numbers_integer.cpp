// Primitive bodies of the integer functions div, mod, gcd, lcm and isqrt. They work
// in 64 bits, so no operand, not even -2147483648, overflows; a result outside the
// 32-bit range (div of -2147483648 by -1, gcd of -2147483648 and 0 or itself, a large
// lcm) follows the range rule of + and becomes the float of the exact value.
// Relies on numbers.h.
#include <cmath>

#include "builtins/numbers.h"
#include "builtins/primitives.h"

namespace vorn {

namespace {

[[nodiscard]] inline int not_an_integer(Interp* in, Value v) {
  return domain_error(in, CLASS_INTEGER, v);
}

inline uint32_t magnitude(int32_t n) { return n < 0 ? 0u - uint32_t(n) : uint32_t(n); }

// Euclid's algorithm in its remainder form, which ends when one side is 0.
uint32_t gcd_of(uint32_t a, uint32_t b) {
  while (b != 0) {
    uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace

// The quotient rounded towards negative infinity. y, then x, must be integers; then
// y = 0 is division-by-zero.
int VORN_STDCALL prim_div(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  if (y.tag != TAG_INTEGER) return not_an_integer(in, y);
  if (x.tag != TAG_INTEGER) return not_an_integer(in, x);
  int64_t d = integer_of(y), n = integer_of(x);
  if (d == 0) return division_by_zero(in);
  int64_t q = n / d;
  if (n % d != 0 && (n < 0) != (d < 0)) --q;
  replace_args(in, 2, integer_or_float(q));
  return 0;
}

// x - y * (div x y): 0 or of the sign of y. y must be a non-zero integer before x is
// checked.
int VORN_STDCALL prim_mod(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  if (y.tag != TAG_INTEGER) return not_an_integer(in, y);
  int64_t d = integer_of(y);
  if (d == 0) return division_by_zero(in);
  if (x.tag != TAG_INTEGER) return not_an_integer(in, x);
  int64_t r = int64_t(integer_of(x)) % d;
  if (r != 0 && (r < 0) != (d < 0)) r += d;
  replace_args(in, 2, make_integer(int32_t(r)));
  return 0;
}

// The greatest common divisor of the magnitudes; (gcd n 0) is |n|.
int VORN_STDCALL prim_gcd(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  if (y.tag != TAG_INTEGER) return not_an_integer(in, y);
  if (x.tag != TAG_INTEGER) return not_an_integer(in, x);
  uint32_t g = gcd_of(magnitude(integer_of(x)), magnitude(integer_of(y)));
  replace_args(in, 2, integer_or_float(int64_t(g)));
  return 0;
}

// |x| * (|y| / gcd), 0 when either is 0.
int VORN_STDCALL prim_lcm(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  if (y.tag != TAG_INTEGER) return not_an_integer(in, y);
  if (x.tag != TAG_INTEGER) return not_an_integer(in, x);
  uint32_t a = magnitude(integer_of(x)), b = magnitude(integer_of(y));
  int64_t l = 0;
  if (a != 0 && b != 0) l = int64_t(uint64_t(a) * (b / gcd_of(a, b)));
  replace_args(in, 2, integer_or_float(l));
  return 0;
}

// The greatest integer whose square is not greater than x, for an integer x >= 0.
int VORN_STDCALL prim_isqrt(Interp* in) {
  Value x = *in->sp;
  if (x.tag != TAG_INTEGER || integer_of(x) < 0) return not_an_integer(in, x);
  int64_t n = integer_of(x);
  int64_t r = int64_t(sqrtl(Extended(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  *in->sp = make_integer(int32_t(r));
  return 0;
}

}  // namespace vorn
