// Dynamic variables as one context sees them: dynamic-let bindings live in the
// context (Interp::dynamic_bindings, a list of (Bind . value) conses, innermost first)
// and shadow the Bind's global dynamic value, so contexts never see each other's.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;
struct Bind;

// The innermost binding of b in this context, else b's global dynamic value (unbound
// when it has none).
Value dynamic_value(const Interp* in, const Bind* b);
// Stores into the innermost binding of b in this context, else into the global value.
void dynamic_set_value(Interp* in, Bind* b, Value v);

}  // namespace vorn
