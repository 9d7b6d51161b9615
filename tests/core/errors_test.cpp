// The error table and the signalling routines: which condition each code produces,
// what the operands record, and the handler protocol (no handler, the ignore-errors and
// native boundaries, prepared conditions that never reach handlers, handler calls).
#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/heap.h"
#include "types/names_support.h"

namespace vorn {
namespace {

using ErrorsTest = InterpTest;

// The rows are a sample that pins name, class and producer together; the loop at the end then
// sweeps the producer column for the whole table.
TEST(ErrorTable, NamesClassesAndProducers) {
  struct Case {
    ErrorCode code;
    const char* name;
    uint32_t bits;
    ErrorProducer producer;
  } cases[] = {
      {ERR_OK, "VORN-OK", CLASS_ERROR, PRODUCE_STORAGE_EXHAUSTED},
      {ERR_CANNOT_CREATE_CONS, "cannot-create-cons", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED},
      {ERR_CANNOT_CREATE_ARRAY, "cannot-create-array", CLASS_STORAGE_EXHAUSTED, PRODUCE_STORAGE_EXHAUSTED},
      {ERR_STACK_OVERFLOW, "stack-overflow", CLASS_STORAGE_EXHAUSTED, PRODUCE_STACK_OVERFLOW},
      {ERR_STACK_UNDERFLOW, "stack-underflow", CLASS_STORAGE_EXHAUSTED, PRODUCE_STACK_OVERFLOW},
      {ERR_SYSTEM_ERROR, "system-error", CLASS_SERIOUS_CONDITION, PRODUCE_SYSTEM_ERROR},
      {ERR_UNNAMED_ERROR, "unnamed-error", CLASS_SERIOUS_CONDITION, PRODUCE_NEW},
      {ERR_CONVERT_ERROR_ARRAY, "convert-error(array)", CLASS_SERIOUS_CONDITION, PRODUCE_NEW},
      {ERR_DIVISION_BY_ZERO, "division-by-zero", CLASS_DIVISION_BY_ZERO, PRODUCE_NEW},
      {ERR_PACKAGE_QUALIFIER, "pacakge-qualifier", CLASS_PROGRAM_ERROR, PRODUCE_NEW},
      {ERR_NOT_CONGRUENT_LAMBDA_LIST, "not-congtuent-lambda-list", CLASS_PROGRAM_ERROR, PRODUCE_NEW},
      {ERR_INITFORMS, "iniforms", CLASS_PROGRAM_ERROR, PRODUCE_NEW},
      {ERR_CONTROL_ERROR, "control-error", CLASS_CONTROL_ERROR, PRODUCE_NEW},
      {ERR_NOT_AN_OUTPUT_STREAM, "not-an-output-stream", CLASS_DOMAIN_ERROR, PRODUCE_NEW},
      {ERR_END_OF_STREAM, "end-of-stream", CLASS_STREAM_ERROR, PRODUCE_NEW},  // not <end-of-stream>
      {ERR_UNBOUND_VARIABLE, "unbound-variable", CLASS_UNBOUND_VARIABLE, PRODUCE_NEW},
      {ERR_PARSE_ERROR_RPAREN, "parse-error : )", CLASS_PARSE_ERROR, PRODUCE_NEW},
      {ERR_PARSE_ERROR_SHARP, "parse-error : #?", CLASS_PARSE_ERROR, PRODUCE_NEW},
      {ERR_VIOLATION, "violation", CLASS_VIOLATION, PRODUCE_NEW},
      {ERR_VIOLATION_NOT_TOP_FORM, "violation : not-top-form", CLASS_VIOLATION, PRODUCE_NEW},
  };
  for (const Case& c : cases) {
    // STREQ compares the characters, as both sides are C strings that may sit at different
    // addresses.
    EXPECT_STREQ(error_table[c.code].name, c.name) << c.code;
    EXPECT_EQ(error_table[c.code].class_bits, c.bits) << c.code;
    EXPECT_EQ(error_table[c.code].producer, c.producer) << c.code;
  }
  // The numeric order of the codes carries meaning: codes 0 to 9 use one of the prepared producers
  // and codes from 10 on use PRODUCE_NEW. Code 9 with PRODUCE_NEW fails here, and so does code 10
  // without it, so a new code must go on the right side of that border.
  for (int code = 0; code < ERROR_CODE_COUNT; ++code)
    EXPECT_EQ(error_table[code].producer == PRODUCE_NEW, code >= 10) << code;
}

TEST_F(ErrorsTest, WithoutHandlersTheConditionUnwindsToTheTopLevel) {
  // Gives the unwinding something to remove. With an empty catch list the NIL check at the end
  // would hold even if the signal had left the list alone.
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  EXPECT_EQ(signal_error(in, ERR_DIVISION_BY_ZERO), -1);
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->class_bits, CLASS_DIVISION_BY_ZERO);
  EXPECT_EQ(text_of(c->name), "division-by-zero");
  // This compares record pointers, not text, so it is stricter than the line above: an equal but
  // separately made string would fail.
  EXPECT_EQ(c->name, str(in, "division-by-zero"));  // the interned name
  EXPECT_TRUE(same(c->place, UNBOUND_VALUE));       // no closure running
  EXPECT_TRUE(same(c->slot_a, UNBOUND_VALUE));
  EXPECT_TRUE(same(c->slot_b, UNBOUND_VALUE));
  EXPECT_FALSE(condition_is_continuable(c));
  EXPECT_TRUE(same(in->catch_list, NIL_VALUE));
}

TEST_F(ErrorsTest, PreparedConditionsNeverReachHandlers) {
  struct Case {
    ErrorCode code;
    // The exact object expected. Several codes share one, for example both stack codes give the
    // stack overflow condition, so the code cannot be recovered from the condition.
    Value condition;
  } cases[] = {
      {ERR_STORAGE_EXHAUSTED, prepared_condition_storage_exhausted()},
      {ERR_CANNOT_CREATE_STRING, prepared_condition_storage_exhausted()},
      {ERR_STACK_OVERFLOW, prepared_condition_stack_overflow()},
      {ERR_STACK_UNDERFLOW, prepared_condition_stack_overflow()},
      {ERR_SYSTEM_ERROR, prepared_condition_system_error()},
  };
  // A handler that would fail loudly if it were called, and an ignore-errors boundary.
  for (Value handler : {make_integer(5), make_integer(2)}) {
    ASSERT_EQ(handler_push(in, handler), 0);
    // Taken after the push, so the later comparison shows that the signal leaves the pushed
    // handler in place.
    Value handlers = in->handler_list;
    for (const Case& c : cases) {
      EXPECT_EQ(signal_error(in, c.code), -1);
      EXPECT_TRUE(same(exit_get(in), c.condition)) << c.code;
      EXPECT_TRUE(same(in->handler_list, handlers));
      // The pending exit is dropped before the next step, so that a later check cannot be
      // satisfied by the condition of an earlier signal.
      exit_clear(in);
      Value made;
      // Making a condition without signalling it must yield the same prepared object as the signal
      // did. It reports success with 0 and hands the condition back through the pointer.
      ASSERT_EQ(make_error_condition(in, c.code, &made), 0);
      EXPECT_TRUE(same(made, c.condition));
    }
    // Pops the handler of this round, so the second round runs with integer 2 alone and not with 5
    // still beneath it.
    handler_pop(in);
  }
}

TEST_F(ErrorsTest, IgnoreErrorsBoundaryCatchesTheCondition) {
  ASSERT_EQ(handler_push_marker(in, 2), 0);
  // Pushed inside the boundary, so it would be lost if the signal unwound as it does when there
  // are no handlers.
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  Value catches = in->catch_list;
  EXPECT_EQ(signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, make_character('x')), -1);
  EXPECT_TRUE(exit_is_ignore_errors(in));
  EXPECT_EQ(exit_get(in).tag, TAG_EXIT_MARKER);  // a value no Lisp code can throw
  // The boundary stops the search, so the catch list is not emptied to NIL as it is on the way to
  // the top level.
  EXPECT_TRUE(same(in->catch_list, catches));
  exit_clear(in);
  handler_pop(in);
}

