// The i386 native call: cdecl, the env and then one 32-bit stack word per argument, the
// caller removing them. One direct call per parameter count, generated from one template.
#include "ffi/native_invoke.h"

#include <array>
#include <utility>

namespace vorn {

namespace {

static_assert(sizeof(NativeWord) == 4, "i386 passes one 32-bit word per parameter");

template <std::size_t>
using Word = NativeWord;

// The procedure as a C function of the env and N words; the caller removes the arguments.
template <std::size_t... I>
NativeWord invoke(void* entry, ::VniEnv* env, const NativeWord* words, std::index_sequence<I...>) {
  using Procedure = NativeWord(__attribute__((cdecl)) *)(::VniEnv*, Word<I>...);
  return reinterpret_cast<Procedure>(entry)(env, words[I]...);
}

using Invoke = NativeWord (*)(void*, ::VniEnv*, const NativeWord*);

template <std::size_t N>
NativeWord invoke_n(void* entry, ::VniEnv* env, const NativeWord* words) {
  return invoke(entry, env, words, std::make_index_sequence<N>{});
}

template <std::size_t... N>
constexpr std::array<Invoke, sizeof...(N)> make_invoke_table(std::index_sequence<N...>) {
  return {&invoke_n<N>...};
}

// Row n calls a procedure of n words.
constexpr std::array<Invoke, NATIVE_MAX_WORDS + 1> invoke_table =
    make_invoke_table(std::make_index_sequence<NATIVE_MAX_WORDS + 1>{});

}  // namespace

int native_invoke(void* entry, ::VniEnv* env, const NativeWord* words, uint32_t n, uint32_t, NativeWord* result) {
  if (n > NATIVE_MAX_WORDS) return -1;
  *result = invoke_table[n](entry, env, words);
  return 0;
}

}  // namespace vorn
