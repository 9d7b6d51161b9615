// Handlers behind the inline control structures (case and case-using clauses, the for
// loops), class references and conversion, the stream overrides, the with-open-file
// scopes and time. Relies on the streams, the reader and printer for conversion, and
// on funcall for case-using predicates.
#include <cstdint>
#include <ctime>

#include "builtins/primitives.h"
#include "compiler/records.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "objects/class.h"
#include "reader/format.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"
#include "vm/call.h"
#include "vm/handlers.h"
#include "vm/vm_internal.h"

namespace vorn::vm {

// ---- case --------------------------------------------------------------------------------------
// The keyform's value is on top. True when a key is eql to it (keys null: the t clause).
int VORN_STDCALL case_match(ConsCell* keys, Interp* in) {
  if (keys == nullptr) return 1;
  Value k = *in->sp;
  for (Value l = cons_value(keys); l.tag == TAG_CONS; l = cdr(l))
    if (value_eql(car(l), k)) return 1;
  return 0;
}

int VORN_STDCALL run_clause(Closure* body, Interp* in) {
  Value v;
  if (run_code_only(in, body, &v) != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

int VORN_STDCALL case_finish(Interp* in) {
  in->sp[-1] = in->sp[0];
  --in->sp;
  return 0;
}

// (predicate keyform) on the stack: pushes the first true result of calling the
// predicate on the keyform value and a key, or nil; t for the t clause. Each call
// needs three slots above the two (the resolution pass counts them).
int VORN_STDCALL case_using_match(ConsCell* keys, Interp* in) {
  if (keys == nullptr) {
    stack_push_reserved(in, t_value(in));
    return 0;
  }
  uint32_t d = stack_depth(in);
  for (Value l = cons_value(keys); l.tag == TAG_CONS; l = cdr(l)) {
    stack_push_reserved(in, *stack_slot(in, d - 1));
    stack_push_reserved(in, *stack_slot(in, d));
    stack_push_reserved(in, car(l));
    if (prim_funcall(3, in) != 0) return -1;
    if (!value_is_nil(*in->sp)) return 0;
    stack_pop(in);
  }
  stack_push_reserved(in, NIL_VALUE);
  return 0;
}

int VORN_STDCALL case_using_test(Interp* in) {
  Value v = *in->sp;
  --in->sp;
  return v.tag != TAG_NIL;
}

int VORN_STDCALL case_using_finish(Interp* in) {
  in->sp[-2] = in->sp[0];
  in->sp -= 2;
  return 0;
}

// ---- while ----------------------------------------------------------------------------------------
int VORN_STDCALL op_safepoint(Interp* in) { return poll(in); }

// ---- for ----------------------------------------------------------------------------------------
// The loop variables' values lie below the n step values, in the same order.
int VORN_STDCALL for_enter_stack(uint32_t, Interp*) { return 0; }

int VORN_STDCALL for_step_stack(uint32_t n, Interp* in) {
  if (poll(in) != 0) return -1;
  Value* steps = in->sp - (int32_t(n) - 1);
  Value* variables = steps - n;
  for (uint32_t i = 0; i < n; ++i) variables[i] = steps[i];
  in->sp -= n;
  return 0;
}

int VORN_STDCALL for_exit_stack(uint32_t count, Interp* in) {
  in->sp[-int32_t(count)] = in->sp[0];
  in->sp -= count;
  return 0;
}

int VORN_STDCALL for_enter_env(uint32_t count, Interp* in) {
  Environment* e;
  if (make_environment(in, count, in->current_env, &e) != 0) return -1;
  const Value* first = in->sp - (int32_t(count) - 1);
  for (uint32_t i = 0; i < count; ++i) environment_set_variable(e, i, first[i]);
  in->current_env = e;
  return 0;
}

int VORN_STDCALL for_step_env(uint32_t n, Interp* in) {
  if (poll(in) != 0) return -1;
  Environment* e = in->current_env;
  if (e == nullptr || environment_count(e) < n) return signal_error(in, ERR_SYSTEM_ERROR);
  const Value* steps = in->sp - (int32_t(n) - 1);
  for (uint32_t i = 0; i < n; ++i) environment_set_variable(e, i, steps[i]);
  in->sp -= n;
  return 0;
}

int VORN_STDCALL for_exit_env(uint32_t count, Interp* in) {
  if (in->current_env == nullptr) return signal_error(in, ERR_SYSTEM_ERROR);
  in->current_env = in->current_env->outer;
  return for_exit_stack(count, in);
}

// ---- classes ------------------------------------------------------------------------------------
namespace {
int lookup_class(Interp* in, BindList* list, Value* out) {
  Bind* b = bind_lookup(list, NS_CLASS, in->current_package);
  if (b == nullptr || value_is_unbound(b->values[NS_CLASS]))
    return signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol_value(list->symbol), NS_CLASS);
  *out = b->values[NS_CLASS];
  return 0;
}
}  // namespace

int VORN_STDCALL op_class(BindList* list, Interp* in) {
  Value c;
  if (lookup_class(in, list, &c) != 0) return -1;
  stack_push_reserved(in, c);
  return 0;
}

// the and assure: the value on top must be an instance of the class.
int VORN_STDCALL op_the(BindList* list, Interp* in) {
  Value c;
  if (lookup_class(in, list, &c) != 0) return -1;
  if (instance_of_class(in, *in->sp, c)) return 0;
  return signal_domain_error_class(in, ERR_DOMAIN_ERROR, c, *in->sp);
}

// ---- convert ------------------------------------------------------------------------------------
namespace {

// Reads one datum from the text of the string on top (which stays there).
int read_from_string(Interp* in, Value string, Value* out) {
  const StringObject* s = record_of<StringObject>(string);
  Value stream;
  if (make_input_string_stream(in, string_bytes(s), string_length(s), &stream) != 0) return -1;
  if (stack_push(in, stream) != 0) return -1;
  int status = read_datum(in, stream, out);
  stack_pop(in);
  return status;
}

// The printed text of an integer, float or symbol as a string, built in the context's
// token buffer (printing these never reads, so the reader's use of it cannot interleave).
// No stream is made per conversion: a fresh one would hold a text block outside the heap
// until the collector finds it dead, thousands of them between two collections.
int print_to_string(Interp* in, Value v, Value* out) {
  StringStream* t = in->token_buffer;
  string_stream_clear(t);
  Value stream = make_heap_value(TAG_STRING_STREAM, t);
  uint32_t escape = in->print_escape;
  print_escape_clear(in);
  int status = print_dispatch(in, stream, v);
  in->print_escape = escape;
  if (status == 0) status = get_output_stream_string(in, stream, out);
  string_stream_clear(t);
  return status;
}

// A list of count values produced by element(i), built from the end; the partial
// list stays on the stack.
template <class Element>
int build_list(Interp* in, uint32_t count, Element element, Value* out) {
  if (stack_push(in, NIL_VALUE) != 0) return -1;
  for (uint32_t i = count; i > 0; --i) {
    Value cell;
    if (make_cons(in, element(i - 1), stack_top(in), &cell) != 0) {
      stack_pop(in);
      return -1;
    }
    *in->sp = cell;
  }
  *out = stack_top(in);
  stack_pop(in);
  return 0;
}

// A new general vector of count values produced by element(i).
template <class Element>
int build_vector(Interp* in, uint32_t count, Element element, Value* out) {
  Value v;
  if (make_vector(in, count, NIL_VALUE, &v) != 0) return -1;
  Value* elements = vector_elements(record_of<GeneralVector>(v));
  for (uint32_t i = 0; i < count; ++i) elements[i] = element(i);
  *out = v;
  return 0;
}

// v is on top of the stack throughout (so it survives the allocations).
int convert_to(Interp* in, Value v, uint32_t bits, Value* out) {
  switch (bits) {
    case CLASS_SYMBOL:
      if (v.tag == TAG_SYMBOL || v.tag == TAG_NIL) break;
      if (v.tag == TAG_STRING) {
        return parse_symbol_from_string(in, v, out);
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, v);
    case CLASS_INTEGER:
      if (v.tag == TAG_INTEGER) break;
      if (v.tag == TAG_CHARACTER) {
        *out = make_integer(character_of(v));
        return 0;
      }
      if (v.tag == TAG_STRING) {
        if (read_from_string(in, v, out) != 0) return -1;
        if (out->tag == TAG_INTEGER) return 0;
        return signal_stream_error(in, ERR_PARSE_ERROR_INTEGER, v);
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, v);
    case CLASS_FLOAT:
      if (v.tag == TAG_FLOAT) break;
      if (v.tag == TAG_INTEGER) {
        *out = make_float(float(integer_of(v)));
        return 0;
      }
      if (v.tag == TAG_STRING) {
        if (read_from_string(in, v, out) != 0) return -1;
        if (out->tag == TAG_FLOAT) return 0;
        return signal_stream_error(in, ERR_PARSE_ERROR_FLOAT, v);
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FLOAT, v);
    case CLASS_CHARACTER:
      if (v.tag == TAG_CHARACTER) break;
      // Characters are the codes 0..255; any other integer names none.
      if (v.tag == TAG_INTEGER && integer_of(v) >= 0 && integer_of(v) <= 255) {
        *out = make_character(uint8_t(integer_of(v)));
        return 0;
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_CHARACTER, v);
    case CLASS_STRING:
      if (v.tag == TAG_STRING) break;
      if (v.tag == TAG_INTEGER || v.tag == TAG_FLOAT || v.tag == TAG_SYMBOL) return print_to_string(in, v, out);
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, v);
    case CLASS_LIST:
      if (v.tag == TAG_NIL || v.tag == TAG_CONS) break;
      if (v.tag == TAG_STRING) {
        const StringObject* s = record_of<StringObject>(v);
        return build_list(in, string_length(s), [s](uint32_t i) {
          return make_character(uint8_t(string_bytes(s)[i]));
        }, out);
      }
      if (v.tag == TAG_VECTOR) {
        GeneralVector* g = record_of<GeneralVector>(v);
        return build_list(in, g->count, [g](uint32_t i) { return vector_elements(g)[i]; }, out);
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_LIST, v);
    case CLASS_GENERAL_VECTOR:
      if (v.tag == TAG_VECTOR) break;
      if (v.tag == TAG_NIL) return build_vector(in, 0, [](uint32_t) { return NIL_VALUE; }, out);
      if (v.tag == TAG_CONS) {
        uint32_t n = list_length(v);
        // A dotted list has no vector of its elements: its last cdr would be lost.
        Value last = v;
        for (uint32_t i = 1; i < n; ++i) last = cdr(last);
        if (cdr(last).tag != TAG_NIL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_LIST, v);
        Value list = v;
        return build_vector(in, n, [&list](uint32_t) {
          Value x = car(list);
          list = cdr(list);
          return x;
        }, out);
      }
      if (v.tag == TAG_STRING) {
        const StringObject* s = record_of<StringObject>(v);
        return build_vector(in, string_length(s), [s](uint32_t i) {
          return make_character(uint8_t(string_bytes(s)[i]));
        }, out);
      }
      return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_GENERAL_VECTOR, v);
    default:
      note_operands(in, v, make_built_in_class(bits));
      return signal_error(in, ERR_INVALID_CONVERT_CLASS);
  }
  *out = v;
  return 0;
}

}  // namespace

