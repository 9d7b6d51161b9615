// Error reports for people (see report.h). The first line comes from the message
// template of the condition's row in the error table, filled from the condition's
// slots and the details recorded beside it; then the function it happened in and the
// backtrace.
#include "host/report.h"

#include <cstring>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "host/embed.h"
#include "objects/class.h"
#include "reader/format.h"
#include "reader/printer.h"
#include "reader/report_printer.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {

// The message of error and cerror, and of conditions no row names.
constexpr const char* SIMPLE_ERROR_MESSAGE = "%F|%a";
// The longest first line kept of a formatted message.
constexpr uint32_t MESSAGE_WIDTH = 400;

// The template of c's row: for the prepared conditions, shared by several codes, the
// row of the code that was signalled.
const char* message_template(const Condition* c, const ErrorNote* note) {
  // Tested before the note, so a simple error uses this fixed template even when a code was
  // recorded for it.
  if (c->class_bits == CLASS_SIMPLE_ERROR) return SIMPLE_ERROR_MESSAGE;
  // The recorded code is preferred to the name search below, which stops at the first row of that
  // name and could not tell apart codes that share one. The range test guards the table index.
  if (note && note->details.code >= 0 && note->details.code < ERROR_CODE_COUNT)
    return error_table[note->details.code].message;
  // A null template sends condition_message to its fallback, the name of the condition or of its
  // class.
  if (!c->name) return nullptr;
  const char* name = string_bytes(c->name);
  for (const ErrorRow& row : error_table)
    if (std::strcmp(row.name, name) == 0) return row.message;
  return nullptr;
}

