// The reader: every parse error, the data each syntax gives (checked through the
// escaped printed form), identity and immutability of literals, the end-of-stream
// protocol, the line reader, symbols parsed from strings, and deep nesting.
#include <cstdio>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "core/startup.h"
#include "reader_support.h"
#include "types/array.h"
#include "types/cons.h"
#include "types/symbol.h"

namespace vorn {
namespace {

class ReaderTest : public InterpTest {};

struct ErrorCase {
  const char* text;
  const char* error;
};

// A minimal input for every parse error the reader raises.
constexpr ErrorCase parse_error_cases[] = {
    {"#'+1", "parse-error : function"},
    {"#'-2 x", "parse-error : function"},
    {"#b2", "parse-error : integer"},
    {"#o8", "parse-error : integer"},
    {"#x1g", "parse-error : integer"},
    {"1+a", "parse-error : integer"},
    {"1.", "parse-error : float"},
    {"1.)", "parse-error : float"},
    {"2+", "parse-error : float"},
    {"12abc", "parse-error : float"},
    {"1.5x", "parse-error : float"},
    {"1e5x", "parse-error : float"},
    {"\"a\\b\"", "parse-error : string"},
    {"\"ab\"c", "parse-error : string"},
    {"\"ab\"\"c\"", "parse-error : string"},
    {"#2a 1", "parse-error : array"},
    {"#1a)", "parse-error : array"},
    {"#\\spaces", "parse-error : character"},
    {"#\\ab", "parse-error : character"},
    {"#\\nx", "parse-error : character"},
    {"#\\newlines", "parse-error : character"},
    {"#\\\t", "parse-error : character"},
    {"-.5", "parse-error : symbol"},
    {"#'(lambda (x) x)", "parse-error : symbol"},
    {"#'1+", "parse-error : symbol"},
    {"|a\\b|", "parse-error : symbol"},
    {":", "parse-error : symbol"},
    {"& x", "parse-error : symbol"},
    {"a\"b\"", "parse-error : symbol"},
    {"|a|b", "parse-error : symbol"},
    {"a:", "parse-error : symbol"},
    {"a:1", "parse-error : symbol"},
    {"a#", "parse-error : symbol"},
    {"+:", "parse-error : symbol"},
    {")", "parse-error : )"},
    {"(a . )", "parse-error : )"},
    {"(a .b)", "parse-error : delimiter"},
    {"(a . b c)", "parse-error : ."},
    {"(a . b #! c\n)", "parse-error : ."},
    {".5", "parse-error : unknown-character"},
    {"(. a)", "parse-error : unknown-character"},
    {"@", "parse-error : unknown-character"},
    {".", "parse-error : unknown-character"},
    {"#z", "parse-error : #?"},
    {"#2b", "parse-error : #?"},
    {"#3", "parse-error : #?"},
};

TEST_F(ReaderTest, EveryParseErrorHasItsCode) {
  for (const ErrorCase& c : parse_error_cases) {
    EXPECT_EQ(reprint(in, c.text), std::string("error: ") + c.error) << c.text;
  }
}

TEST_F(ReaderTest, ParseErrorsRecordTheStream) {
  Roots roots(in);
  uint32_t slot = 0;
  ASSERT_NE(read_text(in, roots, "#z", &slot), 0);
  ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
  const Condition* c = record_of<Condition>(in->exit_state);
  EXPECT_EQ(c->class_bits, CLASS_PARSE_ERROR);
  EXPECT_EQ(c->slot_a.tag, TAG_STRING_STREAM);
  // The stream is the one read from: the first slot pushed.
  EXPECT_TRUE(value_same(c->slot_a, roots.get(slot - 1)));
}

struct DatumCase {
  const char* text;
  const char* printed;  // with escapes
};

constexpr DatumCase datum_cases[] = {
    // numbers
    {"-12", "-12"},
    {"+7", "7"},
    {"2147483647", "2147483647"},
    {"2147483648", "2.14748e+09"},
    {"-2147483648", "-2147483648"},
    {"-2147483649", "-2.14748e+09"},
    {"1.5", "1.5"},
    {"1e3", "1000.0"},
    {"1E3", "1000.0"},
    {"2.5e-2", "0.025"},
    {"-0.5", "-0.5"},
    {"1e", "1.0"},
    {"12(", "12"},
    {"3;x", "3"},
    {"#b101", "5"},
    {"#x-ff", "-255"},
    {"#XfF", "255"},
    {"#o17", "15"},
    {"#x+10", "16"},
    {"#xFFFFFFFF", "-1"},
    {"#x-FFFFFFFF", "1"},
    {"#b11111111111111111111111111111111", "-1"},
    {"#o37777777777", "-1"},
    {"#x7FFFFFFF", "2147483647"},
    {"#x-80000000", "-2147483648"},
    {"#x000000000000FF", "255"},
    // symbols
    {"1+", "|1+|"},
    {"1-", "|1-|"},
    {"-1+", "|1+|"},
    {"+", "|+|"},
    {"-", "|-|"},
    {"FOO", "|foo|"},
    {"Foo-Bar*", "|foo-bar*|"},
    {"|Foo|", "|Foo|"},
    {"|a\\|b\\\\c|", "|a\\|b\\\\c|"},
    {"||", "||"},
    {"a:b:c", "|a|:|b|:|c|"},
    {"a:|B|", "|a|:|B|"},
    {"-:x", "|-|:|x|"},
    {":Key", ":|key|"},
    {"&rest", ":|rest|"},
    {"nil", "nil"},
    {"|nil|", "nil"},
    {"NIL", "nil"},
    {"x1+-", "|x1+-|"},
    // lists and quotation
    {"()", "nil"},
    {"(a . b)", "(|a| . |b|)"},
    {"(a b)", "(|a| |b|)"},
    {"(a .(b))", "(|a| |b|)"},
    {"(a . #| c |# b)", "(|a| . |b|)"},
    {"(a . b #| c |# )", "(|a| . |b|)"},
    {"(1 #| c |# 2 #! x\n 3 ; y\n)", "(1 2 3)"},
    {"((a) (b c))", "((|a|) (|b| |c|))"},
    {"'a", "(|quote| |a|)"},
    {"'(1 . 2)", "(|quote| (1 . 2))"},
    {"`(a ,b ,@c)", "`(|a| ,|b| ,@|c|)"},
    {"#'car", "(|function| |car|)"},
    {"#'|Car|", "(|function| |Car|)"},
    {"#'+", "(|function| |+|)"},
    // characters and strings
    {"#\\space", "#\\space"},
    {"#\\SPACE", "#\\space"},
    {"#\\Newline", "#\\newline"},
    {"#\\a", "#\\a"},
    {"#\\A", "#\\A"},
    {"#\\n", "#\\n"},
    {"#\\(", "#\\("},
    {"#\\)", "#\\)"},
    {"\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
    {"\"\"", "\"\""},
    {"\"x\"(", "\"x\""},
    // comments
    {"#| outer #| inner |# still outer |# 1", "1"},
    {"#! line\n3", "3"},
    {"; c\n4", "4"},
    // vectors and arrays
    {"#(1 2)", "#(1 2)"},
    {"#()", "#()"},
    {"#(a #(b))", "#(|a| #(|b|))"},
    {"#1a(1 2)", "#(1 2)"},
    {"#1a()", "#()"},
    {"#2a((1 2) (3 4))", "#2a((1 2) (3 4))"},
    {"#2A((1 2 3) (4 5 6))", "#2a((1 2 3) (4 5 6))"},
    {"#0a5", "#0a5"},
    {"#a(1 2)", "#0a(1 2)"},
};

// Identifiers of the standard's syntax were parse errors: a period inside a symbol
// (p.91), and a sign followed by a letter (+re+, -x, ->).
TEST_F(ReaderTest, SymbolsWithPeriodsAndLeadingSigns) {
  constexpr DatumCase cases[] = {
      {"p.91", "|p.91|"},
      {"a.b.c", "|a.b.c|"},
      {"x.", "|x.|"},
      {"A..B", "|a..b|"},
      {"+re+", "|+re+|"},
      {"-x", "|-x|"},
      {"->", "|->|"},
      {"+-", "|+-|"},
      {"--", "|--|"},
      {"-a.b", "|-a.b|"},
      {"+A", "|+a|"},
      {"+-5", "|+-5|"},
      {"-x1", "|-x1|"},
      {"+Ã©", "|+Ã©|"},
      {"+a:b", "|+a|:|b|"},
      {"a:-b.c", "|a|:|-b.c|"},
      {":p.91", ":|p.91|"},
      {":+x", ":|+x|"},
      {"&-x", ":|-x|"},
      {"#'+re+", "(|function| |+re+|)"},
      {"#'p.91", "(|function| |p.91|)"},
      {"(a. b)", "(|a.| |b|)"},
      {"(a . b.)", "(|a| . |b.|)"},
      {"(-x . -y)", "(|-x| . |-y|)"},
      {"(+x)", "(|+x|)"},
      // what read before keeps its meaning
      {"1+", "|1+|"},
      {"1-", "|1-|"},
      {"+5", "5"},
      {"-5", "-5"},
      {"-1+", "|1+|"},
      {"1.5", "1.5"},
      {"(a . b)", "(|a| . |b|)"},
      {"+", "|+|"},
      {"-", "|-|"},
      {"-:x", "|-|:|x|"},
  };
  for (const DatumCase& c : cases) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
  constexpr ErrorCase errors[] = {
      {"+.5", "parse-error : symbol"},
      {"-.5", "parse-error : symbol"},
      {"-.x", "parse-error : symbol"},
      {"+.", "parse-error : symbol"},
      {"+\"x\"", "parse-error : symbol"},
      {"+|a|", "parse-error : symbol"},
      {"+#x1", "parse-error : symbol"},
      {"+@", "parse-error : symbol"},
      {"a:.b", "parse-error : symbol"},
      {"|a|.b", "parse-error : symbol"},
      {"a.|b|", "parse-error : symbol"},
      {"a.\"b\"", "parse-error : symbol"},
      {"1.", "parse-error : float"},
      {"1.a", "parse-error : float"},
      {"1+a", "parse-error : integer"},
      {".5", "parse-error : unknown-character"},
      {".", "parse-error : unknown-character"},
      {".a", "parse-error : unknown-character"},
      {"(a .b)", "parse-error : delimiter"},
      {"#'-2", "parse-error : function"},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(reprint(in, c.text), std::string("error: ") + c.error) << c.text;
}

// Printed without escapes, such names read back as the same symbols, and strings
// holding them convert to them.
TEST_F(ReaderTest, SymbolsWithPeriodsAndSignsReadBackAndParse) {
  for (const char* text : {"p.91", "+re+", "-x", "->", "+-", "-a.b", "x.", "a:-b.c", ":+k"}) {
    Roots roots(in);
    uint32_t first = 0, again = 0;
    ASSERT_EQ(read_text(in, roots, text, &first), 0) << text;
    std::string plain = print_text(in, roots.get(first), false);
    EXPECT_EQ(plain, text);
    ASSERT_EQ(read_text(in, roots, plain, &again), 0) << plain;
    EXPECT_TRUE(value_same(roots.get(first), roots.get(again))) << text;
    StringObject* name = nullptr;
    ASSERT_EQ(intern_string(in, text, &name), 0);
    uint32_t t = roots.add(string_value(name));
    Value parsed;
    ASSERT_EQ(parse_symbol_from_string(in, roots.get(t), &parsed), 0) << text;
    EXPECT_TRUE(value_same(parsed, roots.get(first))) << text;
  }
}

TEST_F(ReaderTest, ReadsEverySyntax) {
  for (const DatumCase& c : datum_cases) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
}

// The byte after a bar was consumed even when it did not complete "|#", so a comment
// written with doubled bars never closed.
TEST_F(ReaderTest, BlockCommentsCloseAfterDoubledBars) {
  constexpr DatumCase cases[] = {
      {"#|| old code ||# 2", "2"},
      {"#|a|||# 5", "5"},
      {"#|#||#|# 6", "6"},
      {"#||# 7", "7"},
  };
  for (const DatumCase& c : cases) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
}

// Radix literals wrapped silently beyond 32 bits, and a sign or nothing after the
// radix read as 0.
TEST_F(ReaderTest, RadixLiteralsBeyond32BitsOrWithoutDigitsAreErrors) {
  const std::string cases[] = {
      "#xFFFFFFFFFFFFFFFFFFFF", "#x100000000", "#x-100000000", "#b1" + std::string(64, '1'),
      "#b1" + std::string(32, '0'), "#o40000000000", "#b", "#o", "#x", "#x-", "#b+", "#x ", "#x)",
  };
  for (const std::string& c : cases) EXPECT_EQ(reprint(in, c), "error: parse-error : integer") << c;
}

// #(1 . 2) and #1a(1 . 2) dropped the 2; a malformed array literal gave system-error
// (an internal fault) or convert-error instead of a parse error.
TEST_F(ReaderTest, MalformedVectorAndArrayLiteralsAreParseErrors) {
  constexpr ErrorCase cases[] = {
      {"#(1 . 2)", "parse-error : ."},
      {"#(1 2 . #(3))", "parse-error : ."},
      {"#1a(1 . 2)", "parse-error : array"},
      {"#1a5", "parse-error : array"},
      {"#1a\"ab\"", "parse-error : array"},
      {"#2a()", "parse-error : array"},
      {"#2a\"\"", "parse-error : array"},
      {"#2a(1)", "parse-error : array"},
      {"#2a(1 2)", "parse-error : array"},
      {"#2a((1) (2 3))", "parse-error : array"},
      {"#2a((1 2) (3))", "parse-error : array"},
      {"#2a((1 2) 3)", "parse-error : array"},
      {"#2a(())", "parse-error : array"},
      {"#2a((1 . 2))", "parse-error : array"},
      {"#2a((1) (2) . 3)", "parse-error : array"},
      {"#3a((1 2) (3 4))", "parse-error : array"},
      {"#999999999a(1)", "parse-error : array"},
      {"#10001a(1)", "parse-error : array"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(reprint(in, c.text), std::string("error: ") + c.error) << c.text;
  // The whole datum is consumed, so the next read starts after it.
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "#2a((1) (2 3)) next");
  Value v;
  EXPECT_NE(read_datum(in, roots.get(s), &v), 0);
  exit_clear(in);
  ASSERT_EQ(read_datum(in, roots.get(s), &v), 0);
  EXPECT_EQ(print_text(in, v, false), "next");
  // Well-formed ones still read, down to one element per axis.
  constexpr DatumCase good[] = {
      {"#2a((1))", "#2a((1))"},
      {"#3a(((1 2)) ((3 4)))", "#3a(((1 2)) ((3 4)))"},
      {"#2a(((a) b) (c d))", "#2a(((|a|) |b|) (|c| |d|))"},
      {"#1a((1 . 2))", "#((1 . 2))"},
  };
  for (const DatumCase& c : good) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
}

TEST_F(ReaderTest, NumbersHaveTheirTypes) {
  struct {
    const char* text;
    int32_t tag;
  } cases[] = {{"2147483647", TAG_INTEGER}, {"2147483648", TAG_FLOAT}, {"-2147483648", TAG_INTEGER},
               {"-2147483649", TAG_FLOAT},  {"1.0", TAG_FLOAT},        {"7", TAG_INTEGER}};
  for (const auto& c : cases) {
    Roots roots(in);
    uint32_t slot = 0;
    ASSERT_EQ(read_text(in, roots, c.text, &slot), 0) << c.text;
    EXPECT_EQ(roots.get(slot).tag, c.tag) << c.text;
  }
  Roots roots(in);
  uint32_t slot = 0;
  ASSERT_EQ(read_text(in, roots, "-2147483648", &slot), 0);
  EXPECT_EQ(integer_of(roots.get(slot)), INT32_MIN);
  ASSERT_EQ(read_text(in, roots, "2147483648", &slot), 0);
  EXPECT_EQ(float_of(roots.get(slot)), 2147483648.0f);
}

// Digits were accumulated in single precision (overflowing after about 39 of them) and
// the exponent in a wrapping 32-bit counter.
TEST_F(ReaderTest, LongFloatLiteralsStayFinite) {
  constexpr DatumCase cases[] = {
      {"3.14159265358979323846264338327950288419716939937510", "3.14159"},
      {"1000000000000000000000000000000000000000e-10", "1e+29"},
      {"123456789012345678901234567890123456789012345678901234567890e-50", "1.23457e+09"},
      {"1e4294967296", "inf.0"},
      {"1e-4294967296", "0.0"},
      {"-1e99999999999999", "-inf.0"},
      {"1e38", "1e+38"},
      {"1e39", "inf.0"},
  };
  for (const DatumCase& c : cases) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
  // Sixty fraction digits, then a positive exponent: 1e-61 * 1e55.
  EXPECT_EQ(reprint(in, "0." + std::string(60, '0') + "1e55"), "1e-06");
}

TEST_F(ReaderTest, OnePlusAndOneMinusArePredefinedSymbols) {
  Roots roots(in);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(read_text(in, roots, "1+", &a), 0);
  ASSERT_EQ(read_text(in, roots, "1-", &b), 0);
  EXPECT_TRUE(value_same(roots.get(a), predefined_symbol_value(PSYM_ONE_PLUS)));
  EXPECT_TRUE(value_same(roots.get(b), predefined_symbol_value(PSYM_ONE_MINUS)));
}

TEST_F(ReaderTest, SymbolsAreCaseFoldedUnlessBarred) {
  Roots roots(in);
  uint32_t s[4];
  const char* texts[] = {"FOO", "foo", "Foo", "|Foo|"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(read_text(in, roots, texts[i], &s[i]), 0);
  EXPECT_TRUE(value_same(roots.get(s[0]), roots.get(s[1])));
  EXPECT_TRUE(value_same(roots.get(s[0]), roots.get(s[2])));
  EXPECT_FALSE(value_same(roots.get(s[0]), roots.get(s[3])));
  uint32_t colon = 0, amp = 0;
  ASSERT_EQ(read_text(in, roots, ":rest", &colon), 0);
  ASSERT_EQ(read_text(in, roots, "&rest", &amp), 0);
  EXPECT_TRUE(value_same(roots.get(colon), roots.get(amp)));
  EXPECT_TRUE(value_same(roots.get(colon), predefined_symbol_value(PSYM_KW_REST)));
}

TEST_F(ReaderTest, StringLiteralsAreSharedAndImmutable) {
  Roots roots(in);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(read_text(in, roots, "\"same text\"", &a), 0);
  ASSERT_EQ(read_text(in, roots, "\"same text\"", &b), 0);
  EXPECT_TRUE(value_same(roots.get(a), roots.get(b)));
  EXPECT_TRUE(block_is_immutable(record_of<void>(roots.get(a))));
}

TEST_F(ReaderTest, CompositeLiteralsAreImmutable) {
  const char* texts[] = {"(a b . c)", "#(1 2)", "#1a(1 2)", "#2a((1 2) (3 4))", "`x", ",x", ",@x", "'q", "#'f"};
  for (const char* text : texts) {
    Roots roots(in);
    uint32_t slot = 0;
    ASSERT_EQ(read_text(in, roots, text, &slot), 0) << text;
    Value v = roots.get(slot);
    ASSERT_TRUE(value_is_heap(v)) << text;
    EXPECT_TRUE(block_is_immutable(record_of<void>(v))) << text;
    // Every cell of a list, not only the first.
    for (; v.tag == TAG_CONS; v = cdr(v)) EXPECT_TRUE(block_is_immutable(record_of<void>(v))) << text;
  }
}

TEST_F(ReaderTest, ReadsSuccessiveDataAndLeavesTheDelimiter) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "a 12)(b)\"s\"'c");
  const char* expected[] = {"|a|", "12", "error: parse-error : )", "(|b|)", "\"s\"", "(|quote| |c|)",
                            "error: end-of-stream"};
  for (const char* want : expected) {
    Value v = NIL_VALUE;
    int status = read_datum(in, roots.get(s), &v);
    std::string got;
    if (status != 0) {
      got = "error: " + pending_error(in);
      exit_clear(in);
    } else {
      got = print_text(in, v, true);
    }
    EXPECT_EQ(got, want);
  }
}

// Text is UTF-8. The reader paired every byte of 0x80 or more with the next one, so a
// three- or four-byte character swallowed the delimiter after it: a closing quote, a
// parenthesis, a bar, the end of a comment.
TEST_F(ReaderTest, MultiByteCharactersNeverSwallowTheByteAfterThem) {
  constexpr DatumCase cases[] = {
      // strings
      {"\"\xE3\x81\x93\"", "\"\xE3\x81\x93\""},                                    // こ
      {"\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\" 1", "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\""},  // 日本語
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},                            // an emoji
      {"\"\xCE\xB1\\\"\"", "\"\xCE\xB1\\\"\""},                                    // α then an escaped quote
      // symbols: ASCII letters are folded, multi-byte characters kept
      {"\xE6\x97\xA5\xE6\x9C\xAC", "|\xE6\x97\xA5\xE6\x9C\xAC|"},
      {"(\xE6\x97\xA5)", "(|\xE6\x97\xA5|)"},
      {"(\xF0\x9F\x98\x80 \xF0\x9F\x98\x80)", "(|\xF0\x9F\x98\x80| |\xF0\x9F\x98\x80|)"},
      {"Caf\xC3\xA9", "|caf\xC3\xA9|"},
      {"\xCE\xA9MEGA", "|\xCE\xA9mega|"},
      {"\xC3\x80" "B", "|\xC3\x80" "b|"},
      {"|\xE3\x81\x93|", "|\xE3\x81\x93|"},
      {":\xE6\x97\xA5", ":|\xE6\x97\xA5|"},
      {"\xE6\x97\xA5:\xE6\x9C\xAC", "|\xE6\x97\xA5|:|\xE6\x9C\xAC|"},
      {"#'\xE6\x97\xA5", "(|function| |\xE6\x97\xA5|)"},
      {"'\xE6\x97\xA5", "(|quote| |\xE6\x97\xA5|)"},
      // comments
      {"; \xE3\x81\x93\n 8", "8"},
      {"#| \xE6\x9C\xAC|# 9", "9"},
      {"#| #| \xE6\x9C\xAC|# \xE6\x9C\xAC|# 10", "10"},
      {"#! \xE3\x81\x93\n3", "3"},
      {"(1 ; \xE6\x9C\xAC\n 2)", "(1 2)"},
      // invalid and cut-short sequences stand alone; nothing after them is lost
      {"\"\xE3\x81\"", "\"\xE3\x81\""},
      {"\"\x81\"", "\"\x81\""},
      {"(\xE3\x81)", "(|\xE3\x81|)"},
      {"(\xE3\x81" "a)", "(|\xE3\x81" "a|)"},
      {"(\xF0\x9F\x98 x)", "(|\xF0\x9F\x98| |x|)"},
      {"\xC3", "|\xC3|"},
      {"\xFE\x80", "|\xFE\x80|"},
      {"|\xE3\x81|", "|\xE3\x81|"},
      {"; \xE3\n5", "5"},
      {"#| \xF0|# 6", "6"},
      {"\"\xE3\"", "\"\xE3\""},
      // byte 0xFF is a delimiter and can start nothing
      {"a\xFF", "|a|"},
      {"\xFF", "error: parse-error : unknown-character"},
  };
  for (const DatumCase& c : cases) EXPECT_EQ(reprint(in, c.text), c.printed) << c.text;
  // A truncated sequence at the very end of a string literal's text.
  EXPECT_EQ(reprint(in, "\"ab\xE3"), "error: end-of-stream");
}

// One form after another: every datum is whole and the next starts where it ended.
TEST_F(ReaderTest, SuccessiveDataWithMultiByteCharacters) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "(list \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\" 1)\xE3\x81\x93)\"\xF0\x9F\x98\x80\" \xE3\x81");
  const char* expected[] = {"(|list| \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\" 1)", "|\xE3\x81\x93|",
                            "error: parse-error : )", "\"\xF0\x9F\x98\x80\"", "|\xE3\x81|", "error: end-of-stream"};
  for (const char* want : expected) {
    Value v = NIL_VALUE;
    std::string got;
    if (read_datum(in, roots.get(s), &v) != 0) {
      got = "error: " + pending_error(in);
      exit_clear(in);
    } else {
      got = print_text(in, v, true);
    }
    EXPECT_EQ(got, want);
  }
}

// A character is one byte: #\ followed by a multi-byte character is an error that says
// so, and the whole character is consumed.
TEST_F(ReaderTest, MultiByteCharacterLiteralIsAnErrorThatSaysSo) {
  for (const char* text : {"#\\\xE3\x81\x93 x", "#\\\xC3\xA9 x", "#\\\xF0\x9F\x98\x80 x", "#\\\xE3\x81 x"}) {
    Roots roots(in);
    uint32_t s = input_stream(in, roots, text);
    Value v;
    ASSERT_NE(read_datum(in, roots.get(s), &v), 0) << text;
    ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
    const Condition* c = record_of<Condition>(in->exit_state);
    EXPECT_EQ(c->class_bits, CLASS_PARSE_ERROR);
    EXPECT_TRUE(value_same(c->slot_a, roots.get(s)));
    EXPECT_EQ(pending_error(in),
              "parse-error : character : a character is one byte; multi-byte characters can be written in strings");
    exit_clear(in);
    ASSERT_EQ(read_datum(in, roots.get(s), &v), 0) << text;
    EXPECT_EQ(print_text(in, v, true), "|x|") << text;
  }
  // A stray byte is no multi-byte character: the ordinary error.
  EXPECT_EQ(reprint(in, "#\\\x81"), "error: parse-error : character");
}

// read-line splits at line feeds only, whatever the bytes before them.
TEST_F(ReaderTest, ReadLineKeepsMultiByteCharactersWhole) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "\xE3\x81\x93\n\xE3\x81\n\xF0\x9F\x98\x80 \xCE\xB1");
  for (const char* want : {"\xE3\x81\x93", "\xE3\x81", "\xF0\x9F\x98\x80 \xCE\xB1"}) {
    Value line;
    ASSERT_EQ(read_line(in, roots.get(s), &line), 0);
    EXPECT_EQ(string_text(line), want);
  }
}

