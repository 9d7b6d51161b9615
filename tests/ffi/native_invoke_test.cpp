// The machine-level native call of the target: every parameter class arrives in the C
// type native code declares for it, in order, across the registers and the stack, and the
// pointer-sized result comes back whole. Procedures of this program with generated
// signatures stand in for a native library.
#include "ffi/native_invoke.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace {

// The parameter types of the classes: 'i' <integer>, 'f' <float>, 'p' an address (string,
// foreign pointer or reference).
template <char C> struct ParameterOf;
template <> struct ParameterOf<'i'> { using type = int32_t; };
template <> struct ParameterOf<'f'> { using type = float; };
template <> struct ParameterOf<'p'> { using type = void*; };

NativeWord word_of(int32_t v) { return NativeWord(intptr_t(v)); }
NativeWord word_of(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
NativeWord word_of(void* v) { return reinterpret_cast<NativeWord>(v); }

// What the last procedure received.
::VniEnv* received_env;
NativeWord received[NATIVE_MAX_WORDS];
uint32_t received_count;

// Cut to 32 bits on i386; on x86-64 a result cut anywhere shows.
const NativeWord kResult = NativeWord(uint64_t(0xfedcba9876543210ull));

template <char... C>
struct Procedure {
  static constexpr char pattern[] = {C..., '\0'};
  static NativeWord call(::VniEnv* env, typename ParameterOf<C>::type... arguments) {
    received_env = env;
    received_count = 0;
    ((received[received_count++] = word_of(arguments)), ...);
    return kResult;
  }
};

struct Row {
  const char* pattern;
  void* entry;
};
template <class P>
Row row() {
  return {P::pattern, reinterpret_cast<void*>(&P::call)};
}

// The argument sent for position k of class c: negative integers, distinct floats, and
// addresses with every high bit set.
NativeWord argument(char c, uint32_t k) {
  switch (c) {
    case 'i': return word_of(int32_t(-1000 * int32_t(k + 1) + 7));
    case 'f': return word_of(0.5f + float(k));
    default: return ~NativeWord(0) - NativeWord(16 * k);
  }
}

TEST(NativeInvokeTest, EveryClassArrivesInItsCTypeAndTheResultComesBackWhole) {
  const Row rows[] = {
      row<Procedure<>>(),
      row<Procedure<'i'>>(),
      row<Procedure<'f'>>(),
      row<Procedure<'p'>>(),
      row<Procedure<'f', 'i', 'f', 'p'>>(),
      // Twenty of one kind: more than the registers of either kind.
      row<Procedure<'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i'>>(),
      row<Procedure<'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f'>>(),
      row<Procedure<'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p'>>(),
      // Mixed, both kinds spilling to the stack, interleaved there.
      row<Procedure<'i', 'f', 'p', 'f', 'i', 'f', 'p', 'f', 'i', 'f', 'p', 'f', 'i', 'f', 'p', 'f', 'i', 'f', 'p', 'f'>>(),
      row<Procedure<'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'i', 'p', 'i', 'p', 'i', 'p', 'i', 'f', 'p', 'i', 'f'>>(),
  };
  auto* env = reinterpret_cast<::VniEnv*>(~NativeWord(0) - 0x40);
  for (const Row& r : rows) {
    const std::string pattern = r.pattern;
    SCOPED_TRACE("parameters " + pattern);
    NativeWord words[NATIVE_MAX_WORDS] = {};
    uint32_t float_mask = 0;
    for (uint32_t k = 0; k < pattern.size(); ++k) {
      words[k] = argument(pattern[k], k);
      if (pattern[k] == 'f') float_mask |= 1u << k;
    }
    std::memset(received, 0, sizeof received);
    received_env = nullptr;
    received_count = 99;
    NativeWord result = 0;
    ASSERT_EQ(native_invoke(r.entry, env, words, uint32_t(pattern.size()), float_mask, &result), 0);
    EXPECT_EQ(result, kResult);
    EXPECT_EQ(received_env, env);
    ASSERT_EQ(received_count, pattern.size());
    for (uint32_t k = 0; k < pattern.size(); ++k) EXPECT_EQ(received[k], words[k]) << "parameter " << k;
  }
}

TEST(NativeInvokeTest, MoreWordsThanAProcedureMayTakeAreRefused) {
  NativeWord words[NATIVE_MAX_WORDS + 1] = {};
  NativeWord result = 7;
  received_count = 99;
  EXPECT_EQ(native_invoke(reinterpret_cast<void*>(&Procedure<>::call), nullptr, words, NATIVE_MAX_WORDS + 1, 0,
                          &result),
            -1);
  EXPECT_EQ(received_count, 99u) << "nothing was called";
  EXPECT_EQ(result, 7u);
}

}  // namespace
}  // namespace vorn
