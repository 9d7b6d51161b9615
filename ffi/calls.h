// The native call routines: one per parameter count 0..20, in a value series and a void
// series, each converting the arguments by their declared classes and calling the
// procedure with the target's C calling convention, the VniEnv first (ffi/native_invoke.h).
#pragma once

#include <array>
#include <cstdint>

#include "ffi/library.h"
#include "ffi/native_invoke.h"

namespace vorn {

struct Interp;

// Converts the parameter-count arguments starting at stack depth `first` (the first
// argument deepest) and calls the procedure outside Lisp. 0 with *result the word the
// procedure returned (0 for the void series), or -1 when a conversion failed; the
// procedure is then not called. The arguments stay on the stack; conversions that made
// local references leave them in the innermost frame.
using NativeCallRoutine = int (*)(Interp* in, LibraryFunction* f, uint32_t first, NativeWord* result);
static_assert(LIBFN_MAX_PARAMETERS == NATIVE_MAX_WORDS);

constexpr uint32_t NATIVE_CALL_VOID_SERIES = LIBFN_MAX_PARAMETERS + 1;
constexpr uint32_t NATIVE_CALL_ROUTINES = 2 * NATIVE_CALL_VOID_SERIES;
extern const std::array<NativeCallRoutine, NATIVE_CALL_ROUTINES> native_call_table;

// The routine for the record: its parameter count, plus 21 for a void procedure.
inline NativeCallRoutine native_call_routine(const LibraryFunction* f) {
  uint32_t row = library_function_parameter_count(f);
  if (library_function_is_void(f)) row += NATIVE_CALL_VOID_SERIES;
  return row < NATIVE_CALL_ROUTINES ? native_call_table[row] : nullptr;
}

// One argument converted for the native call: the word, and whether it is a <float>
// (which x86-64 passes in an SSE register).
struct NativeArgument {
  NativeWord word = 0;
  bool is_float = false;
};

// Converts the value at stack depth `depth` by the declared class (a built-in class value,
// or a class-name symbol resolved in the current package) into one native argument. May
// allocate (a class lookup, a local reference) and signals what the conversion table
// gives: domain-error, undefined-entity.
[[nodiscard]] int convert_argument(Interp* in, Value declared, uint32_t depth, NativeArgument* out);

}  // namespace vorn
