// Environments (heap frames of captured variables), closures (compiled code with what
// the collector and printer need) and local functions (a closure with its captured
// environment).
#pragma once

#include "core/value.h"
#include "types/cons.h"

namespace vorn {

struct Package;

// Header bits 0-7: the variable count n; for n = 1 bits 8-15 hold the variable's tag
// and word 2 its payload. For n >= 2 word 2 is the size and the values start at word 3.
struct Environment {
  BlockHeader header;
  HeapRef<Environment> outer;
  uint32_t word2;
};
static_assert(sizeof(Environment) == 12);

inline uint32_t environment_count(const Environment* e) { return e->header & 0xFF; }
inline Value* environment_values(Environment* e) { return reinterpret_cast<Value*>(e + 1); }

constexpr uint32_t CLOSURE_MACRO = 1u << 0;
constexpr uint32_t CLOSURE_CAPTURED = 1u << 1;
// Copied from the parameter scope by make_closure so that a call needs no list walk:
// the last parameter is a :rest parameter; bits 8-15 the parameter count (rest
// included; the compiler rejects lists of more than 255).
constexpr uint32_t CLOSURE_REST = 1u << 2;
constexpr int CLOSURE_COUNT_SHIFT = 8;
constexpr uint32_t CLOSURE_COUNT_MASK = 0xFFu << CLOSURE_COUNT_SHIFT;
constexpr uint32_t CLOSURE_CODE_OFFSET = 36;
// The most variables one Environment frame holds (its count is one header byte).
constexpr uint32_t ENVIRONMENT_MAX_VARIABLES = 255;

struct Closure {
  BlockHeader header;  // CLOSURE_MACRO, CLOSURE_CAPTURED
  uint32_t size_words;
  HeapRef<ConsCell> parameters;  // the parameter Scope; null for bodies
  uint32_t code_size;
  HeapRef<Package> package;      // current when compiled; current while it runs
  uint32_t depth;        // value-stack slots the code needs beyond its arguments
  HeapRef<ConsCell> constants;   // heap objects the code names by address
  Value name;            // name or source forms; unbound for anonymous bodies
  // code_size bytes of machine code follow, 36 bytes into the record
};
static_assert(sizeof(Closure) == CLOSURE_CODE_OFFSET);
static_assert(offsetof(Closure, name) == 28);

inline uint8_t* closure_code(Closure* c) { return reinterpret_cast<uint8_t*>(c) + CLOSURE_CODE_OFFSET; }
inline Value closure_value(const Closure* c) { return make_heap_value(TAG_FUNCTION, c); }
inline bool closure_is_captured(const Closure* c) { return (c->header & CLOSURE_CAPTURED) != 0; }
inline bool closure_is_macro(const Closure* c) { return (c->header & CLOSURE_MACRO) != 0; }
inline void closure_set_macro(Closure* c) { c->header |= CLOSURE_MACRO; }
inline Value environment_value(const Environment* e) { return make_heap_value(TAG_ENVIRONMENT, e); }

struct LocalFunction {
  BlockHeader header;
  HeapRef<Closure> closure;
  HeapRef<Environment> environment;  // null when none was captured
};
static_assert(sizeof(LocalFunction) == 12);

}  // namespace vorn

namespace vorn {

struct Interp;

// May allocate; storage-exhausted (1).
[[nodiscard]] int make_environment(Interp* in, uint32_t n, Environment* outer, Environment** out);
// Index i runs through the chain: variable i of this frame, else i - n outward.
// Running off the chain signals system-error (9).
[[nodiscard]] int environment_get(Interp* in, Environment* e, uint32_t i, Value* out);
[[nodiscard]] int environment_set(Interp* in, Environment* e, uint32_t i, Value v);
// Variable i of this frame alone (i below its count).
inline Value environment_variable(Environment* e, uint32_t i_in_frame) {
  if (environment_count(e) == 1) return Value{int32_t((e->header >> 8) & 0xFF), e->word2};
  return environment_values(e)[i_in_frame];
}
inline void environment_set_variable(Environment* e, uint32_t i_in_frame, Value v) {
  if (environment_count(e) == 1) {
    e->header = (e->header & ~0xFF00u) | ((uint32_t(v.tag) & 0xFF) << 8);
    e->word2 = v.payload;
    return;
  }
  environment_values(e)[i_in_frame] = v;
}

[[nodiscard]] int make_closure(Interp* in, ConsCell* scope, uint32_t code_size, uint32_t depth,
                               Package* package, Closure** out);
[[nodiscard]] int closure_keep_object(Interp* in, Closure* c, Value v);
// Parameter count (absolute value of the scope's count) and rest flag.
inline int32_t closure_parameter_count(const Closure* c) {
  return int32_t((c->header & CLOSURE_COUNT_MASK) >> CLOSURE_COUNT_SHIFT);
}
inline bool closure_has_rest(const Closure* c) { return (c->header & CLOSURE_REST) != 0; }
// True when a call with n arguments needs no count error, rest list or environment: c
// takes exactly n parameters, none of them :rest, and captures none of them.
inline bool closure_takes_plain(const Closure* c, uint32_t n) {
  return (c->header & (CLOSURE_REST | CLOSURE_CAPTURED | CLOSURE_COUNT_MASK)) == (n << CLOSURE_COUNT_SHIFT);
}
// The assembler's writes into the code area: a byte needs 0 <= offset < code_size, a
// 32-bit word 0 <= offset and offset + 4 < code_size; other offsets signal system-error.
[[nodiscard]] int closure_write_byte(Interp* in, Closure* c, int32_t offset, uint8_t byte);
[[nodiscard]] int closure_write_word(Interp* in, Closure* c, int32_t offset, uint32_t word);

[[nodiscard]] int make_local_function(Interp* in, Closure* c, Environment* e, Value* out);

}  // namespace vorn
