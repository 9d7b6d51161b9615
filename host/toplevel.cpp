// The outermost control: evaluating one top-level form (definitions go to their
// executors, everything else is compiled and run), loading a stream's forms, the
// interactive loop and the file runner. Relies on the reader and printer, the compiler
// and the closure call of the virtual machine.
#include "host/toplevel.h"

#include <cstdlib>
#include <cstring>

#include "builtins/apropos.h"
#include "compiler/compiler.h"
#include "compiler/translate.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "host/definitions.h"
#include "host/embed.h"
#include "host/report.h"
#include "reader/format.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/closure.h"
#include "types/condition.h"
#include "core/class_bits.h"
#include "types/intern.h"
#include "types/standard_streams.h"
#include "types/stream.h"
#include "types/symbol.h"
#include "vm/call.h"
#include "vm/dynamic.h"

namespace vorn {

namespace {

// Saves a context field for one scope and puts it back on every way out.
template <class T>
class Restore {
 public:
  explicit Restore(T& field) : field_(field), saved_(field) {}
  ~Restore() { field_ = saved_; }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  T& field_;
  T saved_;
};

// The function binding of a symbol in the lookup package, or unbound.
[[nodiscard]] int function_binding(Interp* in, Value op, Value* out) {
  *out = UNBOUND_VALUE;
  if (op.tag != TAG_SYMBOL) {
    *out = op;
    return 0;
  }
  Package* package = lookup_package(in);
  BindList* list;
  if (resolve_symbol(in, package, record_of<Symbol>(op), &list) != 0) return -1;
  if (Bind* b = bind_lookup(list, NS_FUNCTION, package)) *out = bind_get(b, NS_FUNCTION);
  return 0;
}

// Compiles the form as the body of a function of no parameters and runs it.
[[nodiscard]] int compile_and_run(Interp* in, Value form, Value* out) {
  uint32_t depth = stack_depth(in);
  Value function;
  if (stack_push(in, form) != 0) return -1;
  if (compile_toplevel_form(in, form, &function) != 0) return -1;
  if (stack_push(in, function) != 0) return -1;
  int status = call_closure(in, record_of<Closure>(function), nullptr, out);
  stack_set_depth(in, depth);
  return status;
}

// A symbol, a backquote cell or a self-evaluating object.
[[nodiscard]] int eval_atom(Interp* in, Value form, Value* out) {
  switch (form.tag) {
    case TAG_SYMBOL:
      return symbol_global_value(in, record_of<Symbol>(form), NS_VARIABLE, out);
    case TAG_QUASIQUOTE:
      return compile_and_run(in, form, out);
    default:
      *out = form;
      return 0;
  }
}

[[nodiscard]] int eval_form(Interp* in, Value form, bool toplevel, Value* out) {
  if (form.tag != TAG_CONS) return eval_atom(in, form, out);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, form) != 0) return -1;
  uint32_t form_slot = stack_depth(in);
  int status;
  for (;;) {
    Value form_now = *stack_slot(in, form_slot);
    Value op = car(form_now);
    Value function;
    if ((status = function_binding(in, op, &function)) != 0) break;
    if (is_macro(function)) {
      Value expansion;
      if ((status = expand_macro(in, function, cdr(form_now), &expansion)) != 0) break;
      if (expansion.tag != TAG_CONS) {
        status = eval_atom(in, expansion, out);
        break;
      }
      *stack_slot(in, form_slot) = expansion;
      continue;
    }
    int executor = toplevel ? executor_for(op, function) : -1;
    if (executor >= 0)
      status = run_executor(in, executor, form_now, out);
    else
      status = compile_and_run(in, form_now, out);
    break;
  }
  stack_set_depth(in, depth);
  return status;
}

