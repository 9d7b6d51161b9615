// format: every directive's output and error, the column directives, the float text,
// the time report and its clock, and the seven format primitive bodies called with the
// stack protocol.
#include <ctime>
#include <string>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "reader/format.h"
#include "reader_support.h"
#include "types/cons.h"
#include "types/intern.h"

namespace vorn {
namespace {

// Runs control strings against a fresh output stream and folds text and error into one string, so
// a table row can state both. A test that must look inside the condition calls format_to_stream
// itself, because format() clears the pending error before it returns.
class FormatTest : public InterpTest {
 protected:
  // format with the arguments given as the text of a list; the output, or the output so
  // far followed by "|error: NAME".
  std::string format(const std::string& control, const char* arguments = "()", const char* before = "") {
    // Stream, arguments and control text are kept as indices into roots and fetched with get() at
    // each use, since reading and interning in between allocate.
    Roots roots(in);
    uint32_t out = output_stream(in, roots);
    uint32_t args = 0;
    EXPECT_EQ(read_text(in, roots, arguments, &args), 0) << arguments;
    // Writing this text first moves the stream's column before the directives run; with "abc" the
    // call starts at column 3.
    EXPECT_EQ(write_text(in, roots.get(out), before), 0);
    StringObject* text = nullptr;
    EXPECT_EQ(intern_string(in, control.c_str(), &text), 0);
    uint32_t c = roots.add(string_value(text));
    int status = format_to_stream(in, roots.get(out), string_bytes(record_of<StringObject>(roots.get(c))),
                                  roots.get(args));
    // Cuts the prefix off again, so only what the call wrote is compared: "abc\nx" after the
    // prefix "abc" gives "\nx".
    std::string result = stream_text(roots.get(out)).substr(std::string(before).size());
    // Output written before the failure is kept and the error name follows it: "a~A~A" with (1)
    // gives "a1|error: arity-error". Clearing the condition lets the next case start with none
    // pending.
    if (status != 0) {
      result += "|error: " + pending_error(in);
      exit_clear(in);
    }
    return result;
  }
  // The object recorded by the domain error just signalled.
  Value domain_object() { return record_of<Condition>(in->exit_state)->slot_b; }
  // The class the domain error expected. Like domain_object, it reads the condition without
  // checking that one is pending, so call both after a failure and before exit_clear.
  Value domain_class() { return record_of<Condition>(in->exit_state)->slot_a; }
};

// One row: the control string, the argument list as text for the reader, and the exact result of
// format(), including any "|error: NAME" ending.
struct FormatCase {
  const char* control;
  const char* arguments;
  const char* output;
};

// Some rows fix less obvious rules. The magnitude of -2147483648 is one more than the largest
// positive integer, yet it prints in full. Surplus arguments are ignored, as in ~D with (1 2 3).
// ~nT pads up to a column and writes nothing once past it; a newline restarts the column, so "bc"
// needs two spaces to reach 4. The split literal before "5" is needed because a hex escape would
// otherwise take the 5 as another digit.
constexpr FormatCase format_cases[] = {
    {"~D", "(-255)", "-255"},
    {"~X", "(255)", "FF"},
    {"~B", "(5)", "101"},
    {"~O", "(8)", "10"},
    {"~36R", "(35)", "Z"},
    {"~2r", "(-6)", "-110"},
    {"~16R", "(-2147483648)", "-80000000"},
    {"~X ~D", "(255 255)", "FF 255"},
    {"~d~x~b~o", "(10 10 2 8)", "10A1010"},
    {"~G", "(1.0)", "1.0"},
    {"~G", "(0.5)", "0.5"},
    {"~G", "(1.0e10)", "1e+10"},
    {"~g", "(-3.25)", "-3.25"},
    {"~A and ~S", "(\"a\\\"b\" \"a\\\"b\")", "a\"b and \"a\\\"b\""},
    {"~A ~S", "(|Sym| |Sym|)", "Sym |Sym|"},
    {"~C~C", "(#\\x #\\space)", "x "},
    {"~%", "()", "\n"},
    {"~~", "()", "~"},
    {"~&", "()", ""},
    {"abc~&", "()", "abc\n"},
    {"abc~&~&", "()", "abc\n"},
    {"abc~10T|", "()", "abc       |"},
    {"abc~2t|", "()", "abc|"},
    {"~3T~3T|", "()", "   |"},
    {"a~%bc~4T|", "()", "a\nbc  |"},
    {"~D", "(1 2 3)", "1"},
    {"no directives", "()", "no directives"},
    {"x\x81", "()", "x\x81"},
    // multi-byte characters pass whole; the tilde after one is a directive
    {"\xE3\x81\x93~A|", "(\"\xE6\x97\xA5\")", "\xE3\x81\x93\xE6\x97\xA5|"},
    {"\xCE\xB1~S", "(\"\xCE\xB2\")", "\xCE\xB1\"\xCE\xB2\""},
    {"\xF0\x9F\x98\x80~%", "()", "\xF0\x9F\x98\x80\n"},
    {"\xE3\x81~D", "(5)", "\xE3\x81" "5"},
    {"\xE3\x81\x93~A", "(\xE3\x81\x93)", "\xE3\x81\x93\xE3\x81\x93"},
    {"x\x81~y", "()", "x\x81|error: unknown-format-control"},
    // errors: what was written before stays
    {"~D", "()", "|error: arity-error"},
    {"a~A~A", "(1)", "a1|error: arity-error"},
    {"~Q", "()", "|error: unknown-format-control"},
    {"ab~", "()", "ab|error: unknown-format-control"},
    {"~5X", "(1)", "|error: unknown-format-control"},
    {"~5", "()", "|error: unknown-format-control"},
    {"~1R", "(5)", "|error: domain-error"},
    {"~37R", "(5)", "|error: domain-error"},
    {"~D", "(1.5)", "|error: domain-error"},
    {"~X", "(x)", "|error: domain-error"},
    {"~G", "(1)", "|error: domain-error"},
    {"~C", "(1)", "|error: domain-error"},
};

TEST_F(FormatTest, DirectivesAndErrors) {
  // The control and argument texts are printed on a mismatch, since all rows share this one
  // assertion.
  for (const FormatCase& c : format_cases)
    EXPECT_EQ(format(c.control, c.arguments), c.output) << c.control << " " << c.arguments;
}

TEST_F(FormatTest, ColumnDirectivesReadTheStreamColumn) {
  // ~& and ~nT see what was written before the call.
  EXPECT_EQ(format("~&x", "()", "abc"), "\nx");
  // "abc" ends at column 3, so seven spaces reach column 10.
  EXPECT_EQ(format("~10T|", "()", "abc"), "       |");
  // Twelve characters are already past column 10, so no padding is written and no new line is
  // started.
  EXPECT_EQ(format("~10T|", "()", "abcdefghijkl"), "|");
  EXPECT_EQ(format("~&x", "()", "abc\n"), "x");
}

// The column counted bytes, so ~nT after multi-byte text stopped short.
TEST_F(FormatTest, ColumnCountsCharactersNotBytes) {
  // Two characters of three bytes each stand at column 2, so four spaces follow; a count of bytes
  // would give 6 and no padding.
  EXPECT_EQ(format("\xE6\x97\xA5\xE6\x9C\xAC~6T|"), "\xE6\x97\xA5\xE6\x9C\xAC    |");
  // The same rule for text already on the stream: a four-byte and a two-byte character make two
  // columns, not six.
  EXPECT_EQ(format("~6T|", "()", "\xF0\x9F\x98\x80\xCE\xB1"), "    |");
  // Text printed by ~A counts the same way: one two-byte character, then three spaces to column 4.
  EXPECT_EQ(format("~A~4T|", "(\"\xC3\xA9\")"), "\xC3\xA9   |");
  // A stray continuation byte at the start of a line still leaves it fresh no more.
  EXPECT_EQ(format("~&x", "()", "\x81"), "\nx");
  EXPECT_EQ(format("~&x", "()", "a\n\xE3\x81\x93"), "\nx");
}

// The name domain-error alone cannot tell a bad argument from a bad radix, so these calls bypass
// format() and inspect the condition's object and class while it is still pending.
TEST_F(FormatTest, RadixErrorsNameTheirObject) {
  // The argument's type is checked before the radix.
  EXPECT_EQ(format("~1R", "(x)"), "|error: domain-error");
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  uint32_t args = 0;
  ASSERT_EQ(read_text(in, roots, "(x)", &args), 0);
  EXPECT_NE(format_to_stream(in, roots.get(out), "~1R", roots.get(args)), 0);
  EXPECT_EQ(domain_object().tag, TAG_SYMBOL);
  // With both the argument x and the radix 1 wrong, the condition holds the symbol and asks for an
  // integer, which shows that the argument was looked at first.
  EXPECT_TRUE(value_same(domain_class(), make_built_in_class(CLASS_INTEGER)));
  exit_clear(in);
  ASSERT_EQ(read_text(in, roots, "(7)", &args), 0);
  EXPECT_NE(format_to_stream(in, roots.get(out), "~1R", roots.get(args)), 0);
  // Now the argument 7 is valid, so the object reported is the radix 1 taken from the control
  // string.
  EXPECT_TRUE(value_same(domain_object(), make_integer(1)));
  exit_clear(in);
  ASSERT_EQ(read_text(in, roots, "(1)", &args), 0);
  EXPECT_NE(format_to_stream(in, roots.get(out), "~G", roots.get(args)), 0);
  EXPECT_TRUE(value_same(domain_class(), make_built_in_class(CLASS_FLOAT)));
  exit_clear(in);
}

// A count beyond the integers wrapped: ~4294967298R wrote in radix 2, and
// ~99999999999999T wrote some 276 million spaces.
TEST_F(FormatTest, CountsBeyondTheIntegersAreReportedAsWritten) {
  // The digits column is the object expected in the condition: the digits as a string, with
  // leading zeros kept, because the number itself has no integer value to report. 2147483648 is
  // the first count too large; 4294967306 is 2^32 + 10 and would wrap to a plausible column 10.
  const struct {
    const char* control;
    const char* digits;
  } cases[] = {
      {"~99999999999999R", "99999999999999"},
      {"~4294967298R", "4294967298"},
      {"~2147483648r", "2147483648"},
      {"~00000000000000000000000000000000000000000000000000002147483648R",
       "00000000000000000000000000000000000000000000000000002147483648"},
      {"~99999999999999T", "99999999999999"},
      {"~4294967306t", "4294967306"},
  };
  for (const auto& c : cases) {
    Roots roots(in);
    uint32_t out = output_stream(in, roots);
    uint32_t args = 0;
    ASSERT_EQ(read_text(in, roots, "(3)", &args), 0);
    StringObject* text = nullptr;
    ASSERT_EQ(intern_string(in, c.control, &text), 0);
    uint32_t t = roots.add(string_value(text));
    EXPECT_NE(format_to_stream(in, roots.get(out), string_bytes(record_of<StringObject>(roots.get(t))),
                               roots.get(args)),
              0)
        << c.control;
    // This stops the test unless a domain error is pending, because domain_class and domain_object
    // read the condition unchecked. The tag is asserted below for the same reason before
    // string_text uses the object.
    ASSERT_EQ(pending_error(in), "domain-error") << c.control;
    EXPECT_TRUE(value_same(domain_class(), make_built_in_class(CLASS_INTEGER)));
    ASSERT_EQ(domain_object().tag, TAG_STRING) << c.control;
    EXPECT_EQ(string_text(domain_object()), c.digits) << c.control;
    // The count is rejected before anything reaches the stream.
    EXPECT_EQ(stream_text(roots.get(out)), "") << c.control;
    exit_clear(in);
  }
  // The largest integer count is still a count: a radix out of range, reported as an integer.
  EXPECT_EQ(format("~2147483647R", "(3)"), "|error: domain-error");
  // Leading zeros alone do not make a count too large: ten digits here still mean radix 36, where
  // 35 is Z.
  EXPECT_EQ(format("~0000000036R", "(35)"), "Z");
}

TEST_F(FormatTest, EscapeFlagIsClearAfterwards) {
  // The flag is set by hand to show that ~A does not clear it before printing: the string comes
  // out with its quotes.
  in->print_escape = 1;
  EXPECT_EQ(format("~A", "(\"s\")"), "\"s\"");  // ~A prints with the flag as it is, then clears it
  EXPECT_EQ(in->print_escape, 0u);
  // ~S clears it again even when the print fails.
  EXPECT_EQ(format("~S~D", "(\"s\")"), "\"s\"|error: arity-error");
  // The arity error arises at ~D, which finds no argument left after ~S has printed, and the flag
  // is still clear when the call fails.
  EXPECT_EQ(in->print_escape, 0u);
}

// The expected texts have at most six significant digits, and ".0" is added when neither a point
// nor an exponent is present: 1 becomes "1.0", 1e+10 stays as it is, and 1234567 rounds to
// 1.23457e+06.
TEST_F(FormatTest, FloatText) {
  struct {
    float value;
    const char* text;
  } cases[] = {{1.0f, "1.0"},         {0.5f, "0.5"},          {1e10f, "1e+10"},    {-2.0f, "-2.0"},
               {123456.0f, "123456.0"}, {1234567.0f, "1.23457e+06"}, {0.0001f, "0.0001"}, {0.00001f, "1e-05"},
               {0.0f, "0.0"}};
  for (const auto& c : cases) {
    char buf[256];
    // Asserted rather than expected, because buf is uninitialized and must not be compared if the
    // call fails.
    ASSERT_TRUE(format_float_text(c.value, buf, sizeof buf));
    EXPECT_STREQ(buf, c.text);
  }
  // "1.0" needs four bytes with its terminator, one more than this buffer has.
  char tiny[3];
  EXPECT_FALSE(format_float_text(1.0f, tiny, sizeof tiny));  // "1" fits, "1.0" does not
}

// The report begins on a fresh line: no newline is added on an empty stream, but one is added
// after "abc". The times are in milliseconds, so 1000 to 2500 gives 1.5 seconds.
TEST_F(FormatTest, TimeReport) {
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  ASSERT_EQ(write_time_report(in, roots.get(out), 0.0f), 0);
  EXPECT_EQ(stream_text(roots.get(out)), "; elapsed time : 0.0\n");
  uint32_t after = output_stream(in, roots);
  ASSERT_EQ(write_text(in, roots.get(after), "abc"), 0);
  ASSERT_EQ(write_time_report(in, roots.get(after), elapsed_seconds(1000, 2500)), 0);
  EXPECT_EQ(stream_text(roots.get(after)), "abc\n; elapsed time : 1.5\n");
  EXPECT_EQ(elapsed_seconds(0, 0), 0.0f);
  // The comparison is exact, so the expected value is formed the same way: the product with the
  // float constant 0.001f is taken in long double and rounded to float once.
  EXPECT_EQ(elapsed_seconds(5, 125), float((long double)120 * (long double)0.001f));
}

// The processor clock counts CLOCKS_PER_SEC (a million here) per second, not a thousand,
// and clock() itself is 32 bits wide: the milliseconds come from the 64-bit process clock.
TEST_F(FormatTest, TimeReportUsesMilliseconds) {
  // Read before clock() starts and again after clock_ms is taken, so this interval encloses the
  // one it is compared with.
  int64_t start_ms = processor_time_milliseconds();
  std::clock_t start = std::clock();
  // Being volatile, the counter keeps the loop from being optimized away. The loop must do work,
  // since sleeping would use almost no processor time.
  volatile uint32_t sink = 0;
  while (double(std::clock() - start) / CLOCKS_PER_SEC < 0.2) sink = sink + 1;
  int64_t clock_ms = int64_t(double(std::clock() - start) * 1000.0 / CLOCKS_PER_SEC);
  int64_t ms = processor_time_milliseconds() - start_ms;
  // The loop burns about 200 ms of processor time; the lower bound of 150 and the tolerance of 50
  // below leave room for coarse clocks.
  EXPECT_GE(ms, 150);
  EXPECT_NEAR(double(ms), double(clock_ms), 50.0);
  // Hours of processor time do not wrap.
  EXPECT_EQ(elapsed_seconds(0, int64_t(5) * 3600 * 1000), 18000.0f);
}

// ---- the primitive bodies -----------------------------------------------------------------------

class FormatPrimitiveTest : public FormatTest {
 protected:
  // Pushes the arguments and calls the body; on success exactly the result (nil) is left
  // where the first argument was.
  template <class Call>
  std::string call(std::initializer_list<Value> arguments, Call body) {
    // The depth before the pushes is the reference for the whole call: success must leave base +
    // 1, one nil in place of all the arguments.
    uint32_t base = stack_depth(in);
    for (Value v : arguments) EXPECT_EQ(stack_push(in, v), 0);
    int status = body();
    std::string result;
    if (status != 0) {
      // The condition stays pending until here, so a body passed as a lambda can inspect it before
      // returning its status.
      result = "error: " + pending_error(in);
      exit_clear(in);
    } else {
      EXPECT_EQ(stack_depth(in), base + 1);
      EXPECT_EQ(stack_top(in).tag, TAG_NIL);
      result = "nil";
    }
    // Restores the stack on both paths, dropping the result or whatever a failed body left, so
    // calls can follow one another.
    stack_set_depth(in, base);
    return result;
  }
};

TEST_F(FormatPrimitiveTest, FormatWritesAndReturnsNil) {
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  StringObject* control = nullptr;
  ASSERT_EQ(intern_string(in, "~A-~D~%", &control), 0);
  uint32_t c = roots.add(string_value(control));
  Value s = roots.get(out);
  // The count passed to prim_format covers everything pushed, stream and control string included:
  // two arguments for the directives make 4.
  EXPECT_EQ(call({s, roots.get(c), make_character('q'), make_integer(12)}, [&] { return prim_format(4, in); }), "nil");
  EXPECT_EQ(stream_text(roots.get(out)), "q-12\n");
  StringObject* plain = nullptr;
  ASSERT_EQ(intern_string(in, "plain", &plain), 0);
  uint32_t p = roots.add(string_value(plain));
  EXPECT_EQ(call({s, roots.get(p)}, [&] { return prim_format(2, in); }), "nil");
  EXPECT_EQ(stream_text(roots.get(out)), "q-12\nplain");
  // A stream without a control string is an arity error; a control argument that is not a string,
  // as in the next call, is a domain error.
  EXPECT_EQ(call({s}, [&] { return prim_format(1, in); }), "error: arity-error");
  EXPECT_EQ(call({s, make_integer(1)}, [&] { return prim_format(2, in); }), "error: domain-error");
}

// The other arguments are valid for each primitive, so the stream is the only possible cause of
// the error.
TEST_F(FormatPrimitiveTest, EverySevenCheckTheirStream) {
  Roots roots(in);
  uint32_t input = input_stream(in, roots, "x");
  uint32_t closed = output_stream(in, roots);
  ASSERT_EQ(stream_close(in, roots.get(closed)), 0);
  StringObject* control = nullptr;
  ASSERT_EQ(intern_string(in, "x", &control), 0);
  uint32_t c = roots.add(string_value(control));
  // Three kinds of failure are told apart: a stream of the wrong direction, an output stream
  // already closed, and a value that is no stream at all, nil included.
  struct {
    Value stream;
    const char* error;
  } streams[] = {{roots.get(input), "error: not-an-output-stream"},
                 {vm()->standard_input, "error: not-an-output-stream"},
                 {roots.get(closed), "error: stream-is-closed"},
                 {make_integer(1), "error: domain-error"},
                 {NIL_VALUE, "error: domain-error"}};
  for (const auto& st : streams) {
    Value s = st.stream;
    EXPECT_EQ(call({s, roots.get(c)}, [&] { return prim_format(2, in); }), st.error);
    EXPECT_EQ(call({s, make_character('a')}, [&] { return prim_format_char(in); }), st.error);
    EXPECT_EQ(call({s, make_float(1.0f)}, [&] { return prim_format_float(in); }), st.error);
    EXPECT_EQ(call({s}, [&] { return prim_format_fresh_line(in); }), st.error);
    EXPECT_EQ(call({s, make_integer(1), make_integer(10)}, [&] { return prim_format_integer(in); }), st.error);
    EXPECT_EQ(call({s, make_integer(1), NIL_VALUE}, [&] { return prim_format_object(in); }), st.error);
    EXPECT_EQ(call({s, make_integer(1)}, [&] { return prim_format_tab(in); }), st.error);
  }
  // The error of a wrong direction names the stream and <stream>.
  uint32_t base = stack_depth(in);
  // Pushed by hand instead of through call(), which would clear the condition before its object
  // and class could be compared.
  ASSERT_EQ(stack_push(in, roots.get(input)), 0);
  ASSERT_EQ(stack_push(in, roots.get(c)), 0);
  EXPECT_NE(prim_format(2, in), 0);
  EXPECT_TRUE(value_same(domain_object(), roots.get(input)));
  EXPECT_TRUE(value_same(domain_class(), make_built_in_class(CLASS_STREAM)));
  exit_clear(in);
  stack_set_depth(in, base);
}

TEST_F(FormatPrimitiveTest, SingleDirectivePrimitives) {
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  Value s = roots.get(out);
  EXPECT_EQ(call({s, make_character('a')}, [&] { return prim_format_char(in); }), "nil");
  EXPECT_EQ(call({s, make_float(0.5f)}, [&] { return prim_format_float(in); }), "nil");
  EXPECT_EQ(call({s, make_integer(255), make_integer(16)}, [&] { return prim_format_integer(in); }), "nil");
  EXPECT_EQ(call({s, make_integer(3)}, [&] { return prim_format_tab(in); }), "nil");
  EXPECT_EQ(call({s, make_integer(1)}, [&] { return prim_format_tab(in); }), "nil");
  EXPECT_EQ(call({s}, [&] { return prim_format_fresh_line(in); }), "nil");
  EXPECT_EQ(call({s}, [&] { return prim_format_fresh_line(in); }), "nil");
  // "a", "0.5" and "FF" end at column 6, so tabs to 3 and 1 write nothing. The first fresh-line
  // writes the newline; the second finds column 0 and adds none.
  EXPECT_EQ(stream_text(s), "a0.5FF\n");
  // Wrong arguments, in the order they are checked.
  EXPECT_EQ(call({s, make_integer(97)}, [&] { return prim_format_char(in); }), "error: domain-error");
  EXPECT_EQ(call({s, make_integer(1)}, [&] { return prim_format_float(in); }), "error: domain-error");
  EXPECT_EQ(call({s, make_float(1.0f), make_integer(37)}, [&] { return prim_format_integer(in); }),
            "error: domain-error");
  // The checks sit inside the lambda because call() clears the condition once the body returns.
  // Here the radix is valid and the float is the object reported; in the next call the integer is
  // valid and the radix 37 is reported.
  EXPECT_EQ(call({s, make_float(1.0f), make_integer(10)}, [&] {
              int status = prim_format_integer(in);
              EXPECT_TRUE(value_same(domain_object(), make_float(1.0f)));
              return status;
            }),
            "error: domain-error");
  EXPECT_EQ(call({s, make_integer(5), make_integer(37)}, [&] {
              int status = prim_format_integer(in);
              EXPECT_TRUE(value_same(domain_object(), make_integer(37)));
              return status;
            }),
            "error: domain-error");
  EXPECT_EQ(call({s, make_integer(5), make_integer(1)}, [&] { return prim_format_integer(in); }),
            "error: domain-error");
  EXPECT_EQ(call({s, make_float(2.0f)}, [&] { return prim_format_tab(in); }), "error: domain-error");
  // The text is unchanged, so none of the failed calls wrote part of its output.
  EXPECT_EQ(stream_text(s), "a0.5FF\n");
}

TEST_F(FormatPrimitiveTest, FormatObjectRestoresTheEscapeFlag) {
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  StringObject* text = nullptr;
  ASSERT_EQ(intern_string(in, "q\"", &text), 0);
  uint32_t str = roots.add(string_value(text));
  Value s = roots.get(out);
  Value t = predefined_symbol_value(PSYM_T);
  // Both starting values are tried, since a primitive that simply cleared the flag afterwards
  // would pass with 0 alone.
  for (uint32_t before : {0u, 1u}) {
    in->print_escape = before;
    EXPECT_EQ(call({s, roots.get(str), t}, [&] { return prim_format_object(in); }), "nil");
    EXPECT_EQ(in->print_escape, before);
    EXPECT_EQ(call({s, roots.get(str), NIL_VALUE}, [&] { return prim_format_object(in); }), "nil");
    EXPECT_EQ(in->print_escape, before);
  }
  // Each round writes the two-character string q" twice: quoted and escaped for t, then plain for
  // nil. Both rounds give the same text, so the third argument decides the form, not the flag set
  // beforehand.
  EXPECT_EQ(stream_text(s), "\"q\\\"\"q\"\"q\\\"\"q\"");
  // The last round leaves the flag at 1, so it is put back to 0.
  in->print_escape = 0;
}

}  // namespace
}  // namespace vorn
