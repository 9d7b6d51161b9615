// Helpers of the foreign-interface unit tests: reading forms, naming the pending error,
// and linked procedures made by hand around entry points of the test program itself.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/library.h"
#include "host/native_table.h"
#include "host/reference.h"
#include "host/toplevel.h"
#include "reader/reader.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

// The fixture of these tests: an interpreter whose main context is inside Lisp, as the
// test code touches Lisp data directly; the table functions enter and leave on their own.
class FfiTest : public InterpTest {
 protected:
  void SetUp() override {
    InterpTest::SetUp();
    if (in->interp_state.load() == STATE_OUTSIDE) interp_enter_lisp(in);
    env = in->vni_env;
    vni = env->functions;
  }
  void TearDown() override {
    if (in->interp_state.load() == STATE_RUNNING) interp_leave_lisp(in);
    InterpTest::TearDown();
  }

  // Reads one datum and pushes it; returns its depth (re-read it with at()).
  uint32_t push_read(const char* text) {
    Value stream, datum;
    EXPECT_EQ(make_input_string_stream(in, text, uint32_t(std::strlen(text)), &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    EXPECT_EQ(read_datum(in, stream, &datum), 0) << text;
    stack_pop(in);
    EXPECT_EQ(stack_push(in, datum), 0);
    return stack_depth(in);
  }
  Value at(uint32_t depth) { return *stack_slot(in, depth); }

  // The name of the pending condition ("" when none is pending, "<exit marker>" for the
  // markers of end of stream, ignore-errors and interrupt).
  std::string pending_error() {
    Value e = exit_get(in);
    if (e.tag == TAG_UNBOUND) return "";
    if (e.tag == TAG_EXIT_MARKER) return "<exit marker>";
    if (e.tag != TAG_CONDITION) return "<throw>";
    return string_bytes(record_of<Condition>(e)->name);
  }
  static std::string error_name(ErrorCode code) { return error_table[code].name; }

  // Evaluates Lisp text through the table, as native code does; the result's value, or
  // unbound when an error is pending.
  Value eval(const char* text) {
    VniRef r = eval_to_ref(text);
    return r ? deref(reinterpret_cast<ReferenceBox*>(r)) : UNBOUND_VALUE;
  }
  VniRef eval_to_ref(const char* text) { return vni->eval_string(env, text, int32_t(std::strlen(text))); }

  // A local reference to a list of the integers (made here, without the evaluator).
  VniRef integer_list(std::initializer_list<int32_t> items) {
    Value list = NIL_VALUE;
    for (auto it = items.end(); it != items.begin();) EXPECT_EQ(make_cons(in, make_integer(*--it), list, &list), 0);
    return local(list);
  }
  VniRef local(Value v) {
    ReferenceBox* box = nullptr;
    EXPECT_EQ(make_local_ref(in, v, &box), 0);
    return reinterpret_cast<VniRef>(box);
  }

  ::VniEnv* env = nullptr;
  const VniFunctions* vni = nullptr;
};

// A LibraryFunction around an entry point of this program, with the given declared
// classes (built-in class values) and flags (LIBFN_REST, LIBFN_VOID); pushed on the stack.
// Returns its depth.
inline uint32_t push_linked(Interp* in, void* entry, std::initializer_list<Value> classes, uint32_t flags = 0) {
  uint32_t count = uint32_t(classes.size());
  auto* f = static_cast<LibraryFunction*>(
      alloc_record(in, TAG_LIBRARY_FUNCTION, sizeof(LibraryFunction), count | flags));
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(stack_push(in, library_function_value(f)), 0);
  uint32_t depth = stack_depth(in);
  f->entry.set(entry);
  Value list = NIL_VALUE;
  for (auto it = classes.end(); it != classes.begin();) EXPECT_EQ(make_cons(in, *--it, list, &list), 0);
  Value counted;
  EXPECT_EQ(make_cons(in, make_integer(int32_t(count)), list, &counted), 0);
  f->classes = record_of<ConsCell>(counted);
  return depth;
}

inline LibraryFunction* linked_at(Interp* in, uint32_t depth) {
  return record_of<LibraryFunction>(*stack_slot(in, depth));
}

constexpr Value ANY = make_built_in_class(0);  // a parameter declared without a class

}  // namespace vorn