TEST_F(ErrorsTest, NativeBoundaryLeavesTheConditionPending) {
  ASSERT_EQ(handler_push_marker(in, 2), 0);  // outside the native call: not reached
  // The innermost marker decides. If the search went past marker 1 it would meet marker 2, and the
  // pending exit would be the ignore-errors one instead of a named condition.
  ASSERT_EQ(handler_push_marker(in, 1), 0);
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  Value catches = in->catch_list;
  EXPECT_EQ(signal_error(in, ERR_INDEX_OUT_OF_RANGE), -1);
  EXPECT_EQ(condition_name(in), "index-out-of-range");
  EXPECT_TRUE(same(in->catch_list, catches));
  exit_clear(in);
}

TEST_F(ErrorsTest, SignalRoutinesRecordTheirOperands) {
  // The three operands are shared by all rows and compared by identity after each signal, so they
  // have to stay alive through the allocations of the whole loop.
  Value form = string_value(keep(in, str(in, "errors-test form")));
  Value stream_like = string_value(keep(in, str(in, "errors-test stream")));
  Value x = symbol_value(keep(in, sym(in, "errors-test-x")));
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything; the operands reach
    // them as parameters, and a row leaves the ones it does not use unnamed.
    int (*raise)(Interp*, Value form, Value stream, Value x);
    const char* name;
    uint32_t bits;
    // Expected slot_a, slot_b and place, with UNBOUND_VALUE where the routine records nothing. A
    // domain error puts the expected class in a and the offending object in b; a violation leaves
    // both slots unbound and records the form as the place.
    Value a, b, place;
  } cases[] = {
      {"domain error", [](Interp* in, Value, Value, Value x) {
         return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, x);
       }, "domain-error", CLASS_DOMAIN_ERROR, make_built_in_class(CLASS_INTEGER), x, UNBOUND_VALUE},
      {"domain error with a class value", [](Interp* in, Value, Value s, Value x) {
         return signal_domain_error_class(in, ERR_NOT_AN_INPUT_STREAM, s, x);
       }, "not-an-input-stream", CLASS_DOMAIN_ERROR, stream_like, x, UNBOUND_VALUE},
      {"stream error", [](Interp* in, Value, Value s, Value) {
         return signal_stream_error(in, ERR_END_OF_STREAM, s);
       }, "end-of-stream", CLASS_STREAM_ERROR, stream_like, UNBOUND_VALUE, UNBOUND_VALUE},
      {"unbound variable", [](Interp* in, Value, Value, Value x) {
         return signal_undefined(in, ERR_UNBOUND_VARIABLE, x, NS_VARIABLE);
       }, "unbound-variable", CLASS_UNBOUND_VARIABLE, x, predefined_symbol_value(PSYM_VARIABLE), UNBOUND_VALUE},
      {"undefined function", [](Interp* in, Value, Value, Value x) {
         return signal_undefined(in, ERR_UNDEFINED_FUNCTION, x, NS_FUNCTION);
       }, "undefined-function", CLASS_UNDEFINED_FUNCTION, x, predefined_symbol_value(PSYM_FUNCTION), UNBOUND_VALUE},
      {"undefined in namespace 7", [](Interp* in, Value, Value, Value x) {
         return signal_undefined(in, ERR_UNDEFINED_ENTITY, x, 7);
       }, "undefined-entity", CLASS_UNDEFINED_ENTITY, x, UNBOUND_VALUE, UNBOUND_VALUE},
      {"violation", [](Interp* in, Value f, Value, Value) {
         return signal_violation(in, ERR_VIOLATION_LAMBDA_LIST, f);
       }, "violation : lambda-list", CLASS_VIOLATION, UNBOUND_VALUE, UNBOUND_VALUE, form},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.raise(in, form, stream_like, x), -1) << c.what;
    Condition* cond = pending_condition(in);
    ASSERT_NE(cond, nullptr) << c.what;
    EXPECT_EQ(text_of(cond->name), c.name) << c.what;
    EXPECT_EQ(cond->class_bits, c.bits) << c.what;
    EXPECT_TRUE(same(cond->slot_a, c.a)) << c.what;
    EXPECT_TRUE(same(cond->slot_b, c.b)) << c.what;
    EXPECT_TRUE(same(cond->place, c.place)) << c.what;
    EXPECT_FALSE(condition_is_continuable(cond)) << c.what;
    // Without this the next row could read the condition of this one.
    exit_clear(in);
  }
}