int VORN_STDCALL op_convert(BindList* list, Interp* in) {
  Value c;
  if (lookup_class(in, list, &c) != 0) return -1;
  if (c.tag != TAG_BUILT_IN_CLASS) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_BUILT_IN_CLASS, c);
  Value result;
  if (convert_to(in, *in->sp, c.payload, &result) != 0) return -1;
  *in->sp = result;
  return 0;
}

}  // namespace vorn::vm

namespace vorn {
int convert_value(Interp* in, Value v, Value cls, Value* out) {
  if (cls.tag != TAG_BUILT_IN_CLASS) {
    note_operands(in, v, cls);
    return signal_error(in, ERR_INVALID_CONVERT_CLASS);
  }
  if (stack_push(in, v) != 0) return -1;
  int status = vm::convert_to(in, v, cls.payload, out);
  stack_pop(in);
  return status;
}
}  // namespace vorn

namespace vorn::vm {

// ---- stream overrides ----------------------------------------------------------------------------
namespace {

enum class Direction { INPUT, OUTPUT, ERROR_OUTPUT };

int with_stream(Interp* in, Closure* body, Direction direction) {
  Value s = *in->sp;
  if (!value_is_stream(s)) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STREAM_ERROR, s);
  uint32_t flags = stream_flags(s);
  uint32_t wanted = direction == Direction::INPUT ? STREAM_INPUT : STREAM_OUTPUT;
  if ((flags & wanted) == 0)
    return signal_domain_error(in, direction == Direction::INPUT ? ERR_NOT_AN_INPUT_STREAM : ERR_NOT_AN_OUTPUT_STREAM,
                               CLASS_STREAM, s);
  if ((flags & STREAM_CLOSED) != 0) return signal_stream_error(in, ERR_STREAM_IS_CLOSED, s);
  int pushed = direction == Direction::INPUT    ? input_override_push(in, s)
               : direction == Direction::OUTPUT ? output_override_push(in, s)
                                                : error_override_push(in, s);
  if (pushed != 0) return -1;
  Value v;
  int status = run_code_only(in, body, &v);
  if (direction == Direction::INPUT) input_override_pop(in);
  else if (direction == Direction::OUTPUT) output_override_pop(in);
  else error_override_pop(in);
  if (status != 0) return -1;
  *in->sp = v;
  return 0;
}

}  // namespace

