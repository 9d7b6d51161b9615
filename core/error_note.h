// What an error report needs beyond the condition: the operator that signalled, the
// argument counts of an arity error, extra values some signallers know (the generic
// function of no-applicable-method, the slot of unbound-slot, ...), the subform and
// line of a violation, and the backtrace. One record per context (Interp::error_note),
// filled on failure paths only: a signaller stores its details as pending just before
// it signals; the signal of a condition that no handler takes attaches them to that
// condition and records the backtrace while the frames still exist. The collector
// marks the values it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;

// How many backtrace lines a report keeps; the rest are counted.
constexpr uint32_t BACKTRACE_LINES = 20;

struct ErrorDetails {
  Value operand[2] = {UNBOUND_VALUE, UNBOUND_VALUE};  // meaning by error kind
  Value subform = UNBOUND_VALUE;                      // the offending part of a violation
  int32_t primitive = -1;  // the primitive that signalled, when known
  int32_t given = -1;      // arguments given to the function of an arity error
  int32_t line = 0;        // source line of the subform, or of a reader error
  int32_t column = 0;      // column of a reader error (from 1), 0 when none
  char unclosed = 0;       // the opener of a list or string the input ended in
  const char* op = nullptr;    // the operator whose form a violation is in ("let")
  const char* what = nullptr;  // what is wrong with the subform ("bad binding")
  std::string token;           // the start of the token a reader error is about
  int32_t call_line = 0;       // source line of the failing call, when read from a file
  // Whether `primitive` is final (named by the signaller, or by the innermost primitive
  // called as a function value that failed), and the call frames at the signal.
  bool primitive_final = false;
  const void* frames = nullptr;
  // For the prepared conditions (storage, stacks): the error code signalled and which
  // storage ran out ("heap", "value stack", "machine stack", ...).
  int32_t code = -1;
  const char* storage = nullptr;
};

struct ErrorNote {
  ErrorDetails pending;
  // The condition the fields below describe (unbound: none yet).
  Value condition = UNBOUND_VALUE;
  ErrorDetails details;
  bool has_backtrace = false;
  std::vector<std::string> backtrace;  // innermost first, at most BACKTRACE_LINES
  uint32_t more_frames = 0;            // frames beyond those lines
  // How the context's loops report (host/report.h).
  bool readable = false;
  uint32_t width = 100;
};

// The context's record, made on first use; null when memory is lacking.
ErrorNote* error_note_of(Interp* in);
void error_note_destroy(Interp* in);

// Pending details for the next signal (failure paths only).
void note_arity(Interp* in, Value function, int32_t given);
void note_operands(Interp* in, Value a, Value b);
// The primitive signalling next, where the machine stack cannot tell it (apply spreading
// its list in a tail call).
void note_primitive(Interp* in, int32_t primitive);
// Called when a call of generic function g failed: a no-applicable-method signalled by
// its dispatch (or by a call-next-method in its methods) that names no generic function
// yet names g, the innermost generic call around the signal. Returns -1.
int note_generic_failed(Interp* in, Value g);
// Called when primitive `primitive`, called as a function value (funcall, apply, the
// mapping functions), failed: when the pending condition was signalled inside it with no
// closure call between, the report names it (the innermost such call wins). Failure
// paths only; returns -1.
int note_primitive_failed(Interp* in, int32_t primitive);
void note_subform(Interp* in, const char* op, const char* what, Value subform, int32_t line);
// What is wrong, in words, for the next error where its condition alone does not say
// it: what the object of a domain error should have been ("the status must be an
// integer from 0 to 255"), the system's reason a stream could not be closed. `what`
// must outlive the report (a literal, or the C library's text for an errno value).
void note_what(Interp* in, const char* what);
// Which storage the next storage or stack error is about, where it is not the default
// (the heap for storage-exhausted and the errors of making objects, the machine stack
// for stack-overflow). Makes nothing on the heap.
void note_storage(Interp* in, const char* storage);
// Where the reader failed (line and column from 1); opener: the "(", double quote or
// "|" of a list, string or quoted name the input ended in, else 0; token: the text
// read of the datum.
void note_position(Interp* in, int32_t line, int32_t column, char opener, const std::string& token);

// Called by the signal of a condition: with no handler to take it (unhandled true) the
// pending details and a backtrace are attached to c; otherwise they are dropped. May
// allocate; exit_state is kept as found.
void note_signal(Interp* in, Value c, bool unhandled);
// The same for the prepared conditions of codes 0..9 (storage and stack exhaustion, the
// system error): the code and the storage; for a stack overflow also a backtrace of
// names only. Nothing is made on the heap.
void note_prepared_signal(Interp* in, Value c, int32_t code);

// Makes the reader position attached to condition c relative to (line, column): line
// `line` becomes line 1, and on it column `column` + 1 becomes column 1.
void note_relative_position(Interp* in, Value c, int32_t line, int32_t column);

// The details attached to condition c, or null when there are none.
const ErrorNote* error_note_for(Interp* in, Value c);

}  // namespace vorn
