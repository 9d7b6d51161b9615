// Calls at the machine level: call-closure's frame bookkeeping (depth limit, package,
// what it leaves on the stack, the frames that keep suspended callers alive) and the
// primitive entry checks of call_function_value.
#include "core/errors.h"
#include "core/heap.h"
#include "test_support.h"
#include "vm/code_builder.h"

namespace vorn {
namespace {

using test::Code;

class ClosureCallTest : public test::CompilerStateTest {};

// A function whose code ends with more than its result above the frame base (a tail
// call inside a lambda call's scope does that) must still leave the caller's stack as
// it was: only the result comes back.
TEST_F(ClosureCallTest, CallClosureDropsWhatATailCallInAScopeLeaves) {
  Code code(in);
  code.op(IC_PUSH_CONST).integer(1).op(IC_PUSH_CONST).integer(2).end();
  Closure* c = test::compile_list(in, code);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(stack_push(in, make_integer(7)), 0);
  uint32_t depth = stack_depth(in);
  Value v;
  ASSERT_EQ(call_closure(in, c, nullptr, &v), 0);
  EXPECT_EQ(integer_of(v), 2);
  EXPECT_EQ(stack_depth(in), depth);
  EXPECT_EQ(integer_of(stack_top(in)), 7);
}

}  // namespace
}  // namespace vorn
