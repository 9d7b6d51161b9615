// The reader: a recursive-descent scanner from the bytes of an input stream to Lisp
// data, one datum per call, one byte of look-ahead. Everything it builds is immutable;
// strings and name parts are interned. Relies on the stream byte operations, the
// intern tables, conses, vectors and arrays, and the error table.
#include "reader/reader.h"

#include <array>
#include <cstring>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "reader/nesting.h"
#include "types/array.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/intern.h"
#include "types/standard_streams.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {

// ---- character classes ------------------------------------------------------------------------

enum CharClass : uint8_t {
  CC_WHITESPACE = 1 << 0,
  CC_DELIMITER = 1 << 1,
  CC_DIGIT = 1 << 2,
  CC_SYMBOL_START = 1 << 3,
  CC_CONSTITUENT = 1 << 4,
  CC_GRAPHIC = 1 << 5,
};

constexpr std::array<uint8_t, 256> make_char_classes() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] |= CC_WHITESPACE | CC_DELIMITER;
  for (int c : {0, 0xFF, int('\''), int('('), int(')'), int(','), int(';'), int('`')}) t[c] |= CC_DELIMITER;
  for (int c = '0'; c <= '9'; ++c) t[c] |= CC_DIGIT | CC_CONSTITUENT;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= CC_SYMBOL_START | CC_CONSTITUENT;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= CC_SYMBOL_START | CC_CONSTITUENT;
  for (int c : {'!', '$', '%', '*', '/', '<', '=', '>', '?', '[', ']', '^', '_', '{', '}', '~'})
    t[c] |= CC_SYMBOL_START | CC_CONSTITUENT;
  // Every byte of a multi-byte character is a constituent (0xFF is no such byte).
  for (int c = 0x80; c <= 0xFE; ++c) t[c] |= CC_SYMBOL_START | CC_CONSTITUENT;
  for (int c : {'+', '-'}) t[c] |= CC_CONSTITUENT;
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= CC_GRAPHIC;
  return t;
}
constexpr std::array<uint8_t, 256> char_classes = make_char_classes();
static_assert(char_classes.size() == 256);

constexpr bool has_class(int c, uint8_t cls) { return c >= 0 && (char_classes[uint8_t(c)] & cls) != 0; }
// The end of the data ends a token exactly like a delimiter does.
constexpr bool ends_token(int c) { return c < 0 || has_class(c, CC_DELIMITER); }
constexpr bool is_digit(int c) { return has_class(c, CC_DIGIT); }
constexpr uint8_t lower_byte(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : c; }

// ---- the reading context -------------------------------------------------------------------------

struct Reader {
  Interp* in;
  Value stream;  // kept on the value stack by read_datum's caller frame
  // Where the datum being read starts (line and column from 1), and the first bytes
  // read of it, for error reports.
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t token_length = 0;
  char token[40];
};

// Records the start of the datum whose first character c was just consumed.
void mark_start(Reader& r, int c) {
  r.start_line = stream_line(r.stream) + 1;
  r.start_column = stream_column(r.stream);
  r.token[0] = char(c);
  r.token_length = 1;
}

int peek(Reader& r) { return stream_next_byte(r.in, r.stream, false); }
int next(Reader& r) {
  int c = stream_next_byte(r.in, r.stream, true);
  if (c >= 0 && r.token_length < sizeof r.token) r.token[r.token_length++] = char(c);
  return c;
}

[[nodiscard]] int parse_error(Reader& r, ErrorCode code) {
  note_position(r.in, int32_t(r.start_line), int32_t(r.start_column), 0, std::string(r.token, r.token_length));
  return signal_stream_error(r.in, code, r.stream);
}
// The end of the data inside a list or string opened at (line, column).
[[nodiscard]] int end_inside(Reader& r, uint32_t line, uint32_t column, char opener) {
  if (!take_read_interrupt()) note_position(r.in, int32_t(line), int32_t(column), opener, std::string());
  else {
    exit_set_interrupt(r.in);
    return -1;
  }
  return signal_stream_error(r.in, ERR_END_OF_STREAM, r.stream);
}
// The end of the data inside a datum is an error even when the caller asked for a
// quiet end: only the end before a datum starts is quiet.
[[nodiscard]] int end_inside_datum(Reader& r) {
  if (take_read_interrupt()) {
    exit_set_interrupt(r.in);
    return -1;
  }
  return signal_stream_error(r.in, ERR_END_OF_STREAM, r.stream);
}

