// Two-argument arithmetic and comparison shared by the primitive bodies and by the
// fused instructions of compiled code: exact 32-bit results when they fit, the float
// of the exact result otherwise, exact mixed integer/float comparison.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

// Non-numbers signal domain-error with expected class <number>.
[[nodiscard]] int arith_add(Interp* in, Value a, Value b, Value* out);
[[nodiscard]] int arith_subtract(Interp* in, Value a, Value b, Value* out);
// *out is true when a = b (numerically), a < b, a <= b respectively.
[[nodiscard]] int arith_equal(Interp* in, Value a, Value b, bool* out);
[[nodiscard]] int arith_less(Interp* in, Value a, Value b, bool* out);
[[nodiscard]] int arith_less_equal(Interp* in, Value a, Value b, bool* out);

}  // namespace vorn
