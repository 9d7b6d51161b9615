// Generic-function calls through the system methods: the slot accessors defclass makes,
// create and initialize-object, the effective-method cache and its invalidation.
#include "core/class_bits.h"
#include "core/heap.h"
#include "ffi/foreign.h"
#include "objects_fixture.h"

namespace vorn {
namespace {

class DispatchTest : public ObjectsTest {
 protected:
  // (create class initarg...) through the create generic function; the instance is
  // pushed and its depth returned.
  uint32_t Create(const char* class_name, const char* initargs, int* status) {
    uint32_t base = stack_depth(in);
    EXPECT_EQ(stack_push(in, ClassNamed(class_name)), 0);
    uint32_t list = Push(initargs);
    uint32_t n = 1;
    for (Value v = At(list); v.tag == TAG_CONS; v = cdr(v), ++n) EXPECT_EQ(stack_push(in, car(v)), 0);
    // Move the initargs down over their list.
    for (uint32_t k = 0; k + 1 < n; ++k) *stack_slot(in, list + k) = *stack_slot(in, list + k + 1);
    stack_set_depth(in, base + n);
    Value g = Lookup("create", NS_FUNCTION);
    EXPECT_EQ(g.tag, TAG_GENERIC_FUNCTION);
    *status = call_generic_function(in, record_of<GenericFunction>(g), n);
    if (*status != 0) stack_set_depth(in, base);
    return stack_depth(in);
  }
};

TEST_F(DispatchTest, AccessorsReadWriteAndTestSlots) {
  MustDefclass("(defclass p () ((x :reader px :writer set-px :boundp px-p :accessor pxx)))");
  uint32_t i = NewInstance("p");
  Value v;
  ASSERT_EQ(Call("px-p", {i}, &v), 0);
  EXPECT_EQ(v.tag, TAG_NIL);
  EXPECT_EQ(Call("px", {i}, &v), -1);
  EXPECT_EQ(ErrorName(), "unbound-slot");
  uint32_t five = Keep(make_integer(5));
  // The writer takes the value first and returns it.
  ASSERT_EQ(Call("set-px", {five, i}, &v), 0) << ErrorName();
  EXPECT_TRUE(value_same(v, make_integer(5)));
  ASSERT_EQ(Call("px", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(5)));
  ASSERT_EQ(Call("pxx", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(5)));
  ASSERT_EQ(Call("px-p", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, T()));
  // Another class's instance has no applicable method.
  MustDefclass("(defclass q () ())");
  uint32_t j = NewInstance("q");
  EXPECT_EQ(Call("px", {j}, &v), -1);
  EXPECT_EQ(ErrorName(), "no-applicable-method");
}

TEST_F(DispatchTest, AccessorsOfSuperclassesApply) {
  MustDefclass("(defclass base () ((x :accessor base-x)))");
  MustDefclass("(defclass mid (base) ())");
  MustDefclass("(defclass leaf (mid) ())");
  uint32_t i = NewInstance("leaf");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("x")), make_integer(3)), 0);
  Value v;
  ASSERT_EQ(Call("base-x", {i}, &v), 0) << ErrorName();
  EXPECT_TRUE(value_same(v, make_integer(3)));
}

TEST_F(DispatchTest, AccessorGenericFunctionMustBeCongruent) {
  MustDefclass("(defclass p () ((x :writer two)))");
  // A reader named like the two-parameter writer.
  EXPECT_EQ(Defclass("(defclass q () ((y :reader two)))"), -1);
  EXPECT_EQ(ErrorName(), "not-congtuent-lambda-list");
  // A reader named like an ordinary function replaces it with a generic function.
  Bind* b;
  ASSERT_EQ(find_or_create_bind(in, in->current_package, symbol_component(record_of<Symbol>(Sym("plain")), 0), &b), 0);
  bind_set(b, NS_FUNCTION, make_primitive(0));
  MustDefclass("(defclass r () ((z :reader plain)))");
  GenericFunction* g = GenericNamed("plain");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->parameter_count, 1u);
}

TEST_F(DispatchTest, RedefinedClassReplacesItsAccessorMethodInPlace) {
  MustDefclass("(defclass p () ((x :reader px)))");
  GenericFunction* g = GenericNamed("px");
  ASSERT_NE(g, nullptr);
  ASSERT_NE(g->primary, nullptr);
  Method* m = record_of<Method>(cons_car(g->primary));
  MustDefclass("(defclass p () ((y :reader px)))");
  EXPECT_EQ(list_length(cons_value(g->primary)), 1u);
  EXPECT_EQ(record_of<Method>(cons_car(g->primary)), m);
  // It now reads y, for instances of the new class.
  uint32_t i = NewInstance("p");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("y")), make_integer(4)), 0);
  Value v;
  ASSERT_EQ(Call("px", {i}, &v), 0) << ErrorName();
  EXPECT_TRUE(value_same(v, make_integer(4)));
}

