// Helpers of the reader, printer, format and stream tests: reading a datum from text,
// printing to a string, naming the condition that is pending, and keeping values on
// the value stack while a test works with them (any allocation may collect).
#pragma once

#include <string>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/startup.h"
#include "core/interp.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

// Values pushed on the value stack for the rest of a scope; slots are addressed by depth.
class Roots {
 public:
  explicit Roots(Interp* in) : in_(in), base_(stack_depth(in)) {}
  ~Roots() { stack_set_depth(in_, base_); }
  uint32_t add(Value v) {
    EXPECT_EQ(stack_push(in_, v), 0);
    return stack_depth(in_);
  }
  Value get(uint32_t slot) const { return *stack_slot(in_, slot); }
  void set(uint32_t slot, Value v) { *stack_slot(in_, slot) = v; }

 private:
  Interp* in_;
  uint32_t base_;
};

// The name of the condition in exit_state, "" when none is pending, or the name of
// the exit marker.
inline std::string pending_error(Interp* in) {
  Value e = in->exit_state;
  if (e.tag == TAG_UNBOUND) return "";
  if (value_same(e, EXIT_END_OF_STREAM)) return "<quiet end>";
  if (value_same(e, EXIT_IGNORE_ERRORS)) return "<ignore-errors>";
  if (value_same(e, EXIT_INTERRUPT)) return "<interrupt>";
  if (e.tag != TAG_CONDITION) return "<throw>";
  const Condition* c = record_of<Condition>(e);
  return c->name ? std::string(string_bytes(c->name), string_length(c->name)) : "<unnamed>";
}

inline std::string stream_text(Value stream) {
  const StringStream* s = record_of<StringStream>(stream);
  return std::string(string_stream_text(s) ? string_stream_text(s) : "", string_stream_length(s));
}

inline std::string string_text(Value s) {
  const StringObject* str = record_of<StringObject>(s);
  return std::string(string_bytes(str), string_length(str));
}

// An input string stream over the text, kept in a slot of roots.
inline uint32_t input_stream(Interp* in, Roots& roots, const std::string& text) {
  Value s = NIL_VALUE;
  EXPECT_EQ(make_input_string_stream(in, text.data(), uint32_t(text.size()), &s), 0);
  return roots.add(s);
}

inline uint32_t output_stream(Interp* in, Roots& roots) {
  Value s = NIL_VALUE;
  EXPECT_EQ(make_output_string_stream(in, &s), 0);
  return roots.add(s);
}

// Reads the first datum of the text into a slot of roots; the status of the read.
inline int read_text(Interp* in, Roots& roots, const std::string& text, uint32_t* slot) {
  uint32_t s = input_stream(in, roots, text);
  *slot = roots.add(NIL_VALUE);
  Value v = NIL_VALUE;
  int status = read_datum(in, roots.get(s), &v);
  roots.set(*slot, v);
  return status;
}

// The printed form of a value, with or without escapes. Printing does not allocate;
// the output stream is made first.
inline std::string print_text(Interp* in, Value v, bool escape) {
  Roots roots(in);
  uint32_t keep = roots.add(v);
  uint32_t out = output_stream(in, roots);
  uint32_t saved = in->print_escape;
  in->print_escape = escape ? 1 : 0;
  int status = print_object_locked(in, roots.get(out), roots.get(keep));
  in->print_escape = saved;
  if (status != 0) return "<failed: " + pending_error(in) + ">";
  return stream_text(roots.get(out));
}

// Reads the text and prints the datum again (escaped), or names the error.
inline std::string reprint(Interp* in, const std::string& text, bool escape = true) {
  Roots roots(in);
  uint32_t slot = 0;
  if (read_text(in, roots, text, &slot) != 0) {
    std::string e = pending_error(in);
    exit_clear(in);
    return "error: " + e;
  }
  return print_text(in, roots.get(slot), escape);
}

}  // namespace vorn
