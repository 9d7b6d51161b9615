// The allocator and the collector: request sizes, growth before collection and in
// proportion to the live data, sweeping with coalescing (never across segments), the
// heap check, the largest segments, roots of several contexts, the reuse of detached
// contexts, finalisation, and marking that cannot fail however full the value stack is or however little
// the mark stack may grow.
#include "core/heap.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "ffi/foreign.h"
#include "test_support.h"
#include "types/cons.h"
#include "types/stream.h"
#include "types/typeops.h"

namespace vorn {
namespace {

class HeapTest : public InterpTest {
 protected:
  // A cons made without the cons constructor: its car and cdr start unbound.
  ConsCell* raw_cons(Interp* k, Value car = NIL_VALUE, Value cdr = NIL_VALUE) {
    auto* c = static_cast<ConsCell*>(alloc_record(k, TAG_CONS, 12, 0, false));
    EXPECT_NE(c, nullptr);
    cons_set_car(c, car);
    cons_set_cdr(c, cdr);
    return c;
  }
  // A list of n conses whose cars count up from 0, rooted in a new stack slot.
  uint32_t rooted_list(Interp* k, int n) {
    EXPECT_EQ(stack_push(k, NIL_VALUE), 0);
    uint32_t slot = stack_depth(k);
    for (int i = n - 1; i >= 0; --i) {
      ConsCell* c = raw_cons(k, make_integer(i), *stack_slot(k, slot));
      *stack_slot(k, slot) = cons_value(c);
    }
    return slot;
  }
  static bool list_intact(Value list, int n) {
    for (int i = 0; i < n; ++i) {
      if (list.tag != TAG_CONS || integer_of(car(list)) != i) return false;
      list = cdr(list);
    }
    return list.tag == TAG_NIL;
  }
  void collect(Interp* k) { ASSERT_EQ(gc_collect(k->vm, k), 0); }
  // heap_alloc, then the block made a well-formed (empty) vector record, as every
  // creator must before the next allocation lets a sweep walk over it. 0 on failure.
  uint32_t formed_block(Interp* k, uint32_t bytes, void** block) {
    uint32_t words = heap_alloc(k, bytes, block);
    if (words) record_init(*block, words, TAG_VECTOR, 0, true);
    return words;
  }
  // On the free list or in a bin, with at least min_words words.
  static bool on_free_list(Heap* heap, const void* block, uint32_t min_words) {
    for (FreeBlock* f = heap->free_list; f; f = f->next)
      if (f == block && f->words >= min_words) return true;
    for (FreeBlock* bin : heap->bins)
      for (FreeBlock* f = bin; f; f = f->next)
        if (f == block && f->words >= min_words) return true;
    return false;
  }
};

TEST_F(HeapTest, RequestsRoundUpToWholeCells) {
  struct Case {
    uint32_t bytes, words;
  } cases[] = {{1, 3}, {12, 3}, {13, 6}, {24, 6}, {25, 9}, {1048, 264}};
  for (const Case& c : cases) {
    EXPECT_EQ(heap_request_words(c.bytes), c.words) << c.bytes;
    void* block;
    EXPECT_EQ(formed_block(in, c.bytes, &block), c.words) << c.bytes;
  }
}

TEST_F(HeapTest, GrowsInsteadOfCollectingBelow1001Words) {
  vm()->gc_stress = false;
  Heap* heap = in->heap;
  uint32_t before = vm()->collections;
  uint32_t total = heap->total_words;
  heap->words_since_gc = 0;
  void* block;
  // Larger than any free space: with few words allocated since the last collection
  // the heap grows by a segment of three times the request.
  ASSERT_NE(formed_block(in, 4 * 300000, &block), 0u);
  EXPECT_EQ(vm()->collections, before);
  EXPECT_EQ(heap->total_words, total + 3 * 300000);
  heap->words_since_gc = 1001;
  ASSERT_NE(formed_block(in, 4 * 900000, &block), 0u);
  EXPECT_EQ(vm()->collections, before + 1) << "past 1000 words the allocator collects first";
}

// After a collection the heaps hold HEAP_GROWTH_FACTOR times the live data, so that the
// room before the next collection grows with the live data; in stress mode nothing grows.
TEST_F(HeapTest, CollectionGrowsTheHeapInProportionToTheLiveData) {
  vm()->gc_stress = false;
  uint32_t slot = rooted_list(in, 200000);
  collect(in);
  EXPECT_GE(vm()->live_words, 3u * 200000) << "every cons of the list counted live";
  EXPECT_LT(vm()->live_words, 3u * 200000 + in->heap->total_words / 2) << "free blocks are not live";
  EXPECT_GE(uint64_t(in->heap->total_words), uint64_t(HEAP_GROWTH_FACTOR) * vm()->live_words);
  // Allocating as much again as is live runs no collection.
  uint32_t collections = vm()->collections;
  for (int i = 0; i < 190000; ++i) raw_cons(in);
  EXPECT_EQ(vm()->collections, collections);
  EXPECT_TRUE(list_intact(*stack_slot(in, slot), 200000));
  vm()->gc_stress = true;
  uint32_t total = in->heap->total_words;
  rooted_list(in, 20);  // a collection at each allocation
  EXPECT_EQ(in->heap->total_words, total) << "stress mode keeps the heap's size";
}

TEST_F(HeapTest, AdjacentGarbageCoalescesIntoOneFreeBlock) {
  vm()->gc_stress = false;
  collect(in);
  // Three conses side by side (the first ones may fill holes between live blocks).
  ConsCell* a = raw_cons(in);
  ConsCell* b = raw_cons(in);
  ConsCell* c = raw_cons(in);
  for (int i = 0; i < 1000 && (reinterpret_cast<uint32_t*>(b) != reinterpret_cast<uint32_t*>(a) + 3 ||
                               reinterpret_cast<uint32_t*>(c) != reinterpret_cast<uint32_t*>(b) + 3);
       ++i) {
    a = b;
    b = c;
    c = raw_cons(in);
  }
  ASSERT_EQ(reinterpret_cast<uint32_t*>(b), reinterpret_cast<uint32_t*>(a) + 3);
  ASSERT_EQ(reinterpret_cast<uint32_t*>(c), reinterpret_cast<uint32_t*>(b) + 3);
  collect(in);  // a, b and c are unreachable: unmarked now
  EXPECT_FALSE(is_marked(in, a));
  collect(in);  // the sweep that completes the cycle joins them
  EXPECT_TRUE(on_free_list(in->heap, a, 9));
}

// Under stress every allocation collects, and each block of a mix of sizes freed since
// the last collection lies beside free space. Free blocks kept listed across collections never
// merged with that space: the heap split into ever more small blocks, and every
// collection, sweep and heap check had more of them to walk.
TEST_F(HeapTest, FreeBlocksMergeAcrossCollectionsUnderStress) {
  uint32_t slot = rooted_list(in, 50);
  vm()->gc_stress = true;
  EXPECT_EQ(stack_push(in, NIL_VALUE), 0);
  uint32_t keep = stack_depth(in);
  for (int i = 0; i < 3000; ++i) {
    void* block;
    ASSERT_NE(formed_block(in, 12 * uint32_t(i % 5 + 1), &block), 0u);  // garbage at once
    // Each kept cons dies when the next replaces it.
    *stack_slot(in, keep) = cons_value(raw_cons(in, make_integer(i)));
  }
  vm()->gc_stress = false;
  collect(in);
  char problem[256] = "";
  EXPECT_TRUE(heap_check(in->heap, true, problem, sizeof problem)) << problem;
  // Free blocks that follow free blocks: what the sweep failed to join.
  uint32_t unjoined = 0;
  for (const HeapSegment* seg = in->heap->first_segment; seg; seg = seg->next) {
    const uint32_t* end = seg->base + seg->words;
    bool after_free = false;
    for (const uint32_t* p = seg->base; p < end; p += size_in_words(p)) {
      bool free = header_heap_tag(*p) == 0;
      unjoined += free && after_free;
      after_free = free;
    }
  }
  EXPECT_LE(unjoined, 10u) << "runs of garbage joined into one free block each";
  EXPECT_TRUE(list_intact(*stack_slot(in, slot), 50));
  EXPECT_EQ(integer_of(car(*stack_slot(in, keep))), 2999);
}

TEST_F(HeapTest, KeepsRootedBlocksOfTwoContextsAndReclaimsTheRest) {
  vm()->gc_stress = false;
  VniEnv* other_env = vm_->operations->attach_context(vm_);
  ASSERT_NE(other_env, nullptr);
  Interp* other = env_interp(other_env);
  uint32_t mine = rooted_list(in, 500);
  uint32_t theirs = rooted_list(other, 500);
  // A block of the other heap reachable only from this context's stack.
  ConsCell* shared = raw_cons(other, make_integer(7));
  ASSERT_EQ(stack_push(in, cons_value(shared)), 0);
  ConsCell* garbage_here = raw_cons(in);
  ConsCell* garbage_there = raw_cons(other);
  collect(in);
  EXPECT_TRUE(list_intact(*stack_slot(in, mine), 500));
  EXPECT_TRUE(list_intact(*stack_slot(other, theirs), 500));
  EXPECT_TRUE(is_marked(in, shared));
  EXPECT_FALSE(is_marked(in, garbage_here));
  EXPECT_FALSE(is_marked(in, garbage_there));
  // Allocation reuses reclaimed space and leaves the survivors alone.
  for (int i = 0; i < 20000; ++i) raw_cons(in), raw_cons(other);
  // The other context collects; this one must be stopped (outside) meanwhile.
  interp_leave_lisp(in);
  interp_enter_lisp(other);
  collect(other);
  interp_leave_lisp(other);
  interp_enter_lisp(in);
  EXPECT_TRUE(list_intact(*stack_slot(in, mine), 500));
  EXPECT_TRUE(list_intact(*stack_slot(other, theirs), 500));
  EXPECT_EQ(integer_of(cons_car(shared)), 7);
  vm_->operations->detach_context(vm_, other_env);
}

std::atomic<int> destructor_calls{0};
void VNI_CDECL count_destructor(VniEnv*, void*) { destructor_calls++; }

TEST_F(HeapTest, FinalizersRunExactlyOnce) {
  vm()->gc_stress = false;
  destructor_calls = 0;
  constexpr int kObjects = 50;
  for (int i = 0; i < kObjects; ++i) {
    auto* f = static_cast<ForeignObject*>(alloc_record(in, TAG_FOREIGN_OBJECT, sizeof(ForeignObject), 0, false));
    ASSERT_NE(f, nullptr);
    f->size_words = heap_request_words(sizeof(ForeignObject));
    f->destructor.set(reinterpret_cast<void*>(&count_destructor));
  }
  for (int round = 0; round < 4; ++round) collect(in);
  EXPECT_EQ(destructor_calls, kObjects);
  for (int i = 0; i < 50000; ++i) raw_cons(in);
  collect(in);
  EXPECT_EQ(destructor_calls, kObjects);
}

TEST_F(HeapTest, MarkingSurvivesAFullValueStack) {
  vm()->gc_stress = false;
  // A long list (deep marking) and a stack filled to its last slot (of a limit kept
  // small here).
  in->stack_limit = 16384;
  uint32_t slot = rooted_list(in, 200000);
  while (stack_depth(in) + 1 < in->stack_limit)
    ASSERT_EQ(stack_push(in, cons_value(raw_cons(in, make_integer(1)))), 0);
  collect(in);
  for (int i = 0; i < 100000; ++i) raw_cons(in);
  collect(in);
  EXPECT_TRUE(list_intact(*stack_slot(in, slot), 200000));
  for (uint32_t d = slot + 1; d <= stack_depth(in); ++d)
    ASSERT_EQ(integer_of(car(*stack_slot(in, d))), 1) << d;
}

TEST_F(HeapTest, MarkingRescansTheHeapsWhenTheMarkStackCannotGrow) {
  vm()->gc_stress = false;
  // A list whose elements are lists (i i): marking follows the outer list's cdrs and
  // pushes every element, far more than a mark stack of 4 entries holds. A block whose
  // children went untraced would be reclaimed and then reused by the garbage below.
  constexpr int n = 20000;
  EXPECT_EQ(stack_push(in, NIL_VALUE), 0);
  uint32_t slot = stack_depth(in);
  for (int i = n - 1; i >= 0; --i) {
    // Each new cons is reachable before the next allocation.
    ConsCell* outer = raw_cons(in, NIL_VALUE, *stack_slot(in, slot));
    *stack_slot(in, slot) = cons_value(outer);
    ConsCell* element = raw_cons(in, make_integer(i));
    cons_set_car(outer, cons_value(element));
    cons_set_cdr(element, cons_value(raw_cons(in, make_integer(i))));
  }
  heap_set_mark_stack_limit(4);
  collect(in);
  for (int i = 0; i < 4 * n; ++i) raw_cons(in, make_integer(-1), make_integer(-1));
  collect(in);
  heap_set_mark_stack_limit(0);
  char problem[256] = "";
  EXPECT_TRUE(heap_check(in->heap, true, problem, sizeof problem)) << problem;
  Value list = *stack_slot(in, slot);
  for (int i = 0; i < n; ++i, list = cdr(list)) {
    ASSERT_EQ(list.tag, TAG_CONS) << i;
    Value element = car(list);
    ASSERT_EQ(element.tag, TAG_CONS) << i;
    ASSERT_EQ(integer_of(car(element)), i);
    ASSERT_EQ(cdr(element).tag, TAG_CONS) << i;
    ASSERT_EQ(integer_of(car(cdr(element))), i);
    ASSERT_EQ(cdr(cdr(element)).tag, TAG_NIL) << i;
  }
  EXPECT_EQ(list.tag, TAG_NIL);
}

TEST_F(HeapTest, HeapBlocksAreExecutable) {
  void* block;
  ASSERT_NE(formed_block(in, 24, &block), 0u);
  // Past the header and size word, as compiled code sits in a closure record.
  uint8_t* at = static_cast<uint8_t*>(block) + 8;
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
  std::memcpy(at, code, sizeof code);
  EXPECT_EQ(reinterpret_cast<int (*)()>(at)(), 42);
}

TEST_F(HeapTest, StressModeCollectsAtEveryAllocation) {
  vm()->gc_stress = true;
  uint32_t before = vm()->collections;
  for (int i = 0; i < 10; ++i) raw_cons(in);
  EXPECT_EQ(vm()->collections, before + 10);
}

// Two threads allocate into lists rooted on their own stacks while either may start a
// collection; a collection stops the other at a safe point, and nothing live is lost.
TEST_F(HeapTest, CollectionsStopOtherContextsAtSafePoints) {
  vm()->gc_stress = false;
  constexpr int kThreads = 3, kConses = 60000;
  std::vector<VniEnv*> envs;
  for (int t = 0; t < kThreads; ++t) envs.push_back(vm_->operations->attach_context(vm_));
  std::atomic<int> intact{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Interp* k = env_interp(envs[t]);
      LispEntry entry(k);
      uint32_t slot = rooted_list(k, kConses);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(check_interrupt(k), 0);
        collect(k);
      }
      if (list_intact(*stack_slot(k, slot), kConses)) intact++;
    });
  }
  interp_leave_lisp(in);  // the main thread waits outside
  for (auto& th : threads) th.join();
  interp_enter_lisp(in);
  EXPECT_EQ(intact, kThreads);
  for (VniEnv* e : envs) vm_->operations->detach_context(vm_, e);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(SpinLockTest, TwoThreadsNeverHoldItTogether) {
  // Four threads add to an unguarded counter under the lock: any overlap loses counts.
  SpinLock lock;
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 200000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SpinGuard guard(lock, uint32_t(2 * t + 1));
        long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  EXPECT_FALSE(spin_is_locked(lock));
}