// A read whose wait for input was interrupted fails with EXIT_INTERRUPT, whatever it
// made of the data before.
[[nodiscard]] int finish_read(Interp* in, int status) {
  if (!take_read_interrupt()) return status;
  exit_set_interrupt(in);
  return -1;
}

// Marks a freshly made record immutable: literal data refuses destructive operations.
void make_immutable(Value v) {
  if (value_is_heap(v)) block_set_immutable(record_of<BlockHeader>(v));
}

// ---- the token buffer --------------------------------------------------------------------------

void token_reset(Interp* in) { string_stream_clear(in->token_buffer); }
[[nodiscard]] int token_add(Interp* in, uint8_t c) { return string_stream_append(in, in->token_buffer, c); }

// The collected text as an interned string, or as a fresh immutable one when it holds a
// NUL (the intern tables key on NUL-terminated text). The buffer is emptied.
[[nodiscard]] int token_take_string(Interp* in, Value* out) {
  StringStream* t = in->token_buffer;
  uint32_t length = string_stream_length(t);
  if (token_add(in, 0) != 0) return -1;
  const char* text = string_stream_text(t);
  int status;
  if (std::memchr(text, 0, length) == nullptr) {
    StringObject* s = nullptr;
    status = intern_string(in, text, &s);
    if (status == 0) *out = string_value(s);
  } else {
    status = make_string_from_bytes(in, text, length, out);
  }
  token_reset(in);
  return status;
}

// ---- skipping ----------------------------------------------------------------------------------

// Skips whitespace and line comments; returns the next byte (not consumed) or -1.
int skip_blank(Reader& r) {
  for (;;) {
    int c = peek(r);
    if (c < 0) return -1;
    if (has_class(c, CC_WHITESPACE)) {
      next(r);
      continue;
    }
    if (c != ';') return c;
    // A line comment runs through the next line feed (never part of a multi-byte
    // character).
    next(r);
    for (;;) {
      int d = next(r);
      if (d < 0 || d == '\n') break;
    }
  }
}

// After "#|": skips a block comment, nested ones included. A bar or sharp is paired
// with the next byte only when that byte completes "|#" or "#|".
[[nodiscard]] int skip_block_comment(Reader& r) {
  uint32_t depth = 1;
  for (;;) {
    int c = next(r);
    if (c < 0) return end_inside_datum(r);
    if (c == '|') {
      if (peek(r) == '#') {
        next(r);
        if (--depth == 0) return 0;
      }
    } else if (c == '#') {
      if (peek(r) == '|') {
        next(r);
        ++depth;
      }
    }
  }
}

// After "#!": skips through the next line feed.
void skip_line(Reader& r) {
  for (;;) {
    int c = next(r);
    if (c < 0 || c == '\n') return;
  }
}

// ---- forward declarations of the mutually recursive readers -----------------------------------

// Reads one datum inside another (the end of the data is an error). 0 or -1.
[[nodiscard]] int read_inner(Reader& r, Value* out);
// After "(": the elements up to the matching ")".
[[nodiscard]] int read_list(Reader& r, Value* out);
// c already consumed; *produced is false for a comment.
[[nodiscard]] int read_dispatch(Reader& r, int c, Value* out, bool* produced);

// ---- strings ------------------------------------------------------------------------------------

[[nodiscard]] int read_string(Reader& r, Value* out) {
  Interp* in = r.in;
  uint32_t line = r.start_line, column = r.start_column;
  token_reset(in);
  for (;;) {
    int c = next(r);
    if (c < 0) return end_inside(r, line, column, '"');
    if (c == '"') break;
    if (c == '\\') {
      int d = next(r);
      if (d < 0) return end_inside_datum(r);
      if (d != '\\' && d != '"') return parse_error(r, ERR_PARSE_ERROR_STRING);
      c = d;
    }
    if (token_add(in, uint8_t(c)) != 0) return -1;
  }
  if (!ends_token(peek(r))) return parse_error(r, ERR_PARSE_ERROR_STRING);
  return token_take_string(in, out);
}

// ---- characters ---------------------------------------------------------------------------------

