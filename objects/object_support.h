// Small helpers shared by the object-system sources: list walking over records, the
// predefined truth values, and the signalling shortcuts the executors use.
#pragma once

#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "objects/class.h"
#include "types/cons.h"
#include "types/symbol.h"

namespace vorn {

inline ConsCell* next_cell(const ConsCell* c) { return cons_of(cons_cdr(c)); }
inline Value list_value(const ConsCell* c) { return cons_value(c); }
inline ConsCell* list_cells(Value v) { return cons_of(v); }

inline Value t_value() { return predefined_symbol_value(PSYM_T); }
inline Value truth(bool b) { return b ? t_value() : NIL_VALUE; }

inline Symbol* symbol_of(Value v) { return record_of<Symbol>(v, TAG_SYMBOL); }
inline bool is_symbol(Value v, int row) {
  return v.tag == TAG_SYMBOL && v.payload == address_of(predefined_symbol(row));
}

// The value of <standard-object>, the class expected of instances in domain errors.
inline Value standard_object_value() { return standard_class_value(standard_object_class()); }

inline int signal_not_instance(Interp* in, Value object) {
  return signal_domain_error_class(in, ERR_DOMAIN_ERROR, standard_object_value(), object);
}

// True when a superclass reference of c, followed through the current bindings, leads
// back to c (or into another cycle). Never allocates.
bool class_is_own_ancestor(Interp* in, const StandardClass* c);

// Builds a list of the count values in stack slots first .. first+count-1 (in that
// order) and leaves it in slot first, dropping the others. May allocate.
[[nodiscard]] int list_from_stack(Interp* in, uint32_t first, uint32_t count);

}  // namespace vorn