// Skips white space and line comments, so that the stream's line is the line on which
// the next form starts. Stops quietly at the end of the stream; -1 only when a wait for
// more input was interrupted (EXIT_INTERRUPT pending).
[[nodiscard]] int skip_to_next_form(Interp* in, Value stream) {
  Restore<uint32_t> quiet(in->eos_quiet);
  in->eos_quiet = 1;
  for (;;) {
    uint8_t c;
    if (peek_char(in, stream, &c) != 0) break;
    if (c == ';') {
      while (read_char(in, stream, &c) == 0 && c != '\n') {
      }
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return 0;
    if (read_char(in, stream, &c) != 0) break;
  }
  if (exit_is_interrupt(in)) return -1;
  exit_clear(in);
  return 0;
}

// Reads one datum with the end of the stream before it reported quietly: 1 when the
// stream ended, 0 with the datum, -1 on any other failure.
[[nodiscard]] int read_form_or_end(Interp* in, Value stream, Value* out) {
  int status;
  {
    Restore<uint32_t> quiet(in->eos_quiet);
    in->eos_quiet = 1;
    status = read_datum(in, stream, out);
  }
  if (status == 0) return 0;
  if (exit_is_end_of_stream(in)) {
    exit_clear(in);
    return 1;
  }
  return -1;
}

[[nodiscard]] int write_control(Interp* in, Value stream, const char* text) {
  return format_to_stream(in, stream, text, NIL_VALUE);
}

// Evaluates a form read by an interactive loop and prints its value and a fresh line.
[[nodiscard]] int evaluate_and_print(Interp* in, Value form) {
  Value value;
  if (stack_push(in, form) != 0 || eval_toplevel(in, form, &value) != 0) return -1;
  if (stack_push(in, value) != 0) return -1;
  Value output = current_output_stream(in);
  if (print_object_locked(in, output, value) != 0) return -1;
  return write_fresh_line(in, output);
}

// What an interactive loop does when a form failed: "; user-interrupt" for an interrupt,
// else the printed reason. 0, or -1 when the report cannot be written.
[[nodiscard]] int report_failure(Interp* in) {
  // A failure that left no reason is still reported as an error, never as the empty
  // exit state's marker.
  if (!exit_pending(in)) (void)signal_error(in, ERR_SYSTEM_ERROR);
  Value reason = exit_get(in);
  Value output = current_output_stream(in);
  toplevel_reset(in);
  if (value_same(reason, EXIT_INTERRUPT)) {
    interrupt_flag_clear();
    return write_control(in, output, "; user-interrupt~%");
  }
  if (const char* marker = exit_marker_name(reason)) {
    if (write_text(in, output, marker) != 0) return -1;
    return write_fresh_line(in, output);
  }
  if (readable_reports(in)) return write_error_report(in, output, reason, nullptr, 0, false);
  if (stack_push(in, reason) != 0) return -1;
  if (print_object_locked(in, output, reason) != 0) return -1;
  return write_fresh_line(in, output);
}

// Writes "; user-interrupt" for an interrupt that belongs to no form and clears it;
// the form read meanwhile stays on the value stack. 0, or -1 when writing failed.
[[nodiscard]] int report_idle_interrupt(Interp* in, Value form) {
  interrupt_flag_clear();
  if (stack_push(in, form) != 0) return -1;
  Value output = current_output_stream(in);
  int status = write_control(in, output, "; user-interrupt~%");
  stack_pop(in);
  return status;
}

}  // namespace

void toplevel_reset(Interp* in) {
  exit_clear(in);
  thrown_value_clear(in);
  stack_set_depth(in, 0);
  in->catch_list = NIL_VALUE;
  in->handler_list = NIL_VALUE;
  dynamic_reset(in);
  in->input_overrides = NIL_VALUE;
  in->output_overrides = NIL_VALUE;
  in->error_overrides = NIL_VALUE;
  in->current_env = nullptr;
  in->current_closure = nullptr;
  in->call_depth = 0;
  in->eos_quiet = 0;
}

int eval_toplevel(Interp* in, Value form, Value* out) { return eval_form(in, form, true, out); }

int eval_subform(Interp* in, Value form, Value* out) { return eval_form(in, form, false, out); }

