// The assembler: a resolved code list becomes a function object holding IA-32 code
// that calls one handler per instruction.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

[[nodiscard]] int assemble_toplevel(Interp* in, Value code_list, Value* out_function);
[[nodiscard]] int assemble_function(Interp* in, Value lambda_record, Value* out_function);
[[nodiscard]] int assemble_method(Interp* in, Value method_record, Value* out_function);
// Size pass, allocation, emit pass for one list; parameters is the Scope or unbound.
[[nodiscard]] int assemble_list(Interp* in, Value code_list, Value parameters, Value* out_function);
// The primitive whose fused form the handler runs, or -1 (for error reports).
int fused_handler_primitive(const void* handler);

}  // namespace vorn
