/* A host with four threads, each attaching a context of one interpreter and rebinding
 * the same dynamic variable deep in a recursion while it allocates, and binding names
 * of its own for the first time at the same moment as the others. Every thread must see
 * only its own bindings, the global value must stay as it was, and collections started
 * by any thread must keep every context's bindings. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "vorn.h"

enum { THREADS = 4, ROUNDS = 8, NAMES = 24, DEPTH = 120 };

static VornVm* vm;
static int wrong[THREADS];

static void* work(void* arg) {
  int id = (int)(long)arg;
  char program[4096];
  int at = snprintf(program, sizeof program,
                    "(defun walk%d (n acc) (if (= n 0) (list (dynamic *shared*) acc)"
                    " (dynamic-let ((*shared* (+ (dynamic *shared*) 1))) (walk%d (- n 1) (cons (create-vector 40 n) acc)))))"
                    "(+ (dynamic-let ((*shared* %d)) (car (walk%d %d nil)))",
                    id, id, id * 1000, id, DEPTH);
  /* Names only this thread binds, nested, read at the innermost level: sum 0..NAMES-1. */
  for (int k = 0; k < NAMES; ++k) at += snprintf(program + at, sizeof program - at, " (dynamic-let ((*t%d-%d* %d))", id, k, k);
  at += snprintf(program + at, sizeof program - at, " (+");
  for (int k = 0; k < NAMES; ++k) at += snprintf(program + at, sizeof program - at, " (dynamic *t%d-%d*)", id, k);
  at += snprintf(program + at, sizeof program - at, ")");
  for (int k = 0; k < NAMES; ++k) at += snprintf(program + at, sizeof program - at, ")");
  snprintf(program + at, sizeof program - at, " (dynamic *shared*))");
  long expected = id * 1000L + DEPTH + NAMES * (NAMES - 1) / 2 + 7;
  wrong[id] = wrong_results_attached(vm, program, expected, ROUNDS);
  return NULL;
}

int main(void) {
  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  const VniFunctions* f = main_env->functions;
  const char* define = "(defdynamic *shared* 7)";
  if (!f->eval_string(main_env, define, (int32_t)strlen(define))) {
    fputs("defdynamic failed\n", stderr);
    return 1;
  }
  int failures = run_workers(THREADS, work, wrong);
  VniRef global = f->get_dynamic(main_env, "*shared*");
  if (!global || f->get_integer(main_env, global) != 7) {
    fputs("the global value changed\n", stderr);
    failures++;
  }
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  puts("dynamic threads host: ok");
  return 0;
}