int load_stream(Interp* in, Value stream, Value* out) {
  if (env_stack_push(in, stream) != 0) return -1;
  Restore<Package*> package(in->current_package);
  Restore<uint32_t> quiet(in->eos_quiet);
  // The result so far lives in a stack slot, above which every form runs.
  if (stack_push(in, NIL_VALUE) != 0) {
    env_stack_pop(in);
    return -1;
  }
  uint32_t result_slot = stack_depth(in);
  int status = 0;
  for (;;) {
    stack_set_depth(in, result_slot);
    Value form;
    int read = read_form_or_end(in, stream, &form);
    if (read == 1) break;
    if (read < 0) {
      status = -1;
      break;
    }
    Value value;
    if (eval_toplevel(in, form, &value) != 0) {
      status = -1;
      break;
    }
    *stack_slot(in, result_slot) = value;
  }
  *out = *stack_slot(in, result_slot);
  stack_set_depth(in, result_slot - 1);
  env_stack_pop(in);
  return status;
}

int toplevel_loop(Interp* in) {
  for (;;) {
    toplevel_reset(in);
    Value output = current_output_stream(in);
    Value input = current_input_stream(in);
    Value form;
    int status = print_current_package_path(in, output);
    if (status == 0) status = write_control(in, output, " > ");
    if (status == 0) status = stream_flush(in, output);
    if (status == 0) {
      int read = read_form_or_end(in, input, &form);
      if (read == 1) {
        exit_clear(in);
        (void)write_fresh_line(in, output);
        (void)stream_flush(in, output);
        return 0;
      }
      status = read;
    }
    // An interrupt that came while no form ran (the form was read from input already
    // at hand) is reported now; it does not cancel the form.
    if (status == 0 && interrupt_flag_get()) status = report_idle_interrupt(in, form);
    if (status == 0) status = evaluate_and_print(in, form);
    // Output that cannot be written ends the session: nobody sees the replies.
    if (stream_failed(current_output_stream(in))) return -1;
    if (status == 0) continue;
    bool interrupted = exit_is_interrupt(in);
    if (report_failure(in) != 0) return -1;
    if (interrupted) continue;
    // After an error report, the rest of the line it came from is dropped.
    Value line;
    int read;
    {
      Restore<uint32_t> quiet(in->eos_quiet);
      in->eos_quiet = 1;
      read = read_line(in, current_input_stream(in), &line);
    }
    if (read != 0) {
      if (exit_is_interrupt(in)) {
        if (report_failure(in) != 0) return -1;
        continue;
      }
      if (!exit_is_end_of_stream(in)) return -1;
      exit_clear(in);
      (void)stream_flush(in, current_output_stream(in));
      return 0;
    }
  }
}

