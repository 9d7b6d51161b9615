// The printer: the printed form of every tag with and without escapes, read-back of
// escaped strings and symbols, the visit marks of lists, vectors and arrays, deep
// nesting, failing writes, package paths and the number writer's edge values.
#include <cstdio>
#include <string>

#include "core/class_bits.h"
#include "core/heap.h"
#include "core/startup.h"
#include "ffi/foreign.h"
#include "ffi/library.h"
#include "host/reference.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "reader/format.h"
#include "reader/nesting.h"
#include "reader_support.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/symbol.h"

namespace vorn {
namespace {

// Fixture that builds values and compares their printed forms. Its builders hand back bare values,
// so a test that allocates again while it still needs one keeps it in a Roots slot. The datum
// helper differs: what it returns already sits in a slot of the Roots passed in.
class PrinterTest : public InterpTest {
 protected:
  // The integer writer's text for an address: radix 16 of the signed 32-bit number.
  static std::string hex(const void* p) {
    // Read as signed, an address in the upper half of the 32-bit range turns negative: 0x80000010
    // is expected as "-7FFFFFF0".
    int32_t v = int32_t(address_of(p));
    char buf[16];
    // Negating in unsigned arithmetic keeps the lowest value defined: 0x80000000 gives
    // "-80000000", where a signed negation would overflow.
    if (v < 0) std::snprintf(buf, sizeof buf, "-%X", 0u - uint32_t(v));
    else std::snprintf(buf, sizeof buf, "%X", uint32_t(v));
    return buf;
  }
  static std::string hex(Value v) { return hex(record_of<void>(v)); }

  // Symbols are interned, so reading the same name again yields the identical value. The read-back
  // test compares symbols by identity and depends on this.
  Value symbol(const char* name, bool keyword = false) {
    Symbol* s = nullptr;
    EXPECT_EQ(intern_symbol_text(in, name, keyword, &s), 0);
    return symbol_value(s);
  }
  // The length travels with the bytes, and nothing is checked or converted: stray bytes such as
  // \x81 are stored as given, which the tests on broken sequences need.
  Value string(const std::string& text) {
    Value v;
    EXPECT_EQ(make_string_from_bytes(in, text.data(), uint32_t(text.size()), &v), 0);
    return v;
  }
  Value cons(Value a, Value b) {
    Value v;
    EXPECT_EQ(make_cons(in, a, b, &v), 0);
    return v;
  }
  // A zero-filled record; the size word is written when the layout has one in word 1.
  template <class R>
  R* record(Tag tag, uint32_t bytes, uint32_t flags = 0, bool size_word = true) {
    // The byte count covers the whole record. A vector of two elements asks for 12 + 2 * 8 = 28
    // bytes: 12 for the fixed part and 8 for each value. Flags are combined into the header, where
    // some tags also keep a count.
    void* p = alloc_record(in, tag, bytes, flags, size_word);
    EXPECT_NE(p, nullptr);
    return static_cast<R*>(p);
  }
  // A list of the texts read as data, e.g. list_of("(x y)").
  Value datum(Roots& roots, const char* text) {
    // The reader stores its result in a new slot of the caller's Roots, so the datum stays rooted
    // as long as that Roots lives and can go straight into another call.
    uint32_t slot = 0;
    EXPECT_EQ(read_text(in, roots, text, &slot), 0) << text;
    return roots.get(slot);
  }
  // Tests the visit bit in the header word. A bit left set after printing would make a later print
  // take the record for one it is already inside and report a loop that is not there.
  bool marked(Value v) { return (*record_of<BlockHeader>(v) & HDR_PRINTING) != 0; }

