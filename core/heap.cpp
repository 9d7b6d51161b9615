// The heap and the collector: segments mapped readable, writable and executable,
// allocation from a free list and size bins, lazy sweeping that coalesces garbage, an
// alternating mark polarity, stop-the-world collection of every context of a VM,
// growth in proportion to the live data, and the heap check of verification mode.
// Relies on the per-type operations (types/typeops.h) and the context states of
// core/interp.h.
#include "core/heap.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Size of a block in words, with the commonest type (the cons) answered inline.
inline uint32_t block_words(const void* block) {
  if (header_heap_tag(*static_cast<const BlockHeader*>(block)) == heap_tag_of(TAG_CONS)) return 3;
  return size_in_words(block);
}

// The header bits of a cons's heap tag.
constexpr uint32_t CONS_TAG_BITS = uint32_t(heap_tag_of(TAG_CONS)) << HDR_HEAP_TAG_SHIFT;

// ---- segments ---------------------------------------------------------------------------
// Compiled code lives in closure records, so the heap must be executable.
constexpr int SEGMENT_PROTECTION = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr int DATA_PROTECTION = PROT_READ | PROT_WRITE;

#if defined(__x86_64__)
// A heap address travels in a 32-bit payload, so every segment must lie below 4 GiB.
// Candidate places are tried from a rolling hint upward (a place already taken is
// refused, never replaced); the kernel's own 32-bit area is the last resort. Null when
// no room is left below 4 GiB.
void* map_below_4gib(size_t bytes, int protection) {
  constexpr uintptr_t LOW_START = uintptr_t(1) << 28;  // above the program and its brk heap
  constexpr uintptr_t LOW_END = uintptr_t(1) << 32;
  constexpr uintptr_t STEP = uintptr_t(1) << 26;
  static std::atomic<uintptr_t> rolling_hint{LOW_START};
  if (bytes > LOW_END - LOW_START) return nullptr;
  uintptr_t hint = rolling_hint.load(std::memory_order_relaxed);
  for (uintptr_t tried = 0; tried < LOW_END - LOW_START; tried += STEP) {
    if (hint < LOW_START || hint + bytes > LOW_END) hint = LOW_START;
    void* p = mmap(reinterpret_cast<void*>(hint), bytes, protection,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) {
      // Kernels older than 4.17 take the flag as a mere hint and may map elsewhere.
      if (reinterpret_cast<uintptr_t>(p) == hint) {
        rolling_hint.store(hint + bytes, std::memory_order_relaxed);
        return p;
      }
      munmap(p, bytes);
    }
    hint += STEP;
  }
  void* p = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(p) + bytes > LOW_END) {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}
#else
void* map_below_4gib(size_t bytes, int protection) {
  void* p = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
#endif

}  // namespace

void* map_low_memory(size_t bytes) { return map_below_4gib(bytes, DATA_PROTECTION); }
void unmap_low_memory(void* p, size_t bytes) {
  if (p) munmap(p, bytes);
}

