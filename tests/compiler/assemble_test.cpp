// The assembler's byte layouts on the target instruction set: prologue and exit,
// guarded and terminal instruction sizes, tail calls ending a function, the else-first
// layout of if, the inline fast paths and their general cases, the calls made inline
// and their general cases, and the checked writes into the code area.
#include <cstddef>
#include <cstring>
#include <vector>

#include "compiler/code_cells.h"
#include "compiler/emit.h"
#include "compiler/opcodes.h"
#include "core/errors.h"
#include "test_support.h"
#include "types/array.h"
#include "types/string.h"
#include "vm/code_builder.h"
#include "vm/dynamic.h"
#include "vm/eval_support.h"
#include "vm/handlers.h"

namespace vorn {
namespace {

using test::Code;

uint32_t word_at(Closure* c, uint32_t offset) {
  uint32_t w;
  std::memcpy(&w, closure_code(c) + offset, 4);
  return w;
}

// The absolute target of the rel32 field at offset (a jump).
uintptr_t target_of(Closure* c, uint32_t offset) {
  return reinterpret_cast<uintptr_t>(closure_code(c)) + offset + 4 + uintptr_t(int32_t(word_at(c, offset)));
}

// The handler called by the call instruction that ends at offset.
uintptr_t called_before(Closure* c, uint32_t offset) {
  return handler_called_before(reinterpret_cast<uintptr_t>(closure_code(c)) + offset);
}

template <class F>
uintptr_t address_of_handler(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

bool bytes_at(Closure* c, uint32_t offset, const std::vector<uint8_t>& expected) {
  return std::memcmp(closure_code(c) + offset, expected.data(), expected.size()) == 0;
}

// The target's prologue and exit, and the argument bytes of a call with no immediates.
#if defined(__x86_64__)
const std::vector<uint8_t> PROLOGUE = {0x53, 0x57, 0x57, 0x48, 0x89, 0xFB};
const std::vector<uint8_t> EXIT = {0x5B, 0x5B, 0x5B, 0xC3};
const std::vector<uint8_t> ARGS_ALONE = {0x48, 0x89, 0xDF};
#else
const std::vector<uint8_t> PROLOGUE = {0x50};
const std::vector<uint8_t> EXIT = {0x5B, 0xC3};
const std::vector<uint8_t> ARGS_ALONE = {0x5B, 0x53, 0x53};
#endif

class AssembleTest : public test::CompilerStateTest {};

// The prologue, the inline push of nil, one guarded call (generic-function-p) and the exit.
TEST_F(AssembleTest, PrologueGuardedCallAndExit) {
  Code code(in);
  code.op(IC_PUSH_NIL).prim(PRIM_GENERIC_FUNCTION_P, 1).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  const uint32_t p = SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST;
  ASSERT_EQ(c->code_size, p + guarded_size(0) + SIZE_RET);
  ASSERT_EQ(PROLOGUE.size(), SIZE_PROLOGUE);
  EXPECT_TRUE(bytes_at(c, 0, PROLOGUE));
  EXPECT_TRUE(bytes_at(c, p, ARGS_ALONE));
  const uint32_t call_end = p + SIZE_ARGS + SIZE_CALL;
  EXPECT_EQ(called_before(c, call_end), reinterpret_cast<uintptr_t>(vm::primitive_handler(PRIM_GENERIC_FUNCTION_P)));
  EXPECT_TRUE(bytes_at(c, call_end, {0x21, 0xC0, 0x0F, 0x85}));
  EXPECT_EQ(target_of(c, call_end + 4), reinterpret_cast<uintptr_t>(closure_code(c) + c->code_size - SIZE_RET))
      << "the check jumps to the exit";
  EXPECT_TRUE(bytes_at(c, c->code_size - SIZE_RET, EXIT));
  EXPECT_EQ(c->depth, 1u);
  Value v;
  ASSERT_EQ(test::run(in, c, &v), 0);
  EXPECT_TRUE(value_is_nil(v));
}

// Each row: one instruction (after pushes of its arguments) ahead of the list's end; its
// size is what it adds to the bytes of prologue and exit. On i386 a guarded instruction
// is 16 bytes plus 5 per immediate, a terminal one 10 plus 5.
TEST_F(AssembleTest, GuardedAndTerminalSizesGrowByOneImmediatePerOperand) {
  Value bind_list;
  {
    BindList* bl;
    Value f = test::symbol(in, "some-function");
    ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(f), &bl), 0);
    bind_list = bind_list_value(bl);
  }
  test::Rooted keep(in, bind_list);
  Value entry = test::list_of(in, {test::symbol(in, "b")});
  struct Row {
    const char* name;
    int immediates;
    bool terminal;
    int ia32_size;
    void (*build)(Code&, Value bind_list, Value entry);
  };
  const Row rows[] = {
      {"push-global (1)", 1, false, 21, [](Code& c, Value, Value e) { c.op(IC_GLOBAL_REF).arg(car(e)); }},
      {"call-global (2)", 2, false, 26, [](Code& c, Value bl, Value) { c.op(IC_CALL_GLOBAL).arg(bl).integer(0); }},
      {"fixed primitive (0)", 0, false, 16, [](Code& c, Value, Value) { c.op(IC_PUSH_NIL).prim(PRIM_GENERIC_FUNCTION_P, 1); }},
      {"variadic primitive (1)", 1, false, 21, [](Code& c, Value, Value) { c.prim(PRIM_LIST, 0); }},
      {"tail-call-global (terminal, 2)", 2, true, 20,
       [](Code& c, Value bl, Value) { c.op(IC_TAIL_CALL_GLOBAL).arg(bl).integer(0); }},
      {"return-from (terminal, 1)", 1, true, 15,
       [](Code& c, Value, Value e) { c.op(IC_PUSH_NIL).op(IC_RETURN_FROM).arg(e); }},
      {"throw (terminal, 0)", 0, true, 10,
       [](Code& c, Value, Value) { c.op(IC_PUSH_NIL).op(IC_PUSH_NIL).op(IC_THROW); }},
      {"arity error from a count (terminal, 0)", 0, true, 10, [](Code& c, Value, Value) { c.prim(PRIM_CAR, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Code code(in);
    row.build(code, bind_list, entry);
    code.end();
    Closure* c = test::compile_list(in, code);
    ASSERT_NE(c, nullptr);
    // Arguments pushed by push-nil count an inline push each.
    int32_t pushes = 0;
    for (Value cell = cdr(code.list()); cell.tag == TAG_CONS; cell = cdr(cell))
      if (car(cell).tag == TAG_INTEGER && integer_of(car(cell)) == OP_PUSH_NIL) ++pushes;
    int32_t expected = row.terminal ? terminal_size(row.immediates) : guarded_size(row.immediates);
    EXPECT_EQ(int32_t(c->code_size), SIZE_PROLOGUE + SIZE_RET + SIZE_FAST_PUSH_CONST * pushes + expected);
#if defined(__i386__)
    EXPECT_EQ(expected, row.ia32_size);
#endif
  }
}

// A handler of operands (op1, op2) is h(op2, op1, in): on i386 the immediates are
// pushed first operand first above the context, on x86-64 they go last operand first
// into the argument registers with the context after them.
TEST_F(AssembleTest, ImmediatesReachTheHandlerLastOperandFirst) {
  BindList* bl;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, "g")), &bl), 0);
  test::Rooted keep(in, bind_list_value(bl));
  Code code(in);
  code.op(IC_PUSH_CONST).integer(1).op(IC_CALL_GLOBAL).arg(bind_list_value(bl)).integer(1).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  const uint32_t at = SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST;
  const uint32_t list = address_of(bl);
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, at, {0x48, 0x89, 0xDA, 0xBE})) << "the context in rdx, then esi";
  EXPECT_EQ(word_at(c, at + 4), list) << "the bind list in esi";
  EXPECT_EQ(closure_code(c)[at + 8], 0xBF);
  EXPECT_EQ(word_at(c, at + 9), 1u) << "the count in edi";
#else
  EXPECT_TRUE(bytes_at(c, at, {0x5B, 0x53, 0x53, 0x68}));
  EXPECT_EQ(word_at(c, at + 4), list) << "the bind list pushed first";
  EXPECT_EQ(closure_code(c)[at + 8], 0x68);
  EXPECT_EQ(word_at(c, at + 9), 1u) << "the count on top";
#endif
  EXPECT_EQ(called_before(c, at + guarded_size(2) - SIZE_CHECK), address_of_handler(&vm::op_call_global));
}

TEST_F(AssembleTest, TailCallEndsTheFunctionWithoutEndBytes) {
  BindList* bl;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, "g")), &bl), 0);
  test::Rooted keep(in, bind_list_value(bl));
  Code code(in);
  // Whatever follows the terminal call is cut away.
  code.op(IC_PUSH_CONST).integer(1).op(IC_TAIL_CALL_GLOBAL).arg(bind_list_value(bl)).integer(1);
  code.op(IC_POP).op(IC_PUSH_T).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST + terminal_size(2) + SIZE_RET));
  uint32_t n = c->code_size;
  // The terminal call returns its handler's result itself; the function's own exit
  // follows it directly.
  EXPECT_EQ(called_before(c, n - 2 * SIZE_RET), address_of_handler(&vm::op_tail_call_global)) << "the terminal call";
  EXPECT_TRUE(bytes_at(c, n - 2 * SIZE_RET, EXIT));
  EXPECT_TRUE(bytes_at(c, n - SIZE_RET, EXIT));
}

