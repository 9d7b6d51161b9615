// The interpreter-wide record (VmGlobals) and one execution context (Interp): the
// value stack, the exit state, the per-context lists, interrupts and safe points.
// Relies on value.h, lock.h and the record headers for the field types.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock.h"
#include "core/value.h"

namespace vorn {

struct Interp;
struct Heap;
struct Package;
struct Environment;
struct Closure;
struct StringObject;
struct Symbol;
struct StringStream;
struct ReferenceBox;
struct CompilerState;
struct StreamBuffer;
struct FileStream;
struct CallFrame;
struct FunctionNames;
struct ErrorNote;

}  // namespace vorn

// The public handles (include/vorn.h) are plain C records.
struct VornVm;
struct VniEnv;

namespace vorn {

// ---- VmGlobals ------------------------------------------------------------------
enum VmState : uint32_t { VM_BUILDING = 0, VM_RUNNING = 1, VM_COLLECTING = 2 };

struct VmGlobals {
  Interp* main_interp;
  std::atomic<uint32_t> vm_state;
  Package* root_package;
  Value standard_input;
  Value standard_output;
  Value error_output;
  Value argument_list;       // list of strings, or unbound
  Value environment_list;    // list of strings, or unbound
  std::atomic<uint32_t> mark_polarity;
  SpinLock gc_lock;
  uint32_t initial_stack_size;
  uint32_t max_stack_size;
  Interp* attached;          // the other contexts, linked through next_interp
  HeapRef<StringObject>* string_table;
  uint32_t string_table_size;  // a power of two, doubled as the table fills
  SpinLock string_lock;
  HeapRef<Symbol>* symbol_table;
  uint32_t symbol_table_size;  // a power of two, doubled as the table fills
  SpinLock symbol_lock;
  uint32_t gensym_counter;
  HeapRef<FileStream>* file_table;
  uint32_t file_table_size;  // 256
  SpinLock file_lock;
  SpinLock binding_lock;
  ::VornVm* vm_handle;

  // ---- beyond the documented fields ----
  // Set while a collection wants every other context parked (see heap.h).
  std::atomic<uint32_t> gc_requested;
  // Run a full collection at every allocation (VORN_GC_STRESS=1 at creation).
  bool gc_stress;
  // Run a full collection at every safe point, where another context could collect
  // (VORN_SAFEPOINT_STRESS=1 at creation): at every poll of generated code and every
  // check_interrupt, and on entering and leaving Lisp.
  bool safepoint_stress;
  // Heap verification level (HeapVerify in core/heap.h; VORN_HEAP_VERIFY at creation).
  uint8_t heap_verify;
  // Incremented by every defclass; effective methods cached under another count miss.
  uint32_t class_generation;
  // Guards the attached list against concurrent attach/detach and the collector.
  SpinLock attach_lock;
  // Entries in the string and symbol tables (under their locks).
  uint32_t string_count;
  uint32_t symbol_count;
  // Number of collections run so far (a statistic).
  std::atomic<uint32_t> collections;
  // Found by the last collection: words marked live, and words in all heaps.
  uint32_t live_words;
  uint32_t heap_words;
  // Contexts given back by detach_context, idle and reset, reused by the next attach:
  // their heaps may hold objects that the shared tables reach, so they stay with the VM
  // (swept and reused like any heap) and are released only with it.
  Interp* detached;
  // Dynamic-binding slots handed out to Binds so far (slot 0 is never given), and how
  // many may be: a Bind bound once the slots have run out uses the context's list
  // (vm/dynamic.h). Both under binding_lock.
  uint32_t dynamic_slots_given = 1;
  uint32_t dynamic_slot_limit = 1u << 16;
  // Names of compiled functions for error reports (types/function_names.h); made on
  // first use.
  FunctionNames* function_names;
};

// ---- Interp ---------------------------------------------------------------------
// The slots of a new context's dynamic-binding array (it grows as slots are given).
constexpr uint32_t DYNAMIC_INITIAL_SLOTS = 16;

// interp_state values.
enum InterpState : uint32_t {
  STATE_RUNNING = 0,      // running Lisp code
  STATE_WAITING_GC = 1,   // waiting for the collection lock
  STATE_COLLECTING = 2,   // running a collection
  STATE_PARKED = 3,       // stopped at a safe point while another context collects
  STATE_BUILDING = 4,     // interp_create in progress
  STATE_ALLOCATING = 5,   // inside the allocator or growing its stack
  STATE_OUTSIDE = 6,      // outside Lisp: blocked in I/O, in native code, or between calls
};

struct Interp {
  Value* sp;  // must stay the first field: generated code pops through [Interp]
  std::atomic<uint32_t> interp_state;
  VmGlobals* vm;
  Value* stack_base;
  uint32_t stack_capacity;
  uint32_t stack_limit;
  Value env_stack;       // list; its first element is a scratch slot
  uint32_t call_depth;
  Value handler_list;    // handlers innermost first; integers 1 and 2 are boundaries
  Value catch_list;      // established exit targets, innermost first
  Value exit_state;
  Value thrown_value;
  HeapRef<ReferenceBox> global_refs;
  Value local_ref_frames;
  Heap* heap;
  Package* current_package;
  Environment* current_env;
  Closure* current_closure;
  Value input_overrides;
  Value output_overrides;
  Value error_overrides;
  uint32_t eos_quiet;
  StringStream* token_buffer;
  StringStream* parse_stream;
  uint32_t print_escape;
  CompilerState* compiler;
  Interp* next_interp;
  ::VniEnv* vni_env;