namespace {

HeapSegment* segment_create(uint32_t words, uint32_t unmarked_bit) {
  HeapSegment* seg = static_cast<HeapSegment*>(std::calloc(1, sizeof(HeapSegment)));
  if (!seg) return nullptr;
  void* base = map_below_4gib(size_t(words) * 4, SEGMENT_PROTECTION);
  if (base == nullptr) {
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

// ---- the free list and the bins ------------------------------------------------------------
// Puts a free block that free_words and free_blocks already count into its bin.
void bin_insert(Heap* heap, FreeBlock* f) {
  uint32_t i = heap_bin_of(f->words);
  f->next = heap->bins[i];
  heap->bins[i] = f;
  heap->bin_map |= uint64_t(1) << i;
}

// Takes the block *link of bin i out of it.
void bin_unlink(Heap* heap, uint32_t i, HeapRef<FreeBlock>* link) {
  *link = (*link)->next;
  if (heap->bins[i] == nullptr) heap->bin_map &= ~(uint64_t(1) << i);
}

// Adds garbage the sweep reclaimed, `words` words at block, to the head of the free
// list: the next requests it fits are carved from it inline, so that space freed last
// is reused first; larger requests pass it by for the bins.
void free_add(Heap* heap, uint32_t* block, uint32_t words) {
  FreeBlock* f = reinterpret_cast<FreeBlock*>(block);
  f->header = mark_bit_for(heap->polarity);
  f->words = words;
  f->next = heap->free_list;
  heap->free_list = f;
  heap->free_words += words;
  heap->free_blocks++;
}

// The first w words of free block f, which is on no list: the rest, if any, becomes the
// head of the free list, so that the next requests are carved from it inline.
void* split_free(Heap* heap, FreeBlock* f, uint32_t w) {
  uint32_t mark = mark_bit_for(heap->polarity);
  if (f->words == w) {
    heap->free_blocks--;
  } else {
    uint32_t* rest = reinterpret_cast<uint32_t*>(f) + w;
    write_free_block(rest, f->words - w, heap->free_list, mark);
    heap->free_list = reinterpret_cast<FreeBlock*>(rest);
  }
  heap->free_words -= w;
  *block_header(f) = mark;
  return f;
}

// Searches at most `limit` blocks of bin i (a bin of mixed sizes) for one of w words or
// more and takes it. Null when none was found.
void* take_from_mixed_bin(Heap* heap, uint32_t i, uint32_t w, uint32_t limit) {
  for (HeapRef<FreeBlock>* link = &heap->bins[i]; *link && limit; link = &(*link)->next, --limit) {
    FreeBlock* f = *link;
    if (f->words < w) continue;
    bin_unlink(heap, i, link);
    return split_free(heap, f, w);
  }
  return nullptr;
}

// Blocks of its own mixed bin a request looks at before splitting a larger block.
constexpr uint32_t MIXED_BIN_PROBES = 4;

// A block of w words from the free list or the bins, in time that does not depend on
// how many free blocks there are: the head of the free list when it is large enough
// (a smaller head stays for the smaller requests the inline path serves), the request's
// exact bin, a few blocks of its mixed bin, then the smallest block of the first
// non-empty bin above. Null when these fail.
void* take_free(Heap* heap, uint32_t w) {
  if (FreeBlock* f = heap->free_list; f && f->words >= w) {
    heap->free_list = f->next;
    return split_free(heap, f, w);
  }
  uint32_t i = heap_bin_of(w);
  if (i < HEAP_SMALL_BIN_CELLS) {
    if (FreeBlock* f = heap->bins[i]) {
      // With the free list empty the whole bin becomes the free list, whose blocks the
      // inline allocator then hands out one by one.
      if (heap->free_list == nullptr) {
        heap->free_list = f->next;
        heap->bins[i] = nullptr;
        heap->bin_map &= ~(uint64_t(1) << i);
      } else {
        bin_unlink(heap, i, &heap->bins[i]);
      }
      heap->free_blocks--;
      heap->free_words -= w;
      *block_header(f) = mark_bit_for(heap->polarity);
      return f;
    }
  } else if (void* b = take_from_mixed_bin(heap, i, w, MIXED_BIN_PROBES)) {
    return b;
  }
  uint64_t above = i + 1 < 64 ? heap->bin_map & (~uint64_t(0) << (i + 1)) : 0;
  if (above == 0) return nullptr;
  uint32_t j = uint32_t(__builtin_ctzll(above));
  FreeBlock* f = heap->bins[j];
  bin_unlink(heap, j, &heap->bins[j]);
  return split_free(heap, f, w);
}

// The last resort before the heap collects or grows: every block of the free list goes
// to its bin and the request's mixed bin is searched whole, so that no free block that
// fits is missed. Its cost is bounded by that of the collection or growth it may spare.
void* take_free_exhaustively(Heap* heap, uint32_t w) {
  while (FreeBlock* f = heap->free_list) {
    heap->free_list = f->next;
    bin_insert(heap, f);
  }
  if (void* b = take_free(heap, w)) return b;
  uint32_t i = heap_bin_of(w);
  return i < HEAP_SMALL_BIN_CELLS ? nullptr : take_from_mixed_bin(heap, i, w, UINT32_MAX);
}

// ---- sweeping -----------------------------------------------------------------------------
// Words of garbage past a request that one sweep run gathers at most, so that a sweep
// step stays short while the next requests, of any size mix, are carved inline from
// the head of the free list.
constexpr uint32_t SWEEP_RUN_SPARE_WORDS = 3 * 4096;

// Sweeps lazily from the sweep segment's cursor until a run of adjacent garbage blocks
// of at least w words is found, then returns its first w words; the rest of the run,
// taken up to the next live block or SWEEP_RUN_SPARE_WORDS past the request, becomes
// one free block at the head of the free list. Shorter runs are coalesced into one free
// block each and put on the free list too; a run never crosses its segment's end. Null
// when the heap ends. With w = 0 the whole rest of the heap is swept and nothing is
// allocated. With FreeUnlisted (only with w = 0, once the free list and the bins have
// been emptied) every free block counts as garbage, marked or not, and joins its run.
template <bool FreeUnlisted = false>
void* sweep(Interp* in, Heap* heap, uint32_t w) {
  uint32_t mark = mark_bit_for(heap->polarity);
  uint32_t enough = w == 0 ? UINT32_MAX : w + SWEEP_RUN_SPARE_WORDS;
  auto live = [mark](uint32_t header) {
    return (header & HDR_MARK) == mark && !(FreeUnlisted && (header & HDR_HEAP_TAG_MASK) == 0);
  };
  for (HeapSegment* seg = heap->sweep_segment; seg; seg = seg->next) {
    if (seg != heap->sweep_segment) {
      heap->sweep_segment = seg;
      seg->cursor = seg->base;
    }
    uint32_t* end = seg->base + seg->words;
    uint32_t* p = seg->cursor;
    if (p == nullptr) continue;
    while (p < end) {
      if (live(*p)) {
        p += block_words(p);
        continue;
      }
      // A run of garbage from p, ended by a live block, the segment's end or enough room.
      uint32_t* run = p;
      uint32_t* stop = uint32_t(end - run) > enough ? run + enough : end;
      do {
        uint32_t tag_bits = *p & HDR_HEAP_TAG_MASK;
        if (tag_bits == CONS_TAG_BITS) {
          p += 3;
        } else if (tag_bits == 0) {
          p += p[1];
        } else {
          uint32_t size = size_in_words(p);
          if (!finalize_record(in, p)) {
            *p = (*p & ~HDR_MARK) | mark;  // made live meanwhile: stepped over next
            break;
          }
          p += size;
        }
      } while (p < stop && !live(*p));
      uint32_t run_words = uint32_t(p - run);
      if (w != 0 && run_words >= w) {
        if (run_words > w) free_add(heap, run + w, run_words - w);
        seg->cursor = p < end ? p : nullptr;
        *run = mark;
        return run;
      }
      if (run_words != 0) free_add(heap, run, run_words);
    }
    seg->cursor = nullptr;
  }
  return nullptr;
}

// Empties the free list and the bins before a collection's last sweep. The blocks stay
// in place: those the sweep reaches join the garbage beside them into runs that are
// listed again, and those it does not reach (swept earlier in the cycle) read as
// garbage once the polarity flips, for the next lazy sweep to join. Were free blocks
// kept listed from one collection to the next, neighbouring ones could never merge and
// the heap would split into ever more, ever smaller blocks.
void drop_free_blocks(Heap* heap) {
  heap->free_list = nullptr;
  std::fill(std::begin(heap->bins), std::end(heap->bins), nullptr);
  heap->bin_map = 0;
  heap->free_words = 0;
  heap->free_blocks = 0;
}

void* try_allocate(Interp* in, uint32_t w) {
  Heap* heap = in->heap;
  if (void* b = take_free(heap, w)) return b;
  if (void* b = sweep(in, heap, w)) return b;
  return take_free_exhaustively(heap, w);
}

void restart_sweep(Heap* heap) {
  heap->sweep_segment = heap->first_segment;
  heap->first_segment->cursor = heap->first_segment->base;
}

// Adds a segment with room for a block of w words (at most HEAP_MAX_SEGMENT_WORDS):
// the standard size, or three times w for a large request, kept below the segment
// limit; when that much cannot be mapped, a segment just large enough is tried.
bool grow_heap(Heap* heap, uint32_t w, bool sweep_there = true) {
  uint64_t standard = 3 * uint64_t(heap->segment_cells);
  uint64_t least = w > standard ? w : standard;
  uint64_t words = 3 * uint64_t(w) > standard ? 3 * uint64_t(w) : standard;
  if (words > HEAP_MAX_SEGMENT_WORDS) words = HEAP_MAX_SEGMENT_WORDS;
  if (least > words) return false;
  uint32_t unmarked = mark_bit_for(heap->polarity) ^ HDR_MARK;
  HeapSegment* seg = segment_create(uint32_t(words), unmarked);
  if (!seg && least < words) seg = segment_create(uint32_t(words = least), unmarked);
  if (!seg) return false;
  HeapSegment* last = heap->first_segment;
  while (last->next) last = last->next;
  last->next = seg;
  heap->total_words += seg->words;
  // Otherwise the sweep reaches the new segment after the garbage of the others.
  if (sweep_there) heap->sweep_segment = seg;
  return true;
}

// After a collection: adds segments to the caller's heap until all heaps together
// hold HEAP_GROWTH_FACTOR times the live words. A segment that cannot be mapped ends
// the growth quietly; allocation then goes on as before, growing only for a request
// that finds no room.
void grow_for_live_data(const VmGlobals* vm, Heap* heap) {
  uint64_t target = uint64_t(HEAP_GROWTH_FACTOR) * vm->live_words;
  uint64_t have = vm->heap_words;
  while (have < target) {
    uint64_t want = target - have;
    if (want > HEAP_MAX_SEGMENT_WORDS) want = HEAP_MAX_SEGMENT_WORDS;
    uint32_t before = heap->total_words;
    // A request of a third of the shortfall gets a segment of the whole of it.
    if (!grow_heap(heap, uint32_t((want + 8) / 9 * 3), false)) return;
    have += heap->total_words - before;
  }
}

// ---- the mark stack -------------------------------------------------------------------------
// One per process, used only under the VM's collection lock: marking never fails and
// never touches any context's value stack. When the stack cannot grow, a block reached
// for the first time keeps its mark with its children untraced, and marking ends with
// rescans of the heaps that trace every marked block again until none was left so.
// The most entries the mark stack may ever hold: its size in bytes fits 32 bits.
constexpr uint32_t MARK_STACK_MOST_ENTRIES = UINT32_MAX / sizeof(void*);
struct MarkStack {
  const void** items = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
  uint32_t limit = MARK_STACK_MOST_ENTRIES;  // most entries it may grow to
  bool overflowed = false;                   // a push found it full since the last rescan
};
MarkStack mark_stack;
uint32_t marking_polarity_bit = 0;
uint32_t marked_words = 0;  // words of the blocks marked in this collection

void mark_stack_push(const void* block) {
  if (mark_stack.size == mark_stack.capacity) {
    uint32_t capacity = mark_stack.capacity ? mark_stack.capacity * 2 : 4096;
    if (capacity > mark_stack.limit || capacity < mark_stack.capacity) capacity = mark_stack.limit;
    void* grown = capacity > mark_stack.capacity ? std::realloc(mark_stack.items, capacity * sizeof(void*)) : nullptr;
    if (!grown) {
      mark_stack.overflowed = true;
      return;
    }
    mark_stack.items = static_cast<const void**>(grown);
    mark_stack.capacity = capacity;
  }
  mark_stack.items[mark_stack.size++] = block;
}

// Sets the mark of a block reached for the first time and counts its words (free
// blocks are not live). False when it was marked already.
inline bool mark_first_time(const void* block) {
  BlockHeader* h = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block));
  if ((*h & HDR_MARK) == marking_polarity_bit) return false;
  *h = (*h & ~HDR_MARK) | marking_polarity_bit;
  if (header_heap_tag(*h) != 0) marked_words += block_words(block);
  return true;
}

// Traces every block on the mark stack. A cons's cdr is followed at once instead of
// being pushed, so a long list costs no mark-stack traffic.
void drain_mark_stack(Interp* collector) {
  while (mark_stack.size) {
    const void* block = mark_stack.items[--mark_stack.size];
    for (;;) {
      if (header_heap_tag(*static_cast<const BlockHeader*>(block)) != heap_tag_of(TAG_CONS)) {
        mark_children(collector, block);
        break;
      }
      const ConsCell* c = static_cast<const ConsCell*>(block);
      mark_value(collector, cons_car(c));
      Value d = cons_cdr(c);
      if (!value_is_heap(d)) break;
      const void* next = reinterpret_cast<const void*>(uintptr_t(d.payload));
      if (next == nullptr || !mark_first_time(next)) break;
      block = next;
    }
  }
}

// ---- contexts -----------------------------------------------------------------------------
// Every context with a heap: the main one, the attached ones and the idle ones that
// detach_context keeps for reuse (outside Lisp, with an empty stack, but their heaps
// hold objects the shared tables may reach, so they are swept and marked like any).
template <class Visit>
void for_each_context(VmGlobals* vm, Visit visit) {
  visit(vm->main_interp);
  for (Interp* k = vm->attached; k; k = k->next_interp) visit(k);
  for (Interp* k = vm->detached; k; k = k->next_interp) visit(k);
}

// Traces what is on the mark stack, then, while a push found it full, every marked
// block of every heap again (a block traced twice only finds its children marked).
// Each rescan traces at least the blocks left untraced before it, so the rescans end.
// The heaps are fully swept before marking starts, so their blocks lie end to end.
void mark_drain(Interp* collector) {
  drain_mark_stack(collector);
  while (mark_stack.overflowed) {
    mark_stack.overflowed = false;
    for_each_context(collector->vm, [&](Interp* k) {
      for (const HeapSegment* seg = k->heap->first_segment; seg; seg = seg->next) {
        const uint32_t* end = seg->base + seg->words;
        for (const uint32_t* p = seg->base; p < end; p += block_words(p)) {
          if ((*p & HDR_MARK) != marking_polarity_bit) continue;
          mark_children(collector, p);
          drain_mark_stack(collector);
        }
      }
    });
  }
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
  for (uint32_t i = 0; i < k->dynamic_slot_count; ++i) mark_value(collector, k->dynamic_slots[i]);
  mark_value(collector, k->dynamic_bindings);
  mark_block(collector, k->heap->free_list);
  for (uint64_t bins = k->heap->bin_map; bins; bins &= bins - 1)
    mark_block(collector, k->heap->bins[__builtin_ctzll(bins)]);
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
    wait_while_collection_requested(vm);
    in->interp_state.store(previous, std::memory_order_seq_cst);
    if (!vm->gc_requested.load(std::memory_order_seq_cst)) return;
  }
}

