// The intermediate code list: a cons A whose car is a header cons H (car: cells
// appended so far; cdr: the last cell while building, the maximum depth once
// resolved) and whose cdr is the chain of code cells, one per opcode or operand.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

// May allocate.
[[nodiscard]] int codelist_create(Interp* in, Value* out);
[[nodiscard]] int codelist_append_opcode(Interp* in, Value list, int32_t opcode);
[[nodiscard]] int codelist_append_operand(Interp* in, Value list, Value operand);
Value codelist_first_cell(Value list);
// The cell of the opcode this thread appended last (to any list), for the source lines
// of calls; null before any.
const void* codelist_last_opcode_cell();
int32_t codelist_max_depth(Value list);
void codelist_set_max_depth(Value list, int32_t depth);

// Appends the call of primitive `primitive` with `count` arguments already translated:
// the generic emitter appends the primitive's opcode and the count; the setters
// set-property and set-elt (3 arguments) and set-car and set-cdr (2) append their
// IC_SET_* opcode alone, or IC_ARITY_ERROR for any other count. May allocate.
[[nodiscard]] int emit_primitive_call(Interp* in, Value list, int primitive, int32_t count);

}  // namespace vorn