// Only 1 is singular: plural(1, "argument") gives "1 argument", plural(0, "argument") gives "0
// arguments".
std::string plural(int32_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The name of a class value: <cons>, or the name of a standard class.
bool class_text(ReportPrinter& printer, Value cls, std::string& out) {
  if (cls.tag == TAG_BUILT_IN_CLASS) {
    out += class_name_of_bits(cls.payload);
    return true;
  }
  if (cls.tag == TAG_STANDARD_CLASS) {
    Symbol* name = record_of<StandardClass>(cls)->name;
    // A class without a name counts as missing data, so expand gives up the alternative that asked
    // for it.
    if (!name) return false;
    return printer.print(symbol_value(name), out, false) == 0;
  }
  return printer.print(cls, out, false) == 0;
}

// The arguments a function takes, in words: "1", "at least 2", "1 to 3".
bool expected_text(Value f, std::string& out) {
  int32_t low, high;
  if (f.tag == TAG_FUNCTION) {
    const Closure* c = record_of<Closure>(f);
    // The parameter count includes the rest parameter, which needs no argument of its own. A
    // closure with a count of 3 and a rest parameter gets low 2 and high -1, and reads "at least
    // 2".
    int32_t r = closure_parameter_count(c);
    low = closure_has_rest(c) ? r - 1 : r;
    high = closure_has_rest(c) ? -1 : r;
  } else if (f.tag == TAG_PRIMITIVE_FUNCTION && f.payload < uint32_t(PRIMITIVE_COUNT)) {
    const PrimitiveRow& row = primitive_table[f.payload];
    low = row.min_args;
    high = row.max_args == ARITY_UNBOUNDED ? -1 : row.max_args;
  } else {
    return false;
  }
  // A high of -1 means no upper limit, so it is tested before the comparison with low.
  if (high < 0) out += "at least " + std::to_string(low);
  else if (high == low) out += std::to_string(low);
  else out += std::to_string(low) + " to " + std::to_string(high);
  return true;
}

// The name of a function for use inside a sentence. Primitives are named from their table row,
// closures and generic functions from the recorded function name; whatever has neither is left to
// the printer.
bool function_text(Interp* in, ReportPrinter& printer, Value f, std::string& out) {
  if (f.tag == TAG_PRIMITIVE_FUNCTION && f.payload < uint32_t(PRIMITIVE_COUNT)) {
    out += primitive_table[f.payload].name;
    return true;
  }
  if (f.tag == TAG_FUNCTION) {
    FunctionName name;
    // A closure whose recorded kind is FUNCTION_TOPLEVEL is not named by that text; the printer
    // words it instead.
    if (function_name_get(in, record_of<Closure>(f), &name) && name.kind != FUNCTION_TOPLEVEL) {
      out += name.text;
      return true;
    }
    return printer.function_name(record_of<Closure>(f), out) == 0;
  }
  if (f.tag == TAG_GENERIC_FUNCTION) {
    FunctionName name;
    if (function_name_get(in, record_of<void>(f), &name)) {
      out += name.text;
      return true;
    }
  }
  return printer.print(f, out) == 0;
}

// The formatted message of a simple error; false when it cannot be formatted.
bool formatted_message(Interp* in, const Condition* c, std::string& out) {
  // slot_a is the format control and slot_b its arguments. Without a string there is nothing to
  // format, and the template "%F|%a" moves on to printing slot_a.
  if (c->slot_a.tag != TAG_STRING) return false;
  uint32_t depth = stack_depth(in);
  Value stream;
  // The stream goes on the value stack before formatting starts, because formatting may allocate
  // and the stream must stay reachable. A failing step skips the later ones.
  bool ok = make_output_string_stream(in, &stream) == 0 && stack_push(in, stream) == 0 &&
            format_to_stream(in, stream, string_bytes(record_of<StringObject>(c->slot_a)), c->slot_b) == 0;
  if (ok) {
    // The text is copied out while the stream is still on the value stack; after the depth is
    // reset nothing here keeps it alive.
    const StringStream* s = record_of<StringStream>(stream);
    if (const char* text = string_stream_text(s)) out.append(text, string_stream_length(s));
  }
  stack_set_depth(in, depth);
  // A failed format may leave its own exit pending. It is dropped here so that the next
  // alternative starts with none.
  exit_clear(in);
  return ok;
}

// One alternative of a template: false when one of its escapes has no data.
bool expand(Interp* in, ReportPrinter& printer, const Condition* c, const ErrorNote* note, const char* t,
            size_t length, std::string& out) {
  // Without a note d is null, so every escape that reads the details tests d first and fails when
  // there are none.
  const ErrorDetails* d = note ? &note->details : nullptr;
  for (size_t i = 0; i < length; ++i) {
    // A percent sign that ends the alternative has no letter after it and is copied as it is.
    if (t[i] != '%' || i + 1 == length) {
      out += t[i];
      continue;
    }
    char e = t[++i];
    bool ok = true;
    switch (e) {
      case 'a':
      case 'A':
        ok = c->slot_a.tag != TAG_UNBOUND && printer.print(c->slot_a, out, e == 'a') == 0;
        break;
      case 'b':
      case 'B':
        ok = c->slot_b.tag != TAG_UNBOUND && printer.print(c->slot_b, out, e == 'b') == 0;
        break;
      case 'c': {
        // The name is built apart from out because the article before it depends on its first
        // letter.
        std::string name;
        ok = c->slot_a.tag != TAG_UNBOUND && class_text(printer, c->slot_a, name);
        if (ok) {
          // The opening bracket is skipped when choosing the article: <integer> gives "an
          // <integer>", <cons> gives "a <cons>". The bounds test in the next line matters because
          // strchr would also match the terminating zero of an empty name.
          size_t k = name[0] == '<' ? 1 : 0;
          bool vowel = k < name.size() && std::strchr("aeiouAEIOU", name[k]) != nullptr;
          out += (vowel ? "an " : "a ") + name;
        }
        break;
      }
      case 'n': {
        std::string word;
        // Only a symbol is accepted; its dashes become spaces so that it reads as words.
        ok = c->slot_b.tag == TAG_SYMBOL && printer.print(c->slot_b, word, false) == 0;
        for (char& ch : word)
          if (ch == '-') ch = ' ';
        out += word;
        break;
      }
      case 'p':
        // A place that is a function is refused here, since error_report_text shows it on the "in"
        // line under the message.
        ok = c->place.tag != TAG_UNBOUND && c->place.tag != TAG_NIL && c->place.tag != TAG_FUNCTION &&
             printer.print(c->place, out) == 0;
        break;
      case 'F': {
        std::string text;
        ok = c->class_bits == CLASS_SIMPLE_ERROR && formatted_message(in, c, text);
        if (ok) out += cut_to_width(text, MESSAGE_WIDTH);
        break;
      }
      case 'x':
      case 'X':
        ok = d && d->operand[0].tag != TAG_UNBOUND && printer.print(d->operand[0], out, e == 'x') == 0;
        break;
      case 'y':
      case 'Y':
        ok = d && d->operand[1].tag != TAG_UNBOUND && printer.print(d->operand[1], out, e == 'y') == 0;
        break;
      case 'G':
        ok = d && d->operand[0].tag != TAG_UNBOUND && function_text(in, printer, d->operand[0], out);
        break;
      case 'C':
        ok = d && d->operand[0].tag != TAG_UNBOUND && class_text(printer, d->operand[0], out);
        break;
      case 'D':
        ok = d && d->operand[1].tag != TAG_UNBOUND && class_text(printer, d->operand[1], out);
        break;
      case 'S':
        ok = d && d->storage != nullptr;
        if (ok) out += d->storage;
        break;
      case 'K':
        // The operand must be a non-empty list of classes, written like "(<integer> <cons>)". The
        // first class that cannot be named ends the loop and fails the alternative.
        ok = d && d->operand[1].tag == TAG_CONS;
        if (ok) {
          out += '(';
          for (Value k = d->operand[1]; ok && k.tag == TAG_CONS; k = cdr(k)) {
            // Comparing with the first cell's payload puts a space before every element but the
            // first.
            if (k.payload != d->operand[1].payload) out += ' ';
            ok = class_text(printer, car(k), out);
          }
          out += ')';
        }
        break;
      case 'f':
        // A count below zero means no argument count was recorded. With one, operand 0 is the
        // function that was called, and g and e word the given and expected counts.
        ok = d && d->given >= 0 && function_text(in, printer, d->operand[0], out);
        break;
      case 'g':
        ok = d && d->given >= 0;
        if (ok) out += plural(d->given, "argument");
        break;
      case 'e':
        ok = d && d->given >= 0 && expected_text(d->operand[0], out);
        break;
      case 's':
        ok = d && d->subform.tag != TAG_UNBOUND && printer.print(d->subform, out) == 0;
        break;
      case 'w':
        ok = d && d->what != nullptr;
        if (ok) out += d->what;
        break;
      case 't':
      case 'T':
        ok = d && !d->token.empty();
        if (ok) {
          // Trailing blanks, parentheses, quotes and semicolons are cut from a copy: "foo)"
          // becomes "foo", while ")" alone becomes empty and fails the escape. The lower-case
          // letter adds double quotes, the upper-case one does not.
          std::string token = d->token;
          while (!token.empty() && std::strchr(" \t\r\n()';", token.back())) token.pop_back();
          ok = !token.empty();
          out += e == 't' ? "\"" + token + "\"" : token;
        }
        break;
      case 'u':
        ok = d && d->unclosed != 0;
        // An open string is called by the word; another opener is shown itself in double quotes.
        if (ok) out += d->unclosed == '"' ? std::string("string") : std::string("\"") + d->unclosed + "\"";
        break;
      default:
        // An unknown letter is no failure: the percent sign and the letter are both copied.
        out += '%';
        out += e;
    }
    // out may already hold part of the text at this point, so the caller must throw it away on
    // false.
    if (!ok) return false;
  }
  return true;
}

// The message of condition c: the first alternative of its template that has data.
void condition_message(Interp* in, ReportPrinter& printer, const Condition* c, const ErrorNote* note,
                       std::string& out) {
  const char* t = message_template(c, note);
  if (t) {
    for (;;) {
      const char* bar = std::strchr(t, '|');
      size_t length = bar ? size_t(bar - t) : std::strlen(t);
      // A fresh string for each alternative keeps the partial text of a failed one out of the
      // report.
      std::string text;
      if (expand(in, printer, c, note, t, length, text)) {
        out += text;
        return;
      }
      if (!bar) break;
      t = bar + 1;
    }
  }
  // No row names it: the condition's name in words.
  std::string name = c->name ? string_bytes(c->name) : class_name_of_bits(c->class_bits);
  // Dashes become spaces, so "system-error" would read "system error".
  for (char& ch : name)
    if (ch == '-') ch = ' ';
  out += name;
}

// Searches the whole template, including alternatives that may not be the one chosen. The match is
// case-sensitive, so %F does not count.
bool uses_function_escape(const Condition* c, const ErrorNote* note) {
  const char* t = message_template(c, note);
  return t && std::strstr(t, "%f") != nullptr;
}

struct ReportSettings {
  bool readable = false;
  uint32_t width = REPORT_DEFAULT_WIDTH;
};

}  // namespace