TEST_F(HeapTest, NewContextGetsTheCurrentPolarity) {
  vm()->gc_stress = false;
  collect(in);  // flips the polarity away from its start value
  VniEnv* env = vm_->operations->attach_context(vm_);
  ASSERT_NE(env, nullptr);
  Interp* other = env_interp(env);
  EXPECT_EQ(other->heap->polarity, vm()->mark_polarity.load());
  uint32_t slot = rooted_list(other, 100);
  interp_leave_lisp(in);
  interp_enter_lisp(other);
  collect(other);
  for (int i = 0; i < 20000; ++i) raw_cons(other);
  collect(other);
  EXPECT_TRUE(list_intact(*stack_slot(other, slot), 100));
  interp_leave_lisp(other);
  interp_enter_lisp(in);
  vm_->operations->detach_context(vm_, env);
}

// A collection finalizes the garbage of every context, and the string streams among it
// give their buffers to the collector's pool. While another context kept making
// streams from its own, empty pool, the collector's pool grew without bound.
TEST_F(HeapTest, CollectorsBufferPoolStaysBoundedWhileAnotherContextMakesStreams) {
  vm()->gc_stress = false;
  VniEnv* env = vm_->operations->attach_context(vm_);
  ASSERT_NE(env, nullptr);
  Interp* other = env_interp(env);
  for (int round = 0; round < 5; ++round) {
    interp_leave_lisp(in);
    interp_enter_lisp(other);
    for (int i = 0; i < 100; ++i) {
      Value stream;
      ASSERT_EQ(make_output_string_stream(other, &stream), 0);
    }
    interp_leave_lisp(other);
    interp_enter_lisp(in);
    collect(in);  // the streams become garbage
    collect(in);  // and are finalized by this context's sweep of the other heap
  }
  uint32_t pooled = 0;
  for (StreamBuffer* b = in->heap->buffer_pool; b; b = b->next) ++pooled;
  EXPECT_LE(pooled, BUFFER_POOL_MAX);
  EXPECT_GT(pooled, 0u);
  vm_->operations->detach_context(vm_, env);
}