bool holds_gc_lock(const VmGlobals* vm, const Interp* in) {
  return vm->gc_lock.owner.load(std::memory_order_relaxed) == lock_owner_of(in);
}

// ---- verification ---------------------------------------------------------------------------
// Records the first fault found; later ones are not described.
struct CheckReport {
  char* text;
  size_t size;
  bool ok = true;
  template <class... Args>
  bool fail(const char* format, Args... args) {
    if (ok && text && size) std::snprintf(text, size, format, args...);
    ok = false;
    return false;
  }
};

bool check_segment(const Heap* heap, const HeapSegment* seg, const std::vector<const FreeBlock*>& listed, uint32_t* listed_found, CheckReport& report) {
  uint32_t mark = mark_bit_for(heap->polarity);
  const uint32_t* end = seg->base + seg->words;
  bool cursor_seen = seg->cursor == nullptr;
  for (const uint32_t* p = seg->base; p < end;) {
    if (p == seg->cursor) cursor_seen = true;
    int tag = header_heap_tag(*p);
    if (tag >= HEAP_TAG_COUNT)
      return report.fail("block %p of segment %p has heap tag %d", static_cast<const void*>(p),
                         static_cast<const void*>(seg), tag);
    uint32_t size = size_in_words(p);
    if (size == 0 || size % 3 != 0)
      return report.fail("block %p (heap tag %d) has size %u words", static_cast<const void*>(p), tag, size);
    if (size > uint32_t(end - p))
      return report.fail("block %p (heap tag %d, %u words) crosses the end of segment %p",
                         static_cast<const void*>(p), tag, size, static_cast<const void*>(seg));
    if (tag == 0) {
      bool on_list = std::binary_search(listed.begin(), listed.end(), reinterpret_cast<const FreeBlock*>(p));
      bool marked = (*p & HDR_MARK) == mark;
      if (on_list) ++*listed_found;
      if (marked && !on_list)
        return report.fail("marked free block %p (%u words) is not on the free list", static_cast<const void*>(p),
                           size);
      if (!marked && on_list)
        return report.fail("free-list block %p is unmarked", static_cast<const void*>(p));
    }
    p += size;
  }
  if (!cursor_seen)
    return report.fail("sweep cursor %p of segment %p is not on a block boundary", static_cast<const void*>(seg->cursor),
                       static_cast<const void*>(seg));
  return true;
}

