// Loaded dynamic libraries and the native procedures linked from them by deflink.
#pragma once

#include "core/value.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

struct DllObject {
  BlockHeader header;
  StringObject* name;
  void* handle;  // null until (and unless) the library is loaded
};
static_assert(sizeof(DllObject) == 12);

constexpr uint32_t LIBFN_REST = 1u << 8;
constexpr uint32_t LIBFN_VOID = 1u << 9;
constexpr uint32_t LIBFN_MAX_PARAMETERS = 20;

struct LibraryFunction {
  BlockHeader header;  // bits 0-7 parameter count (rest included), LIBFN_REST, LIBFN_VOID
  uint32_t size_words;
  DllObject* library;
  void* entry;
  StringObject* procedure_name;
  ConsCell* parameters;  // as written; null when empty
  ConsCell* classes;     // counted list: a header cons (count . list of declared classes)
};
static_assert(sizeof(LibraryFunction) == 28);

}  // namespace vorn

namespace vorn {

struct Interp;

// Calls with the n arguments on top of the stack; the result replaces them.
[[nodiscard]] int call_library_function(Interp* in, LibraryFunction* f, uint32_t n);
[[nodiscard]] int execute_deflink(Interp* in, Value form, Value* out);

}  // namespace vorn
