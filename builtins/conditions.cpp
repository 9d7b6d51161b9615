// The conditions library: error, cerror and signal-condition, the continuability test
// and the eleven condition accessors. Relies on the signalling routines (core/errors.h)
// and the condition record (types/condition.h).
#include "builtins/primitives.h"
#include "builtins/support.h"
#include "types/condition.h"
#include "types/intern.h"

namespace vorn {

namespace {

constexpr const char* DEFAULT_CONTINUE_MESSAGE = "Continue with no special action.";

// Replaces the objs after the first `fixed` arguments by one list of them (nil when
// there are none), so the stack holds exactly fixed + 1 values from base on.
[[nodiscard]] int gather_format_arguments(Interp* in, uint32_t base, uint32_t count, uint32_t fixed) {
  uint32_t objs = count - fixed;
  if (objs == 0) return stack_push(in, NIL_VALUE);
  (void)base;
  return stack_collect_list(in, objs);
}

// The value a continued signal returns: what continue-condition carried, then cleared.
Value take_continued_value(Interp* in) {
  Value v = thrown_value_get(in);
  thrown_value_clear(in);
  return v.tag == TAG_UNBOUND ? NIL_VALUE : v;
}

enum class ClassTest { EXACT, SUBCLASS };

// The accessors: one condition argument of the required class, giving slot A or B.
[[nodiscard]] int accessor(Interp* in, uint32_t count, uint32_t class_bits, ClassTest test, bool slot_b) {
  if (count != 1) return fail_arity(in);
  Value v = stack_top(in);
  bool fits = false;
  if (v.tag == TAG_CONDITION) {
    uint32_t bits = record_of<Condition>(v)->class_bits;
    fits = test == ClassTest::EXACT ? bits == class_bits : class_bits_below(bits, class_bits);
  }
  if (!fits) return fail_domain(in, class_bits, v);
  Condition* c = record_of<Condition>(v);
  // A field the signaller left empty reads as nil: no-value markers stay inside.
  Value field = slot_b ? c->slot_b : c->slot_a;
  return return_at(in, stack_depth(in), field.tag == TAG_UNBOUND ? NIL_VALUE : field);
}

}  // namespace

// (error error-string obj...)
int VORN_STDCALL prim_error(uint32_t count, Interp* in) {
  if (count < 1) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value format = arg_at(in, base);
  if (format.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, format);
  if (gather_format_arguments(in, base, count, 1) != 0) return -1;
  (void)signal_simple_error(in, arg_at(in, base), arg_at(in, base + 1), NIL_VALUE);
  // The condition cannot be continued: a handler that returns becomes control-error.
  if (!exit_pending(in)) (void)signal_error(in, ERR_CONTROL_ERROR);
  return -1;
}

// (cerror continue-string error-string obj...)
int VORN_STDCALL prim_cerror(uint32_t count, Interp* in) {
  if (count < 2) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value continue_string = arg_at(in, base);
  Value format = arg_at(in, base + 1);
  if (continue_string.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, continue_string);
  if (format.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, format);
  if (gather_format_arguments(in, base, count, 2) != 0) return -1;
  if (signal_simple_error(in, arg_at(in, base + 1), arg_at(in, base + 2), arg_at(in, base)) != 0) return -1;
  return return_at(in, base, take_continued_value(in));
}

// (signal-condition condition continuable)
int VORN_STDCALL prim_signal_condition(uint32_t count, Interp* in) {
  if (count != 2) return fail_arity(in);
  uint32_t base = args_base(in, 2);
  Value condition = arg_at(in, base);
  if (condition.tag != TAG_CONDITION) return fail_domain(in, CLASS_SERIOUS_CONDITION, condition);
  Value continuable = arg_at(in, base + 1);
  if (continuable.tag == TAG_SYMBOL && value_same(continuable, predefined_symbol_value(PSYM_T))) {
    StringObject* message;
    if (intern_string(in, DEFAULT_CONTINUE_MESSAGE, &message) != 0) return -1;
    continuable = string_value(message);
    set_arg_at(in, base + 1, continuable);
  }
  if (signal_condition_object(in, condition, continuable) != 0) return -1;
  return return_at(in, base, take_continued_value(in));
}

int VORN_STDCALL prim_condition_continuable(uint32_t count, Interp* in) {
  if (count != 1) return fail_arity(in);
  Value v = stack_top(in);
  bool continuable = v.tag == TAG_CONDITION && condition_is_continuable(record_of<Condition>(v));
  return return_at(in, stack_depth(in), truth_value(in, continuable));
}

int VORN_STDCALL prim_arithmetic_error_operation(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_ARITHMETIC_ERROR, ClassTest::SUBCLASS, false);
}
int VORN_STDCALL prim_arithmetic_error_operands(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_ARITHMETIC_ERROR, ClassTest::SUBCLASS, true);
}
int VORN_STDCALL prim_domain_error_object(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_DOMAIN_ERROR, ClassTest::EXACT, true);
}
int VORN_STDCALL prim_domain_error_expected_class(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_DOMAIN_ERROR, ClassTest::EXACT, false);
}
int VORN_STDCALL prim_parse_error_string(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_PARSE_ERROR, ClassTest::EXACT, false);
}
int VORN_STDCALL prim_parse_error_expected_class(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_PARSE_ERROR, ClassTest::EXACT, true);
}
int VORN_STDCALL prim_simple_error_format_string(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_SIMPLE_ERROR, ClassTest::EXACT, false);
}
int VORN_STDCALL prim_simple_error_format_arguments(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_SIMPLE_ERROR, ClassTest::EXACT, true);
}
int VORN_STDCALL prim_stream_error_stream(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_STREAM_ERROR, ClassTest::EXACT, false);
}
int VORN_STDCALL prim_undefined_entity_name(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_UNDEFINED_ENTITY, ClassTest::SUBCLASS, false);
}
int VORN_STDCALL prim_undefined_entity_namespace(uint32_t count, Interp* in) {
  return accessor(in, count, CLASS_UNDEFINED_ENTITY, ClassTest::SUBCLASS, true);
}

}  // namespace vorn
