// Foreign objects (an opaque native pointer with an optional destructor and class)
// and foreign classes (single-inheritance chains below <foreign-object>).
#pragma once

#include "core/value.h"
#include "types/symbol.h"

namespace vorn {

struct ForeignClass;

struct ForeignObject {
  BlockHeader header;
  void* pointer;
  void* destructor;    // void destructor(VniEnv*, void*), or null
  ForeignClass* cls;   // null for class <foreign-object>
  uint32_t size_words;
};
static_assert(sizeof(ForeignObject) == 20);

struct ForeignClass {
  BlockHeader header;
  Symbol* name;
  ForeignClass* superclass;  // null when the superclass is <foreign-object>
};
static_assert(sizeof(ForeignClass) == 12);

}  // namespace vorn

namespace vorn {

struct Interp;

// The work of defclass with (:metaclass <foreign-class>): builds the foreign class (or
// updates the one bound to the name), binds it in the current package, sets the public
// flag; *out = the name. Weak so that the object system links before it exists.
[[gnu::weak]] [[nodiscard]] int define_foreign_class(Interp* in, Value name, Value superclass_names, bool is_public,
                                                     Value* out);

}  // namespace vorn
