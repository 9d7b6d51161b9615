// Error reports: the message templates of the error table, the cutting of report
// lines, and the weak table of function names.
#include <cstring>

#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "host/report.h"
#include "reader/report_printer.h"
#include "test_support.h"
#include "types/closure.h"
#include "types/function_names.h"

namespace vorn {
namespace {

// A misspelt escape would print as it stands in every report of its kind.
TEST(ReportMessages, EveryRowHasAMessageWithKnownEscapes) {
  const char* known = "aAbBcnpFxXyYKGCDSfgestTuw";
  for (int code = 0; code < ERROR_CODE_COUNT; ++code) {
    const char* m = error_table[code].message;
    ASSERT_NE(m, nullptr) << error_table[code].name;
    EXPECT_NE(m[0], 0) << error_table[code].name;
    for (const char* p = std::strchr(m, '%'); p; p = std::strchr(p + 2, '%'))
      EXPECT_NE(std::strchr(known, p[1]), nullptr) << error_table[code].name << ": %" << p[1];
  }
}

// The last alternative of a template is what a report says when the signaller left no
// data: without escapes, every kind still has its words.
std::string last_alternative(const char* message) {
  const char* bar = std::strrchr(message, '|');
  return bar ? bar + 1 : message;
}

TEST(ReportMessages, EveryRowEndsInWordsWithoutData) {
  for (int code = 0; code < ERROR_CODE_COUNT; ++code) {
    std::string last = last_alternative(error_table[code].message);
    EXPECT_FALSE(last.empty()) << error_table[code].name;
    EXPECT_EQ(last.find('%'), std::string::npos) << error_table[code].name << ": " << last;
  }
}

using ReportTextTest = InterpTest;

std::string report_of(Interp* in, Value reason) {
  std::string text;
  EXPECT_EQ(stack_push(in, reason), 0);
  EXPECT_EQ(error_report_text(in, reason, nullptr, 0, text), 0);
  stack_pop(in);
  return text;
}

// Each kind's bare condition, as a signaller that knows nothing more would leave it,
// reads as its row's words and never as the generic condition form.
TEST_F(ReportTextTest, EveryKindFormatsWithoutLeftoverEscapes) {
  for (int code = 1; code < ERROR_CODE_COUNT; ++code) {
    Value c;
    ASSERT_EQ(make_error_condition(in, ErrorCode(code), &c), 0) << error_table[code].name;
    std::string text = report_of(in, c);
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_EQ(text.find("#i("), std::string::npos) << text;
    if (error_table[code].producer == PRODUCE_NEW)
      EXPECT_EQ(text, "error: " + last_alternative(error_table[code].message) + "\n");
  }
}

// The prepared conditions are shared by several codes: the report follows the code
// that was signalled and says which storage ran out.
TEST_F(ReportTextTest, StorageErrorsSayWhichStorage) {
  struct Case {
    ErrorCode code;
    const char* storage;  // noted before the signal, or null for the default
    const char* want;
  } cases[] = {
      {ERR_STORAGE_EXHAUSTED, nullptr, "error: storage exhausted: no room left in the heap\n"},
      {ERR_STORAGE_EXHAUSTED, "value stack", "error: storage exhausted: no room left in the value stack\n"},
      {ERR_CANNOT_CREATE_CONS, nullptr, "error: storage exhausted: cannot make a cons (no room left in the heap)\n"},
      {ERR_CANNOT_CREATE_ARRAY, nullptr,
       "error: storage exhausted: cannot make an array (no room left in the heap)\n"},
      {ERR_STACK_OVERFLOW, nullptr, "error: stack overflow: the machine stack is exhausted, calls nested too deeply\n"},
      {ERR_STACK_OVERFLOW, "value stack",
       "error: stack overflow: the value stack is exhausted, calls nested too deeply\n"},
      {ERR_SYSTEM_ERROR, nullptr, "error: system error\n"},
  };
  for (const Case& k : cases) {
    if (k.storage) note_storage(in, k.storage);
    EXPECT_EQ(signal_error(in, k.code), -1);
    Value reason = exit_get(in);
    exit_clear(in);
    EXPECT_EQ(report_of(in, reason), k.want) << error_table[k.code].name;
  }
}

TEST(ReportLines, CutToWidthCountsCharacters) {
  struct Case {
    const char* text;
    uint32_t width;
    const char* want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"one too long", 11, "one too ..."},
      // Two-byte characters count once and are never split.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9\xC3\xA9\xC3\xA9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_width(c.text, c.width), c.want) << c.text;
}

using FunctionNamesTest = InterpTest;

// A name must not outlive its function: a later function at the same address would
// be reported under it.
TEST_F(FunctionNamesTest, NameGoesWithItsFunction) {
  Closure* kept;
  ASSERT_EQ(make_closure(in, nullptr, 8, 0, in->current_package, &kept), 0);
  ASSERT_EQ(stack_push(in, closure_value(kept)), 0);
  Closure* dropped;
  ASSERT_EQ(make_closure(in, nullptr, 8, 0, in->current_package, &dropped), 0);
  function_name_set(in, kept, FUNCTION_NAMED, "kept");
  function_name_set(in, dropped, FUNCTION_NAMED, "dropped");
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  FunctionName name;
  ASSERT_TRUE(function_name_get(in, kept, &name));
  EXPECT_EQ(name.text, "kept");
  EXPECT_FALSE(function_name_get(in, dropped, &name));
  stack_pop(in);
}

}  // namespace
}  // namespace vorn