TEST_F(AssembleTest, IfPlacesTheElseCodeFirst) {
  for (bool test_value : {false, true}) {
    SCOPED_TRACE(test_value ? "true" : "nil");
    Code then_list(in), else_list(in), code(in);
    then_list.op(IC_PUSH_CONST).integer(1).end();
    else_list.op(IC_PUSH_CONST).integer(2).end();
    code.op(test_value ? IC_PUSH_T : IC_PUSH_NIL).op(IC_IF).sub(then_list).sub(else_list).end();
    Closure* c = test::compile_list(in, code);
    ASSERT_NE(c, nullptr);
    const int32_t push = SIZE_FAST_PUSH_CONST;
    EXPECT_EQ(c->code_size,
              uint32_t(SIZE_PROLOGUE + push + SIZE_IF_HEAD + push + SIZE_JMP + push + SIZE_RET));
    const uint8_t* b = closure_code(c);
    uint32_t else_at = SIZE_PROLOGUE + push + SIZE_IF_HEAD;
    // Each push-const stores its constant inline: the whole value through rdx (48 BA
    // imm64), or the payload after the tag (C7 41 0C imm32).
#if defined(__x86_64__)
    const uint32_t payload = SIZE_FAST_TOP + 6;
    EXPECT_TRUE(bytes_at(c, else_at + SIZE_FAST_TOP, {0x48, 0xBA}));
#else
    const uint32_t payload = SIZE_FAST_TOP + 10;
    EXPECT_TRUE(bytes_at(c, else_at + payload - 3, {0xC7, 0x41, 0x0C}));
#endif
    EXPECT_EQ(word_at(c, else_at + payload), 2u) << "the else list's constant comes first";
    EXPECT_EQ(b[else_at + push], 0xE9) << "then a jump over the then list";
    EXPECT_EQ(word_at(c, else_at + push + SIZE_JMP + payload), 1u);
    Value v;
    ASSERT_EQ(test::run(in, c, &v), 0);
    EXPECT_EQ(integer_of(v), test_value ? 1 : 2);
  }
}

TEST_F(AssembleTest, WhileOfNilLeavesNil) {
  Code test_list(in), body(in), code(in);
  test_list.op(IC_PUSH_NIL).end();
  body.op(IC_PUSH_T).end();
  code.op(IC_WHILE).sub(test_list).sub(body).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code_size,
            uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST + SIZE_WHILE_TEST + SIZE_FAST_PUSH_CONST + SIZE_WHILE_TAIL +
                     SIZE_RET));
  Value v;
  ASSERT_EQ(test::run(in, c, &v), 0);
  EXPECT_TRUE(value_is_nil(v));
}

// A case with a t clause matches any key; without a match the value is nil.
TEST_F(AssembleTest, CaseClausesAndTheirSizes) {
  struct Row {
    int32_t key;
    bool t_clause;
    Value expected;
  };
  const Row rows[] = {{1, false, make_integer(10)}, {5, false, NIL_VALUE}, {5, true, make_integer(30)}};
  for (const Row& row : rows) {
    Code one(in), other(in), code(in);
    one.op(IC_PUSH_CONST).integer(10).end();
    other.op(IC_PUSH_CONST).integer(30).end();
    Value keys = test::list_of(in, {make_integer(1), make_integer(2)});
    code.op(IC_PUSH_CONST).integer(row.key).op(IC_CASE).integer(2).arg(keys).sub(one);
    code.arg(row.t_clause ? NIL_VALUE : test::list_of(in, {make_integer(3)})).sub(other).end();
    Closure* c = test::compile_list(in, code);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code_size,
              uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST + 2 * SIZE_CASE_CLAUSE + SIZE_CASE_END + SIZE_RET));
    Value v;
    ASSERT_EQ(test::run(in, c, &v), 0);
    EXPECT_TRUE(value_same(v, row.expected)) << "key " << row.key;
  }
}

// Resolved code written by hand (opcodes, not intermediate code), assembled as a
// top-level form and run in place with run_code_only: the value pushed before the run
// is the local at offset -1 of the first instruction, and no call-closure safe point
// comes between the test and the code.
struct InlineRun {
  int status;
  Value value;
};
InlineRun run_resolved(Interp* in, const std::vector<int32_t>& words, Value argument, Closure** out = nullptr) {
  Code code(in);
  for (int32_t w : words) code.integer(w);
  code.op(OP_END);
  code_set_max_depth(code.list(), 4);
  Value f;
  EXPECT_EQ(assemble_toplevel(in, code.list(), &f), 0);
  test::Rooted keep(in, f);
  if (out) *out = record_of<Closure>(f);
  uint32_t depth = stack_depth(in);
  EXPECT_EQ(stack_push(in, argument), 0);
  InlineRun r{run_code_only(in, record_of<Closure>(f), &r.value), NIL_VALUE};
  if (r.status == 0) EXPECT_EQ(stack_depth(in), depth + 1);
  stack_set_depth(in, depth);
  return r;
}

// push-local is the copy alone: no safe point (it neither loops nor calls) and no
// handler call, so a pending interrupt waits for the next safe point.
TEST_F(AssembleTest, PushLocalIsACopyWithoutASafePoint) {
  Closure* c = nullptr;
  InlineRun r = run_resolved(in, {OP_PUSH_LOCAL, -1}, make_integer(41), &c);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(integer_of(r.value), 41);
  const uint32_t p = SIZE_PROLOGUE;
  ASSERT_EQ(c->code_size, p + uint32_t(SIZE_FAST_PUSH_LOCAL) + SIZE_RET);
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, p, {0x48, 0x8B, 0x0B, 0x48, 0x8B, 0x91}));
  const uint32_t from = p + 6;
#else
  EXPECT_TRUE(bytes_at(c, p, {0x5B, 0x53, 0x8B, 0x0B, 0x8B, 0x91}));
  const uint32_t from = p + 6;
#endif
  EXPECT_EQ(word_at(c, from), 0u) << "offset -1 is the top slot, 8 bytes below the new one";

  interrupt_flag_raise();
  r = run_resolved(in, {OP_PUSH_LOCAL, -1}, make_integer(41));
  EXPECT_TRUE(interrupt_flag_get());
  interrupt_flag_clear();
  EXPECT_EQ(r.status, 0);
}

// A while loop whose test and body are all inline code polls at its back edge: the safe
// point's test, the jump back, and op_safepoint as its general case. The loop counts
// the local up to 50.
TEST_F(AssembleTest, WhileLoopPollsAtItsBackEdge) {
  auto build = [&](Code& code) {
    Code test_list(in), body(in);
    test_list.integer(OP_LT_LK).integer(0).integer(50).op(OP_END);
    body.integer(OP_ADD_LK).integer(0).integer(1).integer(OP_SET_LOCAL).integer(-1).op(OP_END);
    code.op(OP_WHILE).sub(test_list).sub(body).integer(OP_POP).integer(OP_PUSH_LOCAL).integer(-1).op(OP_END);
    code_set_max_depth(code.list(), 4);
  };
  Code code(in);
  build(code);
  Value f;
  ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
  test::Rooted keep(in, f);
  Closure* c = record_of<Closure>(f);
  uint32_t tail = SIZE_PROLOGUE + fast_compare_push_size(true, false) + SIZE_WHILE_TEST + fast_arith_size(true, false) +
                  SIZE_FAST_SET_LOCAL;
  ASSERT_EQ(c->code_size, tail + SIZE_WHILE_TAIL + SIZE_POP + SIZE_FAST_PUSH_LOCAL + SIZE_RET);
  uint32_t poll = tail + SIZE_POP;
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, poll, {0x48, 0x8B, 0x8B}));
  EXPECT_EQ(word_at(c, poll + 3), uint32_t(offsetof(Interp, safepoint)));
#else
  EXPECT_TRUE(bytes_at(c, poll, {0x5B, 0x53, 0x8B, 0x8B}));
  EXPECT_EQ(word_at(c, poll + 4), uint32_t(offsetof(Interp, safepoint)));
#endif
  uint32_t back = poll + SIZE_FAST_POLL;
  EXPECT_TRUE(bytes_at(c, back - 5, {0x83, 0x39, 0x00, 0x75, uint8_t(SIZE_JMP)}));
  EXPECT_EQ(closure_code(c)[back], 0xE9);
  EXPECT_EQ(target_of(c, back + 1), reinterpret_cast<uintptr_t>(closure_code(c) + SIZE_PROLOGUE)) << "to the test";
  uint32_t general = back + SIZE_JMP;
  EXPECT_EQ(called_before(c, general + general_size(0) - SIZE_CHECK), address_of_handler(&vm::op_safepoint));
  EXPECT_EQ(target_of(c, general + general_size(0) + 1), reinterpret_cast<uintptr_t>(closure_code(c) + SIZE_PROLOGUE));

  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "to the end");
    uint32_t depth = stack_depth(in);
    ASSERT_EQ(stack_push(in, make_integer(0)), 0);
    if (interrupted) interrupt_flag_raise();
    Value v;
    int status = run_code_only(in, c, &v);
    interrupt_flag_clear();
    stack_set_depth(in, depth);
    if (interrupted) {
      EXPECT_EQ(status, -1);
      EXPECT_TRUE(exit_is_interrupt(in));
      exit_clear(in);
    } else {
      ASSERT_EQ(status, 0);
      EXPECT_EQ(integer_of(v), 50);
    }
  }
}

