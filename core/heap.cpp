// The heap and the collector: segments mapped readable, writable and executable,
// first-fit allocation from a free list, lazy sweeping that coalesces garbage, an
// alternating mark polarity, and stop-the-world collection of every context of a VM.
// Relies on the per-type operations (types/typeops.h) and the context states of
// core/interp.h.
#include "core/heap.h"

#include <sched.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/interp.h"
#include "types/cons.h"
#include "types/stream.h"
#include "types/typeops.h"

namespace vorn {

namespace {

constexpr int MAX_ROOT_MARKERS = 16;
RootMarker root_markers[MAX_ROOT_MARKERS];
int root_marker_count = 0;
ContextRootMarker context_root_markers[MAX_ROOT_MARKERS];
int context_root_marker_count = 0;
RootMarker weak_table_sweepers[MAX_ROOT_MARKERS];
int weak_table_sweeper_count = 0;

// ---- header bits ------------------------------------------------------------------
uint32_t mark_bit_for(uint32_t polarity) { return polarity ? HDR_MARK : 0; }
bool block_marked(const Heap* heap, const void* block) {
  return (*static_cast<const BlockHeader*>(block) & HDR_MARK) == mark_bit_for(heap->polarity);
}
void write_free_block(uint32_t* at, uint32_t words, FreeBlock* next, uint32_t mark) {
  FreeBlock* f = reinterpret_cast<FreeBlock*>(at);
  f->header = mark;  // heap tag 0
  f->words = words;
  f->next = next;
}

// ---- segments ---------------------------------------------------------------------------
HeapSegment* segment_create(uint32_t words, uint32_t unmarked_bit) {
  HeapSegment* seg = static_cast<HeapSegment*>(std::calloc(1, sizeof(HeapSegment)));
  if (!seg) return nullptr;
  // Compiled code lives in closure records, so the heap must be executable.
  void* base = mmap(nullptr, size_t(words) * 4, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    std::free(seg);
    return nullptr;
  }
  seg->base = static_cast<uint32_t*>(base);
  seg->words = words;
  seg->cursor = seg->base;
  // The whole extent is one unmarked free block: garbage the lazy sweep will find.
  write_free_block(seg->base, words, nullptr, unmarked_bit);
  return seg;
}

void segment_destroy(HeapSegment* seg) {
  munmap(seg->base, size_t(seg->words) * 4);
  std::free(seg);
}

// ---- the free list ------------------------------------------------------------------------
void* alloc_from_free_list(Heap* heap, uint32_t w) {
  uint32_t mark = mark_bit_for(heap->polarity);
  for (FreeBlock** link = &heap->free_list; *link; link = &(*link)->next) {
    FreeBlock* f = *link;
    if (f->words < w) continue;
    if (f->words == w) {
      *link = f->next;
      heap->free_blocks--;
    } else {
      uint32_t* rest = reinterpret_cast<uint32_t*>(f) + w;
      write_free_block(rest, f->words - w, f->next, mark);
      *link = reinterpret_cast<FreeBlock*>(rest);
    }
    heap->free_words -= w;
    *block_header(f) = mark;
    return f;
  }
  return nullptr;
}

// Adds an unreachable block to the free list, growing the head when adjacent.
void free_list_add(Heap* heap, uint32_t* block, uint32_t words) {
  FreeBlock* head = heap->free_list;
  if (head && reinterpret_cast<uint32_t*>(head) + head->words == block) {
    head->words += words;
  } else {
    write_free_block(block, words, head, mark_bit_for(heap->polarity));
    heap->free_list = reinterpret_cast<FreeBlock*>(block);
    heap->free_blocks++;
  }
  heap->free_words += words;
}

// ---- sweeping -----------------------------------------------------------------------------
// Sweeps lazily from the sweep segment's cursor until a garbage block of at least w
// words is found (then returns it) or the heap ends (null). With w = 0 the whole rest of
// the heap is swept and nothing is allocated.
void* sweep(Interp* in, Heap* heap, uint32_t w) {
  uint32_t mark = mark_bit_for(heap->polarity);
  for (HeapSegment* seg = heap->sweep_segment; seg; seg = seg->next) {
    if (seg != heap->sweep_segment) {
      heap->sweep_segment = seg;
      seg->cursor = seg->base;
    }
    uint32_t* end = seg->base + seg->words;
    uint32_t* p = seg->cursor;
    while (p && p < end) {
      uint32_t size = size_in_words(p);
      if ((*p & HDR_MARK) == mark || !finalize_record(in, p)) {
        if ((*p & HDR_MARK) != mark) *p = (*p & ~HDR_MARK) | mark;  // made live meanwhile
        p += size;
        continue;
      }
      if (w != 0 && size == w) {
        seg->cursor = p + size < end ? p + size : nullptr;
        *p = mark;
        return p;
      }
      if (w != 0 && size > w) {
        // The rest stays garbage, swept later.
        write_free_block(p + w, size - w, nullptr, mark ^ HDR_MARK);
        seg->cursor = p + w;
        *p = mark;
        return p;
      }
      free_list_add(heap, p, size);
      p += size;
    }
    seg->cursor = nullptr;
  }
  return nullptr;
}

void* try_allocate(Interp* in, uint32_t w) {
  Heap* heap = in->heap;
  if (void* b = alloc_from_free_list(heap, w)) return b;
  return sweep(in, heap, w);
}

void restart_sweep(Heap* heap) {
  heap->sweep_segment = heap->first_segment;
  heap->first_segment->cursor = heap->first_segment->base;
}

bool grow_heap(Heap* heap, uint32_t w) {
  uint32_t cells = heap->segment_cells;
  uint32_t words = 3 * cells > w ? 3 * cells : 3 * w;
  HeapSegment* seg = segment_create(words, mark_bit_for(heap->polarity) ^ HDR_MARK);
  if (!seg) return false;
  HeapSegment* last = heap->first_segment;
  while (last->next) last = last->next;
  last->next = seg;
  heap->total_words += words;
  heap->sweep_segment = seg;
  return true;
}

// ---- the mark stack -------------------------------------------------------------------------
// One per process, used only under the VM's collection lock: marking never fails and
// never touches any context's value stack.
struct MarkStack {
  const void** items = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
};
MarkStack mark_stack;
uint32_t marking_polarity_bit = 0;

void mark_stack_push(const void* block) {
  if (mark_stack.size == mark_stack.capacity) {
    uint32_t capacity = mark_stack.capacity ? mark_stack.capacity * 2 : 4096;
    void* grown = std::realloc(mark_stack.items, capacity * sizeof(void*));
    if (!grown) {
      std::fputs("vorn: out of memory while marking the heap\n", stderr);
      std::abort();
    }
    mark_stack.items = static_cast<const void**>(grown);
    mark_stack.capacity = capacity;
  }
  mark_stack.items[mark_stack.size++] = block;
}

void mark_drain(Interp* collector) {
  while (mark_stack.size) mark_children(collector, mark_stack.items[--mark_stack.size]);
}

// ---- contexts -----------------------------------------------------------------------------
template <class Visit>
void for_each_context(VmGlobals* vm, Visit visit) {
  visit(vm->main_interp);
  for (Interp* k = vm->attached; k; k = k->next_interp) visit(k);
}

bool context_is_stopped(const Interp* k) {
  uint32_t s = k->interp_state.load(std::memory_order_seq_cst);
  return s == STATE_PARKED || s == STATE_OUTSIDE || s == STATE_WAITING_GC || s == STATE_BUILDING;
}

void pause_briefly(unsigned& spins) {
  if (++spins < 64) return;
  sched_yield();
}

void mark_context(Interp* collector, Interp* k) {
  for (Value* p = k->stack_base + 1; p <= k->sp; ++p) mark_value(collector, *p);
  mark_value(collector, k->env_stack);
  mark_block(collector, k->current_closure);
  mark_block(collector, k->current_env);
  mark_block(collector, k->current_package);
  mark_value(collector, k->handler_list);
  mark_value(collector, k->catch_list);
  mark_value(collector, k->exit_state);
  mark_value(collector, k->thrown_value);
  mark_value(collector, k->input_overrides);
  mark_value(collector, k->output_overrides);
  mark_value(collector, k->error_overrides);
  mark_block(collector, k->token_buffer);
  mark_block(collector, k->parse_stream);
  mark_value(collector, k->local_ref_frames);
  mark_block(collector, k->global_refs);
  mark_value(collector, k->dynamic_bindings);
  mark_block(collector, k->heap->free_list);
  for (int i = 0; i < context_root_marker_count; ++i) context_root_markers[i](collector, k);
  mark_drain(collector);
}

void mark_vm_roots(Interp* collector, VmGlobals* vm) {
  mark_block(collector, vm->root_package);
  mark_value(collector, vm->standard_input);
  mark_value(collector, vm->standard_output);
  mark_value(collector, vm->error_output);
  if (vm->file_table)
    for (uint32_t i = 0; i < vm->file_table_size; ++i) mark_block(collector, vm->file_table[i]);
  mark_value(collector, vm->argument_list);
  mark_value(collector, vm->environment_list);
  for (int i = 0; i < root_marker_count; ++i) root_markers[i](collector, vm);
  mark_drain(collector);
}

// Parks a mutator until the running collection has ended.
void park_for_collection(Interp* in) {
  VmGlobals* vm = in->vm;
  uint32_t previous = in->interp_state.load(std::memory_order_relaxed);
  for (;;) {
    in->interp_state.store(STATE_PARKED, std::memory_order_seq_cst);
    unsigned spins = 0;
    while (vm->gc_requested.load(std::memory_order_seq_cst)) pause_briefly(spins);
    in->interp_state.store(previous, std::memory_order_seq_cst);
    if (!vm->gc_requested.load(std::memory_order_seq_cst)) return;
  }
}

bool holds_gc_lock(const VmGlobals* vm, const Interp* in) {
  return vm->gc_lock.owner.load(std::memory_order_relaxed) == address_of(in);
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

uint32_t live_mark_bit(const VmGlobals* vm) {
  return mark_bit_for(vm->mark_polarity.load(std::memory_order_relaxed));
}

int heap_create(Interp* owner, uint32_t cells_per_segment, Heap** out) {
  Heap* heap = static_cast<Heap*>(std::calloc(1, sizeof(Heap)));
  if (!heap) return 0;
  heap->owner = owner;
  heap->polarity = owner->vm ? owner->vm->mark_polarity.load() : 0;
  heap->segment_cells = cells_per_segment;
  HeapSegment* seg = segment_create(3 * cells_per_segment, mark_bit_for(heap->polarity) ^ HDR_MARK);
  if (!seg) {
    std::free(heap);
    return 0;
  }
  heap->first_segment = seg;
  heap->sweep_segment = seg;
  heap->total_words = seg->words;
  *out = heap;
  return 1;
}

void heap_destroy(Heap* heap) {
  if (!heap) return;
  for (HeapSegment* seg = heap->first_segment; seg;) {
    HeapSegment* next = seg->next;
    segment_destroy(seg);
    seg = next;
  }
  for (StreamBuffer* b = heap->buffer_pool; b;) {
    StreamBuffer* next = b->next;
    std::free(b->text);
    std::free(b);
    b = next;
  }
  std::free(heap);
}

uint32_t heap_alloc_slow(Interp* in, uint32_t bytes, void** out_block) {
  VmGlobals* vm = in->vm;
  bool building = in->interp_state.load(std::memory_order_relaxed) == STATE_BUILDING;
  if (!building) gc_wait(vm, in);
  uint64_t w64 = 3 * ((uint64_t(bytes) + 11) / 12);
  if (w64 == 0) w64 = 3;
  if (w64 > 0x3FFFFFFFu) return 0;  // more than the address space
  uint32_t w = uint32_t(w64);
  Heap* heap = in->heap;

  auto attempt = [&]() -> void* {
    uint32_t saved = in->interp_state.load(std::memory_order_relaxed);
    if (!building) in->interp_state.store(STATE_ALLOCATING, std::memory_order_seq_cst);
    void* b = try_allocate(in, w);
    if (!building) in->interp_state.store(saved, std::memory_order_seq_cst);
    return b;
  };

  // A context being built is not yet known to the collector: it never collects.
  bool may_collect = !building && !holds_gc_lock(vm, in);
  if (may_collect && vm->gc_stress) {
    if (gc_collect(vm, in) != 0) return 0;
    heap->words_since_gc = 0;
  }
  void* block = attempt();
  if (!block && may_collect && heap->words_since_gc > WORDS_BEFORE_COLLECTION) {
    if (gc_collect(vm, in) != 0) return 0;
    heap->words_since_gc = 0;
    block = attempt();
  }
  if (!block) {
    if (!grow_heap(heap, w)) return 0;
    block = attempt();
    if (!block) return 0;
  }
  heap->words_since_gc += w;
  *out_block = block;
  return w;
}

void* alloc_record_slow(Interp* in, Tag tag, uint32_t bytes, uint32_t flags, bool size_word) {
  void* block = nullptr;
  uint32_t words = heap_alloc_slow(in, bytes, &block);
  if (!words) return nullptr;
  return record_init(block, words, tag, flags, size_word);
}

void mark_block(Interp* in, const void* block) {
  if (!block) return;
  BlockHeader* h = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block));
  if ((*h & HDR_MARK) == marking_polarity_bit) return;
  *h = (*h & ~HDR_MARK) | marking_polarity_bit;
  mark_stack_push(block);
}

void set_mark(Heap* heap, void* block) {
  BlockHeader* h = block_header(block);
  *h = (*h & ~HDR_MARK) | mark_bit_for(heap->polarity);
}

bool is_marked(const Interp* in, const void* block) { return block_marked(in->heap, block); }

void gc_wait(VmGlobals* vm, Interp* in) {
  if (holds_gc_lock(vm, in)) return;
  if (vm->gc_requested.load(std::memory_order_seq_cst)) park_for_collection(in);
}

int gc_collect(VmGlobals* vm, Interp* c) {
  uint32_t previous = c->interp_state.load(std::memory_order_relaxed);
  c->interp_state.store(STATE_WAITING_GC, std::memory_order_seq_cst);
  uint32_t expected = 0;
  if (!c->vm->gc_lock.owner.compare_exchange_strong(expected, address_of(c), std::memory_order_acquire)) {
    // Another context is collecting: wait for it to finish; the caller retries.
    unsigned spins = 0;
    while (vm->gc_lock.owner.load(std::memory_order_acquire) != 0) pause_briefly(spins);
    c->interp_state.store(previous, std::memory_order_seq_cst);
    if (vm->gc_requested.load(std::memory_order_seq_cst)) park_for_collection(c);
    return 0;
  }
  // No context may join or leave the list while it is being stopped and marked.
  spin_lock(vm->attach_lock, c);
  vm->gc_requested.store(1, std::memory_order_seq_cst);
  safepoint_requests.fetch_add(SAFEPOINT_COLLECTION, std::memory_order_seq_cst);
  uint32_t vm_state = vm->vm_state.load();
  vm->vm_state.store(VM_COLLECTING);
  for_each_context(vm, [&](Interp* k) {
    if (k == c) return;
    unsigned spins = 0;
    while (!context_is_stopped(k)) pause_briefly(spins);
  });
  c->interp_state.store(STATE_COLLECTING, std::memory_order_seq_cst);

  // Finish the last cycle's sweeping so that no old garbage survives the flip.
  for_each_context(vm, [&](Interp* k) { sweep(c, k->heap, 0); });

  uint32_t polarity = vm->mark_polarity.load() ^ 1;
  vm->mark_polarity.store(polarity);
  marking_polarity_bit = mark_bit_for(polarity);
  for_each_context(vm, [&](Interp* k) { k->heap->polarity = polarity; });

  mark_vm_roots(c, vm);
  for_each_context(vm, [&](Interp* k) { mark_context(c, k); });
  for (int i = 0; i < weak_table_sweeper_count; ++i) weak_table_sweepers[i](c, vm);

  // Every unmarked block of every heap is now garbage: sweep all heaps lazily again.
  for_each_context(vm, [&](Interp* k) { restart_sweep(k->heap); });

  vm->collections.fetch_add(1);
  c->interp_state.store(previous, std::memory_order_seq_cst);
  vm->vm_state.store(vm_state);
  vm->gc_requested.store(0, std::memory_order_seq_cst);
  safepoint_requests.fetch_sub(SAFEPOINT_COLLECTION, std::memory_order_seq_cst);
  spin_unlock(vm->attach_lock);
  spin_unlock(vm->gc_lock);
  return 0;
}

int buffer_pool_take(Interp* in, StreamBuffer** out) {
  Heap* heap = in->heap;
  if (StreamBuffer* b = heap->buffer_pool) {
    heap->buffer_pool = b->next;
    b->next = nullptr;
    *out = b;
    return 0;
  }
  StreamBuffer* b = static_cast<StreamBuffer*>(std::calloc(1, sizeof(StreamBuffer)));
  if (!b) return -1;
  *out = b;
  return 0;
}

void buffer_pool_put(Interp* in, StreamBuffer* buffer) {
  buffer->lock.owner.store(0, std::memory_order_relaxed);
  buffer->next = in->heap->buffer_pool;
  in->heap->buffer_pool = buffer;
}

void register_root_marker(RootMarker marker) {
  for (int i = 0; i < root_marker_count; ++i)
    if (root_markers[i] == marker) return;
  if (root_marker_count < MAX_ROOT_MARKERS) root_markers[root_marker_count++] = marker;
}

void register_weak_table_sweeper(RootMarker sweeper) {
  for (int i = 0; i < weak_table_sweeper_count; ++i)
    if (weak_table_sweepers[i] == sweeper) return;
  if (weak_table_sweeper_count < MAX_ROOT_MARKERS) weak_table_sweepers[weak_table_sweeper_count++] = sweeper;
}

void register_context_root_marker(ContextRootMarker marker) {
  for (int i = 0; i < context_root_marker_count; ++i)
    if (context_root_markers[i] == marker) return;
  if (context_root_marker_count < MAX_ROOT_MARKERS) context_root_markers[context_root_marker_count++] = marker;
}

}  // namespace vorn
