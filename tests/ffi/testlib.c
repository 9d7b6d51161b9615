/* Native procedures the foreign-interface tests link with deflink: the extremes of the
 * parameter count, every argument conversion, and procedures that misbehave on purpose.
 * Built for i386 against the public header only, as any native library would be. */
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include "vorn.h"

/* What the last call of a recording procedure received, for the unit tests to read. */
VNI_EXPORT uint32_t testlib_words[20];
VNI_EXPORT int32_t testlib_calls;
VNI_EXPORT int32_t testlib_destroyed;
VNI_EXPORT VniEnv* testlib_env;

static void record(VniEnv* env, const uint32_t* words, int n) {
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

/* Twenty integer parameters; the result weighs each by its position, so any change of
 * order shows: sum of (k + 1) * w[k]. */
VNI_EXPORT VniRef VNI_CDECL testlib_twenty(VniEnv* env, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                           uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                           uint32_t a9, uint32_t a10, uint32_t a11, uint32_t a12, uint32_t a13,
                                           uint32_t a14, uint32_t a15, uint32_t a16, uint32_t a17, uint32_t a18,
                                           uint32_t a19) {
  uint32_t w[20] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19};
  uint32_t sum = 0;
  for (int k = 0; k < 20; ++k) sum += (uint32_t)(k + 1) * w[k];
  record(env, w, 20);
  return env->functions->new_integer(env, (int32_t)sum);
}

/* The same, for a :void link: records and returns a reference that must be ignored. */
VNI_EXPORT VniRef VNI_CDECL testlib_twenty_void(VniEnv* env, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                                uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                                uint32_t a9, uint32_t a10, uint32_t a11, uint32_t a12,
                                                uint32_t a13, uint32_t a14, uint32_t a15, uint32_t a16,
                                                uint32_t a17, uint32_t a18, uint32_t a19) {
  uint32_t w[20] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19};
  record(env, w, 20);
  return env->functions->new_integer(env, 99);
}

/* Two words, recorded; returns the first as an integer. */
VNI_EXPORT VniRef VNI_CDECL testlib_two_words(VniEnv* env, uint32_t a, uint32_t b) {
  uint32_t w[2] = {a, b};
  record(env, w, 2);
  return env->functions->new_integer(env, (int32_t)a);
}

/* Five words, recorded (a conversion failure must keep this from running). */
VNI_EXPORT VniRef VNI_CDECL testlib_five(VniEnv* env, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  uint32_t w[5] = {a, b, c, d, e};
  record(env, w, 5);
  return 0;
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