// Each fused addition or subtraction on a fixnum local: the inline result, and the
// general case (the fused handler, so the primitive's own result or error) for an
// overflow, a float and a non-number. The local is the value pushed before the run.
TEST_F(AssembleTest, FusedArithmeticIsInlineForFixnumsOnly) {
  struct Row {
    const char* name;
    std::vector<int32_t> words;  // after the push of the local
    Value local;
    int status;
    Value expected;
  };
  const int32_t max = 2147483647, min = -2147483647 - 1;
  const Row rows[] = {
      {"add-lk", {OP_ADD_LK, 0, 5}, make_integer(-8), 0, make_integer(-3)},
      {"add-ll", {OP_PUSH_LOCAL, -1, OP_ADD_LL, -1, 0}, make_integer(21), 0, make_integer(42)},
      {"sub-lk", {OP_SUB_LK, 0, 5}, make_integer(3), 0, make_integer(-2)},
      {"sub-kl", {OP_SUB_KL, 5, 0}, make_integer(3), 0, make_integer(2)},
      {"sub-ll", {OP_PUSH_LOCAL, -1, OP_SUB_LL, -1, 0}, make_integer(9), 0, make_integer(0)},
      {"add-lk overflow", {OP_ADD_LK, 0, 1}, make_integer(max), 0, make_float(2147483648.0f)},
      {"sub-kl overflow", {OP_SUB_KL, 0, 0}, make_integer(min), 0, make_float(2147483648.0f)},
      {"sub-ll at the limit", {OP_PUSH_LOCAL, -1, OP_SUB_LL, -1, 0}, make_integer(min), 0, make_integer(0)},
      {"add-ll overflow", {OP_PUSH_LOCAL, -1, OP_ADD_LL, -1, 0}, make_integer(min), 0, make_float(-4294967296.0f)},
      {"sub-lk float", {OP_SUB_LK, 0, 1}, make_float(2.5f), 0, make_float(1.5f)},
      {"add-ll float", {OP_PUSH_LOCAL, -1, OP_ADD_LL, -1, 0}, make_float(0.5f), 0, make_float(1.0f)},
      {"sub-kl not a number", {OP_SUB_KL, 1, 0}, NIL_VALUE, -1, NIL_VALUE},
      {"add-lk not a number", {OP_ADD_LK, 0, 1}, NIL_VALUE, -1, NIL_VALUE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InlineRun r = run_resolved(in, row.words, row.local);
    ASSERT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_EQ(r.value.tag, row.expected.tag);
    if (row.expected.tag == TAG_FLOAT) EXPECT_EQ(float_of(r.value), float_of(row.expected));
    else EXPECT_EQ(r.value.payload, row.expected.payload);
  }
}

// A fused comparison that an if tests: the fixnum case branches on the flags through
// the if head's jne; the general case (floats, non-numbers, a pending safe point) is the
// fused handler followed by the whole if head. The then list pushes 1, the else list 2.
TEST_F(AssembleTest, FusedComparisonBeforeIfBranchesInline) {
  struct Row {
    const char* name;
    std::vector<int32_t> words;  // before the if, after the push of the local
    Value local;
    int status;
    int32_t expected;
  };
  const Row rows[] = {
      {"lt-lk holds", {OP_LT_LK, 0, 5}, make_integer(3), 0, 1},
      {"lt-lk fails at equality", {OP_LT_LK, 0, 5}, make_integer(5), 0, 2},
      {"lt-kl", {OP_LT_KL, 5, 0}, make_integer(6), 0, 1},
      {"le-kl at equality", {OP_LE_KL, 5, 0}, make_integer(5), 0, 1},
      {"le-lk fails", {OP_LE_LK, 0, -7}, make_integer(-6), 0, 2},
      {"le-ll", {OP_PUSH_LOCAL, -1, OP_LE_LL, -1, 0}, make_integer(9), 0, 1},
      {"lt-ll", {OP_PUSH_LOCAL, -1, OP_LT_LL, -1, 0}, make_integer(9), 0, 2},
      {"num-eq-lk", {OP_NUM_EQ_LK, 0, -1}, make_integer(-1), 0, 1},
      {"num-eq-ll", {OP_PUSH_LOCAL, -1, OP_NUM_EQ_LL, -1, 0}, make_integer(4), 0, 1},
      {"num-ne-lk", {OP_NUM_NE_LK, 0, 4}, make_integer(4), 0, 2},
      {"num-ne-ll", {OP_PUSH_LOCAL, -1, OP_NUM_NE_LL, -1, 0}, make_integer(4), 0, 2},
      {"lt-lk float", {OP_LT_LK, 0, 5}, make_float(4.5f), 0, 1},
      {"num-eq-lk float", {OP_NUM_EQ_LK, 0, 2}, make_float(2.0f), 0, 1},
      {"lt-kl not a number", {OP_LT_KL, 5, 0}, NIL_VALUE, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Code then_list(in), else_list(in), code(in);
    then_list.op(OP_PUSH_CONST).integer(1).op(OP_END);
    else_list.op(OP_PUSH_CONST).integer(2).op(OP_END);
    for (int32_t w : row.words) code.integer(w);
    code.op(OP_IF).sub(then_list).sub(else_list).op(OP_END);
    code_set_max_depth(code.list(), 4);
    Value f;
    ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
    test::Rooted keep(in, f);
    Closure* c = record_of<Closure>(f);
    uint32_t depth = stack_depth(in);
    ASSERT_EQ(stack_push(in, row.local), 0);
    Value v;
    int status = run_code_only(in, c, &v);
    stack_set_depth(in, depth);
    ASSERT_EQ(status, row.status);
    if (status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_EQ(integer_of(v), row.expected);
  }
}

TEST_F(AssembleTest, FusedComparisonJumpsToTheIfHeadsTest) {
  Code then_list(in), else_list(in), code(in);
  then_list.op(OP_PUSH_CONST).integer(1).op(OP_END);
  else_list.op(OP_PUSH_CONST).integer(2).op(OP_END);
  code.integer(OP_LT_LK).integer(0).integer(5).op(OP_IF).sub(then_list).sub(else_list).op(OP_END);
  code_set_max_depth(code.list(), 4);
  Value f;
  ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
  test::Rooted keep(in, f);
  Closure* c = record_of<Closure>(f);
  const uint8_t* b = closure_code(c);
  uint32_t general = SIZE_PROLOGUE + fast_compare_size(true, false) - general_size(2);
  // The local compared with 5 in place, after its tag test.
  EXPECT_TRUE(bytes_at(c, SIZE_PROLOGUE + SIZE_FAST_TOP + 9, {0x81, 0xB9, 4, 0, 0, 0, 5, 0, 0, 0}));
  // The fast case: jl to the then list, else a short jmp past the if head.
  ASSERT_EQ(b[general - 2], 0xEB);
  EXPECT_EQ(general + int8_t(b[general - 1]), general + general_size(2) + SIZE_IF_HEAD) << "into the else list";
  const uint32_t jne = general + general_size(2) + IF_HEAD_JNE_OFFSET;
  ASSERT_TRUE(bytes_at(c, jne, {0x0F, 0x85})) << "the if head's jne";
  ASSERT_TRUE(bytes_at(c, general - 8, {0x0F, 0x8C}));
  EXPECT_EQ(target_of(c, general - 6), target_of(c, jne + 2)) << "jl lands on the then list as the jne does";
  EXPECT_EQ(called_before(c, general + general_size(2) - SIZE_CHECK), address_of_handler(&vm::op_lt_lk));

}

// The final opcode of a primitive instruction.
int32_t prim_op(int primitive) { return primitive_ic(primitive) + PRIMITIVE_OPCODE_OFFSET; }

bool same_number(Value a, Value b) {
  if (a.tag != b.tag) return false;
  return a.tag == TAG_FLOAT ? float_of(a) == float_of(b) : a.payload == b.payload;
}

// + and - of two values on the stack (a count of 2): two fixnums inline, and the
// primitive (its own result or error) for an overflow, a float and a non-number. A
// count of 3 stays a plain call. The local is the first operand, 5 the second.
TEST_F(AssembleTest, StackArithmeticIsInlineForTwoFixnumsOnly) {
  struct Row {
    const char* name;
    int primitive;
    int32_t count;
    Value local;
    int status;
    Value expected;
  };
  const int32_t max = 2147483647, min = -2147483647 - 1;
  const Row rows[] = {
      {"add", PRIM_ADD, 2, make_integer(-8), 0, make_integer(-3)},
      {"sub", PRIM_SUB, 2, make_integer(3), 0, make_integer(-2)},
      {"add at the limit", PRIM_ADD, 2, make_integer(max - 5), 0, make_integer(max)},
      {"add overflow", PRIM_ADD, 2, make_integer(max), 0, make_float(2147483652.0f)},
      {"sub overflow", PRIM_SUB, 2, make_integer(min), 0, make_float(-2147483653.0f)},
      {"add float", PRIM_ADD, 2, make_float(0.5f), 0, make_float(5.5f)},
      {"sub not a number", PRIM_SUB, 2, NIL_VALUE, -1, NIL_VALUE},
      {"add of three", PRIM_ADD, 3, make_integer(1), 0, make_integer(11)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int32_t> words = {OP_PUSH_LOCAL, -1, OP_PUSH_CONST, 5};
    if (row.count == 3) words.insert(words.end(), {OP_PUSH_CONST, 5});
    words.insert(words.end(), {prim_op(row.primitive), row.count});
    Closure* c = nullptr;
    InlineRun r = run_resolved(in, words, row.local, &c);
    int32_t size = row.count == 2 ? SIZE_FAST_STACK_ARITH : guarded_size(1);
    EXPECT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_LOCAL + SIZE_FAST_PUSH_CONST * (row.count - 1) +
                                     size + SIZE_RET));
    uint32_t end = c->code_size - SIZE_RET;
    const void* handler = vm::primitive_handler(row.primitive);
    EXPECT_EQ(called_before(c, end - SIZE_CHECK), reinterpret_cast<uintptr_t>(handler)) << "the general case last";
    ASSERT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_TRUE(same_number(r.value, row.expected));
  }
}

// The numeric comparisons of two stack values (the local and 5), alone (t or nil
// replaces them) and tested by an if, directly or through not or null (the then list
// pushes 1, the else list 2). Fixnums branch inline; floats and non-numbers go through
// the primitive and the whole if head.
TEST_F(AssembleTest, StackComparisonsPushOrBranchInline) {
  enum Tail { ALONE, IF, NOT_IF };
  struct Row {
    const char* name;
    int primitive;
    Tail tail;
    Value local;
    int status;
    int32_t expected;  // 1 for t or the then list, 2 for nil or the else list
  };
  const Row rows[] = {
      {"< holds", PRIM_NUM_LT, ALONE, make_integer(4), 0, 1},
      {"< fails at equality", PRIM_NUM_LT, ALONE, make_integer(5), 0, 2},
      {">= at equality", PRIM_NUM_GE, ALONE, make_integer(5), 0, 1},
      {"> of a negative", PRIM_NUM_GT, ALONE, make_integer(-7), 0, 2},
      {"= float", PRIM_NUM_EQ, ALONE, make_float(5.0f), 0, 1},
      {"/= not a number", PRIM_NUM_NE, ALONE, NIL_VALUE, -1, 0},
      {"<= under if", PRIM_NUM_LE, IF, make_integer(5), 0, 1},
      {"> under if", PRIM_NUM_GT, IF, make_integer(5), 0, 2},
      {"/= under if", PRIM_NUM_NE, IF, make_integer(6), 0, 1},
      {"< float under if", PRIM_NUM_LT, IF, make_float(4.5f), 0, 1},
      {"= under not", PRIM_NUM_EQ, NOT_IF, make_integer(5), 0, 2},
      {"< under not", PRIM_NUM_LT, NOT_IF, make_integer(6), 0, 1},
      {">= float under not", PRIM_NUM_GE, NOT_IF, make_float(4.5f), 0, 1},
      {"> not a number under not", PRIM_NUM_GT, NOT_IF, NIL_VALUE, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Code then_list(in), else_list(in), code(in);
    then_list.op(OP_PUSH_CONST).integer(1).op(OP_END);
    else_list.op(OP_PUSH_CONST).integer(2).op(OP_END);
    code.integer(OP_PUSH_LOCAL).integer(-1).integer(OP_PUSH_CONST).integer(5).integer(prim_op(row.primitive));
    if (row.tail == NOT_IF) code.integer(prim_op(row.primitive == PRIM_NUM_LT ? PRIM_NULL : PRIM_NOT));
    if (row.tail != ALONE) code.op(OP_IF).sub(then_list).sub(else_list);
    code.op(OP_END);
    code_set_max_depth(code.list(), 4);
    Value f;
    ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
    test::Rooted keep(in, f);
    Closure* c = record_of<Closure>(f);
    int32_t at = SIZE_PROLOGUE + SIZE_FAST_PUSH_LOCAL + SIZE_FAST_PUSH_CONST;
    int32_t size = row.tail == ALONE ? SIZE_FAST_STACK_COMPARE : SIZE_FAST_STACK_COMPARE_IF;
    EXPECT_EQ(called_before(c, uint32_t(at + size - SIZE_CHECK)),
              reinterpret_cast<uintptr_t>(vm::primitive_handler(row.primitive)));
    if (row.tail != ALONE) {
      // The fast case branches to the then list as the if head's jne does, or jumps past
      // the not and the head into the else list.
      const uint8_t* b = closure_code(c);
      uint32_t general = uint32_t(at + size - general_size(0));
      ASSERT_EQ(b[general - 2], 0xEB);
      uint32_t head = general + general_size(0) + (row.tail == NOT_IF ? SIZE_FAST_NOT : 0);
      EXPECT_EQ(general + int8_t(b[general - 1]), head + SIZE_IF_HEAD);
      ASSERT_TRUE(bytes_at(c, head + IF_HEAD_JNE_OFFSET, {0x0F, 0x85}));
      ASSERT_EQ(b[general - 8], 0x0F);
      EXPECT_EQ(target_of(c, general - 6), target_of(c, head + IF_HEAD_JNE_OFFSET + 2));
    }
    uint32_t depth = stack_depth(in);
    ASSERT_EQ(stack_push(in, row.local), 0);
    Value v;
    int status = run_code_only(in, c, &v);
    stack_set_depth(in, depth);
    ASSERT_EQ(status, row.status);
    if (status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    if (row.tail == ALONE) EXPECT_TRUE(value_same(v, row.expected == 1 ? in->t_value : NIL_VALUE));
    else EXPECT_EQ(integer_of(v), row.expected);
  }
}

// A fused comparison that no if tests pushes t or nil inline; floats and non-numbers
// take the fused handler.
TEST_F(AssembleTest, FusedComparisonPushesItsTruthValueInline) {
  struct Row {
    const char* name;
    std::vector<int32_t> words;
    uintptr_t handler;
    Value local;
    int status;
    bool expected;
  };
  const Row rows[] = {
      {"lt-lk holds", {OP_LT_LK, 0, 5}, address_of_handler(&vm::op_lt_lk), make_integer(4), 0, true},
      {"lt-lk fails", {OP_LT_LK, 0, 5}, address_of_handler(&vm::op_lt_lk), make_integer(5), 0, false},
      {"le-kl", {OP_LE_KL, 5, 0}, address_of_handler(&vm::op_le_kl), make_integer(5), 0, true},
      {"num-ne-ll", {OP_PUSH_LOCAL, -1, OP_NUM_NE_LL, -1, 0}, address_of_handler(&vm::op_num_ne_ll), make_integer(3), 0,
       false},
      {"num-eq-lk float", {OP_NUM_EQ_LK, 0, 2}, address_of_handler(&vm::op_num_eq_lk), make_float(2.0f), 0, true},
      {"lt-kl not a number", {OP_LT_KL, 5, 0}, address_of_handler(&vm::op_lt_kl), NIL_VALUE, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Closure* c = nullptr;
    InlineRun r = run_resolved(in, row.words, row.local, &c);
    uint32_t end = c->code_size - SIZE_RET;
    EXPECT_EQ(called_before(c, end - SIZE_CHECK), row.handler);
    ASSERT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_TRUE(value_same(r.value, row.expected ? in->t_value : NIL_VALUE));
  }
}

// car and cdr copy from a cons in place; nil and other non-conses call the primitive,
// which signals.
TEST_F(AssembleTest, CarAndCdrAreInlineForConsesOnly) {
  Value list = test::list_of(in, {make_integer(1), make_integer(2)});
  test::Rooted keep(in, list);
  Value vector;
  ASSERT_EQ(make_vector(in, 1, make_integer(1), &vector), 0);
  test::Rooted keep_vector(in, vector);
  struct Row {
    const char* name;
    std::vector<int32_t> words;
    Value local;
    int status;
    Value expected;
  };
  const int32_t car = prim_op(PRIM_CAR), cdr = prim_op(PRIM_CDR);
  const Row rows[] = {
      {"car", {OP_PUSH_LOCAL, -1, car}, list, 0, make_integer(1)},
      {"car of cdr", {OP_PUSH_LOCAL, -1, cdr, car}, list, 0, make_integer(2)},
      {"cdr of cdr", {OP_PUSH_LOCAL, -1, cdr, cdr}, list, 0, NIL_VALUE},
      {"car of nil", {OP_PUSH_LOCAL, -1, car}, NIL_VALUE, -1, NIL_VALUE},
      {"cdr of nil", {OP_PUSH_LOCAL, -1, cdr, cdr, cdr}, list, -1, NIL_VALUE},
      {"car of a fixnum", {OP_PUSH_LOCAL, -1, car}, make_integer(7), -1, NIL_VALUE},
      {"cdr of a vector", {OP_PUSH_LOCAL, -1, cdr}, vector, -1, NIL_VALUE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Closure* c = nullptr;
    InlineRun r = run_resolved(in, row.words, row.local, &c);
    uint32_t at = SIZE_PROLOGUE + SIZE_FAST_PUSH_LOCAL;
    EXPECT_EQ(c->code_size, at + uint32_t(SIZE_FAST_CAR_PATH) * (row.words.size() - 2) + SIZE_RET);
    EXPECT_EQ(called_before(c, at + SIZE_FAST_CAR_PATH - SIZE_CHECK),
              reinterpret_cast<uintptr_t>(vm::primitive_handler(row.words[2] == car ? PRIM_CAR : PRIM_CDR)));
    // The cons test follows the load of the top (no safe point: car never polls).
#if defined(__x86_64__)
    EXPECT_TRUE(bytes_at(c, at, {0x48, 0x8B, 0x0B, 0x83, 0x39, uint8_t(TAG_CONS), 0x75}));
#else
    EXPECT_TRUE(bytes_at(c, at, {0x5B, 0x53, 0x8B, 0x0B, 0x83, 0x39, uint8_t(TAG_CONS), 0x75}));
#endif
    ASSERT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_TRUE(value_same(r.value, row.expected));
  }
}

// aref and set-aref of a general vector with a fixnum index in bounds are inline; other
// indexes, strings and immutable vectors call the primitive, with its result or error.
TEST_F(AssembleTest, ArefAndSetArefAreInlineForGeneralVectors) {
  Value vector;
  ASSERT_EQ(make_vector(in, 2, make_integer(5), &vector), 0);
  test::Rooted keep_vector(in, vector);
  Value text;
  ASSERT_EQ(make_string_from_bytes(in, "ab", 2, &text), 0);
  test::Rooted keep_text(in, text);
  struct Row {
    const char* name;
    bool store;
    Value local;
    int32_t index;
    int status;
    Value expected;
  };
  const Row rows[] = {
      {"aref", false, vector, 1, 0, make_integer(5)},
      {"aref past the end", false, vector, 2, -1, NIL_VALUE},
      {"aref of a negative index", false, vector, -1, -1, NIL_VALUE},
      {"aref of a string", false, text, 1, 0, make_character('b')},
      {"set-aref", true, vector, 0, 0, make_integer(9)},
      {"set-aref past the end", true, vector, 2, -1, NIL_VALUE},
      {"set-aref of a string", true, text, 0, -1, NIL_VALUE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int32_t> words =
        row.store ? std::vector<int32_t>{OP_PUSH_CONST, 9, OP_PUSH_LOCAL, -2, OP_PUSH_CONST, row.index, OP_SET_AREF, 3}
                  : std::vector<int32_t>{OP_PUSH_LOCAL, -1, OP_PUSH_CONST, row.index, prim_op(PRIM_AREF), 2};
    Closure* c = nullptr;
    InlineRun r = run_resolved(in, words, row.local, &c);
    uint32_t end = c->code_size - SIZE_RET;
    EXPECT_EQ(end - uint32_t(fast_element_size(row.store)),
              SIZE_PROLOGUE + (row.store ? 2 * SIZE_FAST_PUSH_CONST : SIZE_FAST_PUSH_CONST) + SIZE_FAST_PUSH_LOCAL);
    EXPECT_EQ(called_before(c, end - SIZE_CHECK),
              reinterpret_cast<uintptr_t>(vm::primitive_handler(row.store ? PRIM_SET_AREF : PRIM_AREF)));
    ASSERT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_TRUE(exit_pending(in));
      exit_clear(in);
      continue;
    }
    EXPECT_TRUE(value_same(r.value, row.expected));
  }
  EXPECT_EQ(integer_of(vector_elements(record_of<GeneralVector>(vector))[0]), 9) << "set-aref stored";
}

// not and null replace the top with t exactly when it is nil, with no call.
TEST_F(AssembleTest, NotAndNullAreInline) {
  Value list = test::list_of(in, {NIL_VALUE});
  test::Rooted keep(in, list);
  for (int primitive : {PRIM_NOT, PRIM_NULL}) {
    for (Value v : {NIL_VALUE, make_integer(0), list, in->t_value}) {
      Closure* c = nullptr;
      InlineRun r = run_resolved(in, {OP_PUSH_LOCAL, -1, prim_op(primitive)}, v, &c);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_LOCAL + SIZE_FAST_NOT + SIZE_RET));
      EXPECT_TRUE(value_same(r.value, v.tag == TAG_NIL ? in->t_value : NIL_VALUE));
    }
  }
}

enum Tail { ALONE, IF, NOT_IF };

// Code that tests the value(s) the primitive leaves (or, for -1, the last of `pushes`
// pushes), as t/nil alone or through an if (a not between for NOT_IF): the then list
// pushes 1, the else list 2. `pushes` are the words that push the operands.
Closure* tested_primitive(Interp* in, const std::vector<int32_t>& pushes, int primitive, Tail tail, Value* keep_f) {
  Code then_list(in), else_list(in), code(in);
  then_list.op(OP_PUSH_CONST).integer(1).op(OP_END);
  else_list.op(OP_PUSH_CONST).integer(2).op(OP_END);
  for (int32_t w : pushes) code.integer(w);
  if (primitive >= 0) code.integer(prim_op(primitive));
  if (tail == NOT_IF) code.integer(prim_op(PRIM_NOT));
  if (tail != ALONE) code.op(OP_IF).sub(then_list).sub(else_list);
  code.op(OP_END);
  code_set_max_depth(code.list(), 4);
  EXPECT_EQ(assemble_toplevel(in, code.list(), keep_f), 0);
  return record_of<Closure>(*keep_f);
}

// Runs c with v pushed as its local; 1 for t or the then list, 2 for nil or the else
// list, 0 for anything else.
int32_t run_tested(Interp* in, Closure* c, Value v, Tail tail) {
  uint32_t depth = stack_depth(in);
  EXPECT_EQ(stack_push(in, v), 0);
  Value r;
  int status = run_code_only(in, c, &r);
  EXPECT_EQ(status, 0);
  if (status == 0) EXPECT_EQ(stack_depth(in), depth + 1);
  stack_set_depth(in, depth);
  if (status != 0) return 0;
  if (tail != ALONE) return r.tag == TAG_INTEGER ? integer_of(r) : 0;
  return value_same(r, in->t_value) ? 1 : value_is_nil(r) ? 2 : 0;
}

// eq and eql of the two values on top: the same tag and payload is t, different tags
// or another payload of a fixnum or a heap object nil, all without a call; nil,
// floats and characters with another payload take the primitive, whose answer differs
// from the payload's here (0.0 and -0.0 are eql, a nil or a character is one whatever
// the bits it does not use). Before an if the fast case branches to the then list as
// the if head's jne does, or past the not and the head into the else list.
// The fused forms on two locals test them in place, with their handler as general case.
TEST_F(AssembleTest, EqAndEqlAreInlineWhereTheirPayloadsAnswer) {
  Value s1, s2;
  ASSERT_EQ(make_string_from_bytes(in, "ab", 2, &s1), 0);
  test::Rooted keep_s1(in, s1);
  ASSERT_EQ(make_string_from_bytes(in, "ab", 2, &s2), 0);
  test::Rooted keep_s2(in, s2);
  Value cons = test::list_of(in, {make_integer(1)});
  test::Rooted keep_cons(in, cons);
  Value a = test::symbol(in, "a"), b = test::symbol(in, "b");
  const Value odd_nil{TAG_NIL, 7};
  const Value odd_char{TAG_CHARACTER, 0x100 | 'x'};
  struct Row {
    const char* name;
    Value first;
    Value second;
    bool eql;  // whether eql (and eq, where they agree) answers t
  };
  const Row rows[] = {
      {"same fixnum", make_integer(7), make_integer(7), true},
      {"other fixnum", make_integer(7), make_integer(-7), false},
      {"fixnum and float", make_integer(1), make_float(1.0f), false},
      {"same float bits", make_float(1.5f), make_float(1.5f), true},
      {"0.0 and -0.0 (the primitive)", make_float(0.0f), make_float(-0.0f), true},
      {"other float (the primitive)", make_float(1.5f), make_float(2.5f), false},
      {"same character", make_character('x'), make_character('x'), true},
      {"other character (the primitive)", make_character('x'), make_character('y'), false},
      {"character with unused bits (the primitive)", make_character('x'), odd_char, true},
      {"nil", NIL_VALUE, NIL_VALUE, true},
      {"nil with unused bits (the primitive)", NIL_VALUE, odd_nil, true},
      {"nil and a symbol", NIL_VALUE, a, false},
      {"same symbol", a, a, true},
      {"other symbol", a, b, false},
      {"same cons", cons, cons, true},
      {"cons and nil", cons, NIL_VALUE, false},
      {"same string", s1, s1, true},
      {"equal strings", s1, s2, false},
      {"string and symbol", s1, a, false},
  };
  // The primitives on the two values on top, and the fused forms on two locals.
  const struct {
    const char* name;
    int primitive;  // or -1
    int32_t fused;
  } forms[] = {{"eq", PRIM_EQ, 0}, {"eql", PRIM_EQL, 0}, {"eq-ll", -1, OP_EQ_LL}, {"eql-ll", -1, OP_EQL_LL}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    for (Tail tail : {ALONE, IF, NOT_IF}) {
      Value f;
      // The local is the list (first second): its car, then the car of its cdr.
      std::vector<int32_t> pushes = {OP_PUSH_LOCAL,       -1, prim_op(PRIM_CAR), OP_PUSH_LOCAL,
                                     -2, prim_op(PRIM_CDR), prim_op(PRIM_CAR)};
      Closure* c;
      int32_t size, general_args;
      uintptr_t handler;
      if (form.primitive >= 0) {
        c = tested_primitive(in, pushes, form.primitive, tail, &f);
        size = tail == ALONE ? SIZE_FAST_EQ : SIZE_FAST_EQ_IF;
        general_args = 0;
        handler = reinterpret_cast<uintptr_t>(vm::primitive_handler(form.primitive));
      } else {
        // Both values stay on the stack; the fused instruction reads them as locals -1
        // and 0.
        pushes.insert(pushes.end(), {form.fused, -1, 0});
        c = tested_primitive(in, pushes, -1, tail, &f);
        size = fast_eq_locals_size(tail != ALONE);
        general_args = 2;
        handler = form.fused == OP_EQ_LL ? address_of_handler(&vm::op_eq_ll) : address_of_handler(&vm::op_eql_ll);
      }
      test::Rooted keep(in, f);
      const int32_t at = SIZE_PROLOGUE + 2 * SIZE_FAST_PUSH_LOCAL + 3 * SIZE_FAST_CAR_PATH;
      const uint32_t general = uint32_t(at + size - general_size(general_args));
      EXPECT_EQ(called_before(c, general + general_size(general_args) - SIZE_CHECK), handler);
      const uint8_t* code = closure_code(c);
      if (tail != ALONE) {
        // The primitives' general case pushes both back first.
        uint32_t jmp = form.primitive >= 0 ? general - SIZE_FAST_MOVE : general;
        ASSERT_EQ(code[jmp - 2], 0xEB);
        uint32_t head = general + general_size(general_args) + (tail == NOT_IF ? SIZE_FAST_NOT : 0);
        EXPECT_EQ(jmp + int8_t(code[jmp - 1]), head + SIZE_IF_HEAD) << "into the else list";
        ASSERT_TRUE(bytes_at(c, head + IF_HEAD_JNE_OFFSET, {0x0F, 0x85}));
        ASSERT_TRUE(bytes_at(c, jmp - 8, {0x0F, uint8_t(tail == NOT_IF ? 0x85 : 0x84)}));
        EXPECT_EQ(target_of(c, jmp - 6), target_of(c, head + IF_HEAD_JNE_OFFSET + 2)) << "onto the then list";
      } else {
        ASSERT_EQ(code[general - 2], 0xEB);
        EXPECT_EQ(general + int8_t(code[general - 1]), general + general_size(general_args)) << "over the general case";
      }
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCOPED_TRACE(tail);
        Value pair = test::list_of(in, {row.first, row.second});
        test::Rooted keep_pair(in, pair);
        int32_t expected = row.eql ? 1 : 2;
        if (tail == NOT_IF) expected = 3 - expected;
        EXPECT_EQ(run_tested(in, c, pair, tail), expected);
      }
    }
  }
}

// eq and eql of a local and a fixnum constant: a fixnum compared in place, anything
// else nil at once (only that fixnum is eql to the constant), with no call; alone, under
// an if and under an if through not.
TEST_F(AssembleTest, FusedEqOfAConstantNeedsNoCall) {
  Value cons = test::list_of(in, {make_integer(5)});
  test::Rooted keep_cons(in, cons);
  const struct {
    const char* name;
    Value local;
    bool eql;
  } rows[] = {
      {"the fixnum", make_integer(5), true},
      {"another fixnum", make_integer(6), false},
      {"a negative fixnum", make_integer(-5), false},
      {"a float of the same value", make_float(5.0f), false},
      {"a character", make_character(5), false},
      {"nil", NIL_VALUE, false},
      {"a cons", cons, false},
  };
  for (int32_t op : {OP_EQ_LK, OP_EQL_LK}) {
    for (Tail tail : {ALONE, IF, NOT_IF}) {
      SCOPED_TRACE(tail);
      Code then_list(in), else_list(in), code(in);
      then_list.op(OP_PUSH_CONST).integer(1).op(OP_END);
      else_list.op(OP_PUSH_CONST).integer(2).op(OP_END);
      code.integer(op).integer(0).integer(5);
      if (tail == NOT_IF) code.integer(prim_op(PRIM_NOT));
      if (tail != ALONE) code.op(OP_IF).sub(then_list).sub(else_list);
      code.op(OP_END);
      code_set_max_depth(code.list(), 4);
      Value f;
      ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
      test::Rooted keep(in, f);
      Closure* c = record_of<Closure>(f);
      int32_t size = tail == ALONE ? fast_compare_push_size(true, false) : fast_compare_size(true, false);
      // The tag test's jne lands where the flags are read, not on the general case.
      const uint32_t tag_jne = uint32_t(SIZE_PROLOGUE + SIZE_FAST_TOP + 7);
      ASSERT_EQ(closure_code(c)[tag_jne], 0x75);
      EXPECT_EQ(tag_jne + 2 + closure_code(c)[tag_jne + 1], tag_jne + 2 + 10u);
      EXPECT_EQ(called_before(c, uint32_t(SIZE_PROLOGUE + size - SIZE_CHECK)),
                reinterpret_cast<uintptr_t>(op == OP_EQ_LK ? address_of_handler(&vm::op_eq_lk)
                                                           : address_of_handler(&vm::op_eql_lk)));
      for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int32_t expected = row.eql ? 1 : 2;
        if (tail == NOT_IF) expected = 3 - expected;
        EXPECT_EQ(run_tested(in, c, row.local, tail), expected);
      }
    }
  }
}

// The type tests that look at the tag alone are inline with no call: t or nil in
// place, or a branch into the if. Each answers as its primitive does, for every kind.
TEST_F(AssembleTest, TypeTestsAreInlineTagTests) {
  Value s, v;
  ASSERT_EQ(make_string_from_bytes(in, "ab", 2, &s), 0);
  test::Rooted keep_s(in, s);
  ASSERT_EQ(make_vector(in, 1, make_integer(1), &v), 0);
  test::Rooted keep_v(in, v);
  Value cons = test::list_of(in, {make_integer(1)});
  test::Rooted keep_cons(in, cons);
  // One value of each kind, with the letter the rows name it by.
  const struct {
    char letter;
    Value value;
  } kinds[] = {
      {'i', make_integer(-3)},  {'f', make_float(0.5f)}, {'c', make_character('a')}, {'n', NIL_VALUE},
      {'s', in->t_value},       {'p', cons},             {'g', s},                   {'v', v},
      {'F', make_primitive(PRIM_CAR)},
  };
  struct Row {
    const char* name;
    int primitive;
    const char* true_for;
    int tags;  // the tags it answers t for (functionp: five kinds of function)
  };
  const Row rows[] = {
      {"consp", PRIM_CONSP, "p", 1},
      {"listp", PRIM_LISTP, "pn", 2},
      {"symbolp", PRIM_SYMBOLP, "sn", 2},
      {"numberp", PRIM_NUMBERP, "if", 2},
      {"integerp", PRIM_INTEGERP, "i", 1},
      {"floatp", PRIM_FLOATP, "f", 1},
      {"characterp", PRIM_CHARACTERP, "c", 1},
      {"stringp", PRIM_STRINGP, "g", 1},
      {"general-vector-p", PRIM_GENERAL_VECTOR_P, "v", 1},
      {"basic-vector-p", PRIM_BASIC_VECTOR_P, "vg", 2},
      {"functionp", PRIM_FUNCTIONP, "F", 5},
  };
  using Handler = int VORN_STDCALL (*)(Interp*);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (Tail tail : {ALONE, IF, NOT_IF}) {
      SCOPED_TRACE(tail);
      Value f;
      Closure* c = tested_primitive(in, {OP_PUSH_LOCAL, -1}, row.primitive, tail, &f);
      test::Rooted keep(in, f);
      // No call in the test itself: the code is the push, the test and the if's lists.
      if (tail == ALONE)
        EXPECT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + SIZE_FAST_PUSH_LOCAL + fast_type_test_size(row.tags, false) +
                                         SIZE_RET));
      for (const auto& k : kinds) {
        SCOPED_TRACE(k.letter);
        bool is = std::strchr(row.true_for, k.letter) != nullptr;
        // The primitive's own answer agrees with the row.
        uint32_t depth = stack_depth(in);
        ASSERT_EQ(stack_push(in, k.value), 0);
        ASSERT_EQ(reinterpret_cast<Handler>(vm::primitive_handler(row.primitive))(in), 0);
        EXPECT_EQ(value_same(*in->sp, in->t_value), is) << "the primitive";
        stack_set_depth(in, depth);
        int32_t expected = is ? 1 : 2;
        if (tail == NOT_IF) expected = 3 - expected;
        EXPECT_EQ(run_tested(in, c, k.value, tail), expected);
      }
    }
  }
}