// Detaching keeps the context for the next attach: it comes back as a new one would
// (empty stack and lists, nothing pending, in "islisp"), with the same heap, whose
// objects still reachable from elsewhere survive and whose garbage is reused.
TEST_F(HeapTest, ReattachReusesADetachedContextCleanWithItsHeap) {
  vm()->gc_stress = false;
  VniEnv* first = vm_->operations->attach_context(vm_);
  ASSERT_NE(first, nullptr);
  Interp* k = env_interp(first);
  Heap* heap = k->heap;
  ConsCell* kept = raw_cons(k, make_integer(42));
  ASSERT_EQ(stack_push(in, cons_value(kept)), 0);  // reachable from this context only
  for (int i = 0; i < 5; ++i) ASSERT_EQ(stack_push(k, make_integer(i)), 0);
  ASSERT_EQ(handler_push_marker(k, 2), 0);
  ASSERT_EQ(catch_push(k, make_integer(7)), 0);
  ASSERT_EQ(env_stack_push(k, make_integer(8)), 0);
  ASSERT_EQ(ref_frame_push(k), 0);
  exit_set_interrupt(k);
  k->current_package = nullptr;
  vm_->operations->detach_context(vm_, first);

  for (int i = 0; i < 3; ++i) collect(in);
  EXPECT_EQ(integer_of(car(cons_value(kept))), 42);
  VniEnv* second = vm_->operations->attach_context(vm_);
  ASSERT_EQ(env_interp(second), k);
  EXPECT_EQ(second, first);
  EXPECT_EQ(k->heap, heap);
  EXPECT_EQ(stack_depth(k), 0u);
  EXPECT_FALSE(exit_pending(k));
  EXPECT_EQ(k->handler_list.tag, TAG_NIL);
  EXPECT_EQ(k->catch_list.tag, TAG_NIL);
  ASSERT_EQ(k->env_stack.tag, TAG_CONS);
  EXPECT_EQ(cdr(k->env_stack).tag, TAG_NIL) << "back to the bottom scratch slot";
  EXPECT_EQ(car(k->env_stack).tag, TAG_NIL);
  ASSERT_EQ(k->local_ref_frames.tag, TAG_CONS);
  EXPECT_EQ(cdr(k->local_ref_frames).tag, TAG_NIL) << "back to the bottom frame";
  EXPECT_NE(k->current_package, nullptr);
  uint32_t total = heap->total_words;
  interp_leave_lisp(in);
  interp_enter_lisp(k);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 50000; ++i) raw_cons(k);
    collect(k);
  }
  interp_leave_lisp(k);
  interp_enter_lisp(in);
  EXPECT_EQ(heap->total_words, total) << "the heap's garbage was reused, not grown past";
  EXPECT_EQ(integer_of(car(cons_value(kept))), 42);
  vm_->operations->detach_context(vm_, second);
}

