// Generic functions with compiled methods: the standard combination's order, the
// arguments each method sees, call-next-method and next-method-p, and the primary-only
// combination. Forms are read, defined through the object system's executors and run
// as compiled top-level forms; traces are built with quasiquote.
#include <cstring>
#include <string>

#include "compiler/compiler.h"
#include "ffi/foreign.h"
#include "objects_fixture.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/closure.h"
#include "types/stream.h"
#include "vm/call.h"

namespace vorn {
namespace {

// Every helper that leaves work on the value stack notes the depth at entry and sets it back
// before returning, except Read, whose datum stays for its caller. Eval and Top turn a failure
// into text and clear the catch list, so a test can run further forms after one that was expected
// to fail.
class MethodTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // note splices the old value of *trace* into the new list, so the variable must be bound to a
    // list before the first method runs.
    Global("*trace*", NIL_VALUE);
  }

  // Reads one datum and leaves it on the value stack; its depth.
  uint32_t Read(const std::string& text) {
    // form starts as nil because the EXPECT checks below do not return: after a failed read there
    // is still a valid value to keep.
    Value stream, form = NIL_VALUE;
    EXPECT_EQ(make_input_string_stream(in, text.c_str(), uint32_t(text.size()), &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    EXPECT_EQ(read_datum(in, stream, &form), 0) << text;
    // The stream is popped first, so the datum takes its slot and the depth returned is the
    // datum's own.
    stack_pop(in);
    return Keep(form);
  }

  // Both v and the stream go on the stack because making the stream and printing allocate. The
  // text is copied into a std::string before returning, so the result does not depend on the heap
  // string staying alive.
  std::string Printed(Value v) {
    uint32_t depth = stack_depth(in);
    Value stream, text;
    EXPECT_EQ(stack_push(in, v), 0);
    EXPECT_EQ(make_output_string_stream(in, &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    EXPECT_EQ(print_object_locked(in, stream, v), 0);
    EXPECT_EQ(get_output_stream_string(in, stream, &text), 0);
    stack_set_depth(in, depth);
    return string_bytes(record_of<StringObject>(text));
  }

  // The name is taken before the catch list is cleared, and the clearing keeps the failed form's
  // state from reaching the next one.
  std::string Failure() {
    std::string name = ErrorName();
    in->catch_list = NIL_VALUE;
    return "error: " + name;
  }

  // Compiles and runs the form; its printed value or "error: " and the condition's name.
  std::string Eval(const std::string& text) {
    // Taken before Read, so the reset at the end drops the form and the pushed function on each of
    // the three paths.
    uint32_t depth = stack_depth(in);
    uint32_t form = Read(text);
    Value function, result;
    std::string out;
    // Compile errors and run-time errors give the same kind of text, so an expected error does not
    // tell which of the two stages signalled it.
    if (compile_toplevel_form(in, At(form), &function) != 0) {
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

  // A defclass, defgeneric or defmethod form through its executor: "ok" or the error.
  std::string Top(const std::string& text) {
    uint32_t depth = stack_depth(in);
    uint32_t form = Read(text);
    // op points into the symbol's own string, which the form on the stack keeps alive; it is used
    // only to choose the executor.
    const char* op = string_bytes(symbol_component(record_of<Symbol>(car(At(form))), 0));
    // An operator other than defclass or defgeneric goes to execute_defmethod, so callers pass
    // only these three kinds of form.
    auto* executor = std::strcmp(op, "defclass") == 0     ? execute_defclass
                     : std::strcmp(op, "defgeneric") == 0 ? execute_defgeneric
                                                          : execute_defmethod;
    Value result;
    std::string out = executor(in, At(form), &result) == 0 ? "ok" : Failure();
    stack_set_depth(in, depth);
    return out;
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed but carries on
  // with its next form.
  void MustTop(const std::string& text) { ASSERT_EQ(Top(text), "ok") << text; }

  // Push can allocate before v is bound, so a caller passing a fresh heap object must keep it on
  // the stack first, as the foreign object tests do.
  void Global(const char* name, Value v) {
    uint32_t s = Push(name);
    Bind* b;
    ASSERT_EQ(find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(At(s)), 0), &b), 0);
    bind_set(b, NS_VARIABLE, v);
    stack_pop(in);
  }
  // The trace the methods left (oldest first), emptied.
  std::string Trace() {
    // note adds at the front, so the printed list has the latest entry first and is read from
    // right to left. Emptying it here lets the next expectation start from nil.
    std::string t = Eval("*trace*");
    Eval("(setq *trace* nil)");
    return t;
  }
};

// A form pushing x onto *trace* with quasiquote, so that no list primitive is needed.
std::string note(const char* x) { return std::string("(setq *trace* `(") + x + " . ,*trace*))"; }

// Within each kind, the methods are defined from the least specific class to the most specific, so
// the order expected below cannot come from definition order alone.
TEST_F(MethodTest, StandardCombinationOrderAcrossThreeLevels) {
  MustTop("(defclass animal () ())");
  MustTop("(defclass mammal (animal) ())");
  MustTop("(defclass dog (mammal) ())");
  MustTop("(defgeneric speak (a b))");
  MustTop((std::string("(defmethod speak ((a animal) b) ") + note("animal") + " 'sound)"));
  MustTop((std::string("(defmethod speak ((a mammal) b) ") + note("mammal") + " `(mammal ,(call-next-method)))"));
  MustTop((std::string("(defmethod speak ((a dog) b) ") + note("dog") + " `(dog ,(next-method-p) ,(call-next-method)))"));
  MustTop((std::string("(defmethod speak :before ((a animal) b) ") + note("before-animal") + ")"));
  MustTop((std::string("(defmethod speak :before ((a dog) b) ") + note("before-dog") + ")"));
  MustTop((std::string("(defmethod speak :after ((a animal) b) ") + note("after-animal") + ")"));
  MustTop((std::string("(defmethod speak :after ((a dog) b) ") + note("after-dog") + ")"));
  MustTop((std::string("(defmethod speak :around ((a mammal) b) ") + note("around-mammal") + " `(around ,(call-next-method)))"));
  MustTop((std::string("(defmethod speak :around ((a dog) b) ") + note("around-dog") + " `(,(next-method-p) ,(call-next-method)))"));
  // The around method on dog sees a next method (t) and calls the one on mammal, whose
  // call-next-method starts the before methods and the primary chain: dog sees a next method (t),
  // then mammal, then animal gives sound. The values of the before and after methods appear
  // nowhere in the result.
  EXPECT_EQ(Eval("(speak (create (class dog)) 1)"), "(t (around (dog t (mammal sound))))");
  // Before methods most specific first, after methods least specific first.
  EXPECT_EQ(Trace(),
            "(after-dog after-animal animal mammal dog before-animal before-dog around-mammal around-dog)");
  // The methods on mammal and dog do not apply to an animal, so no around method runs and the
  // primary method's value is returned directly.
  EXPECT_EQ(Eval("(speak (create (class animal)) 1)"), "sound");
  EXPECT_EQ(Trace(), "(after-animal animal before-animal)");
  // An around method that does not call the next method runs alone.
  MustTop("(defclass cat (mammal) ())");
  // A cat inherits the around method of mammal and the before, primary and after methods of
  // animal. None of them may leave a trace when this method returns without calling the next one.
  MustTop((std::string("(defmethod speak :around ((a cat) b) ") + note("around-cat") + " 'hush)"));
  EXPECT_EQ(Eval("(speak (create (class cat)) 1)"), "hush");
  EXPECT_EQ(Trace(), "(around-cat)");
}

TEST_F(MethodTest, TwoSpecialisedArgumentsOrderByTheFirstPosition) {
  MustTop("(defgeneric combine (x y))");
  MustTop("(defmethod combine ((x <object>) (y <object>)) `(objects ,(next-method-p)))");
  MustTop("(defmethod combine ((x <integer>) (y <integer>)) `(integers ,(call-next-method)))");
  MustTop("(defmethod combine ((x <object>) (y <integer>)) `(object-integer ,(call-next-method)))");
  MustTop("(defmethod combine ((x <integer>) (y <object>)) `(integer-object ,(call-next-method)))");
  // All four methods apply. Integer-object comes before object-integer because the first argument
  // is compared first, and the second only breaks ties.
  EXPECT_EQ(Eval("(combine 1 2)"), "(integers (integer-object (object-integer (objects nil))))");
  // A symbol rules out both methods that want an integer first, so the chain has two links and
  // next-method-p is nil in the last.
  EXPECT_EQ(Eval("(combine 'a 2)"), "(object-integer (objects nil))");
  EXPECT_EQ(Eval("(combine 'a 'b)"), "(objects nil)");
  // nil: <symbol> before <list>.
  MustTop("(defgeneric kind (x))");
  // Both methods apply to nil. This one is defined first yet must run second, while a cons is no
  // symbol and reaches this one alone.
  MustTop("(defmethod kind ((x <list>)) 'list)");
  MustTop("(defmethod kind ((x <symbol>)) `(symbol ,(call-next-method)))");
  EXPECT_EQ(Eval("(kind nil)"), "(symbol list)");
  EXPECT_EQ(Eval("(kind '(1))"), "list");
}

TEST_F(MethodTest, NoNextMethodAndNoApplicableMethod) {
  MustTop("(defgeneric last-one (x))");
  MustTop("(defmethod last-one ((x <integer>)) `(,(next-method-p) ,(call-next-method)))");
  // The method itself is applicable and starts running; its call-next-method, with nothing left to
  // call, signals the same condition as a call without any applicable method.
  EXPECT_EQ(Eval("(last-one 1)"), "error: no-applicable-method");
  MustTop("(defgeneric only-before (x))");
  MustTop("(defmethod only-before :before ((x <integer>)) 1)");
  // An applicable before method is not enough: without a primary method the call fails.
  EXPECT_EQ(Eval("(only-before 1)"), "error: no-applicable-method");
  EXPECT_EQ(Eval("(last-one 'a)"), "error: no-applicable-method");
  // An around method over no primary method.
  MustTop("(defmethod only-before :around ((x <integer>)) 'around)");
  // The around method would return without calling a next method, yet the call still fails, so a
  // primary method is required even when it would never be reached.
  EXPECT_EQ(Eval("(only-before 1)"), "error: no-applicable-method");
}

// The primary chain an around method starts used to read the around method's own
// temporaries for its arguments.
TEST_F(MethodTest, AroundCallNextMethodPassesTheArguments) {
  MustTop("(defgeneric scaled (x y))");
  MustTop("(defmethod scaled ((x <integer>) (y <integer>)) `(,x ,y))");
  // The two unquotes expand to `(,x ,y . ,*trace*), so one call on 5 and 6 leaves (5 6).
  MustTop((std::string("(defmethod scaled :before ((x <integer>) (y <integer>)) ") + note(",x ,y") + ")"));
  // There are as many locals as parameters, so arguments read from the wrong slots would show up
  // as junk in the inner list and in the trace.
  MustTop("(defmethod scaled :around ((x <integer>) (y <integer>)) (let ((a 'junk) (b 'junk)) `(,a ,b ,(call-next-method))))");
  EXPECT_EQ(Eval("(scaled 5 6)"), "(junk junk (5 6))");
  EXPECT_EQ(Trace(), "(5 6)");
}

// A primary method that assigned its parameter changed what the after methods saw.
TEST_F(MethodTest, PrimaryMethodsRunOnCopiesOfTheArguments) {
  MustTop("(defgeneric assigns (x))");
  MustTop("(defmethod assigns ((x <integer>)) (setq x 'changed) `(primary ,x))");
  // This assignment must not leak either: the after method has to record 5, neither by-before nor
  // changed. The primary method assigns x before reading it, so its result says nothing about what
  // it was passed.
  MustTop("(defmethod assigns :before ((x <integer>)) (setq x 'by-before))");
  MustTop((std::string("(defmethod assigns :after ((x <integer>)) ") + note(",x") + ")"));
  EXPECT_EQ(Eval("(assigns 5)"), "(primary changed)");
  EXPECT_EQ(Trace(), "(5)");
  // The same when the parameter is captured (the method reads it from an environment).
  MustTop("(defgeneric captures (x))");
  MustTop("(defmethod captures ((x <integer>)) (setq x 'changed) (funcall (lambda () x)))");
  MustTop((std::string("(defmethod captures :after ((x <integer>)) ") + note(",(funcall (lambda () x))") + ")"));
  EXPECT_EQ(Eval("(captures 7)"), "changed");
  EXPECT_EQ(Trace(), "(7)");
}

TEST_F(MethodTest, NextMethodContextInsideCapturingBodies) {
  MustTop("(defgeneric wrap (x))");
  MustTop("(defmethod wrap ((x <object>)) `(object ,x))");
  // The parameter is captured by f, so the body reads x through an environment while
  // call-next-method must still find the original argument.
  MustTop("(defmethod wrap ((x <integer>)) (let ((f (lambda () x))) `(integer ,(funcall f) ,(call-next-method))))");
  EXPECT_EQ(Eval("(wrap 3)"), "(integer 3 (object 3))");
  // Here both next-method operators stand inside a lambda, so they must use the context of the
  // method around it and not that of the closure being called.
  MustTop("(defmethod wrap :around ((x <integer>)) (funcall (lambda () `(around ,x ,(next-method-p) ,(call-next-method)))))");
  EXPECT_EQ(Eval("(wrap 3)"), "(around 3 t (integer 3 (object 3)))");
}

TEST_F(MethodTest, RestParameters) {
  MustTop("(defgeneric gather (x :rest more))");
  MustTop("(defmethod gather ((x <integer>) :rest more) `(integer ,x ,more ,(call-next-method)))");
  MustTop("(defmethod gather ((x <object>) :rest more) `(object ,more))");
  EXPECT_EQ(Eval("(gather 1)"), "(integer 1 nil (object nil))");
  // call-next-method hands on the extra arguments as well: the second method receives the same (2
  // 3), and with no extras both see nil.
  EXPECT_EQ(Eval("(gather 1 2 3)"), "(integer 1 (2 3) (object (2 3)))");
  EXPECT_EQ(Eval("(gather)"), "error: arity-error");
  EXPECT_EQ(Top("(defmethod gather ((x <integer>) y) x)"), "error: not-congtuent-lambda-list");
  // The number of required parameters matches this time; the absence of :rest alone makes the
  // method incongruent.
  EXPECT_EQ(Top("(defmethod gather ((x <integer>)) x)"), "error: not-congtuent-lambda-list");
}

TEST_F(MethodTest, PrimaryOnlyCombination) {
  // Under simple, before and around methods are still accepted by defmethod but take no part in a
  // call. If they did, the result below would be around or the trace would hold before.
  MustTop("(defgeneric plain (x) (:method-combination simple))");
  MustTop("(defmethod plain ((x <number>)) 'number)");
  MustTop("(defmethod plain ((x <integer>)) `(plain ,(call-next-method)))");
  MustTop((std::string("(defmethod plain :before ((x <integer>)) ") + note("before") + ")"));
  MustTop("(defmethod plain :around ((x <integer>)) 'around)");
  EXPECT_EQ(Eval("(plain 3)"), "(plain number)");
  EXPECT_EQ(Trace(), "nil");
  // standard names the standard combination.
  MustTop("(defgeneric full (x) (:method-combination standard))");
  MustTop("(defmethod full ((x <integer>)) 'primary)");
  MustTop((std::string("(defmethod full :before ((x <integer>)) ") + note("before") + ")"));
  EXPECT_EQ(Eval("(full 3)"), "primary");
  EXPECT_EQ(Trace(), "(before)");
}

TEST_F(MethodTest, DefgenericOptionsAndErrors) {
  // Each :method option adds a method as part of the definition, so the function can be called
  // without a separate defmethod.
  MustTop("(defgeneric area (s) (:method ((s <integer>)) `(integer ,s)) (:method ((s <symbol>)) 'symbol))");
  EXPECT_EQ(Eval("(area 3)"), "(integer 3)");
  EXPECT_EQ(Eval("(area 'a)"), "symbol");
  // The rows run in order in one interpreter, and the last depends on the one before it: defmethod
  // on (setf g2) needs the generic function to exist. The nothing-here row shows that defmethod
  // does not create one.
  struct Row {
    const char* form;
    const char* result;
  } rows[] = {
      {"(defgeneric g (x) (:generic-function-class foo))", "error: generic-function-class"},
      {"(defgeneric g (x) (:method-combination))", "error: violation : syntax-error"},
      {"(defgeneric g (x) (:method-combination nil))", "error: violation : syntax-error"},
      {"(defgeneric g (x) (:documentation \"x\"))", "error: violation : syntax-error"},
      {"(defgeneric g (x 5))", "error: violation : syntax-error"},
      {"(defgeneric g (x . y))", "error: violation : dot-list"},
      {"(defgeneric g (x :rest))", "error: violation : syntax-error"},
      {"(defgeneric g (x :rest a b))", "error: violation : syntax-error"},
      {"(defgeneric g (:rest a :rest b))", "error: violation : syntax-error"},
      {"(defgeneric a:g (x))", "error: pacakge-qualifier"},
      {"(defgeneric car (x))", "error: immutable-binding"},
      {"(defgeneric 5 (x))", "error: domain-error"},
      {"(defgeneric g :protected (x))", "error: violation : syntax-error"},
      {"(defmethod nothing-here ((x <integer>)) x)", "error: undefined-function"},
      {"(defmethod 5 ((x <integer>)) x)", "error: domain-error"},
      {"(defgeneric (setf g2) (v x))", "ok"},
      {"(defmethod (setf g2) (v (x <integer>)) v)", "ok"},
  };
  for (const Row& r : rows) EXPECT_EQ(Top(r.form), r.result) << r.form;
  // defmethod on a name whose function is not generic.
  uint32_t s = Push("not-generic");
  Bind* b;
  ASSERT_EQ(find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(At(s)), 0), &b), 0);
  bind_set(b, NS_FUNCTION, make_primitive(0));
  // A reader in defclass replaces an ordinary function with a generic one, but defmethod refuses
  // the name.
  EXPECT_EQ(Top("(defmethod not-generic ((x <integer>)) x)"), "error: domain-error");
}

TEST_F(MethodTest, DefmethodEmptiesTheCache) {
  MustTop("(defgeneric which (x))");
  MustTop("(defmethod which ((x <number>)) 'number)");
  EXPECT_EQ(Eval("(which 1)"), "number");
  // This shows that the first call left an entry, so the checks below really depend on the cache
  // being emptied. A surviving entry would go on answering number.
  EXPECT_EQ(CachedEntries(GenericNamed("which")), 1u);
  MustTop("(defmethod which ((x <integer>)) 'integer)");
  EXPECT_EQ(Eval("(which 1)"), "integer");
  // Replacing a method in place is seen by the next call too.
  MustTop("(defmethod which ((x <integer>)) 'integer-again)");
  EXPECT_EQ(Eval("(which 1)"), "integer-again");
}

TEST_F(MethodTest, InitializeObjectMethodsCombineWithTheSystemMethod) {
  MustTop("(defclass point () ((x :initarg x :initform 0 :accessor point-x) (seen :accessor point-seen)))");
  // The after method reads x through its accessor, so the 4 seen below proves that the system
  // method had already filled the slots. Its own value, ignored, must not become the result of
  // create.
  MustTop("(defmethod initialize-object :after ((p point) initargs) (setf (point-seen p) `(after ,(point-x p))) 'ignored)");
  MustTop((std::string("(defmethod initialize-object :before ((p point) initargs) ") + note("before") + ")"));
  EXPECT_EQ(Eval("(point-seen (create (class point) 'x 4))"), "(after 4)");
  EXPECT_EQ(Trace(), "(before)");
  // create returns the instance the system method returns.
  EXPECT_EQ(Eval("(point-x (create (class point)))"), "0");
  // An around method replacing the result.
  MustTop("(defmethod initialize-object :around ((p point) initargs) (call-next-method) 'replaced)");
  // create returns whatever initialize-object returned, even when that is not an instance.
  EXPECT_EQ(Eval("(create (class point))"), "replaced");
}

TEST_F(MethodTest, InitformsRunForEachInstance) {
  Global("*serial*", make_integer(0));
  // Each evaluation puts one more s in front of the old value: 0 becomes (s . 0), then (s s . 0).
  // An initform evaluated once at definition would give both instances the same list.
  MustTop("(defclass counted () ((id :initform (setq *serial* `(s . ,*serial*)) :reader id-of)))");
  EXPECT_EQ(Eval("(id-of (create (class counted)))"), "(s . 0)");
  EXPECT_EQ(Eval("(id-of (create (class counted)))"), "(s s . 0)");
  EXPECT_EQ(Top("(defclass twice () ((x :initform 1 :initform 2)))"), "error: iniforms");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST_F(MethodTest, ReportConditionWritesThePrintedForm) {
  Value condition;
  ASSERT_EQ(make_error_condition(in, ERR_DIVISION_BY_ZERO, &condition), 0);
  // Kept on the stack because making the stream allocates and nothing else here holds the
  // condition.
  uint32_t c = Keep(condition);
  Value stream;
  ASSERT_EQ(make_output_string_stream(in, &stream), 0);
  uint32_t s = Keep(stream);
  Value result;
  ASSERT_EQ(Call("report-condition", {c, s}, &result), 0) << ErrorName();
  EXPECT_EQ(result.tag, TAG_NIL);
  Value text;
  ASSERT_EQ(get_output_stream_string(in, At(s), &text), 0);
  uint32_t t = Keep(text);  // printing below allocates
  std::string printed = Printed(At(c));
  EXPECT_EQ(string_bytes(record_of<StringObject>(At(t))), printed);
  // The comparison above would also hold for two empty strings; this one makes sure that something
  // was written.
  EXPECT_NE(printed.find("division-by-zero"), std::string::npos);
  // The system method is specialised on <serious-condition> and <stream>, so other
  // arguments never reach it.
  uint32_t five = Keep(make_integer(5));
  // One argument is wrong at a time, so each specializer is tested separately.
  EXPECT_EQ(Call("report-condition", {c, five}, &result), -1);
  EXPECT_EQ(ErrorName(), "no-applicable-method");
  EXPECT_EQ(Call("report-condition", {five, s}, &result), -1);
  EXPECT_EQ(ErrorName(), "no-applicable-method");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Methods on foreign classes order by depth below <foreign-object>, and the methods on
// <foreign-object> and <object> apply to foreign objects too.
TEST_F(MethodTest, ForeignClassesTakePartInDispatch) {
  MustTop("(defclass handle () () (:metaclass <foreign-class>))");
  MustTop("(defclass file-handle (handle) () (:metaclass <foreign-class>))");
  ASSERT_EQ(ClassNamed("file-handle").tag, TAG_FOREIGN_CLASS);
  MustTop("(defgeneric describe (x))");
  // The last method returns a list, so each caller can put its own name in front and the result is
  // one flat list in calling order.
  MustTop("(defmethod describe ((x <object>)) '(object))");
  MustTop("(defmethod describe ((x <foreign-object>)) `(foreign-object . ,(call-next-method)))");
  MustTop("(defmethod describe ((x handle)) `(handle . ,(call-next-method)))");
  MustTop("(defmethod describe ((x file-handle)) `(file-handle . ,(call-next-method)))");
  Value object;
  ASSERT_EQ(make_foreign_object(in, nullptr, nullptr, record_of<ForeignClass>(ClassNamed("file-handle")), &object), 0);
  Global("*handle*", At(Keep(object)));
  EXPECT_EQ(Eval("(describe *handle*)"), "(file-handle handle foreign-object object)");
  // Without a class of its own the object matches neither handle nor file-handle, so its chain
  // starts at the method on <foreign-object>.
  ASSERT_EQ(make_foreign_object(in, nullptr, nullptr, nullptr, &object), 0);
  Global("*plain*", At(Keep(object)));
  EXPECT_EQ(Eval("(describe *plain*)"), "(foreign-object object)");
}

// defclass of a standard class over a name bound to a foreign class used to update the
// foreign class in place, leaving the name without a standard class.
TEST_F(MethodTest, StandardClassReplacesAForeignClassOfTheSameName) {
  MustTop("(defclass resource () () (:metaclass <foreign-class>))");
  MustTop("(defclass resource () ((x :initarg x :reader resource-x)))");
  ASSERT_EQ(ClassNamed("resource").tag, TAG_STANDARD_CLASS);
  // Creating an instance and reading 7 back shows that the initarg and the reader belong to the
  // new standard class, beyond the tag checked above.
  EXPECT_EQ(Eval("(resource-x (create (class resource) 'x 7))"), "7");
}

}  // namespace
}  // namespace vorn
