// format and number output: the control-string interpreter, the integer and float
// writers the printer uses too, fresh-line and tab on the column counter, the time
// report, and the processor clock behind it. Relies on the printer and the streams.
#include "reader/format.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/cons.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

namespace {

constexpr char digit_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof(digit_alphabet) - 1 == 36);

constexpr uint32_t FLOAT_TEXT_SIZE = 256;

// The shared entry of the locking writers: an open stream with the output flag
// (stream_check_open signals otherwise), then the lock. The stream must stay reachable
// (the lock may be awaited outside Lisp, where a collection can run).
class LockedOutput {
 public:
  LockedOutput(Interp* in, Value stream)
      : ok_(stream_check_open(in, stream, STREAM_OUTPUT) == 0), lock_(in, ok_ ? stream : UNBOUND_VALUE) {}
  bool ok() const { return ok_; }

 private:
  bool ok_;
  StreamLock lock_;
};

[[nodiscard]] int fresh_line(Interp* in, Value stream) {
  if (stream_column(stream) == 0) return 0;
  return write_byte(in, stream, '\n');
}

[[nodiscard]] int tab_to(Interp* in, Value stream, int32_t column) {
  int32_t c = int32_t(stream_column(stream));
  if (c < 0) return write_byte(in, stream, ' ');
  for (; c < column; ++c)
    if (write_byte(in, stream, ' ') != 0) return -1;
  return 0;
}

// The argument list of one format call lives in a value-stack slot.
[[nodiscard]] int next_argument(Interp* in, uint32_t slot, Value* out) {
  Value rest = *stack_slot(in, slot);
  if (rest.tag != TAG_CONS) return signal_error(in, ERR_ARITY_ERROR);
  *out = car(rest);
  *stack_slot(in, slot) = cdr(rest);
  return 0;
}

[[nodiscard]] int write_integer_argument(Interp* in, Value stream, Value v, int32_t radix) {
  if (v.tag != TAG_INTEGER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, v);
  return write_integer_radix(in, stream, integer_of(v), radix);
}

// A directive count beyond the integers: domain-error whose object is the count's
// digits as a string, since no integer can show it. May allocate.
[[nodiscard]] int count_too_large(Interp* in, const uint8_t* digits, uint32_t length) {
  Value text;
  if (make_string_from_bytes(in, reinterpret_cast<const char*>(digits), length, &text) != 0) return -1;
  return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, text);
}

// unknown-format-control for directive character d (0: the control string ended after
// the tilde); the report names it.
int unknown_directive(Interp* in, uint8_t d) {
  if (d == 0) note_what(in, "the control string ends after ~");
  else note_operands(in, make_character(d), UNBOUND_VALUE);
  return signal_error(in, ERR_UNKNOWN_FORMAT_CONTROL);
}

// One directive after '~'; p points at the directive character and is advanced.
[[nodiscard]] int run_directive(Interp* in, Value stream, const uint8_t*& p, uint32_t args_slot) {
  uint8_t d = *p;
  if (d == 0) return unknown_directive(in, 0);
  ++p;
  if (d >= '0' && d <= '9') {
    // A decimal count for ~nR or ~nT. One beyond the integers is reported as written.
    const uint8_t* digits = p - 1;
    uint64_t n = uint64_t(d - '0');
    while (*p >= '0' && *p <= '9') {
      n = n * 10u + uint64_t(*p++ - '0');
      if (n > uint64_t(INT32_MAX)) n = uint64_t(INT32_MAX) + 1;
    }
    const uint32_t digit_count = uint32_t(p - digits);
    uint8_t e = *p;
    if (e == 'R' || e == 'r') {
      ++p;
      Value v;
      if (next_argument(in, args_slot, &v) != 0) return -1;
      if (v.tag != TAG_INTEGER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, v);
      if (n > uint64_t(INT32_MAX)) return count_too_large(in, digits, digit_count);
      return write_integer_radix(in, stream, integer_of(v), int32_t(n));
    }
    if (e == 'T' || e == 't') {
      ++p;
      if (n > uint64_t(INT32_MAX)) return count_too_large(in, digits, digit_count);
      return tab_to(in, stream, int32_t(n));
    }
    return unknown_directive(in, e);
  }
  Value v;
  switch (d) {
    case '%':
      return write_byte(in, stream, '\n');
    case '&':
      return fresh_line(in, stream);
    case '~':
      return write_byte(in, stream, '~');
    case 'A':
    case 'a': {
      if (next_argument(in, args_slot, &v) != 0) return -1;
      int status = print_dispatch(in, stream, v);
      print_escape_clear(in);
      return status;
    }
    case 'S':
    case 's': {
      if (next_argument(in, args_slot, &v) != 0) return -1;
      print_escape_set(in);
      int status = print_dispatch(in, stream, v);
      print_escape_clear(in);
      return status;
    }
    case 'C':
    case 'c':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      if (v.tag != TAG_CHARACTER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_CHARACTER, v);
      return write_byte(in, stream, character_of(v));
    case 'D':
    case 'd':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      return write_integer_argument(in, stream, v, 10);
    case 'B':
    case 'b':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      return write_integer_argument(in, stream, v, 2);
    case 'O':
    case 'o':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      return write_integer_argument(in, stream, v, 8);
    case 'X':
    case 'x':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      return write_integer_argument(in, stream, v, 16);
    case 'G':
    case 'g':
      if (next_argument(in, args_slot, &v) != 0) return -1;
      if (v.tag != TAG_FLOAT) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FLOAT, v);
      return write_float(in, stream, float_of(v));
    default:
      return unknown_directive(in, d);
  }
}

}  // namespace