TEST_F(HeapTest, RecordsStartZeroedEvenInReusedSpace) {
  vm()->gc_stress = false;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) {
      auto* words = static_cast<uint32_t*>(alloc_record(in, TAG_VECTOR, 60));
      ASSERT_NE(words, nullptr);
      for (int w = 1; w < 15; ++w) ASSERT_EQ(words[w], w == 1 ? 15u : 0u) << "word " << w;
      for (int w = 2; w < 15; ++w) words[w] = 0xFFFFFFFFu;
      words[2] = 0;  // an empty vector: nothing for the collector to trace
    }
    collect(in);
  }
}

// A heap of hand-made segments carved from one mapping, so that they lie next to each
// other in memory; it takes the place of the context's heap while a test allocates.
class AdjacentSegmentsTest : public HeapTest {
 public:  // the fault table below reaches in through lambdas
  static constexpr uint32_t kWords = 90;  // per segment
  void SetUp() override {
    HeapTest::SetUp();
    vm()->gc_stress = false;  // no collection may run while the context's heap is swapped
    // Below 4 GiB, as every heap segment is.
    region_ = static_cast<uint32_t*>(map_low_memory(2 * kWords * 4));
    ASSERT_NE(region_, nullptr);
    heap_ = static_cast<Heap*>(std::calloc(1, sizeof(Heap)));
    heap_->owner = in;
    heap_->polarity = in->heap->polarity;
    heap_->segment_cells = kWords / 3;
    HeapSegment* segs[2];
    for (int i = 0; i < 2; ++i) {
      segs[i] = static_cast<HeapSegment*>(std::calloc(1, sizeof(HeapSegment)));
      segs[i]->base = region_ + i * kWords;
      segs[i]->words = kWords;
      segs[i]->cursor = segs[i]->base;
      free_block(segs[i]->base, kWords, false);
    }
    segs[0]->next = segs[1];
    heap_->first_segment = heap_->sweep_segment = segs[0];
    heap_->total_words = 2 * kWords;
  }
  void TearDown() override {
    heap_destroy(heap_);  // unmaps each segment's part of the region
    HeapTest::TearDown();
  }
  uint32_t mark() const { return heap_->polarity ? HDR_MARK : 0; }
  void free_block(uint32_t* at, uint32_t words, bool marked) {
    at[0] = marked ? mark() : mark() ^ HDR_MARK;
    at[1] = words;
    at[2] = 0;
  }
  // Allocates from heap_ as the context's heap; the block is made a well-formed vector.
  void* allocate_from_fixture(uint32_t bytes) {
    Heap* own = in->heap;
    in->heap = heap_;
    heap_->words_since_gc = 0;  // grow rather than collect
    void* block = nullptr;
    uint32_t words = heap_alloc(in, bytes, &block);
    if (words) record_init(block, words, TAG_VECTOR, 0, true);
    in->heap = own;
    return block;
  }
  bool check(bool every_free_listed = false) {
    return heap_check(heap_, every_free_listed, problem_, sizeof problem_);
  }
  uint32_t* region_ = nullptr;
  Heap* heap_ = nullptr;
  char problem_[256] = "";
};

