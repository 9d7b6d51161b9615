// The stream and file primitives: predicates, the standard streams, opening and
// closing, string streams, the read primitives with their end-of-stream protocol, bytes,
// and file positions. Relies on the stream records (types/stream.h) and the reader.
#include <sys/stat.h>

#include <cstdio>

#include "builtins/primitives.h"
#include "builtins/support.h"
#include "reader/reader.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

namespace {

// The one element class the file primitives accept: open_file supplies it when the argument is
// left out, and both open_file and prim_file_length refuse any other integer with a domain-error.
constexpr int32_t ELEMENT_CLASS_CHARACTER = 8;

// The stream test comes first, so the flags are asked only of streams and any other value simply
// answers false.
bool has_flag(Value v, uint32_t flag) { return value_is_stream(v) && (stream_flags(v) & flag) != 0; }

// A stream with the direction flag that is not closed; the direction's own error
// otherwise, and domain-error <stream> for a value that is no stream at all.
[[nodiscard]] int check_open_stream(Interp* in, Value v, uint32_t direction) {
  return stream_check_open(in, v, direction);
}

// The signal's own result is dropped and -1 given in every case, so a caller can return this call
// directly.
[[nodiscard]] int stream_error(Interp* in, ErrorCode code, Value stream) {
  (void)signal_stream_error(in, code, stream);
  return -1;
}

// Serves the one-argument tests. The sole argument sits at the current depth, so that depth is
// also the base and the answer overwrites the argument. The test must cope with a value of any
// type, since nothing is checked here.
[[nodiscard]] int predicate(Interp* in, bool (*test)(Value)) {
  Value v = stack_top(in);
  return return_at(in, stack_depth(in), truth_value(in, test(v)));
}

// (open-*-file filename [element-class])
[[nodiscard]] int open_file(Interp* in, uint32_t count, uint32_t direction) {
  // The count is checked before it is used to find the base, so the slots read below are known to
  // be this call's arguments.
  if (count < 1 || count > 2) return fail_arity(in);
  uint32_t base = args_base(in, count);
  // The base has to be taken before this push, because args_base counts back from the current
  // depth. With one argument at depth 10 the base is 10, the default lands at 11, and base + 1
  // names the element class whether or not it was given.
  if (push_defaults(in, count, 2, make_integer(ELEMENT_CLASS_CHARACTER)) != 0) return -1;
  Value name = arg_at(in, base);
  Value element_class = arg_at(in, base + 1);
  if (name.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, name);
  // The tag is tested before integer_of. A wrong integer gets the same domain-error as a value
  // that is no integer.
  if (element_class.tag != TAG_INTEGER || integer_of(element_class) != ELEMENT_CLASS_CHARACTER)
    return fail_domain(in, CLASS_INTEGER, element_class);
  Value stream;
  // The filename stays in its slot while the stream is being made; only the return below replaces
  // it.
  if (open_file_stream(in, direction, name, &stream) != 0) return -1;
  return return_at(in, base, stream);
}

// The five read primitives share this: ([input-stream [eos-error-p [eos-value]]]).
using Reading = int (*)(Interp* in, Value stream, Value* out);

// Fills in the missing arguments, runs the given reading once and turns an end of stream into the
// eos-value where the reading reports it as an exit. The result goes to the first argument's slot,
// or to the slot just above the old top when there were no arguments.
[[nodiscard]] int read_primitive(Interp* in, uint32_t count, Reading read) {
  if (count > 3) return fail_arity(in);
  // For no arguments this is the first free slot: at depth 10 the base is 11 and the three
  // defaults land at 11, 12 and 13. With two arguments the base is 9 and only the eos-value is
  // pushed, at 11.
  uint32_t base = stack_depth(in) + 1 - count;
  // The three tests run in argument order and each pushes at most one value, so every default
  // lands in its own position. A missing eos-error-p becomes true and a missing eos-value nil.
  if (count < 1 && stack_push(in, current_input_stream(in)) != 0) return -1;
  if (count < 2 && stack_push(in, predefined_symbol_value(PSYM_T)) != 0) return -1;
  if (count < 3 && stack_push(in, NIL_VALUE) != 0) return -1;
  Value stream = arg_at(in, base);
  // The current input stream may be unbound. It is turned into nil so that the check below reports
  // an ordinary value that is no stream.
  if (stream.tag == TAG_UNBOUND) stream = NIL_VALUE;
  // The stream is checked before eos_quiet changes, so a failed check leaves it alone.
  if (check_open_stream(in, stream, STREAM_INPUT) != 0) return -1;
  bool quiet = arg_at(in, base + 1).tag == TAG_NIL;
  // The setting belongs to the interpreter, not to this call, so the previous value is put back
  // after the reading, on success and failure alike, before the status is examined.
  uint32_t saved = in->eos_quiet;
  in->eos_quiet = quiet ? 1 : 0;
  Value result;
  int status = read(in, stream, &result);
  in->eos_quiet = saved;
  if (status != 0) {
    // Interrupts and other errors pass through with their exit state untouched. The quiet flag is
    // not tested again: the exit state alone decides whether the eos-value applies.
    if (!exit_is_end_of_stream(in)) return -1;
    // The pending exit must go, since the primitive is about to report success.
    exit_clear(in);
    result = arg_at(in, base + 2);
  }
  return return_at(in, base, result);
}

int read_a_datum(Interp* in, Value stream, Value* out) { return read_datum(in, stream, out); }
// The read_a_ and peek_a_ functions give the different readers the one signature read_primitive
// expects; out is written only on success here.
int read_a_char(Interp* in, Value stream, Value* out) {
  uint8_t c;
  if (read_char(in, stream, &c) != 0) return -1;
  *out = make_character(c);
  return 0;
}
int peek_a_char(Interp* in, Value stream, Value* out) {
  uint8_t c;
  if (peek_char(in, stream, &c) != 0) return -1;
  *out = make_character(c);
  return 0;
}
int read_a_line(Interp* in, Value stream, Value* out) { return read_line(in, stream, out); }
// Reads through read_char like read_a_char but gives the code as an integer: the character A
// yields 65. The unsigned type keeps the result within 0 to 255.
int read_a_byte(Interp* in, Value stream, Value* out) {
  uint8_t c;
  if (read_char(in, stream, &c) != 0) return -1;
  *out = make_integer(c);
  return 0;
}

// These primitives take no arguments, so the result is pushed, and a failed push is the
// primitive's failure. An unbound stream is shown to the program as nil.
[[nodiscard]] int standard_stream(Interp* in, Value stream) {
  return return_pushed(in, stream.tag == TAG_UNBOUND ? NIL_VALUE : stream);
}

}  // namespace

