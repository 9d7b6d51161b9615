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
#include "types/symbol.h"
#include "vm/call.h"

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
// The push of a fixnum in edx as one store of the whole value: 48 C1 E2 20 / 48 83 CA
// 02 (rdx = payload and tag), 48 89 51 08, 48 83 C1 08, 48 89 0B; then EB rel8 over the
// general case.
constexpr int32_t SIZE_FAST_PUSH_FIXNUM = 8 + 4 + 4 + 3 + 2;
// The result of a stack + or - stored whole under the top: rdx made as for the push,
// 48 89 51 F8.
constexpr int32_t SIZE_FAST_STORE_UNDER = 8 + 4;
// The stack top in rcx, for the fast paths that need no safe point (they neither loop
// nor call): 48 8B 0B.
constexpr int32_t SIZE_FAST_TOP = 3;
// The safe point of a loop's back edge: 48 8B 8B disp32 / 83 39 00 / 75 rel8 (pending:
// the general case).
constexpr int32_t SIZE_FAST_POLL = 7 + 3 + 2;
// The value stack moved by n bytes: 48 83 2B imm8 (down) or 48 83 03 imm8 (up).
constexpr int32_t SIZE_FAST_MOVE = 4;
// car or cdr of the cons on top, in place: 83 39 11 / 75 rel8, the cell in edx (8B 51
// 04), the tag byte in esi (0F B6 72 00|01), the payload (8B 52 04|08) shifted above it
// (48 C1 E2 20 / 48 09 F2) and the value stored whole (48 89 11).
constexpr int32_t SIZE_FAST_CAR = 3 + 2 + 3 + 4 + 3 + 4 + 3 + 3;
// After fast_poll, rcx = the stack top: 48 8B 0B.
constexpr int32_t SIZE_FAST_TOP_AFTER_POLL = 3;
// One slot copied to another, both addressed from rcx: 48 8B 91 disp32 / 48 89 91
// disp32.
constexpr int32_t SIZE_FAST_COPY_SLOT = 14;
// An element of the general vector under the top, indexed by the fixnum on top: the
// vector in edx (8B 51 FC), the index in esi (8B 71 04), the bound (3B 72 08 / 73
// rel8); aref then copies the element over the vector (48 8B 54 F2 0C / 48 89 51 F8),
// set-aref tests the vector's immutable bit (F7 02 imm32 / 75 rel8) and stores the
// value under the vector through rdi (48 8B 79 F0 / 48 89 7C F2 0C).
constexpr int32_t SIZE_FAST_VECTOR_INDEX = 3 + 3 + 3 + 2;
constexpr int32_t SIZE_FAST_AREF_LOAD = 5 + 4;
constexpr int32_t SIZE_FAST_AREF_STORE = 6 + 2 + 4 + 5;
constexpr int32_t SIZE_FAST_MOVE_AFTER_ELEMENT = SIZE_FAST_MOVE;
// set-local: the top copied into its slot through rdx (48 8B 11 / 48 89 91 disp32).
constexpr int32_t SIZE_FAST_SET_LOCAL = SIZE_FAST_TOP + 3 + 7;
// The general case is the guarded call itself.
constexpr int32_t general_size(int k) { return SIZE_ARGS + SIZE_IMM * k + SIZE_CALL + SIZE_CHECK; }

// push-dynamic (Emitter::push_dynamic): the safe-point test (7 + 3 + 2); the bind list's
// resolution still the one of compile time (BA imm32 / 81 7A disp8 imm32 / 75 rel8), its
// Bind (BA imm32); its slot in this context's array (8B 8A disp32 / 3B 8B disp32 /
// 73 rel8 / C1 E1 03 / 48 03 8B disp32), else its global value (83 39 00 / 75 rel8 /
// 8D 4A disp8 / 83 39 00 / 74 rel8); the push (48 8B 11 / 48 83 03 08 / 48 8B 0B /
// 48 89 11); EB rel8.
constexpr int32_t SIZE_FAST_DYNAMIC = 12 + (5 + 7 + 2 + 5) + (6 + 6 + 2 + 3 + 7) + (3 + 2 + 3 + 3 + 2) +
                                      (3 + 4 + 3 + 3) + 2;
