// Bodies of the generic sequence primitives length, elt, set-elt, subseq and
// map-into, over lists, strings and general vectors (general arrays are not
// sequences). Arguments and results follow the primitive stack protocol; list walks
// poll the interrupt flag and refuse circular lists where they would not end;
// map-into addresses its arguments by depth.
#include <cstring>

#include "builtins/primitives.h"
#include "builtins/support.h"
#include "types/array.h"
#include "types/cons.h"
#include "types/string.h"
#include "vm/call.h"

namespace vorn {

namespace {

inline bool is_sequence_tag(int32_t tag) {
  return tag == TAG_CONS || tag == TAG_NIL || tag == TAG_STRING || tag == TAG_VECTOR;
}

inline uint32_t vector_count(Value v) { return record_of<GeneralVector>(v, TAG_VECTOR)->count; }
inline uint32_t string_count(Value s) { return string_length(record_of<StringObject>(s, TAG_STRING)); }

// Number of conses along the cdr chain (the conses before a dotted tail); a circular
// list has no length: domain-error <list>, object the list.
int list_cells(Interp* in, Value list, uint32_t* out) {
  ListWalk walk(list);
  uint32_t n = 0;
  for (Value rest = list; rest.tag == TAG_CONS; rest = cdr(rest)) {
    ++n;
    if (walk.step(in, rest) != 0) return -1;
  }
  *out = n;
  return 0;
}

// The cons at index z of list, or index-out-of-range when the list has no such cell.
int list_cell_at(Interp* in, Value list, int32_t z, Value* out) {
  if (z < 0 || list.tag != TAG_CONS) return fail_index(in, z, list);
  WalkPoll poll;
  Value cell = list;
  for (int32_t k = 0; k < z; ++k) {
    cell = cdr(cell);
    if (cell.tag != TAG_CONS) return fail_index(in, z, list);
    if (poll.step(in) != 0) return -1;
  }
  *out = cell;
  return 0;
}

}  // namespace

// ---- length, elt, set-elt -------------------------------------------------------------

namespace {

// The general cases of length and elt, out of line so that strings and vectors are
// answered without a stack frame.
[[gnu::noinline]] int length_slow(Interp* in) {
  Value x = *in->sp;
  uint32_t n = 0;
  switch (x.tag) {
    case TAG_NIL:
      break;
    case TAG_CONS:
      if (list_cells(in, x, &n) != 0) return -1;
      break;
    default:
      return fail_domain(in, CLASS_LIST, x);
  }
  *in->sp = make_integer(int32_t(n));
  return 0;
}

[[gnu::noinline]] int elt_slow(Interp* in) {
  Value z = in->sp[0];
  Value seq = in->sp[-1];
  if (z.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, z);
  int32_t i = integer_of(z);
  Value result;
  switch (seq.tag) {
    case TAG_VECTOR:
    case TAG_STRING: {
      // The fast path found the index out of range.
      return fail_index(in, i, seq);
    }
    case TAG_CONS:
    case TAG_NIL: {
      Value cell;
      if (list_cell_at(in, seq, i, &cell) != 0) return -1;
      result = car(cell);
      break;
    }
    default:
      return fail_domain(in, CLASS_LIST, seq);
  }
  in->sp[-1] = result;
  stack_pop(in);
  return 0;
}

}  // namespace

int VORN_STDCALL prim_length(Interp* in) {
  Value* sp = in->sp;
  if (sp->tag == TAG_STRING) {
    *sp = make_integer(int32_t(string_count(*sp)));
    return 0;
  }
  if (sp->tag == TAG_VECTOR) {
    *sp = make_integer(int32_t(vector_count(*sp)));
    return 0;
  }
  return length_slow(in);
}

// (elt sequence z). Indices are checked as unsigned numbers, so a negative index goes
// to the general path, which finds it out of range.
int VORN_STDCALL prim_elt(Interp* in) {
  Value* top = in->sp;
  if (top[0].tag == TAG_INTEGER) {
    uint32_t i = top[0].payload;
    if (top[-1].tag == TAG_CONS && i < WALK_POLL_INTERVAL) {
      // A walk shorter than the poll interval would not poll on the general path either.
      ConsCell* c = record_of<ConsCell>(top[-1]);
      for (; i != 0; --i) {
        Value next = cons_cdr(c);
        if (next.tag != TAG_CONS) return elt_slow(in);
        c = record_of<ConsCell>(next);
      }
      top[-1] = cons_car(c);
      in->sp = top - 1;
      return 0;
    }
    if (top[-1].tag == TAG_STRING) {
      StringObject* s = record_of<StringObject>(top[-1]);
      if (i < string_length(s)) {
        top[-1] = make_character(uint8_t(string_bytes(s)[i]));
        in->sp = top - 1;
        return 0;
      }
    } else if (top[-1].tag == TAG_VECTOR) {
      GeneralVector* v = record_of<GeneralVector>(top[-1]);
      if (i < v->count) {
        top[-1] = vector_elements(v)[i];
        in->sp = top - 1;
        return 0;
      }
    }
  }
  return elt_slow(in);
}

// (set-elt obj sequence z): the result is obj.
int VORN_STDCALL prim_set_elt(Interp* in) {
  Value z = in->sp[0];
  Value seq = in->sp[-1];
  Value obj = in->sp[-2];
  if (z.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, z);
  int32_t i = integer_of(z);
  switch (seq.tag) {
    case TAG_VECTOR: {
      GeneralVector* v = record_of<GeneralVector>(seq);
      if (i < 0 || uint32_t(i) >= v->count) return fail_index(in, i, seq);
      if (block_is_immutable(v)) return fail_immutable(in, seq);
      vector_elements(v)[i] = obj;
      break;
    }
    case TAG_STRING: {
      StringObject* s = record_of<StringObject>(seq);
      if (i < 0 || uint32_t(i) >= string_length(s)) return fail_index(in, i, seq);
      if (block_is_immutable(s)) return fail_immutable(in, seq);
      if (obj.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, obj);
      string_bytes(s)[i] = char(character_of(obj));
      break;
    }
    case TAG_CONS:
    case TAG_NIL: {
      Value cell;
      if (list_cell_at(in, seq, i, &cell) != 0) return -1;
      if (header_immutable(cell)) return fail_immutable(in, seq);
      cons_set_car(record_of<ConsCell>(cell), obj);
      break;
    }
    default:
      return fail_domain(in, CLASS_LIST, seq);
  }
  stack_drop(in, 2);
  return 0;
}

// ---- subseq -------------------------------------------------------------------------------

namespace {

// Elements start (inclusive) to end (exclusive) of the list in slot base, copied.
// Indices before the start or past the end of the list are index-out-of-range; so
// are a negative start and a start beyond the end, as for strings and vectors.
int subseq_list(Interp* in, uint32_t base, int32_t start, int32_t end) {
  Value list = arg_at(in, base);
  if (list.tag == TAG_NIL) {
    if (start != 0 || end != 0) return fail_error(in, ERR_INDEX_OUT_OF_RANGE);
    return return_at(in, base, NIL_VALUE);
  }
  if (start < 0 || start > end) return fail_error(in, ERR_INDEX_OUT_OF_RANGE);
  if (start == end) return return_at(in, base, NIL_VALUE);
  WalkPoll poll;
  Value rest = list;
  for (int32_t k = 0; k < start; ++k) {
    if (rest.tag != TAG_CONS) return fail_error(in, ERR_INDEX_OUT_OF_RANGE);
    rest = cdr(rest);
    if (poll.step(in) != 0) return -1;
  }
  // The cells to copy must all be there before the copy is made at once.
  Value from = rest;
  for (int32_t k = start; k < end; ++k) {
    if (rest.tag != TAG_CONS) return fail_error(in, ERR_INDEX_OUT_OF_RANGE);
    rest = cdr(rest);
    if (poll.step(in) != 0) return -1;
  }
  // The source stays reachable from the argument slot; the collector never moves it,
  // so from still names its cell after the allocation.
  Value copy;
  if (make_list_cells(in, uint32_t(end - start), NIL_VALUE, NIL_VALUE, &copy) != 0) return -1;
  // On the stack, since a poll may wait while another context collects.
  if (stack_push(in, copy) != 0) return -1;
  ConsCell* cell = record_of<ConsCell>(copy);
  for (int32_t k = start; k < end; ++k) {
    cons_set_car(cell, car(from));
    from = cdr(from);
    if (k + 1 < end) cell = record_of<ConsCell>(cons_cdr(cell));
    if (poll.step(in) != 0) return -1;
  }
  return return_at(in, base, copy);
}

}  // namespace

// (subseq sequence start end)
int VORN_STDCALL prim_subseq(Interp* in) {
  const uint32_t base = args_base(in, 3);
  Value end_value = arg_at(in, base + 2);
  Value start_value = arg_at(in, base + 1);
  Value seq = arg_at(in, base);
  if (end_value.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, end_value);
  if (start_value.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, start_value);
  if (!is_sequence_tag(seq.tag)) return fail_domain(in, CLASS_LIST, seq);
  int32_t start = integer_of(start_value);
  int32_t end = integer_of(end_value);
  if (seq.tag == TAG_CONS || seq.tag == TAG_NIL) return subseq_list(in, base, start, end);
  uint32_t length = seq.tag == TAG_STRING ? string_count(seq) : vector_count(seq);
  if (start < 0 || end < start || uint32_t(end) > length)
    return fail_error(in, ERR_INDEX_OUT_OF_RANGE);
  uint32_t n = uint32_t(end - start);
  Value copy;
  if (seq.tag == TAG_STRING) {
    if (make_string(in, n, 0, &copy) != 0) return -1;
    // The source is still in its slot; heap records never move.
    std::memcpy(string_bytes(record_of<StringObject>(copy)),
                string_bytes(record_of<StringObject>(arg_at(in, base))) + start, n);
  } else {
    if (make_vector(in, n, NIL_VALUE, &copy) != 0) return -1;
    std::memcpy(vector_elements(record_of<GeneralVector>(copy)),
                vector_elements(record_of<GeneralVector>(arg_at(in, base))) + start,
                size_t(n) * sizeof(Value));
  }
  return return_at(in, base, copy);
}

// ---- map-into -----------------------------------------------------------------------------

// (map-into destination function sequence...): stores the function's result on the
// i-th elements of the sources into the i-th place of the destination. The iterations
// end at the destination's length, at the end of its list (which the function may
// have shortened), or at the end of the shortest source; a string or vector source
// ends like a list that runs out.
int VORN_STDCALL prim_map_into(uint32_t count, Interp* in) {
  if (count < 2) return fail_arity(in);
  const uint32_t base = args_base(in, count);
  const uint32_t sources = count - 2;
  Value dest = arg_at(in, base);
  if (dest.tag == TAG_NIL) return return_at(in, base, NIL_VALUE);
  uint32_t length = 0;
  switch (dest.tag) {
    case TAG_CONS:
      if (header_immutable(dest)) return fail_immutable(in, dest);
      if (list_cells(in, dest, &length) != 0) return -1;
      break;
    case TAG_STRING:
      if (header_immutable(dest)) return fail_immutable(in, dest);
      length = string_count(dest);
      break;
    case TAG_VECTOR:
      if (header_immutable(dest)) return fail_immutable(in, dest);
      length = vector_count(dest);
      break;
    default:
      return fail_domain(in, CLASS_LIST, dest);
  }
  // The destination list's current cell lives in a slot, where the collector sees it
  // even when the function cuts it off the destination.
  if (stack_push(in, dest) != 0) return -1;
  const uint32_t cursor = stack_depth(in);
  const uint32_t frame = cursor;
  Value exhausted = NIL_VALUE;
  bool ended = false;
  uint32_t i = 0;
  for (; i < length; ++i) {
    if (dest.tag == TAG_CONS && arg_at(in, cursor).tag != TAG_CONS) break;
    if (check_interrupt(in) != 0) return -1;
    if (stack_reserve(in, sources + 1) != 0) return -1;
    stack_push_reserved(in, arg_at(in, base + 1));
    for (uint32_t j = 0; j < sources && !ended; ++j) {
      uint32_t slot = base + 2 + j;
      Value source = arg_at(in, slot);
      switch (source.tag) {
        case TAG_CONS:
          stack_push_reserved(in, car(source));
          set_arg_at(in, slot, cdr(source));
          break;
        case TAG_STRING:
          if (i < string_count(source))
            stack_push_reserved(
                in, make_character(uint8_t(string_bytes(record_of<StringObject>(source))[i])));
          else
            ended = true;
          break;
        case TAG_VECTOR:
          if (i < vector_count(source))
            stack_push_reserved(in, vector_elements(record_of<GeneralVector>(source))[i]);
          else
            ended = true;
          break;
        default:
          exhausted = source;
          ended = true;
          break;
      }
    }
    if (ended) {
      stack_set_depth(in, frame);
      break;
    }
    if (call_function_value(in, arg_at(in, base + 1), UNBOUND_VALUE, sources) != 0) return -1;
    Value result = stack_top(in);
    switch (dest.tag) {
      case TAG_CONS: {
        Value cell = arg_at(in, cursor);
        if (header_immutable(cell)) return fail_immutable(in, dest);
        cons_set_car(record_of<ConsCell>(cell), result);
        set_arg_at(in, cursor, cdr(cell));
        break;
      }
      case TAG_STRING:
        if (result.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, result);
        string_bytes(record_of<StringObject>(dest))[i] = char(character_of(result));
        break;
      default:
        vector_elements(record_of<GeneralVector>(dest))[i] = result;
        break;
    }
    stack_set_depth(in, frame);
  }
  if (i == 0 && exhausted.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, exhausted);
  return return_at(in, base, dest);
}

}  // namespace vorn