// set-local and push-const are copies with no handler call and no safe point.
TEST_F(AssembleTest, SetLocalAndPushConstAreInline) {
  Closure* c = nullptr;
  InlineRun r = run_resolved(in, {OP_PUSH_CONST, 9, OP_SET_LOCAL, -1, OP_POP, OP_PUSH_LOCAL, -1}, make_integer(1), &c);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(integer_of(r.value), 9) << "the local was set";
  uint32_t set_at = SIZE_PROLOGUE + SIZE_FAST_PUSH_CONST;
  EXPECT_EQ(c->code_size, set_at + uint32_t(SIZE_FAST_SET_LOCAL + SIZE_POP + SIZE_FAST_PUSH_LOCAL) + SIZE_RET);
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, set_at, {0x48, 0x8B, 0x0B, 0x48, 0x8B, 0x11, 0x48, 0x89, 0x91}));
  EXPECT_EQ(word_at(c, set_at + 9), uint32_t(-8));
#else
  EXPECT_TRUE(bytes_at(c, set_at, {0x5B, 0x53, 0x8B, 0x0B, 0x8B, 0x11, 0x89, 0x91}));
  EXPECT_EQ(word_at(c, set_at + 8), uint32_t(-8));
  EXPECT_EQ(word_at(c, set_at + 17), uint32_t(-4));
