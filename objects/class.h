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
struct ClassLayout;

struct StandardClass {
  BlockHeader header;        // CLASS_ABSTRACT, CLASS_INVALID
  uint32_t size_words;
  HeapRef<ConsCell> superclasses;    // list of BindList values, in the order written
  uint32_t slot_count;
  HeapRef<Symbol> name;
  HeapRef<ClassLayout> layout;       // the last layout made for it (null: none yet)
  // slot_count Slot* follow (word 6 on)
};
static_assert(sizeof(StandardClass) == 24);
static_assert(offsetof(StandardClass, layout) == 20);

inline HeapRef<Slot>* class_slots(StandardClass* c) { return reinterpret_cast<HeapRef<Slot>*>(c + 1); }

struct Slot {
  BlockHeader header;
  uint32_t size_words;
  HeapRef<Symbol> name;
  HeapRef<ConsCell> initargs;   // last given first
  HeapRef<Closure> initform;    // null when none
  HeapRef<ConsCell> accessors;  // last given first
};
static_assert(sizeof(Slot) == 24);

// Set on a layout whose initialisation walk meets a superclass that is no valid standard
// class (or a cycle): after its steps, initialisation signals invalid-class.
constexpr uint32_t LAYOUT_INVALID_END = 1u << 0;

// One step of slot initialisation: a Slot record of the class or of an ancestor, in the
// order the walk meets it, and the index of its name among the layout's slot names.
struct InitStep {
  HeapRef<Slot> slot;
  uint32_t index;
};
static_assert(sizeof(InitStep) == 8);

// Where the slot values of a class's instances lie, fixed by walking the class and its
// ancestors as the superclass references resolved under one class-definition count in
// one package: the distinct slot names in the order the walk first meets them (the index
// of a value in an instance), and the walk's steps, which initialisation runs in order.
struct ClassLayout {
  BlockHeader header;  // LAYOUT_INVALID_END
  uint32_t size_words;
  uint32_t class_generation;
  HeapRef<Package> package;
  uint32_t slot_count;
  uint32_t step_count;
  // slot_count Symbol* follow (word 6 on), then step_count InitSteps
};
static_assert(sizeof(ClassLayout) == 24);

inline HeapRef<Symbol>* layout_names(ClassLayout* l) { return reinterpret_cast<HeapRef<Symbol>*>(l + 1); }
inline InitStep* layout_steps(ClassLayout* l) {
  return reinterpret_cast<InitStep*>(layout_names(l) + l->slot_count);
}
constexpr uint32_t class_layout_bytes(uint32_t names, uint32_t steps) {
  return sizeof(ClassLayout) + 4 * names + sizeof(InitStep) * steps;
}

// An instance holds one value per slot name of its layout (unbound until stored) and,
// for any other name a value is stored under, a property list.
struct Instance {
  BlockHeader header;
  uint32_t size_words;
  HeapRef<StandardClass> cls;
  HeapRef<ClassLayout> layout;
  HeapRef<ConsCell> extra_slots;  // (name value ...) of names the layout lacks, newest first
  uint32_t value_count;           // the layout's slot count
  // value_count Values follow (word 6 on)
};
static_assert(sizeof(Instance) == 24);
static_assert(offsetof(Instance, cls) == 8 && offsetof(Instance, layout) == 12);

inline Value* instance_values(Instance* i) { return reinterpret_cast<Value*>(i + 1); }
inline const Value* instance_values(const Instance* i) { return reinterpret_cast<const Value*>(i + 1); }
constexpr uint32_t instance_bytes(uint32_t values) { return sizeof(Instance) + 8 * values; }

// The index of the name among the layout's slot names, or -1.
inline int32_t layout_index(ClassLayout* l, const Symbol* name) {
  HeapRef<Symbol>* names = layout_names(l);
  for (uint32_t k = 0; k < l->slot_count; ++k)
    if (names[k] == name) return int32_t(k);
  return -1;
}

}  // namespace vorn

namespace vorn {

struct Interp;

inline Value standard_class_value(const StandardClass* c) { return make_heap_value(TAG_STANDARD_CLASS, c); }
inline Value instance_value(const Instance* i) { return make_heap_value(TAG_INSTANCE, i); }

// The class of any value: a built-in class value or a standard or foreign class.
Value class_of(Value v);
// True when class a is a subclass of class s (a != s; callers test equality first).
// A superclass cycle answers false.
bool subclass_test(Interp* in, Value a, Value s);
// As subclass_test, but a superclass cycle signals invalid-class (30).
[[nodiscard]] int subclass_check(Interp* in, Value a, Value s, bool* out);
// True when the value is an instance of the class (its class is the class or below).
bool instance_of_class(Interp* in, Value v, Value cls);

// The executor of a defclass form.
[[nodiscard]] int execute_defclass(Interp* in, Value form, Value* out);
// (setf (accessor obj) v): stores into the slot that declares the accessor.
[[nodiscard]] int slot_store_via_accessor(Interp* in, Value object, Value accessor, Value v);

// ---- classes ----------------------------------------------------------------------
// A superclass reference (a BindList) resolved in the class namespace for the current
// package: the class value, or unbound.
Value resolve_class_reference(Interp* in, Value reference);
// A new standard class with the given superclass references (a list of BindList values)
// and room for slot_count Slot records (all null). May allocate; storage-exhausted (1).
[[nodiscard]] int make_standard_class(Interp* in, Symbol* name, Value superclasses, uint32_t slot_count,
                                      bool abstract, Value* out);
// The specificity of specializer s for argument class a: larger is more specific, -1
// when unrelated. A superclass cycle signals invalid-class.
[[nodiscard]] int class_rank(Interp* in, Value a, Value s, int32_t* out);

// The layout of the class for the current class-definition count and package: the one
// the class keeps when it is still current, else a new one it keeps from then on. Never
// signals for a bad superclass (initialisation does); storage-exhausted (1). May allocate.
[[nodiscard]] int class_layout(Interp* in, Value cls, ClassLayout** out);

// ---- instances and slot values ------------------------------------------------------
// A new instance of the standard class with no slot values, laid out by the class's
// current layout; abstract-class (29) for an abstract class. May allocate.
[[nodiscard]] int make_instance(Interp* in, Value cls, Value* out);
// The value of the slot, true when the instance has one. Never allocates.
bool slot_lookup(const Instance* i, const Symbol* name, Value* out);
// Replaces the first entry of that name or prepends (name value). May allocate (the
// instance and the value are protected here).
[[nodiscard]] int set_slot_value(Interp* in, Value instance, Symbol* name, Value v);
// Fills the slots of instance from the initargs property list, class by class (the
// class first, then its superclasses left to right, depth first). May run initforms.
[[nodiscard]] int initialize_slots(Interp* in, Value cls, Value instance, Value initargs);
// As initialize_slots, with the instance in stack slot instance and the initargs spread
// over the count stack values from first (the class must be held by the caller).
// May allocate and run initforms.
[[nodiscard]] int initialize_slots_spread(Interp* in, Value cls, uint32_t instance, uint32_t first, uint32_t count);

}  // namespace vorn
