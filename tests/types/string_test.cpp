// String records: layout and size, bounded access, immutability, equality, and
// refusal of lengths the heap cannot hold.
#include <gtest/gtest.h>

#include <cstring>

#include "builtins/primitive_harness.h"
#include "types/string.h"

namespace vorn {
namespace {

using StringRecordTest = PrimitiveTest;

TEST_F(StringRecordTest, LayoutCountsTheNulAndRoundsToCells) {
  // n + 17 bytes, in whole cells of three words.
  const struct {
    uint32_t n;
    uint32_t words;
  } cases[] = {{0, 6}, {7, 6}, {8, 9}, {19, 9}, {20, 12}};
  // With four-byte words a cell is 12 bytes, so n = 7 needs 24 bytes and exactly fills two cells
  // (6 words), while n = 8 needs 25 and takes a third (9 words). The pairs 7/8 and 19/20 sit on
  // either side of such a boundary.
  for (auto c : cases) {
    Value s;
    ASSERT_EQ(make_string(in, c.n, 'x', &s), 0);
    StringObject* r = record_of<StringObject>(s, TAG_STRING);
    EXPECT_EQ(r->size_words, c.words) << c.n;
    EXPECT_EQ(r->length_plus_one, c.n + 1);
    EXPECT_EQ(string_length(r), c.n);
    EXPECT_EQ(r->chain, nullptr);
    EXPECT_EQ(string_bytes(r)[c.n], '\0');
    EXPECT_FALSE(block_is_immutable(r));
    for (uint32_t k = 0; k < c.n; ++k) EXPECT_EQ(string_bytes(r)[k], 'x');
  }
}

TEST_F(StringRecordTest, FromBytesIsImmutableAndKeepsEmbeddedNuls) {
  Value s;
  // The count is passed explicitly because the text holds a NUL, where a C string scan would stop
  // at length 1.
  ASSERT_EQ(make_string_from_bytes(in, "a\0b", 3, &s), 0);
  StringObject* r = record_of<StringObject>(s, TAG_STRING);
  EXPECT_TRUE(block_is_immutable(r));
  EXPECT_EQ(string_length(r), 3u);
  EXPECT_EQ(std::memcmp(string_bytes(r), "a\0b\0", 4), 0);
}

TEST_F(StringRecordTest, CharacterAccessChecksBounds) {
  Value s = str("abc");
  Value c;
  ASSERT_EQ(string_char_at(in, s, 2, &c), 0);
  EXPECT_TRUE(value_same(c, ch('c')));
  // Index 3 equals the length: the terminating NUL is stored there, yet it does not count as a
  // character.
  for (int32_t bad : {-1, 3, 1 << 30}) {
    EXPECT_EQ(string_char_at(in, s, bad, &c), -1) << bad;
    EXPECT_EQ(error_name(), "index-out-of-range");
    // Cleared so that the next error_name() can only report the store's own failure, not the one
    // left by the read.
    exit_clear(in);
    EXPECT_EQ(string_set_char(in, s, bad, 'z'), -1) << bad;
    EXPECT_EQ(error_name(), "index-out-of-range");
    exit_clear(in);
  }
  // 0xC8 has its top bit set; read back through a signed char it would become -56 instead of 200.
  ASSERT_EQ(string_set_char(in, s, 0, 0xC8), 0);
  ASSERT_EQ(string_char_at(in, s, 0, &c), 0);
  EXPECT_EQ(character_of(c), 0xC8);
}

TEST_F(StringRecordTest, LiteralRefusesStoresBeforeTheRangeCheck) {
  Value s = literal(str("abc"));
  EXPECT_EQ(string_set_char(in, s, 0, 'z'), -1);
  EXPECT_EQ(error_name(), "immutable-object");
  exit_clear(in);
  // Index 7 is also out of range for three characters, so the condition's name shows which check
  // ran first.
  EXPECT_EQ(string_set_char(in, s, 7, 'z'), -1);
  EXPECT_EQ(error_name(), "immutable-object");
  EXPECT_EQ(string_bytes(record_of<StringObject>(s))[0], 'a');
}

TEST_F(StringRecordTest, EqualityComparesLengthsAndEveryByte) {
  Value a, b, c, d;
  ASSERT_EQ(make_string_from_bytes(in, "a\0x", 3, &a), 0);
  // Each string is kept before the next one is made, since an allocation may run a collection.
  keep(a);
  ASSERT_EQ(make_string_from_bytes(in, "a\0x", 3, &b), 0);
  keep(b);
  ASSERT_EQ(make_string_from_bytes(in, "a\0y", 3, &c), 0);
  keep(c);
  ASSERT_EQ(make_string_from_bytes(in, "a", 1, &d), 0);
  keep(d);
  auto rec = [](Value v) { return record_of<StringObject>(v); };
  EXPECT_TRUE(string_equal(rec(a), rec(a)));
  EXPECT_TRUE(string_equal(rec(a), rec(b)));
  EXPECT_FALSE(string_equal(rec(a), rec(c)));  // differs after the embedded NUL
  EXPECT_FALSE(string_equal(rec(a), rec(d)));
}

// A length near 2^32 once wrapped to a tiny block (n + 17 overflowing 32 bits), which
// the string's length word then described as four gigabytes.
TEST_F(StringRecordTest, HugeLengthIsRefusedNotWrapped) {
  // In 32 bits, 0xFFFFFFF0 + 17 wraps to 1 and 0xFFFFFFFF + 17 to 16. 0x80000000 + 17 does not
  // wrap, so that length must be refused for its size alone.
  for (uint32_t n : {0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000000u}) {
    Value s = NIL_VALUE;
    EXPECT_EQ(make_string(in, n, ' ', &s), -1) << n;
    EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
    EXPECT_TRUE(value_is_nil(s));
    exit_clear(in);
  }
}

}  // namespace
}  // namespace vorn
