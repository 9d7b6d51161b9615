// The per-context record of error details (see error_note.h): pending details, the
// backtrace taken from the call frames at the signal of an unhandled condition, and
// the primitive that signalled, found on the failure path from the machine stack.
#include "core/error_note.h"

#include <pthread.h>
#if defined(__x86_64__)
#include <unwind.h>
#endif

#include <cstring>
#include <new>

#include "builtins/primitives.h"
#include "compiler/assemble.h"
#include "compiler/emit.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "reader/report_printer.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/string.h"
#include "vm/call.h"
#include "vm/handlers.h"

namespace vorn {

namespace {

void mark_error_note(Interp* collector, Interp* context) {
  const ErrorNote* note = context->error_note;
  if (!note) return;
  for (const ErrorDetails* d : {&note->pending, &note->details}) {
    mark_value(collector, d->operand[0]);
    mark_value(collector, d->operand[1]);
    mark_value(collector, d->subform);
  }
  mark_value(collector, note->condition);
}

[[maybe_unused]] const bool marker_registered = (register_context_root_marker(mark_error_note), true);

// ---- the primitive that signalled ------------------------------------------------------------
// Generated code calls a primitive body with a call whose target the bytes before its
// return address name (compiler/emit.h). The innermost return address on the machine
// stack that lies in the code of the running closure, or of a body nested in it, is the return address of the call that
// led to the failure; when that call went straight to a primitive body, that primitive
// signalled. Only failure paths look.

constexpr uint32_t CANDIDATE_LIMIT = 32;

struct CodeRange {
  uintptr_t start;
  uintptr_t end;
  Closure* closure;
};

// What the machine stack tells of the failing call: the primitive it called (or -1) and
// the source line of the call (or 0).
struct FailingCall {
  int32_t primitive = -1;
  int32_t count = -1;  // the argument count given to a counted primitive body
  CodeSite site;
};

// The running closure and the bodies nested in it (kept on their constants lists), which
// run inside its frame. The functions of lambdas it holds are left out (bodies have no
// parameter scope; lambdas do): one of them runs only as the current closure, so what
// a finished call of one (a handler that returned) left on the machine stack is never
// taken for the live call.
uint32_t candidate_ranges(Closure* c, CodeRange* out, uint32_t n, uint32_t limit) {
  if (!c || n >= limit) return n;
  uintptr_t start = reinterpret_cast<uintptr_t>(closure_code(c));
  for (uint32_t i = 0; i < n; ++i)
    if (out[i].start == start) return n;
  out[n++] = CodeRange{start, start + c->code_size, c};
  for (ConsCell* k = c->constants; k != nullptr && n < limit;) {
    Value v = cons_car(k);
    if (v.tag == TAG_FUNCTION && record_of<Closure>(v)->parameters.get() == nullptr)
      n = candidate_ranges(record_of<Closure>(v), out, n, limit);
    Value next = cons_cdr(k);
    k = next.tag == TAG_CONS ? record_of<ConsCell>(next) : nullptr;
  }
  return n;
}

int32_t primitive_of_handler(uintptr_t target) {
  for (int i = 0; i < PRIMITIVE_COUNT; ++i)
    if (reinterpret_cast<uintptr_t>(vm::primitive_handler(i)) == target) return i;
  return fused_handler_primitive(reinterpret_cast<const void*>(target));
}

// The range of the code holding return address r, when the bytes before it are a call
// of a handler; -1 otherwise.
int32_t range_of_return(const CodeRange* ranges, uint32_t n, uintptr_t r) {
  for (uint32_t i = 0; i < n; ++i) {
    if (r < ranges[i].start + SIZE_CALL || r > ranges[i].end) continue;
    if (handler_called_before(r) != 0) return int32_t(i);
  }
  return -1;
}

// The live call into the library from generated code: its return address (0 when none
// was found) and range, and when the call had exactly one immediate, that immediate.
struct LiveCall {
  uintptr_t r = 0;
  int32_t range = -1;
  bool one_immediate = false;
  uint32_t immediate = 0;
};

#if defined(__i386__)
constexpr uint32_t SCAN_WORDS = 4096;

uintptr_t stack_high_end() {
  pthread_attr_t attr;
  uintptr_t high = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) high = reinterpret_cast<uintptr_t>(base) + size;
  pthread_attr_destroy(&attr);
  return high;
}

// Generated code calls a handler with its immediates pushed above two copies of the
// context (the handler's last argument and the copy the code keeps at its frame's top):
// a return address at word w is a live call when some k (0..CALL_STACK_IMMEDIATES)
// immediates are followed by those two copies and no other return address into the code
// lies among them. A return address left behind by an earlier call of the same frame
// sits deeper and has the live one among its would-be immediates, so it fails the test.
__attribute__((noinline, no_sanitize_address)) LiveCall live_call(Interp* in, const CodeRange* ranges, uint32_t n) {
  // Without the stack's bounds nothing is read beyond this frame's own callers.
  uintptr_t high = stack_high_end();
  if (high == 0) return LiveCall{};
  const uintptr_t context = reinterpret_cast<uintptr_t>(in);
  const uintptr_t* base = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  uint32_t words = uint32_t((high - reinterpret_cast<uintptr_t>(base)) / sizeof(uintptr_t));
  if (words > SCAN_WORDS) words = SCAN_WORDS;
  for (uint32_t w = 0; w < words; ++w) {
    int32_t i = range_of_return(ranges, n, base[w]);
    if (i < 0) continue;
    bool live = false;
    uint32_t immediates = 0;
    for (uint32_t k = 0; k <= CALL_STACK_IMMEDIATES && w + k + 2 < words && !live; ++k) {
      if (base[w + k + 1] != context || base[w + k + 2] != context) continue;
      live = true;
      immediates = k;
      for (uint32_t j = 1; j <= k; ++j)
        if (range_of_return(ranges, n, base[w + j]) >= 0) live = false;
    }
    if (!live) continue;
    return LiveCall{base[w], i, immediates == 1, uint32_t(base[w + 1])};
  }
  return LiveCall{};
}
#else
// On x86-64 every routine of the library has unwind tables and generated code has none:
// the unwinder walks the live frames from here, and the first one it cannot unwind is
// the innermost generated code, its address the return address of the live call into
// the library. Stale return addresses in the frames between are never seen. The
// immediates travel in registers; the code before the call holds them.
struct InnermostCode {
  const CodeRange* ranges;
  uint32_t n;
  LiveCall call;
};

_Unwind_Reason_Code visit_frame(_Unwind_Context* context, void* arg) {
  auto* s = static_cast<InnermostCode*>(arg);
  uintptr_t ip = _Unwind_GetIP(context);
  int32_t i = range_of_return(s->ranges, s->n, ip);
  if (i < 0) return _URC_NO_REASON;
  s->call.r = ip;
  s->call.range = i;
  s->call.one_immediate = ip >= s->ranges[i].start + SIZE_ARGS + SIZE_IMM + SIZE_CALL &&
                          one_immediate_before(ip, &s->call.immediate);
  return _URC_END_OF_STACK;
}

__attribute__((noinline)) LiveCall live_call(Interp*, const CodeRange* ranges, uint32_t n) {
  InnermostCode s{ranges, n, LiveCall{}};
  _Unwind_Backtrace(visit_frame, &s);
  return s.call;
}
#endif

FailingCall find_failing_call(Interp* in) {
  FailingCall found;
  CodeRange ranges[CANDIDATE_LIMIT];
  uint32_t n = candidate_ranges(in->current_closure, ranges, 0, CANDIDATE_LIMIT);
  if (n == 0) return found;
  LiveCall call = live_call(in, ranges, n);
  if (call.r == 0 || call.range < 0) return found;
  found.primitive = primitive_of_handler(handler_called_before(call.r));
  // A counted body's one immediate is the argument count.
  if (found.primitive >= 0 && found.primitive < PRIMITIVE_COUNT && call.one_immediate &&
      !primitive_is_fixed(primitive_table[found.primitive]))
    found.count = int32_t(call.immediate);
  found.site = code_line_find(in, ranges[call.range].closure, uint32_t(call.r - ranges[call.range].start));
  if (found.site.primitive >= 0 && found.site.given < 0) found.primitive = found.site.primitive;
  return found;
}

// Whether c is a condition made by the row of code (by its name).
bool is_condition_of(Value c, ErrorCode code) {
  if (c.tag != TAG_CONDITION) return false;
  const Condition* k = record_of<Condition>(c);
  return k->name && std::strcmp(string_bytes(k->name), error_table[code].name) == 0;
}

bool count_fits(const PrimitiveRow& row, int32_t count) {
  return count >= row.min_args && (row.max_args == ARITY_UNBOUNDED || count <= row.max_args);
}

// ---- the backtrace ---------------------------------------------------------------------------

// One line: the function's name and its arguments, (first-of 5).
int frame_line(ReportPrinter& printer, Interp* in, Closure* c, uint32_t top, std::string& line) {
  line += '(';
  if (printer.call_head(c, line) != 0) return -1;
  uint32_t r = uint32_t(closure_parameter_count(c));
  if (r > top) r = top;
  for (uint32_t i = 0; i < r; ++i) {
    Value v = *stack_slot(in, top - r + 1 + i);
    if (i + 1 == r && closure_has_rest(c) && (v.tag == TAG_CONS || v.tag == TAG_NIL)) {
      // The rest list shows as the arguments it gathered.
      std::string rest;
      if (v.tag == TAG_CONS && printer.print(v, rest) != 0) return -1;
      if (rest.size() >= 2) line += ' ' + rest.substr(1, rest.size() - 2);
      continue;
    }
    line += ' ';
    if (printer.print(v, line) != 0) return -1;
  }
  line += ')';
  return 0;
}

bool is_toplevel(Interp* in, Closure* c) {
  FunctionName name;
  return function_name_get(in, c, &name) && name.kind == FUNCTION_TOPLEVEL;
}

// Walks the frames innermost first: the callee of the innermost frame is the running
// closure, the callee of each outer frame is the caller saved by the frame inside it.
template <class Visit>
void each_frame(Interp* in, Visit visit) {
  Closure* callee = in->current_closure;
  for (const CallFrame* f = in->call_frames; f != nullptr && callee != nullptr; f = f->previous) {
    visit(callee, f->arguments_top);
    callee = f->closure;
  }
}

// printer null: names only, with nothing made on the heap (a stack overflow).
void record_backtrace(Interp* in, ErrorNote* note, ReportPrinter* printer) {
  note->backtrace.clear();
  note->more_frames = 0;
  note->has_backtrace = true;
  each_frame(in, [&](Closure* c, uint32_t top) {
    if (is_toplevel(in, c)) return;
    if (note->backtrace.size() >= BACKTRACE_LINES) {
      ++note->more_frames;
      return;
    }
    std::string line;
    if (printer) {
      if (frame_line(*printer, in, c, top, line) != 0) line.clear();
    } else {
      FunctionName name;
      line = function_name_get(in, c, &name) ? name.text : "an anonymous function";
    }
    if (!line.empty()) note->backtrace.push_back(line);
  });
}

}  // namespace

