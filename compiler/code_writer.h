// The bounds-checked writer of generated code into a function object whose size the
// size pass fixed, with what both instruction sets encode alike: rel32 and rel8 jumps,
// the result test. Each target's layouts (compiler/emit_*.h) build on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/interp.h"
#include "types/closure.h"

namespace vorn {

// A fused operand into edx, with ecx = the value-stack top: a local (tag test, 83 B9
// disp32 02 / 75 rel8, then the payload, 8B 91 disp32) or a constant (BA imm32); the
// second one is added or subtracted (03/2B 91 disp32 after its tag test, or 81 C2/EA
// imm32). The same bytes on both instruction sets.
constexpr int32_t fast_operand_size(bool local, bool first) { return local ? 7 + 2 + 6 : (first ? 5 : 6); }
// The operands of a fused comparison; a local compared with a constant is compared in
// place after its tag test (81 B9 disp32 imm32).
constexpr int32_t fast_compare_operands_size(bool first_local, bool second_local) {
  return first_local && !second_local ? 7 + 2 + 10
                                      : fast_operand_size(first_local, true) + fast_operand_size(second_local, false);
}

// The two operands on top of the stack (rcx/ecx = the top) tested for fixnums (83 39 02
// / 75 rel8 / 83 79 F8 02 / 75 rel8), the first one's payload into edx and the second
// added, subtracted or compared (8B 51 FC / 03|2B|3B 51 04), and the result stored as
// the first one's payload (the target's fast_store_under).
constexpr int32_t SIZE_FAST_STACK_FIXNUMS = 11;
constexpr int32_t SIZE_FAST_STACK_OPERATION = 6;
// A truth value stored from the flags of the last compare: jcc over the store of nil
// and a jmp (7x 10, 14 bytes, EB 0E), then the store of t (14 bytes); each store is
// the target's (fast_store_value).
constexpr int32_t SIZE_FAST_TRUTH = 2 + 14 + 2 + 14;
// A constant stored above the top.
constexpr int32_t SIZE_FAST_STORE_ABOVE = 14;
// The test of the top for nil: 83 39 01.
constexpr int32_t SIZE_FAST_TEST_NIL = 3;

// eq of the two values on top, as flags (ZF set: eq) with edx only: the tags (8B 11 /
// 3B 51 F8 / 75 rel8), the payloads (8B 51 04 / 3B 51 FC / 74 rel8); the same tag with
// another payload is not eq for integers and the heap tags (8B 11 / 83 FA 02 / 74 05 /
// 83 FA 04 / 76 rel8 / 85 D2), while nil, unbound, floats and characters go to the
// general case.
constexpr int32_t SIZE_FAST_EQ_TEST = 2 + 3 + 2 + 3 + 3 + 2 + 2 + 3 + 2 + 3 + 2 + 2;
// eq of two locals addressed from the stack top, as flags: the same tests as for the
// two values on top with disp32 operands (8B 91 / 3B 91 disp32).
constexpr int32_t SIZE_FAST_EQ_LOCALS_TEST = 6 + 6 + 2 + 6 + 6 + 2 + 6 + 3 + 2 + 3 + 2 + 2;
// The test of the top's tag for one of `count` tags (ZF set: one of them): one tag in
// place (83 39 tag); more through edx (8B 11, then 83 FA tag per tag, each but the last
// followed by 74 rel8 to the end).
constexpr int32_t fast_tag_test_size(int count) { return count == 1 ? 3 : 2 + 3 * count + 2 * (count - 1); }

// The first failing write signals system-error; later writes are skipped and ok()
// stays false.
class CodeWriter {
 public:
  CodeWriter(Interp* in, Closure* c) : in_(in), c_(c) {}

  bool ok() const { return ok_; }
  int32_t position() const { return pos_; }
  Closure* closure() const { return c_; }

