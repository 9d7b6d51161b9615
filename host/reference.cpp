// Making and unlinking reference boxes on the local frames and the global chain.
// Relies on the value stack for GC safety and on the prepared conditions of start-up.
#include "host/reference.h"

#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/cons.h"

namespace vorn {

namespace {

// A box holding v, not yet on any chain. May allocate.
[[nodiscard]] int new_box(Interp* in, Value v, ReferenceBox** out) {
  if (stack_push(in, v) != 0) return -1;
  auto* box = static_cast<ReferenceBox*>(alloc_record(in, TAG_REFERENCE, sizeof(ReferenceBox)));
  v = stack_top(in);
  stack_pop(in);
  if (box == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  box->value = v;
  box->next = nullptr;
  *out = box;
  return 0;
}

ReferenceBox* box_of(Value v) { return v.tag == TAG_REFERENCE ? record_of<ReferenceBox>(v) : nullptr; }
Value box_chain_value(ReferenceBox* box) { return box ? reference_value(box) : NIL_VALUE; }

}  // namespace

int make_local_ref(Interp* in, Value v, ReferenceBox** out) {
  if (in->local_ref_frames.tag != TAG_CONS) return signal_error(in, ERR_SYSTEM_ERROR);
  ReferenceBox* box;
  if (new_box(in, v, &box) != 0) return -1;
  // Read the frame after the allocation: the list itself never moves, but a frame could
  // only have changed through our own pushes, so this is the innermost one.
  ConsCell* frame = record_of<ConsCell>(in->local_ref_frames);
  box->next = box_of(cons_car(frame));
  cons_set_car(frame, reference_value(box));
  *out = box;
  return 0;
}

int make_global_ref(Interp* in, Value v, ReferenceBox** out) {
  ReferenceBox* box;
  if (new_box(in, v, &box) != 0) return -1;
  box->next = in->global_refs;
  in->global_refs = box;
  *out = box;
  return 0;
}

bool reference_is_live(const Interp* in, const ReferenceBox* box) {
  if (box == nullptr) return false;
  for (Value frames = in->local_ref_frames; frames.tag == TAG_CONS; frames = cons_cdr(record_of<ConsCell>(frames)))
    for (const ReferenceBox* b = box_of(cons_car(record_of<ConsCell>(frames))); b; b = b->next)
      if (b == box) return true;
  for (const ReferenceBox* b = in->global_refs; b; b = b->next)
    if (b == box) return true;
  return box == prepared_storage_exhausted_reference();
}

void ref_frame_mark_dead(Value frame) {
  for (ReferenceBox* b = box_of(frame); b; b = b->next) b->header |= REF_DEAD;
}

void unlink_global_ref(Interp* in, ReferenceBox* box) {
  if (box == nullptr) return;
  for (HeapRef<ReferenceBox>* link = &in->global_refs; *link; link = &(*link)->next) {
    if (*link == box) {
      *link = box->next;
      box->header |= REF_DEAD;
      return;
    }
  }
}

void unlink_local_ref(Interp* in, ReferenceBox* box) {
  if (box == nullptr || in->local_ref_frames.tag != TAG_CONS) return;
  ConsCell* frame = record_of<ConsCell>(in->local_ref_frames);
  ReferenceBox* head = box_of(cons_car(frame));
  if (head == box) {
    cons_set_car(frame, box_chain_value(box->next));
    box->header |= REF_DEAD;
    return;
  }
  for (ReferenceBox* b = head; b && b->next; b = b->next) {
    if (b->next == box) {
      b->next = box->next;
      box->header |= REF_DEAD;
      return;
    }
  }
}

}  // namespace vorn