// Characters are bytes: #\ followed by a multi-byte character names none.
constexpr char MULTI_BYTE_CHARACTER_MESSAGE[] =
    "parse-error : character : a character is one byte; multi-byte characters can be written in strings";

// A character token that names no character: the rest of it is read, so that the
// report shows it whole and reading resumes after it.
[[nodiscard]] int bad_character(Reader& r) {
  for (uint32_t k = 0; k < sizeof r.token && !ends_token(peek(r)); ++k) next(r);
  return parse_error(r, ERR_PARSE_ERROR_CHARACTER);
}

bool is_continuation_next(Reader& r) {
  int c = peek(r);
  return c >= 0 && is_utf8_continuation(uint8_t(c));
}

[[nodiscard]] int read_character(Reader& r, Value* out) {
  int c = next(r);
  if (c < 0) return end_inside_datum(r);
  int after = peek(r);
  if ((c == 'N' || c == 'n' || c == 'S' || c == 's') && !ends_token(after)) {
    char name[8];
    uint32_t n = 0;
    name[n++] = char(lower_byte(uint8_t(c)));
    while (!ends_token(peek(r))) {
      int d = next(r);
      if (n == 7) return bad_character(r);
      name[n++] = char(lower_byte(uint8_t(d)));
    }
    name[n] = 0;
    if (std::strcmp(name, "space") == 0) *out = make_character(' ');
    else if (std::strcmp(name, "newline") == 0) *out = make_character('\n');
    else return bad_character(r);
    return 0;
  }
  if (utf8_sequence_length(uint8_t(c)) > 1) {
    // The whole multi-byte character goes, so that reading resumes after it.
    for (uint32_t k = utf8_sequence_length(uint8_t(c)); k > 1 && is_continuation_next(r); --k) next(r);
    return signal_stream_error_named(r.in, ERR_PARSE_ERROR_CHARACTER, r.stream, MULTI_BYTE_CHARACTER_MESSAGE);
  }
  if (!has_class(c, CC_GRAPHIC) || !ends_token(after)) return bad_character(r);
  *out = make_character(uint8_t(c));
  return 0;
}

// ---- integers in base 2, 8 and 16 ------------------------------------------------------------------

int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An optional sign, then at least one digit of the radix. Magnitudes up to 0xFFFFFFFF
// read as their 32-bit pattern (so #xFFFFFFFF is -1); anything larger is an error.
[[nodiscard]] int read_radix_integer(Reader& r, uint32_t radix, Value* out) {
  bool negative = false;
  int c = peek(r);
  if (c == '+' || c == '-') {
    negative = c == '-';
    next(r);
  }
  uint64_t value = 0;
  bool any_digit = false;
  for (;;) {
    c = peek(r);
    if (ends_token(c)) break;
    if (uint32_t(digit_value(c)) >= radix) return parse_error(r, ERR_PARSE_ERROR_INTEGER);
    next(r);
    value = value * radix + uint32_t(digit_value(c));
    if (value > 0xFFFFFFFFu) return parse_error(r, ERR_PARSE_ERROR_INTEGER);
    any_digit = true;
  }
  if (!any_digit) return parse_error(r, ERR_PARSE_ERROR_INTEGER);
  uint32_t bits = uint32_t(value);
  if (negative) bits = 0u - bits;
  *out = make_integer(int32_t(bits));
  return 0;
}

// ---- decimal numbers -----------------------------------------------------------------------------

// Digits beyond what extended precision can tell apart only move the exponent.
constexpr long double MANTISSA_LIMIT = 1e30L;
// The exponent saturates here: far beyond the float range either way.
constexpr int32_t EXPONENT_LIMIT = 100000;

float scale_to_float(long double mantissa, int32_t exponent) {
  long double v = mantissa;
  // Divisions by ten are exact-er than multiplications by one tenth; the loop stops
  // once the value is infinite or zero.
  for (; exponent > 0 && v <= 1e4932L; --exponent) v *= 10.0L;
  for (; exponent < 0 && v != 0.0L; ++exponent) v /= 10.0L;
  return float(v);
}

