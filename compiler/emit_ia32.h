// The IA-32 layouts of generated code: the in pointer kept on the machine stack,
// handlers called with stdcall (immediates pushed, the context pushed last as the last
// argument) through rel32 calls. Included through compiler/emit.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler/code_writer.h"
#include "types/symbol.h"
#include "vm/call.h"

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
// The result of a stack + or - stored as the payload under the top: 89 51 FC.
constexpr int32_t SIZE_FAST_STORE_UNDER = 3;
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
// An element of the general vector under the top, indexed by the fixnum on top: the
// vector in edx (8B 51 FC), the index in ebx (8B 59 04), the bound (3B 5A 08 / 73
// rel8), the element's address (8D 14 DA); aref then copies the element over the
// vector through ebx (8B 5A 0C / 89 59 F8 / 8B 52 10 / 89 51 FC), set-aref tests the
// vector's immutable bit first (F7 02 imm32 / 75 rel8) and stores the value under the
// vector (8B 59 F0 / 89 5A 0C / 8B 59 F4 / 89 5A 10). ebx is in again (5B 53) before
// the stack top moves; the general case is a whole guarded call, which loads it itself.
constexpr int32_t SIZE_FAST_VECTOR_INDEX = 3 + 3 + 3 + 2;
constexpr int32_t SIZE_FAST_AREF_LOAD = 3 + 12;
constexpr int32_t SIZE_FAST_AREF_STORE = 6 + 2 + 3 + 12;
constexpr int32_t SIZE_FAST_MOVE_AFTER_ELEMENT = 2 + SIZE_FAST_MOVE;
// set-local: the top's two words copied into its slot through edx (8B 11 / 89 91
// disp32 / 8B 51 04 / 89 91 disp32).
constexpr int32_t SIZE_FAST_SET_LOCAL = SIZE_FAST_TOP + 2 + 6 + 3 + 6;
constexpr int32_t general_size(int k) { return 1 + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }

// push-dynamic (Emitter::push_dynamic): ebx = in and the safe-point test (2 + 6 + 3 + 2);
// the bind list's resolution still the one of compile time (81 3D abs32 imm32 / 75 rel8),
// its Bind (BA imm32); its slot in this context's array (8B 8A disp32 / 3B 8B disp32 /
// 73 rel8 / C1 E1 03 / 03 8B disp32), else its global value (83 39 00 / 75 rel8 /
// 8D 4A disp8 / 83 39 00 / 74 rel8); the push, its two words through the machine stack
// (83 03 08 / 8B 13 / FF 31 / 8F 02 / FF 71 04 / 8F 42 04); EB rel8.
constexpr int32_t SIZE_FAST_DYNAMIC = 13 + (10 + 2 + 5) + (6 + 6 + 2 + 3 + 6) + (3 + 2 + 3 + 3 + 2) +
                                      (3 + 2 + 2 + 2 + 3 + 3) + 2;
constexpr int32_t SIZE_FAST_PUSH_DYNAMIC = SIZE_FAST_DYNAMIC + general_size(1);
static_assert(SIZE_FAST_DYNAMIC < 128, "the fast case jumps to its general case with a rel8");
// dynamic-let (Emitter::dynamic_bind, call_body, dynamic_unbind), n variables: the bind
// inline (ebx = in, eax = the stack top, 4; per variable the resolution of compile time,
// its Bind and the Bind's slot in this context's array, 63; the base pushed and set, the
// stack top moved, 53; per variable the swap, the shadowed words through the machine
// stack, 55; E9 rel32 over the general case), the direct call of the body's code with
// eax = in (58 50 / E8 rel32), the unbind inline (ebx = in, eax = the values, 17; per variable the tag
// test, 13; per variable the restore, 38; the base restored, 12; the exit test, 13; the
// result moved, 14; 31 C0 / E9 rel32 over the failure exit, 8, and the general case),
// each with its handler's guarded call (entered with ebx = in) as general case.
constexpr int32_t SIZE_CALL_BODY = 2 + 5;
constexpr int32_t SIZE_DYNAMIC_GUARDED = 1 + SIZE_IMM + SIZE_CALL + SIZE_CHECK;
// A dynamic-let of more variables than DYNAMIC_INLINE_MAX has the guarded calls alone.
constexpr uint32_t DYNAMIC_INLINE_MAX = 8;
constexpr int32_t dynamic_bind_size(int32_t n) {
  return (n > int32_t(DYNAMIC_INLINE_MAX) ? SIZE_ARGS - 1 : 4 + 63 * n + 53 + 55 * n + 5) + SIZE_DYNAMIC_GUARDED;
}
constexpr int32_t dynamic_unbind_size(int32_t n) {
  return (n > int32_t(DYNAMIC_INLINE_MAX) ? SIZE_ARGS - 1 : 17 + 13 * n + 38 * n + 12 + 13 + 14 + 7 + 8) +
         SIZE_DYNAMIC_GUARDED;
}
constexpr int32_t dynamic_let_size(int32_t n) { return dynamic_bind_size(n) + SIZE_CALL_BODY + dynamic_unbind_size(n); }

