// The x86-64 layouts of generated code. The code is an ordinary System V routine
// int code(Interp* in): it keeps in in rbx (saved and restored), calls every handler with
// its immediates and then the context in the argument registers (rdi, rsi, rdx, ...;
// a handler of operands (op1, op2) is h(op2, op1, in)), through an absolute address
// (the heap lies below 4 GiB, the library anywhere), with the machine stack 16-byte
// aligned at each call. Included through compiler/emit.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler/code_writer.h"

namespace vorn {

// Sizes of the layouts, in bytes.
// The prologue: 53 57 57 48 89 FB (push rbx; push rdi; push rdi; mov rbx,rdi). Three
// pushes after the caller's call leave rsp 16-byte aligned for every call the code
// makes (nothing else in the code moves rsp); the two copies of the context make the
// frame look as on i386: in, in above each return address into the code.
constexpr int32_t SIZE_PROLOGUE = 6;
constexpr int32_t SIZE_ARGS = 3;         // 48 89 DF/DE/DA/D9: mov rdi/rsi/rdx/rcx, rbx
constexpr int32_t SIZE_IMM = 5;          // BF/BE/BA/B9 imm32: mov edi/esi/edx/ecx, imm32
constexpr int32_t SIZE_CALL = 12;        // 48 B8 imm64 FF D0: movabs rax, handler; call rax
constexpr int32_t SIZE_CHECK = 8;        // 21 C0 0F 85 rel32: and eax,eax; jnz exit
constexpr int32_t SIZE_RET = 4;          // 5B 5B 5B C3: the prologue undone; ret
constexpr int32_t SIZE_SHORT_CHECK = 8;  // 21 C0 74 04 5B 5B 5B C3
constexpr int32_t SIZE_POP = 4;          // 48 83 2B 08: sub qword [rbx], 8
constexpr int32_t SIZE_LOAD_TAG = 3;     // 48 8B 0B: mov rcx,[rbx] (the tag stays in memory)
constexpr int32_t SIZE_CMP_NIL = 3;      // 83 39 01: cmp dword [rcx], 1
constexpr int32_t SIZE_DROP = 4;         // as POP; rcx still addresses the dropped value
constexpr int32_t SIZE_JCC = 6;          // 0F 84/85 rel32
constexpr int32_t SIZE_JMP = 5;          // E9 rel32

// The inline fast paths use rcx, rdx and esi only (rbx is in throughout; esi is free
// between calls).
// entry: 48 8B 8B disp32 / 83 39 00 / 75 rel8 (a pending safe point takes the general
// case), 48 8B 0B (rcx = the stack top).
constexpr int32_t SIZE_FAST_ENTRY = 7 + 3 + 2 + 3;
// push-local: the value copied through rdx (48 8B 91 disp32 / 48 89 51 08), the stack
// top moved (48 83 C1 08 / 48 89 0B).
constexpr int32_t SIZE_FAST_COPY_LOCAL = 7 + 4 + 4 + 3;
// The push of a fixnum in edx: C7 41 08 imm32 (tag), 89 51 0C, 48 83 C1 08, 48 89 0B;
// then EB rel8 over the general case.
constexpr int32_t SIZE_FAST_PUSH_FIXNUM = 7 + 3 + 4 + 3 + 2;
// The stack top in rcx, for the fast paths that need no safe point (they neither loop
// nor call): 48 8B 0B.
constexpr int32_t SIZE_FAST_TOP = 3;
// The safe point of a loop's back edge: 48 8B 8B disp32 / 83 39 00 / 75 rel8 (pending:
// the general case).
constexpr int32_t SIZE_FAST_POLL = 7 + 3 + 2;
// The value stack moved by n bytes: 48 83 2B imm8 (down) or 48 83 03 imm8 (up).
constexpr int32_t SIZE_FAST_MOVE = 4;
// car or cdr of the cons on top, in place: 83 39 11 / 75 rel8, the cell in edx (8B 51
// 04), the tag byte through esi (0F B6 72 00|01 / 89 31), the payload (8B 52 04|08 /
// 89 51 04).
constexpr int32_t SIZE_FAST_CAR = 3 + 2 + 3 + 4 + 2 + 3 + 3;
// After fast_poll, rcx = the stack top: 48 8B 0B.
constexpr int32_t SIZE_FAST_TOP_AFTER_POLL = 3;
// One slot copied to another, both addressed from rcx: 48 8B 91 disp32 / 48 89 91
// disp32.
constexpr int32_t SIZE_FAST_COPY_SLOT = 14;
// set-local: the top copied into its slot through rdx (48 8B 11 / 48 89 91 disp32).
constexpr int32_t SIZE_FAST_SET_LOCAL = SIZE_FAST_TOP + 3 + 7;
// The general case is the guarded call itself.
constexpr int32_t general_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }

}  // namespace vorn