  // ---- beyond the documented fields ----
  // This context's dynamic bindings (vm/dynamic.h): the value of each rebound name by
  // its Bind's slot index (unbound: not rebound here), an array from the C allocator
  // of dynamic_slot_count values that the collector marks; and for names that got no
  // slot, a list of (Bind . value) conses, innermost first.
  Value* dynamic_slots;
  uint32_t dynamic_slot_count;
  Value dynamic_bindings;
  // The depth of the innermost dynamic-let's values on the value stack (vm/exits.cpp).
  uint32_t dynamic_let_base;
  // Depth guard for C-level recursion (reader, printer, equal).
  uint32_t native_depth;
  // The closure calls in progress, innermost first (vm/call.h); null at the top.
  CallFrame* call_frames;
  // A call whose frame would lie below this address signals stack-overflow: the floor
  // of the machine stack of the thread running this context, above its reserve (set
  // when a thread enters Lisp; 0 while unknown).
  uintptr_t native_floor;
  // Set by a terminal call handler that left its callee as current_closure and
  // current_env for the running call_closure to enter (vm/call.cpp).
  uint32_t tail_call_pending;
  // Line on which the form being run by the file runner started (for error reports).
  int32_t toplevel_form_line;
  // The process-wide safe-point word (safepoint_requests below): compiled code polls it
  // on every push, so it is kept two loads away from the context.
  const std::atomic<uint32_t>* safepoint;
  // The symbol t, for the truth values that predicates push (process-wide; copied here
  // when the predefined symbols are made so that a predicate reads it in one load).
  Value t_value;
  // What an error report needs beyond the condition (host/report.h): made on the first
  // failure that records something, marked by the collector.
  ErrorNote* error_note;
};
static_assert(offsetof(Interp, sp) == 0, "generated code reads the stack pointer at [Interp]");

// True when the calling frame lies below the context's floor on the machine stack:
// recursion that would go deeper must stop with stack-overflow.
inline bool machine_stack_low(const Interp* in) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < in->native_floor;
}

// The symbol t or nil, from the context's copy of t.
inline Value truth_value(const Interp* in, bool b) { return b ? in->t_value : NIL_VALUE; }

// ---- exit state ---------------------------------------------------------------
// The three markers use tag 9, which no Lisp value carries, so no throw can forge them.
constexpr int32_t TAG_EXIT_MARKER = 9;
constexpr Value EXIT_NONE = UNBOUND_VALUE;
constexpr Value EXIT_END_OF_STREAM{TAG_EXIT_MARKER, 1};
constexpr Value EXIT_IGNORE_ERRORS{TAG_EXIT_MARKER, 2};
constexpr Value EXIT_INTERRUPT{TAG_EXIT_MARKER, 3};