// ---- calls made inline: sizes ---------------------------------------------------------------
// The fast case of a call of a closure, through its jump over the finish and the general
// case: ebx = in and the callee's own tests (self: 17, through a Bind: 44), the common
// tests (70), the frame built and the callee entered (self 71, Bind 81), the exit test,
// the result and the restore (self 75, Bind 85). The finish: op_call_finish called with
// the context pushed twice (as for any handler call, so the failing-call search sees a
// live call), the frame dropped before the check, then a jump over the general case.
constexpr int32_t SIZE_CALL_SELF_FAST = 17 + 70 + 71 + 75;
// A self call from the function's own code, whose closure is known when the code is
// written: ebx = in, the common tests with the package and depth as immediates (73), the
// frame with the closure, package and count as immediates and a rel32 call (74), the
// package put back as an immediate (75).
constexpr int32_t SIZE_CALL_KNOWN_SELF_FAST = 2 + 73 + 74 + 75;
// The same from code that never has an environment: the frame's environment is 0, and
// current_env, 0 throughout, is neither cleared nor put back (62, 65).
constexpr int32_t SIZE_CALL_KNOWN_SELF_NO_ENV_FAST = 2 + 73 + 62 + 65;
constexpr int32_t SIZE_CALL_BIND_FAST = 44 + 70 + 81 + 85;
constexpr int32_t SIZE_CALL_FINISH = 2 + SIZE_CALL + 3 + SIZE_CHECK + 2;
// The machine stack a call made inline takes for its CallFrame.
constexpr int32_t INLINE_FRAME_BYTES = 24;
// A self tail call made inline: ebx = in, the safe-point and room tests, the frame's new
// arguments_top, the copy of each argument (24 bytes), the stack top, the environment
// and package of the callee, the jump to the code after the prologue.
constexpr int32_t SIZE_TAIL_SELF_FIXED = 17 + 27 + 9 + 11 + 8 + 10 + 10 + 5;
constexpr int32_t SIZE_TAIL_SELF_ARGUMENT = 24;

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
  // edx stored as the payload of the value under the top (its tag stays integer).
  void fast_store_under() { bytes({0x89, 0x51, 0xFC}); }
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
  // The vector and index of aref and set-aref; an index out of bounds jumps to the
  // general case (its rel8 field returned).
  int32_t fast_vector_index() {
    bytes({0x8B, 0x51, 0xFC, 0x8B, 0x59, 0x04, 0x3B, 0x5A, 0x08});
    return jcc8(0x73);
  }
  void fast_aref_load() {
    bytes({0x8D, 0x14, 0xDA, 0x8B, 0x5A, 0x0C, 0x89, 0x59, 0xF8, 0x8B, 0x52, 0x10, 0x89, 0x51, 0xFC});
  }
  // An immutable vector jumps to the general case (its rel8 field returned).
  int32_t fast_aref_store() {
    bytes({0xF7, 0x02});
    word(HDR_IMMUTABLE);
    int32_t immutable = jcc8(0x75);
    bytes({0x8D, 0x14, 0xDA, 0x8B, 0x59, 0xF0, 0x89, 0x5A, 0x0C, 0x8B, 0x59, 0xF4, 0x89, 0x5A, 0x10});
    return immutable;
  }
  // After fast_aref_load or fast_aref_store (ebx clobbered), ebx = in and the stack top
  // moved down by n bytes.
  void fast_move_after_element(int32_t n) {
    bytes({0x5B, 0x53});
    fast_move(true, n);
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

  // ---- dynamic-let ----------------------------------------------------------------------------
  // Binds the n variables whose bind lists are lists[0..n) to the n values on top, as
  // dynamic_let_bind does: what names each binding goes above the values, then the
  // enclosing base; every value is swapped with its slot. Inline when every resolution
  // is the one of compile time (resolutions[i], whose first element is binds[i]) and
  // each Bind's slot lies in this context's array (checked for all before anything
  // changes); otherwise the handler does it all. Uses eax, ebx, ecx and edx.
  void dynamic_bind(const uint32_t* lists, const uint32_t* resolutions, const uint32_t* binds, uint32_t n,
                    const void* handler, uint32_t names) {
    if (n > DYNAMIC_INLINE_MAX) {
      operands(&names, 1);
      call(handler);
      check();
      return;
    }
    bytes({0x5B, 0x53, 0x8B, 0x03});  // ebx = in, eax = the stack top (the last value)
    int32_t general_at[3 * DYNAMIC_INLINE_MAX];
    int32_t k = 0;
    auto to_general = [&](uint8_t cc) { general_at[k++] = jcc(cc); };
    for (uint32_t i = 0; i < n; ++i) {
      bytes({0x81, 0x3D});
      word(lists[i] + uint32_t(offsetof(BindList, resolution)));
      word(resolutions[i]);
      to_general(0x85);
      byte(0xBA);  // edx = the Bind, ecx = its slot
      word(binds[i]);
      bytes({0x8B, 0x8A});
      word(uint32_t(offsetof(Bind, dynamic_slot)));
      bytes({0x85, 0xC9});
      to_general(0x84);
      bytes({0x3B, 0x8B});
      word(uint32_t(offsetof(Interp, dynamic_slot_count)));
      to_general(0x83);
      bytes({0xC7, 0x80});  // what names binding i: the Bind
      word(8 * (i + 1));
      word(uint32_t(TAG_BIND));
      bytes({0x89, 0x90});
      word(8 * (i + 1) + 4);
    }
    const uint32_t base_slot = 8 * (n + 1);
    bytes({0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0xC7, 0x80});
    word(base_slot);
    word(uint32_t(TAG_INTEGER));
    bytes({0x89, 0x88});
    word(base_slot + 4);
    bytes({0x89, 0xC1, 0x2B, 0x8B});  // ecx = the depth of the first value
    word(uint32_t(offsetof(Interp, stack_base)));
    bytes({0xC1, 0xE9, 0x03, 0x81, 0xE9});
    word(n - 1);
    bytes({0x89, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x8D, 0x88});
    word(base_slot);
    bytes({0x89, 0x0B});
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t value = uint32_t(-8 * int32_t(n - 1 - i));
      bytes({0x8B, 0x90});
      word(8 * (i + 1) + 4);
      bytes({0x8B, 0x8A});
      word(uint32_t(offsetof(Bind, dynamic_slot)));
      bytes({0xC1, 0xE1, 0x03, 0x03, 0x8B});  // ecx = the slot's address
      word(uint32_t(offsetof(Interp, dynamic_slots)));
      bytes({0xFF, 0x31, 0xFF, 0x71, 0x04, 0x8B, 0x90});  // the shadowed words kept, the new ones in
      word(value);
      bytes({0x89, 0x11, 0x8B, 0x90});
      word(value + 4);
      bytes({0x89, 0x51, 0x04, 0x8F, 0x80});
      word(value + 4);
      bytes({0x8F, 0x80});
      word(value);
    }
    int32_t done = jmp();
    for (int32_t i = 0; i < k; ++i) land(general_at[i]);
    general(handler, &names, 1);
    land(done);
  }

  // Undoes the innermost dynamic-let of n variables however its body ended, as
  // dynamic_let_unbind does: inline when every binding is a slot's, else the handler.
  void dynamic_unbind(uint32_t n, const void* handler) {
    if (n > DYNAMIC_INLINE_MAX) {
      operands(&n, 1);
      call(handler);
      check();
      return;
    }
    bytes({0x5B, 0x53, 0x8B, 0x83});  // ebx = in, eax = the first value
    word(uint32_t(offsetof(Interp, stack_base)));
    bytes({0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x8D, 0x04, 0xC8});
    int32_t general_at[DYNAMIC_INLINE_MAX];
    for (uint32_t i = 0; i < n; ++i) {
      bytes({0x83, 0xB8});
      word(8 * (n + i));
      byte(uint8_t(TAG_BIND));
      general_at[i] = jcc(0x85);
    }
    for (uint32_t j = n; j > 0; --j) {  // the last binding first
      uint32_t i = j - 1;
      bytes({0x8B, 0x90});
      word(8 * (n + i) + 4);
      bytes({0x8B, 0x8A});
      word(uint32_t(offsetof(Bind, dynamic_slot)));
      bytes({0xC1, 0xE1, 0x03, 0x03, 0x8B});
      word(uint32_t(offsetof(Interp, dynamic_slots)));
      bytes({0x8B, 0x90});
      word(8 * i);
      bytes({0x89, 0x11, 0x8B, 0x90});
      word(8 * i + 4);
      bytes({0x89, 0x51, 0x04});
    }
    bytes({0x8B, 0x88});
    word(8 * (2 * n) + 4);
    bytes({0x89, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x83, 0xBB});
    word(uint32_t(offsetof(Interp, exit_state)));
    byte(uint8_t(TAG_UNBOUND));
    int32_t failed = jcc(0x85);
    bytes({0x8B, 0x0B, 0x8B, 0x11, 0x89, 0x10, 0x8B, 0x51, 0x04, 0x89, 0x50, 0x04, 0x89, 0x03, 0x31, 0xC0});
    int32_t done = jmp();
    land(failed);
    bytes({0x83, 0xC8, 0xFF});
    jmp_to(exit_position());
    for (uint32_t i = 0; i < n; ++i) land(general_at[i]);
    general(handler, &n, 1);
    land(done);
  }

  // ---- dynamic-let's body -------------------------------------------------------------------
  // Calls the code of a body function object as enter_code does (eax = in); what it
  // returns in eax is not looked at.
  void call_body(Closure* body) {
    bytes({0x58, 0x50});
    call(closure_code(body));
  }

  // ---- push-dynamic --------------------------------------------------------------------------
  // The innermost binding of the variable whose bind list is `list`, read inline when the
  // resolution is a Bind whose slot lies in this context's array: the slot's value, or
  // the Bind's global value when the slot is unbound. Anything else (a pending safe point,
  // no Bind, a slot beyond the array or none, no value at all) calls the handler.
  // ebx, ecx and edx only.
  void push_dynamic(const void* handler, uint32_t list, uint32_t resolution, uint32_t bind) {
    static_assert(offsetof(Bind, values) + 8 * NS_DYNAMIC < 128);
    static_assert(TAG_UNBOUND == 0);
    bytes({0x5B, 0x53, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    int32_t pending = jcc8(0x75);
    bytes({0x81, 0x3D});  // the bind list's resolution compared
    word(list + uint32_t(offsetof(BindList, resolution)));
    word(resolution);
    int32_t changed = jcc8(0x75);
    byte(0xBA);  // edx = the Bind, ecx = its slot
    word(bind);
    bytes({0x8B, 0x8A});
    word(uint32_t(offsetof(Bind, dynamic_slot)));
    bytes({0x3B, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_slot_count)));
    int32_t beyond = jcc8(0x73);
    bytes({0xC1, 0xE1, 0x03, 0x03, 0x8B});  // ecx = the slot's address
    word(uint32_t(offsetof(Interp, dynamic_slots)));
    bytes({0x83, 0x39, 0x00});
    int32_t bound = jcc8(0x75);
    bytes({0x8D, 0x4A, uint8_t(offsetof(Bind, values) + 8 * NS_DYNAMIC), 0x83, 0x39, 0x00});
    int32_t no_value = jcc8(0x74);
    land8(bound);
    bytes({0x83, 0x03, 0x08, 0x8B, 0x13, 0xFF, 0x31, 0x8F, 0x02, 0xFF, 0x71, 0x04, 0x8F, 0x42, 0x04});
    int32_t done = jcc8(0xEB);
    for (int32_t at : {pending, changed, beyond, no_value}) land8(at);
    general(handler, &list, 1);
    land8(done);
  }

  // ---- calls made inline (sizes above) --------------------------------------------------------
  // A call of a closure made without the handler: the callee (the running closure for a
  // self call, a Bind's function value otherwise) passes its tests before anything
  // changes: not captured (and for a Bind a closure taking exactly `count` arguments and
  // no rest list), in the running package, room on the value stack for its depth,
  // machine stack above the floor, no safe point pending. Then a CallFrame is built on
  // the machine stack and linked, the callee is installed and entered (eax = in), and
  // unless an exit or a tail call is pending its result moves into the slot of the first
  // argument and the caller's state comes back from the frame; op_call_finish ends the
  // other calls. The callee's exit pops its copy of the context into ebx. Any failed test
  // takes the general case: the instruction's usual handler call.
  // KNOWN_SELF: a self call from the code of `known` itself (not captured).
  enum class Callee : uint8_t { SELF, KNOWN_SELF, KNOWN_SELF_NO_ENV, BIND };
  void inline_call(Callee callee, uint32_t bind, uint32_t count, const void* handler, const uint32_t* imms, int k,
                   const Closure* known = nullptr) {
    bool self = callee != Callee::BIND;
    bool no_env = callee == Callee::KNOWN_SELF_NO_ENV;
    bool known_self = callee == Callee::KNOWN_SELF || no_env;
    if (known_self) count = uint32_t(closure_parameter_count(known));
    int32_t to_general[7];
    int n = 0;
    bytes({0x5B, 0x53});  // ebx = in
    if (known_self) {
      // The closure is the running one, tested nowhere.
    } else if (self) {
      ebx_op({0x8B, 0x8B}, I_CLOSURE);  // mov ecx,[ebx+current_closure]
      bytes({0xF6, 0x01, uint8_t(CLOSURE_CAPTURED)});  // test byte [ecx],captured
      to_general[n++] = jcc(0x85);
    } else {
      byte(0xB9);  // mov ecx,bind
      word(bind);
      bytes({0x83, 0xB9});  // cmp dword [ecx+function tag],TAG_FUNCTION
      word(B_FUNCTION);
      byte(uint8_t(TAG_FUNCTION));
      to_general[n++] = jcc(0x85);
      bytes({0x8B, 0x89});  // mov ecx,[ecx+function payload]
      word(B_FUNCTION + 4);
      bytes({0x8B, 0x01, 0x25});  // mov eax,[ecx]; and eax,mask
      word(CLOSURE_CAPTURED | CLOSURE_REST | CLOSURE_COUNT_MASK);
      byte(0x3D);  // cmp eax,count
      word(count << CLOSURE_COUNT_SHIFT);
      to_general[n++] = jcc(0x85);
    }
    if (known_self) {
      byte(0xBA);  // mov edx,package
      word(address_of(known->package.get()));
    } else {
      bytes({0x8B, 0x51, C_PACKAGE});  // mov edx,[ecx+package]
    }
    ebx_op({0x3B, 0x93}, I_PACKAGE);  // cmp edx,[ebx+current_package]
    to_general[n++] = jcc(0x85);
    bytes({0x8B, 0x03});                       // mov eax,[ebx]
    ebx_op({0x2B, 0x83}, I_STACK_BASE);        // sub eax,[ebx+stack_base]
    bytes({0xC1, 0xE8, 0x03});                 // shr eax,3: the depth
    if (known_self) {
      bytes({0x8D, 0x90});  // lea edx,[eax+depth]
      word(known->depth);
    } else {
      bytes({0x8B, 0x51, C_DEPTH, 0x01, 0xC2});  // mov edx,[ecx+depth]; add edx,eax
    }
    ebx_op({0x3B, 0x93}, I_CAPACITY);          // cmp edx,[ebx+stack_capacity]
    to_general[n++] = jcc(0x83);
    ebx_op({0x3B, 0xA3}, I_FLOOR);  // cmp esp,[ebx+native_floor]
    to_general[n++] = jcc(0x82);
    ebx_op({0x8B, 0x93}, I_SAFEPOINT);  // mov edx,[ebx+safepoint]
    bytes({0x83, 0x3A, 0x00});          // cmp dword [edx],0
    to_general[n++] = jcc(0x85);
    // The frame: previous, closure, environment, result, arguments_top, package.
    bytes({0x83, 0xEC, uint8_t(INLINE_FRAME_BYTES)});
    if (known_self) {
      bytes({0xC7, 0x44, 0x24, F_PACKAGE});  // mov dword [esp+package],package
      word(address_of(known->package.get()));
    } else {
      bytes({0x8B, 0x51, C_PACKAGE, 0x89, 0x54, 0x24, F_PACKAGE});
    }
    ebx_op({0x8B, 0x93}, I_FRAMES);
    bytes({0x89, 0x14, 0x24});
    if (known_self) {
      bytes({0xC7, 0x44, 0x24, F_CLOSURE});  // mov dword [esp+closure],closure
      word(address_of(known));
    } else if (self) {
      bytes({0x89, 0x4C, 0x24, F_CLOSURE});
    } else {
      ebx_op({0x8B, 0x93}, I_CLOSURE);
      bytes({0x89, 0x54, 0x24, F_CLOSURE});
    }
    if (no_env) {
      bytes({0xC7, 0x44, 0x24, F_ENV});  // mov dword [esp+environment],0
      word(0);
    } else {
      ebx_op({0x8B, 0x93}, I_ENV);
      bytes({0x89, 0x54, 0x24, F_ENV});
    }
    bytes({0x89, 0x44, 0x24, F_ARGUMENTS_TOP});
    if (self && !known_self) {
      bytes({0x0F, 0xB6, 0x51, 0x01, 0x29, 0xD0, 0x40});  // eax -= parameter count - 1
    } else if (count != 1) {
      byte(0x2D);
      word(count - 1);
    }
    bytes({0x89, 0x44, 0x24, F_RESULT});
    ebx_op({0x89, 0xA3}, I_FRAMES);  // mov [ebx+call_frames],esp
    if (!self) ebx_op({0x89, 0x8B}, I_CLOSURE);
    if (!no_env) {
      ebx_op({0xC7, 0x83}, I_ENV);  // mov dword [ebx+current_env],0
      word(0);
    }
    if (known_self) {
      bytes({0x89, 0xD8});  // the callee's code, eax = in
      call(closure_code(const_cast<Closure*>(known)));
    } else {
      bytes({0x8D, 0x51, uint8_t(CLOSURE_CODE_OFFSET), 0x89, 0xD8, 0xFF, 0xD2});  // the callee's code, eax = in
    }
    ebx_op({0x8B, 0x83}, I_EXIT_TAG);  // exit_state's tag (unbound is 0) or tail_call_pending
    ebx_op({0x0B, 0x83}, I_TAIL);
    int32_t to_finish = jcc8(0x75);
    // The result into the slot at depth `result`, which becomes the top.
    bytes({0x8B, 0x4C, 0x24, F_RESULT});
    ebx_op({0x8B, 0x93}, I_STACK_BASE);
    bytes({0x8D, 0x0C, 0xCA, 0x8B, 0x03, 0x8B, 0x10, 0x89, 0x11, 0x8B, 0x50, 0x04, 0x89, 0x51, 0x04, 0x89, 0x0B});
    if (!no_env) restore(F_ENV, I_ENV);
    if (!self) restore(F_CLOSURE, I_CLOSURE);
    if (known_self) {
      ebx_op({0xC7, 0x83}, I_PACKAGE);  // mov dword [ebx+current_package],package
      word(address_of(known->package.get()));
    } else {
      restore(F_PACKAGE, I_PACKAGE);
    }
    bytes({0x8B, 0x14, 0x24});
    ebx_op({0x89, 0x93}, I_FRAMES);
    bytes({0x83, 0xC4, uint8_t(INLINE_FRAME_BYTES)});
    int32_t done = jcc8(0xEB);
    land8(to_finish);
    bytes({0x53, 0x53});
    call(reinterpret_cast<const void*>(&vm::op_call_finish));
    bytes({0x83, 0xC4, uint8_t(INLINE_FRAME_BYTES + 4)});
    check();
    int32_t finished = jcc8(0xEB);
    for (int i = 0; i < n; ++i) land(to_general[i]);
    general(handler, imms, k);
    land8(done);
    land8(finished);
  }

  // A self tail call of the running closure (count parameters, no rest list, not
  // captured; depth and package its own) from its own code: the arguments on top move
  // to the innermost frame's result slot, the frame takes them as its arguments, and the
  // code starts again after its prologue, in the same machine frame. A pending safe
  // point or a value stack too small for the callee's depth takes the general case
  // (the terminal call of op_tail_call_self).
  void inline_tail_call_self(uint32_t count, uint32_t depth, uint32_t package, const void* handler) {
    int32_t to_general[2];
    bytes({0x5B, 0x53});                // ebx = in
    ebx_op({0x8B, 0x8B}, I_SAFEPOINT);  // mov ecx,[ebx+safepoint]
    bytes({0x83, 0x39, 0x00});          // cmp dword [ecx],0
    to_general[0] = jcc(0x85);
    ebx_op({0x8B, 0x93}, I_FRAMES);  // mov edx,[ebx+call_frames]
    bytes({0x8B, 0x42, F_RESULT});   // mov eax,[edx+result]
    bytes({0x8D, 0x88});             // lea ecx,[eax+count-1+depth]
    word(count - 1 + depth);
    ebx_op({0x3B, 0x8B}, I_CAPACITY);  // cmp ecx,[ebx+stack_capacity]
    to_general[1] = jcc(0x83);
    bytes({0x8D, 0x88});  // lea ecx,[eax+count-1]; mov [edx+arguments_top],ecx
    word(count - 1);
    bytes({0x89, 0x4A, F_ARGUMENTS_TOP});
    ebx_op({0x8B, 0x8B}, I_STACK_BASE);      // ecx = the result slot
    bytes({0x8D, 0x0C, 0xC1, 0x8B, 0x03});  // eax = the stack top
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t half = 0; half < 8; half += 4) {
        bytes({0x8B, 0x90});  // mov edx,[eax+8(i-count+1)+half]; mov [ecx+8i+half],edx
        word(8 * (i - (count - 1)) + half);
        bytes({0x89, 0x91});
        word(8 * i + half);
      }
    }
    bytes({0x8D, 0x81});  // lea eax,[ecx+8(count-1)]; mov [ebx],eax
    word(8 * (count - 1));
    bytes({0x89, 0x03});
    ebx_op({0xC7, 0x83}, I_ENV);  // mov dword [ebx+current_env],0
    word(0);
    ebx_op({0xC7, 0x83}, I_PACKAGE);  // mov dword [ebx+current_package],package
    word(package);
    jmp_to(SIZE_PROLOGUE);
    for (int32_t at : to_general) land(at);
    operands(nullptr, 0);
    call(handler);
    ret();
  }

 private:
  void args() { bytes({0x5B, 0x53, 0x53}); }

  // ---- calls made inline: fields -------------------------------------------------------------
  static constexpr uint32_t I_STACK_BASE = offsetof(Interp, stack_base);
  static constexpr uint32_t I_CAPACITY = offsetof(Interp, stack_capacity);
  static constexpr uint32_t I_FLOOR = offsetof(Interp, native_floor);
  static constexpr uint32_t I_SAFEPOINT = offsetof(Interp, safepoint);
  static constexpr uint32_t I_PACKAGE = offsetof(Interp, current_package);
  static constexpr uint32_t I_CLOSURE = offsetof(Interp, current_closure);
  static constexpr uint32_t I_ENV = offsetof(Interp, current_env);
  static constexpr uint32_t I_FRAMES = offsetof(Interp, call_frames);
  static constexpr uint32_t I_EXIT_TAG = offsetof(Interp, exit_state) + offsetof(Value, tag);
  static constexpr uint32_t I_TAIL = offsetof(Interp, tail_call_pending);
  static constexpr uint32_t B_FUNCTION = offsetof(Bind, values) + sizeof(Value) * NS_FUNCTION;
  static constexpr uint8_t C_PACKAGE = offsetof(Closure, package);
  static constexpr uint8_t C_DEPTH = offsetof(Closure, depth);
  static constexpr uint8_t F_CLOSURE = offsetof(CallFrame, closure);
  static constexpr uint8_t F_ENV = offsetof(CallFrame, environment);
  static constexpr uint8_t F_RESULT = offsetof(CallFrame, result);
  static constexpr uint8_t F_ARGUMENTS_TOP = offsetof(CallFrame, arguments_top);
  static constexpr uint8_t F_PACKAGE = offsetof(CallFrame, package);
  static_assert(sizeof(CallFrame) == size_t(INLINE_FRAME_BYTES) && offsetof(CallFrame, previous) == 0);
  static_assert(offsetof(Value, tag) == 0 && TAG_UNBOUND == 0);
  static_assert(offsetof(Closure, header) == 0 && CLOSURE_COUNT_SHIFT == 8 && TAG_FUNCTION < 128);
  // An instruction with an [ebx+disp32] operand.
  template <size_t N>
  void ebx_op(const uint8_t (&op)[N], uint32_t field) {
    bytes(op);
    word(field);
  }
  // mov edx,[esp+frame field]; mov [ebx+field],edx
  void restore(uint8_t frame_field, uint32_t field) {
    bytes({0x8B, 0x54, 0x24, frame_field});
    ebx_op({0x89, 0x93}, field);
  }
  void imm(uint32_t v) {
    byte(0x68);
    word(v);
  }
};

}  // namespace vorn
