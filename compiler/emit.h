// The byte layouts of generated IA-32 code and the writer that places them in a
// function object: every write is bounds-checked against the code size fixed by the
// size pass. Used by the assembler only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/interp.h"
#include "types/closure.h"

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

constexpr int32_t guarded_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }
constexpr int32_t terminal_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_RET; }
static_assert(guarded_size(0) == 16 && guarded_size(2) == 26 && terminal_size(1) == 15);

// The inline forms: the fixed bytes around their nested lists.
constexpr int32_t SIZE_AND_OR = SIZE_LOAD_TAG + SIZE_CMP_NIL + SIZE_JCC + SIZE_DROP;
constexpr int32_t SIZE_IF_HEAD = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL + SIZE_JCC;
constexpr int32_t SIZE_WHILE_TEST = SIZE_LOAD_TAG + SIZE_CMP_NIL + SIZE_JCC + SIZE_DROP;
constexpr int32_t SIZE_WHILE_TAIL = SIZE_POP + SIZE_JMP;
constexpr int32_t SIZE_FOR_ENTER = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 4 + SIZE_RET;
constexpr int32_t SIZE_FOR_TEST = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL + SIZE_JCC;
constexpr int32_t SIZE_FOR_STEP = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + SIZE_JCC + SIZE_JMP;
constexpr int32_t SIZE_FOR_EXIT = SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + SIZE_JCC;
constexpr int32_t SIZE_CASE_CLAUSE = 40;
constexpr int32_t SIZE_CASE_USING_CLAUSE = 54;
constexpr int32_t SIZE_CASE_END = 2 * (SIZE_ARGS + SIZE_CALL);
static_assert(SIZE_AND_OR == 26 && SIZE_IF_HEAD == 26 && SIZE_WHILE_TEST == 26 && SIZE_WHILE_TAIL == 17);
static_assert(SIZE_FOR_ENTER == 19 && SIZE_FOR_TEST == 26 && SIZE_FOR_STEP == 26 && SIZE_FOR_EXIT == 21);
static_assert(SIZE_CASE_CLAUSE == SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 + 2 + SIZE_ARGS + SIZE_IMM + SIZE_CALL + 2 +
                                      SIZE_JCC + SIZE_RET);
static_assert(SIZE_CASE_USING_CLAUSE == SIZE_CASE_CLAUSE + SIZE_SHORT_CHECK + SIZE_ARGS + SIZE_CALL);
static_assert(SIZE_CASE_END == 16);

// The inline fast paths: the common case as machine code, then the instruction's usual
// handler call as the general case (entered with ebx = in already loaded, so its
// argument bytes are one push ebx). A fast path uses ebx, ecx and edx only, so eax
// keeps the 0 the previous instruction's check left.
// entry: 5B 53 (ebx = in), 8B 8B disp32 / 83 39 00 / 75 rel8 (a pending safe point
// takes the general case), 8B 0B (ecx = the stack top).
constexpr int32_t SIZE_FAST_ENTRY = 2 + 6 + 3 + 2 + 2;
// The push of a fixnum in edx: C7 41 08 imm32 (tag), 89 51 0C, 83 C1 08, 89 0B; then
// EB rel8 over the general case.
constexpr int32_t SIZE_FAST_PUSH_FIXNUM = 7 + 3 + 3 + 2 + 2;
constexpr int32_t general_size(int k) { return 1 + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }
// push-local: two words copied through edx, the stack top moved, the jump.
constexpr int32_t SIZE_FAST_PUSH_LOCAL = SIZE_FAST_ENTRY + 6 + 3 + 6 + 3 + 3 + 2 + 2 + general_size(1);
// A fused operand into edx: a local (tag test, 83 B9 disp32 02 / 75 rel8, then the
// payload, 8B 91 disp32) or a constant (BA imm32); the second one is added or
// subtracted (03/2B 91 disp32 after its tag test, or 81 C2/EA imm32).
constexpr int32_t fast_operand_size(bool local, bool first) { return local ? 7 + 2 + 6 : (first ? 5 : 6); }
// add/sub: the operands, 70 rel8 on overflow, the push, the general case.
constexpr int32_t fast_arith_size(bool first_local, bool second_local) {
  return SIZE_FAST_ENTRY + fast_operand_size(first_local, true) + fast_operand_size(second_local, false) + 2 +
         SIZE_FAST_PUSH_FIXNUM + general_size(2);
}
// A fixnum comparison followed by an if: edx compared with the second operand (after
// its tag test, 3B 91 disp32, or 81 FA imm32), 0F 9x C2 / 84 D2 (dl = the result, ZF
// clear when it holds), then EB rel8 to the jne of the if head that follows the general
// case, which takes the then or the else branch on those flags.
constexpr int32_t fast_compare_size(bool first_local, bool second_local) {
  return SIZE_FAST_ENTRY + fast_operand_size(first_local, true) + fast_operand_size(second_local, false) + 3 + 2 +
         2 + general_size(2);
}
// Where the jne of the if head lies after the general case: load-tag, drop, cmp-nil.
constexpr int32_t IF_HEAD_JNE_OFFSET = SIZE_LOAD_TAG + SIZE_DROP + SIZE_CMP_NIL;
static_assert(SIZE_FAST_PUSH_LOCAL == 15 + 6 + 3 + 6 + 3 + 3 + 2 + 2 + 19);
static_assert(fast_arith_size(true, false) == 79);

