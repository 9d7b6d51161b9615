// String streams (pooled text buffers outside the heap) and file streams (C library
// handles): construction, byte transfer with column and line counters, file control,
// stream locks, the file table and the three standard streams.
// Relies on the heap (records, buffer pool), the intern tables and the error table.
#include "types/stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "types/intern.h"
#include "types/standard_streams.h"

namespace vorn {

namespace {

bool is_standard_handle(FILE* f) { return f == stdin || f == stdout || f == stderr; }

// True when the C library holds unread bytes of the handle, so the next getc does not
// touch the descriptor (the C library's buffer pointers).
bool input_buffered(FILE* f) { return f->_IO_read_ptr < f->_IO_read_end; }

// Set when a wait for input ended at an interrupt: the byte reader reports that as the
// end of the data, and the read that asked turns it into EXIT_INTERRUPT.
thread_local bool read_interrupted = false;

// Reading the process's standard input may block for as long as the user likes, so
// the context steps outside Lisp around the C call (a collection need not wait for
// it). Only a running context leaves: a context that is already outside (a host
// thread between calls, start-up) stays as it is.
class OutsideWhileBlocked {
 public:
  explicit OutsideWhileBlocked(Interp* in)
      : in_(in), left_(in->interp_state.load(std::memory_order_relaxed) == STATE_RUNNING) {
    if (left_) interp_leave_lisp(in_);
  }
  ~OutsideWhileBlocked() {
    if (left_) interp_enter_lisp(in_);
  }
  OutsideWhileBlocked(const OutsideWhileBlocked&) = delete;
  OutsideWhileBlocked& operator=(const OutsideWhileBlocked&) = delete;