  // Both forms come from the same value, one print right after the other, so the second comparison
  // also fails if the first print left a visit mark behind.
  void expect_forms(Value v, const std::string& plain, const std::string& escaped) {
    EXPECT_EQ(print_text(in, v, false), plain);
    EXPECT_EQ(print_text(in, v, true), escaped);
  }
};

// Expected texts are compared byte for byte, so a change of spelling in the printer has to be made
// here too. Characters are the one kind in the table with two different forms. Floats change
// notation between 100000.0 and 1e+06, negative zero keeps its sign, and the class bits 0x12345
// print as <object>.
TEST_F(PrinterTest, ImmediateValues) {
  struct {
    Value v;
    const char* plain;
    const char* escaped;
  } cases[] = {
      {UNBOUND_VALUE, "#unbound", "#unbound"},
      {Value{TAG_EXIT_MARKER, 1}, "#unbound", "#unbound"},
      {NIL_VALUE, "nil", "nil"},
      {make_integer(0), "0", "0"},
      {make_integer(-255), "-255", "-255"},
      {make_integer(INT32_MAX), "2147483647", "2147483647"},
      {make_integer(INT32_MIN), "-2147483648", "-2147483648"},
      {make_float(1.0f), "1.0", "1.0"},
      {make_float(0.5f), "0.5", "0.5"},
      {make_float(1e10f), "1e+10", "1e+10"},
      {make_float(-0.0f), "-0.0", "-0.0"},
      {make_float(100000.0f), "100000.0", "100000.0"},
      {make_float(1000000.0f), "1e+06", "1e+06"},
      {make_character(' '), " ", "#\\space"},
      {make_character('\n'), "\n", "#\\newline"},
      {make_character('a'), "a", "#\\a"},
      {make_character('"'), "\"", "#\\\""},
      {make_built_in_class(CLASS_INTEGER), "#i(<built-in-class> <integer>)", "#i(<built-in-class> <integer>)"},
      {make_built_in_class(CLASS_STORAGE_EXHAUSTED), "#i(<built-in-class> <strorage-exhausted>)",
       "#i(<built-in-class> <strorage-exhausted>)"},
      {make_built_in_class(0x12345), "#i(<built-in-class> <object>)", "#i(<built-in-class> <object>)"},
      {make_built_in_class(CLASS_FOREIGN_OBJECT), "#i(<foreign-class> name <foreign-object>)",
       "#i(<foreign-class> name <foreign-object>)"},
      {make_special_operator(20), "#i(<special-operator> block)", "#i(<special-operator> block)"},
      {make_special_operator(0), "#i(<special-operator> function)", "#i(<special-operator> function)"},
      {make_special_operator(38), "#i(<special-operator> continue-condition)",
       "#i(<special-operator> continue-condition)"},
      {make_special_operator(40), "#i(<special-operator> time)", "#i(<special-operator> time)"},
      {make_special_operator(41), "#i(<special-operator> in-package)", "#i(<special-operator> in-package)"},
      {make_defining_operator(3), "#i(<defining-operator> defun)", "#i(<defining-operator> defun)"},
      {make_defining_operator(9), "#i(<defining-operator> deflink)", "#i(<defining-operator> deflink)"},
      {make_primitive(0), "#i(<primitive-funtion> functionp)", "#i(<primitive-funtion> functionp)"},
      {make_primitive(172), "#i(<primitive-funtion> eval)", "#i(<primitive-funtion> eval)"},
  };
  for (const auto& c : cases) expect_forms(c.v, c.plain, c.escaped);
}

// The magnitude was negated as a signed number: the most negative integer overflowed.
TEST_F(PrinterTest, MostNegativeIntegerPrintsInEveryRadix) {
  for (int32_t radix = 2; radix <= 36; ++radix) {
    // A Roots and a stream for each radix keep the texts apart, so every comparison starts from an
    // empty stream.
    Roots roots(in);
    uint32_t out = output_stream(in, roots);
    ASSERT_EQ(write_integer_radix(in, roots.get(out), INT32_MIN, radix), 0);
    std::string want;
    // The expected digits are worked out separately from the printer, on an unsigned 64-bit
    // magnitude that can hold 2147483648. Remainders arrive lowest digit first, hence the
    // insertion at the front: radix 16 gives seven zeros and then an 8, so "-80000000".
    for (uint64_t m = 2147483648u; m != 0; m /= uint64_t(radix))
      want.insert(want.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[m % uint64_t(radix)]);
    EXPECT_EQ(stream_text(roots.get(out)), "-" + want) << radix;
  }
}

TEST_F(PrinterTest, IntegerWriterRefusesBadRadix) {
  // One value on each side of the accepted range 2 to 36, then zero, then the negative of a radix
  // that would be accepted.
  for (int32_t radix : {1, 0, 37, -16}) {
    Roots roots(in);
    uint32_t out = output_stream(in, roots);
    EXPECT_NE(write_integer_radix(in, roots.get(out), 5, radix), 0);
    EXPECT_EQ(pending_error(in), "domain-error");
    // In a domain error slot B holds the offending object and slot A the expected class. The
    // object must be the radix, not the number 5 that was to be written.
    const Condition* c = record_of<Condition>(in->exit_state);
    EXPECT_TRUE(value_same(c->slot_b, make_integer(radix)));
    EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(CLASS_INTEGER)));
    // The condition is reached through exit_state, so it is cleared after its slots have been
    // checked and before the next radix is tried.
    exit_clear(in);
  }
}

TEST_F(PrinterTest, StringsWithAndWithoutEscapes) {
  Roots roots(in);
  // Five characters become nine when escaped: two enclosing quotes, and one backslash each before
  // the inner quote and the inner backslash.
  uint32_t s = roots.add(string("a\"b\\c"));
  expect_forms(roots.get(s), "a\"b\\c", "\"a\\\"b\\\\c\"");
}

// The printer paired every byte of 0x80 or more with the next one, so the quote after
// a three-byte character (or after a stray byte) went out unescaped and the printed
// string no longer read back.
TEST_F(PrinterTest, QuoteAfterAMultiByteCharacterIsEscaped) {
  Roots roots(in);
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"\xE3\x81\x93\"", "\"\xE3\x81\x93\\\"\""},      // こ"
      {"\xF0\x9F\x98\x80\\", "\"\xF0\x9F\x98\x80\\\\\""},  // an emoji and a backslash
      {"x\x81\"y", "\"x\x81\\\"y\""},                    // a stray continuation byte
      {"\xE3\x81\"", "\"\xE3\x81\\\"\""},                // a sequence cut short
  };
  for (const auto& c : cases) {
    uint32_t str = roots.add(string(c.text));
    expect_forms(roots.get(str), c.text, c.escaped);
  }
  // Symbols are delimited by bars instead of quotes, so here it is the bar after the two-byte
  // letter that must get the backslash.
  uint32_t sym = roots.add(symbol("\xCE\xB1|"));  // α|
  expect_forms(roots.get(sym), "\xCE\xB1|", "|\xCE\xB1\\||");
}

// A lead byte right before the terminator was paired with the NUL, and the writer read on
// past the end of the text.
TEST_F(PrinterTest, LeadByteBeforeTerminatorStandsAlone) {
  Roots roots(in);
  uint32_t out = output_stream(in, roots);
  // Written directly, without the object printer. Exactly three bytes must come out, because the
  // NUL that follows 0x81 ends the text and is not part of a character.
  ASSERT_EQ(write_text(in, roots.get(out), "ab\x81"), 0);
  EXPECT_EQ(stream_text(roots.get(out)), "ab\x81");
  uint32_t s = roots.add(string("ab\x81"));
  expect_forms(roots.get(s), "ab\x81", "\"ab\x81\"");
  uint32_t sym = roots.add(symbol("q\x81"));
  expect_forms(roots.get(sym), "q\x81", "|q\x81|");
}

