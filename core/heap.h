// The per-context heap and the collector: segments of three-word cells from the C
// allocator (mapped executable, since compiled code lives in heap records), first-fit
// free list, lazy sweeping with coalescing, alternating mark polarity, and a
// stop-the-world collection of every context of one VM at safe points.
#pragma once

#include <cstdint>

#include "core/interp.h"
#include "core/value.h"

namespace vorn {

struct StreamBuffer;

struct FreeBlock {
  BlockHeader header;  // heap tag 0
  uint32_t words;
  FreeBlock* next;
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

struct Heap {
  Interp* owner;
  uint32_t reserved;
  uint32_t polarity;
  uint32_t segment_cells;
  uint32_t total_words;
  FreeBlock* free_list;
  uint32_t free_words;
  uint32_t free_blocks;
  HeapSegment* first_segment;
  HeapSegment* sweep_segment;
  StreamBuffer* buffer_pool;
  uint32_t words_since_gc;
};

// Words for a request of n bytes: 3 * ceil(n / 12).
constexpr uint32_t heap_request_words(uint32_t bytes) { return 3 * ((bytes + 11) / 12); }

// 1 on success, 0 when memory is lacking.
int heap_create(Interp* owner, uint32_t cells_per_segment, Heap** out);
void heap_destroy(Heap* heap);

// Returns the words allocated and the block (its header holds only the mark bit), or 0.
// Signals nothing itself; the caller signals its storage error (codes 1..6).
// May collect: heap values held across it must be on the value stack.
[[nodiscard]] uint32_t heap_alloc(Interp* in, uint32_t bytes, void** out_block);

// heap_alloc for a record: zero-filled (so every reference word reads as none or
// unbound until the creator fills it), with the heap tag of `tag` and the given type
// flags in the header, and, when size_word is true, the block's size in words stored
// in word 1. Null on failure (nothing signalled).
void* alloc_record(Interp* in, Tag tag, uint32_t bytes, uint32_t flags = 0, bool size_word = true);

// ---- marking ------------------------------------------------------------------------
// Marking never fails: the mark stack spills into an auxiliary growable array when the
// collecting context's value stack is full.
void mark_block(Interp* in, const void* block);
inline void mark_value(Interp* in, Value v) {
  if (value_is_heap(v)) mark_block(in, reinterpret_cast<const void*>(uintptr_t(v.payload)));
}
void set_mark(Heap* heap, void* block);
bool is_marked(const Interp* in, const void* block);
// The VM-wide live polarity as a header bit.
uint32_t live_mark_bit(const VmGlobals* vm);

// A full collection of every context of the VM; 0 or -1.
[[nodiscard]] int gc_collect(VmGlobals* vm, Interp* caller);
// Returns at once if the caller is the collector; otherwise waits while one runs.
void gc_wait(VmGlobals* vm, Interp* in);

// Buffer pool of string-stream buffers (C allocator records).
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

}  // namespace vorn
