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

// ---- through real code -------------------------------------------------------------------------
#include <pthread.h>

#include "host/toplevel.h"
#include "vm/dynamic.h"
#include "vm/eval_support.h"

namespace vorn {

namespace {

class CallEvalTest : public test::EvalTest {
 protected:
  // Runs the forms of text one after the other at top level (definitions included);
  // the printed value of the last one or the failure.
  std::string TopLevel(std::initializer_list<const char*> forms) {
    std::string out;
    for (const char* text : forms) {
      uint32_t depth = stack_depth(in);
      Value form = Read(text);
      Value v;
      out = eval_toplevel(in, form, &v) == 0 ? Printed(v) : Failure();
      stack_set_depth(in, depth);
    }
    return out;
  }
};

// A caller suspended in a call must stay alive while only the call's frame refers to
// it: here nothing else holds the top-level function while the callee allocates.
TEST_F(CallEvalTest, SuspendedCallerStaysAliveWhileOnlyItsFrameHoldsIt) {
  ASSERT_EQ(Define("(churn () (let ((i 0)) (while (< i 20000) (lambda () i) (setq i (+ i 1))) i))"), "ok");
  for (int round = 0; round < 3; ++round) {
    uint32_t depth = stack_depth(in);
    Value form = Read("(list (churn) (churn) 'after)");
    Value f, v;
    ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
    stack_set_depth(in, depth);  // the form (the function's source) is not held either
    ASSERT_EQ(call_closure(in, record_of<Closure>(f), nullptr, &v), 0);
    EXPECT_EQ(Printed(v), "(20000 20000 after)");
  }
}

Interp* other_context = nullptr;

// Pushes t when the running context sees pd = 1 and the other context the global 100.
int VORN_STDCALL VORN_REALIGN views_of_pd(Interp* in) {
  Bind* b = nullptr;
  BindList* list;
  Symbol* s;
  if (intern_symbol_text(in, "pd", false, &s) != 0 || resolve_symbol(in, in->current_package, s, &list) != 0)
    return -1;
  b = record_of<Bind>(cons_car(list->resolution));
  bool mine = value_same(dynamic_value(in, b), make_integer(1));
  bool theirs = value_same(dynamic_value(other_context, b), make_integer(100));
  return stack_push(in, mine && theirs ? predefined_symbol_value(PSYM_T) : NIL_VALUE);
}

// dynamic-let binds for its own context only: another context keeps seeing the global
// value, and nothing of the binding is left afterwards.
TEST_F(CallEvalTest, DynamicBindingsBelongToTheirContext) {
  VniEnv* env = vm_->operations->attach_context(vm_);
  ASSERT_NE(env, nullptr);
  other_context = env_interp(env);
  Bind* b = BindOf("pd");
  ASSERT_NE(b, nullptr);
  b->values[NS_DYNAMIC] = make_integer(100);
  Probe("views-of-pd", views_of_pd);
  EXPECT_EQ(Eval("(dynamic-let ((pd 1)) (views-of-pd))"), "t");
  EXPECT_EQ(Eval("(dynamic pd)"), "100");
  ASSERT_LT(b->dynamic_slot, in->dynamic_slot_count);
  EXPECT_EQ(in->dynamic_slots[b->dynamic_slot].tag, TAG_UNBOUND);
  EXPECT_TRUE(value_is_nil(in->dynamic_bindings));
  vm_->operations->detach_context(vm_, env);
  other_context = nullptr;
}

int VORN_STDCALL VORN_REALIGN raise_interrupt(Interp* in) {
  interrupt_flag_raise();
  return stack_push(in, NIL_VALUE);
}

// Every loop passes a safe point, so an interrupt raised while one runs stops it, though
// the loop makes no closure call after the interrupt.
TEST_F(CallEvalTest, EveryLoopNoticesAnInterrupt) {
  Probe("raise-interrupt", raise_interrupt);
  const char* loops[] = {
      "(let ((i 0)) (while (< i 100000000) (setq i (+ i 1)) (if (= i 1000) (raise-interrupt))) i)",
      "(catch 'done (let ((i 0)) (while t (setq i (+ i 1)) (if (= i 1000) (raise-interrupt))"
      " (if (= i 100000000) (throw 'done i)))))",
      "(for ((i 0 (+ i 1))) ((= i 100000000) i) (if (= i 1000) (raise-interrupt)))",
      "(let ((i 0)) (tagbody top (setq i (+ i 1)) (if (= i 1000) (raise-interrupt)) (if (< i 100000000) (go top))) i)",
  };
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    EXPECT_EQ(Eval(loop), "error: interrupt");
    EXPECT_FALSE(interrupt_flag_get());
  }
}

struct DeepCall {
  Interp* context;
  Closure* function;
  int status;
  Value exit;
};

void* run_deep_call(void* arg) {
  DeepCall* job = static_cast<DeepCall*>(arg);
  interp_enter_lisp(job->context);
  Value v;
  job->status = call_closure(job->context, job->function, nullptr, &v);
  job->exit = job->context->exit_state;
  exit_clear(job->context);
  interp_leave_lisp(job->context);
  return nullptr;
}

// Nested calls take machine stack: on a thread with a small stack a deep recursion ends
// in stack-overflow instead of a crash.
TEST_F(CallEvalTest, DeepRecursionOnASmallThreadStackIsStackOverflow) {
  ASSERT_EQ(Define("(deep (n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))"), "ok");
  Value form = Read("(deep 8500)");
  Value f;
  ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
  ASSERT_EQ(stack_push(in, f), 0);
  VniEnv* env = vm_->operations->attach_context(vm_);
  ASSERT_NE(env, nullptr);
  DeepCall job{env_interp(env), record_of<Closure>(f), 0, UNBOUND_VALUE};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  interp_leave_lisp(in);  // the other context may collect meanwhile
  ASSERT_EQ(pthread_create(&thread, &attr, run_deep_call, &job), 0);
  pthread_join(thread, nullptr);
  interp_enter_lisp(in);
  pthread_attr_destroy(&attr);
  EXPECT_NE(job.status, 0);
  EXPECT_TRUE(value_same(job.exit, prepared_condition_stack_overflow()));
  EXPECT_EQ(job.context->call_depth, 0u);
  vm_->operations->detach_context(vm_, env);
  // The same call on the main thread's stack completes.
  EXPECT_EQ(Eval("(deep 8500)"), "8500");
}

// Around methods call the next method through the around handlers, and both next-method
// functions find their context at the index resolution gave them, also under captured
// scopes.
TEST_F(CallEvalTest, NextMethodCallsOfEachMethodKind) {
  EXPECT_EQ(TopLevel({"(defgeneric m (x))", "(defmethod m ((x <integer>)) (* x 10))",
                      "(defmethod m :around ((x <integer>)) (+ 1 (call-next-method)))", "(m 5)"}),
            "51");
  EXPECT_EQ(TopLevel({"(defgeneric n (x))", "(defmethod n ((x <number>)) (list 'number x))",
                      "(defmethod n ((x <integer>)) (let ((y 1)) (lambda () y) (list (next-method-p) (call-next-method))))",
                      "(n 5)"}),
            "(t (number 5))");
  EXPECT_EQ(TopLevel({"(defgeneric p (x))", "(defmethod p ((x <integer>)) (flet ((f () (next-method-p))) (f)))",
                      "(p 5)"}),
            "nil");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Values no source text can contain reach the constant instruction through macros: a
// quoted class, primitive or special operator pushes itself.
TEST_F(CallEvalTest, MacroMadeConstantsOfEveryImmediateKind) {
  EXPECT_EQ(TopLevel({"(defmacro quoted-class () (list 'quote (class <integer>)))", "(quoted-class)"}),
            "#i(<built-in-class> <integer>)");
  EXPECT_EQ(TopLevel({"(defmacro quoted-car () (list 'quote (function car)))", "(funcall (quoted-car) '(5 6))"}),
            "5");
}

// A nested quasiquote rebuilds its inner unquote-splicing as data; only the splice of the
// outer level splices.
TEST_F(CallEvalTest, NestedUnquoteSplicingIsRebuiltNotSpliced) {
  EXPECT_EQ(Eval("(let ((y '(1 2))) `(q `(r ,@y)))"), "(q `(r ,@y))");
  EXPECT_EQ(Eval("(let ((y '(1 2))) `(q ,@y `(r ,@y)))"), "(q 1 2 `(r ,@y))");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// (setf (accessor object) value) stores through the object system and gives the value;
// an object that is not an instance is a domain error.
TEST_F(CallEvalTest, SetfOfAnAccessor) {
  EXPECT_EQ(TopLevel({"(defclass pt () ((x :accessor pt-x :initarg x)))",
                      "(let ((p (create (class pt) 'x 1))) (list (setf (pt-x p) 5) (pt-x p)))"}),
            "(5 5)");
  EXPECT_EQ(TopLevel({"(setf (pt-x 5) 1)"}), "error: domain-error");
}

}  // namespace
}  // namespace vorn
