// Calling linked procedures: the argument count, conversion by declared class, the words
// the procedure receives, its result, and what the call protocol restores afterwards.
#include "ffi/calls.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/class_bits.h"
#include "ffi/ffi_test_support.h"
#include "ffi/foreign.h"
#include "host/reference.h"
#include "types/closure.h"
#include "types/string.h"

extern "C" VniRef VNI_CDECL bit_and(VniEnv* env, VniRef a, VniRef b);
extern "C" VniRef VNI_CDECL in_package_test(VniEnv* env, VniRef value);

namespace vorn {
namespace {

const std::string kLibrary = VORN_FFI_TEST_LIBRARY;

// The test library's own record of its last call.
struct TestLibrary {
  void* handle = dlopen(kLibrary.c_str(), RTLD_NOW);
  uintptr_t* words = static_cast<uintptr_t*>(dlsym(handle, "testlib_words"));
  int32_t* calls = static_cast<int32_t*>(dlsym(handle, "testlib_calls"));
  VniEnv** env = static_cast<VniEnv**>(dlsym(handle, "testlib_env"));
  ~TestLibrary() { dlclose(handle); }
};

class CallTest : public FfiTest {
 protected:
  // Links the procedure with the parameter list text; pushes the LibraryFunction and
  // returns its depth.
  uint32_t link(const std::string& parameters, const char* procedure, bool is_void = false) {
    std::string form = "(deflink f " + parameters + " \"" + kLibrary + "\" \"" + procedure + "\"" +
                       (is_void ? " :void)" : ")");
    uint32_t d = push_read(form.c_str());
    Value name;
    EXPECT_EQ(execute_deflink(in, at(d), &name), 0) << form << ": " << pending_error();
    Value fn = UNBOUND_VALUE;
    EXPECT_EQ(lookup_in_current_package(in, name, NS_FUNCTION, &fn), 0);
    stack_set_depth(in, d - 1);
    EXPECT_EQ(stack_push(in, fn), 0);
    return stack_depth(in);
  }
  // Pushes the arguments (read from text when strings, else as given), calls, and
  // returns the status; *result is the value left in their place.
  int call(uint32_t f, const std::vector<Value>& arguments, Value* result = nullptr) {
    uint32_t depth = stack_depth(in);
    for (Value a : arguments) EXPECT_EQ(stack_push(in, a), 0);
    int status = call_library_function(in, linked_at(in, f), uint32_t(arguments.size()));
    if (status == 0) {
      EXPECT_EQ(stack_depth(in), depth + 1) << "the result replaces the arguments";
      if (result) *result = stack_top(in);
    }
    stack_set_depth(in, depth);
    return status;
  }
  TestLibrary lib;
};

TEST_F(CallTest, ZeroParametersReceiveTheEnvAlone) {
  uint32_t f = link("()", "testlib_zero");
  Value r;
  ASSERT_EQ(call(f, {}, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, make_integer(7)));
  EXPECT_EQ(*lib.env, in->vni_env);
  int32_t calls = *lib.calls;
  EXPECT_EQ(call(f, {make_integer(1)}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_ARITY_ERROR));
  EXPECT_EQ(*lib.calls, calls);
}

TEST_F(CallTest, TwentyParametersArriveInDeclarationOrder) {
  std::string params = "(";
  for (int k = 0; k < 20; ++k) params += " (p" + std::to_string(k) + " <integer>)";
  params += ")";
  std::vector<Value> arguments;
  uint32_t expected = 0;
  for (int k = 0; k < 20; ++k) {
    arguments.push_back(make_integer(1001 + 17 * k));
    expected += uint32_t(k + 1) * uint32_t(1001 + 17 * k);
  }
  uint32_t f = link(params, "testlib_twenty");
  Value r;
  ASSERT_EQ(call(f, arguments, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, make_integer(int32_t(expected))));
  for (int k = 0; k < 20; ++k) EXPECT_EQ(lib.words[k], uintptr_t(1001 + 17 * k)) << k;

  uint32_t g = link(params, "testlib_twenty_void", /*is_void=*/true);
  std::reverse(arguments.begin(), arguments.end());
  ASSERT_EQ(call(g, arguments, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, NIL_VALUE)) << "a :void procedure yields nil whatever it returns";
  for (int k = 0; k < 20; ++k) EXPECT_EQ(lib.words[k], uintptr_t(1001 + 17 * (19 - k))) << k;
  EXPECT_EQ(call(g, std::vector<Value>(19, make_integer(0))), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_ARITY_ERROR));
}

TEST_F(CallTest, IntegerParameterRejectsAFloatBeforeTheProcedureRuns) {
  uint32_t f = link("((a <integer>) (b <integer>))", "testlib_two_words");
  int32_t calls = *lib.calls;
  EXPECT_EQ(call(f, {make_integer(1), make_float(1.0f)}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  Condition* c = record_of<Condition>(exit_get(in));
  EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(CLASS_INTEGER)));
  EXPECT_TRUE(value_same(c->slot_b, make_float(1.0f)));
  EXPECT_EQ(*lib.calls, calls);
}

TEST_F(CallTest, ThirdOfFiveFailingItsConversionKeepsTheProcedureFromRunning) {
  uint32_t f = link("(a b (c <string>) d e)", "testlib_five");
  int32_t calls = *lib.calls;
  uint32_t frames_before = list_length(in->local_ref_frames);
  EXPECT_EQ(call(f, {make_integer(1), make_integer(2), make_integer(3), make_integer(4), make_integer(5)}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  EXPECT_EQ(*lib.calls, calls);
  EXPECT_EQ(list_length(in->local_ref_frames), frames_before) << "the call's frame is popped either way";
}

// Each declared class gives its own word: the integer, the float's bits, the address of
// the string's bytes, the foreign pointer; every other class a reference, unchecked.
TEST_F(CallTest, ArgumentsConvertByTheirDeclaredClass) {
  Value r;
  uint32_t f = link("((a <float>) (b <integer>))", "testlib_float_integer");
  ASSERT_EQ(call(f, {make_float(1.5f), make_integer(-3)}, &r), 0) << pending_error();
  EXPECT_EQ(lib.words[0], make_float(1.5f).payload);
  EXPECT_EQ(lib.words[1], uint32_t(-3));
  EXPECT_TRUE(value_same(r, make_integer(-3)));

  uint32_t s = link("((text <string>))", "testlib_strlen");
  uint32_t d = push_read("\"twelve bytes\"");
  ASSERT_EQ(call(s, {at(d)}, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, make_integer(12)));

  // A native pointer with every high bit set arrives whole (64 bits on x86-64).
  const uintptr_t pointer = ~uintptr_t(0) - 0xEDCB;
  Value object;
  ASSERT_EQ(make_foreign_object(in, reinterpret_cast<void*>(pointer), nullptr, nullptr, &object), 0);
  ASSERT_EQ(stack_push(in, object), 0);
  uint32_t p = link("((o <foreign-object>) (b <integer>))", "testlib_pointer_integer");
  ASSERT_EQ(call(p, {object, make_integer(-7)}, &r), 0) << pending_error();
  EXPECT_EQ(lib.words[0], pointer);
  EXPECT_TRUE(value_same(r, make_integer(-7)));
  EXPECT_EQ(call(p, {make_integer(5), make_integer(0)}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  exit_clear(in);

  // <number> is not one of the four converting classes: a string passes by reference.
  uint32_t n = link("((a <number>) b)", "testlib_first");
  ASSERT_EQ(call(n, {at(d), make_integer(0)}, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, at(d)));
}

TEST_F(CallTest, UnboundDeclaredClassIsAnUndefinedEntity) {
  uint32_t f = link("((a <no-such-class>) b)", "testlib_first");
  EXPECT_EQ(call(f, {make_integer(1), make_integer(2)}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
}

TEST_F(CallTest, NullReferenceResultIsNil) {
  uint32_t f = link("()", "testlib_null");
  Value r = make_integer(1);
  ASSERT_EQ(call(f, {}, &r), 0);
  EXPECT_TRUE(value_same(r, NIL_VALUE));
}

// The rest parameter counts as one of the declared parameters: with (a :rest r) one
// argument is required and the surplus arrives as one list.
TEST_F(CallTest, RestParameterCountsOneRequiredLess) {
  uint32_t second = link("(a :rest r)", "testlib_second");
  uint32_t first = link("(a :rest r)", "testlib_first");
  Value r;
  ASSERT_EQ(call(second, {make_integer(1)}, &r), 0) << pending_error();
  EXPECT_TRUE(value_same(r, NIL_VALUE));
  ASSERT_EQ(call(second, {make_integer(1), make_integer(2), make_integer(3)}, &r), 0) << pending_error();
  ASSERT_EQ(list_length(r), 2u);
  EXPECT_TRUE(value_same(car(r), make_integer(2)));
  EXPECT_TRUE(value_same(car(cdr(r)), make_integer(3)));
  ASSERT_EQ(call(first, {make_integer(1), make_integer(2), make_integer(3)}, &r), 0);
  EXPECT_TRUE(value_same(r, make_integer(1)));
  EXPECT_EQ(call(second, {}), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_ARITY_ERROR));
}

// ---- the protocol around the call, with procedures of this program ------------------------

LibraryFunction* probed_function;
bool probed_function_marked;

extern "C" VniRef VNI_CDECL collect_during_call(VniEnv* env) {
  Interp* in = interp_of(env);
  interp_enter_lisp(in);
  EXPECT_EQ(gc_collect(in->vm, in), 0);
  probed_function_marked = is_marked(in, probed_function);
  interp_leave_lisp(in);
  return nullptr;
}

// Nothing but the call itself holds the record here; a collection during the call must
// still find it, or a redefinition of its name could unload the running code.
TEST_F(CallTest, LibraryFunctionKeptAliveDuringItsCall) {
  uint32_t d = push_linked(in, reinterpret_cast<void*>(&collect_during_call), {});
  probed_function = linked_at(in, d);
  stack_set_depth(in, d - 1);
  probed_function_marked = false;
  ASSERT_EQ(call_library_function(in, probed_function, 0), 0) << pending_error();
  EXPECT_TRUE(probed_function_marked);
}

extern "C" VniRef VNI_CDECL raise_interrupt_during_call(VniEnv*) {
  interrupt_flag_raise();
  return nullptr;
}

// An interrupt that arrives while native code runs ends the call, and the flag is consumed
// there: it must not be left set to fail some later call.
TEST_F(CallTest, InterruptDuringNativeCallIsConsumed) {
  uint32_t d = push_linked(in, reinterpret_cast<void*>(&raise_interrupt_during_call), {});
  EXPECT_EQ(call_library_function(in, linked_at(in, d), 0), -1);
  EXPECT_TRUE(exit_is_interrupt(in));
  EXPECT_FALSE(interrupt_flag_get());
  interrupt_flag_clear();
}

Value probe_tag;
bool probe_clear;

extern "C" VniRef VNI_CDECL throw_during_call(VniEnv* env) {
  Interp* in = interp_of(env);
  interp_enter_lisp(in);
  ReferenceBox* tag;
  EXPECT_EQ(make_local_ref(in, probe_tag, &tag), 0);
  interp_leave_lisp(in);
  env->functions->throw_to(env, reinterpret_cast<VniRef>(tag), env->functions->new_integer(env, 5));
  if (probe_clear) env->functions->exception_clear(env);
  return nullptr;
}

// throw_to cuts the catch list at once; when the native code then clears the exception,
// the call returns normally and the cut must be undone.
TEST_F(CallTest, CatchListRestoredWhenANativeThrowIsCleared) {
  Symbol* tag;
  ASSERT_EQ(intern_symbol_text(in, "probe-tag", false, &tag), 0);
  probe_tag = symbol_value(tag);
  ASSERT_EQ(stack_push(in, probe_tag), 0);
  ASSERT_EQ(catch_push(in, probe_tag), 0);
  Value catch_list = in->catch_list;
  uint32_t d = push_linked(in, reinterpret_cast<void*>(&throw_during_call), {});

  probe_clear = true;
  ASSERT_EQ(call_library_function(in, linked_at(in, d), 0), 0) << pending_error();
  EXPECT_TRUE(value_same(in->catch_list, catch_list));

  probe_clear = false;
  stack_set_depth(in, d);
  EXPECT_EQ(call_library_function(in, linked_at(in, d), 0), -1);
  EXPECT_TRUE(value_same(exit_get(in), probe_tag)) << "the throw proceeds in Lisp";
  EXPECT_TRUE(value_same(thrown_value_get(in), make_integer(5)));
  exit_clear(in);
  in->catch_list = NIL_VALUE;
}

// An error raised through the table stops at the native boundary while the procedure
// runs; once the boundary is gone it must reach the handlers around the Lisp call (here
// an ignore-errors boundary), not bypass them.
TEST_F(CallTest, ErrorsOfANativeCallReachLispHandlers) {
  uint32_t d = push_linked(in, reinterpret_cast<void*>(&bit_and), {ANY, ANY});
  Symbol* s;
  ASSERT_EQ(intern_symbol_text(in, "not-an-integer", false, &s), 0);
  ASSERT_EQ(stack_push(in, symbol_value(s)), 0);
  uint32_t sym = stack_depth(in);

  ASSERT_EQ(stack_push(in, at(sym)), 0);
  ASSERT_EQ(stack_push(in, make_integer(1)), 0);
  EXPECT_EQ(call_library_function(in, linked_at(in, d), 2), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << "no handler: the condition itself";
  exit_clear(in);

  Value handlers = in->handler_list;
  ASSERT_EQ(handler_push_marker(in, 2), 0);
  stack_set_depth(in, sym);
  ASSERT_EQ(stack_push(in, at(sym)), 0);
  ASSERT_EQ(stack_push(in, make_integer(1)), 0);
  EXPECT_EQ(call_library_function(in, linked_at(in, d), 2), -1);
  EXPECT_TRUE(exit_is_ignore_errors(in)) << pending_error();
  in->handler_list = handlers;
  exit_clear(in);

  stack_set_depth(in, sym);
  ASSERT_EQ(stack_push(in, make_integer(12)), 0);
  ASSERT_EQ(stack_push(in, make_integer(10)), 0);
  ASSERT_EQ(call_library_function(in, linked_at(in, d), 2), 0) << pending_error();
  EXPECT_TRUE(value_same(stack_top(in), make_integer(8)));
  EXPECT_TRUE(value_same(in->handler_list, handlers)) << "the boundary is gone";
}

Bind* bind_in(Interp* in, Package* p, const char* name) {
  StringObject* s;
  EXPECT_EQ(intern_string(in, name, &s), 0);
  return find_bind(p, s);
}

// in_package_test switches to "system" and sets dummy there; the switch outlasts a :void
// call (the calling Lisp function restores the package when it returns) but not a call
// whose result is used, which restores it itself.
TEST_F(CallTest, NativePackageSwitchAndTheNamesItBinds) {
  Package* islisp = current_package_get(in);
  ASSERT_EQ(islisp, islisp_package());
  // As if called from a Lisp function defined in islisp: names the native code gives
  // are still looked up in the package it switched to.
  auto* caller = static_cast<Closure*>(alloc_record(in, TAG_FUNCTION, sizeof(Closure)));
  ASSERT_NE(caller, nullptr);
  caller->package = islisp;
  caller->name = NIL_VALUE;
  ASSERT_EQ(stack_push(in, make_heap_value(TAG_FUNCTION, caller)), 0);
  in->current_closure = caller;
  uint32_t v = push_linked(in, reinterpret_cast<void*>(&in_package_test), {ANY}, LIBFN_VOID);
  ASSERT_EQ(stack_push(in, make_integer(42)), 0);
  ASSERT_EQ(call_library_function(in, linked_at(in, v), 1), 0) << pending_error();
  EXPECT_TRUE(value_same(stack_top(in), NIL_VALUE));
  EXPECT_EQ(current_package_get(in), system_package());
  Bind* dummy = bind_in(in, system_package(), "dummy");
  ASSERT_NE(dummy, nullptr);
  EXPECT_TRUE(value_same(bind_get(dummy, NS_VARIABLE), make_integer(42)));
  Bind* wrong = bind_in(in, islisp, "dummy");
  EXPECT_TRUE(wrong == nullptr || bind_get(wrong, NS_VARIABLE).tag == TAG_UNBOUND);

  current_package_set(in, islisp);
  stack_set_depth(in, v);
  uint32_t w = push_linked(in, reinterpret_cast<void*>(&in_package_test), {ANY});
  ASSERT_EQ(stack_push(in, make_integer(43)), 0);
  ASSERT_EQ(call_library_function(in, linked_at(in, w), 1), 0) << pending_error();
  EXPECT_EQ(current_package_get(in), islisp);
  EXPECT_TRUE(value_same(bind_get(dummy, NS_VARIABLE), make_integer(43)));
  in->current_closure = nullptr;
}

TEST(NativeCallTable, OneRoutinePerCountAndSeries) {
  for (uint32_t row = 0; row < NATIVE_CALL_ROUTINES; ++row) EXPECT_NE(native_call_table[row], nullptr);
  for (uint32_t a = 0; a < NATIVE_CALL_ROUTINES; ++a)
    for (uint32_t b = a + 1; b < NATIVE_CALL_ROUTINES; ++b) EXPECT_NE(native_call_table[a], native_call_table[b]);
}

}  // namespace
}  // namespace vorn