TEST_F(PrinterTest, SymbolsWithAndWithoutEscapes) {
  Roots roots(in);
  expect_forms(symbol("car"), "car", "|car|");
  // A keyword's colon stays outside the bars. Inside them it would be read as part of the name.
  expect_forms(predefined_symbol_value(PSYM_KW_REST), ":rest", ":|rest|");
  expect_forms(symbol("x|y\\z"), "x|y\\z", "|x\\|y\\\\z|");
  // Each part of a qualified name gets its own bars, with the colon between them. Car comes out as
  // car because the reader folds the case of a name written without bars.
  uint32_t qualified = roots.add(datum(roots, "islisp:Car"));
  expect_forms(roots.get(qualified), "islisp:car", "|islisp|:|car|");
}

TEST_F(PrinterTest, EscapedStringsAndSymbolsReadBackEqual) {
  const char* texts[] = {"plain", "with \"quotes\"", "back\\slash", "", "bar|in", "UPPER case", "semi;colon(",
                         "\x81\"pair", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \"q\"", "\xCE\xB1\xCE\xB2|",
                         "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xE3\x81", "\xE3\x81\"", "\xE3\x81|",
                         "\xFE\xC3"};
  for (const char* text : texts) {
    // Strings and symbols made from one text share this Roots, which is released before the next
    // text.
    Roots roots(in);
    uint32_t str = roots.add(string(text));
    std::string printed = print_text(in, roots.get(str), true);
    uint32_t back = 0;
    // This has to be an assertion that stops the test: after a failed read the slot number in back
    // would not refer to a datum.
    ASSERT_EQ(read_text(in, roots, printed, &back), 0) << printed;
    ASSERT_EQ(roots.get(back).tag, TAG_STRING);
    // Reading makes a new string, so the contents are compared and not the identity.
    EXPECT_EQ(string_text(roots.get(back)), text);
    // As a symbol the same text relies on its bars: without them "UPPER case" would lose its
    // capitals and split at the space, and the semicolon in "semi;colon(" would start a comment.
    uint32_t sym = roots.add(symbol(text));
    printed = print_text(in, roots.get(sym), true);
    ASSERT_EQ(read_text(in, roots, printed, &back), 0) << printed;
    EXPECT_TRUE(value_same(roots.get(back), roots.get(sym))) << printed;
  }
}

TEST_F(PrinterTest, ListForms) {
  Roots roots(in);
  expect_forms(datum(roots, "(a . b)"), "(a . b)", "(|a| . |b|)");
  expect_forms(datum(roots, "(a b)"), "(a b)", "(|a| |b|)");
  expect_forms(datum(roots, "()"), "nil", "nil");
  // Covers the three ways a list can go on: a cdr that is a cons continues it after a space, nil
  // closes it, and anything else, here 3, is written after a dot.
  expect_forms(datum(roots, "((1 . 2) (\"s\") . 3)"), "((1 . 2) (s) . 3)", "((1 . 2) (\"s\") . 3)");
  // The quasiquote, unquote and splice forms come back as their prefix characters, not as lists
  // with an operator in front.
  expect_forms(datum(roots, "`(a ,b ,@c)"), "`(a ,b ,@c)", "`(|a| ,|b| ,@|c|)");
}

TEST_F(PrinterTest, CircularListsPrintFinitelyAndLeaveNoMark) {
  Roots roots(in);
  // (a b) whose last cdr points back at its first cell.
  uint32_t second = roots.add(cons(symbol("b"), NIL_VALUE));
  uint32_t first = roots.add(cons(symbol("a"), roots.get(second)));
  // A cycle cannot be built by cons alone, so the last cdr is patched afterwards. The chain is now
  // a, b, a and so on.
  cons_set_cdr(record_of<ConsCell>(roots.get(second)), roots.get(first));
  // After b the printer meets the first cell, which still carries its mark, and writes the loop
  // text with that cell's address in place of the rest. No dot precedes it.
  EXPECT_EQ(print_text(in, roots.get(first), false), "(a b #cons-loop" + hex(roots.get(first)) + ")");
  EXPECT_FALSE(marked(roots.get(first)));
  EXPECT_FALSE(marked(roots.get(second)));
  // A cell that is its own car and its own cdr.
  uint32_t self = roots.add(cons(NIL_VALUE, NIL_VALUE));
  ConsCell* c = record_of<ConsCell>(roots.get(self));
  cons_set_car(c, roots.get(self));
  cons_set_cdr(c, roots.get(self));
  // The outer list opens and prints its car, the same cell. That inner list opens its own
  // parenthesis before it finds the mark, giving "(loop)". The cdr is then found marked as well
  // and follows after a space, so the whole is "((loop) loop)".
  std::string loop = "#cons-loop" + hex(roots.get(self));
  EXPECT_EQ(print_text(in, roots.get(self), true), "((" + loop + ") " + loop + ")");
  EXPECT_FALSE(marked(roots.get(self)));
  // A tail that loops back into the middle.
  uint32_t z = roots.add(cons(make_integer(3), NIL_VALUE));
  uint32_t y = roots.add(cons(make_integer(2), roots.get(z)));
  uint32_t x = roots.add(cons(make_integer(1), roots.get(y)));
  // Now 3 leads back to 2, so the address reported is that of the cell holding 2 and not of the
  // head of the list.
  cons_set_cdr(record_of<ConsCell>(roots.get(z)), roots.get(y));
  EXPECT_EQ(print_text(in, roots.get(x), false), "(1 2 3 #cons-loop" + hex(roots.get(y)) + ")");
  // Cells before the loop and inside it must all be unmarked, so clearing cannot stop at the cell
  // where the loop was found.
  for (uint32_t slot : {x, y, z}) EXPECT_FALSE(marked(roots.get(slot)));
}