#endif
  // The constant's tag and payload stored above the top (as one value on x86-64).
  const uint32_t p = SIZE_PROLOGUE;
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, p + SIZE_FAST_TOP, {0x48, 0xBA}));
  EXPECT_EQ(word_at(c, p + SIZE_FAST_TOP + 2), uint32_t(TAG_INTEGER));
  EXPECT_EQ(word_at(c, p + SIZE_FAST_TOP + 6), 9u);
  EXPECT_TRUE(bytes_at(c, p + SIZE_FAST_TOP + 10, {0x48, 0x89, 0x51, 0x08}));
#else
  EXPECT_TRUE(bytes_at(c, p + SIZE_FAST_TOP, {0xC7, 0x41, 0x08}));
  EXPECT_EQ(word_at(c, p + SIZE_FAST_TOP + 3), uint32_t(TAG_INTEGER));
  EXPECT_EQ(word_at(c, p + SIZE_FAST_TOP + 10), 9u);
#endif

  // Characters, floats and heap constants: the value as the handler would push it.
  Value str;
  ASSERT_EQ(make_string_from_bytes(in, "s", 1, &str), 0);
  test::Rooted keep(in, str);
  for (Value v : {make_character('a'), make_float(-0.5f), NIL_VALUE, str}) {
    Code code(in);
    code.integer(OP_PUSH_CONST).arg(v).op(OP_END);
    code_set_max_depth(code.list(), 2);
    Value f;
    ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
    test::Rooted keep_f(in, f);
    Value out;
    ASSERT_EQ(run_code_only(in, record_of<Closure>(f), &out), 0);
    EXPECT_TRUE(value_same(out, v));
  }

}

