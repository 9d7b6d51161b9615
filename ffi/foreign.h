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
