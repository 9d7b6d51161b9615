// Non-local exits through real code: block/return-from, catch/throw, tagbody/go,
// unwind-protect, dynamic-let, ignore-errors, with-handler and continue-condition, and
// the state each exit must restore (environment, catch list, dynamic bindings).
#include "builtins/primitives.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

class ExitsTest : public test::EvalTest {};

struct Case {
  const char* form;
  const char* value;
};

TEST_F(ExitsTest, BlocksCatchesAndTagbodies) {
  const Case cases[] = {
      {"(block b (return-from b 1) 2)", "1"},
      {"(block b (funcall (lambda () (return-from b 3))))", "3"},
      {"(block a (block b (return-from a 4)) 5)", "4"},
      {"(funcall (block b (lambda () (return-from b 1))))", "error: control-error"},
      {"(catch 'x (throw 'x 5))", "5"},
      {"(catch 'x (+ 1 (catch 'y (throw 'x 7))))", "7"},
      {"(catch 'x (catch 'y (throw 'y 2)))", "2"},
      {"(throw 'y 1)", "error: control-error"},
      {"(let ((n 0)) (tagbody a (setq n (+ n 1)) (if (< n 5) (go a))) n)", "5"},
      {"(let ((out nil)) (tagbody (go a) (setq out 1) a (setq out (list 2 out))) out)", "(2 nil)"},
      {"(tagbody a 1 b 2)", "2"},
      {"(tagbody a 1 b)", "nil"},
      {"(tagbody 1 2)", "2"},
      {"(let ((k 0)) (tagbody (setq k 1) top (setq k (+ k 10)) (if (< k 30) (go top))) k)", "31"},
      {"(block b (tagbody (go x) x (return-from b 'done)))", "done"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

TEST_F(ExitsTest, UnwindProtectRunsItsCleanup) {
  const Case cases[] = {
      {"(let ((done nil)) (list (catch 'x (unwind-protect (throw 'x 1) (setq done t))) done))", "(1 t)"},
      {"(let ((n 0)) (catch 'x (unwind-protect (throw 'x 1) (setq n (funcall (lambda (a) (+ a 1)) 41)))) n)",
       "42"},
      {"(catch 'a (unwind-protect (throw 'a 1) (catch 'c (throw 'c 3))))", "1"},
      {"(block b (unwind-protect 5 (return-from b 6)))", "6"},
      {"(let ((log nil)) (list (unwind-protect 5 (setq log 'ran)) log))", "(5 ran)"},
      {"(let ((n 0)) (list (block b (unwind-protect (unwind-protect (return-from b 1) (setq n (+ n 1)))"
       " (setq n (+ n 10)))) n))",
       "(1 11)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// The cleanup's own exits and completions must not lose the value carried by the exit
// that started the cleanup.
TEST_F(ExitsTest, UnwindProtectKeepsTheThrownValueAcrossTheCleanup) {
  EXPECT_EQ(Eval("(catch 'x (unwind-protect (throw 'x 1) (block b (return-from b 2))))"), "1");
  EXPECT_EQ(Eval("(catch 'x (unwind-protect (throw 'x 1) (catch 'y (throw 'y 2))))"), "1");
}

// The protected value and the exit in flight survive collections during the cleanup.
TEST_F(ExitsTest, UnwindProtectKeepsItsValuesAliveDuringTheCleanup) {
  const char* garbage = "(let ((i 0)) (while (< i 3000) (lambda () i) (setq i (+ i 1))))";
  std::string thrown = std::string("(funcall (catch 'x (unwind-protect (throw 'x (lambda () 42)) ") + garbage + ")))";
  std::string normal = std::string("(funcall (unwind-protect (lambda () 7) ") + garbage + "))";
  EXPECT_EQ(Eval(thrown.c_str()), "42");
  EXPECT_EQ(Eval(normal.c_str()), "7");
}

TEST_F(ExitsTest, DynamicLetIsUndoneByEveryExit) {
  const Case cases[] = {
      {"(dynamic-let ((d 1)) (list (catch 'x (dynamic-let ((d 2)) (throw 'x (dynamic d)))) (dynamic d)))",
       "(2 1)"},
      {"(dynamic-let ((d 1)) (list (block b (dynamic-let ((d 2)) (return-from b (dynamic d)))) (dynamic d)))",
       "(2 1)"},
      {"(dynamic-let ((d 1)) (setf (dynamic d) 5) (dynamic d))", "5"},
      {"(dynamic-let ((d 1) (e 2)) (list (dynamic d) (dynamic e)))", "(1 2)"},
      {"(dynamic d)", "error: undefined-entity"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// Binding one variable twice in one form restores the value from before the form.
TEST_F(ExitsTest, DynamicLetRestoresInReverseOrder) {
  EXPECT_EQ(Eval("(dynamic-let ((d 1)) (list (dynamic-let ((d 2) (d 3)) (dynamic d)) (dynamic d)))"), "(3 1)");
}

// (dynamic x) with no dynamic value is an error naming x in the dynamic-variable
// namespace, never the unbound marker pushed as a value.
TEST_F(ExitsTest, DynamicWithoutAValueIsUndefinedEntity) {
  uint32_t depth = stack_depth(in);
  Value form = Read("(dynamic never-bound)");
  Value f, v;
  ASSERT_EQ(compile_toplevel_form(in, form, &f), 0);
  ASSERT_EQ(stack_push(in, f), 0);
  ASSERT_NE(call_closure(in, record_of<Closure>(f), nullptr, &v), 0);
  ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
  Condition* c = record_of<Condition>(in->exit_state);
  EXPECT_STREQ(string_bytes(c->name), "undefined-entity");
  EXPECT_EQ(Printed(c->slot_a), "never-bound");
  EXPECT_EQ(Printed(c->slot_b), "dynamic-variable");
  Failure();
  stack_set_depth(in, depth);
}

// An exit caught in the same function leaves the environment of the scope it left
// current unless the catcher restores it: y must read 10, not the inner x.
TEST_F(ExitsTest, CaughtExitsRestoreTheEnvironment) {
  const Case cases[] = {
      {"(let ((y 10)) (lambda () y) (block b (let ((x 1)) (lambda () x) (return-from b nil))) y)", "10"},
      {"(let ((y 10)) (lambda () y) (catch 'c (let ((x 1)) (lambda () x) (throw 'c nil))) y)", "10"},
      {"(let ((y 10) (n 0)) (lambda () y) (tagbody a (let ((x 1)) (lambda () x) (setq n (+ n 1))"
       " (if (< n 3) (go a)))) y)",
       "10"},
      {"(let ((y 10)) (lambda () y) (ignore-errors (let ((x 1)) (lambda () x) (car x))) y)", "10"},
      {"(let ((y 10) (seen nil)) (lambda () y) (catch 'c (unwind-protect (let ((x 1)) (lambda () x) (throw 'c 0))"
       " (setq seen y))) seen)",
       "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// An error caught by an outer ignore-errors leaves the entry of the catch it passed on
// catch_list; the establishing instructions around must still take exactly their own
// entries away when they end, so that a later return-from to the block is a
// control-error instead of a silent unwind.
TEST_F(ExitsTest, EstablishersRestoreTheCatchListPastStaleEntries) {
  EXPECT_EQ(Eval("(let ((f nil)) (block b (setq f (lambda () (return-from b 1))) (ignore-errors (catch 'x (car 1))) 2)"
                 " (catch 'z (funcall f)))"),
            "error: control-error");
  EXPECT_EQ(Eval("(let ((f nil)) (catch 'outer (setq f (lambda () (throw 'outer 1))) (ignore-errors (block x (car 1))))"
                 " (catch 'z (funcall f)))"),
            "error: control-error");
}

TEST_F(ExitsTest, IgnoreErrorsAndHandlers) {
  EXPECT_EQ(Eval("(ignore-errors (car 1))"), "nil");
  EXPECT_EQ(Eval("(ignore-errors 1)"), "1");
  // The boundary is gone afterwards: a later error is reported.
  EXPECT_EQ(Eval("(progn (ignore-errors 1) (car 1))"), "error: domain-error");
  EXPECT_EQ(Eval("(list (ignore-errors (car 1)) (ignore-errors (car '(2))))"), "(nil 2)");
  EXPECT_EQ(Eval("(with-handler 5 1)"), "error: domain-error");
  EXPECT_EQ(Eval("(continue-condition 5)"), "error: domain-error");
}

TEST_F(ExitsTest, HandlerContinuesTheCondition) {
  EXPECT_EQ(Eval("(with-handler (lambda (c) (continue-condition c 7)) (+ 1 (cerror \"go on\" \"bad\")))"), "8");
  EXPECT_EQ(Eval("(with-handler (lambda (c) (continue-condition c)) (cerror \"go on\" \"bad\"))"), "nil");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A form compiled and run by eval while a function runs leaves that function's stack as
// it found it: the function still reads its own variable afterwards.
TEST_F(ExitsTest, EvalInsideAFunctionLeavesItsStackIntact) {
  EXPECT_EQ(Eval("(let ((x 10)) (eval 5) x)"), "10");
  EXPECT_EQ(Eval("(let ((x 10) (y 20)) (list (eval '(let ((z 1)) (+ z 2))) x y))"), "(3 10 20)");
  EXPECT_EQ(Eval("(let ((x 10)) (catch 'c (eval '(throw 'c 1))) x)"), "10");
}

}  // namespace
}  // namespace vorn
