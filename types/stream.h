// String streams (text in a pooled buffer outside the heap) and file streams (a C
// library handle). Both keep column and line counters and a SpinLock.
#pragma once

#include <cstdio>

#include "core/lock.h"
#include "core/value.h"
#include "types/string.h"

namespace vorn {

constexpr uint32_t STREAM_INPUT = 1u << 0;
constexpr uint32_t STREAM_OUTPUT = 1u << 1;
constexpr uint32_t STREAM_CLOSED = 1u << 2;

// From the C allocator; recycled through the heap's buffer pool, never freed while
// the heap lives.
struct StreamBuffer {
  char* text;
  uint32_t capacity;
  uint32_t length;
  uint32_t position;
  uint32_t column;
  uint32_t line;
  SpinLock lock;
  StreamBuffer* next;  // next in the buffer pool
};
static_assert(sizeof(StreamBuffer) == 36);

struct StringStream {
  BlockHeader header;  // STREAM_* flags
  uint32_t size_words;
  StreamBuffer* buffer;
};
static_assert(sizeof(StringStream) == 12);

struct FileStream {
  BlockHeader header;  // STREAM_* flags
  uint32_t size_words;
  FILE* handle;
  StringObject* name;
  uint32_t column;
  uint32_t line;
  FileStream* next;  // next in the file-table bucket (standard streams only)
  SpinLock lock;
};
static_assert(sizeof(FileStream) == 36);

inline bool value_is_stream(Value v) { return v.tag == TAG_STRING_STREAM || v.tag == TAG_FILE_STREAM; }
inline uint32_t stream_flags(Value v) { return *record_of<BlockHeader>(v) & 7u; }

}  // namespace vorn

namespace vorn {

struct Interp;

// ---- construction (may allocate; storage-exhausted on failure) --------------------------
[[nodiscard]] int make_input_string_stream(Interp* in, const char* text, uint32_t length, Value* out);
[[nodiscard]] int make_output_string_stream(Interp* in, Value* out);
[[nodiscard]] int make_string_stream_with_flags(Interp* in, uint32_t flags, StringStream** out);
[[nodiscard]] int string_stream_reset_text(Interp* in, StringStream* s, const char* text, uint32_t length);
void string_stream_clear(StringStream* s);
// flags: STREAM_INPUT and/or STREAM_OUTPUT; cannot-open-file (14) on failure.
[[nodiscard]] int open_file_stream(Interp* in, uint32_t flags, Value name, Value* out);
[[nodiscard]] int wrap_file_handle(Interp* in, uint32_t flags, StringObject* name, FILE* handle, Value* out);

// ---- characters (no locking; the reader, printer and format lock around them) ----------
// At the end: end-of-stream (40), or EXIT_END_OF_STREAM when eos_quiet is set.
[[nodiscard]] int stream_read_char(Interp* in, Value stream, uint8_t* out);
[[nodiscard]] int stream_peek_char(Interp* in, Value stream, uint8_t* out);
[[nodiscard]] int stream_write_char(Interp* in, Value stream, uint8_t c);
bool stream_at_end(Interp* in, Value stream);
uint32_t stream_column(Value stream);
uint32_t stream_line(Value stream);

// The accumulated text as a string (interned unless it holds a NUL); empties the stream.
[[nodiscard]] int get_output_stream_string(Interp* in, Value stream, Value* out);

// ---- file control --------------------------------------------------------------------------
[[nodiscard]] int stream_flush(Interp* in, Value stream);
[[nodiscard]] int stream_file_position(Interp* in, Value stream, int32_t* out);
[[nodiscard]] int stream_set_file_position(Interp* in, Value stream, int32_t offset);
// A second close does nothing.
[[nodiscard]] int stream_close(Interp* in, Value stream);

// ---- locks ---------------------------------------------------------------------------------
SpinLock* stream_lock_of(Value stream);
bool stream_is_locked(Value stream);

// The file table of the three standard streams.
[[nodiscard]] int file_table_add(Interp* in, Value file_stream);
// The three standard streams "standard-input", "standard-output", "error-output" over
// the C standard streams, stored in VmGlobals and the file table. Weak, so an
// interpreter builds without it (the build skips it when it is null).
[[gnu::weak]] int startup_standard_streams(Interp* in);

}  // namespace vorn