inline void exit_clear(Interp* in) { in->exit_state = EXIT_NONE; }
// What a report says for an exit marker ("end-of-stream", "ignore-errors",
// "user-interrupt"); null for any other value. Markers never reach Lisp or a report as
// they are.
constexpr const char* exit_marker_name(Value v) {
  if (v.tag != TAG_EXIT_MARKER) return nullptr;
  switch (v.payload) {
    case 1:
      return "end-of-stream";
    case 2:
      return "ignore-errors";
    case 3:
      return "user-interrupt";
    default:
      return "exit";
  }
}
inline bool exit_pending(const Interp* in) { return in->exit_state.tag != TAG_UNBOUND; }
inline Value exit_get(const Interp* in) { return in->exit_state; }
inline void exit_set(Interp* in, Value v) { in->exit_state = v; }
inline void exit_set_end_of_stream(Interp* in) { in->exit_state = EXIT_END_OF_STREAM; }
inline bool exit_is_end_of_stream(const Interp* in) { return value_same(in->exit_state, EXIT_END_OF_STREAM); }
inline bool exit_is_ignore_errors(const Interp* in) { return value_same(in->exit_state, EXIT_IGNORE_ERRORS); }
inline void exit_set_interrupt(Interp* in) { in->exit_state = EXIT_INTERRUPT; }
inline bool exit_is_interrupt(const Interp* in) { return value_same(in->exit_state, EXIT_INTERRUPT); }
inline void thrown_value_set(Interp* in, Value v) { in->thrown_value = v; }
inline Value thrown_value_get(const Interp* in) { return in->thrown_value; }
inline void thrown_value_clear(Interp* in) { in->thrown_value = UNBOUND_VALUE; }

// ---- context life ---------------------------------------------------------------
// Null on failure, with everything made so far released.
Interp* interp_create(VmGlobals* vm, uint32_t initial_capacity, uint32_t limit);
void interp_destroy(Interp* in);
// Returns an idle context (outside Lisp, detached) to the state of a new one for reuse
// by the next attach: empty stack and lists, no exit pending, the reader's buffers
// emptied. Keeps its stack array, heap, compiler state and global references.
void interp_reset(Interp* in);

// ---- value stack ------------------------------------------------------------------
// Slot 0 is never used; the value at depth d is in slot d.
inline uint32_t stack_depth(const Interp* in) { return uint32_t(in->sp - in->stack_base); }
inline Value* stack_slot(Interp* in, uint32_t depth) { return in->stack_base + depth; }
inline void stack_set_depth(Interp* in, uint32_t depth) { in->sp = in->stack_base + depth; }

// Grows the stack (or records stack-overflow / storage-exhausted) and pushes.
[[nodiscard]] int stack_push_slow(Interp* in, Value v);

// 0, or -1 when the stack cannot grow (the prepared condition is in exit_state and
// the stack is unchanged). May move the stack: never keep a slot address across it.
[[nodiscard]] inline int stack_push(Interp* in, Value v) {
  Value* next = in->sp + 1;
  if (uint32_t(next - in->stack_base) >= in->stack_capacity) return stack_push_slow(in, v);
  *next = v;
  in->sp = next;
  return 0;
}
// Pushes without a capacity check: the caller reserved the room (stack_reserve).
inline void stack_push_reserved(Interp* in, Value v) { *++in->sp = v; }
inline void stack_pop(Interp* in) { --in->sp; }
inline void stack_drop(Interp* in, uint32_t n) { in->sp -= n; }
inline Value stack_top(const Interp* in) { return *in->sp; }
inline Value stack_peek(const Interp* in, uint32_t below_top) { return in->sp[-int32_t(below_top)]; }

// Grows the stack until depth + n < capacity. 0 or -1.
[[nodiscard]] int stack_reserve_slow(Interp* in, uint32_t n);
[[nodiscard]] inline int stack_reserve(Interp* in, uint32_t n) {
  if (stack_depth(in) + n < in->stack_capacity) return 0;
  return stack_reserve_slow(in, n);
}

// Replaces the top n values by one list of them, the deepest first. When the depth is
// not greater than n it signals arity-error. May allocate.
[[nodiscard]] int stack_collect_list(Interp* in, uint32_t n);

// ---- per-context lists ----------------------------------------------------------------
// All may allocate (one cons) except the pops.
[[nodiscard]] int env_stack_push(Interp* in, Value v);
void env_stack_pop(Interp* in);
[[nodiscard]] int handler_push(Interp* in, Value handler);
void handler_pop(Interp* in);
[[nodiscard]] int handler_push_marker(Interp* in, int32_t marker);  // 1 native, 2 ignore-errors
[[nodiscard]] int catch_push(Interp* in, Value tag);
void catch_pop(Interp* in);
// Cuts catch_list behind the first element eql to tag; false (list unchanged) if absent.
bool catch_unwind_to(Interp* in, Value tag);
[[nodiscard]] int input_override_push(Interp* in, Value stream);
void input_override_pop(Interp* in);
[[nodiscard]] int output_override_push(Interp* in, Value stream);
void output_override_pop(Interp* in);
[[nodiscard]] int error_override_push(Interp* in, Value stream);
void error_override_pop(Interp* in);

