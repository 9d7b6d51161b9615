// The value stack's growth rule, the exit state and the per-context lists.
#include "core/interp.h"
#include "core/startup.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace vorn {
namespace {

using StackTest = InterpTest;

// The stack doubles from 8192 values; the last step stops at the limit.
class DoublingStackTest : public InterpTest {
  void ConfigureArgs(VniInitArgs& args) override { args.max_stack_size = 40000; }
};

TEST_F(DoublingStackTest, DoublesFrom8192AndOverflowsAtTheLimitWithDepthUnchanged) {
  ASSERT_EQ(in->stack_capacity, 8192u);
  for (int i = 1; i <= 8191; ++i) ASSERT_EQ(stack_push(in, make_integer(i)), 0);
  EXPECT_EQ(in->stack_capacity, 8192u) << "8191 values fit without growth";
  ASSERT_EQ(stack_push(in, make_integer(8192)), 0);
  EXPECT_EQ(in->stack_capacity, 16384u) << "the 8192nd push doubles the stack";
  for (int i = 8193; i <= 16384; ++i) ASSERT_EQ(stack_push(in, make_integer(i)), 0);
  EXPECT_EQ(in->stack_capacity, 32768u);
  for (int i = 16385; i <= 32768; ++i) ASSERT_EQ(stack_push(in, make_integer(i)), 0);
  EXPECT_EQ(in->stack_capacity, 40000u) << "the last growth stops at the limit";
  for (int i = 32769; i <= 39999; ++i) ASSERT_EQ(stack_push(in, make_integer(i)), 0);
  EXPECT_EQ(stack_push(in, make_integer(40000)), -1);
  EXPECT_EQ(stack_depth(in), 39999u) << "a failed push leaves the depth as it was";
  EXPECT_TRUE(value_same(in->exit_state, prepared_condition_stack_overflow()));
  // Every value survived the moves of the array.
  for (uint32_t d = 1; d <= 39999; ++d) ASSERT_EQ(integer_of(*stack_slot(in, d)), int32_t(d));
}

TEST_F(DoublingStackTest, ReserveGrowsUntilDepthPlusNFits) {
  ASSERT_EQ(stack_reserve(in, 8191), 0);
  EXPECT_EQ(in->stack_capacity, 8192u);
  ASSERT_EQ(stack_reserve(in, 8192), 0);
  EXPECT_EQ(in->stack_capacity, 16384u);
  ASSERT_EQ(stack_reserve(in, 30000), 0);
  EXPECT_EQ(in->stack_capacity, 32768u) << "one reservation may double more than once";
  ASSERT_EQ(stack_reserve(in, 39999), 0);
  EXPECT_EQ(in->stack_capacity, 40000u);
  EXPECT_EQ(stack_reserve(in, 40000), -1);
}

class SmallStackTest : public InterpTest {
  void ConfigureArgs(VniInitArgs& args) override {
    args.initial_stack_size = 16;
    args.max_stack_size = 40;
  }
};

TEST_F(SmallStackTest, InitArgumentsSetCapacityAndLimit) {
  EXPECT_EQ(in->stack_capacity, 16u);
  EXPECT_EQ(in->stack_limit, 40u);
  int pushed = 0;
  while (stack_push(in, NIL_VALUE) == 0) ++pushed;
  EXPECT_EQ(pushed, 39);
}

// Growing the stack is not a safe point. It used to stop for a collection that another
// context had requested, and that collection then ran while the caller held in a local
// the value it was going to push next (push a, then a fresh b).
TEST_F(SmallStackTest, GrowthGoesOnWhileAnotherContextRequestsACollection) {
  while (stack_depth(in) + 1 < in->stack_capacity) ASSERT_EQ(stack_push(in, NIL_VALUE), 0);
  uint32_t full = in->stack_capacity;
  vm()->gc_requested.store(1);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    if (stack_push(in, make_integer(7)) == 0) pushed = true;
  });
  for (int i = 0; i < 200 && !pushed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool went_on = pushed;
  vm()->gc_requested.store(0);  // a push that stopped goes on now, and the thread ends
  pusher.join();
  EXPECT_TRUE(went_on);
  EXPECT_GT(in->stack_capacity, full);
  EXPECT_EQ(integer_of(stack_top(in)), 7);
}

TEST(ExitStateTest, MarkersAreNotLispValues) {
  // A throw of the integers 1 to 3 can never be mistaken for the three markers.
  for (Value marker : {EXIT_END_OF_STREAM, EXIT_IGNORE_ERRORS, EXIT_INTERRUPT}) {
    for (int32_t i = 0; i < 4; ++i) EXPECT_FALSE(value_same(marker, make_integer(i)));
    EXPECT_NE(marker.tag, TAG_UNBOUND);
  }
}

TEST_F(StackTest, InterruptTurnsIntoExitAndClearsTheFlag) {
  interrupt_flag_raise();
  EXPECT_EQ(check_interrupt(in), -1);
  EXPECT_TRUE(exit_is_interrupt(in));
  EXPECT_FALSE(interrupt_flag_get()) << "one SIGINT must not fail every later call";
  exit_clear(in);
  EXPECT_EQ(check_interrupt(in), 0);
}

}  // namespace
}  // namespace vorn
