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