TEST_F(DispatchTest, ArgumentCountIsChecked) {
  MustDefclass("(defclass p () ((x :reader px)))");
  uint32_t i = NewInstance("p");
  Value v;
  EXPECT_EQ(Call("px", {i, i}, &v), -1);
  EXPECT_EQ(ErrorName(), "arity-error");
  EXPECT_EQ(Call("px", {}, &v), -1);
  EXPECT_EQ(ErrorName(), "arity-error");
}

TEST_F(DispatchTest, SecondCallWithTheSameClassesHitsTheCache) {
  MustDefclass("(defclass p () ((x :reader px)))");
  MustDefclass("(defclass q (p) ())");
  GenericFunction* g = GenericNamed("px");
  uint32_t i = NewInstance("p"), j = NewInstance("q"), k = NewInstance("p");
  ASSERT_EQ(set_slot_value(in, At(k), record_of<Symbol>(Sym("x")), make_integer(1)), 0);
  ASSERT_EQ(set_slot_value(in, At(j), record_of<Symbol>(Sym("x")), make_integer(2)), 0);
  Value v;
  ASSERT_EQ(Call("px", {k}, &v), 0);
  EXPECT_EQ(CachedEntries(g), 1u);
  EXPECT_EQ(Call("px", {i}, &v), -1);  // same class: the cached entry runs, the slot is unbound
  ErrorName();
  EXPECT_EQ(CachedEntries(g), 1u);
  ASSERT_EQ(Call("px", {j}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(2)));
  EXPECT_EQ(CachedEntries(g), 2u);
}

// A call whose effective method is cached allocates nothing.
TEST_F(DispatchTest, CacheHitAllocatesNothing) {
  MustDefclass("(defclass p () ((x :accessor px)))");
  uint32_t i = NewInstance("p");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("x")), make_integer(1)), 0);
  GenericFunction* g = GenericNamed("px");
  uint32_t gd = Keep(generic_function_value(g));
  ASSERT_EQ(stack_push(in, At(i)), 0);
  ASSERT_EQ(call_generic_function(in, record_of<GenericFunction>(At(gd)), 1), 0);  // fills the cache
  stack_pop(in);
  const Heap* heap = in->heap;
  uint32_t words = heap->words_since_gc, free_words = heap->free_words;
  const FreeBlock* free_list = heap->free_list;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(stack_push(in, At(i)), 0);
    ASSERT_EQ(call_generic_function(in, record_of<GenericFunction>(At(gd)), 1), 0);
    EXPECT_TRUE(value_same(stack_top(in), make_integer(1)));
    stack_pop(in);
  }
  EXPECT_EQ(heap->words_since_gc, words);
  EXPECT_EQ(heap->free_words, free_words);
  EXPECT_EQ(heap->free_list, free_list);
}

// Redefining an intermediate class used to leave the effective method computed under the
// old superclasses in the cache.
TEST_F(DispatchTest, CacheEntryFromOlderClassDefinitionMisses) {
  MustDefclass("(defclass a () ((x :reader rx)))");
  MustDefclass("(defclass b () ((y :reader rx)))");
  MustDefclass("(defclass mid (a) ())");
  MustDefclass("(defclass leaf (mid) ())");
  uint32_t i = NewInstance("leaf");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("x")), make_integer(1)), 0);
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("y")), make_integer(2)), 0);
  Value v;
  ASSERT_EQ(Call("rx", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(1)));
  MustDefclass("(defclass mid (b) ())");
  ASSERT_EQ(Call("rx", {i}, &v), 0) << ErrorName();
  EXPECT_TRUE(value_same(v, make_integer(2)));
  EXPECT_EQ(CachedEntries(GenericNamed("rx")), 1u);  // the stale entry was dropped
}

// Specializers resolve in the current package, so an entry computed in one package
// must not serve a call made in another.
TEST_F(DispatchTest, CacheEntryFromAnotherPackageMisses) {
  MustDefclass("(defclass secret () ((x :reader sx)))");  // private to islisp
  GenericFunction* g = GenericNamed("sx");
  ASSERT_NE(g, nullptr);
  uint32_t gd = Keep(generic_function_value(g));
  uint32_t i = NewInstance("secret");
  ASSERT_EQ(set_slot_value(in, At(i), record_of<Symbol>(Sym("x")), make_integer(1)), 0);
  ASSERT_EQ(stack_push(in, At(i)), 0);
  ASSERT_EQ(call_generic_function(in, record_of<GenericFunction>(At(gd)), 1), 0);
  stack_pop(in);
  Package* home = in->current_package;
  ASSERT_EQ(set_current_package_from_symbol(in, record_of<Symbol>(Sym("elsewhere"))), 0);
  ASSERT_NE(in->current_package, home);
  ASSERT_EQ(stack_push(in, At(i)), 0);
  EXPECT_EQ(call_generic_function(in, record_of<GenericFunction>(At(gd)), 1), -1);
  EXPECT_EQ(ErrorName(), "no-applicable-method");
  current_package_set(in, home);
}

