// Foreign objects (an opaque native pointer with an optional destructor and class)
// and foreign classes (single-inheritance chains below <foreign-object>).
#pragma once

#include "core/value.h"
#include "types/symbol.h"

namespace vorn {

struct ForeignClass;

struct ForeignObject {
  BlockHeader header;
  NativeRef<void*> pointer;
  NativeRef<void*> destructor;    // void destructor(VniEnv*, void*), or null
  HeapRef<ForeignClass> cls;   // null for class <foreign-object>
  uint32_t size_words;
};
static_assert(sizeof(ForeignObject) == 12 + 8 * POINTER_WORDS);

struct ForeignClass {
  BlockHeader header;
  HeapRef<Symbol> name;
  HeapRef<ForeignClass> superclass;  // null when the superclass is <foreign-object>
};
static_assert(sizeof(ForeignClass) == 12);

}  // namespace vorn

namespace vorn {

struct Interp;

inline Value foreign_object_value(const ForeignObject* f) { return make_heap_value(TAG_FOREIGN_OBJECT, f); }
inline Value foreign_class_value(const ForeignClass* c) { return make_heap_value(TAG_FOREIGN_CLASS, c); }

// True when ancestor is c itself or reached from c through superclass links.
bool foreign_class_is_below(const ForeignClass* c, const ForeignClass* ancestor);
// Levels below <foreign-object>: 1 for a class without a superclass, one more per level.
uint32_t foreign_class_depth(const ForeignClass* c);

// A foreign object of the class (null for <foreign-object>) holding pointer and destructor
// (a VniDestructor, or null). May allocate (cls is kept on the value stack meanwhile);
// storage-exhausted (1).
[[nodiscard]] int make_foreign_object(Interp* in, void* pointer, void* destructor, ForeignClass* cls,
                                      Value* out);

// The foreign class a class value designates for making objects: a ForeignClass gives
// itself, the built-in <foreign-object> gives null; anything else signals domain-error
// with expected class <foreign-class> and the value as object.
[[nodiscard]] int foreign_class_for_objects(Interp* in, Value cls, ForeignClass** out);

// The foreign-class part of (defclass name [:public|:private] (superclass ...) ... (:metaclass
// <foreign-class>)): builds the class from the first superclass name (if any) and binds it
// in the current package. A name already bound to a foreign class keeps that record and
// only takes the new superclass, unless that would make a cycle (then nothing changes); a
// standard class there is marked invalid and replaced; a built-in class signals
// immutable-binding (19). Sets or clears the class public flag. *out is the name.
// May allocate.
[[nodiscard]] int define_foreign_class(Interp* in, Value name, Value superclass_names, bool is_public,
                                       Value* out);

}  // namespace vorn
