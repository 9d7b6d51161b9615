// A fixture that reads forms from text, compiles and runs them, and prints their values,
// for tests of the virtual machine through real code.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "builtins/primitives.h"
#include "compiler/compiler.h"
#include "compiler/emit.h"
#include "core/interp.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "test_support.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"
#include "vm/call.h"


namespace vorn::test {

class EvalTest : public InterpTest {
 protected:
  // Compiles the form, runs it and prints its value (or the failure).
  std::string Eval(const char* text) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value function, result;
    std::string out;
    if (compile_toplevel_form(in, form, &function) != 0 || stack_push(in, function) != 0) {
      out = Failure();
    } else if (call_closure(in, record_of<Closure>(function), nullptr, &result) != 0) {
      out = Failure();
    } else {
      out = Printed(result);
    }
    stack_set_depth(in, depth);
    return out;
  }

  // (name lambda-list body...) as the global function of the name; "ok" or the failure.
  std::string Define(const char* text) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value function;
    std::string out = "ok";
    if (compile_named_function(in, car(form), car(cdr(form)), cdr(cdr(form)), &function) != 0) {
      out = Failure();
    } else {
      EXPECT_EQ(stack_push(in, function), 0);
      Bind* b = BindOf(car(form));
      if (b) b->values[NS_FUNCTION] = stack_top(in);
    }
    stack_set_depth(in, depth);
    return out;
  }

  // The Bind of a symbol in the current package (made when missing).
  Bind* BindOf(Value symbol) {
    BindList* list;
    if (resolve_symbol(in, in->current_package, record_of<Symbol>(symbol), &list) != 0) return nullptr;
    return list->resolution ? record_of<Bind>(cons_car(list->resolution)) : nullptr;
  }
  Bind* BindOf(const char* name) {
    uint32_t depth = stack_depth(in);
    Bind* b = BindOf(Read(name));
    stack_set_depth(in, depth);
    return b;
  }

  // A function of no arguments made by hand whose code calls handler (a routine of the
  // test, VORN_STDCALL, that pushes one value), bound as the global function of the name.
  // It lets a test act in the middle of running Lisp code.
  void Probe(const char* name, int(VORN_STDCALL * handler)(Interp*)) {
    Closure* c;
    ASSERT_EQ(make_closure(in, nullptr, uint32_t(SIZE_PROLOGUE + guarded_size(0) + SIZE_RET), 1, in->current_package, &c), 0);
    Value f = closure_value(c);
    ASSERT_EQ(stack_push(in, f), 0);
    Emitter e(in, c);
    e.prologue();
    e.operands(nullptr, 0);
    e.call(reinterpret_cast<const void*>(handler));
    e.check();
    e.ret();
    ASSERT_TRUE(e.ok());
    Bind* b = BindOf(name);
    ASSERT_NE(b, nullptr);
    b->values[NS_FUNCTION] = *stack_slot(in, stack_depth(in));
    stack_pop(in);
  }

  // A global variable (what defglobal makes) holding the value of the form.
  void Global(const char* name, const char* form) {
    uint32_t depth = stack_depth(in);
    Value function, result = NIL_VALUE;
    Value f = Read(form);
    ASSERT_EQ(compile_toplevel_form(in, f, &function), 0);
    ASSERT_EQ(stack_push(in, function), 0);
    ASSERT_EQ(call_closure(in, record_of<Closure>(function), nullptr, &result), 0);
    ASSERT_EQ(stack_push(in, result), 0);
    Bind* b = BindOf(name);
    ASSERT_NE(b, nullptr);
    b->values[NS_VARIABLE] = *stack_slot(in, stack_depth(in));
    stack_set_depth(in, depth);
  }
};

}  // namespace vorn::test