  void byte(uint8_t b) {
    if (ok_ && closure_write_byte(in_, c_, pos_, b) != 0) ok_ = false;
    ++pos_;
  }
  void word(uint32_t w) {
    if (ok_ && closure_write_word(in_, c_, pos_, w) != 0) ok_ = false;
    pos_ += 4;
  }
  void qword(uint64_t w) {
    word(uint32_t(w));
    word(uint32_t(w >> 32));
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

  // and eax,eax: the handler's result as the flags.
  void test_eax() { bytes({0x21, 0xC0}); }
  // The result test and a je over the next n bytes.
  void skip_if_zero(int32_t n) { bytes({0x21, 0xC0, 0x74, uint8_t(n)}); }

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
  // call rel32 to a position of this code (E8 rel32).
  void call_to(int32_t target) {
    byte(0xE8);
    int32_t at = pos_;
    word(0);
    patch_here(at, target);
  }
  // The displacement field at `at` jumps to the current position.
  void land(int32_t at) { patch(at, displacement(at, pos_)); }

  // ---- the parts of the inline fast paths that both targets share -----------------------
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
  // The flags of first - second for a fused comparison; each rel8 field that jumps to
  // the general case (a local that is not a fixnum) goes into out, -1 where none.
  void fast_compare_operands(bool first_local, int32_t first, bool second_local, int32_t second, int32_t out[2]) {
    if (first_local && !second_local) {
      uint32_t at = uint32_t(8 * first);
      bytes({0x83, 0xB9});
      word(at);
      byte(uint8_t(TAG_INTEGER));
      out[0] = jcc8(0x75);
      bytes({0x81, 0xB9});  // cmp dword [rcx/ecx+payload],constant
      word(at + 4);
      word(uint32_t(second));
      out[1] = -1;
      return;
    }
    out[0] = fast_operand(first_local, first, true, With::COMPARE);
    out[1] = fast_operand(second_local, second, false, With::COMPARE);
  }
  // The two fixnum tests of the operands on top; each rel8 field that jumps to the
  // general case goes into out.
  void fast_stack_fixnums(int32_t out[2]) { fast_stack_tags(TAG_INTEGER, TAG_INTEGER, out); }
  // The tag tests of the top and the value under it, as for fixnums.
  void fast_stack_tags(Tag top, Tag under, int32_t out[2]) {
    bytes({0x83, 0x39, uint8_t(top)});
    out[0] = jcc8(0x75);
    bytes({0x83, 0x79, 0xF8, uint8_t(under)});
    out[1] = jcc8(0x75);
  }
  // edx = the first operand's payload, the second added, subtracted or compared.
  void fast_stack_operation(With with) {
    bytes({0x8B, 0x51, 0xFC, uint8_t(with == With::SUBTRACT ? 0x2B : with == With::ADD ? 0x03 : 0x3B), 0x51, 0x04});
  }

  // The flags of eq of the two values on top (ZF set: eq); the rel8 field that jumps to
  // the general case (the same tag of an immediate whose eq looks past the payload) is
  // returned.
  int32_t fast_eq_test() {
    static_assert(TAG_UNBOUND < TAG_INTEGER && TAG_NIL < TAG_INTEGER && TAG_FLOAT > TAG_INTEGER &&
                  TAG_CHARACTER == TAG_FLOAT + 1);
    bytes({0x8B, 0x11, 0x3B, 0x51, 0xF8});
    int32_t other_tag = jcc8(0x75);
    bytes({0x8B, 0x51, 0x04, 0x3B, 0x51, 0xFC});
    int32_t same = jcc8(0x74);
    bytes({0x8B, 0x11, 0x83, 0xFA, uint8_t(TAG_INTEGER), 0x74, 0x05, 0x83, 0xFA, uint8_t(TAG_CHARACTER)});
    int32_t general = jcc8(0x76);
    bytes({0x85, 0xD2});  // edx is a tag of 2 or more: ZF clear
    land8(other_tag);
    land8(same);
    return general;
  }
  // The flags of eq of the locals `first` and `second` slots from the top (0 the top
  // itself), as fast_eq_test.
  int32_t fast_eq_locals_test(int32_t first, int32_t second) {
    uint32_t a = uint32_t(8 * first), b = uint32_t(8 * second);
    auto at = [&](uint8_t opcode, uint32_t disp) {
      bytes({opcode, 0x91});
      word(disp);
    };
    at(0x8B, b);
    at(0x3B, a);
    int32_t other_tag = jcc8(0x75);
    at(0x8B, b + 4);
    at(0x3B, a + 4);
    int32_t same = jcc8(0x74);
    at(0x8B, b);
    bytes({0x83, 0xFA, uint8_t(TAG_INTEGER), 0x74, 0x05, 0x83, 0xFA, uint8_t(TAG_CHARACTER)});
    int32_t general = jcc8(0x76);
    bytes({0x85, 0xD2});
    land8(other_tag);
    land8(same);
    return general;
  }
  // ZF set when the top's tag is one of tags[0..count).
  void fast_tag_test(const Tag* tags, int count) {
    if (count == 1) {
      bytes({0x83, 0x39, uint8_t(tags[0])});
      return;
    }
    bytes({0x8B, 0x11});
    int32_t found[8];
    int k = 0;
    for (int i = 0; i < count; ++i) {
      bytes({0x83, 0xFA, uint8_t(tags[i])});
      if (i + 1 < count && k < 8) found[k++] = jcc8(0x74);
    }
    for (int i = 0; i < k; ++i) land8(found[i]);
  }

  // An immediate value stored at [rcx/ecx + disp] in 14 bytes: on x86-64 whole (48 BA
  // imm64 / 48 89 51 d, rdx clobbered), so that a later load of the value is served by
  // one store; on i386 tag and payload (C7 41 d imm32 / C7 41 d+4 imm32).
  void fast_store_value(int8_t disp, Value v) {
#if defined(__x86_64__)
    bytes({0x48, 0xBA});
    word(uint32_t(v.tag));
    word(v.payload);
    bytes({0x48, 0x89, 0x51, uint8_t(disp)});
#else
    bytes({0xC7, 0x41, uint8_t(disp)});
    word(uint32_t(v.tag));
    bytes({0xC7, 0x41, uint8_t(disp + 4)});
    word(v.payload);
#endif
  }
  // The slot at [rcx/ecx + disp] becomes t when the condition of setcc code `setcc`
  // holds for the last compare, else nil.
  void fast_truth(uint8_t setcc, int8_t disp, Value t) {
    bytes({uint8_t(0x70 | (setcc & 0x0F)), 0x10});
    fast_store_value(disp, NIL_VALUE);
    bytes({0xEB, 0x0E});
    fast_store_value(disp, t);
  }
  // An immediate value stored into the slot above the top.
  void fast_store_above(Value v) { fast_store_value(8, v); }
  // ZF set when the top is nil.
  void fast_test_nil() { bytes({0x83, 0x39, uint8_t(TAG_NIL)}); }
  // The branch of a comparison that an if tests: jcc rel32 (0F 8x) taken when the
  // condition of setcc code `setcc` (0x94 e, 0x95 ne, 0x9C l, 0x9E le, ...) holds for
  // the last compare; its field is returned, to be landed on the if's then list.
  int32_t fast_branch(uint8_t setcc) { return jcc(uint8_t(setcc - 0x10)); }
  // Short jumps with their rel8 field left for land8: jo, and jmp over a general case.
  int32_t jo8() { return jcc8(0x70); }
  int32_t fast_jmp8() { return jcc8(0xEB); }

 protected:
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
