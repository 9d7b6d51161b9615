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

// A byte that starts a two-byte character.
constexpr bool is_double_byte_lead(uint8_t b) { return b >= 0x80; }

}  // namespace vorn
