// The machine stack as the handlers that generated code calls find it. On i386 the
// code keeps it aligned to 4 bytes only, while code compiled for i386 Linux may assume
// 16: the library realigns where it needs to, and the tests enter compiled code at each
// of the four alignments a 4-byte aligned stack can have and make the handlers do
// library work that is sensitive to it: formatting a double (the time report) and
// copying large blocks (the value stack growing for a callee's reservation). On x86-64
// the code keeps the stack 16-byte aligned at every call: a probe handler checks the
// stack pointer it is entered with, from each layout that calls handlers, and formats
// doubles there.
#include <cstdio>
#include <string>

#include "types/closure.h"
#include "vm/eval_support.h"

#if defined(__x86_64__)
// What the probe saw: the misalignment of rsp at its entry (8 bytes below a boundary
// is right: the call pushed the return address), or-ed over every call; the calls
// made, and what the last one formatted.
extern "C" {
uint32_t vorn_test_probe_misalignment = 0;
uint32_t vorn_test_probe_calls = 0;
char vorn_test_probe_text[32];

// Formats doubles (libc then saves the SSE registers with aligned stores) and pushes
// the length of the text.
int vorn_test_probe_body(vorn::Interp* in) {
  volatile double d = 2.5;
  int n = std::snprintf(vorn_test_probe_text, sizeof vorn_test_probe_text, "%.2f %g", d, d * 4);
  ++vorn_test_probe_calls;
  return vorn::stack_push(in, vorn::make_integer(n));
}
}

namespace {
// Takes rsp as the caller left it, before any code of a compiled prologue.
__attribute__((naked)) int alignment_probe(vorn::Interp*) {
  __asm__(
      "mov %rsp, %rax\n\t"
      "xor $8, %rax\n\t"
      "and $15, %eax\n\t"
      "or %eax, vorn_test_probe_misalignment(%rip)\n\t"
      "jmp vorn_test_probe_body\n\t");
}
}  // namespace
#endif

namespace vorn {
namespace {

#if defined(__i386__)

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

#else

class AlignmentTest : public test::EvalTest {};

// Each row calls the probe through another layout of generated code (or a body, a local
// function or a closure that such a layout runs).
TEST_F(AlignmentTest, HandlersFindTheStackAlignedFromEveryLayout) {
  Probe("alignment-probe", alignment_probe);
  ASSERT_EQ(Define("(probe-down (n) (if (= n 0) (alignment-probe) (+ 1 (probe-down (- n 1)))))"), "ok");
  ASSERT_EQ(Define("(probe-via-tail () (alignment-probe))"), "ok");
  struct Row {
    const char* form;
    const char* expected;
  };
  const Row rows[] = {
      {"(alignment-probe)", "7"},
      {"(if (alignment-probe) (alignment-probe) nil)", "7"},
      {"(and (alignment-probe) (or nil (alignment-probe)))", "7"},
      {"(let ((n 0)) (while (< n 2) (setq n (+ n 1)) (alignment-probe)) n)", "2"},
      {"(for ((i 0 (+ i 1)) (s 0 (+ s (alignment-probe)))) ((= i 3) s))", "21"},
      {"(let ((f (lambda () i))) (for ((i 0 (+ i (alignment-probe)))) ((> i 10) (alignment-probe))))", "7"},
      {"(case (alignment-probe) ((7) (alignment-probe)) (t nil))", "7"},
      {"(case-using #'= (alignment-probe) ((7) (alignment-probe)) (t nil))", "7"},
      {"(dynamic-let ((*probe* 1)) (alignment-probe))", "7"},
      {"(block b (return-from b (alignment-probe)))", "7"},
      {"(catch 'k (throw 'k (alignment-probe)))", "7"},
      {"(unwind-protect (alignment-probe) (alignment-probe))", "7"},
      {"(tagbody (alignment-probe) (go end) end)", "nil"},
      {"(labels ((f (n) (if (= n 0) (alignment-probe) (f (- n 1))))) (f 3))", "7"},
      {"(flet ((f () (alignment-probe))) (+ 1 (f)))", "8"},
      {"(funcall (lambda (x) (+ x (alignment-probe))) 1)", "8"},
      {"(ignore-errors (alignment-probe))", "7"},
      {"(with-handler (lambda (c) (continue-condition c (alignment-probe))) (+ 1 (cerror \"go on\" \"stop\")))",
       "8"},
      {"(with-standard-output (create-string-output-stream) (time (alignment-probe)))", "7"},
      {"(let ((x 2.5) (y (alignment-probe))) (+ x y))", "9.5"},
      // Calls made inline: a self call's callee, and a callee whose tail call the finish
      // enters.
      {"(probe-down 2)", "9"},
      {"(+ 1 (probe-via-tail))", "8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    vorn_test_probe_misalignment = 0;
    vorn_test_probe_calls = 0;
    EXPECT_EQ(Eval(row.form), row.expected);
    EXPECT_GT(vorn_test_probe_calls, 0u);
    EXPECT_EQ(vorn_test_probe_misalignment, 0u) << "rsp was not 16-byte aligned at the call";
    EXPECT_STREQ(vorn_test_probe_text, "2.50 10");
  }
}

// The fused instructions reach their general case through an ordinary call; here a
// fused comparison's general case signals, and the handler it runs formats a float.
TEST_F(AlignmentTest, FusedGeneralCaseFormatsAFloatInItsHandler) {
  EXPECT_EQ(Eval("(let ((x 'a) (o (create-string-output-stream)))"
                 " (block b (with-handler (lambda (c) (format o \"~A\" 2.5) (return-from b (get-output-stream-string o)))"
                 " (< x 1))))"),
            "2.5");
}

#endif

}  // namespace
}  // namespace vorn
