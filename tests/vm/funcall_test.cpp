// Calls of function values from C: funcall and apply of closures and local functions
// (exact counts, wrong counts, rest lists, captured parameters), in and out of tail
// position, the environment reads and writes of captured variables at each depth, and
// the safe point and machine stack of long funcall loops.
#include <pthread.h>

#include <string>

#include "core/errors.h"
#include "core/heap.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

class FuncallTest : public test::EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    ASSERT_EQ(Define("(two (a b) (list a b))"), "ok");
    ASSERT_EQ(Define("(some (a &rest r) (list a r))"), "ok");
    ASSERT_EQ(Define("(keeps (a) (lambda () a))"), "ok");
    // A local function with an environment, and one whose own parameter is captured.
    ASSERT_EQ(Define("(adder (k) (lambda (x) (+ x k)))"), "ok");
    ASSERT_EQ(Define("(capturing (k) (lambda (x) (lambda () (+ x k))))"), "ok");
  }
};

// Each case is evaluated as is, and again as the last form of a function (where
// funcall and apply are tail calls), with values around it on the stack so that a
// result delivered to the wrong slot or a stack left at the wrong depth shows.
TEST_F(FuncallTest, EveryCallPathInAndOutOfTailPosition) {
  struct Case {
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {"(funcall #'two 1 2)", "(1 2)"},
      {"(apply #'two 1 '(2))", "(1 2)"},
      {"(apply #'two '(1 2))", "(1 2)"},
      {"(funcall (lambda (a b c) (list c b a)) 1 2 3)", "(3 2 1)"},
      {"(funcall (adder 10) 5)", "15"},
      {"(apply (adder 10) '(5))", "15"},
      {"(funcall (funcall (capturing 1) 2))", "3"},
      {"(funcall (keeps 7))", "7"},
      {"(funcall #'some 1)", "(1 nil)"},
      {"(funcall #'some 1 2 3)", "(1 (2 3))"},
      {"(apply #'some 1 2 '(3 4))", "(1 (2 3 4))"},
      {"(funcall (lambda (&rest r) r))", "nil"},
      {"(funcall #'funcall #'two 1 2)", "(1 2)"},
      {"(apply #'funcall #'two '(1 2))", "(1 2)"},
      {"(funcall #'apply #'two 1 '(2))", "(1 2)"},
      {"(funcall #'+ 1 2 3)", "6"},
      {"(funcall #'two 1)", "error: arity-error"},
      {"(funcall #'two 1 2 3)", "error: arity-error"},
      {"(funcall (adder 1))", "error: arity-error"},
      {"(funcall (adder 1) 1 2)", "error: arity-error"},
      {"(apply #'two 1 '(2 3))", "error: arity-error"},
      {"(funcall #'some)", "error: arity-error"},
      {"(funcall (funcall #'capturing 1))", "error: arity-error"},
      {"(funcall 'two 1 2)", "error: domain-error"},
      {"(apply #'two 1 '(2 . 3))", "error: improper-argument-list"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string direct = std::string("(list 'a ") + c.call + " 'b)";
    std::string expected = c.expected;
    std::string wrapped = expected.rfind("error:", 0) == 0 ? expected : "(a " + expected + " b)";
    EXPECT_EQ(Eval(direct.c_str()), wrapped);
    std::string name = "tail-case-" + std::to_string(round++);
    std::string def = "(" + name + " (p q) (list p q) " + c.call + ")";
    ASSERT_EQ(Define(def.c_str()), "ok");
    std::string use = "(list 'a (" + name + " 'p 'q) 'b)";
    EXPECT_EQ(Eval(use.c_str()), wrapped);
  }
}

// Captured variables at depths 0 to 4 of the environment chain, read and set from the
// innermost closure: each write lands in its own frame and each read finds it.
TEST_F(FuncallTest, CapturedVariablesAtEachDepthReadAndSet) {
  ASSERT_EQ(Define("(nest (a) (let ((b (+ a 1)) (b2 0)) (lambda (c) (let ((d (+ c 1))) (lambda (e)"
                   " (let ((g (+ e 1)) (g2 0)) (lambda (h) (setq a (+ a h)) (setq b (+ b h)) (setq c (+ c h))"
                   " (setq d (+ d h)) (setq g (+ g h)) (setq b2 (+ b2 1)) (setq g2 (+ g2 1))"
                   " (list a b c d e g h b2 g2))))))))"),
            "ok");
  EXPECT_EQ(Eval("(let ((f (funcall (funcall (nest 10) 20) 30)))"
                 " (list (funcall f 1) (funcall f 100)))"),
            "((11 12 21 22 30 32 1 1 1) (111 112 121 122 30 132 100 2 2))");
  // A variable captured from a frame of one value and from frames of several.
  EXPECT_EQ(Eval("(let ((x 1)) (let ((y 2) (z 3)) (let ((w 4)) (flet ((f () (setq x (+ x w)) (setq z (+ z y))"
                 " (list x y z w))) (f) (f)))))"),
            "(9 2 7 4)");
}

struct TailChain {
  Interp* context;
  Closure* function;
  int status;
  Value result;
};

void* run_tail_chain(void* arg) {
  TailChain* job = static_cast<TailChain*>(arg);
  interp_enter_lisp(job->context);
  job->status = call_closure(job->context, job->function, nullptr, &job->result);
  if (job->status != 0) exit_clear(job->context);
  interp_leave_lisp(job->context);
  return nullptr;
}

// A chain of a million tail funcalls (plain closures, local functions, rest lists,
// captured parameters and apply) runs in the machine stack of a small thread: no path
// nests a C frame per call. Under GC stress, where each call collects, 20,000 calls
// still need more than the 256 KB stack if any path nested.
TEST_F(FuncallTest, MillionTailFuncallsRunInBoundedMachineStack) {
  const std::string n = in->vm->gc_stress ? "20000" : "1000000";
  ASSERT_EQ(Define("(hop (f n) (if (= n 0) 'done (funcall f f (- n 1))))"), "ok");
  ASSERT_EQ(Define("(hop-rest (f n &rest r) (if (= n 0) 'done (funcall f f (- n 1) n)))"), "ok");
  ASSERT_EQ(Define("(hop-apply (f n) (if (= n 0) 'done (apply f f (list (- n 1)))))"), "ok");
  ASSERT_EQ(Define("(hop-captured (f n) (lambda () n) (if (= n 0) 'done (funcall f f (- n 1))))"), "ok");
  const std::string chains[] = {
      "(hop #'hop " + n + ")",
      "(let ((k 0)) (flet ((f (g n) (setq k n) (if (= n 0) 'done (funcall g g (- n 1))))) (f #'f " + n + ")))",
      "(hop-rest #'hop-rest " + n + ")",
      "(hop-apply #'hop-apply " + n + ")",
      "(hop-captured #'hop-captured " + n + ")",
  };
  for (const std::string& chain : chains) {
    SCOPED_TRACE(chain);
    uint32_t depth = stack_depth(in);
    Value form = Read(chain.c_str());
    Value f;
    ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
    ASSERT_EQ(stack_push(in, f), 0);
    VniEnv* env = vm_->operations->attach_context(vm_);
    ASSERT_NE(env, nullptr);
    TailChain job{env_interp(env), record_of<Closure>(f), -1, UNBOUND_VALUE};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    interp_leave_lisp(in);
    ASSERT_EQ(pthread_create(&thread, &attr, run_tail_chain, &job), 0);
    pthread_join(thread, nullptr);
    interp_enter_lisp(in);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.status, 0);
    if (job.status == 0) {
      EXPECT_EQ(Printed(job.result), "done");
    }
    vm_->operations->detach_context(vm_, env);
    stack_set_depth(in, depth);
  }
}