// Writes code into a function object whose size is already fixed. The first failing
// write signals system-error; later writes are skipped and ok() stays false.
class Emitter {
 public:
  Emitter(Interp* in, Closure* c) : in_(in), c_(c) {}

  bool ok() const { return ok_; }
  int32_t position() const { return pos_; }
  int32_t exit_position() const { return int32_t(c_->code_size) - SIZE_RET; }
  Closure* closure() const { return c_; }

  void byte(uint8_t b) {
    if (ok_ && closure_write_byte(in_, c_, pos_, b) != 0) ok_ = false;
    ++pos_;
  }
  void word(uint32_t w) {
    if (ok_ && closure_write_word(in_, c_, pos_, w) != 0) ok_ = false;
    pos_ += 4;
  }
  template <size_t N>
  void bytes(const uint8_t (&b)[N]) {
    for (uint8_t x : b) byte(x);
  }
  // A word at an earlier position (a forward jump's displacement).
  void patch(int32_t at, uint32_t w) {
    if (ok_ && closure_write_word(in_, c_, at, w) != 0) ok_ = false;
  }
  // Displacement from the end of a 4-byte field at `at` to `target`.
  static uint32_t displacement(int32_t at, int32_t target) { return uint32_t(target - (at + 4)); }

  // ---- layouts -------------------------------------------------------------------------------
  void args() { bytes({0x5B, 0x53, 0x53}); }
  void imm(uint32_t v) {
    byte(0x68);
    word(v);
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
  void test_eax() { bytes({0x21, 0xC0}); }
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
  // A fixnum operand into edx (first) or added to / subtracted from it; a local that is
  // not a fixnum jumps to the general case (its rel8 field is returned, else -1).
  // The second operand's operation: added, subtracted or compared with edx.
  enum class With : uint8_t { ADD, SUBTRACT, COMPARE };
  int32_t fast_operand(bool local, int32_t v, bool first, With with) {
    if (!local) {
      if (first) {
        byte(0xBA);
      } else {
        byte(0x81);
        byte(with == With::SUBTRACT ? 0xEA : with == With::ADD ? 0xC2 : 0xFA);
      }
      word(uint32_t(v));
      return -1;
    }
    uint32_t at = uint32_t(8 * v);
    bytes({0x83, 0xB9});
    word(at);
    byte(uint8_t(TAG_INTEGER));
    int32_t not_fixnum = jcc8(0x75);
    byte(first ? 0x8B : with == With::SUBTRACT ? 0x2B : with == With::ADD ? 0x03 : 0x3B);
    byte(0x91);
    word(at + 4);
    return not_fixnum;
  }
  int32_t jo8() { return jcc8(0x70); }
  // dl = the condition of the last compare (setcc code 0x94 e, 0x95 ne, 0x9C l, 0x9E
  // le), ZF clear when it holds.
  void fast_condition(uint8_t setcc) { bytes({0x0F, setcc, 0xC2, 0x84, 0xD2}); }
  // Pushes the fixnum in edx and jumps over the general case (its rel8 field returned).
  int32_t fast_push_fixnum() {
    bytes({0xC7, 0x41, 0x08});
    word(uint32_t(TAG_INTEGER));
    bytes({0x89, 0x51, 0x0C, 0x83, 0xC1, 0x08, 0x89, 0x0B});
    return jcc8(0xEB);
  }
  int32_t fast_jmp8() { return jcc8(0xEB); }
  // The general case: the handler called with ebx = in already loaded.
  void general(const void* handler, const uint32_t* imms, int k) {
    byte(0x53);
    for (int i = 0; i < k; ++i) imm(imms[i]);
    call(handler);
    check();
  }
  // Writes a byte at an earlier position; false once a write failed.
  bool patch_byte(int32_t at, uint8_t b) {
    if (ok_ && closure_write_byte(in_, c_, at, b) != 0) ok_ = false;
    return ok_;
  }
  // The rel8 field at `at` (skipped when negative) jumps to the current position.
  void land8(int32_t at) {
    if (at < 0) return;
    int32_t d = pos_ - (at + 1);
    if (d > 127) {
      if (ok_) (void)signal_error(in_, ERR_SYSTEM_ERROR);
      ok_ = false;
      return;
    }
    if (ok_ && closure_write_byte(in_, c_, at, uint8_t(d)) != 0) ok_ = false;
  }

  // Conditional jumps and jmp to a known target, or with a displacement to patch later
  // (the field's position is returned).
  int32_t je() { return jcc(0x84); }
  int32_t jne() { return jcc(0x85); }
  int32_t jmp() {
    byte(0xE9);
    int32_t at = pos_;
    word(0);
    return at;
  }
  void jne_to(int32_t target) { patch_here(jne(), target); }
  void je_to(int32_t target) { patch_here(je(), target); }
  void jmp_to(int32_t target) { patch_here(jmp(), target); }
  // The displacement field at `at` jumps to the current position.
  void land(int32_t at) { patch(at, displacement(at, pos_)); }

 private:
  int32_t jcc(uint8_t code) {
    byte(0x0F);
    byte(code);
    int32_t at = pos_;
    word(0);
    return at;
  }
  void patch_here(int32_t at, int32_t target) { patch(at, displacement(at, target)); }
  // A short jump (or Jcc) with its rel8 field left for land8.
  int32_t jcc8(uint8_t code) {
    byte(code);
    int32_t at = pos_;
    byte(0);
    return at;
  }

  Interp* in_;
  Closure* c_;
  int32_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vorn