// The offending object is held by nothing but the call while the condition is made.
TEST_F(ErrorsTest, OperandsSurviveTheAllocationsOfTheSignal) {
  // The flag belongs to the VM, not to this test, so its former value is saved and put back.
  bool stress = vm()->gc_stress;
  vm()->gc_stress = true;
  StringObject* s = str(in, "errors-test lonely object");
  EXPECT_EQ(signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, string_value(s)), -1);
  // Restored before the first ASSERT, because a failed ASSERT returns from the test at once and
  // would skip a later restore.
  vm()->gc_stress = stress;
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  // The tag is checked with ASSERT since the next line reads the record as a string, which is only
  // valid for a string value.
  ASSERT_EQ(c->slot_b.tag, TAG_STRING);
  EXPECT_EQ(text_of(record_of<StringObject>(c->slot_b)), "errors-test lonely object");
  EXPECT_EQ(text_of(c->name), "domain-error");
  exit_clear(in);
}

TEST_F(ErrorsTest, SimpleErrorsAndTheirContinuability) {
  Value fmt = string_value(keep(in, str(in, "bad ~A")));
  Value args;
  ASSERT_EQ(make_cons(in, make_integer(3), NIL_VALUE, &args), 0);
  // The list is used by both signals and compared again on the copy, so it is kept reachable from
  // the interpreter stack meanwhile.
  ASSERT_EQ(stack_push(in, args), 0);
  Value cont = string_value(keep(in, str(in, "go on")));
  // NIL as the last argument means no continuation, which makes the condition not continuable; the
  // second call differs only in passing a string there.
  EXPECT_EQ(signal_simple_error(in, fmt, args, NIL_VALUE), -1);
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text_of(c->name), "simple-error");
  EXPECT_EQ(c->class_bits, CLASS_SIMPLE_ERROR);
  EXPECT_TRUE(same(c->slot_a, fmt));
  EXPECT_TRUE(same(c->slot_b, args));
  EXPECT_FALSE(condition_is_continuable(c));
  exit_clear(in);
  EXPECT_EQ(signal_simple_error(in, fmt, args, cont), -1);
  c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(condition_is_continuable(c));
  EXPECT_TRUE(same(c->continuation, cont));
  Value original = exit_get(in);
  // Once the exit is cleared it no longer holds the condition, yet the next signal reads it and c
  // still points to it, so it goes on the stack first.
  ASSERT_EQ(stack_push(in, original), 0);
  exit_clear(in);
  // Signalling a copy: same class, name and slots; the new continuation; a new record.
  EXPECT_EQ(signal_condition_object(in, original, NIL_VALUE), -1);
  Condition* copy = pending_condition(in);
  ASSERT_NE(copy, nullptr);
  // A new record is what lets the copy take another continuation while the original keeps its own.
  EXPECT_NE(copy, record_of<Condition>(original));
  EXPECT_EQ(copy->class_bits, CLASS_SIMPLE_ERROR);
  EXPECT_EQ(copy->name, c->name);
  EXPECT_TRUE(same(copy->slot_a, fmt));
  EXPECT_TRUE(same(copy->slot_b, args));
  // The original was continuable with "go on"; the NIL given to this signal replaces that and is
  // not merged with it.
  EXPECT_FALSE(condition_is_continuable(copy));
  exit_clear(in);
}

