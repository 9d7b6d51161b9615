// The top level: one form evaluated as a top-level form, and every form of a stream.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

// Clears the exit state, empties the value stack and the catch list.
void toplevel_reset(Interp* in);
// Evaluates one form as a top-level form (definitions go to their executors, anything
// else is compiled and run). 0, or -1 with the reason in exit_state. May allocate.
[[nodiscard]] int eval_toplevel(Interp* in, Value form, Value* out);
// Evaluates every form of the input stream; *out is the value of the last one, nil when
// there was none. eos_quiet is set only around each read (restored after it), and the
// current package is restored at the end. 0 at the end of the stream, -1 when a form
// failed. May allocate.
[[nodiscard]] int load_stream(Interp* in, Value stream, Value* out);

}  // namespace vorn
