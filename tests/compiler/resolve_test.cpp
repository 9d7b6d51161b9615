// The resolution pass on hand-built code lists: fusion (and what must not fuse), stack
// and environment placement, the arity check of fixed primitives, maximum depths and
// the limit on captured scopes.
#include <climits>
#include <vector>

#include "core/errors.h"
#include "core/startup.h"
#include "test_support.h"
#include "vm/code_builder.h"

namespace vorn {
namespace {

using test::Code;

// Stands for a cell whose value is not an integer.
constexpr int32_t OTHER = INT32_MIN;

std::vector<int32_t> cells(Value list) {
  std::vector<int32_t> out;
  for (Value c = cdr(list); c.tag == TAG_CONS; c = cdr(c))
    out.push_back(car(c).tag == TAG_INTEGER ? integer_of(car(c)) : OTHER);
  return out;
}

class ResolveTest : public test::CompilerStateTest {
 protected:
  // (let ((x 5) (y 7)) <body>) with the body's instructions added by build.
  template <class Build>
  Closure* let_xy(Code& code, Build build, bool captured = false) {
    Value scope = test::make_scope(in, {"x", "y"}, captured);
    code.op(IC_PUSH_CONST).integer(5).op(IC_PUSH_CONST).integer(7).op(IC_ENTER_SCOPE).arg(scope);
    build(code);
    code.op(IC_EXIT_SCOPE).arg(scope).end();
    return test::compile_list(in, code);
  }
  Value x() { return test::symbol(in, "x"); }
  Value y() { return test::symbol(in, "y"); }
};

// The pushes of x, y, integer constants and the call, as the body of let_xy; the
// expected instruction replacing them, and the value it computes for x = 5, y = 7.
TEST_F(ResolveTest, FusesTwoAdjacentLocalOrConstantArguments) {
  enum Arg { X, Y, ONE };
  struct Row {
    const char* form;
    int primitive;
    Arg a, b;
    std::vector<int32_t> fused;
    bool value_t;  // for comparisons: expected truth; sums use sum below
    int32_t sum;
  };
  const Row rows[] = {
      {"(= x 1)", PRIM_NUM_EQ, X, ONE, {OP_NUM_EQ_LK, -1, 1}, false, 0},
      {"(= 1 x)", PRIM_NUM_EQ, ONE, X, {OP_NUM_EQ_LK, -1, 1}, false, 0},
      {"(> 1 x)", PRIM_NUM_GT, ONE, X, {OP_LT_LK, -1, 1}, false, 0},
      {"(> x 1)", PRIM_NUM_GT, X, ONE, {OP_LT_KL, 1, -1}, true, 0},
      {"(< x y)", PRIM_NUM_LT, X, Y, {OP_LT_LL, -1, 0}, true, 0},
      {"(> x y)", PRIM_NUM_GT, X, Y, {OP_LT_LL, 0, -1}, false, 0},
      {"(>= y x)", PRIM_NUM_GE, Y, X, {OP_LE_LL, -1, 0}, true, 0},
      {"(/= x y)", PRIM_NUM_NE, X, Y, {OP_NUM_NE_LL, -1, 0}, true, 0},
      {"(eq x 1)", PRIM_EQ, X, ONE, {OP_EQ_LK, -1, 1}, false, 0},
      {"(+ x 1)", PRIM_ADD, X, ONE, {OP_ADD_LK, -1, 1}, false, 6},
      {"(+ 1 y)", PRIM_ADD, ONE, Y, {OP_ADD_LK, 0, 1}, false, 8},
      {"(- 1 y)", PRIM_SUB, ONE, Y, {OP_SUB_KL, 1, 0}, false, -6},
      {"(- x y)", PRIM_SUB, X, Y, {OP_SUB_LL, -1, 0}, false, -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    Code code(in);
    Closure* c = let_xy(code, [&](Code& k) {
      for (Arg a : {row.a, row.b}) {
        if (a == ONE) k.op(IC_PUSH_CONST).integer(1);
        else k.op(IC_LEXICAL_REF).arg(a == X ? x() : y());
      }
      k.prim(row.primitive, 2);
    });
    ASSERT_NE(c, nullptr);
    std::vector<int32_t> expected = {OP_PUSH_CONST, 5, OP_PUSH_CONST, 7, OP_ENTER_STACK_SCOPE, OTHER};
    expected.insert(expected.end(), row.fused.begin(), row.fused.end());
    expected.insert(expected.end(), {OP_EXIT_STACK_SCOPE, OTHER, OP_END});
    EXPECT_EQ(cells(code.list()), expected);
    Value v;
    ASSERT_EQ(test::run(in, c, &v), 0);
    if (row.primitive == PRIM_ADD || row.primitive == PRIM_SUB) EXPECT_EQ(integer_of(v), row.sum);
    else EXPECT_EQ(!value_is_nil(v), row.value_t);
  }
}

TEST_F(ResolveTest, DoesNotFuseOtherArguments) {
  BindList* f;
  ASSERT_EQ(resolve_symbol(in, in->current_package, record_of<Symbol>(test::symbol(in, "f")), &f), 0);
  test::Rooted keep(in, bind_list_value(f));
  struct Row {
    const char* form;
    void (*build)(Code&, Value x, Value f);
    int32_t call;  // the unfused call's opcode
  };
  const int32_t num_eq = primitive_ic(PRIM_NUM_EQ) + PRIMITIVE_OPCODE_OFFSET;
  const int32_t add = primitive_ic(PRIM_ADD) + PRIMITIVE_OPCODE_OFFSET;
  const Row rows[] = {
      {"(= x 1.5)", [](Code& k, Value x, Value) {
         k.op(IC_LEXICAL_REF).arg(x).op(IC_PUSH_CONST).arg(make_float(1.5f)).prim(PRIM_NUM_EQ, 2);
       }, num_eq},
      {"(= (f) 1)", [](Code& k, Value, Value f) {
         k.op(IC_CALL_GLOBAL).arg(f).integer(0).op(IC_PUSH_CONST).integer(1).prim(PRIM_NUM_EQ, 2);
       }, num_eq},
      {"(+ x 1 2)", [](Code& k, Value x, Value) {
         k.op(IC_LEXICAL_REF).arg(x).op(IC_PUSH_CONST).integer(1).op(IC_PUSH_CONST).integer(2).prim(PRIM_ADD, 3);
       }, add},
      {"(= x (progn (setq x 5) x))", [](Code& k, Value x, Value) {
         k.op(IC_LEXICAL_REF).arg(x).op(IC_PUSH_CONST).integer(5).op(IC_LEXICAL_SET).arg(x).op(IC_POP);
         k.op(IC_LEXICAL_REF).arg(x).prim(PRIM_NUM_EQ, 2);
       }, num_eq},
      {"(= 1 2)", [](Code& k, Value, Value) {
         k.op(IC_PUSH_CONST).integer(1).op(IC_PUSH_CONST).integer(2).prim(PRIM_NUM_EQ, 2);
       }, num_eq},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    Code code(in);
    Closure* c = let_xy(code, [&](Code& k) { row.build(k, x(), bind_list_value(f)); });
    ASSERT_NE(c, nullptr);
    std::vector<int32_t> got = cells(code.list());
    bool has_call = false;
    for (int32_t v : got) {
      EXPECT_FALSE(v >= OP_NUM_EQ_LK && v < OP_COUNT) << "fused opcode " << v;
      has_call = has_call || v == row.call;
    }
    EXPECT_TRUE(has_call);
  }
}

// (+ x (let ((i 0)) (setq i 3) i)): the scope exit sits between the push of i and the
// call, so nothing fuses, and the sum reads i after the assignment.
TEST_F(ResolveTest, ScopeExitBeforeTheCallPreventsFusion) {
  Code code(in);
  Value inner = test::make_scope(in, {"i"});
  Value i = test::symbol(in, "i");
  Closure* c = let_xy(code, [&](Code& k) {
    k.op(IC_LEXICAL_REF).arg(x()).op(IC_PUSH_CONST).integer(0).op(IC_ENTER_SCOPE).arg(inner);
    k.op(IC_PUSH_CONST).integer(3).op(IC_LEXICAL_SET).arg(i).op(IC_POP).op(IC_LEXICAL_REF).arg(i);
    k.op(IC_EXIT_SCOPE).arg(inner).prim(PRIM_ADD, 2);
  });
  ASSERT_NE(c, nullptr);
  for (int32_t v : cells(code.list())) EXPECT_FALSE(v >= OP_NUM_EQ_LK && v < OP_COUNT) << v;
}

TEST_F(ResolveTest, FixedPrimitiveWithWrongCountCompilesToArityError) {
  for (int32_t count : {0, 2}) {
    SCOPED_TRACE(count);
    Code code(in);
    for (int32_t i = 0; i < count; ++i) code.op(IC_PUSH_CONST).integer(i);
    code.prim(PRIM_CAR, count).op(IC_PUSH_NIL).end();
    Closure* c = test::compile_list(in, code);
    ASSERT_NE(c, nullptr);
    std::vector<int32_t> got = cells(code.list());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), OP_ARITY_ERROR) << "the list is cut after it";
    uint32_t depth = stack_depth(in);
    Value v;
    EXPECT_NE(test::run(in, c, &v), 0);
    EXPECT_EQ(test::pending_condition(in), "arity-error");
    exit_clear(in);
    stack_set_depth(in, depth);
  }
  Code list(in);
  list.prim(PRIM_LIST, 0).end();
  ASSERT_NE(test::compile_list(in, list), nullptr);
  EXPECT_EQ(cells(list.list()), (std::vector<int32_t>{primitive_ic(PRIM_LIST) + PRIMITIVE_OPCODE_OFFSET, 0, OP_END}));
}

// (let ((x 5) (y 7)) (lambda () x)): the captured scope becomes one environment of both
// variables; the lambda reads x as environment variable 0.
TEST_F(ResolveTest, CapturedScopeLivesInOneEnvironment) {
  Value empty = test::make_scope(in, {});
  Code body(in);
  body.op(IC_LEXICAL_REF).arg(x()).end();
  Value record = test::lambda_record(in, empty, body);
  Code code(in);
  Closure* c = let_xy(code, [&](Code& k) { k.op(IC_LAMBDA).arg(record); }, true);
  ASSERT_NE(c, nullptr);
  std::vector<int32_t> got = cells(code.list());
  EXPECT_EQ(got[4], OP_ENTER_ENV_SCOPE);
  EXPECT_EQ(cells(body.list()), (std::vector<int32_t>{OP_PUSH_ENV, 0, OP_END}));
  Value f;
  ASSERT_EQ(test::run(in, c, &f), 0);
  ASSERT_EQ(f.tag, TAG_LOCAL_FUNCTION);
  Environment* e = record_of<LocalFunction>(f)->environment;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(environment_count(e), 2u);
  EXPECT_EQ(integer_of(environment_variable(e, 0)), 5);
  EXPECT_EQ(integer_of(environment_variable(e, 1)), 7);
  test::Rooted keep(in, f);
  Value v;
  ASSERT_EQ(call_function_value(in, f, UNBOUND_VALUE, 0), 0);
  v = stack_top(in);
  EXPECT_EQ(integer_of(v), 5);
}

TEST_F(ResolveTest, StackScopeReadsItsSlot) {
  Code code(in);
  Closure* c = let_xy(code, [&](Code& k) { k.op(IC_LEXICAL_REF).arg(x()); });
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cells(code.list()), (std::vector<int32_t>{OP_PUSH_CONST, 5, OP_PUSH_CONST, 7, OP_ENTER_STACK_SCOPE, OTHER,
                                                      OP_PUSH_LOCAL, -2, OP_EXIT_STACK_SCOPE, OTHER, OP_END}));
  Value v;
  ASSERT_EQ(test::run(in, c, &v), 0);
  EXPECT_EQ(integer_of(v), 5);
}

