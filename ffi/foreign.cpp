// Foreign objects and foreign classes: making objects for native code, the superclass
// chains below <foreign-object>, and the foreign-class part of defclass.
// Relies on the binding lookups of the current package and the value stack for GC safety.
#include "ffi/foreign.h"

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "ffi/library.h"
#include "objects/class.h"
#include "types/cons.h"

namespace vorn {

bool foreign_class_is_below(const ForeignClass* c, const ForeignClass* ancestor) {
  // Redefinition never makes a cycle, so the walk ends at a class without superclass.
  for (; c != nullptr; c = c->superclass)
    if (c == ancestor) return true;
  return false;
}

uint32_t foreign_class_depth(const ForeignClass* c) {
  uint32_t depth = 0;
  for (; c != nullptr; c = c->superclass) ++depth;
  return depth;
}

int make_foreign_object(Interp* in, void* pointer, void* destructor, ForeignClass* cls, Value* out) {
  uint32_t depth = stack_depth(in);
  if (cls != nullptr && stack_push(in, foreign_class_value(cls)) != 0) return -1;
  // The size lives in word 4 of this record, not word 1 (that is the native pointer).
  auto* object = static_cast<ForeignObject*>(
      alloc_record(in, TAG_FOREIGN_OBJECT, sizeof(ForeignObject), 0, /*size_word=*/false));
  stack_set_depth(in, depth);
  if (object == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  object->size_words = heap_request_words(sizeof(ForeignObject));
  object->pointer.set(pointer);
  object->destructor.set(destructor);
  object->cls = cls;
  *out = foreign_object_value(object);
  return 0;
}

int foreign_class_for_objects(Interp* in, Value cls, ForeignClass** out) {
  if (cls.tag == TAG_FOREIGN_CLASS) {
    *out = record_of<ForeignClass>(cls);
    return 0;
  }
  if (cls.tag == TAG_BUILT_IN_CLASS && cls.payload == CLASS_FOREIGN_OBJECT) {
    *out = nullptr;
    return 0;
  }
  return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FOREIGN_CLASS, cls);
}

namespace {

// The superclass from the first name of the list: a foreign class, or null for
// <foreign-object> and for an empty list.
[[nodiscard]] int superclass_from_names(Interp* in, Value names, ForeignClass** out) {
  *out = nullptr;
  if (names.tag != TAG_CONS) return 0;
  Value first = car(names);
  if (first.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, first);
  Value cls;
  if (lookup_in_current_package(in, first, NS_CLASS, &cls) != 0) return -1;
  return foreign_class_for_objects(in, cls, out);
}

}  // namespace

int define_foreign_class(Interp* in, Value name, Value superclass_names, bool is_public, Value* out) {
  if (name.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, name);
  Symbol* symbol = record_of<Symbol>(name);
  if (!symbol_is_simple(symbol)) return signal_error(in, ERR_PACKAGE_QUALIFIER);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, name) != 0 || stack_push(in, superclass_names) != 0) return -1;

  ForeignClass* superclass;
  if (superclass_from_names(in, superclass_names, &superclass) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  if (superclass != nullptr && stack_push(in, foreign_class_value(superclass)) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  auto* cls = static_cast<ForeignClass*>(
      alloc_record(in, TAG_FOREIGN_CLASS, sizeof(ForeignClass), 0, /*size_word=*/false));
  if (cls == nullptr) {
    stack_set_depth(in, depth);
    return signal_error(in, ERR_STORAGE_EXHAUSTED);
  }
  cls->name = symbol;
  cls->superclass = superclass;
  Bind* bind;
  if (stack_push(in, foreign_class_value(cls)) != 0 ||
      find_or_create_bind(in, current_package_get(in), symbol_component(symbol, 0), &bind) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  stack_set_depth(in, depth);

  // No allocation from here on: the new record needs no protection.
  Value existing = bind_get(bind, NS_CLASS);
  switch (existing.tag) {
    case TAG_FOREIGN_CLASS: {
      // Keep the record that objects and linked procedures already hold; give it the new
      // superclass unless it already lies on that superclass's chain.
      ForeignClass* old = record_of<ForeignClass>(existing);
      if (!foreign_class_is_below(superclass, old)) old->superclass = superclass;
      break;
    }
    case TAG_STANDARD_CLASS:
      record_of<StandardClass>(existing)->header |= CLASS_INVALID;
      bind_set(bind, NS_CLASS, foreign_class_value(cls));
      break;
    case TAG_BUILT_IN_CLASS:
      return signal_error(in, ERR_IMMUTABLE_BINDING);
    default:
      bind_set(bind, NS_CLASS, foreign_class_value(cls));
      break;
  }
  bind_set_public(bind, NS_CLASS, is_public);
  // Dispatch caches made under the old class graph must miss from now on.
  ++in->vm->class_generation;
  *out = name;
  return 0;
}

}  // namespace vorn