constexpr int32_t SIZE_FAST_PUSH_DYNAMIC = SIZE_FAST_DYNAMIC + general_size(1);
static_assert(SIZE_FAST_DYNAMIC < 128, "the fast case jumps to its general case with a rel8");
// dynamic-let (Emitter::dynamic_bind, call_body, dynamic_unbind), n variables: the bind
// inline (rax = the stack top; per variable the resolution of compile time, its Bind and
// the Bind's slot in this context's array, 65 bytes; the base pushed and set, the stack
// top moved, 65; per variable the swap, 36; E9 rel32 over the general case), the direct
// call of the body's code (48 89 DF / 48 B8 imm64 / FF D0), the unbind inline (rax = the
// values, 17; per variable the tag test, 13; per variable the restore, 23; the base
// restored, 12; the exit test, 13; the result moved, 12; 31 C0 / E9 rel32 over the
// failure exit, 8, and the general case), each with its handler's guarded call as
// general case.
constexpr int32_t SIZE_CALL_BODY = 3 + 12;
constexpr int32_t SIZE_DYNAMIC_GUARDED = SIZE_ARGS + SIZE_IMM + SIZE_CALL + SIZE_CHECK;
// A dynamic-let of more variables than DYNAMIC_INLINE_MAX has the guarded calls alone.
constexpr uint32_t DYNAMIC_INLINE_MAX = 8;
constexpr int32_t dynamic_bind_size(int32_t n) {
  return (n > int32_t(DYNAMIC_INLINE_MAX) ? 0 : 3 + 65 * n + 65 + 36 * n + 5) + SIZE_DYNAMIC_GUARDED;
}
constexpr int32_t dynamic_unbind_size(int32_t n) {
  return (n > int32_t(DYNAMIC_INLINE_MAX) ? 0 : 17 + 13 * n + 7 + 23 * n + 12 + 13 + 12 + 7 + 8) + SIZE_DYNAMIC_GUARDED;
}
constexpr int32_t dynamic_let_size(int32_t n) { return dynamic_bind_size(n) + SIZE_CALL_BODY + dynamic_unbind_size(n); }

