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
// The tail: the pop of the body's value, the safe point, the jump back; the general
// case polls and jumps back too.
constexpr int32_t SIZE_WHILE_TAIL = SIZE_POP + SIZE_FAST_POLL + SIZE_JMP + general_size(0) + SIZE_JMP;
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

// The inline fast paths: the stack top, the fast case, a short jump over the general
// case, and the general case (the instruction's usual handler call). None polls: they
// neither loop nor call, and every loop polls at its back edge, every call on entry.
// push-local cannot fail and has no general case.
constexpr int32_t SIZE_FAST_PUSH_LOCAL = SIZE_FAST_TOP + SIZE_FAST_COPY_LOCAL;
// add/sub: the operands, jo on overflow, the push, the general case.
constexpr int32_t fast_arith_size(bool first_local, bool second_local) {
  return SIZE_FAST_TOP + fast_operand_size(first_local, true) + fast_operand_size(second_local, false) + 2 +
         SIZE_FAST_PUSH_FIXNUM + general_size(2);
}
// A fixnum comparison followed by an if: the operands, the branch to the then list
// (jcc rel32), the short jump past the if head into the else list, the general case.
constexpr int32_t SIZE_FAST_CONDITION = 6;
constexpr int32_t fast_compare_size(bool first_local, bool second_local) {
  return SIZE_FAST_TOP + fast_compare_operands_size(first_local, second_local) + SIZE_FAST_CONDITION + 2 +
         general_size(2);
}
// A call made inline (self, self from the function's own code with or without an
// environment, or through a Bind with its two immediates): the fast case, the finish,
// the general case. The count of arguments is known to all but SELF; with one argument
// the result slot is the argument's, and the subtraction that finds it is left out.
enum class InlineCall : uint8_t { SELF, KNOWN_SELF, KNOWN_SELF_NO_ENV, BIND };
constexpr int32_t SIZE_CALL_RESULT_DEPTH = 5;
constexpr int32_t inline_call_size(InlineCall kind, uint32_t count) {
  int32_t fast = kind == InlineCall::BIND                ? SIZE_CALL_BIND_FAST
                 : kind == InlineCall::KNOWN_SELF        ? SIZE_CALL_KNOWN_SELF_FAST
                 : kind == InlineCall::KNOWN_SELF_NO_ENV ? SIZE_CALL_KNOWN_SELF_NO_ENV_FAST
                                                         : SIZE_CALL_SELF_FAST;
  if (kind != InlineCall::SELF && count == 1) fast -= SIZE_CALL_RESULT_DEPTH;
  return fast + SIZE_CALL_FINISH + general_size(kind == InlineCall::BIND ? 2 : 0);
}
// A self tail call made inline with its count of arguments, and its general case.
constexpr int32_t inline_tail_self_size(uint32_t count) {
  return SIZE_TAIL_SELF_FIXED + SIZE_TAIL_SELF_ARGUMENT * int32_t(count) + terminal_size(0);
}
// Where the jne of the if head lies after the general case: load-tag, drop, cmp-nil.
constexpr int32_t IF_HEAD_JNE_OFFSET = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL;
// car and cdr: the top, the cons test and the copy, the jump over the general case.
constexpr int32_t SIZE_FAST_CAR_PATH = SIZE_FAST_TOP + SIZE_FAST_CAR + 2 + general_size(0);
// + and - of the two values on top (a count of 2): the fixnum tests, the operation, jo,
// the store, the pop, the jump over the general case.
constexpr int32_t SIZE_FAST_STACK_ARITH = SIZE_FAST_TOP + SIZE_FAST_STACK_FIXNUMS + SIZE_FAST_STACK_OPERATION + 2 +
                                          SIZE_FAST_STORE_UNDER + SIZE_FAST_MOVE + 2 + general_size(1);
// A comparison of the two values on top: the truth value replaces them.
constexpr int32_t SIZE_FAST_STACK_COMPARE = SIZE_FAST_TOP + SIZE_FAST_STACK_FIXNUMS + SIZE_FAST_STACK_OPERATION +
                                            SIZE_FAST_TRUTH + SIZE_FAST_MOVE + 2 + general_size(0);
// The same before an if: both popped first, then the condition as for a fused one.
constexpr int32_t SIZE_FAST_STACK_COMPARE_IF = SIZE_FAST_TOP + SIZE_FAST_STACK_FIXNUMS + SIZE_FAST_MOVE +
                                               SIZE_FAST_STACK_OPERATION + SIZE_FAST_CONDITION + 2 + general_size(0);