// A handler value that cannot be called is reported as an undefined error-handler, with
// the outer handlers; the handler list is whole again afterwards.
TEST_F(ErrorsTest, UncallableHandlerIsAnUndefinedErrorHandler) {
  ASSERT_EQ(handler_push(in, make_integer(5)), 0);
  Value handlers = in->handler_list;
  // Compared after the signal to show that the attempted handler call leaves nothing behind on the
  // stack.
  uint32_t depth = stack_depth(in);
  EXPECT_EQ(signal_error(in, ERR_ARITY_ERROR), -1);
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  // The arity error is replaced by the report about the handler. That report must skip the handler
  // 5, since offering it there again would fail in the same way without end.
  EXPECT_EQ(text_of(c->name), "undefined-function");
  EXPECT_TRUE(same(in->handler_list, handlers));
  EXPECT_EQ(stack_depth(in), depth);
  exit_clear(in);
  handler_pop(in);
}

// Handler calls, with primitives as handlers: consp returns normally, car fails on its
// argument (a condition).
class HandlerCallTest : public InterpTest {
 protected:
  // Pushes the handlers so that the first given is innermost.
  void establish(std::initializer_list<Value> handlers) {
    std::vector<Value> v(handlers);
    // Pushing in reverse leaves the first argument on top: establish({returns, ignore_errors})
    // pushes ignore_errors, then returns. A failed ASSERT here leaves only this helper, not the
    // calling test.
    for (auto it = v.rbegin(); it != v.rend(); ++it) ASSERT_EQ(handler_push(in, *it), 0);
  }
  static constexpr Value returns = make_primitive(PRIM_CONSP);
  static constexpr Value fails = make_primitive(PRIM_CAR);
  // A boundary is an ordinary integer in the handler list, the same 2 that other tests push with
  // handler_push_marker.
  static constexpr Value ignore_errors = make_integer(2);
};

