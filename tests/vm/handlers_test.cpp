// The instruction handlers through real code: variables and scopes, local functions and
// closures, calls with rest lists, funcall and apply, case and case-using, loops,
// setters, quasiquote splicing, convert, class references, file scopes and time.
#include <unistd.h>

#include <string>

#include "core/heap.h"
#include "objects/class.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

struct Case {
  const char* form;
  const char* value;
};

class HandlersTest : public test::EvalTest {
 protected:
  void ExpectAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
  }
};

TEST_F(HandlersTest, VariablesAndScopes) {
  ExpectAll({
      {"()", "nil"},
      {"(let ((x 1)) (setq x 2) x)", "2"},
      {"(let ((x 1)) (lambda () x) (setq x 2) x)", "2"},
      {"(let ((x 1) (y 2)) (let ((x 3)) (list x y)))", "(3 2)"},
      {"(let* ((x 1) (y (+ x 1))) (funcall (lambda () (list x y))))", "(1 2)"},
      {"(let ((x 1)) (list (let ((y 2)) (+ x y)) x))", "(3 1)"},
      {"(+ never-defined-variable 1)", "error: unbound-variable"},
      {"(setq never-defined-variable 1)", "error: unbound-variable"},
      {"(never-defined-function 1)", "error: undefined-function"},
      {"(function never-defined-function)", "error: undefined-function"},
  });
}

TEST_F(HandlersTest, LocalFunctionsAndClosures) {
  ExpectAll({
      {"(labels ((f (x :rest r) r)) (f 1 2 3))", "(2 3)"},
      {"(labels ((f (x :rest r) r)) (f 1))", "nil"},
      {"(labels ((ev (n) (if (= n 0) t (od (- n 1)))) (od (n) (if (= n 0) nil (ev (- n 1))))) (list (ev 10) "
       "(ev 7)))",
       "(t nil)"},
      {"(flet ((f () 1)) (flet ((f () (+ (f) 1))) (f)))", "2"},
      {"(labels ((f (x) (* x 2))) (funcall (function f) 4))", "8"},
      {"(labels ((mk (n) (lambda () n))) (funcall (mk 5)))", "5"},
      {"(let ((k 10)) (labels ((add (x) (+ x k))) (add 1)))", "11"},
      {"(let ((k 10)) (flet ((add (x) (+ x k))) (funcall (lambda () (add 2)))))", "12"},
      {"(let ((c 0)) (let ((inc (lambda () (setq c (+ c 1))))) (funcall inc) (funcall inc) c))", "2"},
      {"((lambda (x y) (list y x)) 1 2)", "(2 1)"},
      {"((lambda (x :rest r) (list x r)) 1 2 3)", "(1 (2 3))"},
  });
}

TEST_F(HandlersTest, CallsOfFunctionValues) {
  ExpectAll({
      {"(funcall (lambda (a :rest r) r) 1)", "nil"},
      {"(funcall (lambda (a :rest r) r) 1 2 3)", "(2 3)"},
      {"(funcall (lambda (a b) a) 1)", "error: arity-error"},
      {"(funcall (lambda (a :rest r) r))", "error: arity-error"},
      {"(funcall #'car '(1 2))", "1"},
      {"(funcall #'car '(1) '(2))", "error: arity-error"},
      {"(car '(1) '(2))", "error: arity-error"},
      {"(car)", "error: arity-error"},
      {"(apply #'+ 1 2 '(3 4))", "10"},
      {"(apply #'+ '())", "0"},
      {"(apply #'+ 1 2)", "error: improper-argument-list"},
      {"(apply #'list 1 '(2 . 3))", "error: improper-argument-list"},
      {"(apply (lambda (a :rest r) (list a r)) 1 '(2 3))", "(1 (2 3))"},
      {"(funcall 5 1)", "error: domain-error"},
      {"(funcall)", "error: arity-error"},
      {"(list (expt 2 3) (funcall #'expt 2 3))", "(8 8)"},
      {"(list (list) (list))", "(nil nil)"},
  });
}

