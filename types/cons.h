// Conses, the appending list builder and the three quasiquote cells.
// A cons keeps the tags of its car and cdr in header bytes 0 and 1.
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

struct ConsCell {
  BlockHeader header;  // bits 0-7 car tag, 8-15 cdr tag, 22 immutable, 23 mark, 31 printing
  uint32_t car_payload;
  uint32_t cdr_payload;
};
static_assert(sizeof(ConsCell) == 12);

// Backquote, comma and comma-at cells: one wrapped value each.
struct QuasiCell {
  BlockHeader header;
  int32_t tag;
  uint32_t payload;
};
static_assert(sizeof(QuasiCell) == 12);

inline Value cons_car(const ConsCell* c) { return Value{int32_t(c->header & 0xFF), c->car_payload}; }
inline Value cons_cdr(const ConsCell* c) {
  return Value{int32_t((c->header >> 8) & 0xFF), c->cdr_payload};
}
inline void cons_set_car(ConsCell* c, Value v) {
  c->header = (c->header & ~0xFFu) | (uint32_t(v.tag) & 0xFF);
  c->car_payload = v.payload;
}
inline void cons_set_cdr(ConsCell* c, Value v) {
  c->header = (c->header & ~0xFF00u) | ((uint32_t(v.tag) & 0xFF) << 8);
  c->cdr_payload = v.payload;
}
inline ConsCell* cons_of(Value v) { return v.tag == TAG_CONS ? record_of<ConsCell>(v) : nullptr; }
inline Value cons_value(const ConsCell* c) { return c ? make_heap_value(TAG_CONS, c) : NIL_VALUE; }
inline Value car(Value v) { return cons_car(record_of<ConsCell>(v, TAG_CONS)); }
inline Value cdr(Value v) { return cons_cdr(record_of<ConsCell>(v, TAG_CONS)); }

inline Value quasi_value(const QuasiCell* q) { return Value{q->tag, q->payload}; }

// May allocate: pushes car and cdr on the value stack across the allocation.
// Signals cannot-create-cons (2) on failure.
[[nodiscard]] int make_cons(Interp* in, Value car, Value cdr, Value* out);
// As make_cons, for callers whose car and cdr are already reachable by the collector.
[[nodiscard]] int make_cons_unprotected(Interp* in, Value car, Value cdr, Value* out);

// Notices that a walk along a cdr chain has come round a cycle. The first
// CYCLE_CHECK_START steps are not tested, so that walks of ordinary lists pay nothing;
// from there on Brent's method: the cell reached at each power-of-two step is
// remembered, and only a circular chain reaches a remembered cell again. A cycle is
// noticed within CYCLE_CHECK_START plus about three times its lead-in and its length.
// The cells walked must stay alive during the walk: their addresses are compared.
constexpr uint32_t CYCLE_CHECK_START = 4096;
static_assert((CYCLE_CHECK_START & (CYCLE_CHECK_START - 1)) == 0, "a power of two");

class CycleCheck {
 public:
  // True when cell, the cons just reached, closes a cycle of the walk so far.
  bool closes_cycle(Value cell) {
    if (++steps_ < CYCLE_CHECK_START) return false;
    if (cell.payload == mark_) return true;
    if (steps_ == limit_) {
      mark_ = cell.payload;
      limit_ <<= 1;
    }
    return false;
  }

 private:
  decltype(Value::payload) mark_ = 0;  // no cons lives at address 0
  uint32_t steps_ = 0;
  uint32_t limit_ = CYCLE_CHECK_START;
};