// A handler that returns normally turns the error into a control error, which the outer
// handlers see: here the ignore-errors boundary catches it.
TEST_F(HandlerCallTest, ReturningNormallyBecomesAControlErrorForTheOuterHandlers) {
  // The division error goes to consp, which returns; the resulting control error is offered only
  // to what lies outside consp, and that is the boundary.
  establish({returns, ignore_errors});
  Value handlers = in->handler_list;
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  Value catches = in->catch_list;
  uint32_t depth = stack_depth(in);
  EXPECT_EQ(signal_error(in, ERR_DIVISION_BY_ZERO), -1);
  EXPECT_TRUE(exit_is_ignore_errors(in));
  // The list is shortened while the handler runs, so this checks that it is put back in full.
  EXPECT_TRUE(same(in->handler_list, handlers));
  EXPECT_TRUE(same(in->catch_list, catches));
  EXPECT_EQ(stack_depth(in), depth);
  exit_clear(in);
}

TEST_F(HandlerCallTest, ControlErrorsOfNestedHandlersReachTheTopLevel) {
  // Two rounds: the inner consp returns from the domain error, giving a control error; the outer
  // consp returns from that one, giving a second control error with no handler left to take it.
  establish({returns, returns});
  Value handlers = in->handler_list;
  ASSERT_EQ(catch_push(in, make_integer(77)), 0);
  EXPECT_EQ(signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, make_character('q')), -1);
  EXPECT_EQ(condition_name(in), "control-error");
  EXPECT_EQ(pending_condition(in)->class_bits, CLASS_CONTROL_ERROR);
  EXPECT_TRUE(same(in->handler_list, handlers));
  EXPECT_TRUE(same(in->catch_list, NIL_VALUE));  // unwinding to the top level
  exit_clear(in);
}

// While a handler runs only the outer handlers are active: an error inside it goes to
// them, not back to the handler itself.
TEST_F(HandlerCallTest, AnErrorInsideTheHandlerGoesToTheOuterHandlers) {
  // car is called with the arity error condition, which is not a list, so the handler itself
  // signals a domain error.
  establish({fails, ignore_errors});
  Value handlers = in->handler_list;
  EXPECT_EQ(signal_error(in, ERR_ARITY_ERROR), -1);
  EXPECT_TRUE(exit_is_ignore_errors(in));
  EXPECT_TRUE(same(in->handler_list, handlers));
  exit_clear(in);
  // Both handlers are removed, so that the second half runs car with no boundary outside it and
  // its error can be seen by name.
  handler_pop(in);
  handler_pop(in);
  establish({fails});
  EXPECT_EQ(signal_error(in, ERR_ARITY_ERROR), -1);
  // The handler's own error (car of a condition) is what reaches the top level.
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text_of(c->name), "domain-error");
  // Either class is accepted as the expected type, so the test does not depend on which one car
  // names.
  EXPECT_TRUE(same(c->slot_a, make_built_in_class(CLASS_CONS)) || same(c->slot_a, make_built_in_class(CLASS_LIST)));
  // The offending object is the condition handed to car, which shows that a handler receives the
  // condition as its argument.
  EXPECT_EQ(c->slot_b.tag, TAG_CONDITION);
  exit_clear(in);
}

}  // namespace
}  // namespace vorn
