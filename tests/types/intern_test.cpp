// The string and symbol intern tables: the name hash and buckets, uniqueness, entries
// revived by a lookup before the sweep reaches them, entries leaving with their records,
// generated symbols, and several contexts interning the same new names at once.
#include <cstdio>
#include <vector>

#include "core/heap.h"
#include "host/embed.h"
#include "types/names_support.h"

namespace vorn {
namespace {

using InternTest = InterpTest;

TEST(NameHash, KnownBuckets) {
  // h = (h + b) << 1 per byte, wrapping; bucket = (signed h / 13, as unsigned) mod n.
  struct Case {
    const char* text;
    int32_t hash;
    uint32_t bucket;
  } cases[] = {
      {"", 0, 0},
      {"a", 194, 14},
      {"ab", 584, 44},
      {"car", 1408, 108},
      {"nil", 1516, 116},
      // Long names lose their first bytes out of the top; a negative hash divides
      // toward zero and is then read as unsigned.
      {"abcdefghijklmnopqrstuvwxyz0123456789", -153718, 689},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"
       "\x80\x80\x80\x80\x80\x80\x80",
       -256, 476},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_hash(c.text), c.hash) << c.text;
    EXPECT_EQ(name_bucket(c.text, INTERN_TABLE_SIZE), c.bucket) << c.text;
  }
}