// ---- predicates -------------------------------------------------------------------------

int VORN_STDCALL prim_streamp(Interp* in) {
  return predicate(in, [](Value v) { return value_is_stream(v); });
}
int VORN_STDCALL prim_open_stream_p(Interp* in) {
  return predicate(in, [](Value v) { return value_is_stream(v) && !(stream_flags(v) & STREAM_CLOSED); });
}
int VORN_STDCALL prim_input_stream_p(Interp* in) {
  // Only the direction flag counts in this test and the next; the closed flag is not consulted.
  return predicate(in, [](Value v) { return has_flag(v, STREAM_INPUT); });
}
int VORN_STDCALL prim_output_stream_p(Interp* in) {
  return predicate(in, [](Value v) { return has_flag(v, STREAM_OUTPUT); });
}

// Ready means here that the stream is not locked; no input is read to find out.
int VORN_STDCALL prim_stream_ready_p(Interp* in) {
  Value v = stack_top(in);
  if (check_open_stream(in, v, STREAM_INPUT) != 0) return -1;
  return return_at(in, stack_depth(in), truth_value(in, !stream_is_locked(v)));
}

// ---- the standard streams ------------------------------------------------------------------

int VORN_STDCALL prim_standard_input(Interp* in) { return standard_stream(in, current_input_stream(in)); }
int VORN_STDCALL prim_standard_output(Interp* in) {
  return standard_stream(in, current_output_stream(in));
}
int VORN_STDCALL prim_error_output(Interp* in) { return standard_stream(in, current_error_stream(in)); }