namespace {

// The text typed so far and not yet read: a growable buffer outside the heap.
class PendingInput {
 public:
  ~PendingInput() { std::free(text_); }
  bool append_line(const char* line) {
    size_t n = std::strlen(line);
    if (!reserve(length_ + n + 2)) return false;
    std::memcpy(text_ + length_, line, n);
    length_ += n;
    text_[length_++] = '\n';
    text_[length_] = 0;
    return true;
  }
  void drop_front(size_t n) {
    if (!text_) return;
    if (n >= length_) n = length_;
    std::memmove(text_, text_ + n, length_ - n);
    length_ -= n;
    if (text_) text_[length_] = 0;
  }
  void clear() { drop_front(length_); }
  bool blank() const {
    for (size_t i = 0; i < length_; ++i)
      if (text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\n' && text_[i] != '\r') return false;
    return true;
  }
  const char* text() const { return text_ ? text_ : ""; }
  size_t length() const { return length_; }

 private:
  bool reserve(size_t n) {
    if (n <= capacity_) return true;
    size_t capacity = capacity_ ? capacity_ * 2 : 256;
    while (capacity < n) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(text_, capacity));
    if (!grown) return false;
    text_ = grown;
    capacity_ = capacity;
    return true;
  }
  char* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

bool is_end_of_stream_condition(Value v) {
  if (v.tag != TAG_CONDITION) return false;
  const Condition* c = record_of<Condition>(v);
  return c->class_bits == CLASS_STREAM_ERROR && c->name && std::strcmp(string_bytes(c->name), "end-of-stream") == 0;
}

// The prompt: the current package's path and " > ", as C text (malloc'd).
char* prompt_text(Interp* in) {
  uint32_t depth = stack_depth(in);
  Value stream, text;
  char* result = nullptr;
  if (make_output_string_stream(in, &stream) == 0 && stack_push(in, stream) == 0 &&
      print_current_package_path(in, stream) == 0 && write_text(in, stream, " > ") == 0 &&
      get_output_stream_string(in, stream, &text) == 0)
    result = strdup(string_bytes(record_of<StringObject>(text)));
  stack_set_depth(in, depth);
  exit_clear(in);
  return result ? result : strdup(" > ");
}

enum class Got { FORM, END, ERROR, INTERRUPT, UNFINISHED };

// One line from the host's reader, appended to pending: FORM for a line, END at the
// end of input, INTERRUPT when the reader gave up at an interrupt, ERROR when the line
// could not be kept.
Got fetch_line(Interp* in, VornLineReader reader, void* data, bool continuation, PendingInput& pending) {
  char* prompt = continuation ? strdup("") : prompt_text(in);
  char* line;
  {
    OutsideLisp outside(in);
    line = reader(data, prompt ? prompt : "");
  }
  std::free(prompt);
  if (!line) {
    if (!interrupt_flag_get()) return Got::END;
    interrupt_flag_clear();
    return Got::INTERRUPT;
  }
  bool ok = pending.append_line(line);
  std::free(line);
  // An interrupt while the user was typing belongs to no form.
  interrupt_flag_clear();
  return ok ? Got::FORM : Got::ERROR;
}

// The report for a form left open when the input ended: what the reader signals for
// the unfinished text read to its end (end-of-stream). Returns -1 with it pending.
[[nodiscard]] int signal_unfinished(Interp* in, const PendingInput& pending) {
  Value stream, form;
  if (make_input_string_stream(in, pending.text(), uint32_t(pending.length()), &stream) != 0) return -1;
  if (stack_push(in, stream) != 0) return -1;
  Restore<uint32_t> quiet(in->eos_quiet);
  in->eos_quiet = 0;
  if (read_datum(in, stream, &form) == 0) exit_clear(in);
  if (!exit_pending(in)) return signal_stream_error(in, ERR_END_OF_STREAM, stream);
  return -1;
}

// Reads the next complete datum of the typed text, asking for more lines while the
// datum is unfinished.
Got next_form(Interp* in, VornLineReader reader, void* data, PendingInput& pending, Value* form) {
  bool continuation = false;
  for (;;) {
    if (pending.blank()) {
      pending.clear();
      continuation = false;
    }
    if (pending.length() == 0 || continuation) {
      Got got = fetch_line(in, reader, data, continuation, pending);
      if (got == Got::END && continuation) return Got::UNFINISHED;
      if (got != Got::FORM) return got;
    }
    uint32_t depth = stack_depth(in);
    Value stream;
    if (make_input_string_stream(in, pending.text(), uint32_t(pending.length()), &stream) != 0) return Got::ERROR;
    if (stack_push(in, stream) != 0) return Got::ERROR;
    int read = read_form_or_end(in, stream, form);
    if (read == 0) {
      pending.drop_front(record_of<StringStream>(stream)->buffer.get()->position);
      stack_set_depth(in, depth);
      return Got::FORM;
    }
    stack_set_depth(in, depth);
    if (read == 1) {  // nothing but blanks and comments
      pending.clear();
      continue;
    }
    if (!is_end_of_stream_condition(exit_get(in))) return Got::ERROR;
    exit_clear(in);
    continuation = true;
  }
}

}  // namespace

int toplevel_line_loop(Interp* in, VornLineReader reader, void* data) {
  PendingInput pending;
  for (;;) {
    toplevel_reset(in);
    Value form;
    Got got = next_form(in, reader, data, pending, &form);
    if (got == Got::END) {
      exit_clear(in);
      return 0;
    }
    int status;
    if (got == Got::FORM) {
      status = evaluate_and_print(in, form);
    } else if (got == Got::INTERRUPT) {
      exit_set_interrupt(in);
      status = -1;
    } else if (got == Got::UNFINISHED) {
      status = signal_unfinished(in, pending);
    } else {
      status = -1;
    }
    if (status != 0 && !exit_pending(in)) (void)signal_error(in, ERR_SYSTEM_ERROR);
    // The terminal echoed the Ctrl-C that stopped the form where the cursor was.
    if (status != 0 && got == Got::FORM && exit_is_interrupt(in))
      (void)write_control(in, current_output_stream(in), "~%");
    if (status == 0) status = stream_flush(in, current_output_stream(in));
    if (stream_failed(current_output_stream(in))) return -1;
    if (status == 0) continue;
    if (report_failure(in) != 0) return -1;
    (void)stream_flush(in, current_output_stream(in));
    // The rest of the line the failure came from is dropped.
    pending.clear();
  }
}

int toplevel_file(Interp* in, const char* path) {
  toplevel_reset(in);
  in->toplevel_form_line = 0;
  StringObject* name;
  if (intern_string(in, path, &name) != 0) return -1;
  Value stream;
  if (stack_push(in, string_value(name)) != 0) return -1;
  if (open_file_stream(in, STREAM_INPUT, string_value(name), &stream) != 0) return -1;
  if (env_stack_push(in, stream) != 0) return -1;
  int status = 0;
  for (;;) {
    toplevel_reset(in);
    if (skip_to_next_form(in, stream) != 0) {
      status = 1;
      break;
    }
    in->toplevel_form_line = int32_t(stream_line(stream)) + 1;
    Value form, value;
    int read = read_form_or_end(in, stream, &form);
    if (read == 1) break;
    if (read < 0 || eval_toplevel(in, form, &value) != 0) {
      status = 1;
      break;
    }
  }
  // Closing must not disturb the condition that stopped the run.
  Value reason = exit_get(in);
  Value thrown = thrown_value_get(in);
  exit_clear(in);
  (void)stream_close(in, stream);
  exit_set(in, reason);
  thrown_value_set(in, thrown);
  env_stack_pop(in);
  return status;
}

}  // namespace vorn

