// Test fixtures: an interpreter made through the public entry point, torn down after
// each test, with the main context entered for direct use of the internals.
#pragma once

#include <gtest/gtest.h>

#include "core/interp.h"
#include "host/embed.h"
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

  VornVm* vm_ = nullptr;
  VniEnv* env_ = nullptr;
  Interp* in = nullptr;
};

}  // namespace vorn