// A class name rebound to a foreign class makes the accessor method applicable to
// foreign objects of it; the method must refuse them rather than treat them as instances.
TEST_F(DispatchTest, SlotMethodOnForeignObjectSignalsDomainError) {
  MustDefclass("(defclass handle () ((x :reader hx :writer set-hx :boundp hx-p)))");
  auto* f = static_cast<ForeignClass*>(alloc_record(in, TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, false));
  uint32_t fd = Keep(make_heap_value(TAG_FOREIGN_CLASS, f));
  auto* o = static_cast<ForeignObject*>(alloc_record(in, TAG_FOREIGN_OBJECT, sizeof(ForeignObject), 0, false));
  o->size_words = heap_request_words(sizeof(ForeignObject));
  o->cls = record_of<ForeignClass>(At(fd));
  uint32_t od = Keep(make_heap_value(TAG_FOREIGN_OBJECT, o));
  Bind* b = find_bind(in->current_package, symbol_component(record_of<Symbol>(Sym("handle")), 0));
  ASSERT_NE(b, nullptr);
  bind_set(b, NS_CLASS, At(fd));
  uint32_t one = Keep(make_integer(1));
  Value v;
  auto refused = [&](const char* name, int status) {
    EXPECT_EQ(status, -1) << name;
    EXPECT_TRUE(value_same(ErrorExpectedClass(), standard_object_value())) << name;
    EXPECT_EQ(ErrorName(), "domain-error") << name;
  };
  refused("hx", Call("hx", {od}, &v));
  refused("set-hx", Call("set-hx", {one, od}, &v));
  refused("hx-p", Call("hx-p", {od}, &v));
  EXPECT_EQ(record_of<ForeignObject>(At(od))->pointer.get(), nullptr);
}

// ---- create and initialize-object ------------------------------------------------------