TEST_F(AdjacentSegmentsTest, SweepNeverMergesAFreeBlockAcrossSegments) {
  HeapSegment* first = heap_->first_segment;
  HeapSegment* second = first->next;
  // The first segment is swept: all of it on the free list, ending where the second
  // segment starts. The second holds garbage from its base on.
  free_block(first->base, kWords, true);
  heap_->free_list = reinterpret_cast<FreeBlock*>(first->base);
  heap_->free_blocks = 1;
  heap_->free_words = kWords;
  first->cursor = nullptr;
  free_block(second->base, 6, false);
  free_block(second->base + 6, kWords - 6, false);
  heap_->sweep_segment = second;
  ASSERT_TRUE(check()) << problem_;
  // Larger than any free block: the sweep frees the second segment's garbage, then the
  // heap grows.
  ASSERT_NE(allocate_from_fixture(4 * 96), nullptr);
  EXPECT_TRUE(check()) << problem_;
  // Every free block ends inside the segment it starts in.
  for (FreeBlock* f = heap_->free_list; f; f = f->next) {
    auto* at = reinterpret_cast<uint32_t*>(f);
    const HeapSegment* seg = heap_->first_segment;
    while (seg && !(at >= seg->base && at < seg->base + seg->words)) seg = seg->next;
    ASSERT_NE(seg, nullptr);
    EXPECT_LE(at + f->words, seg->base + seg->words);
  }
  // Both segments are still reused whole.
  EXPECT_NE(allocate_from_fixture(4 * kWords), nullptr);
  EXPECT_NE(allocate_from_fixture(4 * kWords), nullptr);
  EXPECT_TRUE(check()) << problem_;
}

// The inline sweep step with an empty free list: it takes a run of garbage conses and
// free remainders at the cursor, hands out the request and makes the rest of the run
// the free list, and stops at live blocks and at records it must leave to the full
// sweep. Each case lays out the first segment's head by hand (the rest is garbage);
// 'c' a garbage cons, 'L' a live cons, 'f' a garbage free block of 6 words, 'v' a
// garbage vector.
TEST_F(AdjacentSegmentsTest, InlineSweepStepGathersAGarbageRunOntoTheFreeList) {
  struct Case {
    const char* layout;
    uint32_t request;
    bool taken;
    uint32_t rest_words;     // on the free list afterwards
    int32_t cursor_offset;   // words from the base; -1 for swept to the end
  } cases[] = {
      {"ccfv", 3, true, 9, 12},   // stops at the vector
      {"Lcc", 3, false, 0, 0},    // live at the cursor
      {"cLc", 6, false, 0, 0},    // the run is too short
      {"cv", 3, true, 0, 3},      // exactly the request
      {"fccv", 9, true, 3, 12},   // a free remainder starts the run
      {"ccc", 3, true, kWords - 3, -1},  // the garbage up to the segment's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    HeapSegment* first = heap_->first_segment;
    uint32_t* p = first->base;
    uint32_t garbage = mark() ^ HDR_MARK;
    uint32_t cons_bits = uint32_t(heap_tag_of(TAG_CONS)) << HDR_HEAP_TAG_SHIFT;
    for (const char* k = c.layout; *k; ++k) {
      switch (*k) {
        case 'c':
        case 'L':
          p[0] = (*k == 'L' ? mark() : garbage) | cons_bits;
          p[1] = p[2] = 0;
          p += 3;
          break;
        case 'f':
          free_block(p, 6, false);
          p += 6;
          break;
        case 'v':
          p[0] = garbage | (uint32_t(heap_tag_of(TAG_VECTOR)) << HDR_HEAP_TAG_SHIFT);
          p[1] = 3;
          p[2] = 0;
          p += 3;
          break;
      }
    }
    if (p < first->base + kWords) free_block(p, uint32_t(first->base + kWords - p), false);
    first->cursor = first->base;
    heap_->sweep_segment = first;
    heap_->free_list = nullptr;
    heap_->free_words = heap_->free_blocks = 0;
    ASSERT_TRUE(check()) << problem_;
    void* b = heap_sweep_quick(heap_, c.request, mark());
    EXPECT_EQ(b != nullptr, c.taken);
    if (b) {
      EXPECT_EQ(b, first->base);
      EXPECT_EQ(*first->base, mark()) << "handed out marked, with only the mark bit";
      record_init(b, c.request, TAG_VECTOR, 0, true);  // formed, as its creator would
    }
    EXPECT_EQ(heap_->free_words, c.rest_words);
    EXPECT_EQ(heap_->free_blocks, c.rest_words ? 1u : 0u);
    if (c.rest_words) EXPECT_EQ(reinterpret_cast<uint32_t*>(heap_->free_list.get()), first->base + c.request);
    uint32_t* cursor = c.cursor_offset < 0 ? nullptr : first->base + c.cursor_offset;
    EXPECT_EQ(first->cursor, cursor);
    EXPECT_TRUE(check()) << problem_;
  }
}

