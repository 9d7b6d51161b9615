// Bodies of the array and vector primitives: the predicates, create-array,
// create-vector, vector, aref, garef, set-aref, set-garef and array-dimensions.
// Strings and general vectors take exactly one index; general arrays (rank 0 or at
// least 2) take one per axis, checked by the record operations of types/array.h.
#include "builtins/primitives.h"
#include "builtins/support.h"
#include "types/array.h"
#include "types/string.h"

namespace vorn {

namespace {

inline bool is_basic_array_tag(int32_t tag) {
  return tag == TAG_STRING || tag == TAG_VECTOR || tag == TAG_ARRAY;
}

// The element at the single integer index of a string or vector.
int vector_or_string_ref(Interp* in, Value a, Value index, Value* out) {
  if (index.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, index);
  int32_t i = integer_of(index);
  if (a.tag == TAG_VECTOR) {
    GeneralVector* v = record_of<GeneralVector>(a);
    if (i < 0 || uint32_t(i) >= v->count) return fail_index(in, i, a);
    *out = vector_elements(v)[i];
    return 0;
  }
  StringObject* s = record_of<StringObject>(a, TAG_STRING);
  if (i < 0 || uint32_t(i) >= string_length(s)) return fail_index(in, i, a);
  *out = make_character(uint8_t(string_bytes(s)[i]));
  return 0;
}

// Stores obj at the single integer index of a string or vector; a string takes
// characters only, checked after the index.
int vector_or_string_set(Interp* in, Value a, Value index, Value obj) {
  if (index.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, index);
  int32_t i = integer_of(index);
  if (a.tag == TAG_VECTOR) {
    GeneralVector* v = record_of<GeneralVector>(a);
    if (i < 0 || uint32_t(i) >= v->count) return fail_index(in, i, a);
    vector_elements(v)[i] = obj;
    return 0;
  }
  StringObject* s = record_of<StringObject>(a, TAG_STRING);
  if (i < 0 || uint32_t(i) >= string_length(s)) return fail_index(in, i, a);
  if (obj.tag != TAG_CHARACTER) return fail_domain(in, CLASS_CHARACTER, obj);
  string_bytes(s)[i] = char(character_of(obj));
  return 0;
}

}  // namespace

// ---- predicates -----------------------------------------------------------------------

int VORN_STDCALL prim_basic_array_p(Interp* in) {
  *in->sp = truth_value(in, is_basic_array_tag(in->sp->tag));
  return 0;
}
int VORN_STDCALL prim_basic_array_star_p(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_ARRAY);
  return 0;
}
int VORN_STDCALL prim_general_array_star_p(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_ARRAY);
  return 0;
}
int VORN_STDCALL prim_basic_vector_p(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_VECTOR || in->sp->tag == TAG_STRING);
  return 0;
}
int VORN_STDCALL prim_general_vector_p(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_VECTOR);
  return 0;
}

// ---- construction -----------------------------------------------------------------------

// (create-array dimensions [initial-element])
int VORN_STDCALL prim_create_array(uint32_t count, Interp* in) {
  if (count < 1 || count > 2) return fail_arity(in);
  if (push_defaults(in, count, 2, NIL_VALUE) != 0) return -1;
  uint32_t base = args_base(in, 2);
  Value result;
  if (create_array(in, arg_at(in, base), arg_at(in, base + 1), &result) != 0) return -1;
  return return_at(in, base, result);
}

// (create-vector i [initial-element])
int VORN_STDCALL prim_create_vector(uint32_t count, Interp* in) {
  if (count < 1 || count > 2) return fail_arity(in);
  if (push_defaults(in, count, 2, NIL_VALUE) != 0) return -1;
  uint32_t base = args_base(in, 2);
  Value i = arg_at(in, base);
  if (i.tag != TAG_INTEGER || integer_of(i) < 0) return fail_domain(in, CLASS_INTEGER, i);
  Value result;
  if (make_vector(in, uint32_t(integer_of(i)), arg_at(in, base + 1), &result) != 0) return -1;
  return return_at(in, base, result);
}

// (vector obj...): the vector is made first, then the arguments move into it.
int VORN_STDCALL prim_vector(uint32_t count, Interp* in) {
  Value result;
  if (make_vector(in, count, NIL_VALUE, &result) != 0) return -1;
  Value* elements = vector_elements(record_of<GeneralVector>(result));
  for (uint32_t k = count; k-- > 0;) {
    elements[k] = stack_top(in);
    stack_pop(in);
  }
  if (count == 0) return return_pushed(in, result);
  // The slot the first argument had is free again: no growth needed.
  stack_push_reserved(in, result);
  return 0;
}

