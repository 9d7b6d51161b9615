// Test fixtures: an interpreter made through the public entry point, torn down after
// each test, with the main context entered for direct use of the internals.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/interp.h"
#include "host/embed.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/condition.h"
#include "types/stream.h"
#include "types/string.h"
#include "vorn.h"

namespace vorn {

class InterpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VniInitArgs args;
    set_default_vni_init_args(&args);
    ConfigureArgs(args);
    ASSERT_EQ(create_vni(&vm_, &env_, &args), 0);
    in = env_interp(env_);
    interp_enter_lisp(in);
  }
  void TearDown() override {
    if (vm_) {
      interp_leave_lisp(in);
      vm_->operations->destroy_vm(vm_);
    }
  }
  // Override to change the init arguments before the interpreter is made.
  virtual void ConfigureArgs(VniInitArgs&) {}

  VmGlobals* vm() const { return in->vm; }

  // Reads one datum from text and leaves it on the value stack.
  Value Read(const char* text) {
    Value stream, form = NIL_VALUE;
    EXPECT_EQ(make_input_string_stream(in, text, uint32_t(std::strlen(text)), &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    EXPECT_EQ(read_datum(in, stream, &form), 0) << text;
    stack_pop(in);
    EXPECT_EQ(stack_push(in, form), 0);
    return form;
  }

  // The printed form of a value, without escapes.
  std::string Printed(Value v) {
    uint32_t depth = stack_depth(in);
    uint32_t escape = print_escape_get(in);
    print_escape_clear(in);
    Value stream, text;
    EXPECT_EQ(stack_push(in, v), 0);
    EXPECT_EQ(make_output_string_stream(in, &stream), 0);
    EXPECT_EQ(stack_push(in, stream), 0);
    EXPECT_EQ(print_object_locked(in, stream, v), 0);
    EXPECT_EQ(get_output_stream_string(in, stream, &text), 0);
    in->print_escape = escape;
    stack_set_depth(in, depth);
    return string_bytes(record_of<StringObject>(text));
  }

  // "error: " and the pending condition's name (or the exit's kind); the exit is
  // cleared the way the top level clears it.
  std::string Failure() {
    Value e = exit_get(in);
    std::string out = "error: ";
    if (e.tag == TAG_CONDITION) out += string_bytes(record_of<Condition>(e)->name);
    else if (exit_is_interrupt(in)) out += "interrupt";
    else out += "exit";
    exit_clear(in);
    thrown_value_clear(in);
    in->catch_list = NIL_VALUE;
    in->handler_list = NIL_VALUE;
    return out;
  }

  VornVm* vm_ = nullptr;
  VniEnv* env_ = nullptr;
  Interp* in = nullptr;
};

}  // namespace vorn
