// The three compile entry points end to end: forms compiled and run, functions and macros
// defined through compile_named_function, methods through compile_method_body; what the
// translation decides (self calls, macro expansion, quasiquote levels, method kinds,
// nested compilation) shows in the values the code computes.
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "core/interp.h"
#include "objects/generic.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "test_support.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"
#include "vm/call.h"

namespace vorn {

namespace {

class CompilerTest : public InterpTest {
 protected:


  std::string Failure() {
    Value e = exit_get(in);
    std::string out = "error: ";
    out += e.tag == TAG_CONDITION ? string_bytes(record_of<Condition>(e)->name) : "exit";
    exit_clear(in);
    in->catch_list = NIL_VALUE;
    return out;
  }

  // Compiles the form, runs it and prints its value (or the condition's name).
  std::string Eval(const char* text) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value function, result;
    std::string out;
    if (compile_toplevel_form(in, form, &function) != 0) {
      out = Failure();
    } else if (stack_push(in, function) != 0 ||
               call_closure(in, record_of<Closure>(function, TAG_FUNCTION), nullptr, &result) != 0) {
      out = Failure();
    } else {
      out = Printed(result);
    }
    stack_set_depth(in, depth);
    return out;
  }

  // (name lambda-list body...) as a global function (or macro) of the current package.
  std::string Define(const char* text, bool macro = false) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value function;
    std::string out = "ok";
    if (compile_named_function(in, car(form), car(cdr(form)), cdr(cdr(form)), &function) != 0) {
      out = Failure();
    } else {
      Closure* c = record_of<Closure>(function, TAG_FUNCTION);
      if (macro) c->header |= CLOSURE_MACRO;
      c->name = car(form);
      EXPECT_EQ(stack_push(in, function), 0);
      Bind* b;
      StringObject* name = symbol_components(record_of<Symbol>(car(form), TAG_SYMBOL))[0];
      EXPECT_EQ(find_or_create_bind(in, current_package_get(in), name, &b), 0);
      bind_set(b, NS_FUNCTION, function);
    }
    stack_set_depth(in, depth);
    return out;
  }

  // A defgeneric or defmethod form, through the object system's executors.
  std::string Top(const char* text) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value result;
    Symbol* op = record_of<Symbol>(car(form));
    bool generic = std::strcmp(string_bytes(symbol_components(op)[0]), "defgeneric") == 0;
    int rc = generic ? execute_defgeneric(in, form, &result) : execute_defmethod(in, form, &result);
    std::string out = rc == 0 ? Printed(result) : Failure();
    stack_set_depth(in, depth);
    return out;
  }
};

struct Case {
  const char* form;
  const char* value;
};