// Vectors and arrays had no visit mark: one holding itself recursed until the process died.
TEST_F(PrinterTest, SelfContainingVectorsAndArraysPrintFinitely) {
  Roots roots(in);
  auto* v = record<GeneralVector>(TAG_VECTOR, 12 + 2 * 8);
  v->count = 2;
  uint32_t vs = roots.add(make_heap_value(TAG_VECTOR, v));
  vector_elements(v)[0] = make_integer(1);
  // The vector can hold itself because the elements are stored after its value exists.
  vector_elements(v)[1] = roots.get(vs);
  EXPECT_EQ(print_text(in, roots.get(vs), false), "#(1 #vector-loop" + hex(v) + ")");
  EXPECT_FALSE(marked(roots.get(vs)));
  // A 2x1 array whose second element is itself.
  auto* a = record<GeneralArray>(TAG_ARRAY, 12 + 2 * 4 + 2 * 8);
  a->rank = 2;
  // Entry i is the product of the dimensions from i to the last, so dimensions 2 and 1 give 2 * 1
  // = 2 and 1. A dimension is recovered by dividing an entry by the next one: 2 / 1 = 2 rows.
  array_suffix_products(a)[0] = 2;
  array_suffix_products(a)[1] = 1;
  uint32_t as = roots.add(make_heap_value(TAG_ARRAY, a));
  array_elements(a)[0] = roots.get(vs);
  array_elements(a)[1] = roots.get(as);
  // Both loops show in one print: the vector in the first row stops at itself, and the second row
  // stops at the array. The vector's own marking must not disturb that of the array around it.
  EXPECT_EQ(print_text(in, roots.get(as), false),
            "#2a((#(1 #vector-loop" + hex(v) + ")) (#array-loop" + hex(a) + "))");
  EXPECT_FALSE(marked(roots.get(as)));
  EXPECT_FALSE(marked(roots.get(vs)));
}

TEST_F(PrinterTest, VectorAndArrayForms) {
  Roots roots(in);
  // The zero fill already gives a count of 0, so the fixed 12 bytes are the whole record.
  auto* empty = record<GeneralVector>(TAG_VECTOR, 12);
  expect_forms(make_heap_value(TAG_VECTOR, empty), "#()", "#()");
  // 2x2 holding 1 2 3 4, and a 2x1x2 array.
  auto* a = record<GeneralArray>(TAG_ARRAY, 12 + 2 * 4 + 4 * 8);
  a->rank = 2;
  // Entries 4 and 2 mean 4 / 2 = 2 rows of 2 elements each.
  array_suffix_products(a)[0] = 4;
  array_suffix_products(a)[1] = 2;
  for (int i = 0; i < 4; ++i) array_elements(a)[i] = make_integer(i + 1);
  expect_forms(make_heap_value(TAG_ARRAY, a), "#2a((1 2) (3 4))", "#2a((1 2) (3 4))");
  auto* b = record<GeneralArray>(TAG_ARRAY, 12 + 3 * 4 + 4 * 8);
  b->rank = 3;
  // Entries 4, 2, 2 mean 4 / 2 = 2, then 2 / 2 = 1, then 2. The middle dimension of 1 must still
  // get its own pair of parentheses.
  array_suffix_products(b)[0] = 4;
  array_suffix_products(b)[1] = 2;
  array_suffix_products(b)[2] = 2;
  for (int i = 0; i < 4; ++i) array_elements(b)[i] = make_character(uint8_t('a' + i));
  expect_forms(make_heap_value(TAG_ARRAY, b), "#3a(((a b)) ((c d)))", "#3a(((#\\a #\\b)) ((#\\c #\\d)))");
  // With rank 0 there are no suffix products, yet there is one element: 12 + 8 = 20 bytes. It
  // follows the prefix without parentheses.
  auto* zero = record<GeneralArray>(TAG_ARRAY, 20);
  array_elements(zero)[0] = make_integer(7);
  expect_forms(make_heap_value(TAG_ARRAY, zero), "#0a7", "#0a7");
}

// Deeply nested lists overflowed the machine stack of the printer.
TEST_F(PrinterTest, DeepNestingGivesStackOverflow) {
  Roots roots(in);
  // Building the fixture under GC stress would collect at every one of its conses, with
  // all the earlier ones live; the printing itself allocates nothing.
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;
  uint32_t deep = roots.add(NIL_VALUE);
  // Each turn wraps the previous list in the car of a new cell, so every cell adds one level of
  // nesting. The slot holds the outermost cell, which keeps all the others reachable.
  for (uint32_t i = 0; i < NATIVE_NESTING_LIMIT + 2000; ++i) roots.set(deep, cons(roots.get(deep), NIL_VALUE));
  vm()->gc_stress = stress;
  // A failed print comes back as text naming the condition, but the condition stays pending until
  // it is cleared on the next line.
  EXPECT_EQ(print_text(in, roots.get(deep), false), "<failed: stack-overflow>");
  exit_clear(in);
  // The way out of the failure must undo every level that was counted. A remainder would lower the
  // limit for later calls.
  EXPECT_EQ(in->native_depth, 0u);
  // Walks the whole chain by car, since the failure happens while thousands of outer cells are
  // still marked.
  for (Value v = roots.get(deep); v.tag == TAG_CONS; v = car(v)) ASSERT_FALSE(marked(v));
  // A long list is no deeper than a short one.
  uint32_t longer = roots.add(NIL_VALUE);
  vm()->gc_stress = false;
  // This list grows along the cdr, which the printer follows within a single level, so twice the
  // limit is no obstacle.
  for (uint32_t i = 0; i < 2 * NATIVE_NESTING_LIMIT; ++i)
    roots.set(longer, cons(make_integer(1), roots.get(longer)));
  vm()->gc_stress = stress;
  std::string text = print_text(in, roots.get(longer), false);
  // A list of n ones takes n digits, n - 1 spaces and 2 parentheses, 2n + 1 in all: "(1 1 1)" is 7
  // characters. Here n is 2 * NATIVE_NESTING_LIMIT.
  EXPECT_EQ(text.size(), 2u * 2 * NATIVE_NESTING_LIMIT + 1);
}