// aref of a general vector and a fixnum index in bounds (a count of 2), and set-aref
// of a value into a mutable one (a count of 3); the general case is the guarded call.
constexpr int32_t fast_element_size(bool store) {
  return SIZE_FAST_TOP + SIZE_FAST_STACK_FIXNUMS + SIZE_FAST_VECTOR_INDEX +
         (store ? SIZE_FAST_AREF_STORE : SIZE_FAST_AREF_LOAD) + SIZE_FAST_MOVE_AFTER_ELEMENT + 2 + guarded_size(1);
}
// not and null: t or nil replaces the top (nothing can fail).
constexpr int32_t SIZE_FAST_NOT = SIZE_FAST_TOP + SIZE_FAST_TEST_NIL + SIZE_FAST_TRUTH;
// eq (and eql where eq answers it) of the two values on top: the tests, the truth value
// replacing both, the jump over the general case (the primitive's call).
constexpr int32_t SIZE_FAST_EQ = SIZE_FAST_TOP + SIZE_FAST_EQ_TEST + SIZE_FAST_TRUTH + SIZE_FAST_MOVE + 2 + general_size(0);
// The same before an if: both popped first, the branch to the then list and the short
// jump into the else list; the general case pushes them back before its call.
constexpr int32_t SIZE_FAST_EQ_IF = SIZE_FAST_TOP + SIZE_FAST_MOVE + SIZE_FAST_EQ_TEST + SIZE_FAST_CONDITION + 2 +
                                    SIZE_FAST_MOVE + general_size(0);
static_assert(2 + SIZE_FAST_TRUTH + SIZE_FAST_MOVE + 2 < 128 && general_size(0) < 128 &&
                  SIZE_FAST_MOVE + general_size(0) + SIZE_FAST_NOT + SIZE_IF_HEAD < 128,
              "eq jumps to its general case, past it, and past a not and the if head, with a rel8");
// eq or eql of two locals (fused): the tests, then t or nil pushed, or before an if the
// branch to the then list and the short jump into the else list; the general case is
// the fused handler.
constexpr int32_t fast_eq_locals_size(bool before_if) {
  return SIZE_FAST_TOP + SIZE_FAST_EQ_LOCALS_TEST +
         (before_if ? SIZE_FAST_CONDITION : SIZE_FAST_TRUTH + SIZE_FAST_MOVE) + 2 + general_size(2);
}
static_assert(2 + SIZE_FAST_TRUTH + SIZE_FAST_MOVE + 2 < 128 && general_size(2) + SIZE_FAST_NOT + SIZE_IF_HEAD < 128,
              "eq of two locals jumps to its general case, past it, and past a not and the if head, with a rel8");
// A type test of the top's tag against `count` tags (nothing can fail): t or nil in
// place, or before an if the pop, the branch to the then list and the short jump into
// the else list.
constexpr int32_t fast_type_test_size(int count, bool before_if) {
  return SIZE_FAST_TOP + fast_tag_test_size(count) +
         (before_if ? SIZE_FAST_MOVE + SIZE_FAST_CONDITION + 2 : SIZE_FAST_TRUTH);
}
// The step of a for loop on the stack with 1 to MAX_INLINE_FOR_STEP variables: the
// safe point, the step values copied over the variables, their pop, the jump back to
// the test; the general case is the step handler's call (SIZE_FOR_STEP).
constexpr int32_t MAX_INLINE_FOR_STEP = 4;
constexpr bool for_step_inline(bool env, int32_t n) { return !env && n >= 1 && n <= MAX_INLINE_FOR_STEP; }
constexpr int32_t for_step_size(bool env, int32_t n) {
  return for_step_inline(env, n) ? SIZE_FAST_POLL + SIZE_FAST_TOP_AFTER_POLL + n * SIZE_FAST_COPY_SLOT +
                                       SIZE_FAST_MOVE + SIZE_JMP + SIZE_FOR_STEP
                                 : SIZE_FOR_STEP;
}
static_assert(for_step_size(false, MAX_INLINE_FOR_STEP) - SIZE_FAST_POLL - SIZE_FOR_STEP < 128,
              "the safe point of a for step jumps to its general case with a rel8");
// A fused comparison that no if tests: the truth value pushed.
constexpr int32_t fast_compare_push_size(bool first_local, bool second_local) {
  return SIZE_FAST_TOP + fast_compare_operands_size(first_local, second_local) + SIZE_FAST_TRUTH + SIZE_FAST_MOVE + 2 + general_size(2);
}
// push-const of a constant the code keeps: the store above the top, the push (nothing
// can fail).
constexpr int32_t SIZE_FAST_PUSH_CONST = SIZE_FAST_TOP + SIZE_FAST_STORE_ABOVE + SIZE_FAST_MOVE;
static_assert(fast_compare_push_size(true, true) - general_size(2) < 128 &&
                  general_size(2) + SIZE_FAST_NOT + SIZE_IF_HEAD < 128,
              "the comparisons jump to their general case, and past a not and the if head, with a rel8");
static_assert(fast_arith_size(true, true) - general_size(2) < 128,
              "the fast paths jump to their general case, and past it, with a rel8");

}  // namespace vorn
