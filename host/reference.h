// Reference boxes: what native code holds instead of Lisp values. Each box keeps one
// value reachable and sits on a chain of the local frame or global references.
// Local frames are the elements of Interp::local_ref_frames (innermost first): NIL when
// the frame is empty, else the TAG_REFERENCE value of its newest box, the boxes linked
// through `next`. Global references are chained from Interp::global_refs.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

struct ReferenceBox {
  BlockHeader header;
  uint32_t size_words;
  ReferenceBox* next;
  Value value;
};
static_assert(sizeof(ReferenceBox) == 20);

inline Value reference_value(const ReferenceBox* box) { return make_heap_value(TAG_REFERENCE, box); }

// A new box holding v, chained in front of the innermost local frame. May allocate (v is
// kept on the value stack meanwhile). Fails with storage-exhausted (1), or with the
// prepared system-error condition when the context has no frame at all.
[[nodiscard]] int make_local_ref(Interp* in, Value v, ReferenceBox** out);
// A new box holding v, chained in front of global_refs. May allocate; storage-exhausted.
[[nodiscard]] int make_global_ref(Interp* in, Value v, ReferenceBox** out);
// Unlink the box from its chain wherever it stands; a box not found is ignored. Never
// allocate, never signal (the destructors of foreign objects call them inside the sweep).
void unlink_global_ref(Interp* in, ReferenceBox* box);
void unlink_local_ref(Interp* in, ReferenceBox* box);

// True when box is one of the context's live references: on one of its local frames
// (the innermost is searched first) or its global chain, or the prepared box that
// exception_occurred hands out. Compares addresses only, so a stale or wild pointer is
// never read. Allocates nothing.
bool reference_is_live(const Interp* in, const ReferenceBox* box);

// The value a reference designates; a null reference stands for nil.
inline Value deref(const ReferenceBox* box) { return box ? box->value : NIL_VALUE; }

}  // namespace vorn
