// The handler protocol seen from compiled code: with-handler, ignore-errors and
// continue-condition around conditions signalled by the system and from C++.
#include <cstring>
#include <string>

#include "compiler/compiler.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/closure.h"
#include "types/names_support.h"
#include "types/stream.h"
#include "vm/call.h"

namespace vorn {
namespace {

class SignalTest : public InterpTest {
 protected:
  // Compiles and runs the form; 0 and its value (left on the stack), or -1.
  int Run(const char* text, Value* out) {
    Value form = Read(text);
    Value function;
    if (compile_toplevel_form(in, form, &function) != 0) return -1;
    if (stack_push(in, function) != 0) return -1;
    if (call_closure(in, record_of<Closure>(function, TAG_FUNCTION), nullptr, out) != 0) return -1;
    return stack_push(in, *out);
  }
  // The printed value, or "error: " and the condition's name.
  std::string Eval(const char* text) {
    uint32_t depth = stack_depth(in);
    Value v;
    std::string out = Run(text, &v) == 0 ? Printed(v) : "error: " + condition_name(in);
    exit_clear(in);
    in->catch_list = NIL_VALUE;
    stack_set_depth(in, depth);
    return out;
  }
};

TEST_F(SignalTest, HandlersAndIgnoreErrorsInCompiledCode) {
  struct Case {
    const char* form;
    const char* value;
  } cases[] = {
      {"(ignore-errors (car 1))", "nil"},
      // The active handler is called first; its normal return becomes a control error
      // that the ignore-errors boundary then catches.
      {"(let ((called nil)) (list (ignore-errors (with-handler (lambda (c) (setq called t)) (car 1))) called))",
       "(nil t)"},
      {"(with-handler (lambda (c) 1) (car 1))", "error: control-error"},
      // Inside the handler only the outer handlers are active.
      {"(ignore-errors (with-handler (lambda (c) (car c)) (car 1)))", "nil"},
      {"(with-handler (lambda (c) (car c)) (car 1))", "error: domain-error"},
      // A handler may leave by a non-local exit.
      {"(catch 'out (with-handler (lambda (c) (throw 'out 'caught)) (car 1)))", "caught"},
      {"(block b (with-handler (lambda (c) (return-from b 7)) (car 1)))", "7"},
      // Continuing a condition that cannot be continued is a control error.
      {"(ignore-errors (with-handler (lambda (c) (continue-condition c 5)) (car 1)))", "nil"},
      {"(with-handler (lambda (c) (continue-condition c 5)) (car 1))", "error: control-error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.form), c.value) << c.form;
}

// A continuable condition (what cerror signals) continued by a compiled handler: the
// signal returns normally and the continued value is in thrown_value.
TEST_F(SignalTest, ContinuedConditionReturnsNormally) {
  uint32_t depth = stack_depth(in);
  Value handler;
  ASSERT_EQ(Run("(lambda (c) (continue-condition c (list 'went 'on)))", &handler), 0);
  ASSERT_EQ(handler_push(in, handler), 0);
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  Value catches = in->catch_list;
  Value handlers = in->handler_list;
  Value fmt = string_value(keep(in, str(in, "bad ~A")));
  Value cont = string_value(keep(in, str(in, "go on")));
  uint32_t before = stack_depth(in);
  EXPECT_EQ(signal_simple_error(in, fmt, NIL_VALUE, cont), 0);
  EXPECT_FALSE(exit_pending(in));
  EXPECT_EQ(Printed(thrown_value_get(in)), "(went on)");
  EXPECT_TRUE(same(in->handler_list, handlers));
  EXPECT_TRUE(same(in->catch_list, catches));
  EXPECT_EQ(stack_depth(in), before);
  thrown_value_clear(in);
  // Not continuable without a continue string: the continuation is a control error.
  EXPECT_EQ(signal_simple_error(in, fmt, NIL_VALUE, NIL_VALUE), -1);
  EXPECT_EQ(condition_name(in), "control-error");
  exit_clear(in);
  stack_set_depth(in, depth);
}

TEST_F(SignalTest, UnboundVariableAtTheTopLevel) {
  Value v;
  ASSERT_EQ(Run("signal-test-x", &v), -1);
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text_of(c->name), "unbound-variable");
  EXPECT_EQ(Printed(c->slot_a), "signal-test-x");
  EXPECT_TRUE(same(c->slot_b, predefined_symbol_value(PSYM_VARIABLE)));
  exit_clear(in);
}

}  // namespace
}  // namespace vorn
