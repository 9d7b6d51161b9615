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
