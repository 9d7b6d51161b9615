// The cut printing of error reports (see report_printer.h). Lists, vectors and strings
// are walked here, within the limits; atoms go through the printer into a scratch
// string stream whose text is copied out.
#include "reader/report_printer.h"

#include "core/interp.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

// Builds the shortened text of a value for an error report. The constructor puts the pending exit
// reason and a scratch stream on the value stack, print pushes its value and starts walk, and walk
// recurses through lists and vectors, passing strings to string_cut and other atoms to atom.
// Function names and call heads take the same path when they must show parameter names. The
// destructor cuts the stack back to the depth first recorded, so printers must be destroyed in
// reverse order of creation.
ReportPrinter::ReportPrinter(Interp* in)
    : in_(in), depth_(stack_depth(in)), saved_escape_(in->print_escape), saved_exit_(in->exit_state) {
  // The reason in exit_state stays reachable on the stack while the stream is made.
  ok_ = stack_push(in, saved_exit_) == 0;
  exit_clear(in);
  ok_ = ok_ && make_output_string_stream(in, &stream_) == 0 && stack_push(in, stream_) == 0;
}

// The depth was taken before the first push, so one cut drops whatever the constructor managed to
// push, even if it stopped half way.
ReportPrinter::~ReportPrinter() {
  stack_set_depth(in_, depth_);
  in_->print_escape = saved_escape_;
  in_->exit_state = saved_exit_;
}

// Text is appended during the walk, so a result of -1 can leave a partial form in out. A failed
// walk clears its own error, and the caller learns of it from the status alone.
int ReportPrinter::print(Value v, std::string& out, bool escape) {
  if (!ok_) return -1;
  escape_ = escape;
  in_->print_escape = escape ? 1 : 0;
  uint32_t depth = stack_depth(in_);
  if (stack_push(in_, v) != 0) return -1;
  int status = walk(v, 0, out);
  stack_set_depth(in_, depth);
  if (status != 0) exit_clear(in_);
  return status;
}

int ReportPrinter::atom(Value v, std::string& out) {
  StringStream* s = record_of<StringStream>(stream_);
  // The stream is shared by successive atoms; without this the earlier text would be copied out
  // again.
  string_stream_clear(s);
  if (print_object_locked(in_, stream_, v) != 0) return -1;
  if (const char* text = string_stream_text(s)) out.append(text, string_stream_length(s));
  return 0;
}

int ReportPrinter::string_cut(Value v, std::string& out) {
  const StringObject* str = record_of<StringObject>(v);
  const char* bytes = string_bytes(str);
  uint32_t length = string_length(str);
  if (escape_) out += '"';
  uint32_t characters = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = uint8_t(bytes[i]);
    // A character is counted at its lead byte, so the cut falls between UTF-8 sequences. With
    // escape on, 61 ASCII characters give 60, the dots and the closing quote; added backslashes
    // are not counted.
    if (!is_utf8_continuation(b) && ++characters > (escape_ ? REPORT_STRING_LENGTH : REPORT_TEXT_LENGTH)) {
      out += "...";
      break;
    }
    if (escape_ && (b == '"' || b == '\\')) out += '\\';
    out += char(b);
  }
  if (escape_) out += '"';
  return 0;
}

