// Values held across the points where another context may collect: the safe point of
// every value-producing handler and closure call, and the allocator. With safe-point
// stress the context collects at every safe point itself, which marks exactly what a
// collection by another context there would mark, so a value held only in a register
// is lost at once rather than one run in several under threads. Functions whose
// binding is cleared stand for functions another context has just redefined.
#include <string>

#include "core/heap.h"
#include "host/toplevel.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

struct Case {
  const char* form;
  const char* value;
};

class SafepointCollectionTest : public test::EvalTest {
 protected:
  void StressSafePoints() {
    vm()->safepoint_stress = true;
    safepoint_requests.fetch_or(SAFEPOINT_STRESS);
  }
  void TearDown() override {
    safepoint_requests.fetch_and(~SAFEPOINT_STRESS);
    vm()->safepoint_stress = false;
    EvalTest::TearDown();
  }

  // Runs a definition form at top level; "ok" or the failure.
  std::string Defined(const char* text) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value v;
    std::string out = eval_toplevel(in, form, &v) == 0 ? "ok" : Failure();
    stack_set_depth(in, depth);
    return out;
  }

  // The global function of name, left reachable from nothing but the returned value:
  // its binding is cleared, as a redefinition by another context would leave it.
  Value Unbound(const char* name) {
    Bind* b = BindOf(name);
    EXPECT_NE(b, nullptr);
    Value f = b->values[NS_FUNCTION];
    b->values[NS_FUNCTION] = UNBOUND_VALUE;
    return f;
  }

  // Calls f with the integers 1..n under collection at every allocation; the printed
  // result or the failure.
  std::string CallCollecting(Value f, int32_t n) {
    uint32_t depth = stack_depth(in);
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(stack_push(in, make_integer(i)), 0);
    bool stress = vm()->gc_stress;
    vm()->gc_stress = true;
    int status = call_function_value(in, f, UNBOUND_VALUE, uint32_t(n));
    vm()->gc_stress = stress;
    std::string out = status == 0 ? Printed(stack_top(in)) : Failure();
    stack_set_depth(in, depth);
    return out;
  }
};

// A function value (a closure over the current environment, or a local function) used
// to be made before the safe point of its push and so waited there in a register; the
// collection at that safe point reclaimed it and funcall then read a free block.
TEST_F(SafepointCollectionTest, FunctionValueMadeBeforeTheSafePointIsReclaimed) {
  StressSafePoints();
  const Case cases[] = {
      {"(length (let ((l nil)) (for ((i 0 (+ i 1))) ((= i 300) l)"
       " (setq l (cons (funcall (lambda (x) (vector x x)) i) l)))))",
       "300"},
      {"(let ((k 2)) (mapcar (lambda (x) (* k x)) (list 1 2 3 4)))", "(2 4 6 8)"},
      {"(flet ((f (x) (list x x))) (let ((l nil)) (for ((i 0 (+ i 1))) ((= i 50) (length l))"
       " (setq l (cons (funcall #'f i) l)))))",
       "50"},
      {"(labels ((f (x) (if (= x 0) 0 (+ 1 (funcall #'f (- x 1)))))) (apply #'f (list 40)))", "40"},
      {"(let ((adders (mapcar (lambda (n) (lambda (x) (+ x n))) (list 1 2 3))))"
       " (mapcar (lambda (f) (funcall f 10)) adders))",
       "(11 12 13)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// A function called with a rest list, or with parameters that a closure captures, is
// held only by the caller until it is installed; making the list or the environment
// allocates, and the collection there used to reclaim it.
TEST_F(SafepointCollectionTest, FunctionHeldOnlyByItsCallerSurvivesMakingItsArguments) {
  const struct {
    const char* definition;
    const char* name;
    int32_t arguments;
    const char* value;
  } cases[] = {
      {"(defun rest-of (x &rest r) (cons x r))", "rest-of", 4, "(1 2 3 4)"},
      {"(defun captured (x y) (funcall (lambda () (list y x))))", "captured", 2, "(2 1)"},
      {"(defun rest-captured (x &rest r) (funcall (lambda () (cons x r))))", "rest-captured", 3, "(1 2 3)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Defined(c.definition), "ok") << c.definition;
    EXPECT_EQ(CallCollecting(Unbound(c.name), c.arguments), c.value) << c.definition;
  }
}

TEST_F(SafepointCollectionTest, GenericFunctionHeldOnlyByItsCallerSurvivesDispatch) {
  ASSERT_EQ(Defined("(defgeneric spread (a &rest r))"), "ok");
  ASSERT_EQ(Defined("(defmethod spread ((a <integer>) &rest r) (list a r))"), "ok");
  ASSERT_EQ(Defined("(defgeneric pair-of (a b))"), "ok");
  ASSERT_EQ(Defined("(defmethod pair-of ((a <integer>) b) (cons b a))"), "ok");
  EXPECT_EQ(CallCollecting(Unbound("spread"), 3), "(1 (2 3))");
  EXPECT_EQ(CallCollecting(Unbound("pair-of"), 2), "(2 . 1)");
}

}  // namespace
}  // namespace vorn
