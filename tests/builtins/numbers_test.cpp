// The numeric primitive bodies and the shared two-argument arithmetic, called the way
// compiled code calls them: arguments pushed on the value stack, first deepest.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "builtins/arith.h"
#include "builtins/numbers.h"
#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/startup.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/intern.h"
#include "types/string.h"

namespace vorn {
namespace {

Value I(int32_t n) { return make_integer(n); }
Value F(float f) { return make_float(f); }
// Non-numbers for the domain errors: immediates, so that no collection can lose them.
constexpr Value kA = make_character('a');
// A second non-number, distinct from kA, so that a call with two bad arguments shows which of them
// the error names.
constexpr Value kB = make_character('b');
const float kInf = std::numeric_limits<float>::infinity();
// Usable as an expected value whatever NaN bits a body produces, since SameNumber does not compare
// the payloads of two NaNs.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Its magnitude, 2147483648, has no 32-bit integer counterpart, so negating it, taking its
// absolute value or dividing it by -1 must leave the integer type.
constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;

// Text for failure messages. Nine significant digits tell any two different floats apart, and the
// raw bits show what the decimal form may hide, such as which NaN it is.
std::string Describe(Value v) {
  char text[96];
  if (v.tag == TAG_INTEGER)
    snprintf(text, sizeof text, "integer %d", integer_of(v));
  else if (v.tag == TAG_FLOAT)
    snprintf(text, sizeof text, "float %.9g (bits %08x)", double(float_of(v)), v.payload);
  else
    snprintf(text, sizeof text, "tag %d payload %08x", v.tag, v.payload);
  return text;
}

// Same type and same value; floats bit for bit (so -0.0 is not 0.0), any NaN matching
// any NaN.
bool SameNumber(Value got, Value want) {
  // The tag goes first because a payload means something only together with its type: integer 0
  // and float 0.0 both have payload 0.
  if (got.tag != want.tag) return false;
  // Only an expected NaN takes this path. If a number was expected and a NaN came back, the
  // payload comparison below fails, as the bits cannot agree.
  if (got.tag == TAG_FLOAT && std::isnan(float_of(want))) return std::isnan(float_of(got));
  return got.payload == want.payload;
}

// One call that must succeed. The form is a label for failure traces and is never parsed or
// evaluated, so it has to be kept in step with prim and args by hand.
struct Case {
  const char* form;
  // Index into primitive_table.
  int prim;
  std::vector<Value> args;
  Value want;
};

// One call that must fail. The code indexes error_table for the expected name and class bits; for
// codes other than ERR_DOMAIN_ERROR the last two members are not looked at, and the rows fill them
// with 0 and UNBOUND_VALUE.
struct ErrorCase {
  const char* form;
  int prim;
  std::vector<Value> args;
  ErrorCode code;
  uint32_t expected_class;  // domain errors only
  Value object;             // domain errors only
};

// Shared protocol of the numeric tests: Run notes the stack depth in base_, pushes and calls, then
// the caller checks the outcome and puts the depth back to base_. After an error the pending exit
// state has to be cleared as well, otherwise it would still be there when the next case runs.
class NumbersTest : public InterpTest {
 protected:
  // Pushes the arguments and runs the primitive's body, as a direct call does.
  int Run(int prim, const std::vector<Value>& args) {
    // Taken before the pushes, so the expected depths do not depend on what was on the stack:
    // base_ + 1 after success, base_ plus the number of arguments after an error. Each Run
    // overwrites it, so the depth must be restored before the next one, or old values pile up
    // underneath.
    base_ = stack_depth(in);
    // A failed push gives -2, which differs from the 0 and -1 the tests expect of a body, so a
    // setup failure cannot pass for an expected error.
    for (Value v : args)
      if (stack_push(in, v)) return -2;
    const PrimitiveRow& row = primitive_table[prim];
    // A fixed body receives no count and relies on the right number of arguments being on the
    // stack. Nothing here checks that, so a table row for such a primitive must supply exactly as
    // many as it takes.
    if (primitive_is_fixed(row)) return row.fixed_body(in);
    return row.counted_body(uint32_t(args.size()), in);
  }

  // Names whatever made a call fail, for use in assertion messages. The tag is tested first
  // because the exit state need not be a condition, and record_of<Condition> makes sense only for
  // one.
  std::string Pending() {
    Value e = exit_get(in);
    if (e.tag != TAG_CONDITION) return "exit state " + Describe(e);
    return std::string("condition ") + string_bytes(record_of<Condition>(e)->name);
  }

  // Runs a table of successful calls. The status check is fatal, because after a failure the top
  // of the stack is not a result; it returns from this function and leaves the remaining rows
  // unrun.
  void ExpectResults(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.form);
      int status = Run(c.prim, c.args);
      ASSERT_EQ(status, 0) << Pending();
      // The arguments must be gone and one result left in their place: (+) raises the depth by
      // one, while (+ 1 2 3 4) goes from base_ + 4 down to base_ + 1.
      EXPECT_EQ(stack_depth(in), base_ + 1);
      EXPECT_TRUE(SameNumber(stack_top(in), c.want))
          << "got " << Describe(stack_top(in)) << ", want " << Describe(c.want);
      // Drops the result so that the next row starts from the same depth.
      stack_set_depth(in, base_);
    }
  }

  // Runs a table of failing calls. Each must return -1 and leave a condition in the exit state
  // that agrees with the error_table row for its code.
  void ExpectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.form);
      ASSERT_EQ(Run(c.prim, c.args), -1);
      Value e = exit_get(in);
      // Fatal, since the lines below read the exit value as a Condition record.
      ASSERT_EQ(e.tag, TAG_CONDITION) << Pending();
      const Condition* cond = record_of<Condition>(e);
      EXPECT_STREQ(string_bytes(cond->name), error_table[c.code].name);
      EXPECT_EQ(cond->class_bits, error_table[c.code].class_bits);
      // For a domain error slot_a holds the class that was expected and slot_b the rejected
      // argument. The other errors in these tables have no such pair to compare.
      if (c.code == ERR_DOMAIN_ERROR) {
        EXPECT_TRUE(value_same(cond->slot_a, make_built_in_class(c.expected_class)))
            << "expected class " << Describe(cond->slot_a);
        // SameNumber keeps the type of the rejected argument in the check, so F(7.0f) is not taken
        // for I(7), and it accepts a NaN object whatever its bits, which covers (sqrt nan).
        EXPECT_TRUE(SameNumber(cond->slot_b, c.object) || value_same(cond->slot_b, c.object))
            << "object " << Describe(cond->slot_b);
      }
      // Both resets are needed: the condition stays pending until cleared, and a failed call
      // leaves its arguments on the stack.
      exit_clear(in);
      stack_set_depth(in, base_);
    }
  }

  // For comparisons, whose result is a symbol and not a number. True must be the predefined T
  // symbol itself; another non-nil value would fail the test.
  void ExpectTruth(int prim, Value x, Value y, bool want, const char* form) {
    SCOPED_TRACE(form);
    ASSERT_EQ(Run(prim, {x, y}), 0) << Pending();
    EXPECT_EQ(stack_depth(in), base_ + 1);
    EXPECT_TRUE(value_same(stack_top(in), want ? predefined_symbol_value(PSYM_T) : NIL_VALUE));
    stack_set_depth(in, base_);
  }

  // Stack depth before the arguments of the latest Run were pushed.
  uint32_t base_ = 0;
};

