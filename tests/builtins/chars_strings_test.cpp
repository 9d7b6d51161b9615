// Character and string primitives: unsigned ordering, which argument an error
// reports, searching, building strings.
#include <gtest/gtest.h>

#include "builtins/primitive_harness.h"

namespace vorn {
namespace {

using StringPrimitiveTest = PrimitiveTest;

// Checks character and string primitives by calling them through run and comparing printed results
// or error names. The comparison tests use codes above 127 to pin down unsigned ordering. The
// error tests pass several bad arguments at once, so that the reported object shows which one is
// examined first; that object is read before the next failing call replaces it. The string
// builders are also checked for giving fresh, mutable results, even when the input is a literal.
TEST_F(StringPrimitiveTest, CharacterComparisonsAreUnsigned) {
  Value lo = make_character(100);
  // Read as a signed byte, 200 would be -56 and sort below 100, turning the hl column around.
  Value hi = make_character(200);
  const struct {
    int primitive;
    const char* ab;   // #\a #\b
    const char* aa;   // #\a #\a
    const char* hl;   // code 200, code 100
  } cases[] = {
      {PRIM_CHAR_EQ, "nil", "t", "nil"}, {PRIM_CHAR_NE, "t", "nil", "t"},
      {PRIM_CHAR_LT, "t", "nil", "nil"}, {PRIM_CHAR_GT, "nil", "nil", "t"},
      {PRIM_CHAR_LE, "t", "t", "nil"},   {PRIM_CHAR_GE, "nil", "t", "t"},
  };
  for (const auto& c : cases) {
    const char* name = primitive_table[c.primitive].name;
    EXPECT_EQ(run(c.primitive, {ch('a'), ch('b')}), c.ab) << name;
    EXPECT_EQ(run(c.primitive, {ch('a'), ch('a')}), c.aa) << name;
    EXPECT_EQ(run(c.primitive, {hi, lo}), c.hl) << name;
    // The second argument is checked first.
    EXPECT_EQ(run(c.primitive, {i(1), i(2)}), "!domain-error") << name;
    EXPECT_EQ(error_expected_class(), CLASS_CHARACTER);
    EXPECT_TRUE(value_same(error_object(), i(2)));
    // With a valid second argument the check reaches the first one, which is now the object
    // reported.
    EXPECT_EQ(run(c.primitive, {i(1), ch('a')}), "!domain-error") << name;
    EXPECT_TRUE(value_same(error_object(), i(1)));
  }
  EXPECT_EQ(run(PRIM_CHARACTERP, {ch('a')}), "t");
  EXPECT_EQ(run(PRIM_CHARACTERP, {i(97)}), "nil");
}

TEST_F(StringPrimitiveTest, StringComparisonsAreLexicographicByUnsignedCode) {
  // ab and ab2 are separate objects with equal contents, so equality here cannot rest on identity.
  Value ab = str("ab"), b = str("b"), a = str("a"), ab2 = str("ab"), e = str("");
  // The byte C8 is 200 and the letter d is 100, the same pair of codes as in the character test.
  Value high = str("\xC8"), low = str("d");
  const struct {
    Value x, y;
    const char* eq, *ne, *lt, *gt, *ge, *le;
  } cases[] = {
      {ab, b, "nil", "t", "t", "nil", "nil", "t"},
      {b, ab, "nil", "t", "nil", "t", "t", "nil"},
      {a, ab, "nil", "t", "t", "nil", "nil", "t"},   // a proper prefix is less
      {ab, ab2, "t", "nil", "nil", "nil", "t", "t"},
      {e, a, "nil", "t", "t", "nil", "nil", "t"},
      {high, low, "nil", "t", "nil", "t", "t", "nil"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(PRIM_STRING_EQ, {c.x, c.y}), c.eq) << text(c.x) << text(c.y);
    EXPECT_EQ(run(PRIM_STRING_NE, {c.x, c.y}), c.ne) << text(c.x) << text(c.y);
    EXPECT_EQ(run(PRIM_STRING_LT, {c.x, c.y}), c.lt) << text(c.x) << text(c.y);
    EXPECT_EQ(run(PRIM_STRING_GT, {c.x, c.y}), c.gt) << text(c.x) << text(c.y);
    EXPECT_EQ(run(PRIM_STRING_GE, {c.x, c.y}), c.ge) << text(c.x) << text(c.y);
    EXPECT_EQ(run(PRIM_STRING_LE, {c.x, c.y}), c.le) << text(c.x) << text(c.y);
  }
  // Embedded NUL bytes count: "a" and "a\0" differ.
  Value nul;
  // The length is passed as 2 because a C string length would stop at the NUL and give just one
  // byte.
  ASSERT_EQ(make_string_from_bytes(in, "a\0", 2, &nul), 0);
  keep(nul);
  EXPECT_EQ(run(PRIM_STRING_EQ, {a, nul}), "nil");
  // The shorter string is a proper prefix of the other, so it sorts first even though the extra
  // byte is zero.
  EXPECT_EQ(run(PRIM_STRING_LT, {a, nul}), "t");
  // As with characters, the second argument is reported when both are wrong.
  for (int p : {PRIM_STRING_EQ, PRIM_STRING_LT}) {
    EXPECT_EQ(run(p, {i(1), ch('x')}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_STRING);
    EXPECT_TRUE(value_same(error_object(), ch('x')));
    EXPECT_EQ(run(p, {i(1), a}), "!domain-error");
    EXPECT_TRUE(value_same(error_object(), i(1)));
  }
  EXPECT_EQ(run(PRIM_STRINGP, {a}), "t");
  EXPECT_EQ(run(PRIM_STRINGP, {ch('a')}), "nil");
}

// The optional third argument is where the search starts, but the result counts from the beginning
// of the string: b in abcbc from 2 is found at 3. A start at or past the end gives nil, not an
// error, and an empty substring matches at 0.
TEST_F(StringPrimitiveTest, CharIndexAndStringIndex) {
  Value abc = str("abc"), abcbc = str("abcbc"), bc = str("bc"), empty = str("");
  const struct {
    int primitive;
    std::vector<Value> args;
    const char* result;
  } cases[] = {
      {PRIM_CHAR_INDEX, {ch('c'), abc}, "2"},
      {PRIM_CHAR_INDEX, {ch('b'), abcbc, i(2)}, "3"},
      {PRIM_CHAR_INDEX, {ch('c'), abc, i(5)}, "nil"},
      {PRIM_CHAR_INDEX, {ch('c'), abc, i(3)}, "nil"},
      {PRIM_CHAR_INDEX, {ch('z'), abc}, "nil"},
      {PRIM_STRING_INDEX, {bc, abcbc}, "1"},
      {PRIM_STRING_INDEX, {bc, abcbc, i(2)}, "3"},
      {PRIM_STRING_INDEX, {bc, abcbc, i(4)}, "nil"},   // would run past the end
      {PRIM_STRING_INDEX, {abcbc, bc}, "nil"},
      {PRIM_STRING_INDEX, {empty, abc}, "0"},
      {PRIM_STRING_INDEX, {abc, abc, i(9)}, "nil"},
      {PRIM_STRING_INDEX, {str("cbc"), abcbc}, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.primitive, c.args), c.result) << text(c.args[1]);

  // start, then string, then the character or substring.
  const struct {
    int primitive;
    std::vector<Value> args;
    uint32_t expected;
    Value object;
  } errors[] = {
      {PRIM_CHAR_INDEX, {i(0), i(1), i(-1)}, CLASS_INTEGER, i(-1)},
      {PRIM_CHAR_INDEX, {i(0), i(1), ch('x')}, CLASS_INTEGER, ch('x')},
      {PRIM_CHAR_INDEX, {i(0), i(1)}, CLASS_STRING, i(1)},
      {PRIM_CHAR_INDEX, {i(0), abc}, CLASS_CHARACTER, i(0)},
      {PRIM_STRING_INDEX, {i(0), i(1), i(-1)}, CLASS_INTEGER, i(-1)},
      {PRIM_STRING_INDEX, {i(0), i(1)}, CLASS_STRING, i(1)},
      {PRIM_STRING_INDEX, {ch('b'), abc}, CLASS_STRING, ch('b')},
  };
  // Rows with three arguments are wrong in all three places, yet the start is the one reported.
  // Dropping it exposes the string, and correcting that exposes the first argument.
  for (const auto& e : errors) {
    EXPECT_EQ(run(e.primitive, e.args), "!domain-error");
    EXPECT_EQ(error_expected_class(), e.expected);
    EXPECT_TRUE(value_same(error_object(), e.object)) << text(error_object());
  }
  // Two or three arguments are accepted, so one and four are the nearest counts on either side.
  for (int p : {PRIM_CHAR_INDEX, PRIM_STRING_INDEX}) {
    EXPECT_EQ(run(p, {abc}), "!arity-error");
    EXPECT_EQ(run(p, {abc, abc, i(0), i(0)}), "!arity-error");
  }
}

// Without a fill character the new string is made of spaces, and a length of zero is allowed.
TEST_F(StringPrimitiveTest, CreateStringAndStringAppend) {
  EXPECT_EQ(run(PRIM_CREATE_STRING, {i(3)}), "\"   \"");
  EXPECT_EQ(run(PRIM_CREATE_STRING, {i(2), ch('z')}), "\"zz\"");
  Value s;
  ASSERT_EQ(call(PRIM_CREATE_STRING, {i(0)}, &s), 0);
  EXPECT_EQ(string_length(record_of<StringObject>(s)), 0u);
  // Even the empty string must be a mutable block.
  EXPECT_FALSE(block_is_immutable(record_of<void>(s)));
  const struct {
    std::vector<Value> args;
    uint32_t expected;
    Value object;
  } errors[] = {
      {{i(-1)}, CLASS_INTEGER, i(-1)},
      {{ch('a')}, CLASS_INTEGER, ch('a')},
      {{i(-1), i(65)}, CLASS_INTEGER, i(-1)},  // the count first
      {{i(2), i(65)}, CLASS_CHARACTER, i(65)},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(run(PRIM_CREATE_STRING, e.args), "!domain-error");
    EXPECT_EQ(error_expected_class(), e.expected);
    EXPECT_TRUE(value_same(error_object(), e.object));
  }
  EXPECT_EQ(run(PRIM_CREATE_STRING, {}), "!arity-error");

  Value lit = literal(str("ab"));
  EXPECT_EQ(run(PRIM_STRING_APPEND, {}), "\"\"");
  EXPECT_EQ(run(PRIM_STRING_APPEND, {lit}), "\"ab\"");
  EXPECT_EQ(run(PRIM_STRING_APPEND, {lit, str(""), str("cd"), lit}), "\"abcdab\"");
  // A single literal argument must still be copied: returning it as it is would hand the caller an
  // immutable string.
  ASSERT_EQ(call(PRIM_STRING_APPEND, {lit}, &s), 0);
  EXPECT_FALSE(value_same(s, lit));
  EXPECT_FALSE(block_is_immutable(record_of<void>(s)));
  // Both the character and the integer are wrong, and the leftmost is reported, in contrast to the
  // comparisons, which look at the second argument first.
  EXPECT_EQ(run(PRIM_STRING_APPEND, {lit, ch('c'), i(1)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_STRING);
  EXPECT_TRUE(value_same(error_object(), ch('c')));
}

// Counts past what the heap can hold are refused before anything is allocated.
TEST_F(StringPrimitiveTest, CreateStringRefusesLengthsTheHeapCannotHold) {
  // 2147483647 is the largest signed 32-bit integer, a valid count by type and sign, so the
  // refusal is about storage and not a domain error.
  EXPECT_EQ(run(PRIM_CREATE_STRING, {i(2147483647)}), "!storage-exhausted");
  EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
}

}  // namespace
}  // namespace vorn