bool readable_reports(Interp* in) { return in->error_note && in->error_note->readable; }

void set_readable_reports(Interp* in, bool readable, uint32_t width) {
  // Without a note the settings stay as they were; vorn_set_error_reports notices this by reading
  // the flag back. Widths below 20 are replaced by the default of 100.
  if (ErrorNote* note = error_note_of(in)) {
    note->readable = readable;
    note->width = width >= 20 ? width : REPORT_DEFAULT_WIDTH;
  }
}

// Builds the first line in a local string and appends to out only once it is complete. Both
// failing returns come before that, so out is unchanged on -1.
int error_report_text(Interp* in, Value reason, const char* prefix, int32_t line, std::string& out) {
  uint32_t width = in->error_note ? in->error_note->width : REPORT_DEFAULT_WIDTH;
  ReportPrinter printer(in);
  if (!printer.ok()) return -1;
  std::string first;
  // Only conditions have a note, and even then it may be null; each use below tests it.
  const ErrorNote* note = reason.tag == TAG_CONDITION ? error_note_for(in, reason) : nullptr;
  if (note && note->details.column > 0) {
    // A reader error: where the bad token starts (or the list or string it left open).
    if (prefix) first += std::string(prefix) + ":";
    first += std::to_string(note->details.line) + ":" + std::to_string(note->details.column) + ": ";
  } else {
    // A violation in code read from a file names the line of the offending part.
    if (note && note->details.line > 0) line = note->details.line;
    if (prefix) {
      first += prefix;
      if (line > 0) first += ":" + std::to_string(line);
      first += ": ";
    }
    first += "error: ";
  }
  // Tested before the condition check below, so that a marker is reported by its name and not as a
  // value that is no condition.
  if (const char* marker = exit_marker_name(reason)) {
    out += first + marker + "\n";
    return 0;
  }
  if (reason.tag != TAG_CONDITION) {
    // Something that is no condition ended the form (a throw that no catch took).
    first += "not a condition: ";
    if (printer.print(reason, first) != 0) return -1;
    out += first + "\n";
    return 0;
  }
  const Condition* c = record_of<Condition>(reason);
  // The operator that signalled, except for the messages of error and cerror.
  if (note && note->details.op && note->details.subform.tag != TAG_UNBOUND) {
    // A recorded operator takes precedence over the primitive; at most one of the two is put
    // before the message.
    first += note->details.op;
    first += ": ";
  } else if (note && note->details.primitive >= 0 && note->details.primitive < PRIMITIVE_COUNT &&
      c->class_bits != CLASS_SIMPLE_ERROR && !(note->details.given >= 0 && uses_function_escape(c, note))) {
    // Left out when an argument count was recorded and the template has %f, because such a message
    // names the function itself and the name would appear twice.
    first += primitive_table[note->details.primitive].name;
    first += ": ";
  }
  condition_message(in, printer, c, note, first);
  out += first + "\n";
  // The function it happened in, and the line of the failing call when that was read
  // from a file and is not the line already shown.
  int32_t call_line = note ? note->details.call_line : 0;
  std::string at = call_line > 0 && call_line != line ? " (line " + std::to_string(call_line) + ")" : "";
  if (c->place.tag == TAG_FUNCTION) {
    std::string name;
    if (printer.function_name(record_of<Closure>(c->place), name) == 0 && !name.empty())
      out += "  in " + name + at + "\n";
    else if (!at.empty())
      out += "  at line " + std::to_string(call_line) + "\n";
  }
  if (note && note->has_backtrace && !note->backtrace.empty()) {
    out += "backtrace:\n";
    // The width covers the whole line, with its indent and frame number, not just the frame's
    // text.
    for (size_t i = 0; i < note->backtrace.size(); ++i)
      out += cut_to_width("  " + std::to_string(i) + ": " + note->backtrace[i], width) + "\n";
    if (note->more_frames > 0) out += "  ... " + std::to_string(note->more_frames) + " more\n";
  }
  return 0;
}

