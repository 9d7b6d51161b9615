// Conses, the quasiquote cells and the appending list builder. Relies on the
// allocator (alloc_record) and the value stack for collector safety.
#include "types/cons.h"

#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"

namespace vorn {

namespace {

// A cons header: heap tag set by alloc_record, the two tags in bytes 0 and 1.
ConsCell* new_cons(Interp* in, Value a, Value d) {
  void* block = alloc_record(in, TAG_CONS, sizeof(ConsCell), 0, false);
  if (block == nullptr) return nullptr;
  ConsCell* c = static_cast<ConsCell*>(block);
  cons_set_car(c, a);
  cons_set_cdr(c, d);
  return c;
}

// A cons from the allocator's inline case, which never collects (so a and d need no
// protection), or null.
inline ConsCell* quick_cons(Interp* in, Value a, Value d) {
  void* block = heap_alloc_quick(in, 3);
  if (block == nullptr) return nullptr;
  ConsCell* c = static_cast<ConsCell*>(block);
  c->header = (c->header & HDR_MARK) | (uint32_t(TAG_CONS - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT) |
              (uint32_t(a.tag) & 0xFF) | ((uint32_t(d.tag) & 0xFF) << 8);
  c->car_payload = a.payload;
  c->cdr_payload = d.payload;
  return c;
}

// Makes the k cells of a run a list ending in tail, the cars from cars (every car fill
// when null); the first cell.
inline ConsCell* link_cells(void* block, uint32_t k, const Value* cars, Value fill, Value tail) {
  ConsCell* c = static_cast<ConsCell*>(block);
  const uint32_t mark = cons_run_mark(c);
  for (uint32_t i = 0; i + 1 < k; ++i) cons_init(&c[i], mark, cars ? cars[i] : fill, cons_value(&c[i + 1]));
  cons_init(&c[k - 1], mark, cars ? cars[k - 1] : fill, tail);
  return c;
}

}  // namespace

int make_cons(Interp* in, Value a, Value d, Value* out) {
  if (ConsCell* c = quick_cons(in, a, d)) {
    *out = cons_value(c);
    return 0;
  }
  uint32_t depth = stack_depth(in);
  if (stack_push(in, a) || stack_push(in, d)) {
    stack_set_depth(in, depth);
    return -1;
  }
  ConsCell* c = new_cons(in, UNBOUND_VALUE, UNBOUND_VALUE);
  // The collector may have run: read both values back from their slots.
  a = *stack_slot(in, depth + 1);
  d = *stack_slot(in, depth + 2);
  stack_set_depth(in, depth);
  if (c == nullptr) return signal_error(in, ERR_CANNOT_CREATE_CONS);
  cons_set_car(c, a);
  cons_set_cdr(c, d);
  *out = cons_value(c);
  return 0;
}

int make_cons_unprotected(Interp* in, Value a, Value d, Value* out) {
  ConsCell* c = quick_cons(in, a, d);
  if (c == nullptr) c = new_cons(in, a, d);
  if (c == nullptr) return signal_error(in, ERR_CANNOT_CREATE_CONS);
  *out = cons_value(c);
  return 0;
}

ConsCell* take_cons_run(Interp* in, uint32_t want, uint32_t* got) {
  uint32_t k = want < CONS_RUN_MAX_CELLS ? want : CONS_RUN_MAX_CELLS;
  // The head of the free list is the run the inline case carves from.
  FreeBlock* head = in->heap->free_list;
  if (head != nullptr && head->words / 3 < k) k = head->words / 3;
  if (k == 0) return nullptr;
  void* block = heap_alloc_quick(in, 3 * k);
  if (block == nullptr) return nullptr;
  *got = k;
  return static_cast<ConsCell*>(block);
}

int make_list_cells(Interp* in, uint32_t n, Value fill, Value tail, Value* out) {
  VORN_ASSERT(n >= 1);
  uint32_t got;
  if (n <= CONS_RUN_MAX_CELLS) {
    if (void* block = heap_alloc_quick(in, 3 * n)) {
      *out = cons_value(link_cells(block, n, nullptr, fill, tail));
      return 0;
    }
    ConsCell* run = take_cons_run(in, n, &got);
    // A shorter run is used as the list's last cells (or all of them: its own sweep
    // step may find room where the first request's did not).
    if (run != nullptr) {
      tail = cons_value(link_cells(run, got, nullptr, fill, tail));
      n -= got;
      if (n == 0) {
        *out = tail;
        return 0;
      }
    }
  }
  // Built from the end: the part made so far lives in a slot, where each collection
  // sees it.
  uint32_t depth = stack_depth(in);
  if (stack_push(in, fill) != 0 || stack_push(in, tail) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  const uint32_t acc = depth + 2;
  uint32_t since_poll = 0;
  while (n > 0) {
    Value first;
    uint32_t k = 1;
    if (ConsCell* run = take_cons_run(in, n, &k)) {
      first = cons_value(link_cells(run, k, nullptr, *stack_slot(in, depth + 1), *stack_slot(in, acc)));
    } else if (make_cons_unprotected(in, *stack_slot(in, depth + 1), *stack_slot(in, acc), &first) != 0) {
      stack_set_depth(in, depth);
      return -1;
    }
    *stack_slot(in, acc) = first;
    n -= k;
    since_poll += k;
    if (since_poll >= CONS_RUN_MAX_CELLS) {
      since_poll = 0;
      if (check_interrupt(in) != 0) {
        stack_set_depth(in, depth);
        return -1;
      }
    }
  }
  *out = *stack_slot(in, acc);
  stack_set_depth(in, depth);
  return 0;
}

int make_list_from_slots(Interp* in, uint32_t first, uint32_t count, Value tail, Value* out) {
  VORN_ASSERT(count >= 1);
  uint32_t got;
  if (count <= CONS_RUN_MAX_CELLS) {
    if (void* block = heap_alloc_quick(in, 3 * count)) {
      *out = cons_value(link_cells(block, count, stack_slot(in, first), NIL_VALUE, tail));
      return 0;
    }
    ConsCell* run = take_cons_run(in, count, &got);
    // A shorter run holds the last values; the rest are made below. The run can hold
    // them all: its own sweep step may find room where the first request's did not.
    if (run != nullptr) {
      tail = cons_value(link_cells(run, got, stack_slot(in, first + count - got), NIL_VALUE, tail));
      count -= got;
      if (count == 0) {
        *out = tail;
        return 0;
      }
    }
  }
  Value list;
  if (make_list_cells(in, count, NIL_VALUE, tail, &list) != 0) return -1;
  // The stack may have moved: the slots are addressed by depth.
  ConsCell* c = record_of<ConsCell>(list);
  for (uint32_t k = 0;; ++k) {
    cons_set_car(c, *stack_slot(in, first + k));
    if (k + 1 == count) break;
    c = record_of<ConsCell>(cons_cdr(c));
  }
  *out = list;
  return 0;
}

uint32_t list_length(Value list) {
  ConsCell* c = cons_of(list);
  if (c == nullptr) return 0;
  uint32_t n = 1;
  CycleCheck cycle;
  for (Value next = cons_cdr(c); next.tag == TAG_CONS; next = cons_cdr(c)) {
    if (cycle.closes_cycle(next)) break;
    c = record_of<ConsCell>(next);
    ++n;
  }
  return n;
}

bool list_is_circular(Value list) {
  CycleCheck cycle;
  for (; list.tag == TAG_CONS; list = cdr(list))
    if (cycle.closes_cycle(list)) return true;
  return false;
}

namespace {

// The cell holding element n, or null after signalling index-out-of-range.
ConsCell* nth_cell(Interp* in, ConsCell* c, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    Value next = cons_cdr(c);
    if (next.tag != TAG_CONS) {
      (void)signal_error(in, ERR_INDEX_OUT_OF_RANGE);
      return nullptr;
    }
    c = record_of<ConsCell>(next);
  }
  return c;
}

}  // namespace

int list_nth(Interp* in, ConsCell* list, uint32_t n, Value* out) {
  ConsCell* c = nth_cell(in, list, n);
  if (c == nullptr) return -1;
  *out = cons_car(c);
  return 0;
}

int list_set_nth(Interp* in, ConsCell* list, uint32_t n, Value v) {
  ConsCell* c = nth_cell(in, list, n);
  if (c == nullptr) return -1;
  if (block_is_immutable(c)) {
    (void)signal_immutable_object(in, cons_value(list));
    return -1;
  }
  cons_set_car(c, v);
  return 0;
}

bool list_equal(const ConsCell* a, const ConsCell* b) { return value_equal(cons_value(a), cons_value(b)); }

int make_quasi_cell_unprotected(Interp* in, Tag tag, Value wrapped, Value* out) {
  VORN_ASSERT(tag == TAG_QUASIQUOTE || tag == TAG_UNQUOTE || tag == TAG_UNQUOTE_SPLICING);
  void* block = alloc_record(in, tag, sizeof(QuasiCell), 0, false);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  QuasiCell* q = static_cast<QuasiCell*>(block);
  q->tag = wrapped.tag;
  q->payload = wrapped.payload;
  *out = make_heap_value(tag, q);
  return 0;
}

int make_quasi_cell(Interp* in, Tag tag, Value wrapped, Value* out) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, wrapped)) return -1;
  Value cell;
  int rc = make_quasi_cell_unprotected(in, tag, UNBOUND_VALUE, &cell);
  wrapped = *stack_slot(in, depth + 1);
  stack_set_depth(in, depth);
  if (rc) return -1;
  QuasiCell* q = record_of<QuasiCell>(cell);
  q->tag = wrapped.tag;
  q->payload = wrapped.payload;
  *out = cell;
  return 0;
}

