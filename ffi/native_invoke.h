// The one machine-level step of a deflink call: calling a native procedure with the
// VniEnv and the converted words by the target's C calling convention. One source file
// per target implements it (native_invoke_i386.cpp, native_invoke_x86_64.cpp); nothing
// else in the foreign interface knows the instruction set.
#pragma once

#include <cstdint>

struct VniEnv;

namespace vorn {

// One converted argument as the procedure receives it: the integer (sign-extended), an
// address (a string's bytes, a foreign pointer, a reference box), or a float's bit
// pattern in the low 32 bits. 32 bits wide on i386, 64 on x86-64.
using NativeWord = uintptr_t;

// The widest parameter list a linked procedure may have.
constexpr uint32_t NATIVE_MAX_WORDS = 20;

// Calls entry(env, words[0], ..., words[n - 1]); *result is the pointer-sized word it
// returned. Bit k of float_mask says that word k is a <float> argument:
// - i386: cdecl, one 32-bit stack word per argument, the caller removing them (a float
//   travels as its bit pattern, like every other word; float_mask is not needed);
// - x86-64: System V, the env and the integer, pointer and reference words in integer
//   registers and the floats as single floats in SSE registers, the rest on the stack.
// Requires n <= NATIVE_MAX_WORDS. Runs the native code: the caller must be outside Lisp.
// 0, or -1 (nothing called, nothing signalled) when the target cannot make such a call.
[[nodiscard]] int native_invoke(void* entry, ::VniEnv* env, const NativeWord* words, uint32_t n,
                                uint32_t float_mask, NativeWord* result);

}  // namespace vorn
