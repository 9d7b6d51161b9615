// The bodies of the seven format primitives: format, format-char, format-float,
// format-fresh-line, format-integer, format-object and format-tab. Each checks its
// output stream the same way, writes through the locking writers of reader/format.h
// and returns nil in the slot of its first argument.
#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "reader/format.h"
#include "reader/printer.h"
#include "types/cons.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

namespace {

// A string or file stream with the output flag that is not closed.
[[nodiscard]] int check_output_stream(Interp* in, Value v) { return stream_check_open(in, v, STREAM_OUTPUT); }

// The argument at position i (0 = first) of a fixed-arity call with n arguments.
Value argument(Interp* in, uint32_t n, uint32_t i) { return stack_peek(in, n - 1 - i); }

// Replaces the n arguments by nil.
int return_nil(Interp* in, uint32_t n) {
  stack_drop(in, n - 1);
  *in->sp = NIL_VALUE;
  return 0;
}

}  // namespace

int VORN_STDCALL prim_format(uint32_t count, Interp* in) {
  if (count < 2) return signal_error(in, ERR_ARITY_ERROR);
  uint32_t first = stack_depth(in) - count + 1;
  Value stream = *stack_slot(in, first);
  if (check_output_stream(in, stream) != 0) return -1;
  Value control = *stack_slot(in, first + 1);
  if (control.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, control);
  // The objects become a list, built from the last one back in a slot of its own.
  if (stack_push(in, NIL_VALUE) != 0) return -1;
  uint32_t list_slot = stack_depth(in);
  for (uint32_t i = list_slot - 1; i >= first + 2; --i) {
    Value cell;
    if (make_cons(in, *stack_slot(in, i), *stack_slot(in, list_slot), &cell) != 0) return -1;
    *stack_slot(in, list_slot) = cell;
  }
  // The control string stays in its argument slot, reachable, while format runs.
  const char* text = string_bytes(record_of<StringObject>(*stack_slot(in, first + 1)));
  if (format_to_stream(in, *stack_slot(in, first), text, *stack_slot(in, list_slot)) != 0) return -1;
  stack_set_depth(in, first);
  *in->sp = NIL_VALUE;
  return 0;
}

int VORN_STDCALL prim_format_char(Interp* in) {
  Value stream = argument(in, 2, 0);
  Value c = argument(in, 2, 1);
  if (check_output_stream(in, stream) != 0) return -1;
  if (c.tag != TAG_CHARACTER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_CHARACTER, c);
  if (write_char_locked(in, stream, character_of(c)) != 0) return -1;
  return return_nil(in, 2);
}

int VORN_STDCALL prim_format_float(Interp* in) {
  Value stream = argument(in, 2, 0);
  Value f = argument(in, 2, 1);
  if (check_output_stream(in, stream) != 0) return -1;
  if (f.tag != TAG_FLOAT) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FLOAT, f);
  if (write_float_locked(in, stream, float_of(f)) != 0) return -1;
  return return_nil(in, 2);
}

int VORN_STDCALL prim_format_fresh_line(Interp* in) {
  Value stream = argument(in, 1, 0);
  if (check_output_stream(in, stream) != 0) return -1;
  if (write_fresh_line(in, stream) != 0) return -1;
  return return_nil(in, 1);
}

int VORN_STDCALL prim_format_integer(Interp* in) {
  Value stream = argument(in, 3, 0);
  Value z = argument(in, 3, 1);
  Value radix = argument(in, 3, 2);
  if (check_output_stream(in, stream) != 0) return -1;
  if (z.tag != TAG_INTEGER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, z);
  if (radix.tag != TAG_INTEGER || integer_of(radix) < 2 || integer_of(radix) > 36)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, radix);
  if (write_integer_radix_locked(in, stream, integer_of(z), integer_of(radix)) != 0) return -1;
  return return_nil(in, 3);
}

int VORN_STDCALL prim_format_object(Interp* in) {
  Value stream = argument(in, 3, 0);
  Value object = argument(in, 3, 1);
  Value escape = argument(in, 3, 2);
  if (check_output_stream(in, stream) != 0) return -1;
  uint32_t saved = print_escape_get(in);
  if (escape.tag != TAG_NIL) print_escape_set(in);
  else print_escape_clear(in);
  if (print_object_locked(in, stream, object) != 0) {
    print_escape_clear(in);
    return -1;
  }
  in->print_escape = saved;
  return return_nil(in, 3);
}

int VORN_STDCALL prim_format_tab(Interp* in) {
  Value stream = argument(in, 2, 0);
  Value column = argument(in, 2, 1);
  if (check_output_stream(in, stream) != 0) return -1;
  if (column.tag != TAG_INTEGER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, column);
  if (write_tab(in, stream, integer_of(column)) != 0) return -1;
  return return_nil(in, 2);
}

}  // namespace vorn