// The stream an operation should use: the innermost override, else the VM default.
// UNBOUND_VALUE when the chosen value is not a stream.
Value current_input_stream(const Interp* in);
Value current_output_stream(const Interp* in);
Value current_error_stream(const Interp* in);

inline void eos_quiet_set(Interp* in) { in->eos_quiet = 1; }
inline void eos_quiet_clear(Interp* in) { in->eos_quiet = 0; }
inline uint32_t eos_quiet_get(const Interp* in) { return in->eos_quiet; }
inline void print_escape_set(Interp* in) { in->print_escape = 1; }
inline void print_escape_clear(Interp* in) { in->print_escape = 0; }
inline uint32_t print_escape_get(const Interp* in) { return in->print_escape; }

inline Package* current_package_get(const Interp* in) { return in->current_package; }
inline void current_package_set(Interp* in, Package* p) { in->current_package = p; }

[[nodiscard]] int ref_frame_push(Interp* in);
void ref_frame_pop(Interp* in);

// ---- interrupts and safe points --------------------------------------------------------
// The process-wide safe-point word, zero while no context need stop: bit 0 is the
// interrupt flag (set by SIGINT, cleared when a context turns it into EXIT_INTERRUPT),
// and every collection that is stopping the world adds SAFEPOINT_COLLECTION while it runs.
constexpr uint32_t SAFEPOINT_INTERRUPT = 1;
constexpr uint32_t SAFEPOINT_COLLECTION = 2;
// Set for good once a VM runs with safepoint_stress, so that every safe point stops.
constexpr uint32_t SAFEPOINT_STRESS = 4;
extern std::atomic<uint32_t> safepoint_requests;
void install_interrupt_handler();
bool interrupt_flag_get();
void interrupt_flag_clear();
void interrupt_flag_raise();  // what SIGINT does; also for tests
// Waits until fd has something to read (or its end, or an error) or an interrupt is
// pending: 0 for the descriptor, 1 for the interrupt (the flag stays set). Returns 0 at
// once when it cannot wait.
int wait_readable(int fd);

// The safe point of every closure call and loop iteration: waits out another context's
// collection, then turns a pending interrupt into EXIT_INTERRUPT (clearing the flag)
// and returns -1; otherwise 0.
[[nodiscard]] int check_interrupt_slow(Interp* in);
// True when the next safe point has something to do (a collection, an interrupt).
inline bool safepoint_pending(const Interp* in) { return in->safepoint->load(std::memory_order_relaxed) != 0; }
[[nodiscard]] inline int check_interrupt(Interp* in) {
  if (!safepoint_pending(in)) return 0;
  return check_interrupt_slow(in);
}

// A context leaves Lisp (blocking I/O, a native procedure, a host between calls) and
// comes back; a collection never waits for a context that is outside.
void interp_leave_lisp(Interp* in);
void interp_enter_lisp(Interp* in);

// Enters Lisp for one scope when the context was outside (a host thread calling in, or
// native code calling back); leaves it as it found it.
class LispEntry {
 public:
  explicit LispEntry(Interp* in)
      : in_(in), was_outside_(in->interp_state.load(std::memory_order_relaxed) == STATE_OUTSIDE) {
    if (was_outside_) interp_enter_lisp(in);
  }
  ~LispEntry() {
    if (was_outside_) interp_leave_lisp(in_);
  }
  LispEntry(const LispEntry&) = delete;
  LispEntry& operator=(const LispEntry&) = delete;

 private:
  Interp* in_;
  bool was_outside_;
};

class OutsideLisp {
 public:
  explicit OutsideLisp(Interp* in) : in_(in) { interp_leave_lisp(in); }
  ~OutsideLisp() { interp_enter_lisp(in_); }
  OutsideLisp(const OutsideLisp&) = delete;
  OutsideLisp& operator=(const OutsideLisp&) = delete;

 private:
  Interp* in_;
};

}  // namespace vorn
