// General vectors and general arrays: construction (from counts, from the reader's
// nested lists, from a dimension list), bounded element access and dimensions.
// Relies on the heap's alloc_record, the value stack for protection across
// allocation, and the cons constructors for dimension lists.
#include "types/array.h"

#include <memory>
#include <new>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

namespace {

// Errors from these operations are never continuable, so the result is always -1.
int fail(Interp* in, ErrorCode code) {
  (void)signal_error(in, code);
  return -1;
}
int fail_domain(Interp* in, uint32_t expected, Value object) {
  (void)signal_domain_error(in, ERR_DOMAIN_ERROR, expected, object);
  return -1;
}

constexpr uint64_t vector_record_bytes(uint64_t n) { return sizeof(GeneralVector) + 8 * n; }
// Rank 0 keeps its single value where the suffix products would start.
constexpr uint64_t array_record_bytes(uint64_t rank, uint64_t total) {
  return rank == 0 ? sizeof(GeneralArray) + 8 : sizeof(GeneralArray) + 4 * rank + 8 * total;
}

// A mutable vector of n unbound elements, or null after signalling cannot-create-vector.
// May allocate: heap values held across it must be on the value stack.
GeneralVector* allocate_vector(Interp* in, uint64_t n, uint32_t flags) {
  uint64_t bytes = vector_record_bytes(n);
  if (!record_bytes_fit(bytes)) {
    (void)fail(in, ERR_CANNOT_CREATE_VECTOR);
    return nullptr;
  }
  auto* v = static_cast<GeneralVector*>(alloc_record(in, TAG_VECTOR, uint32_t(bytes), flags));
  if (v == nullptr) {
    (void)fail(in, ERR_CANNOT_CREATE_VECTOR);
    return nullptr;
  }
  v->count = uint32_t(n);
  return v;
}

// An array record of the given rank and dimensions (r >= 2, all positive, their
// product already checked to fit), or null after signalling cannot-create-array.
GeneralArray* allocate_array(Interp* in, uint32_t rank, const uint32_t* dims, uint64_t total,
                             uint32_t flags) {
  uint64_t bytes = array_record_bytes(rank, total);
  if (!record_bytes_fit(bytes)) {
    (void)fail(in, ERR_CANNOT_CREATE_ARRAY);
    return nullptr;
  }
  auto* a = static_cast<GeneralArray*>(alloc_record(in, TAG_ARRAY, uint32_t(bytes), flags));
  if (a == nullptr) {
    (void)fail(in, ERR_CANNOT_CREATE_ARRAY);
    return nullptr;
  }
  a->rank = rank;
  uint32_t* suffix = array_suffix_products(a);
  uint32_t product = 1;
  for (uint32_t i = rank; i-- > 0;) {
    product *= dims[i];
    suffix[i] = product;
  }
  return a;
}

// A rank-0 array holding x, or null after signalling cannot-create-array.
// May allocate: x is protected here.
GeneralArray* allocate_scalar_array(Interp* in, Value x, uint32_t flags) {
  if (stack_push(in, x) != 0) return nullptr;
  auto* a = static_cast<GeneralArray*>(
      alloc_record(in, TAG_ARRAY, uint32_t(array_record_bytes(0, 1)), flags));
  stack_pop(in);
  if (a == nullptr) {
    (void)fail(in, ERR_CANNOT_CREATE_ARRAY);
    return nullptr;
  }
  a->rank = 0;
  array_elements(a)[0] = x;
  return a;
}

// Dimension i of an array of rank >= 1, from its suffix products.
uint32_t array_dimension(GeneralArray* a, uint32_t i) {
  uint32_t* suffix = array_suffix_products(a);
  return i + 1 < a->rank ? suffix[i] / suffix[i + 1] : suffix[i];
}

// Product of dimensions, saturating just above what any record can hold.
uint64_t saturating_product(uint64_t product, uint32_t d) {
  product *= d;
  return product > MAX_RECORD_BYTES ? MAX_RECORD_BYTES + 1 : product;
}

// The element offset of the k indices on top of the stack (first deepest) in array a,
// checking count, integer type and axis ranges from the last index to the first.
int element_offset(Interp* in, GeneralArray* a, uint32_t k, uint32_t* out) {
  if (k != a->rank) return fail(in, ERR_ARITY_ERROR);
  if (a->rank == 1) return fail(in, ERR_SYSTEM_ERROR);
  uint32_t offset = 0;
  uint32_t stride = 1;
  uint32_t* suffix = array_suffix_products(a);
  for (uint32_t i = a->rank; i-- > 0;) {
    Value index = stack_peek(in, a->rank - 1 - i);
    if (index.tag != TAG_INTEGER) return fail_domain(in, CLASS_INTEGER, index);
    int32_t x = integer_of(index);
    if (x < 0 || uint32_t(x) >= array_dimension(a, i)) {
      (void)signal_index_out_of_range(in, x, UNBOUND_VALUE);
      return -1;
    }
    offset += uint32_t(x) * stride;
    stride = suffix[i];
  }
  *out = offset;
  return 0;
}

// One level of the walk that fills an array from nested lists.
struct FillLevel {
  Value rest;      // what remains of this level's list
  uint32_t taken;  // elements consumed at this level
};

// Walks the nested lists of contents in row-major order, handing each element of the
// last level to put. False when the shape is wrong: a level without exactly its
// dimension's count of elements, or an element above the last level that is not a
// sub-list.
template <class Dimension, class Put>
bool walk_nested(uint32_t rank, Value contents, FillLevel* levels, Dimension dimension, Put put) {
  uint32_t j = 0;
  levels[0] = {contents, 0};
  for (;;) {
    FillLevel& level = levels[j];
    uint32_t d = dimension(j);
    if (j + 1 == rank) {
      // The last level holds the elements themselves.
      Value rest = level.rest;
      for (uint32_t k = 0; k < d; ++k) {
        if (rest.tag != TAG_CONS) return false;
        put(car(rest));
        rest = cdr(rest);
      }
      if (rest.tag != TAG_NIL) return false;
    } else if (level.taken < d) {
      if (level.rest.tag != TAG_CONS) return false;
      Value sub = car(level.rest);
      if (sub.tag != TAG_CONS) return false;
      level.rest = cdr(level.rest);
      ++level.taken;
      levels[++j] = {sub, 0};
      continue;
    } else if (level.rest.tag != TAG_NIL) {
      return false;
    }
    // This level is complete: resume the one above.
    if (j == 0) return true;
    --j;
  }
}

// Copies the nested lists of contents into the element area of a; false for a wrong shape.
bool copy_nested(GeneralArray* a, Value contents, FillLevel* levels) {
  Value* out = array_elements(a);
  return walk_nested(a->rank, contents, levels, [a](uint32_t j) { return array_dimension(a, j); },
                     [&out](Value v) { *out++ = v; });
}

// Fills a from contents, signalling convert-error(array) for a wrong shape. Does not
// allocate in the heap.
int fill_from_nested(Interp* in, GeneralArray* a, Value contents) {
  std::unique_ptr<FillLevel[]> levels(new (std::nothrow) FillLevel[a->rank]);
  if (!levels) return fail(in, ERR_CANNOT_CREATE_ARRAY);
  return copy_nested(a, contents, levels.get()) ? 0 : fail(in, ERR_CONVERT_ERROR_ARRAY);
}

// Checks a dimension list of two or more elements, storing its dimensions in dims
// (rank entries) and the 64-bit element count, saturated, in *out_total. Signals
// domain-error <integer> for the first element that is not a positive integer.
int collect_dimensions(Interp* in, Value list, uint32_t rank, uint32_t* dims, uint64_t* out_total) {
  uint64_t total = 1;
  Value rest = list;
  for (uint32_t i = 0; i < rank; ++i) {
    Value x = car(rest);
    if (x.tag != TAG_INTEGER || integer_of(x) <= 0) return fail_domain(in, CLASS_INTEGER, x);
    dims[i] = uint32_t(integer_of(x));
    total = saturating_product(total, dims[i]);
    rest = cdr(rest);
  }
  *out_total = total;
  return 0;
}

// Length of a proper list, polling the interrupt flag; -1 with domain-error <list>
// (object: the list) for a dotted or circular list or a non-list.
int proper_list_length(Interp* in, Value list, uint32_t* out) {
  uint32_t n = 0;
  Value rest = list;
  CycleCheck cycle;
  while (rest.tag == TAG_CONS) {
    if (cycle.closes_cycle(rest)) return fail_domain(in, CLASS_LIST, list);
    ++n;
    rest = cdr(rest);
    if ((n & 4095) == 0 && check_interrupt(in) != 0) return -1;
  }
  if (rest.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, list);
  *out = n;
  return 0;
}

}  // namespace