// Tail calls do not nest; other calls nest until the machine stack's floor, where the
// call is stack-overflow and the context is left clean.
TEST_F(HandlersTest, RecursionDepthFollowsTheMachineStack) {
  ASSERT_EQ(Define("(count-down (n) (if (= n 0) 'done (count-down (- n 1))))"), "ok");
  ASSERT_EQ(Define("(deep (n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))"), "ok");
  EXPECT_EQ(Eval("(count-down 100000)"), "done");
  EXPECT_EQ(in->call_depth, 0u);
  uintptr_t floor = in->native_floor;
  in->native_floor = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 256 * 1024;
  EXPECT_EQ(Eval("(deep 1000000)"), "error: stack-overflow");
  EXPECT_EQ(in->call_depth, 0u);
  EXPECT_EQ(in->call_frames, nullptr);
  EXPECT_EQ(Eval("(deep 10)"), "10");
  in->native_floor = floor;
}

TEST_F(HandlersTest, Case) {
  ExpectAll({
      {"(case 3 ((1 2) 'a) (t 'b))", "b"},
      {"(case 2 ((1 2) 'a) (t 'b))", "a"},
      {"(case 5 ((1 2) 'a) ((3) 'b))", "nil"},
      {"(case 3)", "nil"},
      {"(let ((k 1)) (list (case k ((1) (let ((z 5)) (+ z k)))) k))", "(6 1)"},
  });
}

TEST_F(HandlersTest, CaseUsing) {
  ExpectAll({
      {"(case-using #'eql 3)", "nil"},
      {"(case-using #'eql 2 ((1) 'a) ((2) 'b) (t 'c))", "b"},
      {"(let ((v 'ok)) (case-using #'eql 2 ((1) 'a) ((2) 'b) (t 'c)) v)", "ok"},
      {"(let ((v 'ok)) (list (case-using #'eql 9 ((1) 'a) ((2) 'b) (t 'c)) v))", "(c ok)"},
  });
}

TEST_F(HandlersTest, Loops) {
  ExpectAll({
      {"(let ((i 0)) (while (< i 5) (setq i (+ i 1))) i)", "5"},
      {"(while nil)", "nil"},
      {"(for ((i 0 (+ i 1)) (s 0 (+ s i))) ((= i 5) s))", "10"},
      {"(for ((i 0 (+ i 1)) (k 7)) ((= i 2) k))", "7"},
      {"(for ((i 0 (+ i 1))) ((= i 3) i) (list i))", "3"},
      // The loop variables are steps of one environment, which closures share.
      {"(let ((fs nil)) (for ((i 0 (+ i 1))) ((= i 3) (mapcar #'funcall fs)) (setq fs (cons (lambda () i) fs))))",
       "(3 3 3)"},
      {"(for ((l '(1 2 3) (cdr l)) (acc nil (cons (car l) acc))) ((null l) acc))", "(3 2 1)"},
  });
}

TEST_F(HandlersTest, Setters) {
  ExpectAll({
      {"(let ((x (list 1 2))) (setf (car x) 3) x)", "(3 2)"},
      {"(let ((x (list 1 2))) (set-car 3 x) x)", "(3 2)"},
      {"(let ((x (list 1 2))) (list (setf (cdr x) 9) x))", "(9 (1 . 9))"},
      {"(setf (car '(1 2)) 3)", "error: immutable-object"},
      {"(set-car 3 '(1 2))", "error: immutable-object"},
      {"(let ((v (vector 1 2))) (setf (elt v 0) 5) v)", "#(5 2)"},
      {"(let ((v (vector 1 2))) (setf (aref v 1) 6) v)", "#(1 6)"},
  });
}

