// Primitive bodies of the number predicates, parse-number, the comparisons, + * -
// quotient reciprocal, max, min and abs. The transcendental functions and conversions
// are in numbers_float.cpp, the integer functions in numbers_integer.cpp.
// Relies on arith.h for the two-argument cases and on the reader for parse-number.
#include "builtins/arith.h"
#include "builtins/numbers.h"
#include "builtins/primitives.h"
#include "core/startup.h"
#include "reader/reader.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

Value truth_value(bool b) { return b ? predefined_symbol_value(PSYM_T) : NIL_VALUE; }

// ---- predicates ---------------------------------------------------------------------------

int VORN_STDCALL prim_numberp(Interp* in) {
  *in->sp = truth_value(in, value_is_number(*in->sp));
  return 0;
}

int VORN_STDCALL prim_integerp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_INTEGER);
  return 0;
}

int VORN_STDCALL prim_floatp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_FLOAT);
  return 0;
}

// ---- parse-number ---------------------------------------------------------------------------

// Reads the first datum of the string; it must be a number. May allocate.
int VORN_STDCALL prim_parse_number(Interp* in) {
  Value text = *in->sp;
  if (text.tag != TAG_STRING) return domain_error(in, CLASS_STRING, text);
  // The stream's slot is reserved first: growing the stack is a safe point at which
  // another context may collect, and the new stream must already be on the stack then.
  // It stays there while it is read and while an error names it.
  if (stack_reserve(in, 1)) return -1;
  uint32_t arg_depth = stack_depth(in);
  const StringObject* s = record_of<StringObject>(text, TAG_STRING);
  Value stream;
  if (make_input_string_stream(in, string_bytes(s), string_length(s), &stream)) return -1;
  stack_push_reserved(in, stream);
  // An empty string must report end-of-stream, whatever the caller asked of eos_quiet.
  uint32_t quiet = eos_quiet_get(in);
  eos_quiet_clear(in);
  Value datum;
  int status = read_datum(in, *stack_slot(in, arg_depth + 1), &datum);
  in->eos_quiet = quiet;
  if (status) return -1;
  if (!value_is_number(datum)) {
    signal_stream_error(in, ERR_PARSE_ERROR_INTEGER, *stack_slot(in, arg_depth + 1));
    stack_set_depth(in, arg_depth);
    return -1;
  }
  stack_set_depth(in, arg_depth);
  *in->sp = datum;
  return 0;
}

// ---- comparisons --------------------------------------------------------------------------

namespace {

// x and y on top (y checked first); the result replaces them.
template <bool (*Holds)(NumberOrder)>
inline int compare_body(Interp* in) {
  Value y = in->sp[0], x = in->sp[-1];
  NumberOrder order;
  if (arith_compare(in, x, y, &order)) return -1;
  replace_args(in, 2, truth_value(in, Holds(order)));
  return 0;
}

constexpr bool holds_eq(NumberOrder o) { return o == ORDER_EQUAL; }
constexpr bool holds_ne(NumberOrder o) { return o != ORDER_EQUAL; }
constexpr bool holds_lt(NumberOrder o) { return o == ORDER_LESS; }
constexpr bool holds_gt(NumberOrder o) { return o == ORDER_GREATER; }
constexpr bool holds_le(NumberOrder o) { return o == ORDER_LESS || o == ORDER_EQUAL; }
constexpr bool holds_ge(NumberOrder o) { return o == ORDER_GREATER || o == ORDER_EQUAL; }

}  // namespace

int VORN_STDCALL prim_num_eq(Interp* in) { return compare_body<holds_eq>(in); }
int VORN_STDCALL prim_num_ne(Interp* in) { return compare_body<holds_ne>(in); }
int VORN_STDCALL prim_num_lt(Interp* in) { return compare_body<holds_lt>(in); }
int VORN_STDCALL prim_num_gt(Interp* in) { return compare_body<holds_gt>(in); }
int VORN_STDCALL prim_num_le(Interp* in) { return compare_body<holds_le>(in); }
int VORN_STDCALL prim_num_ge(Interp* in) { return compare_body<holds_ge>(in); }

// ---- sums and products --------------------------------------------------------------------

namespace {

struct AddOp {
  static constexpr int32_t identity = 0;
  static int64_t exact(int64_t a, int64_t b) { return a + b; }
  static Extended extended(Extended a, Extended b) { return a + b; }
  static int binary(Interp* in, Value a, Value b, Value* out) { return arith_add(in, a, b, out); }
};

struct MultiplyOp {
  static constexpr int32_t identity = 1;
  static int64_t exact(int64_t a, int64_t b) { return a * b; }
  static Extended extended(Extended a, Extended b) { return a * b; }
  static int binary(Interp* in, Value a, Value b, Value* out) { return arith_multiply(in, a, b, out); }
};

// Combines the n >= 3 arguments on top from the last one down to the first: a 32-bit
// accumulator while every argument so far is an integer and the exact result fits,
// an extended one from the first float or overflow on. Leaves the result in the first
// argument's slot. No allocation: the arguments stay where they are.
template <class Op>
int combine_many(Interp* in, uint32_t n) {
  Value* args = in->sp - (n - 1);
  Value last = args[n - 1];
  if (!value_is_number(last)) return not_a_number(in, last);
  bool integral = last.tag == TAG_INTEGER;
  int32_t acc_int = integral ? integer_of(last) : Op::identity;
  // The float case starts from the argument itself, which keeps the sign of -0.0.
  Extended acc = integral ? 0.0L : extended_of(last);
  for (uint32_t i = n - 1; i-- > 0;) {
    Value a = args[i];
    if (integral && a.tag == TAG_INTEGER) {
      int64_t exact = Op::exact(acc_int, integer_of(a));
      if (fits_int32(exact)) {
        acc_int = int32_t(exact);
      } else {
        integral = false;
        acc = Extended(exact);
      }
      continue;
    }
    if (!value_is_number(a)) return not_a_number(in, a);
    if (integral) {
      integral = false;
      acc = Extended(acc_int);
    }
    acc = Op::extended(acc, extended_of(a));
  }
  replace_args(in, n, integral ? make_integer(acc_int) : float_value(acc));
  return 0;
}

// Any count: the identity with none, the checked argument with one.
template <class Op>
int combine_body(uint32_t count, Interp* in) {
  if (count == 2) {
    Value r;
    if (Op::binary(in, in->sp[-1], in->sp[0], &r)) return -1;
    replace_args(in, 2, r);
    return 0;
  }
  if (count == 0) return stack_push(in, make_integer(Op::identity));
  if (count == 1) return value_is_number(*in->sp) ? 0 : not_a_number(in, *in->sp);
  return combine_many<Op>(in, count);
}

}  // namespace

