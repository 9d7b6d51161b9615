/* A host with four threads, each attaching a context of one interpreter and running
 * allocation-heavy code through eval_string at the same time, so that collections
 * started by any of them stop and mark all of them. Every thread must get its own
 * right answer, and every context must detach cleanly. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "vorn.h"

enum { THREADS = 4, ROUNDS = 30 };

static VornVm* vm;
static int wrong[THREADS];

static void* work(void* arg) {
  int id = (int)(long)arg;
  char program[512];
  /* Builds and sums a fresh list of 2000 numbers, then a vector of lists. */
  snprintf(program, sizeof program,
           "(defun build%d (n acc) (if (= n 0) acc (build%d (- n 1) (cons (+ n %d) acc))))"
           "(defun total%d (l s) (if (null l) s (total%d (cdr l) (+ s (car l)))))"
           "(let ((v (create-vector 50 nil)))"
           "  (for ((i 0 (+ i 1))) ((= i 50)) (set-elt (build%d 40 nil) v i))"
           "  (total%d (build%d 2000 nil) 0))",
           id, id, id, id, id, id, id, id);
  long expected = 2000L * 2001 / 2 + 2000L * id;
  wrong[id] = wrong_results_attached(vm, program, expected, ROUNDS);
  return NULL;
}

int main(void) {
  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  int failures = run_workers(THREADS, work, wrong);
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  puts("threads host: ok");
  return 0;
}
