/* A native library for deflink, built against the installed vorn.h with pkg-config alone
 * (no target flags of its own): each parameter in the C type of its declared class, a
 * callback through the table, a foreign class with a destructor, and a system library of
 * the target (libm). */
#include <math.h>
#include <string.h>
#include <vorn.h>

VniRef twice(VniEnv* env, int32_t n) { return env->functions->new_integer(env, 2 * n); }

/* Twenty parameters: <integer>, <float>, <string>, a reference (to an integer), repeated.
 * The result weighs each value by its position, so a lost or misplaced one shows; floats
 * count twice their value (they are halves), strings their length. */
VniRef mixed(VniEnv* env, int32_t i0, float f0, const char* s0, VniRef r0, int32_t i1, float f1,
             const char* s1, VniRef r1, int32_t i2, float f2, const char* s2, VniRef r2, int32_t i3,
             float f3, const char* s3, VniRef r3, int32_t i4, float f4, const char* s4, VniRef r4) {
  const VniFunctions* f = env->functions;
  int32_t is[5] = {i0, i1, i2, i3, i4};
  float fs[5] = {f0, f1, f2, f3, f4};
  const char* ss[5] = {s0, s1, s2, s3, s4};
  VniRef rs[5] = {r0, r1, r2, r3, r4};
  int32_t total = 0;
  for (int k = 0; k < 5; ++k) {
    int32_t r = f->get_integer(env, rs[k]);
    if (f->exception_occurred(env)) return 0;
    int32_t w = 4 * k;
    total += (w + 1) * is[k] + (w + 2) * (int32_t)(2 * fs[k]) + (w + 3) * (int32_t)strlen(ss[k]) + (w + 4) * r;
  }
  return f->new_integer(env, total);
}

VniRef cosine(VniEnv* env, float x) { return env->functions->new_float(env, cosf(x)); }

/* Calls the Lisp function with the argument. */
VniRef call_back(VniEnv* env, VniRef function, VniRef argument) {
  return env->functions->call_function(env, function, argument);
}

static int32_t counters_freed;
static void free_counter(VniEnv* env, void* pointer) {
  (void)env, (void)pointer;
  ++counters_freed;
}
VniRef make_counter(VniEnv* env, int32_t n) {
  return env->functions->new_foreign_object_of_class(env, (void*)(intptr_t)n, free_counter, "counter");
}
VniRef counter_value(VniEnv* env, void* pointer) { return env->functions->new_integer(env, (int32_t)(intptr_t)pointer); }
VniRef freed_counters(VniEnv* env) { return env->functions->new_integer(env, counters_freed); }
