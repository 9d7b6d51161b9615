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
constexpr uint8_t FIRST_IMM_OF_ONE = 0xBF;  // mov edi, imm32
#else
const std::vector<uint8_t> PROLOGUE = {0x50};
const std::vector<uint8_t> EXIT = {0x5B, 0xC3};
const std::vector<uint8_t> ARGS_ALONE = {0x5B, 0x53, 0x53};
constexpr uint8_t FIRST_IMM_OF_ONE = 0x68;  // push imm32
#endif

class AssembleTest : public test::CompilerStateTest {};

// Nineteen bytes on i386.
TEST_F(AssembleTest, EmptyToplevelFormIsPrologueOneGuardedCallAndExit) {
  Code code(in);
  code.op(IC_PUSH_NIL).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  const uint32_t p = SIZE_PROLOGUE;
  ASSERT_EQ(c->code_size, p + guarded_size(0) + SIZE_RET);
  ASSERT_EQ(PROLOGUE.size(), p);
  EXPECT_TRUE(bytes_at(c, 0, PROLOGUE));
  EXPECT_TRUE(bytes_at(c, p, ARGS_ALONE));
  const uint32_t call_end = p + SIZE_ARGS + SIZE_CALL;
  EXPECT_EQ(called_before(c, call_end), address_of_handler(&vm::push_nil));
  EXPECT_TRUE(bytes_at(c, call_end, {0x21, 0xC0, 0x0F, 0x85}));
  EXPECT_EQ(target_of(c, call_end + 4), reinterpret_cast<uintptr_t>(closure_code(c) + c->code_size - SIZE_RET))
      << "the check jumps to the exit";
  EXPECT_TRUE(bytes_at(c, c->code_size - SIZE_RET, EXIT));
#if defined(__i386__)
  EXPECT_EQ(c->code_size, 19u);
#endif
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
      {"push-t (0 immediates)", 0, false, 16, [](Code& c, Value, Value) { c.op(IC_PUSH_T); }},
      {"push-const (1)", 1, false, 21, [](Code& c, Value, Value) { c.op(IC_PUSH_CONST).integer(7); }},
      {"call-global (2)", 2, false, 26, [](Code& c, Value bl, Value) { c.op(IC_CALL_GLOBAL).arg(bl).integer(0); }},
      {"fixed primitive (0)", 0, false, 16, [](Code& c, Value, Value) { c.op(IC_PUSH_NIL).prim(PRIM_CAR, 1); }},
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
    // Arguments pushed by push-nil count a guarded call of no immediates each.
    int32_t pushes = 0;
    for (Value cell = cdr(code.list()); cell.tag == TAG_CONS; cell = cdr(cell))
      if (car(cell).tag == TAG_INTEGER && integer_of(car(cell)) == OP_PUSH_NIL) ++pushes;
    int32_t expected = row.terminal ? terminal_size(row.immediates) : guarded_size(row.immediates);
    EXPECT_EQ(int32_t(c->code_size), SIZE_PROLOGUE + SIZE_RET + guarded_size(0) * pushes + expected);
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
  const uint32_t at = SIZE_PROLOGUE + guarded_size(1);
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
  ASSERT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + guarded_size(1) + terminal_size(2) + SIZE_RET));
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
    EXPECT_EQ(c->code_size,
              uint32_t(SIZE_PROLOGUE + guarded_size(0) + SIZE_IF_HEAD + guarded_size(1) + SIZE_JMP + guarded_size(1) +
                       SIZE_RET));
    const uint8_t* b = closure_code(c);
    uint32_t else_at = SIZE_PROLOGUE + guarded_size(0) + SIZE_IF_HEAD;
    EXPECT_EQ(b[else_at + SIZE_ARGS], FIRST_IMM_OF_ONE);
    EXPECT_EQ(word_at(c, else_at + SIZE_ARGS + 1), 2u) << "the else list's constant comes first";
    EXPECT_EQ(b[else_at + guarded_size(1)], 0xE9) << "then a jump over the then list";
    EXPECT_EQ(word_at(c, else_at + guarded_size(1) + SIZE_JMP + SIZE_ARGS + 1), 1u);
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
            uint32_t(SIZE_PROLOGUE + guarded_size(0) + SIZE_WHILE_TEST + guarded_size(0) + SIZE_WHILE_TAIL + SIZE_RET));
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
    EXPECT_EQ(c->code_size, uint32_t(SIZE_PROLOGUE + guarded_size(1) + 2 * SIZE_CASE_CLAUSE + SIZE_CASE_END + SIZE_RET));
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

