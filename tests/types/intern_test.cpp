// The string and symbol intern tables: the text hash, uniqueness, growth, entries
// leaving at the collection that finds them unreachable, generated symbols, and several
// contexts interning the same new names at once.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/heap.h"
#include "host/embed.h"
#include "types/names_support.h"

namespace vorn {
namespace {

using InternTest = InterpTest;

// The longest chain when these texts are hashed into n buckets.
template <class Texts>
uint32_t longest_chain(const Texts& texts, uint32_t n) {
  std::vector<uint32_t> chains(n);
  uint32_t longest = 0;
  for (const std::string& t : texts)
    longest = std::max(longest, ++chains[hash_bucket(text_hash(t.c_str()), n)]);
  return longest;
}

TEST(TextHash, SpreadsNamesThatDifferOnlyInTheirLastBytes) {
  // Numbers converted to strings, and names of one stem with a counter: as many texts
  // as buckets, so a fair spread leaves no chain much longer than a few entries.
  std::vector<std::string> numbers, stems;
  for (int i = 0; i < 4096; ++i) {
    numbers.push_back(std::to_string(i * 7));
    stems.push_back("variable-" + std::to_string(i));
  }
  EXPECT_LE(longest_chain(numbers, 4096), 8u);
  EXPECT_LE(longest_chain(stems, 4096), 8u);
  // The length takes part: a text and the same text with a NUL byte more differ.
  EXPECT_NE(text_hash("ab", 2), text_hash("ab\0", 3));
  EXPECT_EQ(text_hash("car"), text_hash("car", 3));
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
  uint32_t bucket = hash_bucket(text_hash("intern-test-foo"), vm()->string_table_size);
  for (StringObject* s = vm()->string_table[bucket]; s; s = s->chain) found |= s == a;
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
  // A symbol sits in the bucket it records, which its first component chooses.
  for (Symbol* s : {foo, ab}) {
    bool found = false;
    for (Symbol* x = vm()->symbol_table[s->bucket]; x; x = x->next) found |= x == s;
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(kw->bucket, foo->bucket);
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

// The tables are weak: a string that nothing holds leaves its table at the next
// collection, before the sweep reaches its block, and its text interns anew.
TEST_F(InternTest, UnreachableStringLeavesTheTableAtTheNextCollection) {
  StringObject* kept = keep(in, str(in, "intern-test kept string"));
  str(in, "intern-test dropped string");
  uint32_t count = vm()->string_count;
  ASSERT_EQ(gc_collect(vm(), in), 0);
  EXPECT_EQ(find_string(in, "intern-test dropped string"), nullptr);
  EXPECT_EQ(find_string(in, "intern-test kept string"), kept);
  EXPECT_LT(vm()->string_count, count);
  StringObject* again = keep(in, str(in, "intern-test dropped string"));
  EXPECT_EQ(text_of(again), "intern-test dropped string");
  EXPECT_EQ(find_string(in, "intern-test dropped string"), again);
  // Sweeping everything afterwards leaves both intact.
  ASSERT_EQ(gc_collect(vm(), in), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);
  EXPECT_EQ(text_of(kept), "intern-test kept string");
  EXPECT_EQ(str(in, "intern-test dropped string"), again);
  stack_drop(in, 2);
}

// Both tables double as they fill, so lookups stay short however many names there are,
// and every entry is still found after each growth.
TEST_F(InternTest, TablesGrowWithTheirContents) {
  constexpr int names = 6000;
  uint32_t strings_before = vm()->string_table_size;
  uint32_t symbols_before = vm()->symbol_table_size;
  // The symbols are kept in one list on the stack (each holds its name string).
  ASSERT_EQ(stack_push(in, NIL_VALUE), 0);
  uint32_t slot = stack_depth(in);
  for (int i = 0; i < names; ++i) {
    char text[32];
    snprintf(text, sizeof text, "grow-%d", i);
    Symbol* y = sym(in, text);
    ASSERT_NE(y, nullptr);
    Value cell;
    ASSERT_EQ(make_cons(in, symbol_value(y), *stack_slot(in, slot), &cell), 0);
    *stack_slot(in, slot) = cell;
  }
  EXPECT_GT(vm()->string_table_size, strings_before);
  EXPECT_GT(vm()->symbol_table_size, symbols_before);
  EXPECT_LE(vm()->string_count, vm()->string_table_size);
  EXPECT_LE(vm()->symbol_count, vm()->symbol_table_size);
  Value list = *stack_slot(in, slot);
  for (int i = names - 1; i >= 0; --i, list = cdr(list)) {
    char text[32];
    snprintf(text, sizeof text, "grow-%d", i);
    Symbol* y = record_of<Symbol>(car(list));
    ASSERT_EQ(find_string(in, text), symbol_component(y, 0)) << text;
    ASSERT_EQ(sym(in, text), y) << text;
    bool found = false;
    for (Symbol* x = vm()->symbol_table[y->bucket]; x; x = x->next) found |= x == y;
    ASSERT_TRUE(found) << text;
  }
  uint32_t longest = 0;
  for (uint32_t b = 0; b < vm()->string_table_size; ++b) {
    uint32_t n = 0;
    for (StringObject* s = vm()->string_table[b]; s; s = s->chain) ++n;
    longest = std::max(longest, n);
  }
  EXPECT_LE(longest, 10u);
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
  // The name's own bucket: interning "#g1" walks past the generated symbol.
  Symbol* read = keep(in, sym(in, "#g1"));
  EXPECT_EQ(read->bucket, g1->bucket);
  EXPECT_NE(read, g1);
  EXPECT_FALSE(symbol_is_generated(read));
  stack_drop(in, 2);
}

// The counter is unsigned: past 2^31 the names stay positive and the bucket index in
// range of the table.
TEST_F(InternTest, GensymCounterPastTwoToTheThirtyFirst) {
  vm()->gensym_counter = 0x7FFFFFFFu;
  Symbol* g;
  ASSERT_EQ(make_gensym(in, &g), 0);
  ASSERT_EQ(stack_push(in, symbol_value(g)), 0);
  EXPECT_EQ(text_of(symbol_component(g, 0)), "#g2147483648");
  EXPECT_LT(g->bucket, vm()->symbol_table_size);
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