// ---- + * - quotient -------------------------------------------------------------------------

TEST_F(NumbersTest, SumsAndProductsFollowTheRangeRule) {
  // An integer result that fits in 32 bits stays an integer; one that does not becomes a float,
  // and later steps stay floating. Because arguments combine from the last one down, their order
  // can change the type: (* 65536 65536 0) starts with 65536 * 0 and stays integer 0, while (* 0
  // 65536 65536) first overflows to 4294967296.0 and ends as 0.0. In (* 3 16777217 1.0) the exact
  // product 50331651 rounds to 50331652.0; rounding 16777217 to single precision first would give
  // 50331648.0.
  ExpectResults({
      {"(+)", PRIM_ADD, {}, I(0)},
      {"(+ 5)", PRIM_ADD, {I(5)}, I(5)},
      {"(+ 2.5)", PRIM_ADD, {F(2.5f)}, F(2.5f)},
      {"(+ 2 3)", PRIM_ADD, {I(2), I(3)}, I(5)},
      {"(+ 2147483647 1)", PRIM_ADD, {I(kMax), I(1)}, F(2147483648.0f)},
      {"(+ -2147483647 -1)", PRIM_ADD, {I(-kMax), I(-1)}, I(kMin)},
      {"(+ 1 2 3.5)", PRIM_ADD, {I(1), I(2), F(3.5f)}, F(6.5f)},
      {"(+ 1.5 2 3)", PRIM_ADD, {F(1.5f), I(2), I(3)}, F(6.5f)},
      {"(+ 1 2 3 4)", PRIM_ADD, {I(1), I(2), I(3), I(4)}, I(10)},
      // Combined from the last argument down: 1 - 1 first, so no overflow.
      {"(+ 2147483647 1 -1)", PRIM_ADD, {I(kMax), I(1), I(-1)}, I(kMax)},
      // 1 + 2147483647 overflows, so the rest is floating even though the sum fits.
      {"(+ -1 2147483647 1)", PRIM_ADD, {I(-1), I(kMax), I(1)}, F(2147483648.0f)},
      // Extended accumulation: in single precision each + 1 would be lost.
      {"(+ 1 1 16777216.0)", PRIM_ADD, {I(1), I(1), F(16777216.0f)}, F(16777218.0f)},
      {"(* 3 16777217 1.0)", PRIM_MUL, {I(3), I(16777217), F(1.0f)}, F(50331652.0f)},
      {"(+ 3.0e38 3.0e38)", PRIM_ADD, {F(3.0e38f), F(3.0e38f)}, F(kInf)},
      {"(+ inf -inf 1)", PRIM_ADD, {F(kInf), F(-kInf), I(1)}, F(kNaN)},
      {"(+ -0.0 -0.0 -0.0)", PRIM_ADD, {F(-0.0f), F(-0.0f), F(-0.0f)}, F(-0.0f)},
      {"(*)", PRIM_MUL, {}, I(1)},
      {"(* 3)", PRIM_MUL, {I(3)}, I(3)},
      {"(* 2 3 4)", PRIM_MUL, {I(2), I(3), I(4)}, I(24)},
      {"(* 65536 65536)", PRIM_MUL, {I(65536), I(65536)}, F(4294967296.0f)},
      {"(* -2147483648 -1)", PRIM_MUL, {I(kMin), I(-1)}, F(2147483648.0f)},
      {"(* -65536 32768)", PRIM_MUL, {I(-65536), I(32768)}, I(kMin)},
      {"(* 65536 65536 0)", PRIM_MUL, {I(65536), I(65536), I(0)}, I(0)},
      {"(* 0 65536 65536)", PRIM_MUL, {I(0), I(65536), I(65536)}, F(0.0f)},
      {"(* 2 1.5)", PRIM_MUL, {I(2), F(1.5f)}, F(3.0f)},
      {"(* 3.0e38 10)", PRIM_MUL, {F(3.0e38f), I(10)}, F(kInf)},
  });
}

