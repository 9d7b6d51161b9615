// The reader: bytes of an input stream to Lisp data, one datum per call.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

// Checks that the stream is an open input stream (else system-error), holds its lock
// for one datum. At the end of the stream before a datum: end-of-stream (40), or
// EXIT_END_OF_STREAM when eos_quiet is set; inside a datum always end-of-stream.
[[nodiscard]] int read_datum(Interp* in, Value stream, Value* out);
[[nodiscard]] int read_char(Interp* in, Value stream, uint8_t* out);
[[nodiscard]] int peek_char(Interp* in, Value stream, uint8_t* out);
// The bytes up to the next line feed, which is consumed. At the end before any byte:
// end-of-stream, or EXIT_END_OF_STREAM when eos_quiet is set.
[[nodiscard]] int read_line(Interp* in, Value stream, Value* out);
// The text read as a symbol (or nil); anything else is "parse-error : symbol".
[[nodiscard]] int parse_symbol_from_string(Interp* in, Value string, Value* out);

// Text is UTF-8. A byte of 0x80 or more is part of a multi-byte character: a lead
// (110xxxxx, 1110xxxx, 11110xxx) or a continuation byte (10xxxxxx). No such byte is a
// delimiter, quote, bar, backslash, tilde or line feed, and none is case-folded, so
// text scanned byte by byte keeps every sequence whole; a cut-short sequence or a
// stray byte simply stands alone and nothing after it is lost. Byte 0xFF, never part
// of UTF-8, is a delimiter of the reader.
constexpr bool is_utf8_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }
// The length its lead byte gives a sequence: 1 for a byte below 0x80 or one that
// cannot lead.
constexpr uint32_t utf8_sequence_length(uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace vorn
