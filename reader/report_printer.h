// Text of values for error reports: printed with escapes, with long lists, vectors and
// strings cut to their first elements and "...", deep nesting cut to "...", functions
// shown by the name their definition gave them and file streams by their file's name. Relies on the printer for
// everything else.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;

constexpr uint32_t REPORT_LIST_LENGTH = 10;    // elements shown of a list or vector
constexpr uint32_t REPORT_NESTING = 4;         // levels of nesting shown
constexpr uint32_t REPORT_STRING_LENGTH = 60;  // characters shown of a string
constexpr uint32_t REPORT_TEXT_LENGTH = 400;   // of a string shown as text (a reason)

class ReportPrinter {
 public:
  // Makes a scratch output stream on the value stack; the destructor drops it and
  // leaves exit_state and print_escape as they were. May allocate.
  explicit ReportPrinter(Interp* in);
  ~ReportPrinter();
  ReportPrinter(const ReportPrinter&) = delete;
  ReportPrinter& operator=(const ReportPrinter&) = delete;

  bool ok() const { return ok_; }
  // Appends the cut form of v to out (escape: strings in quotes and the like). Never
  // allocates on the heap once made. 0, or -1 when printing failed.
  [[nodiscard]] int print(Value v, std::string& out, bool escape = true);
  // What a report calls function c: its name, "an anonymous function (x y)" with the
  // lambda list, or "" for the closure of a top-level form.
  [[nodiscard]] int function_name(Closure* c, std::string& out);
  // The head of a backtrace line for c: its name, or (lambda (x y)) when anonymous.
  [[nodiscard]] int call_head(Closure* c, std::string& out);

 private:
  int walk(Value v, uint32_t level, std::string& out);
  int atom(Value v, std::string& out);
  int string_cut(Value v, std::string& out);

  Interp* in_;
  uint32_t depth_;
  uint32_t saved_escape_;
  Value saved_exit_;
  Value stream_ = UNBOUND_VALUE;
  bool escape_ = true;
  bool ok_ = false;
};

// Cuts text to at most width characters (a UTF-8 sequence is one), ending in "..."
// when something was cut.
std::string cut_to_width(const std::string& text, uint32_t width);

}  // namespace vorn
