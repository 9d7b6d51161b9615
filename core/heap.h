// The per-context heap and the collector: segments of three-word cells from the C
// allocator (mapped executable, since compiled code lives in heap records), a free list
// carved from its head plus free blocks binned by size, lazy sweeping with coalescing,
// alternating mark polarity, and a stop-the-world collection of every context of one
// VM at safe points.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/interp.h"
#include "core/value.h"

namespace vorn {

struct StreamBuffer;

struct FreeBlock {
  BlockHeader header;  // heap tag 0
  uint32_t words;
  HeapRef<FreeBlock> next;
};
static_assert(sizeof(FreeBlock) == 12);

struct HeapSegment {
  uint32_t* base;
  uint32_t words;
  uint32_t* cursor;  // next block to sweep; null once swept to the end
  HeapSegment* next;
};

constexpr uint32_t HEAP_SEGMENT_CELLS = 65536;
constexpr uint32_t WORDS_BEFORE_COLLECTION = 1000;
// After a collection the heap grows until all heaps together hold this many times the
// words found live, so that the room left before the next collection is in proportion
// to the live data and marking costs a constant share of each allocated word. Three
// halves the collections that two would run, at half as much again of peak memory.
constexpr uint32_t HEAP_GROWTH_FACTOR = 3;
// The largest segment, in words: whole cells below 2 GB, so that every address inside
// a segment is an in-range offset from its base. Larger requests cannot be met.
constexpr uint32_t HEAP_MAX_SEGMENT_WORDS = 3 * ((0x7FFFFFFFu / 4) / 3);

// Free blocks are kept in two places, both roots of the collector: the free list, from
// whose head the inline allocator carves (a list of any sizes, the space swept last
// first), and the bins, which hold free blocks by size once the free list has been
// flushed into them before the heap collects or grows. A collection empties both
// before its last sweep, which joins the free blocks it reaches with the garbage beside
// them and lists the runs again; the others become garbage for the next lazy sweep. A
// request never walks past blocks too small for it: it looks at the head of the free
// list and at bins only. One
// bin per size from 1 to HEAP_SMALL_BIN_CELLS cells, then one per power of two of
// cells: [33, 63], [64, 127], ... up to the largest segment.
constexpr uint32_t HEAP_SMALL_BIN_CELLS = 32;
constexpr uint32_t HEAP_SMALL_BIN_LOG2 = 5;  // floor(log2(HEAP_SMALL_BIN_CELLS))
static_assert(HEAP_SMALL_BIN_CELLS == 1u << HEAP_SMALL_BIN_LOG2);
// The bin of a free block or request of `words` words (a non-zero multiple of 3).
constexpr uint32_t heap_bin_of(uint32_t words) {
  uint32_t cells = words / 3;
  if (cells <= HEAP_SMALL_BIN_CELLS) return cells - 1;
  return HEAP_SMALL_BIN_CELLS + (31 - uint32_t(__builtin_clz(cells))) - HEAP_SMALL_BIN_LOG2;
}
constexpr uint32_t HEAP_BIN_COUNT = heap_bin_of(HEAP_MAX_SEGMENT_WORDS) + 1;
static_assert(HEAP_BIN_COUNT <= 64, "one bit per bin in Heap::bin_map");

// Heap verification (VORN_HEAP_VERIFY): 1 checks every heap after each collection,
// 2 also checks the allocating context's heap before each allocation that sweeps.
enum HeapVerify : uint8_t { HEAP_VERIFY_OFF = 0, HEAP_VERIFY_COLLECTIONS = 1, HEAP_VERIFY_SWEEPS = 2 };

struct Heap {
  Interp* owner;
  uint32_t reserved;
  uint32_t polarity;
  uint32_t segment_cells;
  uint32_t total_words;
  HeapRef<FreeBlock> free_list;
  uint32_t free_words;
  uint32_t free_blocks;
  HeapSegment* first_segment;
  HeapSegment* sweep_segment;
  StreamBuffer* buffer_pool;
  uint32_t words_since_gc;
  // ---- beyond the documented fields ----
  // Words of memory outside the heap (string-stream text) that this context took since
  // the last collection.
  uint32_t outside_words;
  // Free blocks off the free list, each in the bin of its size (singly linked through
  // FreeBlock::next, marked like the free list); bit i of bin_map is set exactly when
  // bins[i] is not empty. free_words and free_blocks count the bins too.
  HeapRef<FreeBlock> bins[HEAP_BIN_COUNT];
  uint64_t bin_map;
};

// Words for a request of n bytes: 3 * ceil(n / 12).
constexpr uint32_t heap_request_words(uint32_t bytes) { return 3 * ((bytes + 11) / 12); }

// 1 on success, 0 when memory is lacking.
int heap_create(Interp* owner, uint32_t cells_per_segment, Heap** out);
void heap_destroy(Heap* heap);

// Zero-filled, page-aligned memory below 4 GiB (where 32-bit addresses reach), for
// records outside the heap that are named by their address. Null when none is left.
void* map_low_memory(size_t bytes);
void unmap_low_memory(void* p, size_t bytes);

// Walks every segment of the heap and checks its invariants: valid heap tags, block
// sizes that are non-zero whole cells ending inside their segment, sweep cursors on
// block boundaries, a free list and bins of marked free blocks of this heap, each block
// listed once and each binned block in the bin of its size, a bin map in step with the
// bins, statistics that match, and no marked free block unlisted. With
// after_collection (right after a collection) the sweep must start again at the first
// block too.
// True when all hold; otherwise false with a description in problem (when given). The
// heap must not be changing meanwhile.
bool heap_check(const Heap* heap, bool after_collection, char* problem, size_t problem_size);

// Words of garbage past a request that one inline sweep step gathers at most: enough
// that the requests after it are carved inline from the free list, few enough that the
// step stays short.
constexpr uint32_t HEAP_QUICK_RUN_WORDS = 3 * 256;

// Lazy sweeping's first step, for when the free list is empty (the run is put at
// its head): at the sweep cursor, a
// run of adjacent garbage that needs no finalizer (conses and free remainders) of w
// words or more. Its first w words are returned; the rest of the run, up to
// HEAP_QUICK_RUN_WORDS past the request (a free block is taken whole), becomes the free
// list, so that the next requests are carved from it inline. Null when the block at the
// cursor is live, needs a finalizer or the run is too short: heap_alloc's sweep decides.
__attribute__((noinline)) inline void* heap_sweep_quick(Heap* heap, uint32_t w, uint32_t mark) {
  HeapSegment* seg = heap->sweep_segment;
  uint32_t* p = seg->cursor;
  if (p == nullptr) return nullptr;
  uint32_t* end = seg->base + seg->words;
  uint32_t* run = p;
  uint32_t* enough = (end - p) > ptrdiff_t(w + HEAP_QUICK_RUN_WORDS) ? p + w + HEAP_QUICK_RUN_WORDS : end;
  constexpr uint32_t CONS_TAG_BITS = uint32_t(heap_tag_of(TAG_CONS)) << HDR_HEAP_TAG_SHIFT;
  while (p < enough) {
    uint32_t h = *p;
    if ((h & HDR_MARK) == mark) break;
    if ((h & HDR_HEAP_TAG_MASK) == CONS_TAG_BITS)
      p += 3;
    else if ((h & HDR_HEAP_TAG_MASK) == 0)
      p += p[1];
    else
      break;
  }
  uint32_t a = uint32_t(p - run);
  if (a < w) return nullptr;
  seg->cursor = p < end ? p : nullptr;
  if (a > w) {
    FreeBlock* rest = reinterpret_cast<FreeBlock*>(run + w);
    rest->header = mark;
    rest->words = a - w;
    rest->next = heap->free_list;
    heap->free_list = rest;
    heap->free_words += a - w;
    heap->free_blocks++;
  }
  *run = mark;
  return run;
}

// The allocator's common case, inline: w words (a multiple of 3) for a running context
// while no safe point is pending and the collector is not stressed, met from the head of
// the free list or, when the free list is empty, by the first step of lazy sweeping.
// These are the steps heap_alloc takes first; it does everything else (the bins, the
// sweep past live blocks, finalizers, collection, growth). Never collects
// and never waits. Null when the general path is needed. The block's header holds only
// the mark bit.
__attribute__((always_inline)) inline void* heap_alloc_quick(Interp* in, uint32_t w) {
  if (safepoint_pending(in) || in->interp_state.load(std::memory_order_relaxed) != STATE_RUNNING ||
      in->vm->gc_stress || in->vm->heap_verify >= HEAP_VERIFY_SWEEPS)
    return nullptr;
  Heap* heap = in->heap;
  uint32_t mark = heap->polarity ? HDR_MARK : 0;
  FreeBlock* f = heap->free_list;
  if (f == nullptr) {
    void* b = heap_sweep_quick(heap, w, mark);
    if (b != nullptr) heap->words_since_gc += w;
    return b;
  }
  if (f->words < w) return nullptr;
  if (f->words == w) {
    heap->free_list = f->next;
    heap->free_blocks--;
  } else {
    FreeBlock* rest = reinterpret_cast<FreeBlock*>(reinterpret_cast<uint32_t*>(f) + w);
    rest->header = mark;
    rest->words = f->words - w;
    rest->next = f->next;
    heap->free_list = rest;
  }
  heap->free_words -= w;
  heap->words_since_gc += w;
  f->header = mark;
  return f;
}

// Words heap_alloc gives a request of n bytes (at least one cell), for requests that
// cannot overflow; larger ones go to the general path, which refuses them.
constexpr uint32_t HEAP_QUICK_MAX_BYTES = 0x3FFFFFF0u;
constexpr uint32_t heap_block_words(uint32_t bytes) { return bytes ? heap_request_words(bytes) : 3; }

// Returns the words allocated and the block (its header holds only the mark bit), or 0.
// Signals nothing itself; the caller signals its storage error (codes 1..6).
// May collect: heap values held across it must be on the value stack.
[[nodiscard]] uint32_t heap_alloc_slow(Interp* in, uint32_t bytes, void** out_block);
[[nodiscard]] inline uint32_t heap_alloc(Interp* in, uint32_t bytes, void** out_block) {
  if (bytes <= HEAP_QUICK_MAX_BYTES) {
    uint32_t w = heap_block_words(bytes);
    if (void* b = heap_alloc_quick(in, w)) {
      *out_block = b;
      return w;
    }
  }
  return heap_alloc_slow(in, bytes, out_block);
}

// heap_alloc for a record: zero-filled (so every reference word reads as none or
// unbound until the creator fills it), with the heap tag of `tag` and the given type
// flags in the header, and, when size_word is true, the block's size in words stored
// in word 1. Null on failure (nothing signalled).
void* alloc_record_slow(Interp* in, Tag tag, uint32_t bytes, uint32_t flags, bool size_word);
// The record's first words once its block is had: zero fill, header, size word.
inline void* record_init(void* block, uint32_t words, Tag tag, uint32_t flags, bool size_word) {
  uint32_t mark = *block_header(block) & HDR_MARK;
  std::memset(block, 0, size_t(words) * 4);
  *block_header(block) = mark | (uint32_t(tag - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT) | flags;
  if (size_word) static_cast<uint32_t*>(block)[1] = words;
  return block;
}
inline void* alloc_record(Interp* in, Tag tag, uint32_t bytes, uint32_t flags = 0, bool size_word = true) {
  if (bytes <= HEAP_QUICK_MAX_BYTES) {
    uint32_t w = heap_block_words(bytes);
    if (void* b = heap_alloc_quick(in, w)) return record_init(b, w, tag, flags, size_word);
  }
  return alloc_record_slow(in, tag, bytes, flags, size_word);
}

// ---- marking ------------------------------------------------------------------------
// Marking never fails: the mark stack grows as needed, and when it cannot grow the
// collector rescans the heaps for marked blocks whose children it has not traced.
void mark_block(Interp* in, const void* block);
inline void mark_value(Interp* in, Value v) {
  if (value_is_heap(v)) mark_block(in, reinterpret_cast<const void*>(uintptr_t(v.payload)));
}
void set_mark(Heap* heap, void* block);
// The most entries the collector's mark stack may grow to (0: as many as memory allows,
// the default); call outside a collection. Beyond it marking rescans the heaps, as when
// the stack cannot grow for want of memory. For tests.
void heap_set_mark_stack_limit(uint32_t entries);
bool is_marked(const Interp* in, const void* block);
// The VM-wide live polarity as a header bit.
uint32_t live_mark_bit(const VmGlobals* vm);

// A full collection of every context of the VM; 0 or -1.
[[nodiscard]] int gc_collect(VmGlobals* vm, Interp* caller);
// Returns at once if the caller is the collector; otherwise waits while one runs.
void gc_wait(VmGlobals* vm, Interp* in);
// Returns once no collection is stopping the world. A waiter spins briefly, then sleeps
// until the collector wakes it: turning waiters round through the scheduler would take
// the processors the collector needs. The caller must already count as stopped.
void wait_while_collection_requested(VmGlobals* vm);

// Buffer pool of string-stream buffers (C allocator records). A pool keeps at most
// BUFFER_POOL_MAX buffers; any more given back are freed.
constexpr uint32_t BUFFER_POOL_MAX = 16;
// Memory outside the heap that heap objects own (string-stream text) counts toward
// the collector's pressure: note_outside_memory records bytes taken, and
// collect_for_outside_memory collects once a context has taken more since the last
// collection than its heap holds. 0 or -1 (the collection failed).
// May collect: heap values held across it must be on the value stack.
void heap_note_outside_memory(Interp* in, uint32_t bytes);
[[nodiscard]] int heap_collect_for_outside_memory(Interp* in);

// Buffer pool of string-stream buffers (C allocator records). A buffer put back with
// more text room than STREAM_POOL_KEEP_BYTES gives the text back to the C allocator.
constexpr uint32_t STREAM_POOL_KEEP_BYTES = 65536;
[[nodiscard]] int buffer_pool_take(Interp* in, StreamBuffer** out);
void buffer_pool_put(Interp* in, StreamBuffer* buffer);

// Extra roots of other subsystems: every registered function is called during the
// mark phase to mark what it holds (process-wide start-up objects, compiler roots).
using RootMarker = void (*)(Interp* collector, VmGlobals* vm);
void register_root_marker(RootMarker marker);
// Per-context roots of other subsystems (the compiler state, for one): called for each
// context after its own fields are marked.
using ContextRootMarker = void (*)(Interp* collector, Interp* context);
void register_context_root_marker(ContextRootMarker marker);
// Weak tables (the intern tables, the function names): each registered function is called once marking is complete and
// before any sweeping, with every other context still stopped, to drop unmarked entries.
void register_weak_table_sweeper(RootMarker sweeper);

}  // namespace vorn