int make_vector_from_list(Interp* in, Value list, Value* out) {
  if (list.tag != TAG_NIL && list.tag != TAG_CONS) return fail(in, ERR_SYSTEM_ERROR);
  uint32_t n = list_length(list);
  if (stack_push(in, list) != 0) return -1;
  GeneralVector* v = allocate_vector(in, n, HDR_IMMUTABLE);
  stack_pop(in);
  if (v == nullptr) return -1;
  Value* elements = vector_elements(v);
  Value rest = list;
  for (uint32_t i = 0; i < n; ++i) {
    elements[i] = car(rest);
    rest = cdr(rest);
  }
  *out = make_heap_value(TAG_VECTOR, v);
  return 0;
}

int make_vector(Interp* in, uint32_t n, Value fill, Value* out) {
  if (stack_push(in, fill) != 0) return -1;
  GeneralVector* v = allocate_vector(in, n, 0);
  stack_pop(in);
  if (v == nullptr) return -1;
  Value* elements = vector_elements(v);
  for (uint32_t i = 0; i < n; ++i) elements[i] = fill;
  *out = make_heap_value(TAG_VECTOR, v);
  return 0;
}

int vector_element(Interp* in, Value v, int32_t i, Value* out) {
  GeneralVector* vec = record_of<GeneralVector>(v, TAG_VECTOR);
  if (i < 0 || uint32_t(i) >= vec->count) {
    (void)signal_index_out_of_range(in, i, v);
    return -1;
  }
  *out = vector_elements(vec)[i];
  return 0;
}

