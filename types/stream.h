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
// File streams only: the last transfer was a write. The C library needs a positioning
// call between a write and a following read of one handle (and the reverse).
constexpr uint32_t STREAM_LAST_WRITE = 1u << 3;
// A string stream's text block grows to at least twice its capacity, in whole steps,
// up to the longest text a string can be made from (larger is storage exhaustion).
constexpr uint32_t STREAM_BUFFER_STEP = 8192;
constexpr uint32_t STREAM_BUFFER_MAX = 1u << 30;
// Buckets of the VM's file table.
constexpr uint32_t FILE_TABLE_SIZE = 256;

// From the C allocator; recycled through the heap's buffer pool, never freed while
// the heap lives (a large text is, when its buffer goes back to the pool).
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
static_assert(POINTER_WORDS == 2 || sizeof(StreamBuffer) == 36);

struct StringStream {
  BlockHeader header;  // STREAM_* flags
  uint32_t size_words;
  NativeRef<StreamBuffer*> buffer;
};
static_assert(sizeof(StringStream) == 8 + 4 * POINTER_WORDS);

struct FileStream {
  BlockHeader header;  // STREAM_* flags
  uint32_t size_words;
  NativeRef<FILE*> handle;
  HeapRef<StringObject> name;
  uint32_t column;
  uint32_t line;
  HeapRef<FileStream> next;  // next in the file-table bucket (standard streams only)
  SpinLock lock;
};
static_assert(sizeof(FileStream) == 32 + 4 * POINTER_WORDS);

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

// A file stream whose C handle has seen a failed write or read (its error flag).
bool stream_failed(Value stream);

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
[[nodiscard]] int startup_standard_streams(Interp* in);

// ---- beyond the record operations ------------------------------------------------------
// Byte-level input for the reader and the read primitives: the next byte (consumed when
// `consume`), or -1 at the end of the data. Signals nothing and checks no direction; the
// caller has checked the stream. A read of the process's standard input blocks outside
// Lisp, so a collection may run meanwhile: heap values held across it must be on the
// value stack.
int stream_next_byte(Interp* in, Value stream, bool consume);
// True once when the last end of the data that stream_next_byte reported was a wait
// for input ended by an interrupt; clears the mark. Every read entry checks it and
// fails with EXIT_INTERRUPT in place of whatever the reader made of the end.
bool take_read_interrupt();
// What every read does at the end of the data: end-of-stream (40) with the stream, or,
// when eos_quiet is set, EXIT_END_OF_STREAM without a condition. Returns -1.
[[nodiscard]] int stream_end_of_data(Interp* in, Value stream);
// Appends one byte to a string stream's buffer, growing it; counters as for writing.
// storage-exhausted (1) when the text block cannot grow. Checks no direction.
[[nodiscard]] int string_stream_append(Interp* in, StringStream* s, uint8_t c);
// The stream's text buffer contents (string streams only): bytes and their count.
inline const char* string_stream_text(const StringStream* s) { return s->buffer.get() ? s->buffer.get()->text : nullptr; }
inline uint32_t string_stream_length(const StringStream* s) { return s->buffer.get() ? s->buffer.get()->length : 0; }

// A string or file stream with this direction flag that is not closed.
inline bool stream_is_open_with(Value v, uint32_t direction) {
  return value_is_stream(v) && (stream_flags(v) & (direction | STREAM_CLOSED)) == direction;
}

// The check of every transfer and every query of a stream's data or position: 0 for a
// stream with the direction flag (STREAM_INPUT or STREAM_OUTPUT) that is not closed.
// Otherwise -1: domain-error <stream> for a value that is no stream, not-an-input-stream
// (37) or not-an-output-stream (38) without the flag, stream-is-closed (43) when closed.
[[nodiscard]] int stream_check_open(Interp* in, Value v, uint32_t direction);

// Takes the stream's lock with the context as owner; re-entrant. While it waits for
// another context the caller counts as outside Lisp (a collection may run), so heap
// values held across it must be on the value stack. Returns true when this call took
// the lock and stream_unlock must release it.
bool stream_lock(Interp* in, Value stream);
void stream_unlock(Value stream);

// Holds a stream's lock for one scope; releases only what it took.
class StreamLock {
 public:
  StreamLock(Interp* in, Value stream) : stream_(stream), took_(stream_lock(in, stream)) {}
  ~StreamLock() {
    if (took_) stream_unlock(stream_);
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  Value stream_;
  bool took_;
};

// File table buckets are keyed by the C stream's address, taken as unsigned: on i386
// Linux those addresses lie above 0x80000000.
constexpr uint32_t file_table_bucket(uint32_t handle_address, uint32_t size) {
  return (handle_address / 13u) % size;
}
// The file stream of the table that wraps this handle, or UNBOUND_VALUE.
Value file_table_find(Interp* in, FILE* handle);
// Unlinks a file stream from the table (no effect when it is not there).
void file_table_remove(Interp* in, Value file_stream);


}  // namespace vorn