#include "compiler/emit_sizes.h"

namespace vorn {

static_assert(guarded_size(0) == 23 && guarded_size(2) == 33 && terminal_size(1) == 24);
static_assert(SIZE_AND_OR == 16 && SIZE_IF_HEAD == 16 && SIZE_WHILE_TAIL == 49 && SIZE_CASE_CLAUSE == 56);

// ---- reading the machine stack ---------------------------------------------------------------
// The handler that the call ending at return address r (in generated code) called, or 0
// when the bytes before r are not such a call. r must lie at least SIZE_CALL bytes into
// the code.
inline uintptr_t handler_called_before(uintptr_t r) {
  const uint8_t* call = reinterpret_cast<const uint8_t*>(r - SIZE_CALL);
  if (call[0] != 0x48 || call[1] != 0xB8 || call[10] != 0xFF || call[11] != 0xD0) return 0;
  uint64_t target;
  std::memcpy(&target, call + 2, 8);
  return uintptr_t(target);
}

// Whether the call ending at return address r had exactly one immediate (the context in
// rsi, the immediate in edi just before the call), and that immediate. r must lie at
// least SIZE_ARGS + SIZE_IMM + SIZE_CALL bytes into the code.
inline bool one_immediate_before(uintptr_t r, uint32_t* immediate) {
  const uint8_t* args = reinterpret_cast<const uint8_t*>(r - SIZE_CALL - SIZE_IMM - SIZE_ARGS);
  if (args[0] != 0x48 || args[1] != 0x89 || args[2] != 0xDE || args[3] != 0xBF) return false;
  std::memcpy(immediate, args + 4, 4);
  return true;
}

// Writes the layouts into a function object whose size is already fixed.
class Emitter : public CodeWriter {
 public:
  Emitter(Interp* in, Closure* c) : CodeWriter(in, c) {}

  int32_t exit_position() const { return int32_t(c_->code_size) - SIZE_RET; }

  // ---- layouts -------------------------------------------------------------------------------
  void prologue() { bytes({0x53, 0x57, 0x57, 0x48, 0x89, 0xFB}); }
  // The arguments of a handler call with k immediates (k <= 3): operand i of k goes in
  // argument register k - 1 - i, the context in register k.
  void operands(const uint32_t* imms, int k) {
    if (k < 0 || k > 3) {
      if (ok_) (void)signal_error(in_, ERR_SYSTEM_ERROR);
      ok_ = false;
      k = 0;
    }
    bytes({0x48, 0x89, uint8_t(0xD8 | ARGUMENT_REGISTERS[k])});
    for (int i = 0; i < k; ++i) {
      byte(uint8_t(0xB8 | ARGUMENT_REGISTERS[k - 1 - i]));
      word(imms[i]);
    }
  }
  void call(const void* handler) {
    bytes({0x48, 0xB8});
    qword(uint64_t(reinterpret_cast<uintptr_t>(handler)));
    bytes({0xFF, 0xD0});
  }
  void check() {
    bytes({0x21, 0xC0, 0x0F, 0x85});
    word(displacement(pos_, exit_position()));
  }
  void ret() { bytes({0x5B, 0x5B, 0x5B, 0xC3}); }
  void short_check() { bytes({0x21, 0xC0, 0x74, 0x04, 0x5B, 0x5B, 0x5B, 0xC3}); }
  void pop() { bytes({0x48, 0x83, 0x2B, 0x08}); }
  void load_tag() { bytes({0x48, 0x8B, 0x0B}); }
  void cmp_nil() { bytes({0x83, 0x39, 0x01}); }
  void drop() { pop(); }

