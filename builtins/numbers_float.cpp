// Primitive bodies of the transcendental functions, expt and sqrt, and the conversions
// float, floor, ceiling, truncate and round. Everything is computed in x87 extended
// precision and rounded to single precision once, when the result is stored; no
// floating-point trap is ever enabled, so overflow gives infinities and invalid
// operations NaNs. Relies on numbers.h.
#include <cmath>

#include "builtins/numbers.h"
#include "builtins/primitives.h"

namespace vorn {

// ---- transcendental functions ----------------------------------------------------------------

namespace {

using ExtendedFunction = Extended (*)(Extended);

template <ExtendedFunction F>
int transcendental_body(Interp* in) {
  Value x = *in->sp;
  if (!value_is_number(x)) return not_a_number(in, x);
  *in->sp = float_value(F(extended_of(x)));
  return 0;
}

Extended extended_exp(Extended x) { return expl(x); }
// 0 gives negative infinity, a negative argument a NaN.
Extended extended_log(Extended x) { return logl(x); }
Extended extended_sin(Extended x) { return sinl(x); }
Extended extended_cos(Extended x) { return cosl(x); }
Extended extended_tan(Extended x) { return tanl(x); }
Extended extended_atan(Extended x) { return atan2l(x, 1.0L); }
Extended extended_sinh(Extended x) { return sinhl(x); }
Extended extended_cosh(Extended x) { return coshl(x); }
Extended extended_tanh(Extended x) { return tanhl(x); }
// |x| >= 1 gives infinities or NaN.
Extended extended_atanh(Extended x) { return 0.5L * (logl(1.0L + x) - logl(1.0L - x)); }

}  // namespace

int VORN_STDCALL prim_exp(Interp* in) { return transcendental_body<extended_exp>(in); }
int VORN_STDCALL prim_log(Interp* in) { return transcendental_body<extended_log>(in); }
int VORN_STDCALL prim_sin(Interp* in) { return transcendental_body<extended_sin>(in); }
int VORN_STDCALL prim_cos(Interp* in) { return transcendental_body<extended_cos>(in); }
int VORN_STDCALL prim_tan(Interp* in) { return transcendental_body<extended_tan>(in); }
int VORN_STDCALL prim_atan(Interp* in) { return transcendental_body<extended_atan>(in); }
int VORN_STDCALL prim_sinh(Interp* in) { return transcendental_body<extended_sinh>(in); }
int VORN_STDCALL prim_cosh(Interp* in) { return transcendental_body<extended_cosh>(in); }
int VORN_STDCALL prim_tanh(Interp* in) { return transcendental_body<extended_tanh>(in); }
int VORN_STDCALL prim_atanh(Interp* in) { return transcendental_body<extended_atanh>(in); }

// (atan2 y x): x, on top, is checked first.
int VORN_STDCALL prim_atan2(Interp* in) {
  Value x = in->sp[0], y = in->sp[-1];
  if (!value_is_number(x)) return not_a_number(in, x);
  if (!value_is_number(y)) return not_a_number(in, y);
  replace_args(in, 2, float_value(atan2l(extended_of(y), extended_of(x))));
  return 0;
}

// An integer square gives its integer root; other non-negative numbers the float root.
// Negative numbers and NaN are outside the domain.
int VORN_STDCALL prim_sqrt(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER) {
    if (integer_of(x) < 0) return not_a_number(in, x);
    Extended root = sqrtl(Extended(integer_of(x)));
    // No non-square below 2^31 has an extended root that is exactly integral.
    *in->sp = root == floorl(root) ? make_integer(int32_t(root)) : float_value(root);
  } else if (x.tag == TAG_FLOAT) {
    float f = float_of(x);
    if (!(f >= 0.0f)) return not_a_number(in, x);
    *in->sp = float_value(sqrtl(Extended(f)));
  } else {
    return not_a_number(in, x);
  }
  return 0;
}

// ---- expt ---------------------------------------------------------------------------------

