// Bodies of the character and string primitives: characterp and the character
// comparisons, stringp, create-string, the string comparisons, char-index,
// string-index and string-append. Characters and string bytes compare as unsigned
// 8-bit codes; strings may hold NUL bytes, so lengths come from the records.
#include <cstring>

#include "builtins/primitives.h"
#include "builtins/support.h"
#include "types/string.h"

namespace vorn {

namespace {

inline StringObject* string_record(Value v) { return record_of<StringObject>(v, TAG_STRING); }

// Both arguments must be characters, the second (on top) checked first; *a and *b
// are their codes.
int character_operands(Interp* in, uint8_t* a, uint8_t* b) {
  Value second = in->sp[0];
  Value first = in->sp[-1];
  if (second.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, second);
  if (first.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, first);
  *a = character_of(first);
  *b = character_of(second);
  return 0;
}

// Replaces the two arguments by the truth of the comparison.
inline int return_pair(Interp* in, bool b) {
  in->sp[-1] = truth_value(in, b);
  stack_pop(in);
  return 0;
}

template <class Compare>
int compare_characters(Interp* in, Compare compare) {
  uint8_t a, b;
  if (character_operands(in, &a, &b) != 0) return -1;
  return return_pair(in, compare(a, b));
}

// Lexicographic order by unsigned code; a proper prefix is less. Negative, zero or
// positive, as memcmp.
int string_order(const StringObject* a, const StringObject* b) {
  uint32_t la = string_length(a);
  uint32_t lb = string_length(b);
  int c = std::memcmp(string_bytes(a), string_bytes(b), la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

template <class Compare>
int compare_strings(Interp* in, Compare compare) {
  Value second = in->sp[0];
  Value first = in->sp[-1];
  if (second.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, second);
  if (first.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, first);
  return return_pair(in, compare(string_order(string_record(first), string_record(second))));
}

// The optional start argument of char-index and string-index, on top of the stack.
int start_index(Interp* in, uint32_t* out) {
  Value start = stack_top(in);
  if (start.tag != TAG_INTEGER || integer_of(start) < 0) return fail_domain(in, CLASS_INTEGER, start);
  *out = uint32_t(integer_of(start));
  return 0;
}

}  // namespace

// ---- characters -----------------------------------------------------------------------

int VORN_STDCALL prim_characterp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_CHARACTER);
  return 0;
}

int VORN_STDCALL prim_char_eq(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a == b; });
}
int VORN_STDCALL prim_char_ne(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a != b; });
}
int VORN_STDCALL prim_char_lt(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a < b; });
}
int VORN_STDCALL prim_char_gt(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a > b; });
}
int VORN_STDCALL prim_char_le(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a <= b; });
}
int VORN_STDCALL prim_char_ge(Interp* in) {
  return compare_characters(in, [](uint8_t a, uint8_t b) { return a >= b; });
}

// ---- making strings ---------------------------------------------------------------------

int VORN_STDCALL prim_stringp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_STRING);
  return 0;
}

// (create-string i [initial-character]): a mutable string, blanks by default.
int VORN_STDCALL prim_create_string(uint32_t count, Interp* in) {
  if (count < 1 || count > 2) return fail_arity(in);
  if (push_defaults(in, count, 2, make_character(' ')) != 0) return -1;
  uint32_t base = args_base(in, 2);
  Value i = arg_at(in, base);
  Value fill = arg_at(in, base + 1);
  if (i.tag != TAG_INTEGER || integer_of(i) < 0) return fail_domain(in, CLASS_INTEGER, i);
  if (fill.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, fill);
  Value s;
  if (make_string(in, uint32_t(integer_of(i)), character_of(fill), &s) != 0) return -1;
  return return_at(in, base, s);
}

// (string-append string...): one new mutable string of the total length.
int VORN_STDCALL prim_string_append(uint32_t count, Interp* in) {
  uint32_t base = args_base(in, count);
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) {
    Value s = arg_at(in, base + k);
    if (s.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, s);
    total += string_length(string_record(s));
  }
  if (!record_bytes_fit(string_record_bytes(total))) return fail_error(in, ERR_CANNOT_CREATE_STRING);
  Value result;
  if (make_string(in, uint32_t(total), 0, &result) != 0) return -1;
  char* out = string_bytes(string_record(result));
  for (uint32_t k = 0; k < count; ++k) {
    StringObject* s = string_record(arg_at(in, base + k));
    std::memcpy(out, string_bytes(s), string_length(s));
    out += string_length(s);
  }
  if (count == 0) return return_pushed(in, result);
  return return_at(in, base, result);
}

// ---- comparing strings ------------------------------------------------------------------

int VORN_STDCALL prim_string_eq(Interp* in) {
  return compare_strings(in, [](int c) { return c == 0; });
}
int VORN_STDCALL prim_string_ne(Interp* in) {
  return compare_strings(in, [](int c) { return c != 0; });
}
int VORN_STDCALL prim_string_lt(Interp* in) {
  return compare_strings(in, [](int c) { return c < 0; });
}
int VORN_STDCALL prim_string_gt(Interp* in) {
  return compare_strings(in, [](int c) { return c > 0; });
}
int VORN_STDCALL prim_string_ge(Interp* in) {
  return compare_strings(in, [](int c) { return c >= 0; });
}
int VORN_STDCALL prim_string_le(Interp* in) {
  return compare_strings(in, [](int c) { return c <= 0; });
}

// ---- searching strings ------------------------------------------------------------------

// (char-index character string [start]): checks start, then string, then character.
int VORN_STDCALL prim_char_index(uint32_t count, Interp* in) {
  if (count < 2 || count > 3) return fail_arity(in);
  if (push_defaults(in, count, 3, make_integer(0)) != 0) return -1;
  uint32_t base = args_base(in, 3);
  uint32_t start = 0;
  if (start_index(in, &start) != 0) return -1;
  Value string = arg_at(in, base + 1);
  Value character = arg_at(in, base);
  if (string.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, string);
  if (character.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, character);
  StringObject* s = string_record(string);
  uint32_t length = string_length(s);
  Value result = NIL_VALUE;
  if (start < length) {
    const void* hit = std::memchr(string_bytes(s) + start, character_of(character), length - start);
    if (hit != nullptr)
      result = make_integer(int32_t(static_cast<const char*>(hit) - string_bytes(s)));
  }
  return return_at(in, base, result);
}

// (string-index substring string [start]): checks start, then string, then substring.
int VORN_STDCALL prim_string_index(uint32_t count, Interp* in) {
  if (count < 2 || count > 3) return fail_arity(in);
  if (push_defaults(in, count, 3, make_integer(0)) != 0) return -1;
  uint32_t base = args_base(in, 3);
  uint32_t start = 0;
  if (start_index(in, &start) != 0) return -1;
  Value string = arg_at(in, base + 1);
  Value substring = arg_at(in, base);
  if (string.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, string);
  if (substring.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, substring);
  StringObject* s = string_record(string);
  StringObject* sub = string_record(substring);
  uint32_t length = string_length(s);
  uint32_t sublength = string_length(sub);
  if (sublength == 0) return return_at(in, base, make_integer(0));
  Value result = NIL_VALUE;
  const char* text = string_bytes(s);
  const char* pattern = string_bytes(sub);
  // A match must start at or after start and end within the string.
  for (uint32_t p = start; p < length && length - p >= sublength; ++p) {
    if (text[p] == pattern[0] && std::memcmp(text + p, pattern, sublength) == 0) {
      result = make_integer(int32_t(p));
      break;
    }
  }
  return return_at(in, base, result);
}

}  // namespace vorn
