// General vectors (a count and that many tagged values) and general arrays of rank 0
// or 2 and more (rank, suffix products of the dimensions, then the values row-major).
#pragma once

#include "core/value.h"

namespace vorn {

struct GeneralVector {
  BlockHeader header;  // bit 22 immutable
  uint32_t size_words;
  uint32_t count;
  // count Values follow (word 3 on)
};
static_assert(sizeof(GeneralVector) == 12);

inline Value* vector_elements(GeneralVector* v) { return reinterpret_cast<Value*>(v + 1); }

struct GeneralArray {
  BlockHeader header;  // bit 22 immutable
  uint32_t size_words;
  uint32_t rank;
  // rank suffix products follow (word 3 is the total count), then the values;
  // a rank-0 array holds its single value at words 3-4.
};
static_assert(sizeof(GeneralArray) == 12);

inline uint32_t* array_suffix_products(GeneralArray* a) { return reinterpret_cast<uint32_t*>(a + 1); }
inline uint32_t array_total(GeneralArray* a) { return a->rank == 0 ? 1 : array_suffix_products(a)[0]; }
inline Value* array_elements(GeneralArray* a) {
  return reinterpret_cast<Value*>(array_suffix_products(a) + a->rank);
}

}  // namespace vorn

namespace vorn {

struct Interp;

// Immutable vector of the list's elements (the reader's #(...)). May allocate;
// cannot-create-vector (5); system-error (9) for a value that is not a list.
[[nodiscard]] int make_vector_from_list(Interp* in, Value list, Value* out);
// Mutable vector of n copies of fill. May allocate.
[[nodiscard]] int make_vector(Interp* in, uint32_t n, Value fill, Value* out);
[[nodiscard]] int vector_element(Interp* in, Value v, int32_t i, Value* out);
[[nodiscard]] int vector_set_element(Interp* in, Value v, int32_t i, Value x);
// Sets *fits when contents are nested lists of rank levels (rank >= 2) that make a
// rectangular array, every dimension positive. Does not allocate in the heap; -1 only
// with cannot-create-array (6) when the walk's own memory is not to be had.
[[nodiscard]] int nested_lists_fit(Interp* in, uint32_t rank, Value contents, bool* fits);
// Immutable array of rank r from nested lists (the reader's #na(...)). May allocate.
[[nodiscard]] int make_array_from_list(Interp* in, uint32_t rank, Value contents, Value* out);
// (create-array dimensions initial): a vector for one dimension. May allocate.
[[nodiscard]] int create_array(Interp* in, Value dimensions, Value initial, Value* out);
// The k indices are the top k values of the value stack, first index deepest.
[[nodiscard]] int array_element(Interp* in, Value a, uint32_t k, Value* out);
[[nodiscard]] int array_set_element(Interp* in, Value a, uint32_t k, Value x);
[[nodiscard]] int array_dimensions(Interp* in, Value a, Value* out);

}  // namespace vorn
