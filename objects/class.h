// Standard classes, slot descriptions and instances.
#pragma once

#include "core/value.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/symbol.h"

namespace vorn {

constexpr uint32_t CLASS_ABSTRACT = 1u << 0;
constexpr uint32_t CLASS_INVALID = 1u << 1;

struct Slot;

struct StandardClass {
  BlockHeader header;        // CLASS_ABSTRACT, CLASS_INVALID
  uint32_t size_words;
  ConsCell* superclasses;    // list of BindList values, in the order written
  uint32_t slot_count;
  Symbol* name;
  uint32_t reserved;
  // slot_count Slot* follow (word 6 on)
};
static_assert(sizeof(StandardClass) == 24);

inline Slot** class_slots(StandardClass* c) { return reinterpret_cast<Slot**>(c + 1); }

struct Slot {
  BlockHeader header;
  uint32_t size_words;
  Symbol* name;
  ConsCell* initargs;   // last given first
  Closure* initform;    // null when none
  ConsCell* accessors;  // last given first
};
static_assert(sizeof(Slot) == 24);

struct Instance {
  BlockHeader header;
  StandardClass* cls;
  ConsCell* slots;  // property list (name value name value ...), newest first
};
static_assert(sizeof(Instance) == 12);

}  // namespace vorn

namespace vorn {

struct Interp;

// The class of any value: a built-in class value or a standard or foreign class.
Value class_of(Value v);
// True when class a is a subclass of class s (a != s; callers test equality first).
bool subclass_test(Interp* in, Value a, Value s);
// True when the value is an instance of the class (its class is the class or below).
bool instance_of_class(Interp* in, Value v, Value cls);

// The executor of a defclass form.
[[nodiscard]] int execute_defclass(Interp* in, Value form, Value* out);
// (setf (accessor obj) v): stores into the slot that declares the accessor.
[[nodiscard]] int slot_store_via_accessor(Interp* in, Value object, Value accessor, Value v);

}  // namespace vorn
