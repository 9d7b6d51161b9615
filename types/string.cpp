// String records: construction, bounded character access and equality.
// Relies on the heap's alloc_record and the error routines for storage and range errors.
#include "types/string.h"

#include <cstring>

#include "core/errors.h"
#include "core/heap.h"

namespace vorn {

namespace {

// Errors from these operations are never continuable, so the result is always -1.
int fail(Interp* in, ErrorCode code) {
  (void)signal_error(in, code);
  return -1;
}

// A string record of n characters with the NUL in place; the bytes are zero. Null
// (with cannot-create-string signalled) when the size is beyond the heap's reach or
// the heap is exhausted.
StringObject* allocate_string(Interp* in, uint32_t n, bool immutable) {
  uint64_t bytes = string_record_bytes(n);
  if (!record_bytes_fit(bytes)) {
    (void)fail(in, ERR_CANNOT_CREATE_STRING);
    return nullptr;
  }
  auto* s = static_cast<StringObject*>(
      alloc_record(in, TAG_STRING, uint32_t(bytes), immutable ? HDR_IMMUTABLE : 0));
  if (s == nullptr) {
    (void)fail(in, ERR_CANNOT_CREATE_STRING);
    return nullptr;
  }
  s->length_plus_one = n + 1;
  s->chain = nullptr;
  string_bytes(s)[n] = '\0';
  return s;
}

}  // namespace

int make_string_from_bytes(Interp* in, const char* bytes, uint32_t length, Value* out) {
  StringObject* s = allocate_string(in, length, true);
  if (s == nullptr) return -1;
  if (length != 0) std::memcpy(string_bytes(s), bytes, length);
  *out = string_value(s);
  return 0;
}

int make_string(Interp* in, uint32_t n, uint8_t fill, Value* out) {
  StringObject* s = allocate_string(in, n, false);
  if (s == nullptr) return -1;
  if (n != 0) std::memset(string_bytes(s), fill, n);
  *out = string_value(s);
  return 0;
}

int string_char_at(Interp* in, Value s, int32_t i, Value* out) {
  StringObject* str = record_of<StringObject>(s, TAG_STRING);
  if (i < 0 || uint32_t(i) >= string_length(str)) {
    (void)signal_index_out_of_range(in, i, s);
    return -1;
  }
  *out = make_character(uint8_t(string_bytes(str)[i]));
  return 0;
}

int string_set_char(Interp* in, Value s, int32_t i, uint8_t c) {
  StringObject* str = record_of<StringObject>(s, TAG_STRING);
  if (block_is_immutable(str)) {
    (void)signal_immutable_object(in, s);
    return -1;
  }
  if (i < 0 || uint32_t(i) >= string_length(str)) {
    (void)signal_index_out_of_range(in, i, s);
    return -1;
  }
  string_bytes(str)[i] = char(c);
  return 0;
}

bool string_equal(const StringObject* a, const StringObject* b) {
  if (a == b) return true;
  if (a->length_plus_one != b->length_plus_one) return false;
  return std::memcmp(string_bytes(a), string_bytes(b), string_length(a)) == 0;
}

}  // namespace vorn
