// The allocator and the collector: request sizes, growth before collection, sweeping
// with coalescing, roots of several contexts, finalisation, and marking that cannot
// fail however full the value stack is.
#include "core/heap.h"

#include <fcntl.h>

#include <atomic>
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
  static bool on_free_list(Heap* heap, const void* block, uint32_t min_words) {
    for (FreeBlock* f = heap->free_list; f; f = f->next)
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
    EXPECT_EQ(heap_alloc(in, c.bytes, &block), c.words) << c.bytes;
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
  ASSERT_NE(heap_alloc(in, 4 * 300000, &block), 0u);
  EXPECT_EQ(vm()->collections, before);
  EXPECT_EQ(heap->total_words, total + 3 * 300000);
  heap->words_since_gc = 1001;
  ASSERT_NE(heap_alloc(in, 4 * 900000, &block), 0u);
  EXPECT_EQ(vm()->collections, before + 1) << "past 1000 words the allocator collects first";
}

TEST_F(HeapTest, AdjacentGarbageCoalescesIntoOneFreeBlock) {
  vm()->gc_stress = false;
  collect(in);
  ConsCell* a = raw_cons(in);
  ConsCell* b = raw_cons(in);
  ConsCell* c = raw_cons(in);
  ASSERT_EQ(reinterpret_cast<uint32_t*>(b), reinterpret_cast<uint32_t*>(a) + 3);
  ASSERT_EQ(reinterpret_cast<uint32_t*>(c), reinterpret_cast<uint32_t*>(b) + 3);
  collect(in);  // a, b and c are unreachable: unmarked now
  EXPECT_FALSE(is_marked(in, a));
  collect(in);  // the sweep that completes the cycle puts them on the free list
  EXPECT_TRUE(on_free_list(in->heap, a, 9));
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
    auto* f = static_cast<ForeignObject*>(alloc_record(in, TAG_FOREIGN_OBJECT, 20, 0, false));
    ASSERT_NE(f, nullptr);
    f->size_words = 6;
    f->destructor = reinterpret_cast<void*>(&count_destructor);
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

TEST_F(HeapTest, HeapBlocksAreExecutable) {
  void* block;
  ASSERT_NE(heap_alloc(in, 12, &block), 0u);
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
  std::memcpy(block, code, sizeof code);
  EXPECT_EQ(reinterpret_cast<int (*)()>(block)(), 42);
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
  std::vector<char> owners(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SpinGuard guard(lock, &owners[t]);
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

TEST_F(HeapTest, UnreachableFileStreamIsClosedOnceWithoutSignalling) {
  vm()->gc_stress = false;
  FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  auto* s = static_cast<FileStream*>(alloc_record(in, TAG_FILE_STREAM, 36, STREAM_INPUT));
  ASSERT_NE(s, nullptr);
  s->handle = f;
  for (int round = 0; round < 3; ++round) collect(in);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  EXPECT_FALSE(exit_pending(in));
}

}  // namespace
}  // namespace vorn