struct EndCase {
  const char* text;
  bool quiet;
  const char* error;
};

// Only the end of the data before a datum starts is quiet; inside one it is an error
// even when the caller asked for a quiet end (a file whose last form lacks its closing
// parenthesis must not load "successfully").
constexpr EndCase end_cases[] = {
    {"", false, "end-of-stream"},
    {"", true, "<quiet end>"},
    {"   \n\t", true, "<quiet end>"},
    {"; only a comment", true, "<quiet end>"},
    {"#! only a comment", true, "<quiet end>"},
    {"(a b", true, "end-of-stream"},
    {"(a b", false, "end-of-stream"},
    {"(a . ", true, "end-of-stream"},
    {"'", true, "end-of-stream"},
    {"`", true, "end-of-stream"},
    {",@", true, "end-of-stream"},
    {"#", true, "end-of-stream"},
    {"#\\", true, "end-of-stream"},
    {"#|", true, "end-of-stream"},
    {"#| a |", true, "end-of-stream"},
    {"\"abc", true, "end-of-stream"},
    {"|abc", true, "end-of-stream"},
    {"#(1", true, "end-of-stream"},
    {"(1 ; comment", true, "end-of-stream"},
};

TEST_F(ReaderTest, EndOfStreamInsideDatumIsAnErrorEvenWhenQuiet) {
  for (const EndCase& c : end_cases) {
    in->eos_quiet = c.quiet ? 1 : 0;
    EXPECT_EQ(reprint(in, c.text), std::string("error: ") + c.error) << c.text;
  }
  in->eos_quiet = 0;
}