// ---- the appending list builder ------------------------------------------------------

int list_builder_begin(Interp* in, uint32_t* builder) {
  Value head;
  if (make_cons_unprotected(in, UNBOUND_VALUE, NIL_VALUE, &head)) return -1;
  ConsCell* h = record_of<ConsCell>(head);
  cons_set_car(h, head);  // the last cell is the head itself while the list is empty
  if (stack_push(in, head)) return -1;
  *builder = stack_depth(in);
  return 0;
}

int list_builder_append(Interp* in, uint32_t builder, Value x) {
  Value cell;
  if (ConsCell* c = quick_cons(in, x, NIL_VALUE)) {
    cell = cons_value(c);
  } else if (make_cons(in, x, NIL_VALUE, &cell)) {
    return -1;
  }
  // The head is read from its slot after the allocation: the stack may have moved.
  ConsCell* head = record_of<ConsCell>(*stack_slot(in, builder));
  ConsCell* last = record_of<ConsCell>(cons_car(head));
  cons_set_cdr(last, cell);
  cons_set_car(head, cell);
  return 0;
}

Value list_builder_list(Interp* in, uint32_t builder) {
  return cons_cdr(record_of<ConsCell>(*stack_slot(in, builder)));
}

Value list_builder_finish(Interp* in, uint32_t builder) {
  Value list = list_builder_list(in, builder);
  stack_set_depth(in, builder - 1);
  return list;
}

}  // namespace vorn