// first: the first digit, consumed. negative: the token's sign.
[[nodiscard]] int read_decimal(Reader& r, int first, bool negative, Value* out) {
  if (first == '1') {
    int c = peek(r);
    if (c == '+' || c == '-') {
      next(r);
      if (!ends_token(peek(r))) return parse_error(r, ERR_PARSE_ERROR_INTEGER);
      *out = predefined_symbol_value(c == '+' ? PSYM_ONE_PLUS : PSYM_ONE_MINUS);
      return 0;
    }
  }
  const uint32_t limit = negative ? 2147483648u : 2147483647u;
  uint32_t magnitude = uint32_t(first - '0');
  bool in_float = false;
  long double mantissa = 0.0L;
  int32_t exponent = 0;
  auto add_float_digit = [&](int d) {
    if (mantissa < MANTISSA_LIMIT) mantissa = mantissa * 10.0L + d;
    else if (exponent < EXPONENT_LIMIT) exponent += 1;
  };
  auto to_float = [&] {
    if (!in_float) {
      mantissa = magnitude;
      in_float = true;
    }
  };
  int c;
  while (is_digit(c = peek(r))) {
    next(r);
    int d = c - '0';
    if (!in_float && magnitude <= (limit - uint32_t(d)) / 10u) {
      magnitude = magnitude * 10u + uint32_t(d);
    } else {
      to_float();
      add_float_digit(d);
    }
  }
  if (ends_token(c)) {
    if (in_float) {
      float f = scale_to_float(mantissa, exponent);
      *out = make_float(negative ? -f : f);
    } else {
      *out = make_integer(int32_t(negative ? 0u - magnitude : magnitude));
    }
    return 0;
  }
  to_float();
  if (c == '.') {
    next(r);
    if (!is_digit(peek(r))) return parse_error(r, ERR_PARSE_ERROR_FLOAT);
    while (is_digit(c = peek(r))) {
      next(r);
      // Fraction digits count the exponent down unless they no longer matter.
      if (mantissa < MANTISSA_LIMIT) {
        mantissa = mantissa * 10.0L + (c - '0');
        exponent -= 1;
      }
    }
  }
  if (!ends_token(c)) {
    if (c != 'e' && c != 'E') return parse_error(r, ERR_PARSE_ERROR_FLOAT);
    next(r);
    bool exponent_negative = false;
    c = peek(r);
    if (c == '+' || c == '-') {
      exponent_negative = c == '-';
      next(r);
    }
    int32_t written = 0;
    while (is_digit(c = peek(r))) {
      next(r);
      if (written < EXPONENT_LIMIT) written = written * 10 + (c - '0');
    }
    if (!ends_token(c)) return parse_error(r, ERR_PARSE_ERROR_FLOAT);
    exponent += exponent_negative ? -written : written;
  }
  float f = scale_to_float(mantissa, exponent);
  *out = make_float(negative ? -f : f);
  return 0;
}

// ---- symbols ------------------------------------------------------------------------------------

enum PartStart { PART_FROM_STREAM = -1 };

// Whether byte c may continue a plain name part: a constituent, or a period inside it.
bool continues_name(int c) { return c == '.' || has_class(c, CC_CONSTITUENT); }

// Reads one name part starting with byte c (consumed) into the token buffer. A plain part
// starts with a symbol-start byte, or with + or - followed by a constituent that is not
// a digit; a lone + or - is a part too.
[[nodiscard]] int read_name_part(Reader& r, int c) {
  Interp* in = r.in;
  token_reset(in);
  if (c == '|') {
    for (;;) {
      int d = next(r);
      if (d < 0) return end_inside_datum(r);
      if (d == '|') return 0;
      if (d == '\\') {
        d = next(r);
        if (d < 0) return end_inside_datum(r);
        if (d != '\\' && d != '|') return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
      }
      // Names are NUL-terminated texts in the intern tables: a NUL would cut the name.
      if (d == 0) return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
      if (token_add(in, uint8_t(d)) != 0) return -1;
    }
  }
  if (c == '+' || c == '-') {
    int d = peek(r);
    if (ends_token(d) || d == ':') return token_add(in, uint8_t(c));
    if (is_digit(d) || !has_class(d, CC_CONSTITUENT)) return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
  } else if (!has_class(c, CC_SYMBOL_START)) {
    return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
  }
  for (;;) {
    if (token_add(in, lower_byte(uint8_t(c))) != 0) return -1;
    int d = peek(r);
    if (ends_token(d) || d == ':') return 0;
    if (!continues_name(d)) return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
    c = next(r);
  }
}