TEST_F(HandlersTest, QuasiquoteSplicing) {
  ExpectAll({
      {"(let ((x '(1 2))) `(a ,@x b))", "(a 1 2 b)"},
      {"(let ((x nil)) `(a ,@x b))", "(a b)"},
      {"(let ((x '(1 2))) `(a ,@x))", "(a 1 2)"},
      {"(let ((x 5)) `(a ,x))", "(a 5)"},
      {"(let ((x 5)) `(a ,@x))", "error: domain-error"},
      {"(let ((x '(1 . 2))) `(,@x b))", "error: violation : dot-list"},
  });
}

// Splicing copies the spliced list when something follows it: neither the caller's
// (possibly literal) list nor a list spliced twice is rewritten; the last position
// shares it.
TEST_F(HandlersTest, SplicingCopiesUnlessLast) {
  ExpectAll({
      {"(let ((x (list 1 2))) `(,@x 3) x)", "(1 2)"},
      {"(let ((x (list 1 2))) `(,@x ,@x))", "(1 2 1 2)"},
      {"(let ((x '(1 2))) (list `(a ,@x b) x))", "((a 1 2 b) (1 2))"},
      {"(let ((x (list 1 2))) (eq (cdr `(a ,@x)) x))", "t"},
  });
}

TEST_F(HandlersTest, Convert) {
  ExpectAll({
      {"(convert 65 <character>)", "A"},
      {"(convert #\\a <integer>)", "97"},
      {"(convert \"12\" <integer>)", "12"},
      {"(convert \"1.5\" <integer>)", "error: parse-error : integer"},
      {"(convert \"12\" <float>)", "error: parse-error : float"},
      {"(convert 1 <float>)", "1.0"},
      {"(convert \"\" <list>)", "nil"},
      {"(convert \"ab\" <list>)", "(a b)"},
      {"(convert #(1 2) <list>)", "(1 2)"},
      {"(convert '(1 2) <general-vector>)", "#(1 2)"},
      {"(convert nil <general-vector>)", "#()"},
      {"(convert \"ab\" <general-vector>)", "#(a b)"},
      {"(convert 'abc <string>)", "abc"},
      {"(convert 12 <string>)", "12"},
      {"(stringp (convert 12 <string>))", "t"},
      {"(characterp (car (convert \"ab\" <list>)))", "t"},
      {"(convert \"abc\" <symbol>)", "abc"},
      {"(convert 1 <symbol>)", "error: domain-error"},
      {"(convert 1 <cons>)", "error: invalid-convert-class"},
  });
}

// A dotted list converted to a vector used to drop its last cdr silently: (1 2 . 3) gave
// #(1 2). It has no vector of its elements, so it is a domain error as for other lists.
TEST_F(HandlersTest, ConvertOfADottedListToAVectorLostItsTail) {
  ExpectAll({
      {"(convert '(1 2 . 3) <general-vector>)", "error: domain-error"},
      {"(convert '(1 . 2) <general-vector>)", "error: domain-error"},
      {"(convert (list 1) <general-vector>)", "#(1)"},
  });
}

// Each conversion to <string> used to make a string stream, whose text block (8192
// bytes outside the heap) stayed taken until the collector found the stream dead: a loop
// of conversions took megabytes between two collections. Conversions now print into the
// context's token buffer and take no buffer of their own.
TEST_F(HandlersTest, ConvertToStringTakesNoStreamBufferPerConversion) {
  EXPECT_EQ(Eval("(let ((n 0)) (for ((i 0 (+ i 1))) ((= i 200) n)"
                 " (setq n (+ n (length (convert i <string>)) (length (convert 'abc <string>))"
                 " (length (convert 1.5 <string>))))))"),
            "1690");
  // Two collections sweep every dead stream, whose buffers go back to the pool.
  ASSERT_EQ(gc_collect(vm(), in), 0);
  ASSERT_EQ(gc_collect(vm(), in), 0);
  uint32_t pooled = 0;
  for (StreamBuffer* b = in->heap->buffer_pool; b != nullptr; b = b->next) ++pooled;
  EXPECT_LE(pooled, 4u);
}

