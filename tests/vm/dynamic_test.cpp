// Dynamic bindings through real code: the per-context slot array (growth while bindings
// are active, what the collector must keep), the list used once the VM's slots have run
// out, slots given for another context, and the native table's view of the bindings.
#include <string>

#include "core/heap.h"
#include "types/intern.h"
#include "vm/dynamic.h"
#include "vm/eval_support.h"

namespace vorn {
namespace {

class DynamicTest : public test::EvalTest {
 protected:
  // True when no slot of this context holds a binding and its list is empty.
  bool NothingBound() const {
    for (uint32_t i = 0; i < in->dynamic_slot_count; ++i)
      if (in->dynamic_slots[i].tag != TAG_UNBOUND) return false;
    return value_is_nil(in->dynamic_bindings);
  }
};

struct Case {
  const char* form;
  const char* value;
};

// The forms every storage of a binding must get right: shadowing at depth, a name bound
// twice in one form, assignment of the innermost binding only, and undoing by each exit.
const Case binding_cases[] = {
    {"(dynamic-let ((d 1)) (list (dynamic-let ((d 2)) (dynamic d)) (dynamic d)))", "(2 1)"},
    {"(dynamic-let ((d 1)) (list (dynamic-let ((d 2) (d 3)) (dynamic d)) (dynamic d)))", "(3 1)"},
    {"(dynamic-let ((d 1)) (list (dynamic-let ((d 2)) (set-dynamic 5 d) (dynamic d)) (dynamic d)))", "(5 1)"},
    {"(dynamic-let ((d 1) (e 2)) (dynamic-let ((e 3)) (list (dynamic d) (dynamic e))))", "(1 3)"},
    {"(dynamic-let ((d 1)) (list (catch 'x (dynamic-let ((d 2)) (throw 'x (dynamic d)))) (dynamic d)))", "(2 1)"},
    {"(dynamic-let ((d 1)) (list (ignore-errors (dynamic-let ((d 2)) (car 1))) (dynamic d)))", "(nil 1)"},
    {"(dynamic-let ((d 1)) (let ((n 0)) (tagbody top (dynamic-let ((d n)) (setq n (+ n 1)) (if (< n 3) (go top))))"
     " (list n (dynamic d))))",
     "(3 1)"},
    {"(dynamic-let ((d 0)) (funcall (lambda (f) (funcall f f 200)) (lambda (f n) (if (= n 0) (dynamic d)"
     " (dynamic-let ((d (+ (dynamic d) 1))) (funcall f f (- n 1)))))))",
     "200"},
    {"(dynamic-let ((d 1)) (list (dynamic-let ((a1 1) (a2 2) (a3 3) (a4 4) (a5 5) (a6 6) (a7 7) (a8 8) (d 9) (a1 10))"
     " (list (dynamic a1) (dynamic a8) (dynamic d))) (dynamic d) (catch 'x (dynamic-let ((a1 1) (a2 2) (a3 3) (a4 4)"
     " (a5 5) (a6 6) (a7 7) (a8 8) (d 9)) (throw 'x (dynamic d)))) (dynamic d)))",
     "((10 8 9) 1 9 1)"},
    {"(dynamic d)", "error: undefined-entity"},
    {"(set-dynamic 1 d)", "error: undefined-entity"},
};

TEST_F(DynamicTest, BindingsInTheSlotArray) {
  for (const Case& c : binding_cases) {
    EXPECT_EQ(Eval(c.form), c.value) << c.form;
    EXPECT_TRUE(NothingBound()) << c.form;
  }
  EXPECT_NE(BindOf("d")->dynamic_slot, 0u);
  EXPECT_NE(BindOf("d")->dynamic_slot, DYNAMIC_NO_SLOT);
}

// Once the VM has given all its slots, a newly bound name keeps working through the
// context's list, also beside names that have slots, in one and the same form.
TEST_F(DynamicTest, NamesBoundAfterTheSlotsRunOutUseTheList) {
  EXPECT_EQ(Eval("(dynamic-let ((s 1)) (dynamic s))"), "1");
  in->vm->dynamic_slot_limit = in->vm->dynamic_slots_given;
  for (const Case& c : binding_cases) {
    EXPECT_EQ(Eval(c.form), c.value) << c.form;
    EXPECT_TRUE(NothingBound()) << c.form;
  }
  EXPECT_EQ(BindOf("d")->dynamic_slot, DYNAMIC_NO_SLOT);
  EXPECT_EQ(Eval("(dynamic-let ((s 1) (d 2)) (dynamic-let ((d 3) (s 4)) (set-dynamic 5 s)"
                 " (list (dynamic s) (dynamic d))))"),
            "(5 3)");
  EXPECT_EQ(Eval("(dynamic-let ((s 1) (d 2)) (list (catch 'x (dynamic-let ((d 3) (s 4)) (throw 'x 0)))"
                 " (dynamic s) (dynamic d)))"),
            "(0 1 2)");
  EXPECT_TRUE(NothingBound());
  EXPECT_NE(BindOf("s")->dynamic_slot, DYNAMIC_NO_SLOT);
}

// Binding more names than the array holds makes it grow (it moves) while outer bindings
// are active: they and the values they shadow must come through.
TEST_F(DynamicTest, ArrayGrowsUnderActiveBindings) {
  std::string form = "(dynamic-let ((outer 'a)) (list (dynamic-let ((outer 'b))";
  const int names = 3 * int(DYNAMIC_INITIAL_SLOTS);
  for (int i = 0; i < names; ++i) form += " (dynamic-let ((g" + std::to_string(i) + " " + std::to_string(i) + "))";
  form += " (list (dynamic outer) (dynamic g0) (dynamic g" + std::to_string(names - 1) + "))";
  for (int i = 0; i < names; ++i) form += ")";
  form += ") (dynamic outer)))";
  EXPECT_EQ(Eval(form.c_str()), "((b 0 " + std::to_string(names - 1) + ") a)");
  EXPECT_GT(in->dynamic_slot_count, uint32_t(names));
  EXPECT_TRUE(NothingBound());
}

// A slot far beyond the array is reached in one step of growth.
TEST_F(DynamicTest, ArrayGrowsToAFarSlot) {
  in->vm->dynamic_slots_given = 5000;
  EXPECT_EQ(Eval("(dynamic-let ((far 1)) (list (dynamic far) (set-dynamic 2 far) (dynamic far)))"), "(1 2 2)");
  EXPECT_EQ(BindOf("far")->dynamic_slot, 5000u);
  EXPECT_GT(in->dynamic_slot_count, 5000u);
  EXPECT_TRUE(NothingBound());
}

// A binding whose slot the array cannot grow to fails with storage-exhausted before
// anything of its form is bound, also a variable before it that has its slot.
TEST_F(DynamicTest, ArrayThatCannotGrowBindsNothing) {
  EXPECT_EQ(Eval("(dynamic-let ((ok 1)) (dynamic ok))"), "1");
  in->vm->dynamic_slot_limit = 0xFFFFFFF0u;
  in->vm->dynamic_slots_given = 0x40000000u;
  EXPECT_EQ(Eval("(dynamic-let ((ok 2) (huge 3)) (dynamic ok))"), "error: storage-exhausted");
  EXPECT_TRUE(NothingBound());
  // Inside another binding, which the failed one leaves innermost for its undoing.
  EXPECT_EQ(Eval("(dynamic-let ((ok 5)) (list (dynamic-let ((ok 6) (huge 3)) 0) (dynamic ok)))"),
            "error: storage-exhausted");
  EXPECT_TRUE(NothingBound());
  EXPECT_EQ(in->dynamic_let_base, 0u);
  EXPECT_EQ(Eval("(dynamic ok)"), "error: undefined-entity");
  EXPECT_EQ(Eval("(dynamic-let ((ok 4)) (dynamic ok))"), "4");
}

int VORN_STDCALL VORN_REALIGN collect_and_churn(Interp* in) {
  if (gc_collect(in->vm, in) != 0) return -1;
  // Reuses what the collection freed, so a value it missed is overwritten.
  for (int i = 0; i < 3000; ++i) {
    Value cell;
    if (make_cons(in, make_integer(i), NIL_VALUE, &cell) != 0) return -1;
  }
  return stack_push(in, NIL_VALUE);
}

// A bound value that only the slot array holds, and a shadowed one that only the value
// stack holds, survive collections; so does a value in a list entry.
TEST_F(DynamicTest, CollectorKeepsBoundAndShadowedValues) {
  Probe("collect-and-churn", collect_and_churn);
  const char* form =
      "(dynamic-let ((v (list 1 2))) (list (dynamic-let ((v (list 3 4))) (collect-and-churn) (dynamic v))"
      " (progn (collect-and-churn) (dynamic v))))";
  EXPECT_EQ(Eval(form), "((3 4) (1 2))");
  in->vm->dynamic_slot_limit = in->vm->dynamic_slots_given;
  EXPECT_EQ(Eval("(dynamic-let ((w (list 5 6))) (collect-and-churn) (dynamic w))"), "(5 6)");
  EXPECT_EQ(BindOf("w")->dynamic_slot, DYNAMIC_NO_SLOT);
}

Interp* other_context = nullptr;

// Pushes the list (mine theirs) of what this and the other context read for far.
int VORN_STDCALL VORN_REALIGN views_of_far(Interp* in) {
  BindList* list;
  Symbol* s;
  if (intern_symbol_text(in, "far", false, &s) != 0 || resolve_symbol(in, in->current_package, s, &list) != 0)
    return -1;
  Bind* b = record_of<Bind>(cons_car(list->resolution));
  // The other context's array does not reach this slot: an assignment there is global.
  dynamic_set_value(other_context, b, make_integer(300));
  Value theirs, views;
  if (make_cons(in, dynamic_value(other_context, b), NIL_VALUE, &theirs) != 0 ||
      make_cons(in, dynamic_value(in, b), theirs, &views) != 0)
    return -1;
  return stack_push(in, views);
}

// A slot given for one context's binding lies beyond another context's array: that
// context reads and assigns the global value.
TEST_F(DynamicTest, SlotBeyondAnotherContextsArray) {
  VniEnv* env = vm_->operations->attach_context(vm_);
  ASSERT_NE(env, nullptr);
  other_context = env_interp(env);
  in->vm->dynamic_slots_given = 5000;
  BindOf("far")->values[NS_DYNAMIC] = make_integer(100);
  Probe("views-of-far", views_of_far);
  EXPECT_EQ(Eval("(dynamic-let ((far 1)) (views-of-far))"), "(1 300)");
  EXPECT_EQ(Eval("(dynamic far)"), "300");
  EXPECT_LE(other_context->dynamic_slot_count, 5000u);
  vm_->operations->detach_context(vm_, env);
  other_context = nullptr;
}

// Reads d through the native table, pushes it, and assigns ten times it.
int VORN_STDCALL VORN_REALIGN native_scale_d(Interp* in) {
  VniEnv* env = in->vni_env;
  const VniFunctions* vni = env->functions;
  VniRef d = vni->get_dynamic(env, "d");
  if (d == nullptr) return -1;
  int32_t n = vni->get_integer(env, d);
  vni->set_dynamic(env, "d", vni->new_integer(env, n * 10));
  if (exit_pending(in)) return -1;
  return stack_push(in, make_integer(n));
}

// Native code sees and assigns the innermost binding of its context, in a slot or in
// the list alike; the global value stays as it was.
class NativeDynamicTest : public DynamicTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NativeDynamicTest, NativeTableUsesTheContextsBindings) {
  if (GetParam()) in->vm->dynamic_slot_limit = in->vm->dynamic_slots_given;
  Probe("native-scale-d", native_scale_d);
  BindOf("d")->values[NS_DYNAMIC] = make_integer(7);
  const char* form = "(dynamic-let ((d 2)) (list (dynamic-let ((d 3)) (list (native-scale-d) (dynamic d))) (dynamic d)))";
  EXPECT_EQ(Eval(form), "((3 30) 2)");
  EXPECT_EQ(Eval("(list (native-scale-d) (dynamic d))"), "(7 70)");
  EXPECT_EQ(BindOf("d")->dynamic_slot == DYNAMIC_NO_SLOT, GetParam());
  EXPECT_TRUE(NothingBound());
}

INSTANTIATE_TEST_SUITE_P(SlotOrList, NativeDynamicTest, ::testing::Bool());

}  // namespace
}  // namespace vorn
