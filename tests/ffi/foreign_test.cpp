// Foreign objects with destructors, foreign classes and their superclass chains, and
// linked procedures declared on a foreign class.
#include "ffi/foreign.h"

#include "core/class_bits.h"
#include "ffi/calls.h"
#include "ffi/ffi_test_support.h"
#include "host/reference.h"
#include "objects/class.h"

// Exercises foreign objects and foreign classes both through the native table and through the C++
// functions beneath it. Two C entry points report back through file-level variables: one serves as
// a destructor, the other as the target of a linked procedure. The fixture clears those variables
// before each test, and its helpers read names from text, keep them on the Lisp stack while they
// are used, and restore the depth afterwards. An object made by a test stays reachable through its
// local reference, so the destructor tests pop the reference frame before they expect a collection
// to finalise anything.
extern "C" VniRef VNI_CDECL make_foreign_object(VniEnv* env, VniRef value);

namespace vorn {
namespace {

int destroyed;
// Written by the destructor and by return_first alike, so a test that uses it as proof of a call
// has to reset it first.
void* destroyed_pointer;
extern "C" void VNI_CDECL count_destruction(VniEnv*, void* pointer) {
  ++destroyed;
  destroyed_pointer = pointer;
}

// Records the pointer that the argument was converted to, which shows both that the call got
// through and what it carried. The null result still counts as a successful call: the accepted
// cases below expect status 0.
extern "C" VniRef VNI_CDECL return_first(VniEnv*, void* pointer) {
  destroyed_pointer = pointer;
  return nullptr;
}

class ForeignTest : public FfiTest {
 protected:
  void SetUp() override {
    FfiTest::SetUp();
    destroyed = 0;
    destroyed_pointer = nullptr;
  }
  // Collections enough to reclaim (and finalise) everything unreachable.
  void collect() {
    // A failed ASSERT in here returns from collect() only; the calling test goes on and meets its
    // own checks.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(gc_collect(in->vm, in), 0);
    Value junk;
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(make_cons(in, NIL_VALUE, NIL_VALUE, &junk), 0);
    ASSERT_EQ(gc_collect(in->vm, in), 0);
  }
  // (defclass name (supers...) () (:metaclass <foreign-class>)) through the foreign part.
  int define(const char* name, const char* supers, Value* out = nullptr) {
    // Both data stay on the stack during the definition and are re-read from their slots. Entered
    // at depth 4, the name lands at 5 and the superclass list at 6, and setting the depth to n - 1
    // = 4 drops both.
    uint32_t n = push_read(name);
    uint32_t s = push_read(supers);
    Value result;
    int status = define_foreign_class(in, at(n), at(s), false, &result);
    stack_set_depth(in, n - 1);
    if (out) *out = result;
    return status;
  }
  // Looks the name up in the class namespace of the current package. A class that is not a foreign
  // one gives null, so a test can compare the record pointers directly to see whether two lookups
  // reach the same class.
  ForeignClass* class_named(const char* name) {
    uint32_t n = push_read(name);
    Value cls = UNBOUND_VALUE;
    EXPECT_EQ(lookup_in_current_package(in, at(n), NS_CLASS, &cls), 0) << pending_error();
    stack_set_depth(in, n - 1);
    return cls.tag == TAG_FOREIGN_CLASS ? record_of<ForeignClass>(cls) : nullptr;
  }
};

// The address is only stored and compared, never dereferenced, so any distinctive number will do.
// The first collection runs while the frame still holds the reference and must leave the count at
// 0; the last one shows that an object already finalised is not finalised again.
TEST_F(ForeignTest, DestructorRunsOnceWhenTheObjectBecomesGarbage) {
  ASSERT_EQ(ref_frame_push(in), 0);
  VniRef object = vni->new_foreign_object(env, reinterpret_cast<void*>(0xBEEF), count_destruction);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(vni->get_foreign_pointer(env, object), reinterpret_cast<void*>(0xBEEF));
  collect();
  EXPECT_EQ(destroyed, 0) << "still referenced";
  ref_frame_pop(in);
  collect();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(destroyed_pointer, reinterpret_cast<void*>(0xBEEF));
  collect();
  EXPECT_EQ(destroyed, 1);
}

// The sample holds a global reference in its native word; its destructor deletes it.
TEST_F(ForeignTest, SampleForeignObjectReleasesItsGlobalReference) {
  // A new global reference becomes the head of this list. A changed head therefore shows that the
  // sample made one, and the old head coming back after the collection shows that it was unlinked
  // again.
  ReferenceBox* globals_before = in->global_refs;
  ASSERT_EQ(ref_frame_push(in), 0);
  VniRef object = ::make_foreign_object(env, vni->new_integer(env, 77));
  ASSERT_NE(object, nullptr) << pending_error();
  ASSERT_NE(in->global_refs, globals_before);
  // The native word is the address of a VniRef, not the reference itself, hence the extra
  // dereference. It is read while the frame still keeps the object alive.
  VniRef* held = static_cast<VniRef*>(vni->get_foreign_pointer(env, object));
  EXPECT_EQ(vni->get_integer(env, *held), 77);
  ref_frame_pop(in);
  collect();
  EXPECT_EQ(in->global_refs, globals_before);
}

// A null superclass means directly below <foreign-object>, whether the list was empty or named
// that class. The subclass test counts a class as below itself, and the depth includes the class
// itself: 1 for ffi-a, 2 for ffi-b under it.
TEST_F(ForeignTest, ClassesFormSingleInheritanceChains) {
  Value name;
  ASSERT_EQ(define("ffi-a", "()", &name), 0) << pending_error();
  EXPECT_EQ(name.tag, TAG_SYMBOL);
  ASSERT_EQ(define("ffi-b", "(ffi-a)"), 0) << pending_error();
  ASSERT_EQ(define("ffi-c", "(<foreign-object>)"), 0) << pending_error();
  ForeignClass* a = class_named("ffi-a");
  ForeignClass* b = class_named("ffi-b");
  ForeignClass* c = class_named("ffi-c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->superclass, nullptr);
  EXPECT_EQ(b->superclass, a);
  EXPECT_EQ(c->superclass, nullptr);
  EXPECT_TRUE(foreign_class_is_below(b, a));
  EXPECT_TRUE(foreign_class_is_below(b, b));
  EXPECT_FALSE(foreign_class_is_below(a, b));
  EXPECT_FALSE(foreign_class_is_below(c, a));
  EXPECT_EQ(foreign_class_depth(a), 1u);
  EXPECT_EQ(foreign_class_depth(b), 2u);
}

// A superclass that would close a cycle is ignored while the definition still succeeds with status
// 0, so the superclass field has to be checked as well as the status. Records are updated in
// place, which keeps p and q valid across every redefinition here.
TEST_F(ForeignTest, RedefinitionKeepsTheRecordAndNeverMakesACycle) {
  ASSERT_EQ(define("ffi-p", "()"), 0);
  ASSERT_EQ(define("ffi-q", "(ffi-p)"), 0);
  ForeignClass* p = class_named("ffi-p");
  ForeignClass* q = class_named("ffi-q");
  // p below q would make p -> q -> p: nothing changes.
  ASSERT_EQ(define("ffi-p", "(ffi-q)"), 0) << pending_error();
  EXPECT_EQ(class_named("ffi-p"), p);
  EXPECT_EQ(p->superclass, nullptr);
  // The shortest cycle, a class named as its own superclass, is dropped in the same way.
  ASSERT_EQ(define("ffi-p", "(ffi-p)"), 0);
  EXPECT_EQ(p->superclass, nullptr);
  // q redefined without superclass: the same record, now directly below <foreign-object>.
  ASSERT_EQ(define("ffi-q", "()"), 0);
  EXPECT_EQ(class_named("ffi-q"), q);
  EXPECT_EQ(q->superclass, nullptr);
  ASSERT_EQ(define("ffi-q", "(ffi-p)"), 0);
  EXPECT_EQ(q->superclass, p);
}

// Each failure leaves its condition pending, so it is cleared before the next definition;
// otherwise an old error could be taken for the new one.
TEST_F(ForeignTest, DefinitionErrors) {
  EXPECT_EQ(define("<integer>", "()"), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_IMMUTABLE_BINDING));
  exit_clear(in);
  EXPECT_EQ(define("ffi-d", "(ffi-no-such-class)"), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
  exit_clear(in);
  EXPECT_EQ(define("ffi-d", "(<integer>)"), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  // The expected class reported is the class of foreign classes, not <foreign-object>: <integer>
  // is a class, but of the wrong kind to inherit from.
  EXPECT_TRUE(value_same(record_of<Condition>(exit_get(in))->slot_a, make_built_in_class(CLASS_FOREIGN_CLASS)));
  exit_clear(in);
  EXPECT_EQ(define("ffi-d", "(\"a string\")"), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
}

TEST_F(ForeignTest, ObjectsOfANamedClass) {
  ASSERT_EQ(define("ffi-named", "()"), 0);
  VniRef plain = vni->new_foreign_object_of_class(env, nullptr, nullptr, "<foreign-object>");
  ASSERT_NE(plain, nullptr) << pending_error();
  // An object made for <foreign-object> itself stores no class record, just as a top-level foreign
  // class stores no superclass.
  EXPECT_EQ(record_of<ForeignObject>(deref(reinterpret_cast<ReferenceBox*>(plain)))->cls, nullptr);
  VniRef named = vni->new_foreign_object_of_class(env, nullptr, nullptr, "ffi-named");
  ASSERT_NE(named, nullptr) << pending_error();
  EXPECT_EQ(record_of<ForeignObject>(deref(reinterpret_cast<ReferenceBox*>(named)))->cls,
            class_named("ffi-named"));
  EXPECT_EQ(vni->new_foreign_object_of_class(env, nullptr, nullptr, "<integer>"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  // Needed before the next call: with an exception pending the table function returns null at
  // once, and the lookup of the unbound name would never be tried.
  exit_clear(in);
  EXPECT_EQ(vni->new_foreign_object_of_class(env, nullptr, nullptr, "ffi-unbound"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
}

// A parameter declared with a foreign class accepts objects of that class and below,
// and rejects other foreign classes (expected: the class) and anything else (expected:
// <foreign-object>).
TEST_F(ForeignTest, ParameterOfAForeignClassAcceptsSubclasses) {
  ASSERT_EQ(define("ffi-base", "()"), 0);
  ASSERT_EQ(define("ffi-derived", "(ffi-base)"), 0);
  ASSERT_EQ(define("ffi-other", "()"), 0);
  // Pushed before the procedure, so its slot lies below f and survives the cut back to depth f in
  // each round.
  uint32_t cls = push_read("ffi-base");
  uint32_t f = push_linked(in, reinterpret_cast<void*>(&return_first), {make_built_in_class(0)});
  // push_linked builds the list (1 <class>) from class values. The cell after the count is
  // overwritten with the symbol ffi-base, the form in which deflink leaves a declared class, to be
  // resolved at the call.
  cons_set_car(record_of<ConsCell>(cons_cdr(linked_at(in, f)->classes)), at(cls));

  struct Case {
    const char* class_name;  // null: a foreign object without class; "" a non-object
    bool accepted;
    bool expects_the_class;
  };
  // For ffi-derived the superclass chain leads to ffi-base, so the call goes through. ffi-other is
  // a foreign class outside that chain, so the error names ffi-base; the object without class and
  // the integer 5 are answered with <foreign-object>.
  const Case cases[] = {
      {"ffi-base", true, false}, {"ffi-derived", true, false}, {"ffi-other", false, true},
      {nullptr, false, false},   {"", false, false},
  };
  for (const Case& c : cases) {
    exit_clear(in);
    // Drops whatever the previous round left above the procedure, so that the one argument pushed
    // below is the top of the stack when the call is made with a count of 1.
    stack_set_depth(in, f);
    Value argument = make_integer(5);
    if (!c.class_name || *c.class_name) {
      VniRef r = c.class_name ? vni->new_foreign_object_of_class(env, reinterpret_cast<void*>(0x40), nullptr, c.class_name)
                              : vni->new_foreign_object(env, reinterpret_cast<void*>(0x40), nullptr);
      ASSERT_NE(r, nullptr) << pending_error();
      argument = deref(reinterpret_cast<ReferenceBox*>(r));
    }
    ASSERT_EQ(stack_push(in, argument), 0);
    // Null now means that the procedure was not entered. An accepted object must turn it into
    // 0x40, and a rejected one must leave it null, as arguments are checked before native code
    // runs.
    destroyed_pointer = nullptr;
    int status = call_library_function(in, linked_at(in, f), 1);
    const char* what = c.class_name ? c.class_name : "(no class)";
    if (c.accepted) {
      EXPECT_EQ(status, 0) << what << ": " << pending_error();
      EXPECT_EQ(destroyed_pointer, reinterpret_cast<void*>(0x40)) << what;
      continue;
    }
    EXPECT_EQ(status, -1) << what;
    ASSERT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << what;
    // slot_a of a domain error holds the class that was expected, which is what tells the two
    // kinds of rejection apart.
    Value expected = record_of<Condition>(exit_get(in))->slot_a;
    if (c.expects_the_class) EXPECT_EQ(expected.tag, TAG_FOREIGN_CLASS) << what;
    else EXPECT_TRUE(value_same(expected, make_built_in_class(CLASS_FOREIGN_OBJECT))) << what;
    EXPECT_EQ(destroyed_pointer, nullptr) << what << " reached the procedure";
  }
}

}  // namespace
}  // namespace vorn