// Each fault the check must see, made by hand in a fresh fixture heap.
TEST_F(AdjacentSegmentsTest, CheckFindsEachKindOfFault) {
  struct Case {
    const char* name;
    void (*corrupt)(AdjacentSegmentsTest&);
    const char* reported;
  } cases[] = {
      {"heap tag out of range", [](AdjacentSegmentsTest& t) { t.region_[0] = (56u << HDR_HEAP_TAG_SHIFT); },
       "heap tag 56"},
      {"size zero", [](AdjacentSegmentsTest& t) { t.region_[1] = 0; }, "size 0 words"},
      {"size not whole cells", [](AdjacentSegmentsTest& t) { t.region_[1] = 4; }, "size 4 words"},
      {"block across the segment end", [](AdjacentSegmentsTest& t) { t.region_[1] = kWords + 6; }, "crosses the end"},
      {"marked free block off the list", [](AdjacentSegmentsTest& t) { t.free_block(t.region_, kWords, true); },
       "not on the free list"},
      {"unmarked block on the free list",
       [](AdjacentSegmentsTest& t) {
         t.heap_->free_list = reinterpret_cast<FreeBlock*>(t.region_);
         t.heap_->free_blocks = 1;
         t.heap_->free_words = kWords;
       },
       "is unmarked"},
      {"free-list statistics",
       [](AdjacentSegmentsTest& t) {
         t.free_block(t.region_, kWords, true);
         t.heap_->free_list = reinterpret_cast<FreeBlock*>(t.region_);
         t.heap_->free_blocks = 1;
         t.heap_->free_words = kWords - 3;
       },
       "free_words says"},
      {"free-list entry inside a block",
       [](AdjacentSegmentsTest& t) {
         t.free_block(t.region_ + 3, 3, true);
         t.heap_->free_list = reinterpret_cast<FreeBlock*>(t.region_ + 3);
         t.heap_->free_blocks = 1;
         t.heap_->free_words = 3;
       },
       "not blocks of this heap"},
      {"cursor inside a block", [](AdjacentSegmentsTest& t) { t.heap_->first_segment->cursor = t.region_ + 3; },
       "not on a block boundary"},
      {"free block in the wrong bin",
       [](AdjacentSegmentsTest& t) {
         t.free_block(t.region_, kWords, true);
         t.heap_->bins[0] = reinterpret_cast<FreeBlock*>(t.region_);
         t.heap_->bin_map = 1;
         t.heap_->free_blocks = 1;
         t.heap_->free_words = kWords;
       },
       "is in bin 0, not in bin 29"},
      {"bin map out of step with the bins", [](AdjacentSegmentsTest& t) { t.heap_->bin_map = uint64_t(1) << 5; },
       "bin 5 is empty but its bit in bin_map is set"},
      {"block both binned and on the free list",
       [](AdjacentSegmentsTest& t) {
         t.free_block(t.region_, kWords, true);
         auto* f = reinterpret_cast<FreeBlock*>(t.region_);
         t.heap_->bins[heap_bin_of(kWords)] = f;
         t.heap_->bin_map = uint64_t(1) << heap_bin_of(kWords);
         t.heap_->free_list = f;  // f->next is null: each list holds f alone
         t.heap_->free_blocks = 2;
         t.heap_->free_words = 2 * kWords;
       },
       "listed twice"},
  };
  ASSERT_TRUE(check()) << problem_;
  EXPECT_TRUE(check(true)) << problem_;
  // What a collection leaves: the sweep at the first block.
  struct AfterCollection {
    const char* name;
    void (*corrupt)(AdjacentSegmentsTest&);
    const char* reported;
  } after[] = {
      {"the sweep past the first block",
       [](AdjacentSegmentsTest& t) {
         t.free_block(t.region_, kWords, false);
         t.heap_->first_segment->cursor = nullptr;
       },
       "start again"},
  };
  for (const AfterCollection& c : after) {
    c.corrupt(*this);
    EXPECT_FALSE(check(true)) << c.name;
    EXPECT_NE(std::strstr(problem_, c.reported), nullptr) << c.name << ": " << problem_;
    free_block(region_, kWords, false);
    heap_->free_list = nullptr;
    heap_->free_blocks = heap_->free_words = 0;
    heap_->first_segment->cursor = region_;
  }
  for (const Case& c : cases) {
    // Restore the fresh state, then break one invariant.
    free_block(region_, kWords, false);
    free_block(region_ + kWords, kWords, false);
    heap_->free_list = nullptr;
    heap_->free_blocks = heap_->free_words = 0;
    std::fill(std::begin(heap_->bins), std::end(heap_->bins), nullptr);
    heap_->bin_map = 0;
    heap_->first_segment->cursor = region_;
    ASSERT_TRUE(check()) << c.name << ": " << problem_;
    c.corrupt(*this);
    EXPECT_FALSE(check()) << c.name;
    EXPECT_NE(std::strstr(problem_, c.reported), nullptr) << c.name << ": " << problem_;
  }
  free_block(region_, kWords, false);
  heap_->free_list = nullptr;
  heap_->free_blocks = heap_->free_words = 0;
  std::fill(std::begin(heap_->bins), std::end(heap_->bins), nullptr);
  heap_->bin_map = 0;
  heap_->first_segment->cursor = region_;
}

