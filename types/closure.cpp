// Environments, closures and local functions: construction, variable access along
// an environment chain, and the checked writes the assembler fills code with.
// Relies on the heap allocator (alloc_record) and the error signalling routines.
#include "types/closure.h"

#include "compiler/records.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"

namespace vorn {

namespace {

// Bytes of an environment of n variables: one cell for 0 or 1, else 8n + 12.
constexpr uint32_t environment_bytes(uint32_t n) { return n <= 1 ? 12 : 8 * n + 12; }

}  // namespace

int make_environment(Interp* in, uint32_t n, Environment* outer, Environment** out) {
  if (n > ENVIRONMENT_MAX_VARIABLES) return signal_error(in, ERR_SYSTEM_ERROR);
  // outer must survive the allocation: it is only in a C local here.
  Value outer_value = outer ? environment_value(outer) : NIL_VALUE;
  if (stack_push(in, outer_value) != 0) return -1;
  void* block = alloc_record(in, TAG_ENVIRONMENT, environment_bytes(n), n, false);
  stack_pop(in);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  Environment* e = static_cast<Environment*>(block);
  e->outer = outer;
  // n >= 2 keeps the block size in word 2; n = 1 keeps an unbound variable there
  // (tag 0 in header bits 8-15, payload 0), n = 0 the payload of an unbound value.
  if (n >= 2) e->word2 = heap_request_words(environment_bytes(n));
  *out = e;
  return 0;
}

int environment_get(Interp* in, Environment* e, uint32_t i, Value* out) {
  for (; e != nullptr; e = e->outer) {
    uint32_t n = environment_count(e);
    if (i < n) {
      *out = environment_variable(e, i);
      return 0;
    }
    i -= n;
  }
  return signal_error(in, ERR_SYSTEM_ERROR);
}

int environment_set(Interp* in, Environment* e, uint32_t i, Value v) {
  for (; e != nullptr; e = e->outer) {
    uint32_t n = environment_count(e);
    if (i < n) {
      environment_set_variable(e, i, v);
      return 0;
    }
    i -= n;
  }
  return signal_error(in, ERR_SYSTEM_ERROR);
}

int make_closure(Interp* in, ConsCell* scope, uint32_t code_size, uint32_t depth, Package* package,
                 Closure** out) {
  uint32_t flags = 0;
  if (scope != nullptr) {
    Value s = cons_value(scope);
    int32_t count = scope_count(s);
    uint32_t n = uint32_t(count < 0 ? -count : count);
    if (n > 255) return signal_error(in, ERR_SYSTEM_ERROR);
    flags |= n << CLOSURE_COUNT_SHIFT;
    if (count < 0) flags |= CLOSURE_REST;
    if (scope_is_captured(s)) flags |= CLOSURE_CAPTURED;
  }
  Value scope_value = scope ? cons_value(scope) : NIL_VALUE;
  if (stack_push(in, scope_value) != 0) return -1;
  void* block = alloc_record(in, TAG_FUNCTION, CLOSURE_CODE_OFFSET + code_size, flags, true);
  stack_pop(in);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  Closure* c = static_cast<Closure*>(block);
  c->parameters = scope;
  c->code_size = code_size;
  c->package = package;
  c->depth = depth;
  c->constants = nullptr;
  c->name = UNBOUND_VALUE;
  *out = c;
  return 0;
}

int closure_keep_object(Interp* in, Closure* c, Value v) {
  if (!value_is_heap(v)) return 0;
  // The same object named by consecutive instructions is kept once.
  if (c->constants != nullptr && value_same(cons_car(c->constants), v)) return 0;
  if (stack_push(in, closure_value(c)) != 0) return -1;
  Value cell;
  int r = make_cons(in, v, cons_value(c->constants), &cell);
  stack_pop(in);
  if (r != 0) return -1;
  c->constants = record_of<ConsCell>(cell);
  return 0;
}

int closure_write_byte(Interp* in, Closure* c, int32_t offset, uint8_t byte) {
  if (offset < 0 || uint32_t(offset) >= c->code_size) return signal_error(in, ERR_SYSTEM_ERROR);
  closure_code(c)[offset] = byte;
  return 0;
}

int closure_write_word(Interp* in, Closure* c, int32_t offset, uint32_t word) {
  if (offset < 0 || uint32_t(offset) + 4 >= c->code_size) return signal_error(in, ERR_SYSTEM_ERROR);
  std::memcpy(closure_code(c) + offset, &word, 4);
  return 0;
}

int make_local_function(Interp* in, Closure* c, Environment* e, Value* out) {
  if (stack_push(in, closure_value(c)) != 0) return -1;
  if (stack_push(in, e ? environment_value(e) : NIL_VALUE) != 0) {
    stack_pop(in);
    return -1;
  }
  void* block = alloc_record(in, TAG_LOCAL_FUNCTION, sizeof(LocalFunction), 0, false);
  stack_drop(in, 2);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  LocalFunction* f = static_cast<LocalFunction*>(block);
  f->closure = c;
  f->environment = e;
  *out = make_heap_value(TAG_LOCAL_FUNCTION, f);
  return 0;
}

}  // namespace vorn
