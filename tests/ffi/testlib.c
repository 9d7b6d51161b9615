/* Native procedures the foreign-interface tests link with deflink: the extremes of the
 * parameter count, every argument conversion, and procedures that misbehave on purpose.
 * Built for the target being tested against the public header only, as any native
 * library would be; every parameter has the C type docs/ffi.md gives for its class. */
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vorn.h"

/* What the last call of a recording procedure received, for the unit tests to read:
 * one pointer-sized word per parameter (a float's bits in the low 32). */
VNI_EXPORT uintptr_t testlib_words[20];
VNI_EXPORT int32_t testlib_calls;
VNI_EXPORT int32_t testlib_destroyed;
VNI_EXPORT VniEnv* testlib_env;

static void record(VniEnv* env, const uintptr_t* words, int n) {
  testlib_env = env;
  ++testlib_calls;
  memset(testlib_words, 0, sizeof testlib_words);
  if (n > 0) memcpy(testlib_words, words, (size_t)n * sizeof *words);
}

/* No parameters: the env alone. */
VNI_EXPORT VniRef VNI_CDECL testlib_zero(VniEnv* env) {
  record(env, 0, 0);
  return env->functions->new_integer(env, env->functions->get_version(env) == 0x00010001 ? 7 : -1);
}

/* Twenty <integer> parameters; the result weighs each by its position, so any change of
 * order shows: sum of (k + 1) * w[k]. */
VNI_EXPORT VniRef VNI_CDECL testlib_twenty(VniEnv* env, int32_t a0, int32_t a1, int32_t a2, int32_t a3,
                                           int32_t a4, int32_t a5, int32_t a6, int32_t a7, int32_t a8,
                                           int32_t a9, int32_t a10, int32_t a11, int32_t a12, int32_t a13,
                                           int32_t a14, int32_t a15, int32_t a16, int32_t a17, int32_t a18,
                                           int32_t a19) {
  int32_t a[20] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19};
  uintptr_t w[20];
  uint32_t sum = 0;
  for (int k = 0; k < 20; ++k) {
    w[k] = (uint32_t)a[k];
    sum += (uint32_t)(k + 1) * (uint32_t)a[k];
  }
  record(env, w, 20);
  return env->functions->new_integer(env, (int32_t)sum);
}

/* The same, for a :void link: records and returns a reference that must be ignored. */
VNI_EXPORT VniRef VNI_CDECL testlib_twenty_void(VniEnv* env, int32_t a0, int32_t a1, int32_t a2, int32_t a3,
                                                int32_t a4, int32_t a5, int32_t a6, int32_t a7, int32_t a8,
                                                int32_t a9, int32_t a10, int32_t a11, int32_t a12,
                                                int32_t a13, int32_t a14, int32_t a15, int32_t a16,
                                                int32_t a17, int32_t a18, int32_t a19) {
  int32_t a[20] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19};
  uintptr_t w[20];
  for (int k = 0; k < 20; ++k) w[k] = (uint32_t)a[k];
  record(env, w, 20);
  return env->functions->new_integer(env, 99);
}

/* Two <integer> parameters, recorded; returns the first as an integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_two_words(VniEnv* env, int32_t a, int32_t b) {
  uintptr_t w[2] = {(uint32_t)a, (uint32_t)b};
  record(env, w, 2);
  return env->functions->new_integer(env, a);
}

/* A <float> and an <integer>, recorded (the float as its bits); returns the integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_float_integer(VniEnv* env, float a, int32_t b) {
  uint32_t bits;
  memcpy(&bits, &a, sizeof bits);
  uintptr_t w[2] = {bits, (uint32_t)b};
  record(env, w, 2);
  return env->functions->new_integer(env, b);
}

/* A <foreign-object> (its native pointer) and an <integer>, recorded. */
VNI_EXPORT VniRef VNI_CDECL testlib_pointer_integer(VniEnv* env, void* a, int32_t b) {
  uintptr_t w[2] = {(uintptr_t)a, (uint32_t)b};
  record(env, w, 2);
  return env->functions->new_integer(env, b);
}

/* Five words, recorded (a conversion failure must keep this from running). */
VNI_EXPORT VniRef VNI_CDECL testlib_five(VniEnv* env, VniRef a, VniRef b, const char* c, VniRef d, VniRef e) {
  uintptr_t w[5] = {(uintptr_t)a, (uintptr_t)b, (uintptr_t)c, (uintptr_t)d, (uintptr_t)e};
  record(env, w, 5);
  return 0;
}

/* Twenty parameters of mixed classes in the order <integer>, <float>, <string>, reference,
 * <float>, repeated four times: more integer-class and more float arguments than the
 * registers of any target hold. Returns a string showing each as it arrived ("i f s r
 * f ..." with the references read as integers), so a Lisp test sees every one. */