TEST_F(InternTest, EqualTextsGiveOneRecord) {
  StringObject* a = keep(in, str(in, "intern-test-foo"));
  StringObject* b = str(in, "intern-test-foo");
  StringObject* c = keep(in, str(in, "intern-test-Foo"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(block_is_immutable(a));
  EXPECT_EQ(string_length(a), 15u);
  EXPECT_EQ(a->length_plus_one, 16u);
  EXPECT_EQ(find_string(in, "intern-test-foo"), a);
  EXPECT_EQ(find_string(in, "intern-test-absent"), nullptr);
  // The string sits in the bucket of its text.
  bool found = false;
  for (StringObject* s = vm()->string_table[name_bucket("intern-test-foo", 2003)]; s; s = s->chain) found |= s == a;
  EXPECT_TRUE(found);
}

TEST_F(InternTest, SymbolIdentity) {
  Symbol* foo = keep(in, sym(in, "intern-test-sym"));
  EXPECT_EQ(sym(in, "intern-test-sym"), foo);
  Symbol* kw = keep(in, sym(in, "intern-test-sym", true));
  EXPECT_NE(kw, foo);
  EXPECT_TRUE(symbol_is_keyword(kw));
  EXPECT_FALSE(symbol_is_keyword(foo));
  Symbol* ab = keep(in, qualified(in, {"intern-test-a", "intern-test-sym"}));
  EXPECT_NE(ab, foo);
  EXPECT_EQ(qualified(in, {"intern-test-a", "intern-test-sym"}), ab);
  EXPECT_EQ(ab->component_count, 2u);
  EXPECT_FALSE(symbol_is_simple(ab));
  EXPECT_EQ(symbol_component(ab, 1), symbol_component(foo, 0));
  EXPECT_EQ(symbol_component(ab, 2), nullptr);
  // Same components, other order: another symbol.
  EXPECT_NE(qualified(in, {"intern-test-sym", "intern-test-a"}), ab);
  EXPECT_EQ(foo->bucket, name_bucket("intern-test-sym", 2003));
  EXPECT_EQ(ab->bucket, name_bucket("intern-test-a", 2003));
}

TEST_F(InternTest, ComponentsMustBeAProperListOfStrings) {
  Value bad;
  ASSERT_EQ(make_cons(in, make_integer(1), NIL_VALUE, &bad), 0);
  Symbol* s = nullptr;
  EXPECT_EQ(intern_symbol(in, bad, false, &s), -1);
  EXPECT_TRUE(same(exit_get(in), prepared_condition_system_error()));
  exit_clear(in);
  EXPECT_EQ(intern_symbol(in, NIL_VALUE, false, &s), -1);
  exit_clear(in);
  Value dotted;
  ASSERT_EQ(make_cons(in, string_value(str(in, "x")), make_integer(2), &dotted), 0);
  EXPECT_EQ(intern_symbol(in, dotted, false, &s), -1);
  exit_clear(in);
}

// An unreachable string whose block the lazy sweep has not reached yet is found again,
// and the lookup makes it live: the next sweep must not reclaim it.
TEST_F(InternTest, UnsweptStringIsRevivedByALookup) {
  StringObject* s = str(in, "intern-test revived string");
  ASSERT_EQ(gc_collect(vm(), in), 0);  // unreachable now, but not yet swept
  EXPECT_FALSE(is_marked(in, s));
  StringObject* again = find_string(in, "intern-test revived string");
  ASSERT_EQ(again, s);
  EXPECT_TRUE(is_marked(in, s));
  ASSERT_EQ(stack_push(in, string_value(again)), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);  // sweeps everything left from the last cycle first
  ASSERT_EQ(gc_collect(vm(), in), 0);
  EXPECT_EQ(text_of(s), "intern-test revived string");
  EXPECT_EQ(str(in, "intern-test revived string"), s);
  stack_pop(in);
}

TEST_F(InternTest, ReclaimedSymbolLeavesItsBucket) {
  const char* text = "intern-test doomed symbol";
  Symbol* s = sym(in, text);
  uint32_t bucket = s->bucket;
  auto in_bucket = [&] {
    for (Symbol* x = vm()->symbol_table[bucket]; x; x = x->next)
      if (text_of(symbol_component(x, 0)) == text) return true;
    return false;
  };
  EXPECT_TRUE(in_bucket());
  // Nothing holds it: the first collection leaves it unmarked, the second sweeps it.
  ASSERT_EQ(gc_collect(vm(), in), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);
  EXPECT_FALSE(in_bucket());
  EXPECT_EQ(find_string(in, text), nullptr);
  // Interning the name again makes a symbol that is in the table.
  Symbol* again = keep(in, sym(in, text));
  EXPECT_EQ(sym(in, text), again);
}

TEST_F(InternTest, GensymsAreFreshAndNeverInterned) {
  Symbol* g1;
  Symbol* g2;
  ASSERT_EQ(make_gensym(in, &g1), 0);
  ASSERT_EQ(stack_push(in, symbol_value(g1)), 0);
  ASSERT_EQ(make_gensym(in, &g2), 0);
  ASSERT_EQ(stack_push(in, symbol_value(g2)), 0);
  EXPECT_EQ(text_of(symbol_component(g1, 0)), "#g1");
  EXPECT_EQ(text_of(symbol_component(g2, 0)), "#g2");
  EXPECT_TRUE(symbol_is_generated(g1));
  EXPECT_FALSE(symbol_is_keyword(g1));
  EXPECT_EQ(g1->bucket, 1u);
  EXPECT_EQ(g2->bucket, 2u);
  Symbol* read = keep(in, sym(in, "#g1"));
  EXPECT_NE(read, g1);
  EXPECT_FALSE(symbol_is_generated(read));
  stack_drop(in, 2);
}

// A generated symbol whose number puts it in the very bucket of its own name's hash
// must still not be found when that name is interned.
TEST_F(InternTest, GensymSharingItsNamesBucketIsNotFound) {
  uint32_t n = 1;
  char text[16];
  for (;; ++n) {
    snprintf(text, sizeof text, "#g%u", n);
    if (n % 2003 == name_bucket(text, 2003)) break;
  }
  vm()->gensym_counter = n - 1;
  Symbol* g;
  ASSERT_EQ(make_gensym(in, &g), 0);
  ASSERT_EQ(stack_push(in, symbol_value(g)), 0);
  EXPECT_EQ(text_of(symbol_component(g, 0)), text);
  Symbol* read = sym(in, text);
  EXPECT_NE(read, g);
  stack_pop(in);
}

// The counter is unsigned: past 2^31 the names stay positive and the bucket index in
// range of the table.
TEST_F(InternTest, GensymCounterPastTwoToTheThirtyFirst) {
  vm()->gensym_counter = 0x7FFFFFFFu;
  Symbol* g;
  ASSERT_EQ(make_gensym(in, &g), 0);
  ASSERT_EQ(stack_push(in, symbol_value(g)), 0);
  EXPECT_EQ(text_of(symbol_component(g, 0)), "#g2147483648");
  EXPECT_EQ(g->bucket, 2147483648u % 2003u);
  bool found = false;
  for (Symbol* x = vm()->symbol_table[g->bucket]; x; x = x->next) found |= x == g;
  EXPECT_TRUE(found);
  vm()->gensym_counter = 0xFFFFFFFFu;
  ASSERT_EQ(make_gensym(in, &g), 0);  // wraps to 0
  EXPECT_EQ(text_of(symbol_component(g, 0)), "#g0");
  stack_pop(in);
}

// Several contexts intern the same new texts at the same moment. Between a miss and
// the insertion the table lock is released for the allocation; every context must
// still get the one record of each text.
TEST_F(InternTest, ContextsInterningTheSameNewNamesShareTheRecords) {
  constexpr int threads = 4;
  constexpr int names = 400;
  std::vector<std::vector<StringObject*>> strings(threads, std::vector<StringObject*>(names));
  std::vector<std::vector<Symbol*>> symbols(threads, std::vector<Symbol*>(names));
  // The records stay on each context's stack; detached contexts keep their heaps.
  int failures = run_in_contexts(vm_, in, threads, [&](Interp* k, int t) {
    for (int i = 0; i < names; ++i) {
      char text[48];
      snprintf(text, sizeof text, "race-%d-name", i);
      StringObject* s;
      Symbol* y;
      if (intern_string(k, text, &s) || stack_push(k, string_value(s)) || intern_symbol_text(k, text, false, &y) ||
          stack_push(k, symbol_value(y)))
        return false;
      strings[t][i] = s;
      symbols[t][i] = y;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < names; ++i) {
    for (int t = 1; t < threads; ++t) {
      EXPECT_EQ(strings[t][i], strings[0][i]) << "string " << i << " thread " << t;
      EXPECT_EQ(symbols[t][i], symbols[0][i]) << "symbol " << i << " thread " << t;
    }
  }
}

}  // namespace
}  // namespace vorn
