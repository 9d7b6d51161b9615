// Reference boxes: what native code holds instead of Lisp values. Each box keeps one
// value reachable and sits on a chain of the local frame or global references.
// Local frames are the elements of Interp::local_ref_frames (innermost first): NIL when
// the frame is empty, else the TAG_REFERENCE value of its newest box, the boxes linked
// through `next`. Global references are chained from Interp::global_refs.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

// Header flag: the box was deleted or its frame popped. Boxes are never reused while
// flagged, so a box read through a stale reference is recognised until the collector
// has reused its memory for another object (whose header then no longer says box).
constexpr uint32_t REF_DEAD = 1u << 0;

struct ReferenceBox {
  BlockHeader header;
  uint32_t size_words;
  HeapRef<ReferenceBox> next;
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

// True when the box is known not to be a live reference any more: flagged dead, or its
// memory no longer holds a reference box. Cheap, and never wrong about a live box; a
// dead box whose memory became a new box is not recognised (reference_is_live is the
// exact test). Reads the box's header, so the pointer must lie in the heap.
inline bool reference_is_dead(const ReferenceBox* box) {
  return header_heap_tag(box->header) != heap_tag_of(TAG_REFERENCE) || (box->header & REF_DEAD) != 0;
}
// Flags every box of a popped frame's chain (the frame's element of local_ref_frames).
void ref_frame_mark_dead(Value frame);

// The value a reference designates; a null reference stands for nil.
inline Value deref(const ReferenceBox* box) { return box ? box->value : NIL_VALUE; }

}  // namespace vorn