TEST_F(ReaderTest, AByteZeroWhereADatumStartsIsTheEnd) {
  in->eos_quiet = 1;
  EXPECT_EQ(reprint(in, std::string("\0 5", 3)), "error: <quiet end>");
  EXPECT_EQ(reprint(in, std::string("(5 \0)", 5)), "error: end-of-stream");
  in->eos_quiet = 0;
}

// The end of a file during a token's look-ahead ends the token like a delimiter: the C
// end-of-file indicator is set only after a read has failed.
TEST_F(ReaderTest, TokenEndingAtEndOfFileIsComplete) {
  const DatumCase cases[] = {{"42", "42"},     {"foo", "|foo|"}, {"#\\a", "#\\a"}, {"1.5", "1.5"},
                             {"#x1f", "31"},   {"\"s\"", "\"s\""}, {"-", "|-|"},   {"1+", "|1+|"},
                             {"#\\space", "#\\space"}};
  char dir_template[] = "/tmp/vorn_reader_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/token.lsp";
  for (const DatumCase& c : cases) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(c.text, f);
    std::fclose(f);
    Roots roots(in);
    StringObject* name = nullptr;
    ASSERT_EQ(intern_string(in, path.c_str(), &name), 0);
    Value stream;
    ASSERT_EQ(open_file_stream(in, STREAM_INPUT, string_value(name), &stream), 0);
    uint32_t s = roots.add(stream);
    Value v;
    ASSERT_EQ(read_datum(in, roots.get(s), &v), 0) << c.text << ": " << pending_error(in);
    EXPECT_EQ(print_text(in, v, true), c.printed);
    // And the next read reports the end.
    in->eos_quiet = 1;
    EXPECT_NE(read_datum(in, roots.get(s), &v), 0);
    EXPECT_EQ(pending_error(in), "<quiet end>");
    exit_clear(in);
    in->eos_quiet = 0;
    ASSERT_EQ(stream_close(in, roots.get(s)), 0);
  }
  std::remove(path.c_str());
  rmdir(dir_template);
}

