// The IA-32 layouts of generated code: the in pointer kept on the machine stack,
// handlers called with stdcall (immediates pushed, the context pushed last as the last
// argument) through rel32 calls. Included through compiler/emit.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler/code_writer.h"

namespace vorn {

// Sizes of the layouts, in bytes.
constexpr int32_t SIZE_ARGS = 3;         // 5B 53 53: pop ebx; push ebx; push ebx
constexpr int32_t SIZE_IMM = 5;          // 68 imm32
constexpr int32_t SIZE_CALL = 5;         // E8 rel32
constexpr int32_t SIZE_CHECK = 8;        // 21 C0 0F 85 rel32: and eax,eax; jnz exit
constexpr int32_t SIZE_RET = 2;          // 5B C3: pop ebx; ret
constexpr int32_t SIZE_SHORT_CHECK = 6;  // 21 C0 74 02 5B C3
constexpr int32_t SIZE_POP = 12;
constexpr int32_t SIZE_LOAD_TAG = 6;
constexpr int32_t SIZE_CMP_NIL = 6;
constexpr int32_t SIZE_DROP = 8;
constexpr int32_t SIZE_JCC = 6;  // 0F 84/85 rel32
constexpr int32_t SIZE_JMP = 5;  // E9 rel32
constexpr int32_t SIZE_PROLOGUE = 1;  // 50: push eax

// The inline fast paths: the common case as machine code, then the instruction's usual
// handler call as the general case (entered with ebx = in already loaded, so its
// argument bytes are one push ebx). A fast path uses ebx, ecx and edx only, so eax
// keeps the 0 the previous instruction's check left.
// entry: 5B 53 (ebx = in), 8B 8B disp32 / 83 39 00 / 75 rel8 (a pending safe point
// takes the general case), 8B 0B (ecx = the stack top).
constexpr int32_t SIZE_FAST_ENTRY = 2 + 6 + 3 + 2 + 2;
// push-local: two words copied through edx (8B 91 / 89 51 08 / 8B 91 / 89 51 0C), the
// stack top moved (83 C1 08 / 89 0B).
constexpr int32_t SIZE_FAST_COPY_LOCAL = 6 + 3 + 6 + 3 + 3 + 2;
// The push of a fixnum in edx: C7 41 08 imm32 (tag), 89 51 0C, 83 C1 08, 89 0B; then
// EB rel8 over the general case.
constexpr int32_t SIZE_FAST_PUSH_FIXNUM = 7 + 3 + 3 + 2 + 2;
// The stack top in ecx, for the fast paths that need no safe point (they neither loop
// nor call), with ebx = in for the general case: 5B 53 8B 0B.
constexpr int32_t SIZE_FAST_TOP = 4;
// The safe point of a loop's back edge: 5B 53 (ebx = in), 8B 8B disp32 / 83 39 00 / 75
// rel8 (pending: the general case).
constexpr int32_t SIZE_FAST_POLL = 2 + 6 + 3 + 2;
// The value stack moved by n bytes: 83 2B imm8 (down) or 83 03 imm8 (up), ebx = in.
constexpr int32_t SIZE_FAST_MOVE = 3;
// car or cdr of the cons on top, in place: 83 39 11 / 75 rel8, the cell in edx (8B 51
// 04), the tag byte through ebx (0F B6 5A 00|01 / 89 19), the payload (8B 52 04|08 /
// 89 51 04). ebx is in again only on the way to the general case.
constexpr int32_t SIZE_FAST_CAR = 3 + 2 + 3 + 4 + 2 + 3 + 3;
// After fast_poll (ebx = in), ecx = the stack top: 8B 0B.
constexpr int32_t SIZE_FAST_TOP_AFTER_POLL = 2;
// One slot's two words copied to another, both addressed from ecx: 8B 91 disp32 / 89
// 91 disp32, twice.
constexpr int32_t SIZE_FAST_COPY_SLOT = 24;
// set-local: the top's two words copied into its slot through edx (8B 11 / 89 91
// disp32 / 8B 51 04 / 89 91 disp32).
constexpr int32_t SIZE_FAST_SET_LOCAL = SIZE_FAST_TOP + 2 + 6 + 3 + 6;
constexpr int32_t general_size(int k) { return 1 + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }

}  // namespace vorn

#include "compiler/emit_sizes.h"

namespace vorn {

static_assert(guarded_size(0) == 16 && guarded_size(2) == 26 && terminal_size(1) == 15);
static_assert(SIZE_AND_OR == 26 && SIZE_IF_HEAD == 26 && SIZE_WHILE_TEST == 26 && SIZE_WHILE_TAIL == 49);
static_assert(SIZE_FOR_ENTER == 19 && SIZE_FOR_TEST == 26 && SIZE_FOR_STEP == 26 && SIZE_FOR_EXIT == 21);
static_assert(SIZE_CASE_CLAUSE == 40 && SIZE_CASE_USING_CLAUSE == 54 && SIZE_CASE_END == 16 && SIZE_CASE_RUN == 23);
static_assert(SIZE_FAST_PUSH_LOCAL == 4 + 6 + 3 + 6 + 3 + 3 + 2);
static_assert(fast_arith_size(true, false) == 68);

// ---- reading the machine stack ---------------------------------------------------------------
// A call from generated code pushes its immediates and the context, then the return
// address; the code's frame keeps one more copy of the context above them.
constexpr uint32_t CALL_STACK_IMMEDIATES = 4;  // the most words between the two

// The handler that the call ending at return address r (in generated code) called, or 0
// when the bytes before r are not such a call. r must lie at least SIZE_CALL bytes into
// the code.
inline uintptr_t handler_called_before(uintptr_t r) {
  const uint8_t* call = reinterpret_cast<const uint8_t*>(r - SIZE_CALL);
  if (call[0] != 0xE8) return 0;
  int32_t displacement;
  std::memcpy(&displacement, call + 1, 4);
  return r + uintptr_t(displacement);
}

// Writes the layouts into a function object whose size is already fixed.
class Emitter : public CodeWriter {
 public:
  Emitter(Interp* in, Closure* c) : CodeWriter(in, c) {}