// A fresh list of n conses (n >= 1) in *out: every car fill, the last cdr tail. Runs
// of cells are carved from the head of the free list in one step where it has room,
// each cell initialised before anything can collect; the cells a run lacks come one at
// a time from the general path, which may collect (under GC stress every request
// does). Long lists poll for interrupts between runs. Signals cannot-create-cons (2)
// on failure. May allocate: fill and tail are pushed across; other heap values held
// across the call must be on the value stack.
[[nodiscard]] int make_list_cells(Interp* in, uint32_t n, Value fill, Value tail, Value* out);
// A fresh list of the count (>= 1) values in the stack slots from depth first on,
// ending in tail. May allocate, as make_list_cells; the slots are read afterwards.
[[nodiscard]] int make_list_from_slots(Interp* in, uint32_t first, uint32_t count, Value tail, Value* out);

// The most cells a run of take_cons_run may hold, and the length of list that
// make_list_cells makes between polls.
constexpr uint32_t CONS_RUN_MAX_CELLS = 4096;

// Between 1 and want (at most CONS_RUN_MAX_CELLS) adjacent cells from the allocator's
// inline case, which never collects: the first, with their count in *got. Null when
// that case cannot serve a cell (the general path, make_cons, must). Each cell must be
// made a whole cons with cons_init before anything may allocate, collect or poll.
ConsCell* take_cons_run(Interp* in, uint32_t want, uint32_t* got);
// The mark bit the cells of a run are given: read from its first cell before any cell
// is initialised (the others' headers are stale).
inline uint32_t cons_run_mark(const ConsCell* run) { return run->header & HDR_MARK; }
// Makes a cell of a run a cons of a and d with the run's mark bit.
inline void cons_init(ConsCell* c, uint32_t mark, Value a, Value d) {
  c->header = mark | (uint32_t(TAG_CONS - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT) | (uint32_t(a.tag) & 0xFF) |
              ((uint32_t(d.tag) & 0xFF) << 8);
  c->car_payload = a.payload;
  c->cdr_payload = d.payload;
}

// Number of cells along the cdr chain (0 for a non-cons); stops at a dotted tail, and
// on a circular list somewhere after meeting the cycle (so the count's last cdr is a cons).
uint32_t list_length(Value list);
// Whether the cdr chain of list runs into a cycle.
bool list_is_circular(Value list);

// Element n of the list (0 the first). Before each step the current cell's cdr must be
// a cons, else index-out-of-range (13).
[[nodiscard]] int list_nth(Interp* in, ConsCell* list, uint32_t n, Value* out);
// Stores element n: the same walk and error, then immutable-object (18) when the
// target cell is a literal.
[[nodiscard]] int list_set_nth(Interp* in, ConsCell* list, uint32_t n, Value v);
// equal of two lists, walked iteratively (see value_equal).
bool list_equal(const ConsCell* a, const ConsCell* b);

// May allocate. Signals storage-exhausted (1) on failure. tag is TAG_QUASIQUOTE,
// TAG_UNQUOTE or TAG_UNQUOTE_SPLICING. The wrapped value is pushed across the
// allocation; the _unprotected variant is for callers that keep it reachable.
[[nodiscard]] int make_quasi_cell(Interp* in, Tag tag, Value wrapped, Value* out);
[[nodiscard]] int make_quasi_cell_unprotected(Interp* in, Tag tag, Value wrapped, Value* out);

// ---- the appending list builder ------------------------------------------------------
// A head cons on the value stack: its cdr is the list built so far, its car a cons value
// naming the last cell (the head itself while the list is empty). The builder is known
// by the stack depth of its head, so it survives stack growth:
//   uint32_t b; if (list_builder_begin(in, &b)) return -1;
//   ... list_builder_append(in, b, x) ...
//   Value list = list_builder_finish(in, b);   // pops the head and everything above it
[[nodiscard]] int list_builder_begin(Interp* in, uint32_t* builder);
// Appends x (pushed across the allocation). May allocate.
[[nodiscard]] int list_builder_append(Interp* in, uint32_t builder, Value x);
// The list built so far, without ending the builder.
Value list_builder_list(Interp* in, uint32_t builder);
// The finished list; the stack is set back to below the head.
Value list_builder_finish(Interp* in, uint32_t builder);

}  // namespace vorn
