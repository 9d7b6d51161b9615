// The resolution pass: intermediate opcodes become final ones; variables get stack
// or environment slots; maximum depths are computed; some calls are fused.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

[[nodiscard]] int resolve_toplevel(Interp* in, Value code_list);
[[nodiscard]] int resolve_function(Interp* in, Value lambda_record, int32_t parameter_count);
[[nodiscard]] int resolve_method(Interp* in, Value method_record);

}  // namespace vorn