// push-dynamic reads this context's slot, or the global value when the slot is unbound,
// inline; a Bind without a slot (its binding on the context's list), no value at all
// and a pending safe point take the general case, op_push_dynamic.
TEST_F(AssembleTest, PushDynamicReadsTheSlotInlineWithTheHandlerAsGeneralCase) {
  BindList* list;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, "*inline*")), &list), 0);
  test::Rooted keep_list(in, bind_list_value(list));
  ASSERT_NE(list->resolution, nullptr);
  Bind* b = record_of<Bind>(cons_car(list->resolution));
  Code code(in);
  code.op(IC_DYNAMIC_REF).arg(test::symbol(in, "*inline*")).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  test::Rooted keep_code(in, closure_value(c));
  const uint32_t p = SIZE_PROLOGUE;
  ASSERT_EQ(c->code_size, p + uint32_t(SIZE_FAST_PUSH_DYNAMIC) + SIZE_RET);
  const uint8_t* bytes = closure_code(c);
  const uint32_t general = p + SIZE_FAST_PUSH_DYNAMIC - general_size(1);
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, p, {0x48, 0x8B, 0x8B}));
  EXPECT_EQ(word_at(c, p + 3), uint32_t(offsetof(Interp, safepoint)));
  EXPECT_EQ(bytes[p + 12], 0xBA);
  EXPECT_EQ(word_at(c, p + 13), address_of(list)) << "edx = the bind list";
  EXPECT_TRUE(bytes_at(c, p + 17, {0x81, 0x7A, uint8_t(offsetof(BindList, resolution))}));
  EXPECT_EQ(word_at(c, p + 20), address_of(list->resolution)) << "the resolution of compile time";
  EXPECT_EQ(bytes[p + 26], 0xBA);
  EXPECT_EQ(word_at(c, p + 27), address_of(b)) << "edx = its Bind";
  EXPECT_TRUE(bytes_at(c, general, {0x48, 0x89, 0xDE, 0xBF}));
  const uint32_t pending = p + 11;
#else
  EXPECT_TRUE(bytes_at(c, p, {0x5B, 0x53, 0x8B, 0x8B}));
  EXPECT_EQ(word_at(c, p + 4), uint32_t(offsetof(Interp, safepoint)));
  EXPECT_TRUE(bytes_at(c, p + 13, {0x81, 0x3D}));
  EXPECT_EQ(word_at(c, p + 15), address_of(list) + uint32_t(offsetof(BindList, resolution)));
  EXPECT_EQ(word_at(c, p + 19), address_of(list->resolution)) << "the resolution of compile time";
  EXPECT_EQ(bytes[p + 25], 0xBA);
  EXPECT_EQ(word_at(c, p + 26), address_of(b)) << "edx = its Bind";
  EXPECT_EQ(bytes[general], 0x53);
  const uint32_t pending = p + 12;