// Reports a failed check and stops the process: the heap cannot be trusted any more.
void heap_check_or_abort(const Heap* heap, bool after_collection, const char* when) {
  char problem[256];
  if (heap_check(heap, after_collection, problem, sizeof problem)) return;
  std::fprintf(stderr, "vorn: heap check %s failed: %s\n", when, problem);
  std::abort();
}

}  // namespace

bool heap_check(const Heap* heap, bool after_collection, char* problem, size_t problem_size) {
  CheckReport report{problem, problem_size};
  if (after_collection) {
    if (heap->sweep_segment != heap->first_segment || heap->first_segment->cursor != heap->first_segment->base)
      return report.fail("the sweep does not start again at the first block after a collection");
  }
  std::vector<const FreeBlock*> listed;
  uint64_t listed_words = 0;
  // Collects one list (the free list when bin is HEAP_BIN_COUNT) after checking the
  // sizes of its blocks; the blocks themselves are checked by the segment walk.
  auto collect = [&](const FreeBlock* f, uint32_t bin) {
    for (; f; f = f->next) {
      if (listed.size() > heap->total_words / 3) return report.fail("the free lists are longer than the heap (a cycle)");
      bool sized = f->words != 0 && f->words % 3 == 0 && f->words <= HEAP_MAX_SEGMENT_WORDS;
      if (!sized) return report.fail("free block %p has size %u words", static_cast<const void*>(f), f->words);
      if (bin < HEAP_BIN_COUNT && heap_bin_of(f->words) != bin)
        return report.fail("free block %p of %u words is in bin %u, not in bin %u", static_cast<const void*>(f),
                           f->words, bin, heap_bin_of(f->words));
      listed.push_back(f);
      listed_words += f->words;
    }
    return true;
  };
  if (!collect(heap->free_list, HEAP_BIN_COUNT)) return false;
  for (uint32_t i = 0; i < HEAP_BIN_COUNT; ++i) {
    if ((heap->bin_map >> i & 1) != (heap->bins[i] != nullptr))
      return report.fail("bin %u is %s but its bit in bin_map is %s", i, heap->bins[i] ? "not empty" : "empty",
                         heap->bin_map >> i & 1 ? "set" : "clear");
    if (!collect(heap->bins[i], i)) return false;
  }
  if (heap->bin_map >> HEAP_BIN_COUNT != 0) return report.fail("bin_map has bits beyond the last bin");
  if (listed.size() != heap->free_blocks)
    return report.fail("free list holds %u blocks, free_blocks says %u", uint32_t(listed.size()), heap->free_blocks);
  if (listed_words != heap->free_words)
    return report.fail("free list holds %llu words, free_words says %u", static_cast<unsigned long long>(listed_words),
                       heap->free_words);
  std::sort(listed.begin(), listed.end());
  if (auto twice = std::adjacent_find(listed.begin(), listed.end()); twice != listed.end())
    return report.fail("free block %p is listed twice", static_cast<const void*>(*twice));
  uint32_t listed_found = 0;
  uint64_t total = 0;
  bool sweep_segment_seen = false;
  for (const HeapSegment* seg = heap->first_segment; seg; seg = seg->next) {
    if (seg == heap->sweep_segment) sweep_segment_seen = true;
    total += seg->words;
    if (seg->words == 0 || seg->words % 3 != 0 || seg->words > HEAP_MAX_SEGMENT_WORDS)
      return report.fail("segment %p has %u words", static_cast<const void*>(seg), seg->words);
    if (!check_segment(heap, seg, listed, &listed_found, report)) return false;
  }
  if (!sweep_segment_seen) return report.fail("the sweep segment is not in the segment chain");
  if (total != heap->total_words)
    return report.fail("segments hold %llu words, total_words says %u", static_cast<unsigned long long>(total),
                       heap->total_words);
  if (listed_found != listed.size())
    return report.fail("%u free-list entries are not blocks of this heap", uint32_t(listed.size() - listed_found));
  return true;
}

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
  if (w64 > HEAP_MAX_SEGMENT_WORDS) return 0;  // larger than any segment can be
  uint32_t w = uint32_t(w64);
  Heap* heap = in->heap;

  auto attempt = [&]() -> void* {
    uint32_t saved = in->interp_state.load(std::memory_order_relaxed);
    if (!building) in->interp_state.store(STATE_ALLOCATING, std::memory_order_seq_cst);
    if (vm->heap_verify >= HEAP_VERIFY_SWEEPS) heap_check_or_abort(heap, false, "before a sweep");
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

void heap_set_mark_stack_limit(uint32_t entries) {
  mark_stack.limit = entries == 0 || entries > MARK_STACK_MOST_ENTRIES ? MARK_STACK_MOST_ENTRIES : entries;
  if (mark_stack.capacity > mark_stack.limit) {
    std::free(mark_stack.items);
    mark_stack.items = nullptr;
    mark_stack.capacity = 0;
  }
}

void mark_block(Interp*, const void* block) {
  if (block && mark_first_time(block)) mark_stack_push(block);
}

void set_mark(Heap* heap, void* block) {
  BlockHeader* h = block_header(block);
  *h = (*h & ~HDR_MARK) | mark_bit_for(heap->polarity);
}

bool is_marked(const Interp* in, const void* block) { return block_marked(in->heap, block); }

void wait_while_collection_requested(VmGlobals* vm) {
  for (unsigned spins = 0; vm->gc_requested.load(std::memory_order_seq_cst); ++spins)
    if (spins >= 64) vm->gc_requested.wait(1, std::memory_order_seq_cst);
}

void gc_wait(VmGlobals* vm, Interp* in) {
  if (holds_gc_lock(vm, in)) return;
  if (vm->gc_requested.load(std::memory_order_seq_cst)) park_for_collection(in);
}

int gc_collect(VmGlobals* vm, Interp* c) {
  uint32_t previous = c->interp_state.load(std::memory_order_relaxed);
  c->interp_state.store(STATE_WAITING_GC, std::memory_order_seq_cst);
  uint32_t expected = 0;
  if (!c->vm->gc_lock.owner.compare_exchange_strong(expected, lock_owner_of(c), std::memory_order_acquire)) {
    // Another context is collecting: wait for it to finish; the caller retries. The
    // collector holds the lock a little longer than it requests the stop.
    unsigned spins = 0;
    while (vm->gc_lock.owner.load(std::memory_order_acquire) != 0) {
      if (vm->gc_requested.load(std::memory_order_seq_cst))
        wait_while_collection_requested(vm);
      else
        pause_briefly(spins);
    }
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

  // Finish the last cycle's sweeping so that no old garbage survives the flip; the free
  // blocks let go of first are joined with it.
  for_each_context(vm, [&](Interp* k) {
    drop_free_blocks(k->heap);
    sweep<true>(c, k->heap, 0);
  });

  uint32_t polarity = vm->mark_polarity.load() ^ 1;
  vm->mark_polarity.store(polarity);
  marking_polarity_bit = mark_bit_for(polarity);
  for_each_context(vm, [&](Interp* k) { k->heap->polarity = polarity; });

  marked_words = 0;
  mark_vm_roots(c, vm);
  for_each_context(vm, [&](Interp* k) { mark_context(c, k); });
  for (int i = 0; i < weak_table_sweeper_count; ++i) weak_table_sweepers[i](c, vm);
  vm->live_words = marked_words;
  uint64_t heap_words = 0;
  for_each_context(vm, [&](Interp* k) { heap_words += k->heap->total_words; });
  vm->heap_words = heap_words > UINT32_MAX ? UINT32_MAX : uint32_t(heap_words);

  // Every unmarked block of every heap is now garbage: sweep all heaps lazily again.
  for_each_context(vm, [&](Interp* k) { restart_sweep(k->heap); });
  if (vm->heap_verify >= HEAP_VERIFY_COLLECTIONS)
    for_each_context(vm, [&](Interp* k) { heap_check_or_abort(k->heap, true, "after a collection"); });
  for_each_context(vm, [&](Interp* k) { k->heap->outside_words = 0; });
  // The collector's heap takes the growth; in stress mode the heap keeps its size.
  if (!vm->gc_stress) grow_for_live_data(vm, c->heap);

  vm->collections.fetch_add(1);
  c->interp_state.store(previous, std::memory_order_seq_cst);
  vm->vm_state.store(vm_state);
  vm->gc_requested.store(0, std::memory_order_seq_cst);
  vm->gc_requested.notify_all();
  safepoint_requests.fetch_sub(SAFEPOINT_COLLECTION, std::memory_order_seq_cst);
  spin_unlock(vm->attach_lock);
  spin_unlock(vm->gc_lock);
  return 0;
}

void heap_note_outside_memory(Interp* in, uint32_t bytes) {
  Heap* heap = in->heap;
  uint32_t words = bytes / 4;
  heap->outside_words = words > UINT32_MAX - heap->outside_words ? UINT32_MAX : heap->outside_words + words;
}

int heap_collect_for_outside_memory(Interp* in) {
  Heap* heap = in->heap;
  uint32_t allowance = heap->total_words > 3 * heap->segment_cells ? heap->total_words : 3 * heap->segment_cells;
  if (heap->outside_words <= allowance) return 0;
  VmGlobals* vm = in->vm;
  if (in->interp_state.load(std::memory_order_relaxed) == STATE_BUILDING || holds_gc_lock(vm, in)) return 0;
  heap->outside_words = 0;
  return gc_collect(vm, in);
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
  // A collection finalizes the streams of every context into the collector's pool, so
  // a pool that kept all it got would grow without bound while the others allocate:
  // beyond a few buffers they go back to the C allocator.
  uint32_t pooled = 0;
  for (StreamBuffer* b = in->heap->buffer_pool; b && pooled < BUFFER_POOL_MAX; b = b->next) ++pooled;
  if (pooled >= BUFFER_POOL_MAX) {
    std::free(buffer->text);
    std::free(buffer);
    return;
  }
  buffer->lock.owner.store(0, std::memory_order_relaxed);
  if (buffer->capacity > STREAM_POOL_KEEP_BYTES) {
    std::free(buffer->text);
    buffer->text = nullptr;
    buffer->capacity = 0;
  }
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
