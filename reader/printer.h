// The printer: the external form of every Value, with or without escapes.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Package;

// Checks for an open output stream (else system-error), holds its lock. 0 or -1.
[[nodiscard]] int print_object_locked(Interp* in, Value stream, Value v);
// No checks, no locking: for the parts of compound values.
[[nodiscard]] int print_dispatch(Interp* in, Value stream, Value v);
[[nodiscard]] int write_byte(Interp* in, Value stream, uint8_t b);
// Writes a NUL-terminated text; a lead byte is written with its follower, never past
// the terminator.
[[nodiscard]] int write_text(Interp* in, Value stream, const char* text);
[[nodiscard]] int write_fresh_line(Interp* in, Value stream);
[[nodiscard]] int print_package_path(Interp* in, Value stream, Package* p);
// Checks and locks the stream; prints the context's current package path.
[[nodiscard]] int print_current_package_path(Interp* in, Value stream);

}  // namespace vorn
