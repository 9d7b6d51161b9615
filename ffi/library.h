// Loaded dynamic libraries and the native procedures linked from them by deflink.
#pragma once

#include "core/value.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

struct DllObject {
  BlockHeader header;
  HeapRef<StringObject> name;
  NativeRef<void*> handle;  // null until (and unless) the library is loaded
};
static_assert(sizeof(DllObject) == 8 + 4 * POINTER_WORDS);

constexpr uint32_t LIBFN_REST = 1u << 8;
constexpr uint32_t LIBFN_VOID = 1u << 9;
constexpr uint32_t LIBFN_MAX_PARAMETERS = 20;

struct LibraryFunction {
  BlockHeader header;  // bits 0-7 parameter count (rest included), LIBFN_REST, LIBFN_VOID
  uint32_t size_words;
  HeapRef<DllObject> library;
  NativeRef<void*> entry;
  HeapRef<StringObject> procedure_name;
  HeapRef<ConsCell> parameters;  // as written; null when empty
  HeapRef<ConsCell> classes;     // counted list: a header cons (count . list of declared classes)
};
static_assert(sizeof(LibraryFunction) == 24 + 4 * POINTER_WORDS);

}  // namespace vorn

namespace vorn {

struct Interp;

inline Value library_function_value(const LibraryFunction* f) { return make_heap_value(TAG_LIBRARY_FUNCTION, f); }
inline Value dll_value(const DllObject* d) { return make_heap_value(TAG_DLL, d); }
inline uint32_t library_function_parameter_count(const LibraryFunction* f) { return f->header & 0xFF; }
inline bool library_function_has_rest(const LibraryFunction* f) { return (f->header & LIBFN_REST) != 0; }
inline bool library_function_is_void(const LibraryFunction* f) { return (f->header & LIBFN_VOID) != 0; }

// Calls with the n arguments on top of the stack; the result replaces them, as for a
// primitive. Checks n against the parameter list (with a rest parameter, count - 1 are
// required and the surplus becomes one list), converts the arguments and calls the
// native procedure with the VniEnv first. An error the native code leaves pending is
// signalled again once the native boundary is gone, so Lisp handlers around the call see
// it. May allocate and may run Lisp code (callbacks).
[[nodiscard]] int call_library_function(Interp* in, LibraryFunction* f, uint32_t n);

// The executor of (deflink name [:public|:private] (parameter ...) library procedure [:void]).
// A parameter list longer than LIBFN_MAX_PARAMETERS is refused with
// "violation : lambda-list" (67) carrying the form. *out is the name symbol.
[[nodiscard]] int execute_deflink(Interp* in, Value form, Value* out);

// The value bound to the symbol in namespace ns, resolved in the context's current_package
// (the running closure's package unless native code switched it) under the binding lock.
// No binding, or an unbound one: undefined-entity (44) with the symbol and ns. May allocate.
[[nodiscard]] int lookup_in_current_package(Interp* in, Value symbol, int ns, Value* out);

// ---- the platform loader: a thin layer over dlopen/dlsym/dlclose ------------------------
// The name is passed to the loader unchanged, so its own search rules apply. Null on failure.
void* library_open(const char* name);
// The exported procedure of that name (ELF exports carry plain names), or null.
void* library_symbol(void* handle, const char* name);
// Releases a handle from library_open; a null handle is ignored.
void library_close(void* handle);

}  // namespace vorn