// ---- calls made inline: sizes ---------------------------------------------------------------
// The fast case of a call of a closure, through its jump over the finish and the general
// case: the callee's own tests (self: 16, through a Bind: 42), the common tests (75), the
// frame built and the callee entered (self 80, Bind 91), the exit test, the result and
// the restore (self 82, Bind 94). The finish: op_call_finish's guarded call with the
// frame dropped before the check, then a jump over the general case.
constexpr int32_t SIZE_CALL_SELF_FAST = 16 + 75 + 80 + 82;
// A self call from the function's own code, whose closure is known when the code is
// written: no callee tests, the common tests with the package and depth as immediates
// (78), the frame with the closure and count as immediates and a call rel32 of the code
// itself (81), the package put back as an immediate (80).
constexpr int32_t SIZE_CALL_KNOWN_SELF_FAST = 78 + 81 + 80;
// The same from code that never has an environment: the frame's environment is 0, and
// current_env, 0 throughout, is neither cleared nor put back (67, 68).
constexpr int32_t SIZE_CALL_KNOWN_SELF_NO_ENV_FAST = 78 + 67 + 68;
constexpr int32_t SIZE_CALL_BIND_FAST = 42 + 75 + 91 + 94;
constexpr int32_t SIZE_CALL_FINISH = SIZE_ARGS + SIZE_CALL + 4 + SIZE_CHECK + 2;
// The machine stack a call made inline takes for its CallFrame (a multiple of 16 keeps
// the callee's calls aligned).
constexpr int32_t INLINE_FRAME_BYTES = 48;
// A self tail call made inline: the safe-point and room tests, the frame's new
// arguments_top, the copy of each argument (14 bytes), the stack top, the environment
// and package of the callee, the jump to the code after the prologue.
constexpr int32_t SIZE_TAIL_SELF_FIXED = 16 + 28 + 9 + 14 + 10 + 11 + 12 + 5;
constexpr int32_t SIZE_TAIL_SELF_ARGUMENT = 14;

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
  // Pushes the fixnum in edx (stored whole) and jumps over the general case (its rel8
  // field returned).
  int32_t fast_push_fixnum() {
    fixnum_in_rdx();
    bytes({0x48, 0x89, 0x51, 0x08, 0x48, 0x83, 0xC1, 0x08, 0x48, 0x89, 0x0B});
    return jcc8(0xEB);
  }
  // rcx = the stack top, without a safe point.
  void fast_top() { bytes({0x48, 0x8B, 0x0B}); }
  // The fixnum in edx stored whole as the value under the top: shl rdx,32 / or rdx,2 /
  // mov [rcx-8],rdx.
  void fast_store_under() { fixnum_in_rdx(); bytes({0x48, 0x89, 0x51, 0xF8}); }
  // rdx = the value of the fixnum in edx (payload above, tag below).
  void fixnum_in_rdx() {
    static_assert(TAG_INTEGER < 128);
    bytes({0x48, 0xC1, 0xE2, 0x20, 0x48, 0x83, 0xCA, uint8_t(TAG_INTEGER)});
  }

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
  // The vector and index of aref and set-aref; an index out of bounds jumps to the
  // general case (its rel8 field returned).
  int32_t fast_vector_index() {
    bytes({0x8B, 0x51, 0xFC, 0x8B, 0x71, 0x04, 0x3B, 0x72, 0x08});
    return jcc8(0x73);
  }
  void fast_aref_load() { bytes({0x48, 0x8B, 0x54, 0xF2, 0x0C, 0x48, 0x89, 0x51, 0xF8}); }
  // An immutable vector jumps to the general case (its rel8 field returned).
  int32_t fast_aref_store() {
    bytes({0xF7, 0x02});
    word(HDR_IMMUTABLE);
    int32_t immutable = jcc8(0x75);
    bytes({0x48, 0x8B, 0x79, 0xF0, 0x48, 0x89, 0x7C, 0xF2, 0x0C});
    return immutable;
  }
  // After fast_aref_load or fast_aref_store, the stack top moved down by n bytes.
  void fast_move_after_element(int32_t n) { fast_move(true, n); }
  // car (or cdr) of the cons on top replaces it; anything else jumps to the general case
  // (its rel8 field returned).
  int32_t fast_car(bool cdr) {
    bytes({0x83, 0x39, uint8_t(TAG_CONS)});
    int32_t not_cons = jcc8(0x75);
    bytes({0x8B, 0x51, 0x04, 0x0F, 0xB6, 0x72, uint8_t(cdr ? 1 : 0)});
    // The payload above the tag in rdx, stored whole.
    bytes({0x8B, 0x52, uint8_t(cdr ? 8 : 4), 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xF2, 0x48, 0x89, 0x11});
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

  // ---- dynamic-let ----------------------------------------------------------------------------
  // Binds the n variables whose bind lists are lists[0..n) to the n values on top, as
  // dynamic_let_bind does: what names each binding goes above the values, then the
  // enclosing base; every value is swapped with its slot. Inline when every resolution
  // is the one of compile time (resolutions[i], whose first element is binds[i]) and
  // each Bind's slot lies in this context's array (checked for all before anything
  // changes); otherwise the handler does it all. Uses rax, rcx, rdx, rsi and rdi.
  void dynamic_bind(const uint32_t* lists, const uint32_t* resolutions, const uint32_t* binds, uint32_t n,
                    const void* handler, uint32_t names) {
    static_assert(offsetof(BindList, resolution) < 128);
    if (n > DYNAMIC_INLINE_MAX) return general(handler, &names, 1);
    bytes({0x48, 0x8B, 0x03});  // rax = the stack top (the last value)
    int32_t general_at[3 * DYNAMIC_INLINE_MAX];
    int32_t k = 0;
    auto to_general = [&](uint8_t cc) { general_at[k++] = jcc(cc); };
    for (uint32_t i = 0; i < n; ++i) {
      byte(0xBA);
      word(lists[i]);
      bytes({0x81, 0x7A, uint8_t(offsetof(BindList, resolution))});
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
    bytes({0x48, 0x89, 0xC1, 0x48, 0x2B, 0x8B});  // ecx = the depth of the first value
    word(uint32_t(offsetof(Interp, stack_base)));
    bytes({0x48, 0xC1, 0xE9, 0x03, 0x81, 0xE9});
    word(n - 1);
    bytes({0x89, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x48, 0x8D, 0x88});
    word(base_slot);
    bytes({0x48, 0x89, 0x0B, 0x48, 0x8B, 0xB3});
    word(uint32_t(offsetof(Interp, dynamic_slots)));
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t value = uint32_t(-8 * int32_t(n - 1 - i));
      bytes({0x8B, 0x90});
      word(8 * (i + 1) + 4);
      bytes({0x8B, 0x8A});
      word(uint32_t(offsetof(Bind, dynamic_slot)));
      bytes({0x48, 0x8D, 0x0C, 0xCE, 0x48, 0x8B, 0x11, 0x48, 0x8B, 0xB8});  // rdx = shadowed, rdi = new
      word(value);
      bytes({0x48, 0x89, 0x39, 0x48, 0x89, 0x90});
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
    if (n > DYNAMIC_INLINE_MAX) return general(handler, &n, 1);
    bytes({0x48, 0x8B, 0x83});  // rax = the first value
    word(uint32_t(offsetof(Interp, stack_base)));
    bytes({0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x48, 0x8D, 0x04, 0xC8});
    int32_t general_at[DYNAMIC_INLINE_MAX];
    for (uint32_t i = 0; i < n; ++i) {
      bytes({0x83, 0xB8});
      word(8 * (n + i));
      byte(uint8_t(TAG_BIND));
      general_at[i] = jcc(0x85);
    }
    bytes({0x48, 0x8B, 0xB3});
    word(uint32_t(offsetof(Interp, dynamic_slots)));
    for (uint32_t j = n; j > 0; --j) {  // the last binding first
      uint32_t i = j - 1;
      bytes({0x8B, 0x90});
      word(8 * (n + i) + 4);
      bytes({0x8B, 0x8A});
      word(uint32_t(offsetof(Bind, dynamic_slot)));
      bytes({0x48, 0x8B, 0x90});
      word(8 * i);
      bytes({0x48, 0x89, 0x14, 0xCE});
    }
    bytes({0x8B, 0x88});
    word(8 * (2 * n) + 4);
    bytes({0x89, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_let_base)));
    bytes({0x83, 0xBB});
    word(uint32_t(offsetof(Interp, exit_state)));
    byte(uint8_t(TAG_UNBOUND));
    int32_t failed = jcc(0x85);
    bytes({0x48, 0x8B, 0x0B, 0x48, 0x8B, 0x11, 0x48, 0x89, 0x10, 0x48, 0x89, 0x03, 0x31, 0xC0});
    int32_t done = jmp();
    land(failed);
    bytes({0x83, 0xC8, 0xFF});
    jmp_to(exit_position());
    for (uint32_t i = 0; i < n; ++i) land(general_at[i]);
    general(handler, &n, 1);
    land(done);
  }

  // ---- dynamic-let's body -------------------------------------------------------------------
  // Calls the code of a body function object as enter_code does (the context as its
  // argument); what it returns in eax is not looked at.
  void call_body(Closure* body) {
    bytes({0x48, 0x89, 0xDF, 0x48, 0xB8});
    qword(uint64_t(reinterpret_cast<uintptr_t>(closure_code(body))));
    bytes({0xFF, 0xD0});
  }

  // ---- push-dynamic --------------------------------------------------------------------------
  // The innermost binding of the variable whose bind list is `list`, read inline when the
  // resolution is a Bind whose slot lies in this context's array: the slot's value, or
  // the Bind's global value when the slot is unbound. Anything else (a pending safe point,
  // no Bind, a slot beyond the array or none, no value at all) calls the handler.
  // rcx and rdx only.
  void push_dynamic(const void* handler, uint32_t list, uint32_t resolution, uint32_t bind) {
    static_assert(offsetof(BindList, resolution) < 128 && offsetof(Bind, values) + 8 * NS_DYNAMIC < 128);
    static_assert(TAG_UNBOUND == 0);
    bytes({0x48, 0x8B, 0x8B});
    word(uint32_t(offsetof(Interp, safepoint)));
    bytes({0x83, 0x39, 0x00});
    int32_t pending = jcc8(0x75);
    byte(0xBA);  // edx = the bind list, its resolution compared
    word(list);
    bytes({0x81, 0x7A, uint8_t(offsetof(BindList, resolution))});
    word(resolution);
    int32_t changed = jcc8(0x75);
    byte(0xBA);  // edx = the Bind, ecx = its slot
    word(bind);
    bytes({0x8B, 0x8A});
    word(uint32_t(offsetof(Bind, dynamic_slot)));
    bytes({0x3B, 0x8B});
    word(uint32_t(offsetof(Interp, dynamic_slot_count)));
    int32_t beyond = jcc8(0x73);
    bytes({0xC1, 0xE1, 0x03, 0x48, 0x03, 0x8B});  // rcx = the slot's address
    word(uint32_t(offsetof(Interp, dynamic_slots)));
    bytes({0x83, 0x39, 0x00});
    int32_t bound = jcc8(0x75);
    bytes({0x8D, 0x4A, uint8_t(offsetof(Bind, values) + 8 * NS_DYNAMIC), 0x83, 0x39, 0x00});
    int32_t no_value = jcc8(0x74);
    land8(bound);
    bytes({0x48, 0x8B, 0x11, 0x48, 0x83, 0x03, 0x08, 0x48, 0x8B, 0x0B, 0x48, 0x89, 0x11});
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
  // the machine stack and linked, the callee is installed and entered, and unless an exit
  // or a tail call is pending its result moves into the slot of the first argument and
  // the caller's state comes back from the frame; op_call_finish ends the other calls.
  // Any failed test takes the general case: the instruction's usual handler call.
  // KNOWN_SELF: a self call from the code of `known` itself (not captured); NO_ENV: code
  // whose current_env is 0 wherever it makes the call.
  enum class Callee : uint8_t { SELF, KNOWN_SELF, KNOWN_SELF_NO_ENV, BIND };
  void inline_call(Callee callee, uint32_t bind, uint32_t count, const void* handler, const uint32_t* imms, int k,
                   const Closure* known = nullptr) {
    bool self = callee != Callee::BIND;
    bool no_env = callee == Callee::KNOWN_SELF_NO_ENV;
    bool known_self = callee == Callee::KNOWN_SELF || no_env;
    if (known_self) count = uint32_t(closure_parameter_count(known));
    int32_t to_general[7];
    int n = 0;
    if (known_self) {
      // The closure is the running one, tested nowhere.
    } else if (self) {
      rbx_op({0x48, 0x8B, 0x8B}, I_CLOSURE);  // mov rcx,[rbx+current_closure]
      bytes({0xF6, 0x01, uint8_t(CLOSURE_CAPTURED)});  // test byte [rcx],captured
      to_general[n++] = jcc(0x85);
    } else {
      byte(0xB9);  // mov ecx,bind
      word(bind);
      bytes({0x83, 0xB9});  // cmp dword [rcx+function tag],TAG_FUNCTION
      word(B_FUNCTION);
      byte(uint8_t(TAG_FUNCTION));
      to_general[n++] = jcc(0x85);
      bytes({0x8B, 0x89});  // mov ecx,[rcx+function payload]
      word(B_FUNCTION + 4);
      bytes({0x8B, 0x01, 0x25});  // mov eax,[rcx]; and eax,mask
      word(CLOSURE_CAPTURED | CLOSURE_REST | CLOSURE_COUNT_MASK);
      byte(0x3D);  // cmp eax,count
      word(count << CLOSURE_COUNT_SHIFT);
      to_general[n++] = jcc(0x85);
    }
    if (known_self) {
      byte(0xBA);  // mov edx,package
      word(address_of(known->package.get()));
    } else {
      bytes({0x8B, 0x51, C_PACKAGE});  // mov edx,[rcx+package]
    }
    // cmp edx,[rbx+current_package]: a package lies below 4 GiB, and the compare of the
    // low half is served by the 32-bit store that puts a known package back.
    rbx_op({0x3B, 0x93}, I_PACKAGE);
    to_general[n++] = jcc(0x85);
    bytes({0x48, 0x8B, 0x03});                 // mov rax,[rbx]
    rbx_op({0x48, 0x2B, 0x83}, I_STACK_BASE);  // sub rax,[rbx+stack_base]
    bytes({0x48, 0xC1, 0xE8, 0x03});           // shr rax,3: the depth
    if (known_self) {
      bytes({0x8D, 0xB0});  // lea esi,[rax+depth]
      word(known->depth);
    } else {
      bytes({0x8B, 0x71, C_DEPTH, 0x01, 0xC6});  // mov esi,[rcx+depth]; add esi,eax
    }
    rbx_op({0x3B, 0xB3}, I_CAPACITY);          // cmp esi,[rbx+stack_capacity]
    to_general[n++] = jcc(0x83);
    rbx_op({0x48, 0x3B, 0xA3}, I_FLOOR);  // cmp rsp,[rbx+native_floor]
    to_general[n++] = jcc(0x82);
    rbx_op({0x48, 0x8B, 0xB3}, I_SAFEPOINT);  // mov rsi,[rbx+safepoint]
    bytes({0x83, 0x3E, 0x00});                // cmp dword [rsi],0
    to_general[n++] = jcc(0x85);
    // The frame: previous, closure, environment, result, arguments_top, package.
    bytes({0x48, 0x83, 0xEC, uint8_t(INLINE_FRAME_BYTES)});
    bytes({0x48, 0x89, 0x54, 0x24, F_PACKAGE});
    rbx_op({0x48, 0x8B, 0x93}, I_FRAMES);
    bytes({0x48, 0x89, 0x14, 0x24});
    if (known_self) {
      byte(0xB9);  // mov ecx,closure
      word(address_of(known));
    }
    if (self) {
      bytes({0x48, 0x89, 0x4C, 0x24, F_CLOSURE});
    } else {
      rbx_op({0x48, 0x8B, 0x93}, I_CLOSURE);
      bytes({0x48, 0x89, 0x54, 0x24, F_CLOSURE});
    }
    if (no_env) {
      bytes({0x48, 0xC7, 0x44, 0x24, F_ENV});  // mov qword [rsp+environment],0
      word(0);
    } else {
      rbx_op({0x48, 0x8B, 0x93}, I_ENV);
      bytes({0x48, 0x89, 0x54, 0x24, F_ENV});
    }
    bytes({0x89, 0x44, 0x24, F_ARGUMENTS_TOP});
    if (self && !known_self) {
      bytes({0x0F, 0xB6, 0x51, 0x01, 0x29, 0xD0, 0xFF, 0xC0});  // eax -= parameter count - 1
    } else if (count != 1) {
      byte(0x2D);
      word(count - 1);
    }
    bytes({0x89, 0x44, 0x24, F_RESULT});
    rbx_op({0x48, 0x89, 0xA3}, I_FRAMES);  // mov [rbx+call_frames],rsp
    if (!self) rbx_op({0x48, 0x89, 0x8B}, I_CLOSURE);
    if (!no_env) {
      rbx_op({0x48, 0xC7, 0x83}, I_ENV);  // mov qword [rbx+current_env],0
      word(0);
    }
    bytes({0x48, 0x89, 0xDF});  // the callee's code with rdi = in
    if (known_self) {
      call_to(0);  // this very code
    } else {
      bytes({0x48, 0x8D, 0x41, uint8_t(CLOSURE_CODE_OFFSET), 0xFF, 0xD0});
    }
    rbx_op({0x8B, 0x83}, I_EXIT_TAG);  // exit_state's tag (unbound is 0) or tail_call_pending
    rbx_op({0x0B, 0x83}, I_TAIL);
    int32_t to_finish = jcc8(0x75);
    // The result into the slot at depth `result`, which becomes the top.
    bytes({0x8B, 0x4C, 0x24, F_RESULT});
    rbx_op({0x48, 0x8B, 0x93}, I_STACK_BASE);
    bytes({0x48, 0x8D, 0x0C, 0xCA, 0x48, 0x8B, 0x03, 0x48, 0x8B, 0x00, 0x48, 0x89, 0x01, 0x48, 0x89, 0x0B});
    if (!no_env) restore(F_ENV, I_ENV);
    if (!self) restore(F_CLOSURE, I_CLOSURE);
    if (known_self) {
      // mov dword [rbx+current_package],package: every package lies below 4 GiB, so the
      // upper half is already 0.
      rbx_op({0xC7, 0x83}, I_PACKAGE);
      word(address_of(known->package.get()));
    } else {
      restore(F_PACKAGE, I_PACKAGE);
    }
    bytes({0x48, 0x8B, 0x14, 0x24});
    rbx_op({0x48, 0x89, 0x93}, I_FRAMES);
    bytes({0x48, 0x83, 0xC4, uint8_t(INLINE_FRAME_BYTES)});
    int32_t done = jcc8(0xEB);
    land8(to_finish);
    operands(nullptr, 0);
    call(reinterpret_cast<const void*>(&vm::op_call_finish));
    bytes({0x48, 0x83, 0xC4, uint8_t(INLINE_FRAME_BYTES)});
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
    rbx_op({0x48, 0x8B, 0x8B}, I_SAFEPOINT);  // mov rcx,[rbx+safepoint]
    bytes({0x83, 0x39, 0x00});                // cmp dword [rcx],0
    to_general[0] = jcc(0x85);
    rbx_op({0x48, 0x8B, 0x93}, I_FRAMES);  // mov rdx,[rbx+call_frames]
    bytes({0x8B, 0x42, F_RESULT});         // mov eax,[rdx+result]
    bytes({0x8D, 0xB0});                   // lea esi,[rax+count-1+depth]
    word(count - 1 + depth);
    rbx_op({0x3B, 0xB3}, I_CAPACITY);  // cmp esi,[rbx+stack_capacity]
    to_general[1] = jcc(0x83);
    bytes({0x8D, 0xB0});  // lea esi,[rax+count-1]; mov [rdx+arguments_top],esi
    word(count - 1);
    bytes({0x89, 0x72, F_ARGUMENTS_TOP});
    rbx_op({0x48, 0x8B, 0x8B}, I_STACK_BASE);  // rcx = the result slot
    bytes({0x48, 0x8D, 0x0C, 0xC1, 0x48, 0x8B, 0x03});  // rax = the stack top
    for (uint32_t i = 0; i < count; ++i) {
      bytes({0x48, 0x8B, 0xB0});  // mov rsi,[rax+8(i-count+1)]; mov [rcx+8i],rsi
      word(8 * (i - (count - 1)));
      bytes({0x48, 0x89, 0xB1});
      word(8 * i);
    }
    bytes({0x48, 0x8D, 0x81});  // lea rax,[rcx+8(count-1)]; mov [rbx],rax
    word(8 * (count - 1));
    bytes({0x48, 0x89, 0x03});
    rbx_op({0x48, 0xC7, 0x83}, I_ENV);  // mov qword [rbx+current_env],0
    word(0);
    byte(0xB8);  // mov eax,package; mov [rbx+current_package],rax
    word(package);
    rbx_op({0x48, 0x89, 0x83}, I_PACKAGE);
    jmp_to(SIZE_PROLOGUE);
    for (int32_t at : to_general) land(at);
    operands(nullptr, 0);
    call(handler);
    ret();
  }

 private:
  // rdi, rsi, rdx, rcx: the register numbers of the first four integer arguments.
  static constexpr uint8_t ARGUMENT_REGISTERS[4] = {7, 6, 2, 1};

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
  static_assert(sizeof(CallFrame) <= size_t(INLINE_FRAME_BYTES) && INLINE_FRAME_BYTES % 16 == 0);
  static_assert(offsetof(CallFrame, previous) == 0 && offsetof(Value, tag) == 0 && TAG_UNBOUND == 0);
  static_assert(offsetof(Closure, header) == 0 && CLOSURE_COUNT_SHIFT == 8 && TAG_FUNCTION < 128);
  // An instruction with a [rbx+disp32] operand.
  template <size_t N>
  void rbx_op(const uint8_t (&op)[N], uint32_t field) {
    bytes(op);
    word(field);
  }
  // mov rdx,[rsp+frame field]; mov [rbx+field],rdx
  void restore(uint8_t frame_field, uint32_t field) {
    bytes({0x48, 0x8B, 0x54, 0x24, frame_field});
    rbx_op({0x48, 0x89, 0x93}, field);
  }
};

}  // namespace vorn