// A symbol token whose first part starts with byte first (consumed), or, for
// PART_FROM_STREAM, with the next byte of the stream (after a keyword marker).
[[nodiscard]] int read_symbol(Reader& r, int first, bool keyword, Value* out) {
  Interp* in = r.in;
  uint32_t base = stack_depth(in);
  // Slot base+1: the list of parts; base+2: its last cell.
  if (stack_push(in, NIL_VALUE) != 0 || stack_push(in, NIL_VALUE) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  // Drops what this routine pushed; the argument is the signal that caused the failure.
  auto fail = [&](int = -1) {
    stack_set_depth(in, base);
    return -1;
  };
  int c = first;
  bool only_nil = true;  // the token is the single part "nil" (plain or barred)
  uint32_t parts = 0;
  for (;;) {
    if (c == PART_FROM_STREAM) {
      // A part must follow: the end of the data is a token cut short.
      if (ends_token(peek(r))) return fail(parse_error(r, ERR_PARSE_ERROR_SYMBOL));
      c = next(r);
    }
    if (read_name_part(r, c) != 0) return fail();
    const char* text = string_stream_text(in->token_buffer);
    only_nil = only_nil && parts == 0 && string_stream_length(in->token_buffer) == 3 &&
               std::memcmp(text, "nil", 3) == 0;
    Value part;
    if (token_take_string(in, &part) != 0) return fail();
    Value cell;
    if (make_cons(in, part, NIL_VALUE, &cell) != 0) return fail();
    if (parts == 0) *stack_slot(in, base + 1) = cell;
    else cons_set_cdr(record_of<ConsCell>(*stack_slot(in, base + 2)), cell);
    *stack_slot(in, base + 2) = cell;
    ++parts;
    int d = peek(r);
    if (d == ':') {
      next(r);
      c = PART_FROM_STREAM;
      continue;
    }
    if (!ends_token(d)) return fail(parse_error(r, ERR_PARSE_ERROR_SYMBOL));
    break;
  }
  if (only_nil && parts == 1 && !keyword) {
    // The symbol nil and the empty list are one value.
    stack_set_depth(in, base);
    *out = NIL_VALUE;
    return 0;
  }
  Symbol* s = nullptr;
  if (intern_symbol(in, *stack_slot(in, base + 1), keyword, &s) != 0) return fail();
  stack_set_depth(in, base);
  *out = symbol_value(s);
  return 0;
}

// After + or -: the symbol + or -, a signed number, or a symbol whose name starts with
// the sign (followed by a constituent that is not a digit, or by a colon).
[[nodiscard]] int read_signed(Reader& r, int sign, Value* out) {
  int c = peek(r);
  if (ends_token(c)) {
    *out = predefined_symbol_value(sign == '+' ? PSYM_PLUS : PSYM_MINUS);
    return 0;
  }
  if (is_digit(c)) {
    next(r);
    return read_decimal(r, c, sign == '-', out);
  }
  if (c == ':' || has_class(c, CC_CONSTITUENT)) return read_symbol(r, sign, false, out);
  return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
}

// ---- composite data -----------------------------------------------------------------------------

// The reader builds no circular lists, so the walk ends.
bool is_proper_list(Value v) {
  while (v.tag == TAG_CONS) v = cdr(v);
  return v.tag == TAG_NIL;
}

// (head datum) as an immutable two-element list.
[[nodiscard]] int make_wrapped_list(Interp* in, int head_row, Value datum, Value* out) {
  Value tail;
  if (make_cons(in, datum, NIL_VALUE, &tail) != 0) return -1;
  make_immutable(tail);
  if (make_cons(in, predefined_symbol_value(head_row), tail, out) != 0) return -1;
  make_immutable(*out);
  return 0;
}

[[nodiscard]] int make_quasi(Interp* in, Tag tag, Value datum, Value* out) {
  if (stack_push(in, datum) != 0) return -1;
  int status = make_quasi_cell(in, tag, stack_top(in), out);
  stack_pop(in);
  if (status != 0) return -1;
  make_immutable(*out);
  return 0;
}

// After "#'": a symbol token only.
[[nodiscard]] int read_function(Reader& r, Value* out) {
  Interp* in = r.in;
  int c = peek(r);
  if (c < 0) return end_inside_datum(r);
  Value name;
  if (c == '|' || has_class(c, CC_SYMBOL_START)) {
    next(r);
    if (read_symbol(r, c, false, &name) != 0) return -1;
  } else if (c == ':' || c == '&') {
    next(r);
    if (read_symbol(r, PART_FROM_STREAM, true, &name) != 0) return -1;
  } else if (c == '+' || c == '-') {
    next(r);
    if (read_signed(r, c, &name) != 0) return -1;
  } else {
    return parse_error(r, ERR_PARSE_ERROR_SYMBOL);
  }
  if (name.tag != TAG_SYMBOL) return parse_error(r, ERR_PARSE_ERROR_FUNCTION);
  return make_wrapped_list(in, PSYM_FUNCTION, name, out);
}

// After "#" and the rank digits and the A: the contents, made into an array.
[[nodiscard]] int read_array(Reader& r, uint32_t rank, Value* out) {
  Interp* in = r.in;
  Value contents = NIL_VALUE;
  int c = peek(r);
  if (c >= 0) {
    next(r);
    if (c == '(') {
      if (read_list(r, &contents) != 0) return -1;
    } else {
      if (has_class(c, CC_DELIMITER)) return parse_error(r, ERR_PARSE_ERROR_ARRAY);
      bool produced = false;
      if (read_dispatch(r, c, &contents, &produced) != 0) return -1;
      if (!produced && read_inner(r, &contents) != 0) return -1;
    }
  }
  // The contents must describe an array of the rank: a proper list for rank 1, nested
  // lists of one rectangular shape for a higher rank (no array is deeper than data the
  // reader can build).
  bool fits = rank == 0 || (rank == 1 && is_proper_list(contents));
  if (rank >= 2 && rank <= NATIVE_NESTING_LIMIT && nested_lists_fit(in, rank, contents, &fits) != 0) return -1;
  if (!fits) return parse_error(r, ERR_PARSE_ERROR_ARRAY);
  if (stack_push(in, contents) != 0) return -1;
  int status = rank == 1 ? make_vector_from_list(in, stack_top(in), out)
                         : make_array_from_list(in, rank, stack_top(in), out);
  stack_pop(in);
  if (status != 0) return -1;
  make_immutable(*out);
  return 0;
}

// After "#": sharp syntax. A comment produces no datum.
[[nodiscard]] int read_sharp(Reader& r, Value* out, bool* produced) {
  Interp* in = r.in;
  int d = next(r);
  if (d < 0) return end_inside_datum(r);
  *produced = true;
  switch (d) {
    case '!':
      skip_line(r);
      *produced = false;
      return 0;
    case '|':
      *produced = false;
      return skip_block_comment(r);
    case '\'':
      return read_function(r, out);
    case '(': {
      Value list;
      if (read_list(r, &list) != 0) return -1;
      // A dotted tail has no place in a vector.
      if (!is_proper_list(list)) return parse_error(r, ERR_PARSE_ERROR_DOT);
      if (stack_push(in, list) != 0) return -1;
      int status = make_vector_from_list(in, stack_top(in), out);
      stack_pop(in);
      if (status != 0) return -1;
      make_immutable(*out);
      return 0;
    }
    case 'B':
    case 'b':
      return read_radix_integer(r, 2, out);
    case 'O':
    case 'o':
      return read_radix_integer(r, 8, out);
    case 'X':
    case 'x':
      return read_radix_integer(r, 16, out);
    case '\\':
      return read_character(r, out);
    case 'A':
    case 'a':
      return read_array(r, 0, out);
    default:
      break;
  }
  if (!is_digit(d)) return parse_error(r, ERR_PARSE_ERROR_SHARP);
  // The rank saturates just above the deepest nesting the reader builds: no array
  // of a greater rank can be described, and the array maker sizes its work by it.
  uint32_t rank = uint32_t(d - '0');
  int c;
  while (is_digit(c = peek(r))) {
    next(r);
    rank = rank * 10u + uint32_t(c - '0');
    if (rank > NATIVE_NESTING_LIMIT) rank = NATIVE_NESTING_LIMIT + 1;
  }
  if (c != 'A' && c != 'a') return parse_error(r, ERR_PARSE_ERROR_SHARP);
  next(r);
  return read_array(r, rank, out);
}

int read_dispatch(Reader& r, int c, Value* out, bool* produced) {
  Interp* in = r.in;
  *produced = true;
  mark_start(r, c);
  switch (c) {
    case '(':
      return read_list(r, out);
    case ')':
      return parse_error(r, ERR_PARSE_ERROR_RPAREN);
    case 0:
      return end_inside_datum(r);
    case '"':
      return read_string(r, out);
    case '#':
      return read_sharp(r, out, produced);
    case '&':
    case ':':
      return read_symbol(r, PART_FROM_STREAM, true, out);
    case '\'': {
      NestingLevel level(in);
      if (!level.ok()) return -1;
      Value datum;
      if (read_inner(r, &datum) != 0) return -1;
      return make_wrapped_list(in, PSYM_QUOTE, datum, out);
    }
    case '`':
    case ',': {
      NestingLevel level(in);
      if (!level.ok()) return -1;
      Tag tag = TAG_QUASIQUOTE;
      if (c == ',') {
        tag = TAG_UNQUOTE;
        if (peek(r) == '@') {
          next(r);
          tag = TAG_UNQUOTE_SPLICING;
        }
      }
      Value datum;
      if (read_inner(r, &datum) != 0) return -1;
      return make_quasi(in, tag, datum, out);
    }
    case '|':
      return read_symbol(r, c, false, out);
    case '+':
    case '-':
      return read_signed(r, c, out);
    default:
      break;
  }
  if (is_digit(c)) return read_decimal(r, c, false, out);
  if (has_class(c, CC_SYMBOL_START)) return read_symbol(r, c, false, out);
  return parse_error(r, ERR_PARSE_ERROR_UNKNOWN_CHARACTER);
}

int read_inner(Reader& r, Value* out) {
  for (;;) {
    if (skip_blank(r) < 0) return end_inside_datum(r);
    int c = next(r);
    bool produced = false;
    if (read_dispatch(r, c, out, &produced) != 0) return -1;
    if (produced) return 0;
  }
}

// After the period of a dotted list: the last cdr, then the closing parenthesis.
[[nodiscard]] int read_dotted_tail(Reader& r, Value* out) {
  if (read_inner(r, out) != 0) return -1;
  for (;;) {
    if (skip_blank(r) < 0) return end_inside_datum(r);
    int c = next(r);
    if (c == ')') return 0;
    if (c == '#' && peek(r) == '|') {
      next(r);
      if (skip_block_comment(r) != 0) return -1;
      continue;
    }
    return parse_error(r, ERR_PARSE_ERROR_DOT);
  }
}

int read_list(Reader& r, Value* out) {
  Interp* in = r.in;
  uint32_t line = r.start_line, column = r.start_column;
  NestingLevel level(in);
  if (!level.ok()) return -1;
  uint32_t base = stack_depth(in);
  // Slot base+1: the list; base+2: its last cell.
  if (stack_push(in, NIL_VALUE) != 0 || stack_push(in, NIL_VALUE) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  // Drops what this routine pushed; the argument is the signal that caused the failure.
  auto fail = [&](int = -1) {
    stack_set_depth(in, base);
    return -1;
  };
  for (;;) {
    if (skip_blank(r) < 0) return fail(end_inside(r, line, column, '('));
    int c = next(r);
    if (c == ')') break;
    Value element;
    if (c == '.') {
      if (stack_slot(in, base + 1)->tag == TAG_NIL) return fail(parse_error(r, ERR_PARSE_ERROR_UNKNOWN_CHARACTER));
      int d = peek(r);
      if (d < 0) return fail(end_inside_datum(r));
      if (!has_class(d, CC_DELIMITER)) return fail(parse_error(r, ERR_PARSE_ERROR_DELIMITER));
      if (read_dotted_tail(r, &element) != 0) return fail();
      cons_set_cdr(record_of<ConsCell>(*stack_slot(in, base + 2)), element);
      break;
    }
    bool produced = false;
    if (read_dispatch(r, c, &element, &produced) != 0) return fail();
    if (!produced) continue;
    Value cell;
    if (make_cons(in, element, NIL_VALUE, &cell) != 0) return fail();
    make_immutable(cell);
    if (stack_slot(in, base + 1)->tag == TAG_NIL) *stack_slot(in, base + 1) = cell;
    else cons_set_cdr(record_of<ConsCell>(*stack_slot(in, base + 2)), cell);
    *stack_slot(in, base + 2) = cell;
  }
  *out = *stack_slot(in, base + 1);
  // Lists read from a program file (not the loop's standard input) remember their line,
  // for the reports of the compiler and of failing calls.
  if (r.stream.tag == TAG_FILE_STREAM && out->tag == TAG_CONS && !value_same(r.stream, in->vm->standard_input))
    source_line_set(in, record_of<void>(*out), int32_t(line));
  stack_set_depth(in, base);
  return 0;
}

// One datum at the top: the end of the data before it starts is the quiet end when
// the caller asked for one.
[[nodiscard]] int read_top(Reader& r, Value* out) {
  for (;;) {
    if (skip_blank(r) < 0) return stream_end_of_data(r.in, r.stream);
    int c = next(r);
    if (c == 0) return stream_end_of_data(r.in, r.stream);
    bool produced = false;
    if (read_dispatch(r, c, out, &produced) != 0) return -1;
    if (produced) return 0;
  }
}

// Prompts written to the process's standard output must be visible before a read of
// its standard input blocks.
void flush_before_blocking(Value stream) {
  if (stream.tag == TAG_FILE_STREAM && record_of<FileStream>(stream)->handle.get() == stdin) (void)flush_handle(stdout);
}

}  // namespace

int read_datum(Interp* in, Value stream, Value* out) {
  if (stream_check_open(in, stream, STREAM_INPUT) != 0) return -1;
  uint32_t base = stack_depth(in);
  if (stack_push(in, stream) != 0) return -1;
  int status;
  {
    StreamLock lock(in, stream);
    flush_before_blocking(stream);
    Reader r{in, stream};
    status = finish_read(in, read_top(r, out));
  }
  stack_set_depth(in, base);
  return status;
}

int read_char(Interp* in, Value stream, uint8_t* out) {
  if (stream_check_open(in, stream, STREAM_INPUT) != 0) return -1;
  StreamLock lock(in, stream);
  flush_before_blocking(stream);
  return finish_read(in, stream_read_char(in, stream, out));
}

int peek_char(Interp* in, Value stream, uint8_t* out) {
  if (stream_check_open(in, stream, STREAM_INPUT) != 0) return -1;
  StreamLock lock(in, stream);
  flush_before_blocking(stream);
  return finish_read(in, stream_peek_char(in, stream, out));
}

int read_line(Interp* in, Value stream, Value* out) {
  if (stream_check_open(in, stream, STREAM_INPUT) != 0) return -1;
  uint32_t base = stack_depth(in);
  if (stack_push(in, stream) != 0) return -1;
  int status = 0;
  {
    StreamLock lock(in, stream);
    flush_before_blocking(stream);
    token_reset(in);
    int c = stream_next_byte(in, stream, true);
    if (c < 0) {
      // At the end before any byte the line reader reports the end like every read.
      status = stream_end_of_data(in, stream);
    } else {
      while (c >= 0 && c != '\n') {
        if (token_add(in, uint8_t(c)) != 0) {
          status = -1;
          break;
        }
        c = stream_next_byte(in, stream, true);
      }
      if (status == 0) status = token_take_string(in, out);
    }
    status = finish_read(in, status);
  }
  stack_set_depth(in, base);
  return status;
}

int parse_symbol_from_string(Interp* in, Value string, Value* out) {
  if (string.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, string);
  uint32_t base = stack_depth(in);
  if (stack_push(in, string) != 0) return -1;
  StringObject* s = record_of<StringObject>(string);
  Value stream = make_heap_value(TAG_STRING_STREAM, in->parse_stream);
  int status = string_stream_reset_text(in, in->parse_stream, string_bytes(s), string_length(s));
  // Nobody asked for a quiet end here: an empty text is an end-of-stream error.
  uint32_t quiet = eos_quiet_get(in);
  eos_quiet_clear(in);
  Value datum = NIL_VALUE;
  if (status == 0) status = read_datum(in, stream, &datum);
  in->eos_quiet = quiet;
  stack_set_depth(in, base);
  if (status != 0) return -1;
  if (datum.tag != TAG_SYMBOL && datum.tag != TAG_NIL)
    return signal_stream_error(in, ERR_PARSE_ERROR_SYMBOL, stream);
  *out = datum;
  return 0;
}

}  // namespace vorn