int write_error_report(Interp* in, Value stream, Value reason, const char* prefix, int32_t line, bool fresh_line) {
  uint32_t depth = stack_depth(in);
  // Building the report may allocate, so both values are kept on the value stack until the writing
  // is done.
  if (stack_push(in, stream) != 0 || stack_push(in, reason) != 0) return -1;
  std::string text;
  // The text is complete before anything is written, so a report that cannot be built leaves the
  // stream untouched. Each later step runs only if the ones before it succeeded.
  int status = error_report_text(in, reason, prefix, line, text);
  if (status == 0 && fresh_line) status = write_fresh_line(in, stream);
  if (status == 0) status = write_text(in, stream, text.c_str());
  if (status == 0) status = stream_flush(in, stream);
  stack_set_depth(in, depth);
  return status;
}

}  // namespace vorn

using namespace vorn;

namespace {

// Runs f with the pending condition set aside (and put back afterwards). -1 when env is
// null or nothing is pending.
template <class F>
int with_pending(VniEnv* env, F f) {
  if (!env) return -1;
  Interp* in = env_interp(env);
  LispEntry entry(in);
  if (!exit_pending(in)) return -1;
  // The reason and the thrown value are both read before exit_clear, so that they can be put back
  // at the end.
  Value reason = exit_get(in);
  Value thrown = thrown_value_get(in);
  uint32_t depth = stack_depth(in);
  // While the exit is cleared the reason is no longer held as the pending one, so the value stack
  // keeps it reachable during f.
  int status = stack_push(in, reason);
  exit_clear(in);
  if (status == 0) status = f(in, reason);
  stack_set_depth(in, depth);
  // Done whether or not f succeeded: the host finds the original condition pending again, and an
  // exit that f left behind is replaced by it.
  exit_set(in, reason);
  thrown_value_set(in, thrown);
  return status;
}

}  // namespace