int VORN_STDCALL op_with_standard_input(Closure* body, Interp* in) {
  return with_stream(in, body, Direction::INPUT);
}
int VORN_STDCALL op_with_standard_output(Closure* body, Interp* in) {
  return with_stream(in, body, Direction::OUTPUT);
}
int VORN_STDCALL op_with_error_output(Closure* body, Interp* in) {
  return with_stream(in, body, Direction::ERROR_OUTPUT);
}

// ---- with-open-file scopes ------------------------------------------------------------------------
namespace {

// (filename element-class) on the stack, replaced by the stream, which is the scope's
// variable while the body runs and is closed however the body ends.
int with_open_file(Interp* in, Closure* body, ConsCell* scope, uint32_t flags) {
  Value name = in->sp[-1];
  Value element = in->sp[0];
  if (name.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, name);
  if (element.tag != TAG_INTEGER || integer_of(element) != 8)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, element);
  Value stream;
  if (open_file_stream(in, flags, name, &stream) != 0) return -1;
  --in->sp;
  *in->sp = stream;
  uint32_t slot = stack_depth(in);
  Environment* saved_env = in->current_env;
  bool captured = scope_is_captured(cons_value(scope));
  int status = 0;
  if (captured) {
    Environment* e;
    status = make_environment(in, 1, saved_env, &e);
    if (status == 0) {
      environment_set_variable(e, 0, stream);
      in->current_env = e;
    }
  }
  Value v = NIL_VALUE;
  if (status == 0) status = run_code_only(in, body, &v);
  in->current_env = saved_env;
  if (status == 0) {
    // The value must survive the close.
    stack_set_depth(in, slot);
    *in->sp = v;
    if (stack_push(in, stream) != 0) return -1;
    status = stream_close(in, stream);
    stack_pop(in);
    return status;
  }
  // Close without disturbing the exit in progress.
  stack_set_depth(in, slot);
  Value exit = in->exit_state;
  Value thrown = in->thrown_value;
  if (stack_push(in, exit) != 0 || stack_push(in, thrown) != 0) return -1;
  exit_clear(in);
  // The exit in progress wins over a failing close.
  (void)stream_close(in, *stack_slot(in, slot));
  in->exit_state = *stack_slot(in, slot + 1);
  in->thrown_value = *stack_slot(in, slot + 2);
  stack_set_depth(in, slot);
  return -1;
}

}  // namespace

