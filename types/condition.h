// Condition objects: class bits, name string, two class-specific slots, the continue
// value (unbound: not continuable) and the place where the condition arose.
#pragma once

#include "core/value.h"
#include "types/string.h"

namespace vorn {

struct Condition {
  BlockHeader header;
  uint32_t size_words;
  uint32_t class_bits;
  StringObject* name;
  Value slot_a;        // expected class, stream, name, format string, operation...
  Value slot_b;        // object, namespace, format arguments, operands...
  Value continuation;  // unbound when the condition cannot be continued
  Value place;         // the running closure, unbound when none, nil when prepared
};
static_assert(sizeof(Condition) == 48);

}  // namespace vorn