// Printing stopped at a failing write left the marks of the list behind.
TEST_F(PrinterTest, FailingWriteClearsMarks) {
  Roots roots(in);
  StringObject* name = nullptr;
  // The device /dev/full can be opened for output, but every write to it fails for lack of space.
  ASSERT_EQ(intern_string(in, "/dev/full", &name), 0);
  Value stream;
  ASSERT_EQ(open_file_stream(in, STREAM_OUTPUT, string_value(name), &stream), 0);
  uint32_t s = roots.add(stream);
  // Without a buffer the first write reaches the device at once and fails in the middle of
  // printing. With one, this short text would stay in memory and the error would not show until a
  // flush. The call must come before any other operation on the handle.
  std::setvbuf(record_of<FileStream>(stream)->handle.get(), nullptr, _IONBF, 0);
  uint32_t second = roots.add(cons(symbol("b"), NIL_VALUE));
  uint32_t first = roots.add(cons(symbol("a"), roots.get(second)));
  // The circular list ensures that a cell is marked when the write fails.
  cons_set_cdr(record_of<ConsCell>(roots.get(second)), roots.get(first));
  EXPECT_NE(print_object_locked(in, roots.get(s), roots.get(first)), 0);
  EXPECT_EQ(pending_error(in), "stream-error");
  exit_clear(in);
  EXPECT_FALSE(marked(roots.get(first)));
  EXPECT_FALSE(marked(roots.get(second)));
  // The failure path must release the stream's lock as well as the marks, or the stream could not
  // be used again.
  EXPECT_FALSE(stream_is_locked(roots.get(s)));
  ASSERT_EQ(stream_close(in, roots.get(s)), 0);
}

TEST_F(PrinterTest, RefusesStreamsThatCannotBeWritten) {
  Roots roots(in);
  // One case for each reason to refuse: wrong direction, already closed, not a stream at all, and
  // the standard input.
  uint32_t input = input_stream(in, roots, "x");
  uint32_t closed = output_stream(in, roots);
  ASSERT_EQ(stream_close(in, roots.get(closed)), 0);
  struct Case {
    Value stream;
    const char* error;
  } cases[] = {{roots.get(input), "not-an-output-stream"},
               {roots.get(closed), "stream-is-closed"},
               {make_integer(1), "domain-error"},
               {vm()->standard_input, "not-an-output-stream"}};
  for (const Case& k : cases) {
    Value s = k.stream;
    EXPECT_NE(print_object_locked(in, s, make_integer(1)), 0);
    EXPECT_EQ(pending_error(in), k.error);
    exit_clear(in);
    // Starting a fresh line must refuse the same streams. Here just the failure is checked, not
    // which condition it raises.
    EXPECT_NE(write_fresh_line(in, s), 0);
    exit_clear(in);
  }
}

TEST_F(PrinterTest, StreamsPackagesAndBindings) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  // The two kinds of stream open differently: "#(" for a string stream and "#i(" for a file
  // stream. Both are identified by the address of the record.
  expect_forms(roots.get(s), "#(<string-stream> " + hex(roots.get(s)) + ")",
               "#(<string-stream> " + hex(roots.get(s)) + ")");
  Value out = vm()->standard_output;
  expect_forms(out, "#i(<file-stream> " + hex(out) + ")", "#i(<file-stream> " + hex(out) + ")");
  expect_forms(package_value(islisp_package()), "#i(<package>)", "#i(<package>)");
  Bind* b = nullptr;
  // Bindings and binding lists are internal records. They print as a fixed text that shows nothing
  // of their contents.
  ASSERT_EQ(bind_in_package_by_kind(in, 1, "car", &b), 0);
  expect_forms(bind_value(b), "#vorn(bind)", "#vorn(bind)");
  auto* bl = record<BindList>(TAG_BIND_LIST, sizeof(BindList));
  expect_forms(bind_list_value(bl), "#vorn(bind-list)", "#vorn(bind-list)");
  // A free cell outside the heap, but below 4 GiB where a payload reaches.
  void* garbage = map_low_memory(12);
  ASSERT_NE(garbage, nullptr);
  expect_forms(Value{TAG_FREE_CELL, address_of(garbage)}, "#garbage", "#garbage");
  unmap_low_memory(garbage, 12);
}

TEST_F(PrinterTest, PackagePaths) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  // The root package has an empty path, so the stream is still empty for the next check, which
  // appends to it.
  ASSERT_EQ(print_package_path(in, roots.get(s), vm()->root_package), 0);
  EXPECT_EQ(stream_text(roots.get(s)), "");
  ASSERT_EQ(print_package_path(in, roots.get(s), islisp_package()), 0);
  EXPECT_EQ(stream_text(roots.get(s)), ":islisp");
  // A second stream is needed because the first already holds ":islisp".
  uint32_t t = output_stream(in, roots);
  ASSERT_EQ(print_current_package_path(in, roots.get(t)), 0);
  EXPECT_EQ(stream_text(roots.get(t)), ":islisp");
}