using namespace vorn;

extern "C" int VNI_STDCALL vorn_interpreter_line_loop(VniEnv* env, VornLineReader reader, void* data) {
  if (!env || !reader) return -1;
  Interp* in = env_interp(env);
  LispEntry entry(in);
  return toplevel_line_loop(in, reader, data);
}

extern "C" int VNI_CDECL vorn_print_pending(VniEnv* env, const char* prefix) {
  if (!env) return -1;
  Interp* in = env_interp(env);
  LispEntry entry(in);
  if (!exit_pending(in)) return -1;
  Value reason = exit_get(in);
  Value thrown = thrown_value_get(in);
  exit_clear(in);
  uint32_t depth = stack_depth(in);
  Value stream = current_error_stream(in);
  int status = stack_push(in, reason);
  if (status == 0 && prefix) {
    status = write_text(in, stream, prefix);
    if (status == 0 && in->toplevel_form_line > 0) {
      status = write_text(in, stream, ":");
      if (status == 0) status = write_integer_radix(in, stream, in->toplevel_form_line, 10);
    }
    if (status == 0) status = write_text(in, stream, ": ");
  }
  if (status == 0) {
    if (const char* marker = exit_marker_name(reason))
      status = write_text(in, stream, marker);
    else
      status = print_object_locked(in, stream, reason);
  }
  if (status == 0) status = write_fresh_line(in, stream);
  if (status == 0) status = stream_flush(in, stream);
  stack_set_depth(in, depth);
  exit_set(in, reason);
  thrown_value_set(in, thrown);
  return status == 0 ? 0 : -1;
}

extern "C" int VNI_CDECL vorn_finish_output(const char* prefix, int status) {
  return finish_standard_output(prefix, status);
}

extern "C" int VNI_CDECL vorn_wait_input(int fd) { return wait_readable(fd); }

extern "C" char** VNI_CDECL vorn_visible_names(VniEnv* env, const char* prefix) {
  Interp* in = env_interp(env);
  LispEntry entry(in);
  return visible_names_with_prefix(lookup_package(in), prefix ? prefix : "");
}