  // ---- inline fast paths (sizes above) -----------------------------------------------------
  // Each returns the rel8 fields that jump to the general case; the caller lands them
  // with land8 where general() starts.
  int32_t fast_entry() {
    bytes({0x48, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    int32_t pending = jcc8(0x75);
    bytes({0x48, 0x8B, 0x0B});
    return pending;
  }
  // push-local: the slot `offset` below the top (0 the top itself) pushed.
  void fast_push_local(int32_t offset) {
    bytes({0x48, 0x8B, 0x91});
    word(uint32_t(8 * (offset + 1)));
    bytes({0x48, 0x89, 0x51, 0x08, 0x48, 0x83, 0xC1, 0x08, 0x48, 0x89, 0x0B});
  }
  // Pushes the fixnum in edx and jumps over the general case (its rel8 field returned).
  int32_t fast_push_fixnum() {
    bytes({0xC7, 0x41, 0x08});
    word(uint32_t(TAG_INTEGER));
    bytes({0x89, 0x51, 0x0C, 0x48, 0x83, 0xC1, 0x08, 0x48, 0x89, 0x0B});
    return jcc8(0xEB);
  }
  // rcx = the stack top, without a safe point.
  void fast_top() { bytes({0x48, 0x8B, 0x0B}); }
  // The safe-point test; a pending one jumps to the general case (its rel8 field
  // returned).
  int32_t fast_poll() {
    bytes({0x48, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    return jcc8(0x75);
  }
  // The stack top moved by n bytes (n < 128), down or up; rcx is left as it was.
  void fast_move(bool down, int32_t n) { bytes({0x48, 0x83, uint8_t(down ? 0x2B : 0x03), uint8_t(n)}); }
  void fast_top_after_poll() { fast_top(); }
  // The slot `from` slots from the top copied into the slot `to` slots from it.
  void fast_copy_slot(int32_t from, int32_t to) {
    bytes({0x48, 0x8B, 0x91});
    word(uint32_t(8 * from));
    bytes({0x48, 0x89, 0x91});
    word(uint32_t(8 * to));
  }
  // car (or cdr) of the cons on top replaces it; anything else jumps to the general case
  // (its rel8 field returned).
  int32_t fast_car(bool cdr) {
    bytes({0x83, 0x39, uint8_t(TAG_CONS)});
    int32_t not_cons = jcc8(0x75);
    bytes({0x8B, 0x51, 0x04, 0x0F, 0xB6, 0x72, uint8_t(cdr ? 1 : 0), 0x89, 0x31});
    bytes({0x8B, 0x52, uint8_t(cdr ? 8 : 4), 0x89, 0x51, 0x04});
    return not_cons;
  }
  // set-local: the top copied into the slot `offset` below it; nothing can fail.
  void fast_set_local(int32_t offset) {
    fast_top();
    bytes({0x48, 0x8B, 0x11, 0x48, 0x89, 0x91});
    word(uint32_t(8 * offset));
  }
  // The general case: the handler's guarded call.
  void general(const void* handler, const uint32_t* imms, int k) {
    operands(imms, k);
    call(handler);
    check();
  }

 private:
  // rdi, rsi, rdx, rcx: the register numbers of the first four integer arguments.
  static constexpr uint8_t ARGUMENT_REGISTERS[4] = {7, 6, 2, 1};
};

}  // namespace vorn