TEST_F(PrinterTest, ConditionForms) {
  Roots roots(in);
  uint32_t stream = output_stream(in, roots);
  StringObject* name = nullptr;
  // Slot A and B are given as text read as data ("" for unbound).
  struct {
    uint32_t bits;
    const char* name;
    const char* a;
    const char* b;
    const char* plain;
  } cases[] = {
      {CLASS_DOMAIN_ERROR, "domain-error", "", "5",
       "#i(<domain-error> condition-name domain-error object 5 expected-class #i(<built-in-class> <integer>))"},
      {CLASS_UNBOUND_VARIABLE, "unbound-variable", "x", "variable",
       "#i(<unbound-variable> condition-name unbound-variable name x namespace variable)"},
      {CLASS_UNDEFINED_FUNCTION, "undefined-function", "f", "function",
       "#i(<undefined-function> condition-name undefined-function name f namespace function)"},
      {CLASS_UNDEFINED_ENTITY, "undefined-entity", "c", "class",
       "#i(<undefined-entity> condition-name undefined-entity name c namespace class)"},
      {CLASS_CONTROL_ERROR, "control-error", "", "", "#i(<control-error> condition-name control-error)"},
      {CLASS_END_OF_STREAM, "end-of-stream", "1", "", "#i(<end-of-stream> condition-name end-of-stream)"},
  };
  // Which slot prints under which label depends on the class. A domain error shows slot B as the
  // object and then slot A as the expected class, while the unbound and undefined kinds show A as
  // the name and B as the namespace. End-of-stream leaves out its slot A, here 1.
  for (const auto& c : cases) {
    Roots inner(in);
    // The domain error's expected class is a class value, which has no read syntax.
    uint32_t a = inner.add(*c.a ? datum(inner, c.a) : c.bits == CLASS_DOMAIN_ERROR
                                                          ? make_built_in_class(CLASS_INTEGER)
                                                          : UNBOUND_VALUE);
    uint32_t b = inner.add(*c.b ? datum(inner, c.b) : UNBOUND_VALUE);
    ASSERT_EQ(intern_string(in, c.name, &name), 0);
    Value cond;
    ASSERT_EQ(make_condition(in, c.bits, name, inner.get(a), inner.get(b), UNBOUND_VALUE, UNBOUND_VALUE, &cond), 0);
    EXPECT_EQ(print_text(in, cond, false), c.plain);
  }
  // A stream error names its stream; a simple error its format string and arguments.
  ASSERT_EQ(intern_string(in, "stream-error", &name), 0);
  Value cond;
  ASSERT_EQ(make_condition(in, CLASS_STREAM_ERROR, name, roots.get(stream), UNBOUND_VALUE, UNBOUND_VALUE,
                           UNBOUND_VALUE, &cond),
            0);
  uint32_t se = roots.add(cond);
  EXPECT_EQ(print_text(in, roots.get(se), false),
            "#i(<stream-error> condition-name stream-error stream #(<string-stream> " + hex(roots.get(stream)) +
                "))");
  // The format string is printed as it is stored: "~A and ~S" is not expanded with the arguments
  // beside it. The choice of escapes does carry through to both values.
  uint32_t format_string = roots.add(string("~A and ~S"));
  uint32_t arguments = roots.add(datum(roots, "(1 \"two\")"));
  ASSERT_EQ(intern_string(in, "simple-error", &name), 0);
  ASSERT_EQ(make_condition(in, CLASS_SIMPLE_ERROR, name, roots.get(format_string), roots.get(arguments),
                           UNBOUND_VALUE, UNBOUND_VALUE, &cond),
            0);
  expect_forms(cond, "#i(<simple-error> condition-name simple-error format-string ~A and ~S format-arguments (1 two))",
               "#i(<simple-error> condition-name simple-error format-string \"~A and ~S\" format-arguments (1 \"two\"))");
}

// A closure record: parameter scope ((count . 256) names...), a name, optional macro flag.
TEST_F(PrinterTest, FunctionsAndEnvironments) {
  Roots roots(in);
  uint32_t scope = roots.add(datum(roots, "((2 . 256) x y)"));
  auto* f = record<Closure>(TAG_FUNCTION, sizeof(Closure));
  uint32_t fs = roots.add(make_heap_value(TAG_FUNCTION, f));
  // The first element of the scope is bookkeeping and is skipped, so the parameters print as (x
  // y).
  f->parameters = record_of<ConsCell>(roots.get(scope));
  f->name = symbol("f");
  expect_forms(roots.get(fs), "#i(<function> (x y) f)", "#i(<function> (|x| |y|) |f|)");
  auto* m = record<Closure>(TAG_FUNCTION, sizeof(Closure), CLOSURE_MACRO);
  // This record has neither parameters nor a name. Both places still print, as nil, and the header
  // flag turns <function> into <macro>.
  m->name = UNBOUND_VALUE;
  uint32_t ms = roots.add(make_heap_value(TAG_FUNCTION, m));
  expect_forms(roots.get(ms), "#i(<macro> nil nil)", "#i(<macro> nil nil)");
  // The place where a condition arose prints after its name.
  StringObject* name = nullptr;
  ASSERT_EQ(intern_string(in, "control-error", &name), 0);
  Value cond;
  // The last value passed is the place where the condition arose. It prints after the name and
  // before the slots of the class, as the stream error below shows.
  ASSERT_EQ(make_condition(in, CLASS_CONTROL_ERROR, name, UNBOUND_VALUE, UNBOUND_VALUE, UNBOUND_VALUE, roots.get(fs),
                           &cond),
            0);
  EXPECT_EQ(print_text(in, cond, false), "#i(<control-error> condition-name control-error at #i(<function> (x y) f))");
  // Reports once showed the internal marker: a condition raised in a lambda's code (no
  // name) and a slot its signaller left empty both print as nil.
  ASSERT_EQ(intern_string(in, "stream-error", &name), 0);
  ASSERT_EQ(make_condition(in, CLASS_STREAM_ERROR, name, UNBOUND_VALUE, UNBOUND_VALUE, UNBOUND_VALUE,
                           roots.get(ms), &cond),
            0);
  EXPECT_EQ(print_text(in, cond, false), "#i(<stream-error> condition-name stream-error at #i(<macro> nil nil) stream nil)");

  // No size word is written for environments, because their layout does not keep the size in word
  // 1.
  auto* e0 = record<Environment>(TAG_ENVIRONMENT, 12, 0, false);
  expect_forms(make_heap_value(TAG_ENVIRONMENT, e0), "#env()", "#env()");
  // A single value is stored in the record itself: the count 1 in the low byte of the flags, the
  // value's tag in the byte above, and its payload in word2.
  auto* e1 = record<Environment>(TAG_ENVIRONMENT, 12, 1 | (uint32_t(TAG_CHARACTER) << 8), false);
  e1->word2 = 'q';
  expect_forms(make_heap_value(TAG_ENVIRONMENT, e1), "#env(q)", "#env(#\\q)");
  auto* e3 = record<Environment>(TAG_ENVIRONMENT, 12 + 3 * 8, 3, false);
  // With several values word2 holds the record's size in words instead, (12 + 3 * 8) / 4 = 9, and
  // the values follow the fixed part.
  e3->word2 = (12 + 3 * 8) / 4;
  for (int i = 0; i < 3; ++i) environment_values(e3)[i] = make_integer(i + 1);
  expect_forms(make_heap_value(TAG_ENVIRONMENT, e3), "#env(1 2 3)", "#env(1 2 3)");
  auto* lf = record<LocalFunction>(TAG_LOCAL_FUNCTION, 12, 0, false);
  expect_forms(make_heap_value(TAG_LOCAL_FUNCTION, lf), "#i(<local-function> " + hex(lf) + " )",
               "#i(<local-function> " + hex(lf) + " )");
}