// ---- opening and closing ------------------------------------------------------------------------

int VORN_STDCALL prim_open_input_file(uint32_t count, Interp* in) {
  return open_file(in, count, STREAM_INPUT);
}
int VORN_STDCALL prim_open_output_file(uint32_t count, Interp* in) {
  return open_file(in, count, STREAM_OUTPUT);
}
int VORN_STDCALL prim_open_io_file(uint32_t count, Interp* in) {
  // A stream for both directions carries both flags in the one mask.
  return open_file(in, count, STREAM_INPUT | STREAM_OUTPUT);
}

int VORN_STDCALL prim_close(Interp* in) {
  Value v = stack_top(in);
  if (!value_is_stream(v)) return fail_domain(in, CLASS_STREAM, v);
  // Closing twice is harmless.
  if (!(stream_flags(v) & STREAM_CLOSED)) {
    // Flushing comes before closing, so when it fails the primitive returns without having called
    // stream_close. Only file streams with the output flag are flushed.
    if (v.tag == TAG_FILE_STREAM && (stream_flags(v) & STREAM_OUTPUT) && stream_flush(in, v) != 0) return -1;
    if (stream_close(in, v) != 0) return -1;
  }
  return return_at(in, stack_depth(in), NIL_VALUE);
}

int VORN_STDCALL prim_finish_output(Interp* in) {
  Value v = stack_top(in);
  // Unlike prim_close, a closed stream is an error here. A string stream passes the check and has
  // nothing to flush.
  if (check_open_stream(in, v, STREAM_OUTPUT) != 0) return -1;
  if (v.tag == TAG_FILE_STREAM && stream_flush(in, v) != 0) return -1;
  return return_at(in, stack_depth(in), NIL_VALUE);
}

// ---- string streams --------------------------------------------------------------------------------

int VORN_STDCALL prim_create_string_input_stream(Interp* in) {
  Value s = stack_top(in);
  if (s.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, s);
  StringObject* text = record_of<StringObject>(s);
  Value stream;
  // The byte pointer stays good during the allocation: the string is still in its argument slot
  // and heap records never move.
  if (make_input_string_stream(in, string_bytes(text), string_length(text), &stream) != 0) return -1;
  return return_at(in, stack_depth(in), stream);
}

int VORN_STDCALL prim_create_string_output_stream(Interp* in) {
  Value stream;
  if (make_output_string_stream(in, &stream) != 0) return -1;
  return return_pushed(in, stream);
}

int VORN_STDCALL prim_get_output_stream_string(Interp* in) {
  Value v = stack_top(in);
  if (v.tag != TAG_STRING_STREAM) return fail_domain(in, CLASS_STRING_STREAM, v);
  Value text;
  if (get_output_stream_string(in, v, &text) != 0) return -1;
  return return_at(in, stack_depth(in), text);
}

// ---- reading --------------------------------------------------------------------------------------------

int VORN_STDCALL prim_read(uint32_t count, Interp* in) { return read_primitive(in, count, read_a_datum); }
int VORN_STDCALL prim_read_char(uint32_t count, Interp* in) {
  return read_primitive(in, count, read_a_char);
}
int VORN_STDCALL prim_preview_char(uint32_t count, Interp* in) {
  return read_primitive(in, count, peek_a_char);
}
int VORN_STDCALL prim_read_line(uint32_t count, Interp* in) {
  return read_primitive(in, count, read_a_line);
}
int VORN_STDCALL prim_read_byte(uint32_t count, Interp* in) {
  return read_primitive(in, count, read_a_byte);
}

// ---- writing bytes -----------------------------------------------------------------------------------------

