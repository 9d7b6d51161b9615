// The sizes of the instruction forms and inline forms, derived from the layout sizes of
// the target. Included by each target's layout header (compiler/emit_*.h) right after
// it defines those sizes; nothing else includes it.
#pragma once

#include <cstdint>

namespace vorn {

constexpr int32_t guarded_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }
constexpr int32_t terminal_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_RET; }

// The result test with its je over the next bytes (skip_if_zero).
constexpr int32_t SIZE_SKIP_IF_ZERO = 4;

// The inline forms: the fixed bytes around their nested lists.
constexpr int32_t SIZE_AND_OR = SIZE_LOAD_TAG + SIZE_CMP_NIL + SIZE_JCC + SIZE_DROP;
constexpr int32_t SIZE_IF_HEAD = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL + SIZE_JCC;
constexpr int32_t SIZE_WHILE_TEST = SIZE_LOAD_TAG + SIZE_CMP_NIL + SIZE_JCC + SIZE_DROP;
constexpr int32_t SIZE_WHILE_TAIL = SIZE_POP + SIZE_JMP;
constexpr int32_t SIZE_FOR_ENTER = SIZE_ARGS + SIZE_IMM + SIZE_CALL + SIZE_SKIP_IF_ZERO + SIZE_RET;
constexpr int32_t SIZE_FOR_TEST = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL + SIZE_JCC;
constexpr int32_t SIZE_FOR_STEP = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + SIZE_JCC + SIZE_JMP;
constexpr int32_t SIZE_FOR_EXIT = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + SIZE_JCC;
// What a case clause skips when none of its keys matched: the run of its body, the
// jump to the finish and the error exit.
constexpr int32_t SIZE_CASE_RUN = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + SIZE_JCC + SIZE_RET;
constexpr int32_t SIZE_CASE_CLAUSE = SIZE_ARGS + SIZE_IMM + SIZE_CALL + SIZE_SKIP_IF_ZERO + SIZE_CASE_RUN;
constexpr int32_t SIZE_CASE_USING_CLAUSE = SIZE_CASE_CLAUSE + SIZE_SHORT_CHECK + SIZE_ARGS + SIZE_CALL;
constexpr int32_t SIZE_CASE_END = 2 * (SIZE_ARGS + SIZE_CALL);
static_assert(SIZE_CASE_RUN < 128, "a case clause skips its run with a rel8");

// The inline fast paths: entry, the fast case, a short jump over the general case, and
// the general case (the instruction's usual handler call).
constexpr int32_t SIZE_FAST_PUSH_LOCAL = SIZE_FAST_ENTRY + SIZE_FAST_COPY_LOCAL + 2 + general_size(1);
// add/sub: the operands, jo on overflow, the push, the general case.
constexpr int32_t fast_arith_size(bool first_local, bool second_local) {
  return SIZE_FAST_ENTRY + fast_operand_size(first_local, true) + fast_operand_size(second_local, false) + 2 +
         SIZE_FAST_PUSH_FIXNUM + general_size(2);
}
// A fixnum comparison followed by an if: the operands, the condition (setcc dl; test
// dl,dl), the short jump to the if head's jne, the general case.
constexpr int32_t SIZE_FAST_CONDITION = 5;
constexpr int32_t fast_compare_size(bool first_local, bool second_local) {
  return SIZE_FAST_ENTRY + fast_operand_size(first_local, true) + fast_operand_size(second_local, false) +
         SIZE_FAST_CONDITION + 2 + general_size(2);
}
// A call made inline (self, self from the function's own code with or without an
// environment, or through a Bind with its two immediates): the fast case, the finish,
// the general case.
enum class InlineCall : uint8_t { SELF, KNOWN_SELF, KNOWN_SELF_NO_ENV, BIND };
constexpr int32_t inline_call_size(InlineCall kind) {
  int32_t fast = kind == InlineCall::BIND                ? SIZE_CALL_BIND_FAST
                 : kind == InlineCall::KNOWN_SELF        ? SIZE_CALL_KNOWN_SELF_FAST
                 : kind == InlineCall::KNOWN_SELF_NO_ENV ? SIZE_CALL_KNOWN_SELF_NO_ENV_FAST
                                                         : SIZE_CALL_SELF_FAST;
  return fast + SIZE_CALL_FINISH + general_size(kind == InlineCall::BIND ? 2 : 0);
}
// A self tail call made inline with its count of arguments, and its general case.
constexpr int32_t inline_tail_self_size(uint32_t count) {
  return SIZE_TAIL_SELF_FIXED + SIZE_TAIL_SELF_ARGUMENT * int32_t(count) + terminal_size(0);
}
// Where the jne of the if head lies after the general case: load-tag, drop, cmp-nil.
constexpr int32_t IF_HEAD_JNE_OFFSET = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL;
static_assert(fast_arith_size(true, true) - general_size(2) < 128 && general_size(2) + IF_HEAD_JNE_OFFSET < 128,
              "the fast paths jump to their general case, and past it, with a rel8");

}  // namespace vorn
