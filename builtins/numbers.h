// Numeric helpers shared by the two-argument arithmetic (arith.cpp) and the numeric
// primitive bodies (numbers*.cpp): exact conversion into x87 extended precision, the
// integer range rule, rounding to single precision, and the stack-protocol helpers.
// Relies on value.h, interp.h and errors.h.
#pragma once

#include <cfloat>
#include <cstdint>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/value.h"

namespace vorn {

// Every intermediate of a floating or mixed operation is an x87 80-bit value: its
// 64-bit significand holds every 32-bit integer, and every sum or product of two of
// them, exactly.
using Extended = long double;
static_assert(LDBL_MANT_DIG >= 64, "extended precision needs a 64-bit significand");

constexpr Extended INT32_MIN_EXTENDED = -2147483648.0L;
constexpr Extended INT32_MAX_EXTENDED = 2147483647.0L;

constexpr bool value_is_number(Value v) { return v.tag == TAG_INTEGER || v.tag == TAG_FLOAT; }

// The exact extended value of an integer or a float (the caller checked the tag).
inline Extended extended_of(Value v) {
  return v.tag == TAG_INTEGER ? Extended(integer_of(v)) : Extended(float_of(v));
}

// Rounds to single precision. The store through a volatile float is what rounds: on
// the x87 a value kept in a register would keep its extended bits.
inline Value float_value(Extended x) {
  volatile float f = static_cast<float>(x);
  return make_float(f);
}

constexpr bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The range rule: an exact integer result stays an integer inside the 32-bit range,
// otherwise it becomes the float of the exact value.
inline Value integer_or_float(int64_t exact) {
  if (fits_int32(exact)) return make_integer(int32_t(exact));
  return float_value(Extended(exact));
}

// The same rule for an integral extended value. NaN and the infinities fail the range
// test and come back as floats; nothing out of range is ever converted to an integer.
inline Value integral_or_float(Extended n) {
  if (n >= INT32_MIN_EXTENDED && n <= INT32_MAX_EXTENDED) return make_integer(int32_t(n));
  return float_value(n);
}

// ---- errors ---------------------------------------------------------------------------
// These conditions are never continuable, so the status is always -1.
[[nodiscard]] inline int domain_error(Interp* in, uint32_t expected_class, Value object) {
  signal_domain_error(in, ERR_DOMAIN_ERROR, expected_class, object);
  return -1;
}
[[nodiscard]] inline int not_a_number(Interp* in, Value object) {
  return domain_error(in, CLASS_NUMBER, object);
}
[[nodiscard]] inline int division_by_zero(Interp* in) {
  signal_error(in, ERR_DIVISION_BY_ZERO);
  return -1;
}
[[nodiscard]] inline int arity_error(Interp* in) {
  signal_error(in, ERR_ARITY_ERROR);
  return -1;
}

// ---- stack protocol ---------------------------------------------------------------------
// The argument k slots below the top (0 is the last argument).
inline Value arg_from_top(const Interp* in, uint32_t k) { return in->sp[-int32_t(k)]; }

// Replaces the n >= 1 arguments on top by the result.
inline void replace_args(Interp* in, uint32_t n, Value result) {
  in->sp -= n - 1;
  *in->sp = result;
}

// The symbol t or nil.
Value truth_value(bool b);

}  // namespace vorn
