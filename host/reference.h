// Reference boxes: what native code holds instead of Lisp values. Each box keeps one
// value reachable and sits on a chain of the local frame or global references.
#pragma once

#include "core/value.h"

namespace vorn {

struct ReferenceBox {
  BlockHeader header;
  uint32_t size_words;
  ReferenceBox* next;
  Value value;
};
static_assert(sizeof(ReferenceBox) == 20);

}  // namespace vorn