TEST(HeapBinsTest, SizesMapToTheirBins) {
  struct Case {
    uint32_t cells, bin;
  } cases[] = {{1, 0},    {2, 1},    {32, 31},  {33, 32},  {63, 32},
               {64, 33},  {127, 33}, {128, 34}, {4096, 39}, {HEAP_MAX_SEGMENT_WORDS / 3, HEAP_BIN_COUNT - 1}};
  for (const Case& c : cases) EXPECT_EQ(heap_bin_of(3 * c.cells), c.bin) << c.cells;
}

// One hand-made segment, swept to its end, whose free blocks the tests place on the
// free list or in the bins between live empty vectors; it takes the place of the
// context's heap while a test allocates.
class BinnedHeapTest : public HeapTest {
 protected:
  static constexpr uint32_t kWords = 3 * 8192;
  void SetUp() override {
    HeapTest::SetUp();
    vm()->gc_stress = false;  // no collection may run while the context's heap is swapped
    make_heap();
  }
  void TearDown() override {
    heap_destroy(heap_);
    HeapTest::TearDown();
  }
  void make_heap() {
    heap_ = static_cast<Heap*>(std::calloc(1, sizeof(Heap)));
    heap_->owner = in;
    heap_->polarity = in->heap->polarity;
    heap_->segment_cells = kWords / 3;
    auto* seg = static_cast<HeapSegment*>(std::calloc(1, sizeof(HeapSegment)));
    seg->base = static_cast<uint32_t*>(map_low_memory(kWords * 4));  // below 4 GiB, as segments are
    if (seg->base == nullptr) std::abort();  // nothing to test without it
    seg->words = kWords;
    seg->cursor = nullptr;
    heap_->first_segment = heap_->sweep_segment = seg;
    heap_->total_words = kWords;
    next_ = seg->base;
  }
  uint32_t mark() const { return heap_->polarity ? HDR_MARK : 0; }
  // A live empty vector of `words` words at the next free place.
  void live(uint32_t words) {
    next_[0] = mark() | (uint32_t(TAG_VECTOR - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT);
    next_[1] = words;
    next_[2] = 0;
    next_ += words;
  }
  // A free block of `words` words at the next free place, on the free list or in its
  // bin; a live cell follows it, so that free blocks never touch.
  FreeBlock* free_block(uint32_t words, bool on_free_list) {
    auto* f = reinterpret_cast<FreeBlock*>(next_);
    f->header = mark();
    f->words = words;
    HeapRef<FreeBlock>* list = on_free_list ? &heap_->free_list : &heap_->bins[heap_bin_of(words)];
    if (!on_free_list) heap_->bin_map |= uint64_t(1) << heap_bin_of(words);
    f->next = *list;
    *list = f;
    heap_->free_blocks++;
    heap_->free_words += words;
    next_ += words;
    live(3);
    return f;
  }
  // The rest of the segment live.
  void finish() { live(uint32_t(heap_->first_segment->base + kWords - next_)); }
  void* allocate(uint32_t words) {
    Heap* own = in->heap;
    in->heap = heap_;
    heap_->words_since_gc = 0;  // grow rather than collect
    void* block = nullptr;
    uint32_t got = heap_alloc(in, 4 * words, &block);
    if (got) record_init(block, got, TAG_VECTOR, 0, true);
    in->heap = own;
    return block;
  }
  bool check() { return heap_check(heap_, false, problem_, sizeof problem_); }
  Heap* heap_ = nullptr;
  uint32_t* next_ = nullptr;
  char problem_[256] = "";
};

// Thousands of cell-sized fragments at the head of the free list, as collections of
// cons garbage leave them: a larger request is met from its bin without walking them.
TEST_F(BinnedHeapTest, FragmentedHeapServesALargeRequestFromItsBin) {
  struct Case {
    uint32_t free_words, request_words;
  } cases[] = {{300, 240}, {600, 240}, {96, 96}};
  for (const Case& c : cases) {
    heap_destroy(heap_);  // a fresh heap per case
    make_heap();
    for (int i = 0; i < 2000; ++i) free_block(3, true);
    FreeBlock* large = free_block(c.free_words, false);
    finish();
    ASSERT_TRUE(check()) << problem_;
    FreeBlock* head = heap_->free_list;
    void* got = allocate(c.request_words);
    EXPECT_EQ(got, large) << c.free_words;
    EXPECT_EQ(heap_->total_words, kWords) << "no growth";
    EXPECT_EQ(heap_->free_words, 2000 * 3 + c.free_words - c.request_words);
    // The fragments are untouched; the large block's rest heads the free list.
    FreeBlock* fragments = c.free_words > c.request_words ? heap_->free_list->next : heap_->free_list;
    EXPECT_EQ(fragments, head);
    EXPECT_TRUE(check()) << problem_;
  }
}

// Free blocks of many sizes, exact and mixed bins: each request of a size gets the block
// of that size, not a split of a larger one, and the heap ends with nothing free.
TEST_F(BinnedHeapTest, EveryBlockSizeComesBackFromItsBin) {
  std::vector<uint32_t> cells;
  for (uint32_t c = 1; c <= 34; ++c) cells.push_back(c);
  for (uint32_t c : {40u, 50u, 63u, 64u, 100u, 127u, 128u, 500u}) cells.push_back(c);
  std::vector<FreeBlock*> blocks;
  for (uint32_t c : cells) blocks.push_back(free_block(3 * c, false));
  finish();
  ASSERT_TRUE(check()) << problem_;
  for (size_t i = cells.size(); i-- > 0;) {
    EXPECT_EQ(allocate(3 * cells[i]), blocks[i]) << cells[i] << " cells";
    ASSERT_TRUE(check()) << cells[i] << " cells: " << problem_;
  }
  EXPECT_EQ(heap_->free_words, 0u);
  EXPECT_EQ(heap_->free_blocks, 0u);
  EXPECT_EQ(heap_->bin_map, 0u);
  EXPECT_EQ(heap_->total_words, kWords) << "no growth";
}

// A request no bin can meet is met by the sweep, which coalesces a run of garbage blocks
// into one; the runs too short for it are kept on the free list.
TEST_F(BinnedHeapTest, SweepCoalescesGarbageRunsForALargeRequest) {
  uint32_t* base = heap_->first_segment->base;
  uint32_t unmarked = mark() ^ HDR_MARK;
  // Garbage: a short run (two conses), a live cell, then 30 conses in a row.
  auto garbage_cons = [&](uint32_t* at) {
    at[0] = unmarked | (uint32_t(TAG_CONS - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT);
    at[1] = at[2] = 0;
  };
  garbage_cons(next_), garbage_cons(next_ + 3);
  next_ += 6;
  live(3);
  uint32_t* long_run = next_;
  for (int i = 0; i < 30; ++i) garbage_cons(next_ + 3 * i);
  next_ += 90;
  finish();
  heap_->first_segment->cursor = base;
  ASSERT_TRUE(check()) << problem_;
  EXPECT_EQ(allocate(60), long_run);
  ASSERT_TRUE(on_free_list(heap_, base, 6)) << "the short run, as one block";
  EXPECT_TRUE(on_free_list(heap_, long_run + 60, 30)) << "the rest of the long run";
  EXPECT_EQ(heap_->free_words, 6u + 30u);
  EXPECT_TRUE(check()) << problem_;
}

TEST_F(HeapTest, HeapPassesItsCheckAfterGrowthAndCollections) {
  vm()->gc_stress = false;
  uint32_t slot = rooted_list(in, 5000);
  // Strings of growing size interleaved with garbage conses: many segments, blocks of
  // every size freed and reused.
  for (int i = 0; i < 3000; ++i) {
    void* block;
    ASSERT_NE(formed_block(in, 12 * uint32_t(i % 700 + 1), &block), 0u);
    raw_cons(in);
    if (i % 500 == 0) collect(in);
  }
  char problem[256] = "";
  EXPECT_TRUE(heap_check(in->heap, false, problem, sizeof problem)) << problem;
  collect(in);
  EXPECT_TRUE(heap_check(in->heap, true, problem, sizeof problem)) << problem;
  EXPECT_TRUE(list_intact(*stack_slot(in, slot), 5000));
}

TEST_F(HeapTest, RequestsBeyondTheLargestSegmentFailWithoutMapping) {
  vm()->gc_stress = false;
  uint32_t total = in->heap->total_words;
  void* block = nullptr;
  for (uint32_t bytes : {4 * HEAP_MAX_SEGMENT_WORDS + 4, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(heap_alloc(in, bytes, &block), 0u) << bytes;
    EXPECT_EQ(in->heap->total_words, total) << bytes;
  }
}

// A request whose usual three-fold segment would pass 2 GB gets a segment within the
// limit, or fails cleanly when that cannot be mapped; the block ends inside it.
TEST_F(HeapTest, HugeRequestStaysInsideOneSegmentBelowTheLimit) {
  vm()->gc_stress = false;
  in->heap->words_since_gc = 0;
  constexpr uint32_t kBytes = 800000000;  // 200 M words
  void* block = nullptr;
  uint32_t words = heap_alloc(in, kBytes, &block);
  if (words == 0) GTEST_SKIP() << "no room to map the segment here";
  // Formed as an empty vector without touching the rest of its pages.
  auto* w = static_cast<uint32_t*>(block);
  w[0] |= uint32_t(TAG_VECTOR - TAG_FIRST_HEAP) << HDR_HEAP_TAG_SHIFT;
  w[1] = words;
  w[2] = 0;
  HeapSegment* seg = in->heap->first_segment;
  while (seg && !(w >= seg->base && words <= uint32_t(seg->base + seg->words - w))) seg = seg->next;
  ASSERT_NE(seg, nullptr) << "the block lies inside one segment";
  EXPECT_LE(seg->words, HEAP_MAX_SEGMENT_WORDS);
  char problem[256] = "";
  EXPECT_TRUE(heap_check(in->heap, false, problem, sizeof problem)) << problem;
}

TEST_F(HeapTest, UnreachableFileStreamIsClosedOnceWithoutSignalling) {
  vm()->gc_stress = false;
  FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  auto* s = static_cast<FileStream*>(alloc_record(in, TAG_FILE_STREAM, sizeof(FileStream), STREAM_INPUT));
  ASSERT_NE(s, nullptr);
  s->handle.set(f);
  for (int round = 0; round < 3; ++round) collect(in);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  EXPECT_FALSE(exit_pending(in));
}

}  // namespace
}  // namespace vorn