#endif
  EXPECT_EQ(bytes[pending], general - (pending + 1)) << "a pending safe point jumps to the general case";
  EXPECT_EQ(called_before(c, general + general_size(1) - SIZE_CHECK), address_of_handler(&vm::op_push_dynamic));
  EXPECT_EQ(bytes[general - 2], 0xEB) << "the fast case jumps over the general case";
  EXPECT_EQ(bytes[general - 1], general_size(1));

  auto run = [&](Value* out) {
    uint32_t depth = stack_depth(in);
    int status = run_code_only(in, c, out);
    EXPECT_EQ(stack_depth(in), depth);
    return status;
  };
  Value v;
  b->values[NS_DYNAMIC] = make_integer(5);
  ASSERT_EQ(run(&v), 0) << "the global value, no slot given yet";
  EXPECT_EQ(integer_of(v), 5);
  ASSERT_EQ(dynamic_prepare(in, b), 0);
  ASSERT_LT(b->dynamic_slot, in->dynamic_slot_count);
  in->dynamic_slots[b->dynamic_slot] = make_integer(7);
  ASSERT_EQ(run(&v), 0) << "the slot's value";
  EXPECT_EQ(integer_of(v), 7);
  in->dynamic_slots[b->dynamic_slot] = UNBOUND_VALUE;
  ASSERT_EQ(run(&v), 0) << "the global value behind an unbound slot";
  EXPECT_EQ(integer_of(v), 5);

  // A resolution made again after the code was compiled (a package's use list changed)
  // is another cell, here naming another Bind: the general case reads that one.
  BindList* other;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, "*other*")), &other), 0);
  test::Rooted keep_other(in, bind_list_value(other));
  record_of<Bind>(cons_car(other->resolution))->values[NS_DYNAMIC] = make_integer(42);
  ConsCell* compiled = list->resolution;
  list->resolution = other->resolution;
  ASSERT_EQ(run(&v), 0);
  EXPECT_EQ(integer_of(v), 42);
  list->resolution = compiled;

  interrupt_flag_raise();
  EXPECT_EQ(run(&v), -1);
  interrupt_flag_clear();
  EXPECT_TRUE(exit_is_interrupt(in)) << "the general case polled";
  exit_clear(in);

  b->values[NS_DYNAMIC] = UNBOUND_VALUE;
  EXPECT_EQ(run(&v), -1);
  EXPECT_EQ(test::pending_condition(in), "undefined-entity");
  exit_clear(in);

  // A Bind that got no slot (the VM's slots ran out) is found on the context's list.
  uint32_t slot = b->dynamic_slot;
  b->dynamic_slot = DYNAMIC_NO_SLOT;
  Value entry, cell;
  ASSERT_EQ(make_cons(in, bind_value(b), make_integer(9), &entry), 0);
  test::Rooted keep_entry(in, entry);
  ASSERT_EQ(make_cons(in, keep_entry.get(), NIL_VALUE, &cell), 0);
  in->dynamic_bindings = cell;
  EXPECT_EQ(run(&v), 0);
  in->dynamic_bindings = NIL_VALUE;
  b->dynamic_slot = slot;
  EXPECT_EQ(integer_of(v), 9);
}

// dynamic-let: the bind inline with dynamic_let_bind as its general case, the direct
// call of the body's code, the unbind inline with dynamic_let_unbind as its general
// case. A name bound for the first time (its Bind gets its slot) and a Bind without a
// slot take the general cases; an exit from the body still restores everything.
TEST_F(AssembleTest, DynamicLetBindsInlineAndCallsItsBody) {
  BindList* lists[2];
  const char* names[2] = {"*first*", "*second*"};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, names[i])), &lists[i]), 0);
  test::Rooted keep_first(in, bind_list_value(lists[0]));
  test::Rooted keep_second(in, bind_list_value(lists[1]));
  Bind* second = record_of<Bind>(cons_car(lists[1]->resolution));
  auto compile = [&](const char* read) {
    Code body(in);
    body.op(IC_DYNAMIC_REF).arg(test::symbol(in, read)).end();
    Code code(in);
    code.op(IC_PUSH_CONST).integer(1).op(IC_PUSH_CONST).integer(2).op(IC_DYNAMIC_LET).integer(2);
    code.arg(test::symbol(in, names[0])).arg(test::symbol(in, names[1])).sub(body).end();
    return test::compile_list(in, code);
  };
  Closure* c = compile("*second*");
  ASSERT_NE(c, nullptr);
  test::Rooted keep_code(in, closure_value(c));
  const uint32_t start = SIZE_PROLOGUE + 2 * SIZE_FAST_PUSH_CONST;
  ASSERT_EQ(c->code_size, start + uint32_t(dynamic_let_size(2)) + SIZE_RET);
  const uint32_t bind_end = start + dynamic_bind_size(2);
  const uint32_t unbind_end = bind_end + SIZE_CALL_BODY + dynamic_unbind_size(2);
  EXPECT_EQ(called_before(c, bind_end - SIZE_CHECK), address_of_handler(&vm::dynamic_let_bind));
  EXPECT_EQ(called_before(c, unbind_end - SIZE_CHECK), address_of_handler(&vm::dynamic_let_unbind));
  // The body function object is the only one the code keeps.
  Closure* body = nullptr;
  for (Value k = cons_value(c->constants); k.tag == TAG_CONS; k = cdr(k))
    if (car(k).tag == TAG_FUNCTION) body = record_of<Closure>(car(k));
  ASSERT_NE(body, nullptr);
#if defined(__x86_64__)
  EXPECT_TRUE(bytes_at(c, start, {0x48, 0x8B, 0x03, 0xBA}));
  EXPECT_EQ(word_at(c, start + 4), address_of(lists[0])) << "edx = the first bind list";
  EXPECT_TRUE(bytes_at(c, bind_end, {0x48, 0x89, 0xDF, 0x48, 0xB8}));
  uint64_t target;
  std::memcpy(&target, closure_code(c) + bind_end + 5, 8);
  EXPECT_EQ(target, uint64_t(reinterpret_cast<uintptr_t>(closure_code(body))));
#else
  EXPECT_TRUE(bytes_at(c, start, {0x5B, 0x53, 0x8B, 0x03, 0x81, 0x3D}));
  EXPECT_EQ(word_at(c, start + 6), address_of(lists[0]) + uint32_t(offsetof(BindList, resolution)));
  EXPECT_TRUE(bytes_at(c, bind_end, {0x58, 0x50, 0xE8}));
  EXPECT_EQ(target_of(c, bind_end + 3), reinterpret_cast<uintptr_t>(closure_code(body)));
#endif

  auto nothing_bound = [&] {
    for (uint32_t i = 0; i < in->dynamic_slot_count; ++i)
      if (in->dynamic_slots[i].tag != TAG_UNBOUND) return false;
    return value_is_nil(in->dynamic_bindings) && in->dynamic_let_base == 0;
  };
  auto run = [&](Closure* code, Value* out) {
    uint32_t depth = stack_depth(in);
    int status = run_code_only(in, code, out);
    if (status == 0) EXPECT_EQ(stack_depth(in), depth);
    stack_set_depth(in, depth);
    return status;
  };
  Value v;
  for (const char* pass : {"the slots given by the general case", "inline"}) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(run(c, &v), 0);
    EXPECT_EQ(integer_of(v), 2);
    EXPECT_TRUE(nothing_bound());
  }
  EXPECT_NE(second->dynamic_slot, 0u);

  // An exit from the body: (dynamic *unbound*) fails inside the binding.
  Closure* failing = compile("*unbound*");
  ASSERT_NE(failing, nullptr);
  test::Rooted keep_failing(in, closure_value(failing));
  EXPECT_EQ(run(failing, &v), -1);
  EXPECT_EQ(test::pending_condition(in), "undefined-entity");
  exit_clear(in);
  EXPECT_TRUE(nothing_bound());

  // The second Bind without a slot: its binding goes on the list, by both general cases.
  uint32_t slot = second->dynamic_slot;
  second->dynamic_slot = DYNAMIC_NO_SLOT;
  ASSERT_EQ(run(c, &v), 0);
  EXPECT_EQ(integer_of(v), 2);
  EXPECT_TRUE(nothing_bound());
  EXPECT_EQ(run(failing, &v), -1);
  exit_clear(in);
  EXPECT_TRUE(nothing_bound());
  second->dynamic_slot = slot;
}

TEST_F(AssembleTest, WritesOutsideTheCodeAreaAreSystemErrors) {
  Closure* c;
  ASSERT_EQ(make_closure(in, nullptr, 16, 0, in->current_package, &c), 0);
  test::Rooted keep(in, closure_value(c));
  EXPECT_EQ(closure_write_byte(in, c, 15, 0xC3), 0);
  EXPECT_NE(closure_write_byte(in, c, 16, 0xC3), 0);
  EXPECT_NE(closure_write_byte(in, c, -1, 0xC3), 0);
  exit_clear(in);
  EXPECT_EQ(closure_write_word(in, c, 11, 1), 0) << "offset c - 5";
  for (int32_t o : {12, 13, 14, 15, -1}) {
    SCOPED_TRACE(o);
    EXPECT_NE(closure_write_word(in, c, o, 1), 0);
    EXPECT_TRUE(value_same(in->exit_state, prepared_condition_system_error()));
    exit_clear(in);
  }
}

// ---- calls made inline ---------------------------------------------------------------------
class InlineCallTest : public test::EvalTest {
 protected:
  Closure* FunctionOf(const char* name) {
    Bind* b = BindOf(name);
    return b && b->values[NS_FUNCTION].tag == TAG_FUNCTION ? record_of<Closure>(b->values[NS_FUNCTION]) : nullptr;
  }
};

// The offsets just after each call of handler in c's code.
std::vector<uint32_t> calls_of(Closure* c, const void* handler) {
  std::vector<uint32_t> ends;
  for (uint32_t r = SIZE_CALL; r <= c->code_size; ++r)
    if (called_before(c, r) == reinterpret_cast<uintptr_t>(handler)) ends.push_back(r);
  return ends;
}

#if defined(__x86_64__)
constexpr uint32_t FRAME_DROP = 4;  // add rsp,48
#else
constexpr uint32_t FRAME_DROP = 3;  // add esp,28
#endif

