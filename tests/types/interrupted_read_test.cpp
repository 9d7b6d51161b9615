// Waiting for input ends at an interrupt: wait_readable itself, and every read entry
// over a pipe, idle or in the middle of a datum, fails with EXIT_INTERRUPT (never an
// end-of-stream condition) and leaves the stream usable.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"
#include "types/intern.h"

namespace vorn {
namespace {

// Raises the interrupt from another thread after a pause, as SIGINT would.
class LateInterrupt {
 public:
  LateInterrupt()
      : thread_([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          interrupt_flag_raise();
        }) {}
  ~LateInterrupt() { thread_.join(); }

 private:
  std::thread thread_;
};

class InterruptedReadTest : public InterpTest {
 protected:
  void SetUp() override {
    InterpTest::SetUp();
    ASSERT_EQ(pipe(ends_), 0);
    interrupt_flag_clear();
  }
  void TearDown() override {
    if (ends_[1] >= 0) close(ends_[1]);
    interrupt_flag_clear();
    InterpTest::TearDown();
  }
  // A file stream over the pipe's read end, on the value stack.
  Value PipeStream() {
    StringObject* name;
    EXPECT_EQ(intern_string(in, "pipe", &name), 0);
    Value stream;
    EXPECT_EQ(wrap_file_handle(in, STREAM_INPUT, name, fdopen(ends_[0], "r"), &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    return stream;
  }
  void Feed(const char* text) { ASSERT_EQ(write(ends_[1], text, strlen(text)), ssize_t(strlen(text))); }

  int ends_[2] = {-1, -1};
};

TEST_F(InterruptedReadTest, WaitEndsAtDataOrInterrupt) {
  Feed("x");
  EXPECT_EQ(wait_readable(ends_[0]), 0) << "data at hand";
  char c;
  ASSERT_EQ(read(ends_[0], &c, 1), 1);
  interrupt_flag_raise();
  EXPECT_EQ(wait_readable(ends_[0]), 1) << "an interrupt already pending";
  EXPECT_TRUE(interrupt_flag_get()) << "the wait leaves the interrupt for its caller";
  interrupt_flag_clear();
  {
    LateInterrupt late;
    EXPECT_EQ(wait_readable(ends_[0]), 1) << "an interrupt from another thread wakes the wait";
  }
  interrupt_flag_clear();
  // A wake-up left over from an interrupt handled meanwhile does not end the next wait.
  Feed("y");
  EXPECT_EQ(wait_readable(ends_[0]), 0);
  close(ends_[0]);
}

TEST_F(InterruptedReadTest, EveryReadEntryFailsWithTheInterrupt) {
  Value stream = PipeStream();
  uint32_t depth = stack_depth(in);
  struct Case {
    const char* what;
    const char* before;  // on the pipe when the read starts
    int (*read)(Interp*, Value);
  } cases[] = {
      {"read_datum, idle", "", [](Interp* i, Value s) { Value v; return read_datum(i, s, &v); }},
      {"read_datum, inside a list", "(1 2", [](Interp* i, Value s) { Value v; return read_datum(i, s, &v); }},
      {"read_datum, inside a string", "\"ab", [](Interp* i, Value s) { Value v; return read_datum(i, s, &v); }},
      {"read_line, idle", "", [](Interp* i, Value s) { Value v; return read_line(i, s, &v); }},
      {"read_line, part of a line", "abc", [](Interp* i, Value s) { Value v; return read_line(i, s, &v); }},
      {"read_char", "", [](Interp* i, Value s) { uint8_t c; return read_char(i, s, &c); }},
      {"peek_char", "", [](Interp* i, Value s) { uint8_t c; return peek_char(i, s, &c); }},
  };
  for (const Case& c : cases) {
    Feed(c.before);
    {
      LateInterrupt late;
      EXPECT_EQ(c.read(in, stream), -1) << c.what;
    }
    EXPECT_TRUE(exit_is_interrupt(in)) << c.what << ": " << Failure();
    EXPECT_FALSE(interrupt_flag_get()) << c.what << ": the read takes the interrupt over";
    exit_clear(in);
    EXPECT_FALSE(take_read_interrupt()) << c.what << ": the mark is consumed";
    stack_set_depth(in, depth);
  }
  // The stream goes on with what comes next.
  Feed("(3)\n");
  Value form;
  ASSERT_EQ(read_datum(in, stream, &form), 0) << Failure();
  EXPECT_EQ(Printed(form), "(3)");
  EXPECT_EQ(stream_close(in, stream), 0);
}

}  // namespace
}  // namespace vorn