TEST_F(PrinterTest, ObjectSystemForms) {
  Roots roots(in);
  auto* cls = record<StandardClass>(TAG_STANDARD_CLASS, sizeof(StandardClass));
  uint32_t cs = roots.add(make_heap_value(TAG_STANDARD_CLASS, cls));
  cls->name = record_of<Symbol>(symbol("point"));
  expect_forms(roots.get(cs), "#i(<standard-class> name point)", "#i(<standard-class> name |point|)");
  // The flag replaces the whole form, so the missing name is never printed.
  auto* old = record<StandardClass>(TAG_STANDARD_CLASS, sizeof(StandardClass), CLASS_INVALID);
  expect_forms(make_heap_value(TAG_STANDARD_CLASS, old), "#invalid-class", "#invalid-class");

  auto* inst = record<Instance>(TAG_INSTANCE, sizeof(Instance));
  uint32_t is = roots.add(make_heap_value(TAG_INSTANCE, inst));
  inst->cls = cls;
  EXPECT_EQ(print_text(in, roots.get(is), false), "#i(#i(<standard-class> name point))");
  // While this field is null the instance prints its class alone. Once set, the list follows after
  // a space.
  inst->extra_slots = record_of<ConsCell>(datum(roots, "(x 1)"));
  EXPECT_EQ(print_text(in, roots.get(is), false), "#i(#i(<standard-class> name point) (x 1))");
  expect_forms(make_heap_value(TAG_SLOT, record<Slot>(TAG_SLOT, sizeof(Slot))), "#vorn(slot)", "#vorn(slot)");

  // A user method of (x <object>) and a system method of kind 3 with a rest parameter.
  auto* object_class = record<BindList>(TAG_BIND_LIST, sizeof(BindList));
  roots.add(bind_list_value(object_class));
  object_class->symbol = record_of<Symbol>(symbol("<object>"));
  auto* body = record<Closure>(TAG_FUNCTION, sizeof(Closure));
  uint32_t bs = roots.add(make_heap_value(TAG_FUNCTION, body));
  body->name = symbol("m");
  // A method takes 20 bytes plus 8 for each parameter, which hold its name and its specializer.
  // The low byte of the flags is the parameter count and the next one the qualifier.
  auto* user = record<Method>(TAG_METHOD, 20 + 8, 1 | (QUAL_PRIMARY << 8));
  uint32_t us = roots.add(make_heap_value(TAG_METHOD, user));
  // A user method keeps the address of its closure in body. With METHOD_SYSTEM set, as further
  // down, the same field is a small number that selects a built-in method.
  user->body = address_of(record_of<Closure>(roots.get(bs)));
  method_names(user)[0] = record_of<Symbol>(symbol("x"));
  method_specializers(user)[0] = object_class;
  expect_forms(roots.get(us), "(((x <object>))#i(<function> nil m))", "(((|x| |<object>|))#i(<function> nil |m|))");
  auto* sys = record<Method>(TAG_METHOD, 20 + 16, 2 | (QUAL_PRIMARY << 8) | METHOD_REST | METHOD_SYSTEM);
  uint32_t ss = roots.add(make_heap_value(TAG_METHOD, sys));
  sys->body = 3;
  method_names(sys)[0] = record_of<Symbol>(symbol("c"));
  method_names(sys)[1] = record_of<Symbol>(symbol("r"));
  method_specializers(sys)[0] = object_class;
  method_specializers(sys)[1] = object_class;
  // METHOD_REST makes the last name a rest parameter: it prints after :rest without its
  // specializer, although one is stored.
  expect_forms(roots.get(ss), "(((c <object>) :rest r) #vorn(create))", "(((|c| |<object>|) :|rest| |r|) #vorn(create))");
  // A number outside the known system methods must fail with a condition. The valid 3 is put back
  // afterwards because this method is printed again as part of the generic function.
  sys->body = 9;
  EXPECT_EQ(print_text(in, roots.get(ss), false), "<failed: system-error>");
  exit_clear(in);
  sys->body = 3;

  auto* g = record<GenericFunction>(TAG_GENERIC_FUNCTION, sizeof(GenericFunction), GF_STANDARD);
  uint32_t gs = roots.add(make_heap_value(TAG_GENERIC_FUNCTION, g));
  g->lambda_list = record_of<ConsCell>(datum(roots, "(x)"));
  EXPECT_EQ(print_text(in, roots.get(gs), false), "#i(<standard-generic-function> (x) method-combination standard)");
  g->primary = record_of<ConsCell>(cons(roots.get(us), NIL_VALUE));
  // The label comes from the list a method is in and not from its own qualifier: this one is
  // flagged primary yet prints under after. Empty lists get no label.
  g->after = record_of<ConsCell>(cons(roots.get(ss), NIL_VALUE));
  EXPECT_EQ(print_text(in, roots.get(gs), false),
            "#i(<standard-generic-function> (x) method-combination standard primary (((x <object>))#i(<function> "
            "nil m)) after (((c <object>) :rest r) #vorn(create)))");
  // Without the standard combination the primary methods print with no label in front, and the
  // after list is left out although it is still set.
  g->header &= ~GF_STANDARD;
  EXPECT_EQ(print_text(in, roots.get(gs), false),
            "#i(<standard-generic-function> (x) method-combination nil (((x <object>))#i(<function> nil m)))");
  expect_forms(make_heap_value(TAG_EFFECTIVE_METHOD, record<EffectiveMethod>(TAG_EFFECTIVE_METHOD, 28)),
               "#vorn([effective-method])", "#vorn([effective-method])");
  expect_forms(make_heap_value(TAG_APPLICABLE_METHOD, record<ApplicableMethod>(TAG_APPLICABLE_METHOD, 12, 0, false)),
               "#vorn([applicable-method])", "#vorn([applicable-method])");
}