int vector_set_element(Interp* in, Value v, int32_t i, Value x) {
  GeneralVector* vec = record_of<GeneralVector>(v, TAG_VECTOR);
  if (i < 0 || uint32_t(i) >= vec->count) {
    (void)signal_index_out_of_range(in, i, v);
    return -1;
  }
  vector_elements(vec)[i] = x;
  return 0;
}

int nested_lists_fit(Interp* in, uint32_t rank, Value contents, bool* fits) {
  *fits = false;
  std::unique_ptr<uint32_t[]> dims(new (std::nothrow) uint32_t[rank]);
  std::unique_ptr<FillLevel[]> levels(new (std::nothrow) FillLevel[rank]);
  if (!dims || !levels) return fail(in, ERR_CANNOT_CREATE_ARRAY);
  // The shape comes from the path of first elements; every dimension must be positive.
  Value level = contents;
  for (uint32_t i = 0; i < rank; ++i) {
    if (level.tag != TAG_CONS) return 0;
    dims[i] = list_length(level);
    level = car(level);
  }
  *fits = walk_nested(rank, contents, levels.get(), [&dims](uint32_t j) { return dims[j]; }, [](Value) {});
  return 0;
}

int make_array_from_list(Interp* in, uint32_t rank, Value contents, Value* out) {
  if (rank == 0) {
    GeneralArray* a = allocate_scalar_array(in, contents, HDR_IMMUTABLE);
    if (a == nullptr) return -1;
    *out = make_heap_value(TAG_ARRAY, a);
    return 0;
  }
  if (rank == 1) return make_vector_from_list(in, contents, out);
  if (contents.tag != TAG_CONS) return fail(in, ERR_SYSTEM_ERROR);
  // The shape comes from the path of first elements.
  std::unique_ptr<uint32_t[]> dims(new (std::nothrow) uint32_t[rank]);
  if (!dims) return fail(in, ERR_CANNOT_CREATE_ARRAY);
  uint64_t total = 1;
  Value level = contents;
  for (uint32_t i = 0; i < rank; ++i) {
    if (level.tag != TAG_CONS) return fail(in, ERR_SYSTEM_ERROR);
    dims[i] = list_length(level);
    total = saturating_product(total, dims[i]);
    level = car(level);
  }
  if (stack_push(in, contents) != 0) return -1;
  GeneralArray* a = allocate_array(in, rank, dims.get(), total, HDR_IMMUTABLE);
  stack_pop(in);
  if (a == nullptr) return -1;
  // Until it is filled the array is reachable from nowhere, so a failed fill simply
  // leaves it to the collector (its elements read as unbound meanwhile).
  if (fill_from_nested(in, a, contents) != 0) return -1;
  *out = make_heap_value(TAG_ARRAY, a);
  return 0;
}