// case-using pushes the predicate, the key form's value and a key for every predicate
// call, three slots above its two operands.
TEST_F(ResolveTest, CaseUsingCountsThePredicateCallSlots) {
  Code body(in), code(in);
  body.op(IC_PUSH_T).end();
  code.op(IC_PUSH_NIL).op(IC_PUSH_NIL).op(IC_CASE_USING).integer(1).arg(test::list_of(in, {make_integer(1)}));
  code.sub(body).end();
  ASSERT_NE(test::compile_list(in, code), nullptr);
  EXPECT_GE(code_max_depth(code.list()), 5);
}

// Environments hold at most 255 variables: a bigger captured scope is refused when
// compiled, one of 255 is fine, and a stack scope of any size is too.
TEST_F(ResolveTest, CapturedScopeOfMoreThan255VariablesIsAViolation) {
  struct Row {
    int variables;
    bool captured;
    bool accepted;
  };
  for (Row row : {Row{255, true, true}, Row{256, true, false}, Row{300, false, true}}) {
    SCOPED_TRACE(row.variables);
    Code code(in);
    uint32_t base = stack_depth(in);
    for (int i = 0; i < row.variables; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "v%d", i);
      ASSERT_EQ(stack_push(in, test::symbol(in, name)), 0);
      code.op(IC_PUSH_CONST).integer(i);
    }
    Value last_name = *in->sp;
    Value vars = NIL_VALUE;
    test::Rooted rooted(in, NIL_VALUE);
    for (int i = row.variables; i > 0; --i) {
      ASSERT_EQ(make_cons(in, *stack_slot(in, base + uint32_t(i)), *in->sp, &vars), 0);
      *in->sp = vars;
    }
    Value header, scope;
    int32_t n = row.variables;
    ASSERT_EQ(make_cons(in, make_integer(n), make_integer(row.captured ? -256 : 256), &header), 0);
    ASSERT_EQ(make_cons(in, header, *in->sp, &scope), 0);
    *in->sp = scope;
    code.op(IC_ENTER_SCOPE).arg(scope).op(IC_LEXICAL_REF).arg(last_name).op(IC_EXIT_SCOPE).arg(scope).end();
    int status = resolve_toplevel(in, code.list());
    EXPECT_EQ(status == 0, row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(test::pending_condition(in), "violation");
      exit_clear(in);
      continue;
    }
    Value f;
    ASSERT_EQ(assemble_toplevel(in, code.list(), &f), 0);
    Value v;
    ASSERT_EQ(call_closure(in, record_of<Closure>(f), nullptr, &v), 0);
    EXPECT_EQ(integer_of(v), row.variables - 1);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A list cut after a terminal instruction never reaches the exit of a scope it entered
// before it; the scope must not stay on the resolve stack for the enclosing code, whose
// own scope exit then failed as an internal error.
TEST_F(ResolveTest, ScopeEnteredBeforeATerminalInstructionEndsWithItsList) {
  Value outer = test::make_scope(in, {"x"});
  Value inner = test::make_scope(in, {"y"});
  Code then_list(in), else_list(in), code(in);
  then_list.op(IC_PUSH_CONST).integer(1).op(IC_ENTER_SCOPE).arg(inner);
  then_list.op(IC_PUSH_NIL).op(IC_PUSH_NIL).op(IC_THROW).op(IC_EXIT_SCOPE).arg(inner).end();
  else_list.op(IC_LEXICAL_REF).arg(test::symbol(in, "x")).end();
  code.op(IC_PUSH_CONST).integer(5).op(IC_ENTER_SCOPE).arg(outer).op(IC_PUSH_NIL);
  code.op(IC_IF).sub(then_list).sub(else_list).op(IC_EXIT_SCOPE).arg(outer).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  Value v;
  ASSERT_EQ(test::run(in, c, &v), 0);
  EXPECT_EQ(integer_of(v), 5);
}

}  // namespace
}  // namespace vorn
