// The outermost control: the interactive loop, the file runner, the loader of a
// stream's forms and the evaluation of one top-level form.
#pragma once

#include "../include/vorn.h"
#include "core/value.h"

namespace vorn {

struct Interp;

// Clears the exit state, empties the value stack and the catch list.
void toplevel_reset(Interp* in);
// Evaluates one form as a top-level form (definitions dispatched to their executors).
[[nodiscard]] int eval_toplevel(Interp* in, Value form, Value* out);
// The same with the top-level flag clear: definitions met here are compiled and
// rejected as not at top level.
[[nodiscard]] int eval_subform(Interp* in, Value form, Value* out);
// Evaluates every form of the stream; 0 at its end, -1 when a form failed.
[[nodiscard]] int load_stream(Interp* in, Value stream, Value* out);
// The interactive loop on the current standard streams: 0 at the end of the input,
// nonzero when a report could not be written.
int toplevel_loop(Interp* in);
// The interactive loop over lines from the host (a line editor): the prompt goes to
// the reader instead of the output; 0 when the reader reports the end of input.
int toplevel_line_loop(Interp* in, VornLineReader reader, void* data);
// Runs a file: 0 at its end, nonzero when it could not be opened or a form failed.
int toplevel_file(Interp* in, const char* path);

}  // namespace vorn
