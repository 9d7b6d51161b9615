// Object predicates and equality, property lists, gensym, identity, the time
// functions, and the system extensions: system, exit, strftime, get-argument,
// get-environment and eval. Relies on the object system's class_of and subclass test,
// the property operations of types/symbol.h and the top level's evaluator.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "builtins/primitives.h"
#include "builtins/support.h"
#include "core/error_note.h"
#include "host/toplevel.h"
#include "objects/class.h"
#include "reader/format.h"
#include "types/intern.h"
#include "types/standard_streams.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {

constexpr uint32_t STRFTIME_LIMIT = 8192;

bool is_function(Value v) {
  return v.tag == TAG_PRIMITIVE_FUNCTION || v.tag == TAG_FUNCTION || v.tag == TAG_GENERIC_FUNCTION ||
         v.tag == TAG_LIBRARY_FUNCTION || v.tag == TAG_LOCAL_FUNCTION;
}

bool is_class(Value v) {
  return v.tag == TAG_BUILT_IN_CLASS || v.tag == TAG_STANDARD_CLASS || v.tag == TAG_FOREIGN_CLASS;
}

bool is_symbol_or_nil(Value v) { return v.tag == TAG_SYMBOL || v.tag == TAG_NIL; }

// symbol before property-name, each a symbol or nil.
[[nodiscard]] int check_property_names(Interp* in, Value symbol, Value name) {
  if (!is_symbol_or_nil(symbol)) return fail_domain(in, CLASS_SYMBOL, symbol);
  if (!is_symbol_or_nil(name)) return fail_domain(in, CLASS_SYMBOL, name);
  return 0;
}

[[nodiscard]] int one_value(Interp* in, Value v) { return return_at(in, stack_depth(in), v); }

int64_t monotonic_milliseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Real time in milliseconds from the first call, so that differences are meaningful
// in the declared unit.
int64_t real_time_base = monotonic_milliseconds();

// The command's exit status, as the platform's command processor reports it: the exit
// code of a normal exit, 128 plus the signal for a killed command, -1 when none ran.
int32_t command_status(int wait_status) {
  if (wait_status == -1) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

void flush_standard_streams(Interp* in) {
  for (Value s : {in->vm->standard_output, in->vm->error_output})
    if (value_is_stream(s)) (void)stream_flush(in, s);
  std::fflush(nullptr);
  exit_clear(in);
}

}  // namespace

// ---- predicates and equality ------------------------------------------------------------------

int VORN_STDCALL prim_functionp(Interp* in) { return one_value(in, truth_value(in, is_function(stack_top(in)))); }
int VORN_STDCALL prim_not(Interp* in) { return one_value(in, truth_value(in, stack_top(in).tag == TAG_NIL)); }
int VORN_STDCALL prim_generic_function_p(Interp* in) {
  return one_value(in, truth_value(in, stack_top(in).tag == TAG_GENERIC_FUNCTION));
}
int VORN_STDCALL prim_symbolp(Interp* in) { return one_value(in, truth_value(in, is_symbol_or_nil(stack_top(in)))); }

int VORN_STDCALL prim_eq(Interp* in) {
  uint32_t base = args_base(in, 2);
  return return_at(in, base, truth_value(in, value_eql(arg_at(in, base), arg_at(in, base + 1))));
}
int VORN_STDCALL prim_eql(Interp* in) { return prim_eq(in); }
int VORN_STDCALL prim_equal(Interp* in) {
  uint32_t base = args_base(in, 2);
  // The checked walk passes the safe point, so equal on circular data can be interrupted.
  bool same;
  if (value_equal_checked(in, arg_at(in, base), arg_at(in, base + 1), &same) != 0) return -1;
  return return_at(in, base, truth_value(in, same));
}

int VORN_STDCALL prim_class_of(Interp* in) {
  return one_value(in, class_of(stack_top(in)));
}

// (instancep obj class)
int VORN_STDCALL prim_instancep(Interp* in) {
  uint32_t base = args_base(in, 2);
  Value cls = arg_at(in, base + 1);
  if (!is_class(cls)) return fail_domain(in, CLASS_STANDARD_CLASS, cls);
  return return_at(in, base, truth_value(in, instance_of_class(in, arg_at(in, base), cls)));
}

// (subclassp class1 class2)
int VORN_STDCALL prim_subclassp(Interp* in) {
  uint32_t base = args_base(in, 2);
  Value class1 = arg_at(in, base);
  Value class2 = arg_at(in, base + 1);
  if (!is_class(class2)) return fail_domain(in, CLASS_STANDARD_CLASS, class2);
  if (!is_class(class1)) return fail_domain(in, CLASS_STANDARD_CLASS, class1);
  bool below = value_eql(class1, class2) || subclass_test(in, class1, class2);
  return return_at(in, base, truth_value(in, below));
}

// ---- properties -----------------------------------------------------------------------------------