// The line reader consumed nothing at the line feed, so a second read-line returned ""
// forever; at the end it returned "" instead of reporting the end.
TEST_F(ReaderTest, ReadLineConsumesLineFeedAndReportsEnd) {
  struct {
    const char* text;
    const char* lines[4];
  } cases[] = {
      {"abc\ndef", {"abc", "def", nullptr}},
      {"abc\ndef\n", {"abc", "def", nullptr}},
      {"\n\nx", {"", "", "x", nullptr}},
      {"", {nullptr}},
  };
  for (const auto& c : cases) {
    for (int quiet = 0; quiet < 2; ++quiet) {
      Roots roots(in);
      uint32_t s = input_stream(in, roots, c.text);
      for (int i = 0; c.lines[i]; ++i) {
        Value line;
        ASSERT_EQ(read_line(in, roots.get(s), &line), 0) << c.text;
        EXPECT_EQ(string_text(line), c.lines[i]);
      }
      in->eos_quiet = uint32_t(quiet);
      Value line;
      EXPECT_NE(read_line(in, roots.get(s), &line), 0) << c.text;
      EXPECT_EQ(pending_error(in), quiet ? "<quiet end>" : "end-of-stream");
      exit_clear(in);
      in->eos_quiet = 0;
    }
  }
}

