// Condition objects: class bits, name string, two class-specific slots, the continue
// value (unbound: not continuable) and the place where the condition arose.
#pragma once

#include "core/value.h"
#include "types/string.h"

namespace vorn {

// Header flag: slot A is a file name and slot B the system's reason for refusing it.
constexpr uint32_t CONDITION_FILE_REASON = 1u << 0;

struct Condition {
  BlockHeader header;
  uint32_t size_words;
  uint32_t class_bits;
  HeapRef<StringObject> name;
  Value slot_a;        // expected class, stream, name, format string, operation...
  Value slot_b;        // object, namespace, format arguments, operands...
  Value continuation;  // unbound when the condition cannot be continued
  Value place;         // the running closure, unbound when none, nil when prepared
};
static_assert(sizeof(Condition) == 48);

}  // namespace vorn

namespace vorn {

struct Interp;

// May allocate; signals storage-exhausted (1). A nil continuation is stored unbound.
[[nodiscard]] int make_condition(Interp* in, uint32_t class_bits, StringObject* name, Value a, Value b,
                                 Value continuation, Value place, Value* out);
// Stores the namespace symbol of number 0..4 (variable, function, dynamic-variable,
// class, package) in slot B; any other number stores unbound.
void condition_set_namespace(Condition* c, int ns);
inline bool condition_is_continuable(const Condition* c) { return c->continuation.tag != TAG_UNBOUND; }
inline Value condition_value(const Condition* c) { return make_heap_value(TAG_CONDITION, c); }
// A new condition with the class, name and slots A and B of `original`, the given
// continuation (nil stored unbound) and the running closure as place. May allocate.
[[nodiscard]] int copy_condition(Interp* in, Value original, Value continuation, Value* out);
// The place recorded in new conditions: the running closure, or unbound.
Value current_place(const Interp* in);

}  // namespace vorn