namespace {

[[gnu::noinline]] int VORN_STDCALL add_slow(uint32_t count, Interp* in) {
  return combine_body<AddOp>(count, in);
}

}  // namespace

// The common case of compiled code, (+ (f) (g)) on two integers, takes no call and no
// stack realignment; everything else goes to add_slow.
int VORN_STDCALL prim_add(uint32_t count, Interp* in) {
  Value* sp = in->sp;
  int32_t r;
  if (count == 2 && sp[-1].tag == TAG_INTEGER && sp[0].tag == TAG_INTEGER &&
      !__builtin_add_overflow(integer_of(sp[-1]), integer_of(sp[0]), &r)) {
    sp[-1] = make_integer(r);
    in->sp = sp - 1;
    return 0;
  }
  return add_slow(count, in);
}

int VORN_STDCALL prim_mul(uint32_t count, Interp* in) {
  return combine_body<MultiplyOp>(count, in);
}

// ---- subtraction and quotient -------------------------------------------------------------

namespace {

int negate(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER)
    *in->sp = integer_or_float(-int64_t(integer_of(x)));
  else if (x.tag == TAG_FLOAT)
    *in->sp = make_float(-float_of(x));
  else
    return not_a_number(in, x);
  return 0;
}

}  // namespace

// One argument: its negation; two: x - y; more: x minus the sum of the others, the
// sum computed by + in place first.
int VORN_STDCALL prim_sub(uint32_t count, Interp* in) {
  if (count == 0) return arity_error(in);
  if (count == 1) return negate(in);
  if (count > 2 && combine_many<AddOp>(in, count - 1)) return -1;
  Value r;
  if (arith_subtract(in, in->sp[-1], in->sp[0], &r)) return -1;
  replace_args(in, 2, r);
  return 0;
}

// Two arguments: x / y; more: x divided by the product of the others, the product
// computed by * in place first.
int VORN_STDCALL prim_quotient(uint32_t count, Interp* in) {
  if (count < 2) return arity_error(in);
  if (count > 2 && combine_many<MultiplyOp>(in, count - 1)) return -1;
  Value r;
  if (arith_quotient(in, in->sp[-1], in->sp[0], &r)) return -1;
  replace_args(in, 2, r);
  return 0;
}

int VORN_STDCALL prim_reciprocal(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER) {
    int32_t n = integer_of(x);
    if (n == 0) return division_by_zero(in);
    *in->sp = n == 1 ? x : float_value(1.0L / Extended(n));
  } else if (x.tag == TAG_FLOAT) {
    if (float_of(x) == 0.0f) return division_by_zero(in);
    *in->sp = float_value(1.0L / Extended(float_of(x)));
  } else {
    return not_a_number(in, x);
  }
  return 0;
}

// ---- max, min, abs ------------------------------------------------------------------------

namespace {

// From the last argument towards the first: the later value (the current winner)
// gives way to the earlier one below it unless it is strictly greater (max) or smaller
// (min), so the earliest of equal values wins and keeps its own type. LaterWins is the
// order of (earlier, later) under which the later value stays; the later value is
// checked first. A single argument is returned unchecked. Nothing moves on an error.
template <NumberOrder LaterWins>
int extremum_body(uint32_t count, Interp* in) {
  if (count == 0) return arity_error(in);
  Value* args = in->sp - (count - 1);
  Value winner = args[count - 1];
  for (uint32_t i = count - 1; i-- > 0;) {
    NumberOrder order;
    if (arith_compare(in, args[i], winner, &order)) return -1;
    if (order != LaterWins) winner = args[i];
  }
  replace_args(in, count, winner);
  return 0;
}

}  // namespace

int VORN_STDCALL prim_max(uint32_t count, Interp* in) {
  return extremum_body<ORDER_LESS>(count, in);
}
int VORN_STDCALL prim_min(uint32_t count, Interp* in) {
  return extremum_body<ORDER_GREATER>(count, in);
}

int VORN_STDCALL prim_abs(Interp* in) {
  Value x = *in->sp;
  if (x.tag == TAG_INTEGER) {
    int32_t n = integer_of(x);
    if (n < 0) *in->sp = integer_or_float(-int64_t(n));
  } else if (x.tag == TAG_FLOAT) {
    float f = float_of(x);
    if (!(f >= 0.0f)) *in->sp = make_float(-f);
  } else {
    return not_a_number(in, x);
  }
  return 0;
}

}  // namespace vorn