ErrorNote* error_note_of(Interp* in) {
  if (!in->error_note) in->error_note = new (std::nothrow) ErrorNote;
  return in->error_note;
}

void error_note_destroy(Interp* in) {
  delete in->error_note;
  in->error_note = nullptr;
}

void note_arity(Interp* in, Value function, int32_t given) {
  if (ErrorNote* note = error_note_of(in)) {
    note->pending.operand[0] = function;
    note->pending.given = given;
  }
}

void note_operands(Interp* in, Value a, Value b) {
  if (ErrorNote* note = error_note_of(in)) {
    note->pending.operand[0] = a;
    note->pending.operand[1] = b;
  }
}

void note_primitive(Interp* in, int32_t primitive) {
  if (ErrorNote* note = error_note_of(in)) {
    note->pending.primitive = primitive;
    note->pending.primitive_final = true;
  }
}

int note_primitive_failed(Interp* in, int32_t primitive) {
  ErrorNote* note = in->error_note;
  if (note && !note->details.primitive_final && note->details.frames == in->call_frames &&
      exit_pending(in) && value_same(note->condition, exit_get(in))) {
    note->details.primitive = primitive;
    note->details.primitive_final = true;
  }
  return -1;
}

int note_generic_failed(Interp* in, Value g) {
  ErrorNote* note = in->error_note;
  if (note && note->details.operand[0].tag == TAG_UNBOUND && exit_pending(in) &&
      value_same(note->condition, exit_get(in)) && is_condition_of(note->condition, ERR_NO_APPLICABLE_METHOD))
    note->details.operand[0] = g;
  return -1;
}

