/* A host built against the installed vorn with pkg-config alone: links procedures of a
 * native library with deflink and calls them, then runs allocation-heavy code that calls
 * them in four threads at once, and destroys the interpreter. usage: host LIBRARY
 * With VORN_GC_STRESS=1 (a collection at every allocation) the runs are shorter. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorn.h>

enum { THREADS = 4 };

static int rounds = 20, length = 3000;
static VornVm* vm;
static int wrong[THREADS];

/* Evaluates the text; 1 when the result is not the integer expected (reported). */
static int check(VniEnv* env, const char* label, const char* text, int32_t expected) {
  const VniFunctions* f = env->functions;
  VniRef result = f->eval_string(env, text, (int32_t)strlen(text));
  int32_t value = result ? f->get_integer(env, result) : 0;
  if (f->exception_occurred(env)) {
    vorn_print_pending(env, label);
    f->exception_clear(env);
    return 1;
  }
  if (value != expected) {
    fprintf(stderr, "%s: %d, expected %d\n", label, value, expected);
    return 1;
  }
  return 0;
}

/* Evaluates the text for its effect; 1 when it failed (reported). */
static int run(VniEnv* env, const char* label, const char* text) {
  const VniFunctions* f = env->functions;
  f->eval_string(env, text, (int32_t)strlen(text));
  if (!f->exception_occurred(env)) return 0;
  vorn_print_pending(env, label);
  f->exception_clear(env);
  return 1;
}

static void* work(void* arg) {
  int id = (int)(intptr_t)arg;
  VniEnv* env = vm->operations->attach_context(vm);
  if (!env) {
    wrong[id] = 1;
    return NULL;
  }
  char program[512];
  /* A fresh list per round, each element through the native library. */
  snprintf(program, sizeof program,
           "(let ((l nil) (s 0))"
           "  (for ((i 0 (+ i 1))) ((= i %d)) (setq l (cons (twice (+ i %d)) l)))"
           "  (for ((x l (cdr x))) ((null x) s) (setq s (+ s (car x)))))",
           length, id);
  int32_t expected = 2 * ((length - 1) * length / 2 + length * id);
  for (int round = 0; round < rounds && !wrong[id]; ++round) wrong[id] = check(env, "thread", program, expected);
  vm->operations->detach_context(vm, env);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* stress = getenv("VORN_GC_STRESS");
  int garbage = 70000;
  if (stress && strcmp(stress, "1") == 0) rounds = 1, length = 200, garbage = 50;
  VniInitArgs args;
  set_default_vni_init_args(&args);
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) return 1;
  char program[2048];
  snprintf(program, sizeof program,
           "(deflink twice ((n <integer>)) \"%1$s\" \"twice\")"
           "(deflink mixed ((i0 <integer>) (f0 <float>) (s0 <string>) r0 (i1 <integer>) (f1 <float>)"
           "  (s1 <string>) r1 (i2 <integer>) (f2 <float>) (s2 <string>) r2 (i3 <integer>) (f3 <float>)"
           "  (s3 <string>) r3 (i4 <integer>) (f4 <float>) (s4 <string>) r4) \"%1$s\" \"mixed\")"
           "(deflink cosine ((x <float>)) \"%1$s\" \"cosine\")"
           "(deflink call-back (fn x) \"%1$s\" \"call_back\")"
           "(defclass counter () () (:metaclass <foreign-class>))"
           "(deflink make-counter ((n <integer>)) \"%1$s\" \"make_counter\")"
           "(deflink counter-value ((c counter)) \"%1$s\" \"counter_value\")"
           "(deflink freed-counters () \"%1$s\" \"freed_counters\")",
           argv[1]);
  int failures = run(env, "deflink", program);
  failures += check(env, "twice", "(twice 21)", 42);
  /* 1*-3 + 2*1 + 3*1 + 4*10, then 5*4 + 6*3 + 7*2 + 8*20, ... (see native_sample.c). */
  failures += check(env, "mixed",
                    "(mixed -3 0.5 \"a\" 10  4 1.5 \"bc\" 20  -5 2.5 \"def\" 30"
                    "       6 3.5 \"ghij\" -40  2147483 -0.5 \"\" 50)",
                    (1 * -3 + 2 * 1 + 3 * 1 + 4 * 10) + (5 * 4 + 6 * 3 + 7 * 2 + 8 * 20) +
                        (9 * -5 + 10 * 5 + 11 * 3 + 12 * 30) + (13 * 6 + 14 * 7 + 15 * 4 + 16 * -40) +
                        (17 * 2147483 + 18 * -1 + 19 * 0 + 20 * 50));
  failures += check(env, "cosine", "(if (< (abs (- (cosine 1.0) 0.5403023)) 0.000001) 1 0)", 1);
  failures += check(env, "call-back", "(call-back (lambda (x) (* x 3)) 14)", 42);
  failures += check(env, "counter", "(counter-value (make-counter 17))", 17);
  /* Counters nothing keeps, then garbage enough for a collection: destructors have run. */
  snprintf(program, sizeof program,
           "(progn (for ((i 0 (+ i 1))) ((= i 100)) (make-counter i))"
           "       (for ((i 0 (+ i 1))) ((= i %d)) (cons i i))"
           "       (if (> (freed-counters) 0) 1 0))",
           garbage);
  failures += check(env, "destructor", program, 1);

  pthread_t threads[THREADS];
  for (intptr_t i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, work, (void*)i);
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
  for (int i = 0; i < THREADS; ++i) failures += wrong[i];
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  puts("installed host: ok");
  return 0;
}