int ReportPrinter::walk(Value v, uint32_t level, std::string& out) {
  switch (v.tag) {
    case TAG_STRING:
      return string_cut(v, out);
    case TAG_SYMBOL: {
      // Names read as typed: no bars around them.
      uint32_t escape = in_->print_escape;
      in_->print_escape = 0;
      int status = atom(v, out);
      in_->print_escape = escape;
      return status;
    }
    case TAG_CONS: {
      // The outermost list is level 0, so four nested levels open and the fifth prints as (...).
      // This also bounds a list that contains itself as an element.
      if (level >= REPORT_NESTING) {
        out += "(...)";
        return 0;
      }
      out += '(';
      uint32_t count = 0;
      Value rest = v;
      for (; rest.tag == TAG_CONS; rest = cdr(rest)) {
        if (count > 0) out += ' ';
        // Ten elements print in full; an eleventh cell gives the dots. Clearing rest skips the
        // dotted tail, and leaving here also ends the walk of a circular list.
        if (count++ == REPORT_LIST_LENGTH) {
          out += "...";
          rest = NIL_VALUE;
          break;
        }
        if (walk(car(rest), level + 1, out) != 0) return -1;
      }
      if (rest.tag != TAG_NIL) {
        out += " . ";
        if (walk(rest, level + 1, out) != 0) return -1;
      }
      out += ')';
      return 0;
    }
    case TAG_VECTOR: {
      if (level >= REPORT_NESTING) {
        out += "#(...)";
        return 0;
      }
      GeneralVector* g = record_of<GeneralVector>(v);
      out += "#(";
      for (uint32_t i = 0; i < g->count; ++i) {
        if (i > 0) out += ' ';
        if (i == REPORT_LIST_LENGTH) {
          out += "...";
          break;
        }
        if (walk(vector_elements(g)[i], level + 1, out) != 0) return -1;
      }
      out += ')';
      return 0;
    }
    case TAG_FILE_STREAM: {
      // By the file's name: an address says nothing to a reader.
      const FileStream* f = record_of<FileStream>(v);
      out += "#i(<file-stream>";
      if (f->name) {
        // string_cut looks at escape_, so it is switched on to quote the name even in an unescaped
        // report.
        bool escape = escape_;
        escape_ = true;
        out += ' ';
        int status = string_cut(string_value(f->name), out);
        escape_ = escape;
        if (status != 0) return -1;
      }
      out += ')';
      return 0;
    }
    case TAG_STRING_STREAM:
      out += "#i(<string-stream>)";
      return 0;
    case TAG_FUNCTION: {
      Closure* c = record_of<Closure>(v);
      FunctionName name;
      if (function_name_get(in_, c, &name) && name.kind != FUNCTION_TOPLEVEL) {
        out += closure_is_macro(c) ? "#i(<macro> " : "#i(<function> ";
        out += name.text;
        out += ')';
        return 0;
      }
      out += "#i(<function> ";
      Value names = c->parameters ? cons_cdr(c->parameters) : NIL_VALUE;
      if (walk(names, level + 1, out) != 0) return -1;
      out += " ...)";
      return 0;
    }
    default:
      return atom(v, out);
  }
}

// A top-level closure returns 0 with nothing appended, so an empty name is not a failure.
int ReportPrinter::function_name(Closure* c, std::string& out) {
  FunctionName name;
  if (function_name_get(in_, c, &name)) {
    if (name.kind != FUNCTION_TOPLEVEL) out += name.text;
    return 0;
  }
  out += "an anonymous function ";
  Value names = c->parameters ? cons_cdr(c->parameters) : NIL_VALUE;
  // Written out here because walk would hand nil to the printer as an atom.
  if (names.tag == TAG_NIL) {
    out += "()";
    return 0;
  }
  return print(names, out, true);
}

int ReportPrinter::call_head(Closure* c, std::string& out) {
  FunctionName name;
  // Unlike in function_name, a top-level closure goes on to the lambda form.
  if (function_name_get(in_, c, &name) && name.kind != FUNCTION_TOPLEVEL) {
    out += name.text;
    return 0;
  }
  out += "(lambda ";
  Value names = c->parameters ? cons_cdr(c->parameters) : NIL_VALUE;
  if (names.tag == TAG_NIL) out += "()";
  else if (print(names, out, true) != 0) return -1;
  out += ')';
  return 0;
}

// The dots count toward the width: 12 characters cut to 10 keep 7 and gain three dots. Counting
// first lets text that fits come back unchanged.
std::string cut_to_width(const std::string& text, uint32_t width) {
  uint32_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (!is_utf8_continuation(uint8_t(text[i]))) ++characters;
  if (characters <= width || width < 4) return text;
  std::string out;
  uint32_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t b = uint8_t(text[i]);
    if (!is_utf8_continuation(b) && ++kept > width - 3) break;
    out += char(b);
  }
  return out + "...";
}

}  // namespace vorn