void note_subform(Interp* in, const char* op, const char* what, Value subform, int32_t line) {
  if (ErrorNote* note = error_note_of(in)) {
    note->pending.op = op;
    note->pending.what = what;
    note->pending.subform = subform;
    note->pending.line = line;
  }
}

void note_position(Interp* in, int32_t line, int32_t column, char opener, const std::string& token) {
  if (ErrorNote* note = error_note_of(in)) {
    note->pending.token = token;
    note->pending.line = line;
    note->pending.column = column;
    note->pending.unclosed = opener;
  }
}

void note_signal(Interp* in, Value c, bool unhandled) {
  ErrorNote* note = in->error_note;
  if (!unhandled) {
    if (note) note->pending = ErrorDetails{};
    return;
  }
  if (!(note = error_note_of(in))) return;
  note->details = note->pending;
  note->pending = ErrorDetails{};
  note->condition = c;
  note->details.frames = in->call_frames;
  FailingCall call = find_failing_call(in);
  if (note->details.primitive < 0) note->details.primitive = call.primitive;
  note->details.call_line = call.site.line;
  if (call.site.given >= 0 && note->details.given < 0) {
    // A primitive called with the wrong count, found when the call was compiled.
    note->details.operand[0] = make_primitive(uint32_t(call.site.primitive));
    note->details.given = call.site.given;
  } else if (call.count >= 0 && note->details.given < 0 && is_condition_of(c, ERR_ARITY_ERROR) &&
             !count_fits(primitive_table[call.primitive], call.count)) {
    // A counted body refused the count it was called with.
    note->details.operand[0] = make_primitive(uint32_t(call.primitive));
    note->details.given = call.count;
  }
  ReportPrinter printer(in);
  record_backtrace(in, note, printer.ok() ? &printer : nullptr);
}

