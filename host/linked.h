// Routines of other subsystems that the native-interface table calls, referenced weakly:
// a build that lacks a subsystem still links, the routine reads as null, and the table
// function that needs it signals system-error instead of jumping to nothing. Include
// after the subsystems' own headers.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

[[gnu::weak]] int eval_toplevel(Interp* in, Value form, Value* out);
[[gnu::weak]] int load_stream(Interp* in, Value stream, Value* out);

}  // namespace vorn