  int32_t exit_position() const { return int32_t(c_->code_size) - SIZE_RET; }

  // ---- layouts -------------------------------------------------------------------------------
  void prologue() { byte(0x50); }
  // The arguments of a handler call with k immediates, first operand first.
  void operands(const uint32_t* imms, int k) {
    args();
    for (int i = 0; i < k; ++i) imm(imms[i]);
  }
  void call(const void* handler) {
    byte(0xE8);
    uint32_t here = address_of(closure_code(c_)) + uint32_t(pos_) + 4;
    word(address_of(handler) - here);
  }
  void check() {
    bytes({0x21, 0xC0, 0x0F, 0x85});
    word(displacement(pos_, exit_position()));
  }
  void ret() { bytes({0x5B, 0xC3}); }
  void short_check() { bytes({0x21, 0xC0, 0x74, 0x02, 0x5B, 0xC3}); }
  void pop() { bytes({0x58, 0x50, 0x8B, 0x08, 0x81, 0xE9, 0x08, 0x00, 0x00, 0x00, 0x89, 0x08}); }
  void load_tag() { bytes({0x58, 0x50, 0x8B, 0x08, 0x8B, 0x11}); }
  void cmp_nil() { bytes({0x81, 0xFA, 0x01, 0x00, 0x00, 0x00}); }
  void drop() { bytes({0x81, 0xE9, 0x08, 0x00, 0x00, 0x00, 0x89, 0x08}); }

  // ---- inline fast paths (sizes above) -----------------------------------------------------
  // Each returns the rel8 fields that jump to the general case; the caller lands them
  // with land8 where general() starts.
  int32_t fast_entry() {
    bytes({0x5B, 0x53, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    int32_t pending = jcc8(0x75);
    bytes({0x8B, 0x0B});
    return pending;
  }
  // push-local: the slot `offset` below the top (0 the top itself) pushed.
  void fast_push_local(int32_t offset) {
    uint32_t from = uint32_t(8 * (offset + 1));
    bytes({0x8B, 0x91});
    word(from);
    bytes({0x89, 0x51, 0x08, 0x8B, 0x91});
    word(from + 4);
    bytes({0x89, 0x51, 0x0C, 0x83, 0xC1, 0x08, 0x89, 0x0B});
  }
  // Pushes the fixnum in edx and jumps over the general case (its rel8 field returned).
  int32_t fast_push_fixnum() {
    bytes({0xC7, 0x41, 0x08});
    word(uint32_t(TAG_INTEGER));
    bytes({0x89, 0x51, 0x0C, 0x83, 0xC1, 0x08, 0x89, 0x0B});
    return jcc8(0xEB);
  }
  // ebx = in and ecx = the stack top, without a safe point.
  void fast_top() { bytes({0x5B, 0x53, 0x8B, 0x0B}); }
  // ebx = in and the safe-point test; a pending one jumps to the general case (its rel8
  // field returned).
  int32_t fast_poll() {
    bytes({0x5B, 0x53, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    return jcc8(0x75);
  }
  // The stack top moved by n bytes (n < 128), down or up, with ebx = in; ecx is left
  // as it was.
  void fast_move(bool down, int32_t n) { bytes({0x83, uint8_t(down ? 0x2B : 0x03), uint8_t(n)}); }
  void fast_top_after_poll() { bytes({0x8B, 0x0B}); }
  // The slot `from` slots from the top copied into the slot `to` slots from it.
  void fast_copy_slot(int32_t from, int32_t to) {
    for (uint32_t half : {0u, 4u}) {
      bytes({0x8B, 0x91});
      word(uint32_t(8 * from) + half);
      bytes({0x89, 0x91});
      word(uint32_t(8 * to) + half);
    }
  }
  // car (or cdr) of the cons on top replaces it; anything else jumps to the general case
  // (its rel8 field returned).
  int32_t fast_car(bool cdr) {
    bytes({0x83, 0x39, uint8_t(TAG_CONS)});
    int32_t not_cons = jcc8(0x75);
    bytes({0x8B, 0x51, 0x04, 0x0F, 0xB6, 0x5A, uint8_t(cdr ? 1 : 0), 0x89, 0x19});
    bytes({0x8B, 0x52, uint8_t(cdr ? 8 : 4), 0x89, 0x51, 0x04});
    return not_cons;
  }
  // set-local: the top copied into the slot `offset` below it; nothing can fail.
  void fast_set_local(int32_t offset) {
    uint32_t to = uint32_t(8 * offset);
    fast_top();
    bytes({0x8B, 0x11, 0x89, 0x91});
    word(to);
    bytes({0x8B, 0x51, 0x04, 0x89, 0x91});
    word(to + 4);
  }
  // The general case: the handler called with ebx = in already loaded.
  void general(const void* handler, const uint32_t* imms, int k) {
    byte(0x53);
    for (int i = 0; i < k; ++i) imm(imms[i]);
    call(handler);
    check();
  }

 private:
  void args() { bytes({0x5B, 0x53, 0x53}); }
  void imm(uint32_t v) {
    byte(0x68);
    word(v);
  }
};

}  // namespace vorn