// A call made inline ends with its finish (op_call_finish, the frame dropped, the check,
// a jump) and its general case (the instruction's handler call); the first test of a
// call through a Bind reads the Bind named by the code and jumps to the general case.
// A self call from code that enters an environment (a captured let variable, flet) saves
// and puts back current_env; one from code without takes the shorter layout.
TEST_F(InlineCallTest, CallLayoutsEndInTheFinishAndTheGeneralCase) {
  ASSERT_EQ(Define("(target (a b) b)"), "ok");
  ASSERT_EQ(Define("(caller () (list (target 1 2)))"), "ok");
  ASSERT_EQ(Define("(self (n) (if (= n 0) 0 (+ 1 (self (- n 1)))))"), "ok");
  ASSERT_EQ(Define("(one (a) a)"), "ok");
  ASSERT_EQ(Define("(caller-one () (list (one 3)))"), "ok");
  ASSERT_EQ(Define("(self-two (n m) (if (= n 0) m (+ 1 (self-two (- n 1) m))))"), "ok");
  ASSERT_EQ(Define("(self-let (n) (let ((x n)) (if (= n 0) (funcall (lambda () x))"
                   " (+ x (self-let (- n 1)) (funcall (lambda () x))))))"),
            "ok");
  ASSERT_EQ(Define("(self-flet (n) (let ((m n)) (flet ((g () m)) (if (= m 0) (g) (+ (self-flet (- m 1)) (g))))))"),
            "ok");
  const void* self_handler = reinterpret_cast<const void*>(&vm::op_call_self);
  const void* bind_handler = reinterpret_cast<const void*>(&vm::op_call_bind);
  struct Row {
    const char* function;
    InlineCall kind;
    const void* handler;
    uint32_t count;  // of the call's arguments (one leaves out the result's subtraction)
  };
  for (const Row& row : {Row{"caller", InlineCall::BIND, bind_handler, 2}, Row{"caller-one", InlineCall::BIND, bind_handler, 1},
                         Row{"self", InlineCall::KNOWN_SELF_NO_ENV, self_handler, 1},
                         Row{"self-two", InlineCall::KNOWN_SELF_NO_ENV, self_handler, 2},
                         Row{"self-let", InlineCall::KNOWN_SELF, self_handler, 1},
                         Row{"self-flet", InlineCall::KNOWN_SELF, self_handler, 1}}) {
    const bool bind = row.kind == InlineCall::BIND;
    SCOPED_TRACE(row.function);
    Closure* c = FunctionOf(row.function);
    ASSERT_NE(c, nullptr);
    std::vector<uint32_t> finish = calls_of(c, reinterpret_cast<const void*>(&vm::op_call_finish));
    ASSERT_EQ(finish.size(), 1u);
    const uint32_t general = finish[0] + FRAME_DROP + SIZE_CHECK + 2;
    const int k = bind ? 2 : 0;
    EXPECT_EQ(calls_of(c, row.handler), std::vector<uint32_t>{general + uint32_t(general_size(k)) - SIZE_CHECK});
    const uint32_t start = general + uint32_t(general_size(k)) - uint32_t(inline_call_size(row.kind, row.count));
    // Every test of the fast case jumps there: the callee's own (a Bind's function tag and
    // the closure's header; none for the function's own closure), the package, the
    // value-stack room, the machine-stack floor and the safe point.
    int jumps = 0;
    for (uint32_t at = start; at + 6 <= general; ++at)
      if (closure_code(c)[at] == 0x0F && (closure_code(c)[at + 1] & 0xF0) == 0x80 &&
          target_of(c, at + 2) == reinterpret_cast<uintptr_t>(closure_code(c) + general))
        ++jumps;
    EXPECT_EQ(jumps, bind ? 6 : 4);
    if (!bind) {
      // The known package's compare opens a self call's layout: mov edx,package.
#if defined(__x86_64__)
      const uint32_t package_at = start + 1;
#else
      const uint32_t package_at = start + 3;
#endif
      EXPECT_EQ(closure_code(c)[package_at - 1], 0xBA);
      EXPECT_EQ(word_at(c, package_at), address_of(c->package.get()));
      continue;
    }
#if defined(__x86_64__)
    const uint32_t bind_at = start + 1, first_jump = start + 14;
#else
    const uint32_t bind_at = start + 3, first_jump = start + 16;
    EXPECT_TRUE(bytes_at(c, start, {0x5B, 0x53}));
#endif
    EXPECT_EQ(closure_code(c)[bind_at - 1], 0xB9);
    EXPECT_EQ(word_at(c, bind_at), address_of(BindOf(row.count == 1 ? "one" : "target")));
    EXPECT_EQ(target_of(c, first_jump), reinterpret_cast<uintptr_t>(closure_code(c) + general))
        << "a Bind without a closure takes the general case";
  }
  EXPECT_EQ(Eval("(caller)"), "(2)");
  EXPECT_EQ(Eval("(self 5)"), "5");
  EXPECT_EQ(Eval("(caller-one)"), "(3)");
  EXPECT_EQ(Eval("(self-two 5 7)"), "12");
  EXPECT_EQ(Eval("(self-let 5)"), "30");
  EXPECT_EQ(Eval("(self-flet 5)"), "15");
}

// A self tail call of a function with stack parameters jumps back into the code after
// its prologue; op_tail_call_self, its general case, stays the terminal call. A function
// with a captured parameter has the terminal call alone.
TEST_F(InlineCallTest, SelfTailCallJumpsBackAfterThePrologue) {
  ASSERT_EQ(Define("(down (n acc) (if (= n 0) acc (down (- n 1) (+ acc 2))))"), "ok");
  ASSERT_EQ(Define("(down-captured (n) (if (= n 0) (funcall (lambda () n)) (down-captured (- n 1))))"), "ok");
  const void* handler = reinterpret_cast<const void*>(&vm::op_tail_call_self);
  Closure* c = FunctionOf("down");
  ASSERT_NE(c, nullptr);
  std::vector<uint32_t> tail = calls_of(c, handler);
  ASSERT_EQ(tail.size(), 1u);
  const uint32_t terminal = tail[0] - SIZE_CALL - SIZE_ARGS;
  EXPECT_EQ(closure_code(c)[terminal - 5], 0xE9);
  EXPECT_EQ(target_of(c, terminal - 4), reinterpret_cast<uintptr_t>(closure_code(c) + SIZE_PROLOGUE));
  Closure* d = FunctionOf("down-captured");
  ASSERT_NE(d, nullptr);
  tail = calls_of(d, handler);
  ASSERT_EQ(tail.size(), 1u);
  const uint32_t alone = tail[0] - SIZE_CALL - SIZE_ARGS;
  EXPECT_FALSE(closure_code(d)[alone - 5] == 0xE9 &&
               target_of(d, alone - 4) == reinterpret_cast<uintptr_t>(closure_code(d) + SIZE_PROLOGUE));
  EXPECT_EQ(Eval("(down 100000 0)"), "200000");
  EXPECT_EQ(Eval("(down-captured 100000)"), "0");
}

int VORN_STDCALL VORN_REALIGN raise_interrupt_now(Interp* in) {
  interrupt_flag_raise();
  return stack_push(in, NIL_VALUE);
}

// Each refusal of the fast case reaches the general case, which gives the call its
// usual meaning: a pending safe point (the callee itself never polls), a redefined
// function, a function value that is no closure or is unbound, a captured closure (also
// a self call from a nested body), a rest list, a wrong argument count, a generic
// function; and callees that end with a tail call or an exit pending go through the
// finish.
TEST_F(InlineCallTest, EveryRefusalTakesTheGeneralCase) {
  Probe("raise-interrupt", raise_interrupt_now);
  const char* definitions[] = {
      "(quiet () 'ran)",
      "(redefined () 1)",
      "(uses-redefined () (redefined))",
      "(uses-kar (x) (kar x))",
      "(uses-missing () (missing 1))",
      "(capture (x) (lambda () x))",
      "(rest (a :rest b) (list a b))",
      "(uses-two () (two 1))",
      "(two (a b) (list a b))",
      "(captured-self (n) (if (= n 0) nil (cons (lambda () n) (captured-self (- n 1)))))",
      "(ends-in-tail-call (n) (add-one n))",
      "(add-one (n) (+ n 1))",
      "(thrower (v) (throw 'tag v))",
      "(redefines-itself (n) (if (= n 0) (progn (redefine) 0) (+ 1 (redefines-itself (- n 1)))))",
      // Self calls from a nested body read the running closure.
      "(self-in-block (n) (block b (if (= n 0) 0 (+ 1 (self-in-block (- n 1))))))",
      "(captured-in-block (n) (block b (if (= n 0) nil (cons (lambda () n) (captured-in-block (- n 1))))))",
  };
  for (const char* d : definitions) ASSERT_EQ(Define(d), "ok") << d;
  struct Row {
    const char* form;
    const char* expected;
  };
  const Row rows[] = {
      {"(progn (raise-interrupt) (quiet))", "error: interrupt"},
      {"(uses-redefined)", "1"},
      {"(progn (eval '(defun redefined () 2)) (uses-redefined))", "2"},
      {"(uses-missing)", "error: undefined-function"},
      {"(funcall (capture 5))", "5"},
      {"(rest 1 2 3)", "(1 (2 3))"},
      {"(uses-two)", "error: arity-error"},
      {"(mapcar #'funcall (captured-self 3))", "(3 2 1)"},
      {"(self-in-block 50)", "50"},
      {"(mapcar #'funcall (captured-in-block 3))", "(3 2 1)"},
      {"(+ 1 (ends-in-tail-call 1))", "3"},
      {"(catch 'tag (+ 1 (thrower 5)))", "5"},
      {"(progn (eval '(defgeneric redefined (x))) (eval '(defmethod redefined (x) (list x))) (redefined 4))",
       "(4)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    EXPECT_EQ(Eval(row.form), row.expected);
    EXPECT_FALSE(interrupt_flag_get());
  }
  // A Bind holding a primitive.
  BindOf("kar")->values[NS_FUNCTION] = make_primitive(PRIM_CAR);
  EXPECT_EQ(Eval("(uses-kar '(7 8))"), "7");
  // A caller suspended below a redefinition of its own name returns into its own code.
  ASSERT_EQ(Define("(redefine () (eval '(defun redefines-itself (n) 'new)))"), "ok");
  EXPECT_EQ(Eval("(redefines-itself 3)"), "3");
  EXPECT_EQ(Eval("(redefines-itself 3)"), "new");
}

}  // namespace
}  // namespace vorn
