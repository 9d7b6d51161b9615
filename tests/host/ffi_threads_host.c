/* Four host threads, each with a context of its own, run allocation-heavy Lisp code and
 * a linked native procedure through eval_string at the same time; collections started by
 * any of them must stop and mark all of them, and every result must be right. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn.h"

enum { THREADS = 4 };

static VornVm* vm;
static int rounds = 40;
static int length = 2500; /* enough for every context to fill its first heap segment */
static int failures[THREADS];

static void* worker(void* arg) {
  int id = (int)(intptr_t)arg;
  VniEnv* env = vm->operations->attach_context(vm);
  if (env == 0) {
    failures[id] = -1;
    return 0;
  }
  const VniFunctions* f = env->functions;
  char text[256];
  for (int round = 0; round < rounds; ++round) {
    int n = id * 100 + round;
    snprintf(text, sizeof text,
             "(let ((s 0)) (for ((l (create-list %d %d) (cdr l))) ((null l) (bit-and s 1048575))"
             " (setq s (+ s (car l)))))",
             length, n);
    VniRef r = f->eval_string(env, text, (int32_t)strlen(text));
    VniRef e = f->exception_occurred(env);
    if (e != 0 || f->get_integer(env, r) != ((length * n) & 1048575)) ++failures[id];
    if (e != 0) {
      f->exception_clear(env);
      f->delete_local_ref(env, e);
    }
    /* References a host thread makes outside any native call live until deleted. */
    f->delete_local_ref(env, r);
  }
  vm->operations->detach_context(vm, env);
  return 0;
}

int main(void) {
  VniInitArgs args;
  VniEnv* env;
  set_default_vni_init_args(&args);
  if (create_vni(&vm, &env, &args) != 0) return 1;
  const char* stress = getenv("VORN_GC_STRESS");
  if (stress && strcmp(stress, "1") == 0) { /* every allocation collects */
    rounds = 3;
    length = 300;
  }
  const char* link = "(deflink bit-and :public (a b) \"libvorn.so\" \"bit_and\")";
  if (env->functions->eval_string(env, link, (int32_t)strlen(link)) == 0) {
    fprintf(stderr, "FAILED: deflink\n");
    return 1;
  }
  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; ++i) pthread_create(&threads[i], 0, worker, (void*)(intptr_t)i);
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], 0);
  int total = 0;
  for (int i = 0; i < THREADS; ++i) {
    if (failures[i]) fprintf(stderr, "FAILED: thread %d: %d wrong results\n", i, failures[i]);
    total += failures[i] != 0;
  }
  vm->operations->destroy_vm(vm);
  if (total == 0) printf("ok\n");
  return total != 0;
}