 private:
  Interp* in_;
  bool left_;
};

// Column and line follow every byte moved through a stream. The column counts
// characters: the continuation bytes of a UTF-8 sequence add nothing, except at the
// start of a line, where any byte leaves the column past 0.
template <class Counters>
void count_byte(Counters* c, uint8_t b) {
  if (b == '\n') {
    c->column = 0;
    c->line += 1;
  } else if ((b & 0xC0) != 0x80 || c->column == 0) {
    c->column += 1;
  }
}

StringStream* string_stream_of(Value v) { return record_of<StringStream>(v, TAG_STRING_STREAM); }
FileStream* file_stream_of(Value v) { return record_of<FileStream>(v, TAG_FILE_STREAM); }

constexpr uint64_t whole_steps(uint64_t bytes) {
  return (bytes + STREAM_BUFFER_STEP - 1) / STREAM_BUFFER_STEP * STREAM_BUFFER_STEP;
}

// Grows the text block until it holds `needed` bytes: to twice its capacity or more, so
// that a text written byte by byte is copied a bounded number of times. The growth
// counts toward the collector's pressure. Nothing changes when the C allocator refuses.
[[nodiscard]] int buffer_grow_to(Interp* in, StreamBuffer* b, uint32_t needed) {
  if (needed <= b->capacity) return 0;
  if (needed > STREAM_BUFFER_MAX) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  uint64_t least = whole_steps(needed);
  if (least > STREAM_BUFFER_MAX) least = STREAM_BUFFER_MAX;
  uint64_t capacity = whole_steps(2 * uint64_t(b->capacity));
  if (capacity < least) capacity = least;
  if (capacity > STREAM_BUFFER_MAX) capacity = STREAM_BUFFER_MAX;
  char* text = static_cast<char*>(std::realloc(b->text, size_t(capacity)));
  if (text == nullptr && capacity > least) text = static_cast<char*>(std::realloc(b->text, size_t(capacity = least)));
  if (text == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  heap_note_outside_memory(in, uint32_t(capacity - b->capacity));
  b->text = text;
  b->capacity = uint32_t(capacity);
  return 0;
}

void buffer_reset_counters(StreamBuffer* b) {
  b->length = 0;
  b->position = 0;
  b->column = 0;
  b->line = 0;
}

// Allocates a string-stream record and gives it a buffer from the pool.
[[nodiscard]] int new_string_stream(Interp* in, uint32_t flags, StringStream** out) {
  // Unreachable streams give their text back only when swept: text made since the
  // last collection may call for one, as heap allocation would.
  if (heap_collect_for_outside_memory(in) != 0) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  auto* s = static_cast<StringStream*>(alloc_record(in, TAG_STRING_STREAM, sizeof(StringStream), flags));
  if (s == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  // The record is reachable from nowhere yet, and taking a buffer does not collect.
  StreamBuffer* b = nullptr;
  if (buffer_pool_take(in, &b) != 0) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  buffer_reset_counters(b);
  b->lock.owner.store(0, std::memory_order_relaxed);
  b->next = nullptr;
  s->buffer.set(b);
  *out = s;
  return 0;
}

[[nodiscard]] int copy_text_in(Interp* in, StreamBuffer* b, const char* text, uint32_t length) {
  if (buffer_grow_to(in, b, length) != 0) return -1;
  if (length > 0) std::memcpy(b->text, text, length);
  b->length = length;
  return 0;
}

// A file handle switching between reading and writing needs a positioning call first.
void file_turn_to(FileStream* f, bool writing) {
  bool was_writing = (f->header & STREAM_LAST_WRITE) != 0;
  if (was_writing == writing) return;
  if ((f->header & (STREAM_INPUT | STREAM_OUTPUT)) == (STREAM_INPUT | STREAM_OUTPUT))
    std::fseek(f->handle.get(), 0, SEEK_CUR);
  if (writing) f->header |= STREAM_LAST_WRITE;
  else f->header &= ~STREAM_LAST_WRITE;
}

[[nodiscard]] int allocate_file_stream(Interp* in, StringObject* name, Value* out) {
  Value name_value = name ? string_value(name) : NIL_VALUE;
  if (stack_push(in, name_value) != 0) return -1;
  // Closed, with no handle, from the start: a stream whose open fails is never closed
  // again by its finalizer.
  auto* f = static_cast<FileStream*>(alloc_record(in, TAG_FILE_STREAM, sizeof(FileStream), STREAM_CLOSED));
  name_value = stack_top(in);
  stack_pop(in);
  if (f == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  f->handle.set(nullptr);
  f->name = name_value.tag == TAG_STRING ? record_of<StringObject>(name_value) : nullptr;
  f->column = 0;
  f->line = 0;
  f->next = nullptr;
  f->lock.owner.store(0, std::memory_order_relaxed);
  f->lock.reserved = 0;
  *out = make_heap_value(TAG_FILE_STREAM, f);
  return 0;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

int make_string_stream_with_flags(Interp* in, uint32_t flags, StringStream** out) {
  return new_string_stream(in, flags & (STREAM_INPUT | STREAM_OUTPUT), out);
}

int make_input_string_stream(Interp* in, const char* text, uint32_t length, Value* out) {
  StringStream* s = nullptr;
  if (new_string_stream(in, STREAM_INPUT, &s) != 0) return -1;
  if (copy_text_in(in, s->buffer.get(), text, length) != 0) return -1;
  *out = make_heap_value(TAG_STRING_STREAM, s);
  return 0;
}

int make_output_string_stream(Interp* in, Value* out) {
  StringStream* s = nullptr;
  if (new_string_stream(in, STREAM_OUTPUT, &s) != 0) return -1;
  *out = make_heap_value(TAG_STRING_STREAM, s);
  return 0;
}

int string_stream_reset_text(Interp* in, StringStream* s, const char* text, uint32_t length) {
  buffer_reset_counters(s->buffer.get());
  return copy_text_in(in, s->buffer.get(), text, length);
}

void string_stream_clear(StringStream* s) {
  if (s->buffer.get()) buffer_reset_counters(s->buffer.get());
}

int open_file_stream(Interp* in, uint32_t flags, Value name, Value* out) {
  if (name.tag != TAG_STRING) return signal_error(in, ERR_SYSTEM_ERROR);
  Value v;
  if (allocate_file_stream(in, record_of<StringObject>(name), &v) != 0) return -1;
  FileStream* f = file_stream_of(v);
  uint32_t direction = flags & (STREAM_INPUT | STREAM_OUTPUT);
  const char* mode = nullptr;
  if (direction == (STREAM_INPUT | STREAM_OUTPUT)) mode = "w+";
  else if (direction == STREAM_INPUT) mode = "r";
  else if (direction == STREAM_OUTPUT) mode = "w";
  if (mode == nullptr) return signal_file_error(in, ERR_CANNOT_OPEN_FILE, name, EINVAL);
  // The stream (and with it the name) is not on the value stack, but fopen does not
  // collect; nothing allocates until the result is handed back.
  FILE* handle = std::fopen(string_bytes(f->name), mode);
  if (handle == nullptr) return signal_file_error(in, ERR_CANNOT_OPEN_FILE, name, errno);
  // A directory opens for reading, and would then read as an empty file.
  struct stat status;
  if (fstat(fileno(handle), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(handle);
    return signal_file_error(in, ERR_CANNOT_OPEN_FILE, name, EISDIR);
  }
  f->handle.set(handle);
  f->header = (f->header & ~(STREAM_CLOSED | STREAM_INPUT | STREAM_OUTPUT | STREAM_LAST_WRITE)) | direction;
  *out = v;
  return 0;
}

int wrap_file_handle(Interp* in, uint32_t flags, StringObject* name, FILE* handle, Value* out) {
  Value v;
  if (allocate_file_stream(in, name, &v) != 0) return -1;
  FileStream* f = file_stream_of(v);
  f->handle.set(handle);
  f->header = (f->header & ~(STREAM_CLOSED | STREAM_INPUT | STREAM_OUTPUT)) | (flags & (STREAM_INPUT | STREAM_OUTPUT));
  if (handle == nullptr) f->header |= STREAM_CLOSED;
  *out = v;
  return 0;
}

// ---- bytes ------------------------------------------------------------------------------------

int stream_next_byte(Interp* in, Value stream, bool consume) {
  if (stream.tag == TAG_STRING_STREAM) {
    StreamBuffer* b = string_stream_of(stream)->buffer.get();
    if (b == nullptr || b->position >= b->length) return -1;
    uint8_t c = uint8_t(b->text[b->position]);
    if (consume) {
      b->position += 1;
      count_byte(b, c);
    }
    return c;
  }
  if (stream.tag != TAG_FILE_STREAM) return -1;
  FileStream* f = file_stream_of(stream);
  if (f->handle.get() == nullptr || (f->header & STREAM_CLOSED)) return -1;
  // After an interrupted wait the data ends here until the read that asked has seen it.
  if (read_interrupted) return -1;
  file_turn_to(f, false);
  if (!input_buffered(f->handle.get())) {
    // Waiting for a terminal or a pipe ends at an interrupt, which the read then
    // reports in place of its datum.
    OutsideWhileBlocked outside(in);
    if (wait_readable(fileno(f->handle.get())) != 0) {
      // Taken over, as a safe point takes it: one interrupt stops one thing.
      interrupt_flag_clear();
      read_interrupted = true;
      return -1;
    }
  }
  int c;
  if (f->handle.get() == stdin) {
    OutsideWhileBlocked outside(in);
    c = std::getc(f->handle.get());
  } else {
    c = std::getc(f->handle.get());
  }
  if (c == EOF) return -1;
  if (consume) count_byte(f, uint8_t(c));
  else std::ungetc(c, f->handle.get());
  return c;
}

int stream_check_open(Interp* in, Value v, uint32_t direction) {
  if (!value_is_stream(v)) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STREAM, v);
  uint32_t flags = stream_flags(v);
  if (!(flags & direction)) {
    ErrorCode code = direction == STREAM_INPUT ? ERR_NOT_AN_INPUT_STREAM : ERR_NOT_AN_OUTPUT_STREAM;
    (void)signal_domain_error(in, code, CLASS_STREAM, v);
    return -1;
  }
  if (flags & STREAM_CLOSED) {
    (void)signal_stream_error(in, ERR_STREAM_IS_CLOSED, v);
    return -1;
  }
  return 0;
}

bool take_read_interrupt() {
  bool was = read_interrupted;
  read_interrupted = false;
  return was;
}

int stream_end_of_data(Interp* in, Value stream) {
  if (take_read_interrupt()) {
    exit_set_interrupt(in);
    return -1;
  }
  if (eos_quiet_get(in)) {
    exit_set_end_of_stream(in);
    return -1;
  }
  signal_stream_error(in, ERR_END_OF_STREAM, stream);
  return -1;
}

namespace {

// Without STREAM_INPUT only a string stream refuses (a file stream's direction is the
// primitives' test); a closed stream of either kind does.
[[nodiscard]] int check_readable(Interp* in, Value stream) {
  if (stream.tag == TAG_STRING_STREAM && !(stream_flags(stream) & STREAM_INPUT))
    return signal_domain_error(in, ERR_NOT_AN_INPUT_STREAM, CLASS_STREAM, stream);
  if (value_is_stream(stream) && (stream_flags(stream) & STREAM_CLOSED)) {
    (void)signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
    return -1;
  }
  return 0;
}

}  // namespace

int stream_read_char(Interp* in, Value stream, uint8_t* out) {
  if (check_readable(in, stream) != 0) return -1;
  int c = stream_next_byte(in, stream, true);
  if (c < 0) return stream_end_of_data(in, stream);
  *out = uint8_t(c);
  return 0;
}

int stream_peek_char(Interp* in, Value stream, uint8_t* out) {
  if (check_readable(in, stream) != 0) return -1;
  int c = stream_next_byte(in, stream, false);
  if (c < 0) return stream_end_of_data(in, stream);
  *out = uint8_t(c);
  return 0;
}

int string_stream_append(Interp* in, StringStream* s, uint8_t c) {
  StreamBuffer* b = s->buffer.get();
  if (b == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  if (b->position >= b->capacity && buffer_grow_to(in, b, b->capacity + 1) != 0) return -1;
  b->text[b->position] = char(c);
  b->position += 1;
  if (b->position > b->length) b->length = b->position;
  count_byte(b, c);
  return 0;
}

int stream_write_char(Interp* in, Value stream, uint8_t c) {
  if (stream.tag == TAG_STRING_STREAM) {
    if (!(stream_flags(stream) & STREAM_OUTPUT))
      return signal_domain_error(in, ERR_NOT_AN_OUTPUT_STREAM, CLASS_STREAM, stream);
    if (stream_flags(stream) & STREAM_CLOSED) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
    return string_stream_append(in, string_stream_of(stream), c);
  }
  if (stream.tag != TAG_FILE_STREAM) return signal_error(in, ERR_SYSTEM_ERROR);
  FileStream* f = file_stream_of(stream);
  if (f->header & STREAM_CLOSED) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
  if (f->handle.get() == nullptr) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  file_turn_to(f, true);
  if (std::fputc(c, f->handle.get()) == EOF) {
    note_write_failure(f->handle.get());
    return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  }
  count_byte(f, c);
  return 0;
}

bool stream_at_end(Interp* in, Value stream) {
  if (stream.tag == TAG_STRING_STREAM) {
    StreamBuffer* b = string_stream_of(stream)->buffer.get();
    return b == nullptr || b->length <= b->position;
  }
  if (stream.tag == TAG_FILE_STREAM) {
    FileStream* f = file_stream_of(stream);
    return f->handle.get() == nullptr || std::feof(f->handle.get()) != 0;
  }
  return false;
}

uint32_t stream_column(Value stream) {
  if (stream.tag == TAG_STRING_STREAM) {
    StreamBuffer* b = string_stream_of(stream)->buffer.get();
    return b ? b->column : 0;
  }
  if (stream.tag == TAG_FILE_STREAM) return file_stream_of(stream)->column;
  return 0;
}

uint32_t stream_line(Value stream) {
  if (stream.tag == TAG_STRING_STREAM) {
    StreamBuffer* b = string_stream_of(stream)->buffer.get();
    return b ? b->line : 0;
  }
  if (stream.tag == TAG_FILE_STREAM) return file_stream_of(stream)->line;
  return 0;
}

int get_output_stream_string(Interp* in, Value stream, Value* out) {
  if (stream.tag != TAG_STRING_STREAM) return signal_error(in, ERR_SYSTEM_ERROR);
  if (!(stream_flags(stream) & STREAM_OUTPUT))
    return signal_domain_error(in, ERR_NOT_AN_OUTPUT_STREAM, CLASS_STREAM, stream);
  // A closed stream keeps its text, but hands it out no more.
  if (stream_flags(stream) & STREAM_CLOSED) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
  StringStream* s = string_stream_of(stream);
  uint32_t length = s->buffer.get()->length;
  // The terminating NUL goes through the write path, so the counters see it.
  if (string_stream_append(in, s, 0) != 0) return -1;
  // The stream stays on the value stack while the string is made, so its buffer can
  // never go back to the pool underneath.
  if (stack_push(in, stream) != 0) return -1;
  const char* text = s->buffer.get()->text;
  int status;
  if (std::memchr(text, 0, length) == nullptr) {
    StringObject* str = nullptr;
    status = intern_string(in, text, &str);
    if (status == 0) *out = string_value(str);
  } else {
    // Text holding a NUL cannot be interned (the tables key on NUL-terminated text):
    // a fresh string keeps every byte.
    status = make_string_from_bytes(in, text, length, out);
  }
  stack_pop(in);
  if (status != 0) return -1;
  buffer_reset_counters(s->buffer.get());
  return 0;
}

bool stream_failed(Value stream) {
  if (stream.tag != TAG_FILE_STREAM) return false;
  FILE* handle = file_stream_of(stream)->handle.get();
  return handle != nullptr && std::ferror(handle) != 0;
}

// ---- file control -------------------------------------------------------------------------

int stream_flush(Interp* in, Value stream) {
  if (stream.tag != TAG_FILE_STREAM) return 0;
  FileStream* f = file_stream_of(stream);
  if (f->handle.get() == nullptr || (f->header & STREAM_CLOSED)) return 0;
  if (flush_handle(f->handle.get()) != 0) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  return 0;
}

int stream_file_position(Interp* in, Value stream, int32_t* out) {
  if (stream.tag != TAG_FILE_STREAM) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  FileStream* f = file_stream_of(stream);
  if (f->header & STREAM_CLOSED) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
  if (f->handle.get() == nullptr) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  long p = std::ftell(f->handle.get());
  if (p < 0) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  *out = int32_t(p);
  return 0;
}

int stream_set_file_position(Interp* in, Value stream, int32_t offset) {
  if (stream.tag != TAG_FILE_STREAM) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  FileStream* f = file_stream_of(stream);
  if (f->header & STREAM_CLOSED) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, stream);
  if (f->handle.get() == nullptr || offset < 0) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  if (std::fseek(f->handle.get(), offset, SEEK_SET) != 0) return signal_stream_error(in, ERR_STREAM_ERROR, stream);
  // A seek is the positioning call both directions need.
  f->header &= ~STREAM_LAST_WRITE;
  return 0;
}

int stream_close(Interp* in, Value stream) {
  if (stream.tag == TAG_STRING_STREAM) {
    *record_of<BlockHeader>(stream) |= STREAM_CLOSED;
    return 0;
  }
  if (stream.tag != TAG_FILE_STREAM) return signal_error(in, ERR_SYSTEM_ERROR);
  FileStream* f = file_stream_of(stream);
  if (f->header & STREAM_CLOSED) return 0;
  // Closed and forgotten first, whatever the library says: a handle is released once.
  FILE* handle = f->handle.get();
  f->header |= STREAM_CLOSED;
  f->handle.set(nullptr);
  if (handle == nullptr) return 0;
  int rc;
  // The process's standard handles belong to the host: closing the Lisp stream over
  // one only flushes it.
  if (is_standard_handle(handle)) rc = flush_handle(handle);
  else rc = std::fclose(handle);
  if (rc != 0) return signal_stream_error(in, ERR_CANNOT_CLOSE_STREAM, stream);
  return 0;
}

// ---- locks ----------------------------------------------------------------------------------

SpinLock* stream_lock_of(Value stream) {
  if (stream.tag == TAG_STRING_STREAM) {
    StreamBuffer* b = string_stream_of(stream)->buffer.get();
    return b ? &b->lock : nullptr;
  }
  if (stream.tag == TAG_FILE_STREAM) return &file_stream_of(stream)->lock;
  return nullptr;
}

bool stream_is_locked(Value stream) {
  SpinLock* l = stream_lock_of(stream);
  return l != nullptr && spin_is_locked(*l);
}

bool stream_lock(Interp* in, Value stream) {
  SpinLock* l = stream_lock_of(stream);
  if (l == nullptr) return false;
  uint32_t me = lock_owner_of(in);
  if (l->owner.load(std::memory_order_relaxed) == me) return false;
  uint32_t expected = 0;
  if (l->owner.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
    return true;
  // Held by another context, which may itself be waiting for a collection to finish:
  // wait outside Lisp, so the collector never waits for us.
  OutsideWhileBlocked outside(in);
  return spin_lock(*l, in);
}

void stream_unlock(Value stream) {
  SpinLock* l = stream_lock_of(stream);
  if (l) spin_unlock(*l);
}

// ---- the file table -----------------------------------------------------------------------

int file_table_add(Interp* in, Value file_stream) {
  if (file_stream.tag != TAG_FILE_STREAM) return signal_error(in, ERR_SYSTEM_ERROR);
  VmGlobals* vm = in->vm;
  if (vm->file_table == nullptr || vm->file_table_size == 0) return signal_error(in, ERR_SYSTEM_ERROR);
  FileStream* f = file_stream_of(file_stream);
  SpinGuard guard(vm->file_lock, in);
  uint32_t bucket = file_table_bucket(address_of(f->handle.get()), vm->file_table_size);
  f->next = vm->file_table[bucket];
  vm->file_table[bucket] = f;
  return 0;
}

Value file_table_find(Interp* in, FILE* handle) {
  VmGlobals* vm = in->vm;
  if (vm->file_table == nullptr || vm->file_table_size == 0) return UNBOUND_VALUE;
  SpinGuard guard(vm->file_lock, in);
  uint32_t bucket = file_table_bucket(address_of(handle), vm->file_table_size);
  for (FileStream* f = vm->file_table[bucket]; f != nullptr; f = f->next)
    if (f->handle.get() == handle) return make_heap_value(TAG_FILE_STREAM, f);
  return UNBOUND_VALUE;
}

void file_table_remove(Interp* in, Value file_stream) {
  VmGlobals* vm = in->vm;
  if (file_stream.tag != TAG_FILE_STREAM || vm->file_table == nullptr || vm->file_table_size == 0) return;
  FileStream* target = file_stream_of(file_stream);
  SpinGuard guard(vm->file_lock, in);
  for (uint32_t b = 0; b < vm->file_table_size; ++b) {
    for (HeapRef<FileStream>* link = &vm->file_table[b]; *link != nullptr; link = &(*link)->next) {
      if (*link == target) {
        *link = target->next;
        target->next = nullptr;
        return;
      }
    }
  }
}

// ---- the standard streams -------------------------------------------------------------------

namespace {

struct StandardStreamRow {
  const char* name;
  uint32_t flags;
  FILE* (*handle)();
  Value VmGlobals::*field;
};

constexpr StandardStreamRow standard_stream_rows[] = {
    {"standard-input", STREAM_INPUT, [] { return stdin; }, &VmGlobals::standard_input},
    {"standard-output", STREAM_OUTPUT, [] { return stdout; }, &VmGlobals::standard_output},
    {"error-output", STREAM_OUTPUT, [] { return stderr; }, &VmGlobals::error_output},
};
static_assert(sizeof(standard_stream_rows) / sizeof(standard_stream_rows[0]) == 3);

}  // namespace

int startup_standard_streams(Interp* in) {
  VmGlobals* vm = in->vm;
  for (const StandardStreamRow& row : standard_stream_rows) {
    StringObject* name = nullptr;
    if (intern_string(in, row.name, &name) != 0) return -1;
    Value stream;
    if (wrap_file_handle(in, row.flags, name, row.handle(), &stream) != 0) return -1;
    // Stored at once: the VmGlobals field is a root of the collector.
    vm->*row.field = stream;
    if (file_table_add(in, stream) != 0) return -1;
  }
  return 0;
}

}  // namespace vorn