int create_array(Interp* in, Value dimensions, Value initial, Value* out) {
  uint32_t rank = 0;
  if (proper_list_length(in, dimensions, &rank) != 0) return -1;
  if (rank == 0) {
    GeneralArray* a = allocate_scalar_array(in, initial, 0);
    if (a == nullptr) return -1;
    *out = make_heap_value(TAG_ARRAY, a);
    return 0;
  }
  if (rank == 1) {
    Value k = car(dimensions);
    if (k.tag != TAG_INTEGER || integer_of(k) < 0) return fail_domain(in, CLASS_INTEGER, k);
    return make_vector(in, uint32_t(integer_of(k)), initial, out);
  }
  std::unique_ptr<uint32_t[]> dims(new (std::nothrow) uint32_t[rank]);
  if (!dims) return fail(in, ERR_CANNOT_CREATE_ARRAY);
  uint64_t total = 0;
  if (collect_dimensions(in, dimensions, rank, dims.get(), &total) != 0) return -1;
  if (stack_push(in, initial) != 0) return -1;
  GeneralArray* a = allocate_array(in, rank, dims.get(), total, 0);
  stack_pop(in);
  if (a == nullptr) return -1;
  Value* elements = array_elements(a);
  for (uint32_t i = 0; i < uint32_t(total); ++i) elements[i] = initial;
  *out = make_heap_value(TAG_ARRAY, a);
  return 0;
}

int array_element(Interp* in, Value a, uint32_t k, Value* out) {
  GeneralArray* arr = record_of<GeneralArray>(a, TAG_ARRAY);
  uint32_t offset = 0;
  if (element_offset(in, arr, k, &offset) != 0) return -1;
  *out = array_elements(arr)[offset];
  return 0;
}

int array_set_element(Interp* in, Value a, uint32_t k, Value x) {
  GeneralArray* arr = record_of<GeneralArray>(a, TAG_ARRAY);
  uint32_t offset = 0;
  if (element_offset(in, arr, k, &offset) != 0) return -1;
  array_elements(arr)[offset] = x;
  return 0;
}

int array_dimensions(Interp* in, Value a, Value* out) {
  if (a.tag == TAG_VECTOR || a.tag == TAG_STRING) {
    uint32_t n = a.tag == TAG_VECTOR ? record_of<GeneralVector>(a)->count
                                     : string_length(record_of<StringObject>(a));
    return make_cons(in, make_integer(int32_t(n)), NIL_VALUE, out);
  }
  if (a.tag != TAG_ARRAY) return fail_domain(in, CLASS_BASIC_ARRAY, a);
  GeneralArray* arr = record_of<GeneralArray>(a);
  // Arrays never move, and make_cons protects the list built so far.
  if (stack_push(in, a) != 0) return -1;
  Value list = NIL_VALUE;
  for (uint32_t i = arr->rank; i-- > 0;) {
    if (make_cons(in, make_integer(int32_t(array_dimension(arr, i))), list, &list) != 0) {
      stack_pop(in);
      return -1;
    }
  }
  stack_pop(in);
  *out = list;
  return 0;
}

}  // namespace vorn
