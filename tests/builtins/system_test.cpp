// The object, property and system primitives where a Lisp-level test cannot show the
// fault: walks over circular data that only an interrupt can stop.
#include "builtins/primitive_harness.h"

namespace vorn {
namespace {

using SystemPrimitiveTest = PrimitiveTest;

TEST_F(SystemPrimitiveTest, EqualOnCircularListsCanBeInterrupted) {
  Value a = list({i(1)});
  Value b = list({i(1)});
  cons_set_cdr(record_of<ConsCell>(a), a);
  cons_set_cdr(record_of<ConsCell>(b), b);
  interrupt_flag_raise();
  EXPECT_EQ(call(PRIM_EQUAL, {a, b}), -1);
  EXPECT_TRUE(exit_is_interrupt(in));
  EXPECT_FALSE(interrupt_flag_get());
}

TEST_F(SystemPrimitiveTest, CommandStatusIsTheExitCode) {
  Value out;
  ASSERT_EQ(call(PRIM_SYSTEM, {str("exit 7")}, &out), 0);
  EXPECT_EQ(integer_of(out), 7);
  ASSERT_EQ(call(PRIM_SYSTEM, {str("kill -9 $$")}, &out), 0);
  EXPECT_EQ(integer_of(out), 128 + 9);
}

}  // namespace
}  // namespace vorn
