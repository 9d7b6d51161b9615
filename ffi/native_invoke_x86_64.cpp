// The x86-64 native call: System V through libffi, with the signature built from the
// declared classes at each call (a class named by a symbol is resolved per call, so the
// float positions are known only then). Preparing the call interface of at most 21
// arguments is a short loop; nothing is allocated.
#include "ffi/native_invoke.h"

#include <ffi.h>

namespace vorn {

static_assert(sizeof(NativeWord) == 8, "x86-64 passes pointer-sized words");

int native_invoke(void* entry, ::VniEnv* env, const NativeWord* words, uint32_t n, uint32_t float_mask,
                  NativeWord* result) {
  if (n > NATIVE_MAX_WORDS) return -1;
  ffi_type* types[NATIVE_MAX_WORDS + 1];
  void* values[NATIVE_MAX_WORDS + 1];
  types[0] = &ffi_type_pointer;
  values[0] = &env;
  for (uint32_t k = 0; k < n; ++k) {
    // A word is read through its address: the float from its low four bytes, any other
    // argument as the whole 64-bit word (an int32_t parameter takes the low half).
    types[k + 1] = (float_mask >> k) & 1 ? &ffi_type_float : &ffi_type_pointer;
    values[k + 1] = const_cast<NativeWord*>(&words[k]);
  }
  ffi_cif cif;
  // Fails only for malformed types; these are libffi's own.
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, n + 1, &ffi_type_pointer, types) != FFI_OK) return -1;
  ffi_arg word = 0;
  ffi_call(&cif, FFI_FN(entry), &word, values);
  *result = NativeWord(word);
  return 0;
}

}  // namespace vorn