// (property symbol property-name [obj])
int VORN_STDCALL prim_property(uint32_t count, Interp* in) {
  if (count < 2 || count > 3) return fail_arity(in);
  uint32_t base = args_base(in, count);
  if (push_defaults(in, count, 3, NIL_VALUE) != 0) return -1;
  if (check_property_names(in, arg_at(in, base), arg_at(in, base + 1)) != 0) return -1;
  Value value;
  if (property_get(in, arg_at(in, base), arg_at(in, base + 1), arg_at(in, base + 2), &value) != 0) return -1;
  return return_at(in, base, value);
}

// (set-property obj symbol property-name)
int VORN_STDCALL prim_set_property(Interp* in) {
  uint32_t base = args_base(in, 3);
  if (check_property_names(in, arg_at(in, base + 1), arg_at(in, base + 2)) != 0) return -1;
  if (property_set(in, arg_at(in, base + 1), arg_at(in, base + 2), arg_at(in, base)) != 0) return -1;
  return return_at(in, base, arg_at(in, base));
}

// (remove-property symbol property-name)
int VORN_STDCALL prim_remove_property(uint32_t count, Interp* in) {
  if (count != 2) return fail_arity(in);
  uint32_t base = args_base(in, 2);
  if (check_property_names(in, arg_at(in, base), arg_at(in, base + 1)) != 0) return -1;
  Value old;
  if (property_remove(in, arg_at(in, base), arg_at(in, base + 1), &old) != 0) return -1;
  return return_at(in, base, old);
}

// ---- symbols and identity ------------------------------------------------------------------------------

int VORN_STDCALL prim_gensym(Interp* in) {
  Symbol* s;
  if (make_gensym(in, &s) != 0) return -1;
  return return_pushed(in, symbol_value(s));
}

int VORN_STDCALL prim_identity(uint32_t count, Interp* in) {
  if (count != 1) return fail_arity(in);
  return 0;
}

// ---- time -------------------------------------------------------------------------------------------------

int VORN_STDCALL prim_get_universal_time(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  return return_pushed(in, make_integer(int32_t(std::time(nullptr))));
}

int VORN_STDCALL prim_get_internal_run_time(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  return return_pushed(in, make_integer(int32_t(uint32_t(processor_time_milliseconds()))));
}

int VORN_STDCALL prim_get_internal_real_time(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  return return_pushed(in, make_integer(int32_t(uint32_t(monotonic_milliseconds() - real_time_base))));
}

int VORN_STDCALL prim_internal_time_units_per_second(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  return return_pushed(in, make_integer(1000));
}

// ---- the system extensions ---------------------------------------------------------------------------------

int VORN_STDCALL prim_system(uint32_t count, Interp* in) {
  if (count != 1) return fail_arity(in);
  Value command = stack_top(in);
  if (command.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, command);
  // What this program wrote so far comes before what the command writes.
  flush_standard_streams(in);
  int wait_status;
  {
    OutsideLisp outside(in);
    wait_status = std::system(string_bytes(record_of<StringObject>(command)));
  }
  return one_value(in, make_integer(command_status(wait_status)));
}

// (exit [status]): ends the process with status (default 0) once the standard streams
// are flushed; a failed write to standard output makes a status 0 into 1.
int VORN_STDCALL prim_exit(uint32_t count, Interp* in) {
  int status = 0;
  if (count > 1) return fail_arity(in);
  if (count == 1) {
    Value code = stack_top(in);
    if (code.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, code);
    if (integer_of(code) < 0 || integer_of(code) > 255) {
      // The process's status is one byte.
      note_what(in, "the status must be an integer from 0 to 255");
      return fail_domain(in, CLASS_INTEGER, code);
    }
    status = integer_of(code);
  }
  flush_standard_streams(in);
  std::exit(finish_standard_output("vorn", status));
}

int VORN_STDCALL prim_strftime(uint32_t count, Interp* in) {
  if (count != 1) return fail_arity(in);
  Value format = stack_top(in);
  if (format.tag != TAG_STRING) return fail_domain(in, CLASS_STRING, format);
  static thread_local char text[STRFTIME_LIMIT];
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  size_t n = std::strftime(text, sizeof text, string_bytes(record_of<StringObject>(format)), &local);
  if (n == 0) return fail_error(in, ERR_SYSTEM_ERROR);
  Value result;
  if (make_string_from_bytes(in, text, uint32_t(n), &result) != 0) return -1;
  return one_value(in, result);
}

int VORN_STDCALL prim_get_argument(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  Value list = in->vm->argument_list;
  return return_pushed(in, list.tag == TAG_CONS ? list : NIL_VALUE);
}

int VORN_STDCALL prim_get_environment(uint32_t count, Interp* in) {
  if (count != 0) return fail_arity(in);
  Value list = in->vm->environment_list;
  return return_pushed(in, list.tag == TAG_CONS ? list : NIL_VALUE);
}

int VORN_STDCALL prim_eval(uint32_t count, Interp* in) {
  if (count != 1) return fail_arity(in);
  uint32_t base = stack_depth(in);
  Value value;
  if (eval_toplevel(in, stack_top(in), &value) != 0) return -1;
  return return_at(in, base, value);
}

}  // namespace vorn
