// The byte layouts of generated IA-32 code and the writer that places them in a
// function object: every write is bounds-checked against the code size fixed by the
// size pass. Used by the assembler only.
#pragma once

#include <cstdint>

#include "core/errors.h"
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

  Interp* in_;
  Closure* c_;
  int32_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vorn
