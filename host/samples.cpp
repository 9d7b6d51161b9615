// The sample native procedures exported from the library for exercising deflink and the
// native-interface table. They are written as any native library would write them:
// against include/vorn.h alone, through the VniEnv's table, with the C calling convention.
#include <cstdlib>

#include "../include/vorn.h"

namespace {

// Integer arithmetic in 32 bits wraps like Lisp integers do, never overflows.
int32_t wrap_multiply(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

void VNI_CDECL release_held_reference(VniEnv* env, void* pointer) {
  VniRef* held = static_cast<VniRef*>(pointer);
  env->functions->delete_global_ref(env, *held);
  std::free(held);
}

}  // namespace

extern "C" {

VNI_EXPORT VniRef VNI_CDECL bit_and(VniEnv* env, VniRef a, VniRef b) {
  const VniFunctions* f = env->functions;
  int32_t x = f->get_integer(env, a);
  if (f->exception_occurred(env)) return nullptr;
  int32_t y = f->get_integer(env, b);
  if (f->exception_occurred(env)) return nullptr;
  return f->new_integer(env, x & y);
}

VNI_EXPORT VniRef VNI_CDECL bit_or(VniEnv* env, VniRef a, VniRef b) {
  const VniFunctions* f = env->functions;
  int32_t x = f->get_integer(env, a);
  if (f->exception_occurred(env)) return nullptr;
  int32_t y = f->get_integer(env, b);
  if (f->exception_occurred(env)) return nullptr;
  return f->new_integer(env, x | y);
}

VNI_EXPORT VniRef VNI_CDECL test_car(VniEnv* env, VniRef list) {
  const VniFunctions* f = env->functions;
  VniRef car = f->get_function(env, "car");
  return f->call_function(env, car, list);
}

VNI_EXPORT VniRef VNI_CDECL fsum(VniEnv* env, VniRef list) {
  const VniFunctions* f = env->functions;
  VniRef plus = f->get_function(env, "+");
  return f->apply_function(env, plus, list);
}

VNI_EXPORT VniRef VNI_CDECL fcons(VniEnv* env, VniRef a, VniRef b) {
  const VniFunctions* f = env->functions;
  VniRef cons = f->get_function(env, "cons");
  return f->call_function(env, cons, a, b);
}

VNI_EXPORT VniRef VNI_CDECL isquare(VniEnv* env, VniRef a) {
  const VniFunctions* f = env->functions;
  int32_t x = f->get_integer(env, a);
  if (f->exception_occurred(env)) {
    f->exception_clear(env);
    x = 0;
  }
  return f->new_integer(env, wrap_multiply(x, x));
}

VNI_EXPORT VniRef VNI_CDECL i3(VniEnv* env, int32_t x) {
  return env->functions->new_integer(env, wrap_multiply(wrap_multiply(x, x), x));
}

VNI_EXPORT VniRef VNI_CDECL f3(VniEnv* env, float x) { return env->functions->new_float(env, x * x * x); }

VNI_EXPORT VniRef VNI_CDECL fi(VniEnv* env, float x, int32_t i) {
  return env->functions->new_float(env, x * float(i));
}

VNI_EXPORT VniRef VNI_CDECL string_to_symbol(VniEnv* env, const char* text) {
  return env->functions->new_symbol(env, text);
}

// A foreign object whose native data is one word holding a global reference to the
// argument; its destructor deletes the reference and frees the word.
VNI_EXPORT VniRef VNI_CDECL make_foreign_object(VniEnv* env, VniRef value) {
  const VniFunctions* f = env->functions;
  VniRef* held = static_cast<VniRef*>(std::malloc(sizeof(VniRef)));
  if (held == nullptr) return nullptr;
  *held = f->new_global_ref(env, value);
  VniRef object = f->new_foreign_object(env, held, release_held_reference);
  if (object == nullptr) release_held_reference(env, held);
  return object;
}

VNI_EXPORT VniRef VNI_CDECL in_package_test(VniEnv* env, VniRef value) {
  const VniFunctions* f = env->functions;
  f->in_package(env, ":system");
  f->set_variable(env, "dummy", value);
  return nullptr;
}

}  // extern "C"