TEST_F(NumbersTest, DifferencesAndQuotients) {
  // Negating 0.0 must give -0.0, so it cannot be computed as 0 - x, which yields +0.0. In (-
  // 16777217 16777216.0) the integer must not be rounded to single precision before subtracting,
  // or the result would be 0.0 and not 1.0. A quotient of integers stays an integer only when it
  // is exact and fits: 6 / 3 is 2, but 6 / 4 is 1.5 and -2147483648 / -1 is a float. The
  // reciprocal is stricter: 1 gives integer 1, yet -1 gives -1.0.
  ExpectResults({
      {"(- 5)", PRIM_SUB, {I(5)}, I(-5)},
      {"(- -2147483648)", PRIM_SUB, {I(kMin)}, F(2147483648.0f)},
      {"(- 2.5)", PRIM_SUB, {F(2.5f)}, F(-2.5f)},
      {"(- 0.0)", PRIM_SUB, {F(0.0f)}, F(-0.0f)},
      {"(- 10 4)", PRIM_SUB, {I(10), I(4)}, I(6)},
      {"(- 3 1.5)", PRIM_SUB, {I(3), F(1.5f)}, F(1.5f)},
      {"(- -2147483648 1)", PRIM_SUB, {I(kMin), I(1)}, F(-2147483648.0f)},
      {"(- 16777217 16777216.0)", PRIM_SUB, {I(16777217), F(16777216.0f)}, F(1.0f)},
      {"(- 10 1 2 3)", PRIM_SUB, {I(10), I(1), I(2), I(3)}, I(4)},
      {"(- 10 1.5 2 3)", PRIM_SUB, {I(10), F(1.5f), I(2), I(3)}, F(3.5f)},
      {"(quotient 7 2)", PRIM_QUOTIENT, {I(7), I(2)}, F(3.5f)},
      {"(quotient 6 3)", PRIM_QUOTIENT, {I(6), I(3)}, I(2)},
      {"(quotient 6 4)", PRIM_QUOTIENT, {I(6), I(4)}, F(1.5f)},
      {"(quotient -6 3)", PRIM_QUOTIENT, {I(-6), I(3)}, I(-2)},
      {"(quotient 6.0 3)", PRIM_QUOTIENT, {F(6.0f), I(3)}, F(2.0f)},
      {"(quotient 1 3)", PRIM_QUOTIENT, {I(1), I(3)}, F(1.0f / 3.0f)},
      {"(quotient -2147483648 -1)", PRIM_QUOTIENT, {I(kMin), I(-1)}, F(2147483648.0f)},
      {"(quotient 12 2 3)", PRIM_QUOTIENT, {I(12), I(2), I(3)}, I(2)},
      {"(quotient 1 2 2.0)", PRIM_QUOTIENT, {I(1), I(2), F(2.0f)}, F(0.25f)},
      {"(reciprocal 1)", PRIM_RECIPROCAL, {I(1)}, I(1)},
      {"(reciprocal -1)", PRIM_RECIPROCAL, {I(-1)}, F(-1.0f)},
      {"(reciprocal 4)", PRIM_RECIPROCAL, {I(4)}, F(0.25f)},
      {"(reciprocal 0.5)", PRIM_RECIPROCAL, {F(0.5f)}, F(2.0f)},
      {"(abs -5)", PRIM_ABS, {I(-5)}, I(5)},
      {"(abs 7)", PRIM_ABS, {I(7)}, I(7)},
      {"(abs -2147483648)", PRIM_ABS, {I(kMin)}, F(2147483648.0f)},
      {"(abs -2.5)", PRIM_ABS, {F(-2.5f)}, F(2.5f)},
      {"(abs 2.5)", PRIM_ABS, {F(2.5f)}, F(2.5f)},
  });
}