VNI_EXPORT VniRef VNI_CDECL testlib_mixed(VniEnv* env, int32_t i0, float f0, const char* s0, VniRef r0, float g0,
                                          int32_t i1, float f1, const char* s1, VniRef r1, float g1,
                                          int32_t i2, float f2, const char* s2, VniRef r2, float g2,
                                          int32_t i3, float f3, const char* s3, VniRef r3, float g3) {
  const VniFunctions* f = env->functions;
  int32_t is[4] = {i0, i1, i2, i3};
  float fs[4] = {f0, f1, f2, f3}, gs[4] = {g0, g1, g2, g3};
  const char* ss[4] = {s0, s1, s2, s3};
  VniRef rs[4] = {r0, r1, r2, r3};
  char text[512];
  int length = 0;
  for (int k = 0; k < 4; ++k) {
    int32_t r = f->get_integer(env, rs[k]);
    if (f->exception_occurred(env)) return 0;
    length += snprintf(text + length, sizeof text - (size_t)length, "%s%d %g %s %d %g", k ? " " : "",
                       (int)is[k], (double)fs[k], ss[k], (int)r, (double)gs[k]);
  }
  return f->new_string(env, text);
}

/* A system library of the target: libm's single-precision cosine. */
VNI_EXPORT VniRef VNI_CDECL testlib_cosf(VniEnv* env, float x) {
  return env->functions->new_float(env, cosf(x));
}

/* A pointer-sized result: a reference that came in as an argument goes back unchanged
 * after a float, so a result or argument cut to 32 bits would show. */
VNI_EXPORT VniRef VNI_CDECL testlib_float_then_ref(VniEnv* env, float x, VniRef r) {
  (void)env, (void)x;
  return r;
}

VNI_EXPORT VniRef VNI_CDECL testlib_first(VniEnv* env, VniRef a, VniRef b) {
  (void)env, (void)b;
  return a;
}

VNI_EXPORT VniRef VNI_CDECL testlib_second(VniEnv* env, VniRef a, VniRef b) {
  (void)env, (void)a;
  return b;
}

/* A null reference: the Lisp result is nil. */
VNI_EXPORT VniRef VNI_CDECL testlib_null(VniEnv* env) {
  record(env, 0, 0);
  return 0;
}

VNI_EXPORT VniRef VNI_CDECL testlib_strlen(VniEnv* env, const char* text) {
  return env->functions->new_integer(env, (int32_t)strlen(text));
}

/* Calls the Lisp function with the argument and hands back its result. */
VNI_EXPORT VniRef VNI_CDECL testlib_call(VniEnv* env, VniRef function, VniRef argument) {
  return env->functions->call_function(env, function, argument);
}

/* Throws to the tag, then (when clear is not 0) clears the exception again. */
VNI_EXPORT VniRef VNI_CDECL testlib_throw(VniEnv* env, VniRef tag, VniRef value, int32_t clear) {
  env->functions->throw_to(env, tag, value);
  if (clear) env->functions->exception_clear(env);
  return 0;
}

/* The user presses the interrupt key while the procedure runs. */
VNI_EXPORT VniRef VNI_CDECL testlib_interrupt(VniEnv* env) {
  raise(SIGINT);
  return env->functions->new_integer(env, 1);
}

static void VNI_CDECL count_destruction(VniEnv* env, void* pointer) {
  (void)env, (void)pointer;
  ++testlib_destroyed;
}

/* A foreign object without class holding the integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_make(VniEnv* env, int32_t n) {
  return env->functions->new_foreign_object(env, (void*)(intptr_t)n, count_destruction);
}

/* A foreign object of the named class holding the integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_make_of_class(VniEnv* env, int32_t n, const char* class_name) {
  return env->functions->new_foreign_object_of_class(env, (void*)(intptr_t)n, count_destruction, class_name);
}

/* The native pointer of a foreign object, as an integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_pointer(VniEnv* env, void* pointer) {
  return env->functions->new_integer(env, (int32_t)(intptr_t)pointer);
}

/* Evaluates the text and hands back its value. */
VNI_EXPORT VniRef VNI_CDECL testlib_eval(VniEnv* env, const char* text) {
  return env->functions->eval_string(env, text, (int32_t)strlen(text));
}

/* Misbehaving on purpose: the first call keeps the reference it returns, later calls
 * return that kept reference, whose frame was dropped when the first call returned. */
VNI_EXPORT VniRef VNI_CDECL testlib_stale(VniEnv* env) {
  static VniRef kept;
  if (!kept) kept = env->functions->new_integer(env, 5);
  return kept;
}

/* Misbehaving on purpose: returns a reference it has just deleted. */
VNI_EXPORT VniRef VNI_CDECL testlib_deleted(VniEnv* env) {
  VniRef r = env->functions->new_integer(env, 6);
  env->functions->delete_local_ref(env, r);
  return r;
}

/* Misbehaving on purpose: keeps the argument reference of its first call and, in every
 * later call, reads the integer through that kept (dead) reference. */
VNI_EXPORT VniRef VNI_CDECL testlib_keep_argument(VniEnv* env, VniRef argument) {
  static VniRef kept;
  if (!kept) {
    kept = argument;
    return env->functions->new_integer(env, 0);
  }
  return env->functions->new_integer(env, env->functions->get_integer(env, kept));
}