TEST_F(HandlersTest, ClassesAndTheirChecks) {
  ExpectAll({
      {"(class <integer>)", "#i(<built-in-class> <integer>)"},
      {"(class never-a-class)", "error: undefined-entity"},
      {"(the <integer> 5)", "5"},
      {"(the <integer> 'a)", "error: domain-error"},
      {"(assure <symbol> 'a)", "a"},
  });
}

TEST_F(HandlersTest, StreamOverridesAndFileScopes) {
  std::string path = "/tmp/vorn_vm_handlers_" + std::to_string(getpid()) + ".txt";
  std::string write = "(let ((a 1) (b 2)) (with-open-output-file (s \"" + path + "\") (format s \"hi\") b))";
  EXPECT_EQ(Eval(write.c_str()), "2");
  // The variable is read from a closure too: the captured scope's environment.
  std::string captured = "(let ((a 1) (b 2)) (with-open-input-file (s \"" + path +
                         "\") (funcall (lambda () (list b (read-line s))))))";
  EXPECT_EQ(Eval(captured.c_str()), "(2 hi)");
  std::string recursive = "(nest (n) (if (= n 0) 0 (with-open-input-file (s \"" + path + "\") (+ 1 (nest (- n 1))))))";
  EXPECT_EQ(Define(recursive.c_str()), "ok");
  EXPECT_EQ(Eval("(nest 3)"), "3");
  EXPECT_EQ(Eval("(with-open-input-file (s 5) 1)"), "error: domain-error");
  EXPECT_EQ(Eval("(let ((o (create-string-output-stream))) (with-standard-output o (format (standard-output) \"x\"))"
                 " (get-output-stream-string o))"),
            "x");
  EXPECT_EQ(Eval("(with-standard-output 5 1)"), "error: domain-error");
  EXPECT_EQ(Eval("(with-standard-input (create-string-output-stream) 1)"), "error: not-an-input-stream");
  unlink(path.c_str());
}

TEST_F(HandlersTest, TimeReportsOneLineAndReturnsTheValue) {
  std::string out = Eval("(let ((o (create-string-output-stream))) (list (with-standard-output o (time (+ 1 2)))"
                         " (get-output-stream-string o)))");
  const std::string start = "(3 ; elapsed time : ";
  ASSERT_EQ(out.compare(0, start.size(), start), 0) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n)") << out;
  EXPECT_EQ(out.find('\n'), out.size() - 2) << "one line: " << out;
}

// Every heap object the code of a function names stays alive with the function, also
// when nothing else refers to it (a lambda has no source form holding its constants).
TEST_F(HandlersTest, OperandsOfCodeAreKeptWithTheFunction) {
  Global("keeps-list", "(lambda () '(1 2 3))");
  Global("keeps-keys", "(lambda (k) (case k ((10 20) 'listed) (t 'other)))");
  Global("keeps-symbol", "(lambda () (dynamic only-named-by-code))");
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  EXPECT_EQ(Eval("(let ((i 0)) (while (< i 5000) (list i i) (setq i (+ i 1))))"), "nil");
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  EXPECT_EQ(Eval("(funcall keeps-list)"), "(1 2 3)");
  EXPECT_EQ(Eval("(funcall keeps-keys 20)"), "listed");
  EXPECT_EQ(Eval("(dynamic-let ((only-named-by-code 5)) (funcall keeps-symbol))"), "5");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The report shows seconds: a body that runs for a noticeable fraction of a second
// reports that, not a thousand times more or less.
TEST_F(HandlersTest, TimeReportsSeconds) {
  std::string out = Eval("(let ((o (create-string-output-stream))) (with-standard-output o"
                         " (time (let ((i 0)) (while (< i 3000000) (setq i (+ i 1))) i)))"
                         " (get-output-stream-string o))");
  const std::string start = "; elapsed time : ";
  ASSERT_EQ(out.compare(0, start.size(), start), 0) << out;
  double seconds = std::strtod(out.c_str() + start.size(), nullptr);
  EXPECT_GT(seconds, 0.005) << out;
  EXPECT_LT(seconds, 60.0) << out;
}

}  // namespace
}  // namespace vorn