// ---- access -------------------------------------------------------------------------------

namespace {

// The general cases of aref and set-aref, out of line so that the common vector case
// runs without a stack frame.
[[gnu::noinline]] int aref_slow(uint32_t count, Interp* in);
[[gnu::noinline]] int set_aref_slow(uint32_t count, Interp* in);

}  // namespace

// (aref basic-array index...). The common case, a general vector and an index in
// range, is handled first.
int VORN_STDCALL prim_aref(uint32_t count, Interp* in) {
  if (count == 2) {
    Value* top = in->sp;
    if (top[-1].tag == TAG_VECTOR && top[0].tag == TAG_INTEGER) {
      GeneralVector* v = record_of<GeneralVector>(top[-1]);
      if (top[0].payload < v->count) {  // a negative index is huge as unsigned
        top[-1] = vector_elements(v)[top[0].payload];
        in->sp = top - 1;
        return 0;
      }
    }
  }
  return aref_slow(count, in);
}

namespace {

int aref_slow(uint32_t count, Interp* in) {
  if (count < 1) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value a = arg_at(in, base);
  Value result;
  if (a.tag == TAG_VECTOR || a.tag == TAG_STRING) {
    if (count != 2) return fail_arity(in);
    if (vector_or_string_ref(in, a, arg_at(in, base + 1), &result) != 0) return -1;
  } else if (a.tag == TAG_ARRAY) {
    if (array_element(in, a, count - 1, &result) != 0) return -1;
  } else {
    return fail_domain(in, CLASS_BASIC_ARRAY, a);
  }
  return return_at(in, base, result);
}

}  // namespace

// (garef general-array index...)
int VORN_STDCALL prim_garef(uint32_t count, Interp* in) {
  if (count < 1) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value a = arg_at(in, base);
  if (a.tag != TAG_ARRAY) return fail_domain(in, CLASS_GENERAL_ARRAY_STAR, a);
  Value result;
  if (array_element(in, a, count - 1, &result) != 0) return -1;
  return return_at(in, base, result);
}

// (set-aref obj basic-array index...): the result is obj. Compiled setf forms call
// this body directly with any count, so the count is checked here. The common case, a
// mutable general vector and an index in range, is handled first.
int VORN_STDCALL prim_set_aref(uint32_t count, Interp* in) {
  if (count == 3) {
    Value* top = in->sp;
    if (top[-1].tag == TAG_VECTOR && top[0].tag == TAG_INTEGER) {
      GeneralVector* v = record_of<GeneralVector>(top[-1]);
      if (top[0].payload < v->count && !(v->header & HDR_IMMUTABLE)) {
        vector_elements(v)[top[0].payload] = top[-2];
        in->sp = top - 2;
        return 0;
      }
    }
  }
  return set_aref_slow(count, in);
}

namespace {

int set_aref_slow(uint32_t count, Interp* in) {
  if (count < 2) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value obj = arg_at(in, base);
  Value a = arg_at(in, base + 1);
  if (!is_basic_array_tag(a.tag)) return fail_domain(in, CLASS_BASIC_ARRAY, a);
  if (header_immutable(a)) return fail_immutable(in, a);
  if (a.tag == TAG_ARRAY) {
    if (array_set_element(in, a, count - 2, obj) != 0) return -1;
  } else {
    if (count != 3) return fail_arity(in);
    if (vector_or_string_set(in, a, arg_at(in, base + 2), obj) != 0) return -1;
  }
  stack_set_depth(in, base);
  return 0;
}

}  // namespace

// (set-garef obj general-array index...): the result is obj.
int VORN_STDCALL prim_set_garef(uint32_t count, Interp* in) {
  if (count < 2) return fail_arity(in);
  uint32_t base = args_base(in, count);
  Value obj = arg_at(in, base);
  Value a = arg_at(in, base + 1);
  if (a.tag != TAG_ARRAY) return fail_domain(in, CLASS_GENERAL_ARRAY_STAR, a);
  if (header_immutable(a)) return fail_immutable(in, a);
  if (array_set_element(in, a, count - 2, obj) != 0) return -1;
  stack_set_depth(in, base);
  return 0;
}

int VORN_STDCALL prim_array_dimensions(Interp* in) {
  Value result;
  if (array_dimensions(in, stack_top(in), &result) != 0) return -1;
  *in->sp = result;
  return 0;
}

}  // namespace vorn