// Text holding a NUL was interned up to the NUL, so everything after it was lost.
TEST_F(ReaderTest, NulBytesKeptInLinesAndStringLiterals) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, std::string("a\0b\n\"c\0d\"", 9));
  Value line;
  ASSERT_EQ(read_line(in, roots.get(s), &line), 0);
  EXPECT_EQ(string_text(line), std::string("a\0b", 3));
  Value literal;
  ASSERT_EQ(read_datum(in, roots.get(s), &literal), 0);
  ASSERT_EQ(literal.tag, TAG_STRING);
  EXPECT_EQ(string_text(literal), std::string("c\0d", 3));
  EXPECT_TRUE(block_is_immutable(record_of<void>(literal)));
  // Text without a NUL is still interned.
  uint32_t t = input_stream(in, roots, "plain\n");
  ASSERT_EQ(read_line(in, roots.get(t), &line), 0);
  EXPECT_EQ(record_of<StringObject>(line)->header & STRING_INTERNED, STRING_INTERNED);
}

TEST_F(ReaderTest, BarredNamesRefuseNul) {
  EXPECT_EQ(reprint(in, std::string("|a\0b|", 5)), "error: parse-error : symbol");
}

TEST_F(ReaderTest, ParseSymbolFromString) {
  struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"foo", "|foo|"},
      {"Sys:Car", "|sys|:|car|"},
      {":k", ":|k|"},
      {"nil", "nil"},
      {"  bar baz", "|bar|"},
      {"12", "error: parse-error : symbol"},
      {"\"s\"", "error: parse-error : symbol"},
      {"(a)", "error: parse-error : symbol"},
      {"#z", "error: parse-error : #?"},
      {"", "error: end-of-stream"},
  };
  for (const auto& c : cases) {
    Roots roots(in);
    StringObject* text = nullptr;
    ASSERT_EQ(intern_string(in, c.text, &text), 0);
    uint32_t t = roots.add(string_value(text));
    Value v;
    std::string got;
    if (parse_symbol_from_string(in, roots.get(t), &v) != 0) {
      got = "error: " + pending_error(in);
      exit_clear(in);
    } else {
      got = print_text(in, v, true);
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// A quiet end asked for by an outer read must neither leak into the parse (an empty
// text is an error there) nor be cleared by it.
TEST_F(ReaderTest, ParseSymbolKeepsTheCallersQuietFlag) {
  Roots roots(in);
  StringObject* empty = nullptr;
  ASSERT_EQ(intern_string(in, "", &empty), 0);
  uint32_t t = roots.add(string_value(empty));
  in->eos_quiet = 1;
  Value v;
  EXPECT_NE(parse_symbol_from_string(in, roots.get(t), &v), 0);
  EXPECT_EQ(pending_error(in), "end-of-stream");
  EXPECT_EQ(in->eos_quiet, 1u);
  exit_clear(in);
  in->eos_quiet = 0;
}

TEST_F(ReaderTest, ReadCharAndPeekChar) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "xy");
  uint8_t c = 0;
  ASSERT_EQ(peek_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'x');
  ASSERT_EQ(read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'x');
  ASSERT_EQ(read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'y');
  EXPECT_NE(read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(pending_error(in), "end-of-stream");
  exit_clear(in);
  // An output stream, a closed stream and a non-stream are refused.
  uint32_t o = output_stream(in, roots);
  struct Case {
    Value stream;
    const char* error;
  } bad[] = {{roots.get(o), "not-an-input-stream"}, {make_integer(3), "domain-error"}};
  for (const Case& b : bad) {
    Value v;
    EXPECT_NE(read_datum(in, b.stream, &v), 0);
    EXPECT_EQ(pending_error(in), b.error);
    exit_clear(in);
  }
  ASSERT_EQ(stream_close(in, roots.get(s)), 0);
  EXPECT_NE(read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(pending_error(in), "stream-is-closed");
  exit_clear(in);
}

// 100,000 nested parentheses overflowed the machine stack.
TEST_F(ReaderTest, DeepNestingGivesStackOverflow) {
  for (const char* open : {"(", "'", "#(", "`", "#1a("}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += open;
    uint32_t depth = stack_depth(in);
    EXPECT_EQ(reprint(in, text), "error: stack-overflow") << open;
    EXPECT_EQ(stack_depth(in), depth);
    EXPECT_EQ(in->native_depth, 0u);
  }
  // Moderate nesting still reads.
  std::string text(500, '(');
  text += std::string(500, ')');
  std::string printed = reprint(in, text);
  EXPECT_EQ(printed.substr(0, 4), "((((");
  EXPECT_EQ(printed.size(), 1000u - 2 + 3);  // the innermost () prints as nil
}

// On a thread with a small machine stack the guard trips on the stack that is left,
// long before the nesting count would.
TEST_F(ReaderTest, DeepNestingOnASmallStackGivesStackOverflow) {
  struct Job {
    Interp* in;
    std::string quotes;
    std::string lists;
    std::string quotes_result;
    std::string lists_result;
  } job{in, std::string(100000, '\''), std::string(100000, '('), "", ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    Job* j = static_cast<Job*>(p);
    j->quotes_result = reprint(j->in, j->quotes);
    j->lists_result = reprint(j->in, j->lists);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.quotes_result, "error: stack-overflow");
  EXPECT_EQ(job.lists_result, "error: stack-overflow");
  EXPECT_EQ(in->native_depth, 0u);
}

// A standard-input read blocks outside Lisp and comes back running.
TEST_F(ReaderTest, ReadsTheProcessStandardInput) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
  close(pipe_fds[0]);
  const char text[] = "(hello 42) rest of line\nnext";
  ASSERT_EQ(write(pipe_fds[1], text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(pipe_fds[1]);
  Value v;
  ASSERT_EQ(read_datum(in, vm()->standard_input, &v), 0) << pending_error(in);
  EXPECT_EQ(print_text(in, v, false), "(hello 42)");
  EXPECT_EQ(in->interp_state.load(), uint32_t(STATE_RUNNING));
  Value line;
  ASSERT_EQ(read_line(in, vm()->standard_input, &line), 0);
  EXPECT_EQ(string_text(line), " rest of line");
  ASSERT_EQ(read_line(in, vm()->standard_input, &line), 0);
  EXPECT_EQ(string_text(line), "next");
  EXPECT_NE(read_line(in, vm()->standard_input, &line), 0);
  EXPECT_EQ(pending_error(in), "end-of-stream");
  exit_clear(in);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

}  // namespace
}  // namespace vorn