// ---- number writers ----------------------------------------------------------------------------

int write_integer_radix(Interp* in, Value stream, int32_t value, int32_t radix) {
  if (radix < 2 || radix > 36) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, make_integer(radix));
  // The magnitude as an unsigned number, so that the most negative integer prints too.
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  char digits[33];
  uint32_t n = 0;
  do {
    digits[n++] = digit_alphabet[magnitude % uint32_t(radix)];
    magnitude /= uint32_t(radix);
  } while (magnitude != 0);
  if (value < 0 && write_byte(in, stream, '-') != 0) return -1;
  while (n > 0)
    if (write_byte(in, stream, uint8_t(digits[--n])) != 0) return -1;
  return 0;
}

int write_integer_radix_locked(Interp* in, Value stream, int32_t value, int32_t radix) {
  LockedOutput out(in, stream);
  if (!out.ok()) return -1;
  return write_integer_radix(in, stream, value, radix);
}

bool format_float_text(float value, char* buf, uint32_t size) {
  int n = std::snprintf(buf, size, "%g", double(value));
  if (n < 0 || uint32_t(n) >= size) return false;
  if (std::strpbrk(buf, ".eE") == nullptr) {
    if (uint32_t(n) + 2 >= size) return false;
    std::memcpy(buf + n, ".0", 3);
  }
  return true;
}

int write_float(Interp* in, Value stream, float value) {
  char text[FLOAT_TEXT_SIZE];
  if (!format_float_text(value, text, sizeof text)) return signal_error(in, ERR_SYSTEM_ERROR);
  return write_text(in, stream, text);
}

int write_float_locked(Interp* in, Value stream, float value) {
  LockedOutput out(in, stream);
  if (!out.ok()) return -1;
  return write_float(in, stream, value);
}

int write_tab(Interp* in, Value stream, int32_t column) {
  LockedOutput out(in, stream);
  if (!out.ok()) return -1;
  return tab_to(in, stream, column);
}

int write_char_locked(Interp* in, Value stream, uint8_t c) {
  LockedOutput out(in, stream);
  if (!out.ok()) return -1;
  return write_byte(in, stream, c);
}

int write_time_report(Interp* in, Value stream, float seconds) {
  LockedOutput out(in, stream);
  if (!out.ok()) return -1;
  if (fresh_line(in, stream) != 0 || write_text(in, stream, "; elapsed time : ") != 0 ||
      write_float(in, stream, seconds) != 0)
    return -1;
  return fresh_line(in, stream);
}

// ---- format ------------------------------------------------------------------------------------

int format_to_stream(Interp* in, Value stream, const char* control, Value arguments) {
  if (stream_check_open(in, stream, STREAM_OUTPUT) != 0) return -1;
  uint32_t base = stack_depth(in);
  // The argument list is consumed from a stack slot, which also keeps it alive while
  // the lock is awaited.
  if (stack_push(in, stream) != 0 || stack_push(in, arguments) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  uint32_t args_slot = base + 2;
  int status = 0;
  {
    StreamLock lock(in, stream);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(control);
    while (status == 0 && *p != 0) {
      // No byte of a multi-byte character is a tilde, so such characters pass whole.
      uint8_t c = *p++;
      if (c != '~') {
        status = write_byte(in, stream, c);
      } else {
        status = run_directive(in, stream, p, args_slot);
      }
    }
    if (status != 0) print_escape_clear(in);
  }
  stack_set_depth(in, base);
  return status;
}

// ---- the processor clock --------------------------------------------------------------------------

int64_t processor_time_milliseconds() {
  timespec t;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0) return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  // Without the process clock: clock() in its own units (it may wrap).
  return int64_t(std::clock()) * 1000 / int64_t(CLOCKS_PER_SEC);
}

float elapsed_seconds(int64_t before_ms, int64_t after_ms) {
  const float thousandth = 0.001f;
  long double seconds = (long double)(after_ms - before_ms) * (long double)thousandth;
  return float(seconds);
}

}  // namespace vorn
