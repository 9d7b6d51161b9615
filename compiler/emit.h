// The writer of generated code for the target instruction set, chosen here and nowhere
// else. Each target's header defines the same interface: the layout sizes the size pass
// adds up (the instruction and inline form sizes derive from them in emit_sizes.h), an
// Emitter with prologue, operands, call, check, ret, the inline tests and the parts of
// the inline fast paths, and handler_called_before, which reads the call that ends at a
// return address into generated code. Used by the assembler, the failing-call search and
// tests that write code by hand. The x86-64 header adds one_immediate_before: there the
// immediates travel in registers, and the failing-call search reads them from the code.
#pragma once

#if defined(__x86_64__)
#include "compiler/emit_x86_64.h"
#elif defined(__i386__)
#include "compiler/emit_ia32.h"
#else
#error "vorn generates IA-32 or x86-64 code only"
#endif