TEST_F(NumbersTest, ArithmeticErrorsReportTheLastArgumentFirst) {
  // Rows with two non-numbers pin down the order of checking: (+ a 1 b 2) names b, because the
  // combination starts with b and 2 and never gets to a. A single argument is checked too, so (+
  // a) fails. While + and * accept no arguments, - needs at least one and quotient at least two.
  // Both 0.0 and -0.0 count as a zero divisor.
  ExpectErrors({
      {"(+ a)", PRIM_ADD, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(+ 1 a)", PRIM_ADD, {I(1), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(+ a b)", PRIM_ADD, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(+ a 1 2 3)", PRIM_ADD, {kA, I(1), I(2), I(3)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(+ a 1 b 2)", PRIM_ADD, {kA, I(1), kB, I(2)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(+ 1 a 2 3.0)", PRIM_ADD, {I(1), kA, I(2), F(3.0f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(+ 1 2 a)", PRIM_ADD, {I(1), I(2), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(* a)", PRIM_MUL, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(* a 2 b)", PRIM_MUL, {kA, I(2), kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(-)", PRIM_SUB, {}, ERR_ARITY_ERROR, 0, UNBOUND_VALUE},
      {"(- a)", PRIM_SUB, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(- a b)", PRIM_SUB, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(- a 1 2)", PRIM_SUB, {kA, I(1), I(2)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(- 1 a 2)", PRIM_SUB, {I(1), kA, I(2)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(quotient 1)", PRIM_QUOTIENT, {I(1)}, ERR_ARITY_ERROR, 0, UNBOUND_VALUE},
      {"(quotient 1 0)", PRIM_QUOTIENT, {I(1), I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(quotient 1 0.0)", PRIM_QUOTIENT, {I(1), F(0.0f)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(quotient 1 -0.0)", PRIM_QUOTIENT, {I(1), F(-0.0f)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      // The zero divisor is reported before the dividend is looked at.
      {"(quotient a 0)", PRIM_QUOTIENT, {kA, I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(quotient 1 0 5)", PRIM_QUOTIENT, {I(1), I(0), I(5)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(quotient 1 a)", PRIM_QUOTIENT, {I(1), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(quotient a 2)", PRIM_QUOTIENT, {kA, I(2)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(reciprocal 0)", PRIM_RECIPROCAL, {I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(reciprocal 0.0)", PRIM_RECIPROCAL, {F(0.0f)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(reciprocal a)", PRIM_RECIPROCAL, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(abs a)", PRIM_ABS, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
  });
}

TEST_F(NumbersTest, FailedCallLeavesItsArguments) {
  ASSERT_EQ(Run(PRIM_ADD, {I(1), I(2), kA}), -1);
  // Exactly the three pushed arguments remain: none has been popped and no partial sum lies on
  // top. The caller is the one to remove them.
  EXPECT_EQ(stack_depth(in), base_ + 3);
  exit_clear(in);
  stack_set_depth(in, base_);
  // The same rule for max, this time with the bad argument between two good ones.
  ASSERT_EQ(Run(PRIM_MAX, {I(1), kA, I(2)}), -1);
  EXPECT_EQ(stack_depth(in), base_ + 3);
  exit_clear(in);
  stack_set_depth(in, base_);
}

// ---- comparisons, max, min ----------------------------------------------------------------

TEST_F(NumbersTest, ComparisonsAreExactBetweenIntegersAndFloats) {
  const Value nan = F(kNaN);
  ExpectTruth(PRIM_NUM_EQ, I(1), F(1.0f), true, "(= 1 1.0)");
  ExpectTruth(PRIM_NUM_EQ, F(0.0f), F(-0.0f), true, "(= 0.0 -0.0)");
  // 16777217 is 2^24 + 1, which single precision cannot hold. Converting the integer to a float
  // would round it to 16777216.0 and make the two equal, so the comparison has to be done in a
  // wider form. The next row checks the same pair for order.
  ExpectTruth(PRIM_NUM_EQ, I(16777217), F(16777216.0f), false, "(= 16777217 16777216.0)");
  ExpectTruth(PRIM_NUM_LT, F(16777216.0f), I(16777217), true, "(< 16777216.0 16777217)");
  ExpectTruth(PRIM_NUM_GT, I(kMax), F(2147483648.0f), false, "(> 2147483647 2147483648.0)");
  ExpectTruth(PRIM_NUM_NE, I(1), I(2), true, "(/= 1 2)");
  ExpectTruth(PRIM_NUM_NE, I(2), F(2.0f), false, "(/= 2 2.0)");
  ExpectTruth(PRIM_NUM_GE, I(2), I(2), true, "(>= 2 2)");
  ExpectTruth(PRIM_NUM_GE, I(1), I(2), false, "(>= 1 2)");
  ExpectTruth(PRIM_NUM_GT, I(1), I(2), false, "(> 1 2)");
  ExpectTruth(PRIM_NUM_LE, F(2.5f), I(2), false, "(<= 2.5 2)");
  ExpectTruth(PRIM_NUM_LE, I(kMin), I(kMin), true, "(<= -2147483648 -2147483648)");
  ExpectTruth(PRIM_NUM_LT, I(kMin), I(kMax), true, "(< -2147483648 2147483647)");
  // A NaN is unordered: equal to nothing, and neither less nor greater.
  ExpectTruth(PRIM_NUM_EQ, nan, nan, false, "(= nan nan)");
  // /= is the exact opposite of =, so it is the one comparison that a NaN makes true.
  ExpectTruth(PRIM_NUM_NE, nan, I(1), true, "(/= nan 1)");
  ExpectTruth(PRIM_NUM_LT, nan, I(1), false, "(< nan 1)");
  ExpectTruth(PRIM_NUM_LE, I(1), nan, false, "(<= 1 nan)");
  // >= cannot be written as "not less": (< nan nan) is false as well, so negating it would give
  // true here. The same holds for <= and "not greater".
  ExpectTruth(PRIM_NUM_GE, nan, nan, false, "(>= nan nan)");
  // With two non-numbers the second is named, as in the arithmetic primitives.
  ExpectErrors({
      {"(< a b)", PRIM_NUM_LT, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(= 1 a)", PRIM_NUM_EQ, {I(1), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(> a 1)", PRIM_NUM_GT, {kA, I(1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(>= 1.0 a)", PRIM_NUM_GE, {F(1.0f), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
  });
}

TEST_F(NumbersTest, MaxAndMinKeepTheEarliestWinnerAndItsType) {
  // The winner is returned as it was passed, with no conversion to a common type. A later argument
  // replaces it only by being strictly better: in (min 2 1.0 1) the 1.0 beats 2, then 1 merely
  // ties and 1.0 stays. With one argument nothing is compared, so (max a) returns a unchecked.
  ExpectResults({
      {"(max 3)", PRIM_MAX, {I(3)}, I(3)},
      {"(max a)", PRIM_MAX, {kA}, kA},
      {"(max 1 1.0)", PRIM_MAX, {I(1), F(1.0f)}, I(1)},
      {"(max 1.0 1)", PRIM_MAX, {F(1.0f), I(1)}, F(1.0f)},
      {"(max 1 2.0)", PRIM_MAX, {I(1), F(2.0f)}, F(2.0f)},
      {"(max 1 3 2)", PRIM_MAX, {I(1), I(3), I(2)}, I(3)},
      {"(max 16777216.0 16777217)", PRIM_MAX, {F(16777216.0f), I(16777217)}, I(16777217)},
      {"(min 2 1.0 1)", PRIM_MIN, {I(2), F(1.0f), I(1)}, F(1.0f)},
      {"(min 3 1 2)", PRIM_MIN, {I(3), I(1), I(2)}, I(1)},
      {"(min -2147483648 2147483647)", PRIM_MIN, {I(kMin), I(kMax)}, I(kMin)},
  });
  // At least one argument is required, and as soon as there are two, a non-number is rejected in
  // either position.
  ExpectErrors({
      {"(max)", PRIM_MAX, {}, ERR_ARITY_ERROR, 0, UNBOUND_VALUE},
      {"(min)", PRIM_MIN, {}, ERR_ARITY_ERROR, 0, UNBOUND_VALUE},
      {"(max 1 a)", PRIM_MAX, {I(1), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(max a 1)", PRIM_MAX, {kA, I(1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(min a b)", PRIM_MIN, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
  });
}

TEST_F(NumbersTest, Predicates) {
  // The predicates accept a value of any type and answer nil where other primitives would signal a
  // domain error. They go by type and not by value: 1.0 is not an integer although it is whole.
  struct {
    int prim;
    Value x;
    bool want;
  } const cases[] = {
      {PRIM_NUMBERP, I(1), true},   {PRIM_NUMBERP, F(1.0f), true}, {PRIM_NUMBERP, kA, false},
      {PRIM_NUMBERP, NIL_VALUE, false}, {PRIM_INTEGERP, I(1), true}, {PRIM_INTEGERP, F(1.0f), false},
      {PRIM_FLOATP, F(1.0f), true}, {PRIM_FLOATP, I(1), false},     {PRIM_FLOATP, kA, false},
  };
  for (const auto& c : cases) {
    // Rows of one primitive share this label, so a failure names the primitive but not the
    // argument.
    SCOPED_TRACE(primitive_table[c.prim].name);
    ASSERT_EQ(Run(c.prim, {c.x}), 0);
    EXPECT_TRUE(value_same(stack_top(in), c.want ? predefined_symbol_value(PSYM_T) : NIL_VALUE));
    stack_set_depth(in, base_);
  }
}

// ---- transcendental functions, expt, sqrt ------------------------------------------------

TEST_F(NumbersTest, TranscendentalFunctionsGiveFloats) {
  // Exact results are floats too: (exp 0) is 1.0, not 1. The decimal constants are compared bit
  // for bit after rounding to single precision, so a result one unit off in the last place fails.
  // Arguments outside the real domain of log and atanh give a NaN and poles give an infinity,
  // without an error. The atan2 rows fix the argument order as y, then x: (atan2 0 -1) is pi.
  ExpectResults({
      {"(exp 0)", PRIM_EXP, {I(0)}, F(1.0f)},
      {"(exp 1000)", PRIM_EXP, {I(1000)}, F(kInf)},
      {"(log 1)", PRIM_LOG, {I(1)}, F(0.0f)},
      {"(log 0)", PRIM_LOG, {I(0)}, F(-kInf)},
      {"(log -1)", PRIM_LOG, {I(-1)}, F(kNaN)},
      {"(sin 0)", PRIM_SIN, {I(0)}, F(0.0f)},
      {"(cos 0)", PRIM_COS, {I(0)}, F(1.0f)},
      {"(tan 0.0)", PRIM_TAN, {F(0.0f)}, F(0.0f)},
      {"(atan 1)", PRIM_ATAN, {I(1)}, F(0.785398163f)},
      {"(atan2 1 1)", PRIM_ATAN2, {I(1), I(1)}, F(0.785398163f)},
      {"(atan2 0 -1)", PRIM_ATAN2, {I(0), I(-1)}, F(3.14159265f)},
      {"(atan2 -1 0)", PRIM_ATAN2, {I(-1), I(0)}, F(-1.57079633f)},
      {"(sinh 0)", PRIM_SINH, {I(0)}, F(0.0f)},
      {"(cosh 0)", PRIM_COSH, {I(0)}, F(1.0f)},
      {"(tanh 0)", PRIM_TANH, {I(0)}, F(0.0f)},
      {"(atanh 0.5)", PRIM_ATANH, {F(0.5f)}, F(0.549306144f)},
      {"(atanh 1)", PRIM_ATANH, {I(1)}, F(kInf)},
      {"(atanh 2)", PRIM_ATANH, {I(2)}, F(kNaN)},
      {"(sqrt 2)", PRIM_SQRT, {I(2)}, F(1.41421356f)},
      {"(sqrt 2147483647)", PRIM_SQRT, {I(kMax)}, F(46340.95f)},
      {"(sqrt 2.25)", PRIM_SQRT, {F(2.25f)}, F(1.5f)},
      {"(sqrt 16.0)", PRIM_SQRT, {F(16.0f)}, F(4.0f)},
  });
  // Unlike log, sqrt rejects a negative argument, and it reports it under CLASS_NUMBER although it
  // is a number. A NaN is rejected as well, which a plain x < 0 test would miss, because that
  // comparison is false for a NaN.
  ExpectErrors({
      {"(exp a)", PRIM_EXP, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(tanh a)", PRIM_TANH, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(atan2 a b)", PRIM_ATAN2, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
      {"(atan2 a 1)", PRIM_ATAN2, {kA, I(1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(sqrt -1)", PRIM_SQRT, {I(-1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, I(-1)},
      {"(sqrt -1.0)", PRIM_SQRT, {F(-1.0f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(-1.0f)},
      {"(sqrt nan)", PRIM_SQRT, {F(kNaN)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(kNaN)},
      {"(sqrt a)", PRIM_SQRT, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
  });
}

// A perfect square gives its integer root, not the argument back.
TEST_F(NumbersTest, SqrtOfPerfectSquareIsItsRoot) {
  // 2147395600 is 46340 squared, the largest perfect square in the 32-bit range. Single precision
  // would turn it into 2147395584, so recognising it as a square takes the exact integer. Compare
  // (sqrt 16.0), which stays the float 4.0.
  ExpectResults({
      {"(sqrt 16)", PRIM_SQRT, {I(16)}, I(4)},
      {"(sqrt 1)", PRIM_SQRT, {I(1)}, I(1)},
      {"(sqrt 0)", PRIM_SQRT, {I(0)}, I(0)},
      {"(sqrt 2147395600)", PRIM_SQRT, {I(2147395600)}, I(46340)},
  });
}

TEST_F(NumbersTest, ExptByArgumentTypes) {
  // An integer base with a non-negative integer exponent follows the range rule: (expt -2 31) just
  // fits as -2147483648, (expt 2 31) does not and becomes a float. A negative integer exponent
  // gives a float. Powers of 1 and -1 must stay integers for huge exponents, with the sign taken
  // from whether the exponent is odd. The integer exponent 0 gives 1 even for a zero base, in the
  // type of the base.
  ExpectResults({
      {"(expt 2 10)", PRIM_EXPT, {I(2), I(10)}, I(1024)},
      {"(expt 0 0)", PRIM_EXPT, {I(0), I(0)}, I(1)},
      {"(expt 0 5)", PRIM_EXPT, {I(0), I(5)}, I(0)},
      {"(expt -1 1000001)", PRIM_EXPT, {I(-1), I(1000001)}, I(-1)},
      {"(expt -1 1000000)", PRIM_EXPT, {I(-1), I(1000000)}, I(1)},
      {"(expt 1 2147483647)", PRIM_EXPT, {I(1), I(kMax)}, I(1)},
      {"(expt -2 31)", PRIM_EXPT, {I(-2), I(31)}, I(kMin)},
      {"(expt 2 31)", PRIM_EXPT, {I(2), I(31)}, F(2147483648.0f)},
      {"(expt 2 100)", PRIM_EXPT, {I(2), I(100)}, F(0x1p100f)},
      {"(expt 10 100)", PRIM_EXPT, {I(10), I(100)}, F(kInf)},
      {"(expt 2 -1)", PRIM_EXPT, {I(2), I(-1)}, F(0.5f)},
      {"(expt -2 -2)", PRIM_EXPT, {I(-2), I(-2)}, F(0.25f)},
      {"(expt 2.0 3)", PRIM_EXPT, {F(2.0f), I(3)}, F(8.0f)},
      {"(expt 0.0 2)", PRIM_EXPT, {F(0.0f), I(2)}, F(0.0f)},
      {"(expt 0.0 0)", PRIM_EXPT, {F(0.0f), I(0)}, F(1.0f)},
      {"(expt 4 0.5)", PRIM_EXPT, {I(4), F(0.5f)}, F(2.0f)},
      {"(expt 0 2.5)", PRIM_EXPT, {I(0), F(2.5f)}, F(0.0f)},
      {"(expt 2.0 -1.0)", PRIM_EXPT, {F(2.0f), F(-1.0f)}, F(0.5f)},
  });
  // The type of the exponent matters, not just its value. A negative base is refused with a float
  // exponent even when that is whole, so (expt -2 2.0) fails while (expt -2 -2) gives 0.25. A zero
  // base with exponent 0.0 fails although exponent 0 is accepted, and negative exponents fail in
  // both types. The error names the base with its original type.
  ExpectErrors({
      {"(expt -2 2.0)", PRIM_EXPT, {I(-2), F(2.0f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, I(-2)},
      {"(expt -2.0 0.5)", PRIM_EXPT, {F(-2.0f), F(0.5f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(-2.0f)},
      {"(expt 0 -1)", PRIM_EXPT, {I(0), I(-1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, I(0)},
      {"(expt 0.0 -1)", PRIM_EXPT, {F(0.0f), I(-1)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(0.0f)},
      {"(expt 0 -1.5)", PRIM_EXPT, {I(0), F(-1.5f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, I(0)},
      {"(expt 0.0 -1.5)", PRIM_EXPT, {F(0.0f), F(-1.5f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(0.0f)},
      {"(expt 0 0.0)", PRIM_EXPT, {I(0), F(0.0f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, I(0)},
      {"(expt 0.0 0.0)", PRIM_EXPT, {F(0.0f), F(0.0f)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, F(0.0f)},
      {"(expt 2 a)", PRIM_EXPT, {I(2), kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(expt a 2)", PRIM_EXPT, {kA, I(2)}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(expt a b)", PRIM_EXPT, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kB},
  });
}

// ---- conversions ------------------------------------------------------------------------------

TEST_F(NumbersTest, ConversionsToIntegersAndFloats) {
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. The row 8388609.0
  // rules out adding 0.5 in single precision, where 8388609.5 is not representable and would
  // become 8388610. The last two rows are the limits of the convertible range: -2147483648.0 is
  // exactly the smallest integer, and 2147483520.0 is the largest float below 2147483648.
  ExpectResults({
      {"(float 3)", PRIM_FLOAT, {I(3)}, F(3.0f)},
      {"(float 16777217)", PRIM_FLOAT, {I(16777217)}, F(16777216.0f)},
      {"(float 2.5)", PRIM_FLOAT, {F(2.5f)}, F(2.5f)},
      {"(floor 2)", PRIM_FLOOR, {I(2)}, I(2)},
      {"(floor 2.5)", PRIM_FLOOR, {F(2.5f)}, I(2)},
      {"(floor -2.5)", PRIM_FLOOR, {F(-2.5f)}, I(-3)},
      {"(ceiling 2)", PRIM_CEILING, {I(2)}, I(2)},
      {"(ceiling 2.1)", PRIM_CEILING, {F(2.1f)}, I(3)},
      {"(ceiling -2.1)", PRIM_CEILING, {F(-2.1f)}, I(-2)},
      {"(truncate 2.7)", PRIM_TRUNCATE, {F(2.7f)}, I(2)},
      {"(truncate -2.7)", PRIM_TRUNCATE, {F(-2.7f)}, I(-2)},
      {"(truncate -7)", PRIM_TRUNCATE, {I(-7)}, I(-7)},
      {"(round 2.5)", PRIM_ROUND, {F(2.5f)}, I(2)},
      {"(round 3.5)", PRIM_ROUND, {F(3.5f)}, I(4)},
      {"(round -2.5)", PRIM_ROUND, {F(-2.5f)}, I(-2)},
      {"(round -3.5)", PRIM_ROUND, {F(-3.5f)}, I(-4)},
      {"(round -2.6)", PRIM_ROUND, {F(-2.6f)}, I(-3)},
      {"(round 2.4)", PRIM_ROUND, {F(2.4f)}, I(2)},
      {"(round -0.5)", PRIM_ROUND, {F(-0.5f)}, I(0)},
      {"(round 0.5)", PRIM_ROUND, {F(0.5f)}, I(0)},
      {"(round 1.5)", PRIM_ROUND, {F(1.5f)}, I(2)},
      {"(round 8388609.0)", PRIM_ROUND, {F(8388609.0f)}, I(8388609)},
      {"(floor -2147483648.0)", PRIM_FLOOR, {F(-2147483648.0f)}, I(kMin)},
      {"(round 2147483520.0)", PRIM_ROUND, {F(2147483520.0f)}, I(2147483520)},
  });
  ExpectErrors({
      {"(float a)", PRIM_FLOAT, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(floor a)", PRIM_FLOOR, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(ceiling a)", PRIM_CEILING, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(truncate a)", PRIM_TRUNCATE, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
      {"(round a)", PRIM_ROUND, {kA}, ERR_DOMAIN_ERROR, CLASS_NUMBER, kA},
  });
}

// A float whose rounded value leaves the 32-bit range, an infinity or a NaN comes back
// as the float itself, never as a wrapped or undefined integer conversion.
TEST_F(NumbersTest, RoundingOutOfRangeFloatGivesTheFloat) {
  // The first two are the floats nearest to the range on the outside. A check against
  // float(INT32_MAX) would let the first through, because that constant itself rounds up to
  // 2147483648.0.
  const float values[] = {2147483648.0f, -2147483904.0f, 3.0e9f, -1.0e20f, kInf, -kInf, kNaN};
  const int prims[] = {PRIM_FLOOR, PRIM_CEILING, PRIM_TRUNCATE, PRIM_ROUND};
  std::vector<Case> cases;
  // The expected value is the argument itself: finite floats of this size have no fraction, so
  // rounding would not change them anyway.
  for (int prim : prims)
    for (float f : values) cases.push_back({primitive_table[prim].name, prim, {F(f)}, F(f)});
  ExpectResults(cases);
}

// ---- integer functions ----------------------------------------------------------------------

TEST_F(NumbersTest, IntegerFunctions) {
  // div rounds towards negative infinity and mod takes the sign of the divisor, so that dividend =
  // divisor * div + mod: -7 = 2 * -4 + 1, where C++ division would give -3 and -1. For -2147483648
  // mod 2147483647 the quotient is -2, which leaves 2147483646. gcd and lcm ignore signs and turn
  // to a float when the result does not fit, as 65536 * 65537 = 4295032832 does not. isqrt rounds
  // down: one less than 46340 squared gives 46339.
  ExpectResults({
      {"(div -7 2)", PRIM_DIV, {I(-7), I(2)}, I(-4)},
      {"(div 7 2)", PRIM_DIV, {I(7), I(2)}, I(3)},
      {"(div 7 -2)", PRIM_DIV, {I(7), I(-2)}, I(-4)},
      {"(div -7 -2)", PRIM_DIV, {I(-7), I(-2)}, I(3)},
      {"(div -6 2)", PRIM_DIV, {I(-6), I(2)}, I(-3)},
      {"(div -2147483648 1)", PRIM_DIV, {I(kMin), I(1)}, I(kMin)},
      {"(div 2147483647 -2147483648)", PRIM_DIV, {I(kMax), I(kMin)}, I(-1)},
      {"(mod -7 2)", PRIM_MOD, {I(-7), I(2)}, I(1)},
      {"(mod 7 -2)", PRIM_MOD, {I(7), I(-2)}, I(-1)},
      {"(mod 7 2)", PRIM_MOD, {I(7), I(2)}, I(1)},
      {"(mod -7 -2)", PRIM_MOD, {I(-7), I(-2)}, I(-1)},
      {"(mod 6 -3)", PRIM_MOD, {I(6), I(-3)}, I(0)},
      {"(mod -2147483648 -1)", PRIM_MOD, {I(kMin), I(-1)}, I(0)},
      {"(mod 2147483647 -2147483648)", PRIM_MOD, {I(kMax), I(kMin)}, I(-1)},
      {"(mod -2147483648 2147483647)", PRIM_MOD, {I(kMin), I(kMax)}, I(kMax - 1)},
      {"(gcd 12 18)", PRIM_GCD, {I(12), I(18)}, I(6)},
      {"(gcd -12 18)", PRIM_GCD, {I(-12), I(18)}, I(6)},
      {"(gcd 7 13)", PRIM_GCD, {I(7), I(13)}, I(1)},
      {"(gcd -2147483648 6)", PRIM_GCD, {I(kMin), I(6)}, I(2)},
      {"(gcd -2147483648 -2147483648)", PRIM_GCD, {I(kMin), I(kMin)}, F(2147483648.0f)},
      {"(lcm 4 6)", PRIM_LCM, {I(4), I(6)}, I(12)},
      {"(lcm -4 6)", PRIM_LCM, {I(-4), I(6)}, I(12)},
      {"(lcm 0 5)", PRIM_LCM, {I(0), I(5)}, I(0)},
      {"(lcm 5 0)", PRIM_LCM, {I(5), I(0)}, I(0)},
      {"(lcm 65536 65537)", PRIM_LCM, {I(65536), I(65537)}, F(4295032832.0f)},
      {"(isqrt 0)", PRIM_ISQRT, {I(0)}, I(0)},
      {"(isqrt 15)", PRIM_ISQRT, {I(15)}, I(3)},
      {"(isqrt 16)", PRIM_ISQRT, {I(16)}, I(4)},
      {"(isqrt 2147395599)", PRIM_ISQRT, {I(2147395599)}, I(46339)},
      {"(isqrt 2147483647)", PRIM_ISQRT, {I(kMax)}, I(46340)},
  });
  // Floats are refused even when whole, and the expected class in the error is CLASS_INTEGER, not
  // CLASS_NUMBER. isqrt reports a negative integer under that same class.
  ExpectErrors({
      {"(div 7.0 2)", PRIM_DIV, {F(7.0f), I(2)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(7.0f)},
      {"(div 7 2.0)", PRIM_DIV, {I(7), F(2.0f)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(2.0f)},
      {"(div a b)", PRIM_DIV, {kA, kB}, ERR_DOMAIN_ERROR, CLASS_INTEGER, kB},
      {"(div 7 0)", PRIM_DIV, {I(7), I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      // div checks the dividend before the zero divisor; mod the other way round.
      {"(div a 0)", PRIM_DIV, {kA, I(0)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, kA},
      {"(mod a 0)", PRIM_MOD, {kA, I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(mod 7 0)", PRIM_MOD, {I(7), I(0)}, ERR_DIVISION_BY_ZERO, 0, UNBOUND_VALUE},
      {"(mod 7.0 2)", PRIM_MOD, {F(7.0f), I(2)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(7.0f)},
      {"(mod 7 2.0)", PRIM_MOD, {I(7), F(2.0f)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(2.0f)},
      {"(gcd 1.0 2.0)", PRIM_GCD, {F(1.0f), F(2.0f)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(2.0f)},
      {"(gcd a 2)", PRIM_GCD, {kA, I(2)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, kA},
      {"(lcm 1 a)", PRIM_LCM, {I(1), kA}, ERR_DOMAIN_ERROR, CLASS_INTEGER, kA},
      {"(lcm a 2)", PRIM_LCM, {kA, I(2)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, kA},
      {"(isqrt -1)", PRIM_ISQRT, {I(-1)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, I(-1)},
      {"(isqrt 4.0)", PRIM_ISQRT, {F(4.0f)}, ERR_DOMAIN_ERROR, CLASS_INTEGER, F(4.0f)},
  });
}

// Ends the test process with a message when the guarded code runs too long, so that a
// loop that never ends fails this test at once instead of hanging the run.
class Watchdog {
 public:
  // The handler and the alarm belong to the whole process, and a new alarm replaces a pending one,
  // so only one Watchdog can be active at a time.
  explicit Watchdog(unsigned seconds) {
    // The lambda captures nothing, which is what allows it to be passed as a plain function
    // pointer.
    signal(SIGALRM, [](int) {
      const char text[] = "watchdog: the guarded code did not finish\n";
      // The signal may arrive in the middle of any code, so the handler keeps to write and _exit,
      // which are async-signal-safe; stdio could deadlock on a lock held by the interrupted code.
      // The length leaves out the terminating null.
      ssize_t ignored = write(2, text, sizeof text - 1);
      (void)ignored;
      // Leaves at once, without running exit handlers or destructors over interrupted state. The
      // non-zero status marks the run as failed.
      _exit(1);
    });
    // Must be greater than 0, since alarm(0) arms nothing.
    alarm(seconds);
  }
  // Cancels the pending alarm; otherwise it would end the process during some later test.
  ~Watchdog() { alarm(0); }
};

// Repeated subtraction never ends when one side is 0.
TEST_F(NumbersTest, GcdWithZeroArgumentTerminates) {
  // Has to be a named variable: an unnamed temporary would be destroyed, and the alarm cancelled,
  // before the calls below. The ten seconds cover the five rows together.
  Watchdog watchdog(10);
  // With a zero on one side the result is the magnitude of the other argument, and 0 when both are
  // zero. The magnitude of -2147483648 does not fit, so that row expects a float.
  ExpectResults({
      {"(gcd 5 0)", PRIM_GCD, {I(5), I(0)}, I(5)},
      {"(gcd 0 5)", PRIM_GCD, {I(0), I(5)}, I(5)},
      {"(gcd -7 0)", PRIM_GCD, {I(-7), I(0)}, I(7)},
      {"(gcd 0 0)", PRIM_GCD, {I(0), I(0)}, I(0)},
      {"(gcd -2147483648 0)", PRIM_GCD, {I(kMin), I(0)}, F(2147483648.0f)},
  });
}

// The exact quotient 2147483648 does not fit: it becomes a float, as for quotient.
TEST_F(NumbersTest, DivOfMostNegativeByMinusOneGivesTheFloat) {
  // In 32-bit C++ arithmetic both the division and the remainder of this pair are undefined, so
  // neither can be passed straight to the built-in operators. The remainder itself is 0 and stays
  // an integer.
  ExpectResults({
      {"(div -2147483648 -1)", PRIM_DIV, {I(kMin), I(-1)}, F(2147483648.0f)},
      {"(mod -2147483648 -1)", PRIM_MOD, {I(kMin), I(-1)}, I(0)},
  });
}

// ---- parse-number ---------------------------------------------------------------------------

class ParseNumberTest : public NumbersTest {
 protected:
  // Makes a string of the text and runs parse-number on it, so base_ is set as for any Run. It
  // returns -2 when the string cannot be made, the same setup status that Run uses.
  int Parse(const char* text) {
    StringObject* s;
    if (intern_string(in, text, &s)) return -2;
    return Run(PRIM_PARSE_NUMBER, {string_value(s)});
  }
};

TEST_F(ParseNumberTest, ReadsTheFirstDatum) {
  // Reading stops after the first datum, so the text after 12 is ignored, and leading blanks are
  // skipped. The notation decides the type: 1e3 is a float although its value is whole.
  const struct {
    const char* text;
    Value want;
  } cases[] = {
      {"12 abc", I(12)}, {"-2.5", F(-2.5f)}, {"  7", I(7)}, {"1e3", F(1000.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Parse(c.text), 0) << Pending();
    EXPECT_EQ(stack_depth(in), base_ + 1);
    EXPECT_TRUE(SameNumber(stack_top(in), c.want)) << Describe(stack_top(in));
    stack_set_depth(in, base_);
  }
}

TEST_F(ParseNumberTest, OtherDataAreParseErrorsNamingTheStream) {
  // Each text is a complete datum, but a symbol, a list or a string and not a number. The string
  // counts as a string even though its characters are digits.
  for (const char* text : {"abc", "(1 2)", "\"12\""}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(Parse(text), -1);
    Value e = exit_get(in);
    ASSERT_EQ(e.tag, TAG_CONDITION) << Pending();
    const Condition* c = record_of<Condition>(e);
    // The name mentions integer for each of these texts, whatever kind of datum was read.
    EXPECT_STREQ(string_bytes(c->name), "parse-error : integer");
    EXPECT_EQ(c->class_bits, CLASS_PARSE_ERROR);
    // Here slot_a holds a stream and not an expected class, which is why ExpectErrors does not
    // fit. Its tag is checked and no more, as the test has no stream of its own to compare it
    // with.
    EXPECT_EQ(c->slot_a.tag, TAG_STRING_STREAM);
    exit_clear(in);
    stack_set_depth(in, base_);
  }
  // A number is not passed through: the argument itself must be a string.
  ExpectErrors({{"(parse-number 12)", PRIM_PARSE_NUMBER, {I(12)}, ERR_DOMAIN_ERROR, CLASS_STRING, I(12)}});
}

// An empty string reports end-of-stream as an error even when the caller had asked for
// quiet ends, and the caller's setting survives.
TEST_F(ParseNumberTest, EmptyStringSignalsEndOfStreamEvenWhenQuiet) {
  // The flag belongs to the interpreter, so the test sets it first and has to clear it again at
  // the end.
  eos_quiet_set(in);
  ASSERT_EQ(Parse(""), -1);
  // Read before the test clears the flag itself. The call has ended in an error, so the setting
  // must hold on the failure path too, not just after a successful read.
  EXPECT_EQ(eos_quiet_get(in), 1u);
  Value e = exit_get(in);
  ASSERT_EQ(e.tag, TAG_CONDITION) << Pending();
  EXPECT_STREQ(string_bytes(record_of<Condition>(e)->name), "end-of-stream");
  exit_clear(in);
  eos_quiet_clear(in);
  stack_set_depth(in, base_);
}

// ---- the shared two-argument arithmetic -------------------------------------------------------

TEST_F(NumbersTest, SharedArithmeticMatchesThePrimitives) {
  // These functions take their operands directly and store the result through a pointer, so there
  // is no stack depth to check or restore. The status is 0 or -1, as for the primitive bodies.
  Value r;
  ASSERT_EQ(arith_add(in, I(kMax), I(1), &r), 0);
  EXPECT_TRUE(SameNumber(r, F(2147483648.0f))) << Describe(r);
  ASSERT_EQ(arith_add(in, I(40), I(2), &r), 0);
  EXPECT_TRUE(SameNumber(r, I(42)));
  ASSERT_EQ(arith_subtract(in, I(kMin), I(1), &r), 0);
  EXPECT_TRUE(SameNumber(r, F(-2147483648.0f))) << Describe(r);
  ASSERT_EQ(arith_subtract(in, I(0), I(kMin), &r), 0);
  EXPECT_TRUE(SameNumber(r, F(2147483648.0f))) << Describe(r);
  // The exact difference 16777217 lies halfway between two floats and rounds to the even one,
  // 16777216.0.
  ASSERT_EQ(arith_subtract(in, F(16777216.0f), I(-1), &r), 0);
  EXPECT_TRUE(SameNumber(r, F(16777216.0f))) << Describe(r);
  // 46341 is the smallest positive integer whose square, 2147488281, leaves the 32-bit range.
  ASSERT_EQ(arith_multiply(in, I(46341), I(46341), &r), 0);
  EXPECT_TRUE(SameNumber(r, F(2147488281.0f))) << Describe(r);

  bool b = false;
  ASSERT_EQ(arith_less(in, F(16777216.0f), I(16777217), &b), 0);
  EXPECT_TRUE(b);
  ASSERT_EQ(arith_less_equal(in, I(2), F(2.0f), &b), 0);
  EXPECT_TRUE(b);
  // b is still true from the call before, so a false here must have been stored by this call.
  ASSERT_EQ(arith_equal(in, I(16777217), F(16777216.0f), &b), 0);
  EXPECT_FALSE(b);
  ASSERT_EQ(arith_equal(in, F(kNaN), F(kNaN), &b), 0);
  EXPECT_FALSE(b);
  ASSERT_EQ(arith_less_equal(in, F(kNaN), I(1), &b), 0);
  EXPECT_FALSE(b);

  // The second operand is checked first.
  for (int op = 0; op < 5; ++op) {
    SCOPED_TRACE(op);
    int status = op == 0   ? arith_add(in, kA, kB, &r)
                 : op == 1 ? arith_subtract(in, kA, kB, &r)
                 : op == 2 ? arith_equal(in, kA, kB, &b)
                 : op == 3 ? arith_less(in, kA, kB, &b)
                           : arith_less_equal(in, kA, kB, &b);
    ASSERT_EQ(status, -1);
    Value e = exit_get(in);
    ASSERT_EQ(e.tag, TAG_CONDITION);
    // Both operands are bad, so finding kB here proves the order of the checks.
    EXPECT_TRUE(value_same(record_of<Condition>(e)->slot_b, kB));
    EXPECT_TRUE(value_same(record_of<Condition>(e)->slot_a, make_built_in_class(CLASS_NUMBER)));
    exit_clear(in);
  }
  // Once the second operand passes, the first is still checked and reported.
  ASSERT_EQ(arith_less(in, kA, I(1), &b), -1);
  EXPECT_TRUE(value_same(record_of<Condition>(exit_get(in))->slot_b, kA));
  exit_clear(in);
}

}  // namespace
}  // namespace vorn