int VORN_STDCALL op_with_open_input_file(Closure* body, ConsCell* scope, Interp* in) {
  return with_open_file(in, body, scope, STREAM_INPUT);
}
int VORN_STDCALL op_with_open_output_file(Closure* body, ConsCell* scope, Interp* in) {
  return with_open_file(in, body, scope, STREAM_OUTPUT);
}
int VORN_STDCALL op_with_open_io_file(Closure* body, ConsCell* scope, Interp* in) {
  return with_open_file(in, body, scope, STREAM_INPUT | STREAM_OUTPUT);
}

// ---- time -------------------------------------------------------------------------------------------
namespace {
// The processor time in milliseconds, from the 64-bit process clock.
int64_t now_milliseconds() { return processor_time_milliseconds(); }
}  // namespace

// Runs the body and reports its processor time on the current standard output: one
// line "; elapsed time : " and the seconds (the millisecond difference times 0.001).
int VORN_STDCALL op_time(Closure* body, Interp* in) {
  int64_t start = now_milliseconds();
  Value v;
  if (run_code_only(in, body, &v) != 0) return -1;
  int64_t end = now_milliseconds();
  stack_push_reserved(in, v);
  Value stream = current_output_stream(in);
  if (stream.tag == TAG_UNBOUND) return 0;
  float seconds = elapsed_seconds(start, end);
  return write_time_report(in, stream, seconds);
}

}  // namespace vorn::vm
