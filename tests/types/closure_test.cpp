// Environments, closures and local functions: variable indexes along a chain, the
// one-variable frame, the size limit, and call-closure's depth limit and package
// switching, with closures whose code is written by hand.
#include "compiler/emit.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/startup.h"
#include "test_support.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/typeops.h"
#include "types/symbol.h"
#include "vm/call.h"

namespace vorn {
namespace {

class ClosureTest : public InterpTest {
 protected:
  // A function of no parameters whose code is one guarded call of handler.
  Closure* HandMade(int(VORN_STDCALL * handler)(Interp*), Package* package) {
    Closure* c = nullptr;
    EXPECT_EQ(make_closure(in, nullptr, 19, 1, package, &c), 0);
    EXPECT_EQ(stack_push(in, closure_value(c)), 0);  // kept for the test's duration
    Emitter e(in, c);
    e.byte(0x50);
    e.args();
    e.call(reinterpret_cast<const void*>(handler));
    e.check();
    e.ret();
    EXPECT_TRUE(e.ok());
    return c;
  }
};

TEST_F(ClosureTest, IndexesRunOutwardThroughTheChain) {
  Environment *outer, *middle, *inner;
  ASSERT_EQ(make_environment(in, 3, nullptr, &outer), 0);
  ASSERT_EQ(stack_push(in, environment_value(outer)), 0);
  ASSERT_EQ(make_environment(in, 1, outer, &middle), 0);
  ASSERT_EQ(stack_push(in, environment_value(middle)), 0);
  ASSERT_EQ(make_environment(in, 2, middle, &inner), 0);
  ASSERT_EQ(stack_push(in, environment_value(inner)), 0);
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(environment_set(in, inner, i, make_integer(int32_t(10 + i))), 0);
  EXPECT_EQ(integer_of(environment_variable(outer, 0)), 13) << "index 3 is the outermost frame's variable 0";
  EXPECT_EQ(integer_of(environment_variable(middle, 0)), 12);
  Value v;
  ASSERT_EQ(environment_get(in, inner, 5, &v), 0);
  EXPECT_EQ(integer_of(v), 15);
  EXPECT_NE(environment_get(in, inner, 6, &v), 0);
  EXPECT_TRUE(value_same(in->exit_state, prepared_condition_system_error()));
  exit_clear(in);
  EXPECT_NE(environment_set(in, inner, 6, NIL_VALUE), 0);
  exit_clear(in);
  // New variables are unbound.
  Environment* fresh;
  ASSERT_EQ(make_environment(in, 4, nullptr, &fresh), 0);
  EXPECT_TRUE(value_is_unbound(environment_variable(fresh, 3)));
}

TEST_F(ClosureTest, OneVariableFrameKeepsAnyValueAcrossCollections) {
  Environment* e;
  ASSERT_EQ(make_environment(in, 1, nullptr, &e), 0);
  ASSERT_EQ(stack_push(in, environment_value(e)), 0);
  EXPECT_EQ(size_in_words(e), 3u);
  const Value immediates[] = {make_integer(-5), make_float(2.5f), make_character('z'), NIL_VALUE, UNBOUND_VALUE};
  for (Value x : immediates) {
    environment_set_variable(e, 0, x);
    EXPECT_TRUE(value_same(environment_variable(e, 0), x));
  }
  Value cell;
  ASSERT_EQ(make_cons(in, make_integer(1), make_integer(2), &cell), 0);
  environment_set_variable(e, 0, cell);
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  // Allocations after the collection would reuse the cons if it had been reclaimed.
  for (int i = 0; i < 100; ++i) {
    Value junk;
    ASSERT_EQ(make_cons(in, make_integer(-1), make_integer(-1), &junk), 0);
  }
  Value kept = environment_variable(e, 0);
  ASSERT_EQ(kept.tag, TAG_CONS);
  EXPECT_EQ(integer_of(car(kept)), 1);
  EXPECT_EQ(integer_of(cdr(kept)), 2);
}

TEST_F(ClosureTest, EnvironmentsHoldAtMost255Variables) {
  Environment* e;
  EXPECT_EQ(make_environment(in, 255, nullptr, &e), 0);
  EXPECT_EQ(environment_count(e), 255u);
  EXPECT_NE(make_environment(in, 256, nullptr, &e), 0);
  exit_clear(in);
}

Package* seen_package = nullptr;
int VORN_STDCALL VORN_REALIGN note_package(Interp* in) {
  seen_package = in->current_package;
  return stack_push(in, NIL_VALUE);
}
int VORN_STDCALL VORN_REALIGN note_package_and_fail(Interp* in) {
  seen_package = in->current_package;
  return signal_error(in, ERR_CONTROL_ERROR);
}

// A closure runs in the package it was compiled in, and the caller's package is back
// afterwards, whether the call succeeded or failed.
TEST_F(ClosureTest, CallRunsInTheClosuresPackage) {
  Package* p = system_package();
  Package* q = islisp_package();
  ASSERT_NE(p, q);
  in->current_package = q;
  for (auto handler : {note_package, note_package_and_fail}) {
    Closure* c = HandMade(handler, p);
    seen_package = nullptr;
    Value v;
    int status = call_closure(in, c, nullptr, &v);
    EXPECT_EQ(status != 0, handler == note_package_and_fail);
    EXPECT_EQ(seen_package, p);
    EXPECT_EQ(in->current_package, q);
    EXPECT_EQ(in->current_closure, nullptr);
    EXPECT_EQ(in->call_depth, 0u);
    exit_clear(in);
  }
}

// The nesting limit is the context's floor on the machine stack: a call whose frame
// would lie below it is stack-overflow, with nothing installed or counted.
TEST_F(ClosureTest, CallBelowTheStackFloorIsStackOverflow) {
  Closure* c = HandMade(note_package, in->current_package);
  Value v;
  uintptr_t floor = in->native_floor;
  in->native_floor = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 64 * 1024;
  EXPECT_EQ(call_closure(in, c, nullptr, &v), 0) << "a call well above the floor";
  in->native_floor = UINTPTR_MAX;
  EXPECT_NE(call_closure(in, c, nullptr, &v), 0);
  EXPECT_TRUE(value_same(in->exit_state, prepared_condition_stack_overflow()));
  EXPECT_EQ(in->call_depth, 0u);
  EXPECT_EQ(in->call_frames, nullptr);
  in->native_floor = floor;
  exit_clear(in);
}

TEST_F(ClosureTest, ParameterCountAndFlagsComeFromTheScope) {
  struct Row {
    int32_t count;
    int32_t state;
    int32_t parameters;
    bool rest, captured;
  };
  for (Row row : {Row{2, 256, 2, false, false}, Row{-3, 256, 3, true, false}, Row{1, -256, 1, false, true}}) {
    Value header, scope;
    ASSERT_EQ(make_cons(in, make_integer(row.count), make_integer(row.state), &header), 0);
    ASSERT_EQ(make_cons(in, header, NIL_VALUE, &scope), 0);
    ASSERT_EQ(stack_push(in, scope), 0);
    Closure* c;
    ASSERT_EQ(make_closure(in, record_of<ConsCell>(scope), 3, 0, in->current_package, &c), 0);
    EXPECT_EQ(closure_parameter_count(c), row.parameters);
    EXPECT_EQ(closure_has_rest(c), row.rest);
    EXPECT_EQ(closure_is_captured(c), row.captured);
    EXPECT_FALSE(closure_is_macro(c));
    EXPECT_TRUE(value_is_unbound(c->name));
  }
}

}  // namespace
}  // namespace vorn