// (write-byte z output-stream)
int VORN_STDCALL prim_write_byte(Interp* in) {
  uint32_t base = args_base(in, 2);
  Value z = arg_at(in, base);
  Value stream = arg_at(in, base + 1);
  // The stream is checked before the byte, so when both are wrong the stream's error is the one
  // signalled.
  if (check_open_stream(in, stream, STREAM_OUTPUT) != 0) return -1;
  // The range must be settled before the cast to uint8_t below, which would turn 256 into 0.
  if (z.tag != TAG_INTEGER || integer_of(z) < 0 || integer_of(z) > 255) return fail_domain(in, CLASS_INTEGER, z);
  {
    // The lock lasts for this block only and is gone before the result is stored, also when the
    // write fails.
    StreamLock lock(in, stream);
    if (stream_write_char(in, stream, uint8_t(integer_of(z))) != 0) return -1;
  }
  return return_at(in, base, NIL_VALUE);
}

// ---- files and positions -------------------------------------------------------------------------------------

int VORN_STDCALL prim_probe_file(Interp* in) {
  Value name = stack_top(in);
  if (name.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, name);
  // What open-input-file would accept: a file that opens for reading and is no directory.
  FILE* f = std::fopen(string_bytes(record_of<StringObject>(name)), "r");
  // A file that cannot be opened leaves this false: the answer is nil, not an error.
  bool readable = false;
  if (f) {
    struct stat status;
    // Opening a directory for reading can succeed on POSIX systems, hence the second test. Asking
    // the open descriptor, not the name, examines the very file that was opened.
    readable = fstat(fileno(f), &status) == 0 && !S_ISDIR(status.st_mode);
    std::fclose(f);
  }
  return return_at(in, stack_depth(in), truth_value(in, readable));
}

int VORN_STDCALL prim_file_position(Interp* in) {
  Value v = stack_top(in);
  if (v.tag != TAG_FILE_STREAM) return fail_domain(in, CLASS_STREAM, v);
  // The flags are read only after the tag has shown a file stream.
  if (stream_flags(v) & STREAM_CLOSED) return stream_error(in, ERR_STREAM_IS_CLOSED, v);
  int32_t position;
  if (stream_file_position(in, v, &position) != 0) return -1;
  return return_at(in, stack_depth(in), make_integer(position));
}

// (set-file-position stream z)
int VORN_STDCALL prim_set_file_position(Interp* in) {
  uint32_t base = args_base(in, 2);
  Value stream = arg_at(in, base);
  Value z = arg_at(in, base + 1);
  if (z.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, z);
  if (stream.tag != TAG_FILE_STREAM) return fail_domain(in, CLASS_FILE_STREAM, stream);
  if (stream_flags(stream) & STREAM_CLOSED) return stream_error(in, ERR_STREAM_IS_CLOSED, stream);
  if (stream_set_file_position(in, stream, integer_of(z)) != 0) return -1;
  // The result is the position asked for, not one read back from the stream.
  return return_at(in, base, z);
}

// (file-length filename element-class)
int VORN_STDCALL prim_file_length(Interp* in) {
  uint32_t base = args_base(in, 2);
  Value name = arg_at(in, base);
  Value element_class = arg_at(in, base + 1);
  if (name.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, name);
  if (element_class.tag != TAG_INTEGER || integer_of(element_class) != ELEMENT_CLASS_CHARACTER)
    return fail_domain(in, CLASS_INTEGER, element_class);
  // The size comes from the name alone, without opening the file. A name that stat cannot resolve
  // gives nil and signals nothing.
  struct stat status;
  // A directory has no length in bytes a stream could read.
  if (stat(string_bytes(record_of<StringObject>(name)), &status) != 0 || S_ISDIR(status.st_mode))
    return return_at(in, base, NIL_VALUE);
  // Past the integer range a size is given as a float, like any other integer result.
  if (status.st_size > INT32_MAX) return return_at(in, base, make_float(float(status.st_size)));
  // The cast loses nothing, as larger sizes have already returned: 2147483647 is still an integer,
  // 2147483648 becomes a float.
  return return_at(in, base, make_integer(int32_t(status.st_size)));
}

}  // namespace vorn