// push-local copies the slot inline behind the safe-point poll; the general case is
// op_push_local, which is where a pending interrupt is noticed.
TEST_F(AssembleTest, PushLocalIsInlineWithTheHandlerAsGeneralCase) {
  Closure* c = nullptr;
  InlineRun r = run_resolved(in, {OP_PUSH_LOCAL, -1}, make_integer(41), &c);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(integer_of(r.value), 41);
  const uint32_t p = SIZE_PROLOGUE;
  ASSERT_EQ(c->code_size, p + uint32_t(SIZE_FAST_PUSH_LOCAL) + SIZE_RET);
  const uint8_t* b = closure_code(c);
  // The load of the safe-point word's address, its test, and the load of the stack top
  // (ebx = in on i386 first; rbx is in throughout on x86-64).
  uint32_t general = p + SIZE_FAST_PUSH_LOCAL - general_size(1);
#if defined(__x86_64__)
  const uint32_t disp = p + 3, poll = p + 7, top = p + 12;
  EXPECT_TRUE(bytes_at(c, p, {0x48, 0x8B, 0x8B}));
  EXPECT_TRUE(bytes_at(c, top, {0x48, 0x8B, 0x0B, 0x48, 0x8B, 0x91}));
  const uint32_t from = top + 6;
  EXPECT_TRUE(bytes_at(c, general, {0x48, 0x89, 0xDE, 0xBF})) << "the context in rsi, the offset in edi";
#else
  const uint32_t disp = p + 4, poll = p + 8, top = p + 13;
  EXPECT_TRUE(bytes_at(c, p, {0x5B, 0x53, 0x8B, 0x8B}));
  EXPECT_TRUE(bytes_at(c, top, {0x8B, 0x0B, 0x8B, 0x91}));
  const uint32_t from = top + 4;
  EXPECT_EQ(b[general], 0x53);
#endif
  EXPECT_EQ(word_at(c, disp), uint32_t(offsetof(Interp, safepoint)));
  EXPECT_TRUE(bytes_at(c, poll, {0x83, 0x39, 0x00, 0x75}));
  EXPECT_EQ(word_at(c, from), 0u) << "offset -1 is the top slot, 8 bytes below the new one";
  EXPECT_EQ(b[top - 1], general - top) << "the pending safe point jumps to the general case";
  EXPECT_EQ(called_before(c, general + general_size(1) - SIZE_CHECK), address_of_handler(&vm::op_push_local));
  EXPECT_EQ(b[general - 2], 0xEB) << "the fast case jumps over the general case";
  EXPECT_EQ(b[general - 1], general_size(1));

  interrupt_flag_raise();
  r = run_resolved(in, {OP_PUSH_LOCAL, -1}, make_integer(41));
  interrupt_flag_clear();
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(exit_is_interrupt(in)) << "the general case polled";
  exit_clear(in);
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
  ASSERT_EQ(b[general - 2], 0xEB);
  uint32_t target = general + int8_t(b[general - 1]);
  EXPECT_EQ(target, general + general_size(2) + IF_HEAD_JNE_OFFSET);
  EXPECT_EQ(b[target], 0x0F);
  EXPECT_EQ(b[target + 1], 0x85) << "the if head's jne";
  const uint8_t setl[] = {0x0F, 0x9C, 0xC2, 0x84, 0xD2};
  EXPECT_EQ(std::memcmp(b + general - 7, setl, 5), 0);
  EXPECT_EQ(called_before(c, general + general_size(2) - SIZE_CHECK), address_of_handler(&vm::op_lt_lk));

  // A pending interrupt takes the general case, whose handler notices it.
  uint32_t depth = stack_depth(in);
  ASSERT_EQ(stack_push(in, make_integer(1)), 0);
  interrupt_flag_raise();
  Value v;
  int status = run_code_only(in, c, &v);
  interrupt_flag_clear();
  stack_set_depth(in, depth);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(exit_is_interrupt(in));
  exit_clear(in);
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
  const uint32_t start = SIZE_PROLOGUE + 2 * guarded_size(1);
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
  ASSERT_EQ(Define("(self-let (n) (let ((x n)) (if (= n 0) (funcall (lambda () x))"
                   " (+ x (self-let (- n 1)) (funcall (lambda () x))))))"),
            "ok");
  ASSERT_EQ(Define("(self-flet (n) (let ((m n)) (flet ((g () m)) (if (= m 0) (g) (+ (self-flet (- m 1)) (g))))))"),
            "ok");
  const void* self_handler = reinterpret_cast<const void*>(&vm::op_call_self);
  struct Row {
    const char* function;
    InlineCall kind;
    const void* handler;
  };
  for (const Row& row : {Row{"caller", InlineCall::BIND, reinterpret_cast<const void*>(&vm::op_call_bind)},
                         Row{"self", InlineCall::KNOWN_SELF_NO_ENV, self_handler},
                         Row{"self-let", InlineCall::KNOWN_SELF, self_handler},
                         Row{"self-flet", InlineCall::KNOWN_SELF, self_handler}}) {
    const bool bind = row.kind == InlineCall::BIND;
    SCOPED_TRACE(row.function);
    Closure* c = FunctionOf(row.function);
    ASSERT_NE(c, nullptr);
    std::vector<uint32_t> finish = calls_of(c, reinterpret_cast<const void*>(&vm::op_call_finish));
    ASSERT_EQ(finish.size(), 1u);
    const uint32_t general = finish[0] + FRAME_DROP + SIZE_CHECK + 2;
    const int k = bind ? 2 : 0;
    EXPECT_EQ(calls_of(c, row.handler), std::vector<uint32_t>{general + uint32_t(general_size(k)) - SIZE_CHECK});
    const uint32_t start = general + uint32_t(general_size(k)) - uint32_t(inline_call_size(row.kind));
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
    EXPECT_EQ(word_at(c, bind_at), address_of(BindOf("target")));
    EXPECT_EQ(target_of(c, first_jump), reinterpret_cast<uintptr_t>(closure_code(c) + general))
        << "a Bind without a closure takes the general case";
  }
  EXPECT_EQ(Eval("(caller)"), "(2)");
  EXPECT_EQ(Eval("(self 5)"), "5");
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