int VORN_STDCALL VORN_REALIGN raise_interrupt_now(Interp* in) {
  interrupt_flag_raise();
  return stack_push(in, NIL_VALUE);
}

// An interrupt raised during a loop of funcalls (nested and in tail position) stops it:
// the call paths pass the safe point.
TEST_F(FuncallTest, InterruptStopsAFuncallLoop) {
  Probe("raise-interrupt", raise_interrupt_now);
  ASSERT_EQ(Define("(spin (f n) (if (= n 1000) (raise-interrupt)) (funcall f f (+ n 1)))"), "ok");
  const char* loops[] = {
      "(let ((f (lambda (x) x)) (i 0)) (while t (funcall f i) (setq i (+ i 1)) (if (= i 1000) (raise-interrupt))))",
      "(let ((f (adder 1)) (i 0)) (while t (setq i (funcall f i)) (if (= i 1000) (raise-interrupt))))",
      "(spin #'spin 0)",
      "(let ((i 0)) (while t (apply #'two i '(1)) (setq i (+ i 1)) (if (= i 1000) (raise-interrupt))))",
  };
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    EXPECT_EQ(Eval(loop), "error: interrupt");
    EXPECT_FALSE(interrupt_flag_get());
  }
  // The context runs on normally afterwards.
  EXPECT_EQ(Eval("(funcall (adder 1) 2)"), "3");
}

}  // namespace
}  // namespace vorn
