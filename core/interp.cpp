// Execution contexts: creation and destruction, the value stack and its growth rule,
// the per-context lists, the interrupt flag and the safe points. Relies on the heap
// (core/heap.h), conses (types/cons.h) and string streams (types/stream.h).
#include "core/interp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "vm/call.h"
#include "core/heap.h"
#include "core/startup.h"
#include "host/reference.h"
#include "reader/nesting.h"
#include "types/cons.h"
#include "types/stream.h"

namespace vorn {

std::atomic<uint32_t> safepoint_requests{0};

namespace {

// Records a storage or stack error (codes up to 9 use the prepared conditions).
int fail_with(Interp* in, ErrorCode code) { return signal_error(in, code); }

// The value stack is full or cannot grow: the report says which storage ran out.
int fail_value_stack(Interp* in, ErrorCode code) {
  note_storage(in, "value stack");
  return signal_error(in, code);
}

[[nodiscard]] int cons_onto(Interp* in, Value car, Value* list) {
  Value cell;
  if (make_cons(in, car, *list, &cell) != 0) return -1;
  *list = cell;
  return 0;
}

void pop_list(Value* list) {
  if (list->tag == TAG_CONS) *list = cdr(*list);
}

// Under safe-point stress, a running context collects wherever another context could
// have collected while it waited: whatever it holds only in C locals there is lost.
[[nodiscard]] int stress_collect(Interp* in) {
  VmGlobals* vm = in->vm;
  if (!vm->safepoint_stress || in->interp_state.load(std::memory_order_relaxed) != STATE_RUNNING ||
      vm->gc_lock.owner.load(std::memory_order_relaxed) == lock_owner_of(in))
    return 0;
  return gc_collect(vm, in);
}

// Waits while a collection by another context runs (the context parks).
void wait_out_collection(Interp* in) { gc_wait(in->vm, in); }

// The array always has one slot beyond its capacity: a push that must grow stores its
// value there first. Growth is not a safe point: a collection reads a context's stack
// only once the context has stopped, so a running context that grows its stack never
// overlaps one, and it need not wait for a collection that another context requests.
// Waiting there would let that collection run while the caller still holds values in
// locals it means to push next (push a, then b, with b fresh).
[[nodiscard]] int grow_stack(Interp* in, uint32_t needed_depth) {
  while (needed_depth >= in->stack_capacity) {
    if (in->stack_capacity >= in->stack_limit) return fail_value_stack(in, ERR_STACK_OVERFLOW);
    uint32_t saved = in->interp_state.load(std::memory_order_relaxed);
    bool building = saved == STATE_BUILDING;
    if (!building) in->interp_state.store(STATE_ALLOCATING, std::memory_order_seq_cst);
    // Doubling: a deep recursion moves the stack a logarithmic number of times.
    uint32_t capacity = in->stack_capacity <= in->stack_limit / 2 ? in->stack_capacity * 2 : in->stack_limit;
    uint32_t depth = stack_depth(in);
    Value* fresh = static_cast<Value*>(std::realloc(in->stack_base, size_t(capacity + 1) * sizeof(Value)));
    if (!fresh) {
      if (!building) in->interp_state.store(saved, std::memory_order_seq_cst);
      return fail_value_stack(in, ERR_STORAGE_EXHAUSTED);
    }
    std::memset(fresh + in->stack_capacity + 1, 0, size_t(capacity - in->stack_capacity) * sizeof(Value));
    in->stack_base = fresh;
    in->sp = fresh + depth;
    in->stack_capacity = capacity;
    if (!building) in->interp_state.store(saved, std::memory_order_seq_cst);
  }
  return 0;
}

Value first_stream_or(Value overrides, Value fallback) {
  Value v = overrides.tag == TAG_CONS ? car(overrides) : fallback;
  return value_is_stream(v) ? v : UNBOUND_VALUE;
}

// Written by the SIGINT handler, so that a wait for input in any thread wakes up
// whichever thread the signal was delivered to. Both ends non-blocking.
int interrupt_pipe[2] = {-1, -1};

void on_sigint(int) {
  safepoint_requests.fetch_or(SAFEPOINT_INTERRUPT, std::memory_order_relaxed);
  int saved = errno;
  if (interrupt_pipe[1] >= 0) {
    ssize_t ignored = write(interrupt_pipe[1], "", 1);
    (void)ignored;
  }
  errno = saved;
}

void drain_interrupt_pipe() {
  char bytes[64];
  while (read(interrupt_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

// ---- context life -----------------------------------------------------------------------

uint32_t thread_lock_owner() {
  static std::atomic<uint32_t> next{0};
  thread_local uint32_t mine = 2 * next.fetch_add(1, std::memory_order_relaxed) + 1;
  return mine;
}

Interp* interp_create(VmGlobals* vm, uint32_t initial_capacity, uint32_t limit) {
  // Mapped below 4 GiB like the heap, so that its address is its lock-owner number.
  Interp* in = static_cast<Interp*>(map_low_memory(sizeof(Interp)));
  if (!in) return nullptr;
  in->interp_state.store(STATE_BUILDING);
  in->vm = vm;
  in->safepoint = &safepoint_requests;
  in->native_floor = native_stack_floor();
  in->t_value = predefined_symbol_value(PSYM_T);  // unbound until the main context makes it
  if (initial_capacity < 2) initial_capacity = 2;
  if (limit < initial_capacity) limit = initial_capacity;
  in->stack_base = static_cast<Value*>(std::calloc(initial_capacity + 1, sizeof(Value)));
  in->sp = in->stack_base;
  in->stack_capacity = initial_capacity;
  in->stack_limit = limit;
  in->exit_state = EXIT_NONE;
  in->thrown_value = UNBOUND_VALUE;
  in->env_stack = NIL_VALUE;
  in->handler_list = NIL_VALUE;
  in->catch_list = NIL_VALUE;
  in->local_ref_frames = NIL_VALUE;
  in->input_overrides = NIL_VALUE;
  in->output_overrides = NIL_VALUE;
  in->error_overrides = NIL_VALUE;
  in->dynamic_bindings = NIL_VALUE;
  // Slot 0 stays unbound, so a Bind never bound dynamically reads its global value
  // through the array like any other.
  in->dynamic_slots = static_cast<Value*>(std::calloc(DYNAMIC_INITIAL_SLOTS, sizeof(Value)));
  in->dynamic_slot_count = in->dynamic_slots ? DYNAMIC_INITIAL_SLOTS : 0;
  bool ok = in->stack_base != nullptr && in->dynamic_slots != nullptr &&
            heap_create(in, HEAP_SEGMENT_CELLS, &in->heap) == 1;
  // The scratch slot of env_stack and the bottom reference frame.
  ok = ok && cons_onto(in, NIL_VALUE, &in->env_stack) == 0 && cons_onto(in, NIL_VALUE, &in->local_ref_frames) == 0;
  ok = ok && make_string_stream_with_flags(in, STREAM_INPUT | STREAM_OUTPUT, &in->token_buffer) == 0 &&
       make_string_stream_with_flags(in, STREAM_INPUT, &in->parse_stream) == 0;
  ok = ok && compiler_state_create(in, &in->compiler) == 0;
  if (!ok) {
    interp_destroy(in);
    return nullptr;
  }
  exit_clear(in);
  // A new context belongs to a host thread between calls until it enters Lisp.
  in->interp_state.store(STATE_OUTSIDE, std::memory_order_seq_cst);
  return in;
}

void interp_destroy(Interp* in) {
  if (!in) return;
  if (in->compiler) compiler_state_destroy(in->compiler);
  error_note_destroy(in);
  std::free(in->stack_base);
  std::free(in->dynamic_slots);
  heap_destroy(in->heap);
  unmap_low_memory(in, sizeof(Interp));
}

namespace {
// The last cell of a list (its bottom element), or the list itself when empty.
Value last_cell(Value list) {
  while (list.tag == TAG_CONS && cdr(list).tag == TAG_CONS) list = cdr(list);
  return list;
}
}  // namespace

void interp_reset(Interp* in) {
  stack_set_depth(in, 0);
  exit_clear(in);
  thrown_value_clear(in);
  in->call_depth = 0;
  in->native_depth = 0;
  in->call_frames = nullptr;
  in->toplevel_form_line = 0;
  in->handler_list = NIL_VALUE;
  in->catch_list = NIL_VALUE;
  in->input_overrides = NIL_VALUE;
  in->output_overrides = NIL_VALUE;
  in->error_overrides = NIL_VALUE;
  in->dynamic_bindings = NIL_VALUE;
  in->dynamic_let_base = 0;
  in->current_env = nullptr;
  in->current_closure = nullptr;
  in->eos_quiet = 0;
  in->print_escape = 0;
  // Back to the bottom scratch slot and the bottom reference frame, both emptied.
  in->env_stack = last_cell(in->env_stack);
  if (in->env_stack.tag == TAG_CONS) cons_set_car(record_of<ConsCell>(in->env_stack), NIL_VALUE);
  in->local_ref_frames = last_cell(in->local_ref_frames);
  if (in->local_ref_frames.tag == TAG_CONS) cons_set_car(record_of<ConsCell>(in->local_ref_frames), NIL_VALUE);
  string_stream_clear(in->token_buffer);
  string_stream_clear(in->parse_stream);
}

// ---- value stack ----------------------------------------------------------------------------

int stack_push_slow(Interp* in, Value v) {
  uint32_t depth = stack_depth(in);
  if (in->stack_capacity >= in->stack_limit) return fail_value_stack(in, ERR_STACK_OVERFLOW);
  // Into the spare slot first: pushed, as far as any collection is concerned.
  *++in->sp = v;
  if (grow_stack(in, depth + 1) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  return 0;
}

int stack_reserve_slow(Interp* in, uint32_t n) { return grow_stack(in, stack_depth(in) + n); }

int stack_collect_list(Interp* in, uint32_t n) {
  uint32_t depth = stack_depth(in);
  if (depth <= n) return fail_with(in, ERR_ARITY_ERROR);
  if (stack_push(in, NIL_VALUE) != 0) return -1;
  uint32_t acc = depth + 1;
  for (uint32_t k = 0; k < n; ++k) {
    Value cell;
    if (make_cons(in, *stack_slot(in, depth - k), *stack_slot(in, acc), &cell) != 0) return -1;
    *stack_slot(in, acc) = cell;
  }
  *stack_slot(in, depth - n + 1) = *stack_slot(in, acc);
  stack_set_depth(in, depth - n + 1);
  return 0;
}

// ---- per-context lists ------------------------------------------------------------------------

int env_stack_push(Interp* in, Value v) {
  // The value goes into the scratch slot first, so it is reachable during the cons.
  if (in->env_stack.tag == TAG_CONS) cons_set_car(record_of<ConsCell>(in->env_stack), v);
  return cons_onto(in, NIL_VALUE, &in->env_stack);
}

void env_stack_pop(Interp* in) {
  pop_list(&in->env_stack);
  if (in->env_stack.tag == TAG_CONS) cons_set_car(record_of<ConsCell>(in->env_stack), NIL_VALUE);
}

int handler_push(Interp* in, Value handler) { return cons_onto(in, handler, &in->handler_list); }
void handler_pop(Interp* in) { pop_list(&in->handler_list); }
int handler_push_marker(Interp* in, int32_t marker) {
  return cons_onto(in, make_integer(marker), &in->handler_list);
}

int catch_push(Interp* in, Value tag) { return cons_onto(in, tag, &in->catch_list); }
void catch_pop(Interp* in) { pop_list(&in->catch_list); }

bool catch_unwind_to(Interp* in, Value tag) {
  for (Value l = in->catch_list; l.tag == TAG_CONS; l = cdr(l)) {
    if (value_eql(car(l), tag)) {
      in->catch_list = cdr(l);
      return true;
    }
  }
  return false;
}

int input_override_push(Interp* in, Value stream) { return cons_onto(in, stream, &in->input_overrides); }
void input_override_pop(Interp* in) { pop_list(&in->input_overrides); }
int output_override_push(Interp* in, Value stream) { return cons_onto(in, stream, &in->output_overrides); }
void output_override_pop(Interp* in) { pop_list(&in->output_overrides); }
int error_override_push(Interp* in, Value stream) { return cons_onto(in, stream, &in->error_overrides); }
void error_override_pop(Interp* in) { pop_list(&in->error_overrides); }

Value current_input_stream(const Interp* in) { return first_stream_or(in->input_overrides, in->vm->standard_input); }
Value current_output_stream(const Interp* in) {
  return first_stream_or(in->output_overrides, in->vm->standard_output);
}
Value current_error_stream(const Interp* in) { return first_stream_or(in->error_overrides, in->vm->error_output); }

int ref_frame_push(Interp* in) { return cons_onto(in, NIL_VALUE, &in->local_ref_frames); }
void ref_frame_pop(Interp* in) {
  // The bottom frame, made with the context, is never popped.
  if (in->local_ref_frames.tag == TAG_CONS && cdr(in->local_ref_frames).tag == TAG_CONS)
    pop_list(&in->local_ref_frames);
}

// ---- interrupts and safe points ------------------------------------------------------------------

void install_interrupt_handler() {
  if (interrupt_pipe[0] < 0 && pipe2(interrupt_pipe, O_NONBLOCK | O_CLOEXEC) != 0) interrupt_pipe[0] = interrupt_pipe[1] = -1;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool interrupt_flag_get() {
  return (safepoint_requests.load(std::memory_order_relaxed) & SAFEPOINT_INTERRUPT) != 0;
}
void interrupt_flag_clear() { safepoint_requests.fetch_and(~SAFEPOINT_INTERRUPT, std::memory_order_relaxed); }
void interrupt_flag_raise() { on_sigint(SIGINT); }

int wait_readable(int fd) {
  for (;;) {
    if (interrupt_flag_get()) return 1;
    pollfd polled[2] = {{fd, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
    int count = interrupt_pipe[0] >= 0 ? 2 : 1;
    int ready = poll(polled, nfds_t(count), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (count == 2 && (polled[1].revents & POLLIN)) {
      // A wake-up left by an interrupt that was handled meanwhile, or a fresh one:
      // the flag tells.
      drain_interrupt_pipe();
      continue;
    }
    return 0;
  }
}

int check_interrupt_slow(Interp* in) {
  if (stress_collect(in) != 0) return -1;
  wait_out_collection(in);
  if ((safepoint_requests.fetch_and(~SAFEPOINT_INTERRUPT, std::memory_order_relaxed) & SAFEPOINT_INTERRUPT) != 0) {
    exit_set_interrupt(in);
    return -1;
  }
  return 0;
}

void interp_leave_lisp(Interp* in) {
  // Once outside, another context may collect at any moment.
  (void)stress_collect(in);
  in->interp_state.store(STATE_OUTSIDE, std::memory_order_seq_cst);
}

void interp_enter_lisp(Interp* in) {
  VmGlobals* vm = in->vm;
  in->native_floor = native_stack_floor();
  for (;;) {
    in->interp_state.store(STATE_RUNNING, std::memory_order_seq_cst);
    if (!vm->gc_requested.load(std::memory_order_seq_cst)) {
      (void)stress_collect(in);
      return;
    }
    // A collection is stopping the world: stay out until it is over.
    in->interp_state.store(STATE_OUTSIDE, std::memory_order_seq_cst);
    wait_while_collection_requested(vm);
  }
}

}  // namespace vorn