TEST_F(DispatchTest, CreateFillsSlotsFromInitargs) {
  MustDefclass("(defclass p () ((x :initarg x) (y :initarg y :initarg yy)))");
  int status;
  uint32_t i = Create("p", "(x 1 yy 2)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  ASSERT_EQ(At(i).tag, TAG_INSTANCE);
  EXPECT_TRUE(value_same(SlotOf(i, "x"), make_integer(1)));
  EXPECT_TRUE(value_same(SlotOf(i, "y"), make_integer(2)));
  // A final key without a value is ignored.
  uint32_t j = Create("p", "(x 3 y)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  EXPECT_TRUE(value_same(SlotOf(j, "x"), make_integer(3)));
  EXPECT_EQ(SlotOf(j, "y").tag, TAG_UNBOUND);
}

TEST_F(DispatchTest, SubclassSlotsAreInitialisedFirst) {
  MustDefclass("(defclass s1 () ((x :initarg a)))");
  MustDefclass("(defclass s2 (s1) ((x :initarg b)))");
  int status;
  uint32_t i = Create("s2", "(a 1 b 2)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  EXPECT_TRUE(value_same(SlotOf(i, "x"), make_integer(2)));
  uint32_t j = Create("s2", "(a 1)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  EXPECT_TRUE(value_same(SlotOf(j, "x"), make_integer(1)));
}

TEST_F(DispatchTest, CreateErrors) {
  MustDefclass("(defclass abstract-shape () () (:abstractp t))");
  MustDefclass("(defclass orphan (missing-parent) ((x :initarg x)))");
  int status;
  Create("abstract-shape", "()", &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ErrorName(), "abstract-class");
  Create("<integer>", "()", &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ErrorName(), "no-applicable-method");
  Create("orphan", "(x 1)", &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ErrorName(), "invalid-class");
  // Once the superclass exists, initialisation sees it.
  MustDefclass("(defclass missing-parent () ((y :initarg y)))");
  uint32_t i = Create("orphan", "(x 1 y 2)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  EXPECT_TRUE(value_same(SlotOf(i, "y"), make_integer(2)));
}

// Once create and initialize-object have their system methods cached, create makes the
// instance and its slot entries and nothing else: no list of the initargs.
TEST_F(DispatchTest, CreateOnSystemMethodsMakesNoInitargList) {
  MustDefclass("(defclass p () ((x :initarg x) (y :initarg y)))");
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;
  uint32_t cls = Keep(ClassNamed("p"));
  uint32_t x = Keep(Sym("x")), y = Keep(Sym("y"));
  uint32_t g = Keep(Lookup("create", NS_FUNCTION));
  auto create = [&] {
    uint32_t base = stack_depth(in);
    for (Value v : {At(cls), At(x), make_integer(1), At(y), make_integer(2)}) EXPECT_EQ(stack_push(in, v), 0);
    EXPECT_EQ(call_generic_function(in, record_of<GenericFunction>(At(g)), 5), 0) << ErrorName();
    EXPECT_EQ(stack_depth(in), base + 1);
    return base + 1;
  };
  create();  // fills both caches
  ASSERT_EQ(gc_collect(vm(), in), 0);
  uint32_t words = in->heap->words_since_gc;
  uint32_t i = create();
  // The instance record alone, its two values laid out in it.
  EXPECT_EQ(in->heap->words_since_gc - words, heap_block_words(instance_bytes(2)));
  EXPECT_TRUE(value_same(SlotOf(i, "x"), make_integer(1)));
  EXPECT_TRUE(value_same(SlotOf(i, "y"), make_integer(2)));
  vm()->gc_stress = stress;
}

// The probe create uses answers only for a cached entry made of that one system method.
TEST_F(DispatchTest, CachedLoneSystemMethodNeedsTheEntry) {
  MustDefclass("(defclass p () ((x :initarg x)))");
  GenericFunction* init = initialize_object_generic();
  uint32_t keep = Keep(generic_function_value(init));
  Value with_list[2] = {ClassNamed("p"), make_built_in_class(CLASS_CONS)};
  Value without[2] = {ClassNamed("p"), make_built_in_class(CLASS_NULL)};
  EXPECT_EQ(cached_lone_system_method(in, init, with_list, 2, SYSTEM_INITIALIZE_OBJECT), nullptr);
  int status;
  Create("p", "(x 1)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  EXPECT_NE(cached_lone_system_method(in, init, with_list, 2, SYSTEM_INITIALIZE_OBJECT), nullptr);
  EXPECT_EQ(cached_lone_system_method(in, init, with_list, 2, SYSTEM_CREATE), nullptr);
  EXPECT_EQ(cached_lone_system_method(in, init, without, 2, SYSTEM_INITIALIZE_OBJECT), nullptr);
  // A class definition makes every entry stale.
  MustDefclass("(defclass other () ())");
  EXPECT_EQ(cached_lone_system_method(in, record_of<GenericFunction>(At(keep)), with_list, 2,
                                      SYSTEM_INITIALIZE_OBJECT),
            nullptr);
}

// Collections at every allocation while effective methods, instances and slot lists
// are built: every record must be complete before the next allocation.
TEST_F(DispatchTest, RecordsSurviveCollectionsWhileTheyAreFilled) {
  vm()->gc_stress = true;
  MustDefclass("(defclass a () ((x :initarg x :accessor ax)))");
  MustDefclass("(defclass b (a) ((y :initarg y :accessor by)))");
  MustDefclass("(defclass c (b) ((z :initarg z :reader cz)))");
  int status;
  uint32_t i = Create("c", "(x 1 y 2 z 3)", &status);
  ASSERT_EQ(status, 0) << ErrorName();
  Value v;
  ASSERT_EQ(Call("ax", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(1)));
  ASSERT_EQ(Call("by", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(2)));
  ASSERT_EQ(Call("cz", {i}, &v), 0);
  EXPECT_TRUE(value_same(v, make_integer(3)));
  vm()->gc_stress = false;
}

TEST_F(DispatchTest, StartUpGenericFunctions) {
  struct Row {
    const char* name;
    uint32_t kind;
    bool rest;
  } rows[] = {{"create", SYSTEM_CREATE, true},
              {"initialize-object", SYSTEM_INITIALIZE_OBJECT, false},
              {"report-condition", SYSTEM_REPORT_CONDITION, false}};
  for (const Row& r : rows) {
    GenericFunction* g = GenericNamed(r.name);
    ASSERT_NE(g, nullptr) << r.name;
    EXPECT_EQ(g->parameter_count, 2u);
    EXPECT_EQ((g->header & GF_REST) != 0, r.rest);
    EXPECT_NE(g->header & GF_STANDARD, 0u);
    ASSERT_NE(g->primary, nullptr);
    Method* m = record_of<Method>(cons_car(g->primary));
    EXPECT_NE(m->header & METHOD_SYSTEM, 0u);
    EXPECT_EQ(m->body, r.kind);
  }
  EXPECT_EQ(initialize_object_generic(), GenericNamed("initialize-object"));
  EXPECT_TRUE(value_same(ClassNamed("<standard-object>"), standard_object_value()));
}

}  // namespace
}  // namespace vorn