extern "C" int VNI_CDECL vorn_set_error_reports(VniEnv* env, int readable, int width) {
  if (!env) return -1;
  Interp* in = env_interp(env);
  set_readable_reports(in, readable != 0, width > 0 ? uint32_t(width) : REPORT_DEFAULT_WIDTH);
  // Reading the flag back shows whether it was stored. Turning reports on without a note gives -1;
  // turning them off then gives 0, since they count as off already.
  return readable_reports(in) == (readable != 0) ? 0 : -1;
}

// Returns the length of the full report even when the buffer is too small or null, so a host can
// ask for the size first. Nothing pending gives 0, a failure -1.
extern "C" int VNI_CDECL vorn_error_report(VniEnv* env, const char* prefix, char* buffer, int size) {
  if (!env) return -1;
  if (!exit_pending(env_interp(env))) return 0;
  std::string text;
  int status = with_pending(env, [&](Interp* in, Value reason) {
    return error_report_text(in, reason, prefix, in->toplevel_form_line, text);
  });
  if (status != 0) return -1;
  if (buffer && size > 0) {
    // One byte is kept for the terminating zero: with size 4, a text of 10 bytes is cut to 3, and
    // a text of 3 fits whole.
    size_t n = text.size() < size_t(size) ? text.size() : size_t(size) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return int(text.size());
}

// Unlike vorn_error_report, this returns -1 when nothing is pending, which comes straight from
// with_pending.
extern "C" int VNI_CDECL vorn_print_error_report(VniEnv* env, const char* prefix) {
  return with_pending(env, [&](Interp* in, Value reason) {
    return write_error_report(in, current_error_stream(in), reason, prefix, in->toplevel_form_line, true);
  });
}