namespace {

// x to a non-negative integer power with x an integer: exact while the result fits
// (every partial product is then below 2^62), the rounded float beyond.
Value integer_power(int32_t x, int32_t y) {
  Extended base = x, r = 1.0L;
  for (int32_t i = 0; i < y; ++i) {
    r *= base;
    if (fabsl(r) > 2147483648.0L) return float_value(powl(base, Extended(y)));
    // 0, 1 and -1 stay in range for any power; their cycle is at most two steps.
    if (i >= 1 && fabsl(base) <= 1.0L) {
      if (base == -1.0L && ((y - 1 - i) & 1)) r = -r;
      break;
    }
  }
  return integral_or_float(r);
}

bool is_zero(Value v) { return v.tag == TAG_INTEGER ? integer_of(v) == 0 : float_of(v) == 0.0f; }

}  // namespace

// y, on top, is checked first.
int VORN_STDCALL prim_expt(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  if (!value_is_number(y)) return not_a_number(in, y);
  if (!value_is_number(x)) return not_a_number(in, x);
  Value r;
  if (y.tag == TAG_INTEGER) {
    int32_t n = integer_of(y);
    if (n < 0 && is_zero(x)) return not_a_number(in, x);
    if (x.tag == TAG_INTEGER && n >= 0)
      r = integer_power(integer_of(x), n);
    else
      r = float_value(powl(extended_of(x), Extended(n)));
  } else {
    Extended p = extended_of(y);
    Extended base = extended_of(x);
    if (base < 0.0L) return not_a_number(in, x);
    // A zero base needs a positive power (a NaN power passes on to a NaN).
    if (is_zero(x) && (p < 0.0L || p == 0.0L)) return not_a_number(in, x);
    r = float_value(powl(base, p));
  }
  replace_args(in, 2, r);
  return 0;
}

// ---- conversions --------------------------------------------------------------------------

int VORN_STDCALL prim_float(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER)
    *in->sp = float_value(Extended(integer_of(x)));
  else if (x.tag != TAG_FLOAT)
    return not_a_number(in, x);
  return 0;
}

namespace {

// A float rounded to an integral extended value. Integers pass unchanged. The result
// is an integer when it fits in 32 bits; a float beyond that range (whose value is
// already integral), an infinity or a NaN comes back as the float itself, as the range
// rule would give for an integer result outside the range.
template <Extended (*Round)(Extended)>
int rounding_body(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER) return 0;
  if (x.tag != TAG_FLOAT) return not_a_number(in, x);
  Extended n = Round(Extended(float_of(x)));
  *in->sp = integral_or_float(n);
  return 0;
}

Extended extended_floor(Extended f) { return floorl(f); }
Extended extended_ceiling(Extended f) { return ceill(f); }
Extended extended_truncate(Extended f) { return f < 0.0L ? ceill(f) : floorl(f); }

// The nearest integer, halfway cases to the even one: n is the integer towards zero
// and d the distance from it; n moves one step away from zero when d > 0.5, or when
// d = 0.5 and n is odd. Floats this large are integral, so the parity test runs only
// where n fits in 64 bits.
Extended extended_round(Extended f) {
  bool negative = f < 0.0L;
  Extended n = negative ? ceill(f) : floorl(f);
  Extended d = negative ? n - f : f - n;
  Extended away = negative ? -1.0L : 1.0L;
  if (d > 0.5L) return n + away;
  if (d == 0.5L && (int64_t(n) & 1) != 0) return n + away;
  return n;
}

}  // namespace

int VORN_STDCALL prim_floor(Interp* in) { return rounding_body<extended_floor>(in); }
int VORN_STDCALL prim_ceiling(Interp* in) { return rounding_body<extended_ceiling>(in); }
int VORN_STDCALL prim_truncate(Interp* in) { return rounding_body<extended_truncate>(in); }
int VORN_STDCALL prim_round(Interp* in) { return rounding_body<extended_round>(in); }

}  // namespace vorn
