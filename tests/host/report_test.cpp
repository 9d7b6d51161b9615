// Error reports: the message templates of the error table, the cutting of report
// lines, and the weak table of function names.
#include <cstring>

#include "core/errors.h"
#include "core/heap.h"
#include "reader/report_printer.h"
#include "test_support.h"
#include "types/closure.h"
#include "types/function_names.h"

namespace vorn {
namespace {

// A misspelt escape would print as it stands in every report of its kind.
TEST(ReportMessages, EveryRowHasAMessageWithKnownEscapes) {
  const char* known = "aAbBcnpFxXyYKfgestTuw";
  for (int code = 0; code < ERROR_CODE_COUNT; ++code) {
    const char* m = error_table[code].message;
    ASSERT_NE(m, nullptr) << error_table[code].name;
    EXPECT_NE(m[0], 0) << error_table[code].name;
    for (const char* p = std::strchr(m, '%'); p; p = std::strchr(p + 2, '%'))
      EXPECT_NE(std::strchr(known, p[1]), nullptr) << error_table[code].name << ": %" << p[1];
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