TEST_F(CompilerTest, FormsComputeWhatTheirTranslationSays) {
  const std::vector<Case> cases = {
      {"()", "nil"},
      {"(quote ())", "nil"},
      {"(let ((x 1)) (setq x 2) x)", "2"},
      {"(let ((x)) x)", "nil"},
      {"(let ((x 1) (y 2)) (funcall (lambda () (+ x y))))", "3"},
      {"(let ((x 1)) (let ((x 2)) (list x (funcall (lambda () x)))))", "(2 2)"},
      {"(let* ((x 1) (y (+ x 1))) (list x y))", "(1 2)"},
      {"((lambda (x :rest r) (list x r)) 1 2 3)", "(1 (2 3))"},
      {"((lambda (x :rest r) (list x r)) 1)", "(1 nil)"},
      {"(labels ((f (x :rest r) r)) (list (f 1 2 3) (f 1)))", "((2 3) nil)"},
      {"(labels ((even (n) (if (= n 0) t (odd (- n 1)))) (odd (n) (if (= n 0) nil (even (- n 1))))) (even 10))", "t"},
      {"(let ((x 10)) (flet ((f () x)) (f)))", "10"},
      {"(flet ((f (x) (+ x 1))) (flet ((f (x) (f (* x 10)))) (f 2)))", "21"},
      {"(funcall (flet ((f () 7)) #'f))", "7"},
      {"(if nil 1)", "nil"},
      {"(cond (nil 1) (5))", "5"},
      {"(cond (nil 1))", "nil"},
      {"(and 1 2)", "2"},
      {"(or nil 3)", "3"},
      {"(case 3 ((1 2) 'a) (t 'b))", "b"},
      {"(case 3)", "nil"},
      {"(case-using #'eql 3)", "nil"},
      {"(block b (return-from b 1) 2)", "1"},
      {"(block b (funcall (lambda () (return-from b 3))))", "3"},
      {"(catch 'x (throw 'x 5))", "5"},
      {"(tagbody 1 2)", "2"},
      {"(let ((n 0)) (tagbody a (setq n (+ n 1)) (if (< n 5) (go a))) n)", "5"},
      {"(for ((i 0 (+ i 1)) (s 0 (+ s i))) ((= i 5) s))", "10"},
      {"(let ((x 5)) `(a ,x ,@(list 1 2) b))", "(a 5 1 2 b)"},
      {"`(1 . ,(+ 1 1))", "(1 . 2)"},
      {"(let ((x '(1 2))) `(a . ,@x))", "(a 1 2)"},
      {"(dynamic-let ((d 1)) (dynamic d))", "1"},
      {"(unwind-protect 1 2)", "1"},
      {"(ignore-errors (car 1))", "nil"},
      {"(with-open-input-file (s \"/nonexistent/file\") s)", "error: cannot-open-file"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// An exit or a tail call inside a scope ends the code before the scope's exit; the code
// that follows the construct must still find its variables.
TEST_F(CompilerTest, ExitsAndTailCallsInsideScopes) {
  const std::vector<Case> cases = {
      {"(block b (let ((x 1)) (return-from b x)))", "1"},
      {"(let ((y 2)) (lambda () y) (block b (let ((x 1)) (lambda () x) (return-from b x))) y)", "2"},
      {"(catch 'c (let ((x 1)) (throw 'c x)))", "1"},
      {"(let ((n 0)) (tagbody a (let ((x 1)) (setq n (+ n x)) (if (< n 3) (go a)))) n)", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
  EXPECT_EQ(Define("(g (y) (list y))"), "ok");
  // The body of a lambda call carries the caller's tail flag.
  EXPECT_EQ(Define("(h (y) ((lambda (x) (g x)) (+ y 1)))"), "ok");
  EXPECT_EQ(Eval("(list (h 1) (h 2))"), "((2) (3))");
}

TEST_F(CompilerTest, SelfCallsAndTheirArity) {
  EXPECT_EQ(Define("(fact (n) (if (= n 0) 1 (* n (fact (- n 1)))))"), "ok");
  EXPECT_EQ(Eval("(fact 10)"), "3628800");
  EXPECT_EQ(Define("(loop-to (n acc) (if (= n 0) acc (loop-to (- n 1) (+ acc 1))))"), "ok");
  EXPECT_EQ(Eval("(loop-to 1000 0)"), "1000");
  EXPECT_EQ(Define("(bad (x) (bad))"), "error: violation : arity-error");
  // The same wrong count through funcall is a run-time arity error.
  EXPECT_EQ(Define("(late (x) (funcall #'late))"), "ok");
  EXPECT_EQ(Eval("(late 1)"), "error: arity-error");
  EXPECT_EQ(Define("(collect (a :rest r) (if (null r) (list a) (cons a (collect (car r)))))"), "ok");
  EXPECT_EQ(Eval("(collect 1 2 3)"), "(1 2)");
  EXPECT_EQ(Define("(g (y) ((lambda (x) (list x y)) (+ y 1)))"), "ok");
  EXPECT_EQ(Eval("(list (g 1) (g 2))"), "((2 1) (3 2))");
}

TEST_F(CompilerTest, MacroCallsAreExpandedInPlace) {
  EXPECT_EQ(Define("(my-unless (test :rest body) `(if ,test nil (progn ,@body)))", true), "ok");
  EXPECT_EQ(Eval("(my-unless nil 1 2)"), "2");
  EXPECT_EQ(Eval("(my-unless t 1 2)"), "nil");
  // The expansion is translated in place of the call, with the caller's scopes visible.
  EXPECT_EQ(Eval("(let ((x 3)) (my-unless nil (+ x 1)))"), "4");
  // Too few forms is the ordinary arity error, not a violation.
  EXPECT_EQ(Eval("(my-unless)"), "error: arity-error");
  EXPECT_EQ(Define("(two (a b) `(list ,a ,b))", true), "ok");
  EXPECT_EQ(Eval("(two 1 2 3)"), "error: arity-error");
  // A macro whose parameters a nested lambda captures.
  EXPECT_EQ(Define("(captured (a) (funcall (lambda () `(list ,a ,a))))", true), "ok");
  EXPECT_EQ(Eval("(captured 7)"), "(7 7)");
  // setf of a macro place is expanded before the place is chosen.
  EXPECT_EQ(Define("(first-of (x) `(car ,x))", true), "ok");
  EXPECT_EQ(Eval("(let ((c (list 1 2))) (setf (first-of c) 9) c)"), "(9 2)");
}

// ``(a ,,x) evaluates the inner x: the result is a template holding ,5.
TEST_F(CompilerTest, NestedQuasiquoteEvaluatesTheInnermostUnquote) {
  EXPECT_EQ(Eval("(let ((x 5)) ``(a ,,x))"), "`(a ,5)");
  EXPECT_EQ(Eval("(let ((x 5)) ``(a ,x))"), "`(a ,x)");
}

// A macro whose expander compiles another form while the outer form is being translated:
// the outer translation must keep its scopes (x stays a lexical variable).
TEST_F(CompilerTest, MacroThatCallsEvalKeepsTheOuterScopes) {
  EXPECT_EQ(Define("(k (e) (eval e))", true), "ok");
  // (k (+ 0 1)) compiles (+ 0 1) in the middle of translating f's body.
  EXPECT_EQ(Define("(f (x) (list (k (+ 0 1)) x))"), "ok");
  EXPECT_EQ(Eval("(f 2)"), "(1 2)");
  EXPECT_EQ(Eval("(let ((y 3)) (block b (list (k '(let ((z 4)) z)) (return-from b y))))"), "3");
}

TEST_F(CompilerTest, MethodBodiesKeepTheirKindAndNextMethodScope) {
  EXPECT_EQ(Top("(defgeneric g (x))"), "g");
  EXPECT_EQ(Top("(defmethod g ((x <integer>)) (* x 10))"), "g");
  EXPECT_EQ(Eval("(g 5)"), "50");
  // An around method's call-next-method runs the primary chain.
  EXPECT_EQ(Top("(defmethod g :around ((x <integer>)) (+ 1 (call-next-method)))"), "g");
  EXPECT_EQ(Eval("(g 5)"), "51");
  // next-method-p and call-next-method in one body: the pair stays referenced.
  EXPECT_EQ(Top("(defgeneric h (x))"), "h");
  EXPECT_EQ(Top("(defmethod h ((x <number>)) 'number)"), "h");
  EXPECT_EQ(Top("(defmethod h ((x <integer>)) (if (next-method-p) (list 'integer (call-next-method)) 'last))"), "h");
  EXPECT_EQ(Eval("(h 1)"), "(integer number)");
  EXPECT_EQ(Top("(defmethod h :before :after ((x <integer>)) 1)"), "error: violation : method-qualifiers");
}

}  // namespace
}  // namespace vorn
