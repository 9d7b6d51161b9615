/* A host with four threads, each attaching a context of one interpreter: every thread
 * defines globals of its own through eval, so the package's bind table and resolution
 * cache grow many times, while it also reads, in compiled code, globals defined before
 * the threads started. Each thread must read every value right, and afterwards every
 * name of every thread must hold its value. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "vorn.h"

enum { THREADS = 4, EARLY = 50 };

/* Fewer names when every allocation collects. */
static int names = 1500;

static VornVm* vm;
static int wrong[THREADS];

static void* work(void* arg) {
  int id = (int)(long)arg;
  char program[1024];
  /* Defines nt<id>-0 .. nt<id>-(names-1) with values i, summing the early globals
   * (0 + 1 + ... + EARLY-1) after each definition; the value is the number of wrong sums. */
  snprintf(program, sizeof program,
           "(let ((bad 0))"
           " (for ((i 0 (+ i 1))) ((= i %d) bad)"
           "  (eval (list 'defglobal (convert (string-append \"nt%d-\" (convert i <string>)) <symbol>) i))"
           "  (if (/= (early-sum) %d) (setq bad (+ bad 1)))))",
           names, id, EARLY * (EARLY - 1) / 2);
  wrong[id] = wrong_results_attached(vm, program, 0, 1);
  return NULL;
}

int main(void) {
  const char* stress = getenv("VORN_GC_STRESS");
  if (stress && *stress && strcmp(stress, "0") != 0) names = 120;
  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  const VniFunctions* f = main_env->functions;
  char define[8192];
  int at = 0;
  for (int i = 0; i < EARLY; ++i) at += snprintf(define + at, sizeof define - at, "(defglobal early%d %d)", i, i);
  at += snprintf(define + at, sizeof define - at, "(defun early-sum () (+");
  for (int i = 0; i < EARLY; ++i) at += snprintf(define + at, sizeof define - at, " early%d", i);
  snprintf(define + at, sizeof define - at, "))");
  if (!f->eval_string(main_env, define, (int32_t)strlen(define))) {
    fputs("definitions failed\n", stderr);
    return 1;
  }
  int failures = run_workers(THREADS, work, wrong);
  /* Every name of every thread holds its value: the sum over all of them. */
  char check[512];
  snprintf(check, sizeof check,
           "(let ((sum 0)) (for ((k 0 (+ k 1))) ((= k %d) sum)"
           " (for ((i 0 (+ i 1))) ((= i %d))"
           "  (setq sum (+ sum (eval (convert (string-append \"nt\" (convert k <string>) \"-\" (convert i <string>)) <symbol>)))))))",
           THREADS, names);
  if (wrong_results(main_env, check, (long)THREADS * names * (names - 1) / 2, 1)) {
    fputs("a name lost its value\n", stderr);
    failures++;
  }
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  puts("name tables host: ok");
  return 0;
}