void note_what(Interp* in, const char* what) {
  if (ErrorNote* note = error_note_of(in)) note->pending.what = what;
}

void note_storage(Interp* in, const char* storage) {
  if (ErrorNote* note = error_note_of(in)) note->pending.storage = storage;
}

void note_prepared_signal(Interp* in, Value c, int32_t code) {
  ErrorNote* note = in->error_note;
  if (!note && !(note = error_note_of(in))) return;
  bool stack = code == ERR_STACK_OVERFLOW || code == ERR_STACK_UNDERFLOW;
  const char* storage = note->pending.storage;
  if (!storage && code != ERR_SYSTEM_ERROR) storage = stack ? "machine stack" : "heap";
  note->details = ErrorDetails{};
  note->details.primitive_final = true;  // storage runs out wherever it runs out
  note->details.code = code;
  note->details.storage = storage;
  note->pending = ErrorDetails{};
  note->condition = c;
  // With the heap or memory exhausted nothing more is made; a stack overflow keeps
  // the names of the calls that nested.
  if (stack) record_backtrace(in, note, nullptr);
  else note->has_backtrace = false;
}

void note_relative_position(Interp* in, Value c, int32_t line, int32_t column) {
  ErrorNote* note = in->error_note;
  if (!note || !value_same(note->condition, c) || note->details.column <= 0 || note->details.line < line) return;
  note->details.line -= line - 1;
  if (note->details.line == 1 && note->details.column > column) note->details.column -= column;
}

const ErrorNote* error_note_for(Interp* in, Value c) {
  const ErrorNote* note = in->error_note;
  if (!note || !value_same(note->condition, c)) return nullptr;
  return note;
}

}  // namespace vorn
