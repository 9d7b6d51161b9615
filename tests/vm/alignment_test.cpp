// Generated code calls its handlers with the machine stack aligned to 4 bytes only,
// while code compiled for i386 Linux may assume 16. The library realigns where it
// needs to; this enters compiled code at each of the four alignments a 4-byte aligned
// stack can have and makes the handlers do library work that is sensitive to it:
// formatting a double (the time report) and copying large blocks (the value stack
// growing for a callee's reservation).
#include <string>

#include "types/closure.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

// Enters the code of c with esp = (a 16-byte boundary) - misalignment, eax = in.
void enter_misaligned(Interp* in, Closure* c, uint32_t misalignment) {
  uint32_t eax = address_of(in);
  uint32_t edx = misalignment;
  const uint8_t* code = closure_code(c);
  __asm__ __volatile__(
      "mov %%esp, %%esi\n\t"
      "and $-16, %%esp\n\t"
      "sub %%edx, %%esp\n\t"
      "call *%%edi\n\t"
      "mov %%esi, %%esp\n\t"
      : "+a"(eax), "+d"(edx)
      : "D"(code)
      : "ebx", "ecx", "esi", "memory", "cc");
}

class AlignmentTest : public test::EvalTest {};

TEST_F(AlignmentTest, HandlersRunAtEveryStackAlignment) {
  ASSERT_EQ(Define("(alignment-probe (x) (list x 2.5))"), "ok");
  Bind* probe = BindOf("alignment-probe");
  ASSERT_NE(probe, nullptr);
  Closure* callee = record_of<Closure>(probe->values[NS_FUNCTION]);
  uint32_t depth = stack_depth(in);
  Value form = Read("(let ((o (create-string-output-stream))) (list (with-standard-output o (time (alignment-probe 1.5)))"
                    " (get-output-stream-string o)))");
  Value f;
  ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
  ASSERT_EQ(stack_push(in, f), 0);
  Closure* c = record_of<Closure>(f);
  ASSERT_EQ(stack_reserve(in, c->depth), 0);
  for (uint32_t misalignment = 0; misalignment < 16; misalignment += 4) {
    SCOPED_TRACE(misalignment);
    // A reservation beyond the current capacity makes the call grow the stack, which
    // copies every slot.
    uint32_t capacity = in->stack_capacity;
    callee->depth = capacity - stack_depth(in) + 16;
    ASSERT_LT(capacity + 1024, in->stack_limit);
    uint32_t before = stack_depth(in);
    enter_misaligned(in, c, misalignment);
    ASSERT_FALSE(exit_pending(in)) << Failure();
    ASSERT_EQ(stack_depth(in), before + 1);
    std::string out = Printed(stack_top(in));
    stack_pop(in);
    EXPECT_GT(in->stack_capacity, capacity);
    const std::string expected = "((1.5 2.5) ; elapsed time : ";
    EXPECT_EQ(out.compare(0, expected.size(), expected), 0) << out;
  }
  callee->depth = 1;
  stack_set_depth(in, depth);
}

// The fused instructions reach their general case, and the handlers the safe point's
// routine, through a call the compiler does not see; those routines realign the stack
// themselves. Here a fused comparison's general case signals, and the handler it runs
// formats a float.
TEST_F(AlignmentTest, FusedGeneralCaseRunsAtEveryStackAlignment) {
  uint32_t depth = stack_depth(in);
  Value form = Read("(let ((x 'a) (o (create-string-output-stream)))"
                    " (block b (with-handler (lambda (c) (format o \"~A\" 2.5) (return-from b (get-output-stream-string o)))"
                    " (< x 1))))");
  Value f;
  ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
  ASSERT_EQ(stack_push(in, f), 0);
  Closure* c = record_of<Closure>(f);
  ASSERT_EQ(stack_reserve(in, c->depth), 0);
  for (uint32_t misalignment = 0; misalignment < 16; misalignment += 4) {
    SCOPED_TRACE(misalignment);
    uint32_t before = stack_depth(in);
    enter_misaligned(in, c, misalignment);
    ASSERT_FALSE(exit_pending(in)) << Failure();
    ASSERT_EQ(stack_depth(in), before + 1);
    EXPECT_EQ(Printed(stack_top(in)), "2.5");
    stack_pop(in);
  }
  stack_set_depth(in, depth);
}

}  // namespace
}  // namespace vorn