TEST_F(PrinterTest, ForeignForms) {
  Roots roots(in);
  auto* dll = record<DllObject>(TAG_DLL, sizeof(DllObject), 0, false);
  uint32_t ds = roots.add(make_heap_value(TAG_DLL, dll));
  StringObject* name = nullptr;
  ASSERT_EQ(intern_string(in, "libm.so.6", &name), 0);
  dll->name = name;
  expect_forms(roots.get(ds), "#i(<dynamic-link-library> name libm.so.6)", "#i(<dynamic-link-library> name libm.so.6)");
  auto* fn = record<LibraryFunction>(TAG_LIBRARY_FUNCTION, sizeof(LibraryFunction));
  uint32_t fs = roots.add(make_heap_value(TAG_LIBRARY_FUNCTION, fn));
  fn->library = dll;
  ASSERT_EQ(intern_string(in, "sin", &name), 0);
  fn->procedure_name = name;
  EXPECT_EQ(print_text(in, roots.get(fs), false), "#i(<library-function> () #i(<dynamic-link-library> name libm.so.6) sin)");
  // This reads as (2 int float). As with closures, the leading count is skipped and the classes
  // after it are printed. Before the field was set the form showed ().
  fn->classes = record_of<ConsCell>(datum(roots, "(2 . (int float))"));
  EXPECT_EQ(print_text(in, roots.get(fs), false),
            "#i(<library-function> (int float) #i(<dynamic-link-library> name libm.so.6) sin)");

  auto* base = record<ForeignClass>(TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false);
  uint32_t bs = roots.add(make_heap_value(TAG_FOREIGN_CLASS, base));
  base->name = record_of<Symbol>(symbol("handle"));
  expect_forms(roots.get(bs), "#i(<foreign-class> name handle super <foreign-object>)",
               "#i(<foreign-class> name |handle| super <foreign-object>)");
  auto* sub = record<ForeignClass>(TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false);
  uint32_t subs = roots.add(make_heap_value(TAG_FOREIGN_CLASS, sub));
  sub->name = record_of<Symbol>(symbol("file-handle"));
  // With a superclass its name is printed. The base class above has none and falls back to
  // <foreign-object>.
  sub->superclass = base;
  EXPECT_EQ(print_text(in, roots.get(subs), false), "#i(<foreign-class> name file-handle super handle)");

  auto* obj = record<ForeignObject>(TAG_FOREIGN_OBJECT, sizeof(ForeignObject) + 4, 0, false);
  uint32_t obs = roots.add(make_heap_value(TAG_FOREIGN_OBJECT, obj));
  // The record was requested without a size word, so the size is filled in by hand in the field
  // where this layout keeps it.
  obj->size_words = heap_request_words(sizeof(ForeignObject) + 4);
  obj->pointer.set(reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(print_text(in, roots.get(obs), false), "#i(<foreign-object> 1234)");
  obj->cls = base;
  EXPECT_EQ(print_text(in, roots.get(obs), false), "#i(handle 1234)");
  // A native pointer is written as a signed number of the target's pointer width.
  obj->pointer.set(reinterpret_cast<void*>(uintptr_t(0xFFFFFFF0u)));
  // On a 32-bit target 0xFFFFFFF0 is -16, which is "-10" in radix 16. With 64-bit pointers the
  // same bits are a positive number.
  EXPECT_EQ(print_text(in, roots.get(obs), false), sizeof(void*) == 4 ? "#i(handle -10)" : "#i(handle FFFFFFF0)");
  // This address needs more than 32 bits. A writer that cut it to 32 would print 12345678.
  if constexpr (sizeof(void*) == 8) {
    obj->pointer.set(reinterpret_cast<void*>(uintptr_t(0x7FFF12345678ull)));
    EXPECT_EQ(print_text(in, roots.get(obs), false), "#i(handle 7FFF12345678)");
  }

  auto* box = record<ReferenceBox>(TAG_REFERENCE, sizeof(ReferenceBox));
  // A reference box is transparent: the value inside prints as if the box were not there.
  box->value = make_integer(42);
  expect_forms(make_heap_value(TAG_REFERENCE, box), "42", "42");
}

}  // namespace
}  // namespace vorn
