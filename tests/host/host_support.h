/* What the threaded C hosts share: making the interpreter, evaluating one program
 * several times in a context, counting the answers that are not the expected integer,
 * and running the workers that do so. */
#ifndef VORN_TESTS_HOST_SUPPORT_H
#define VORN_TESTS_HOST_SUPPORT_H

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vorn.h"

/* The interpreter with default arguments; its main context in *main_env. Reports and
 * returns NULL when it cannot be made. */
static inline VornVm* create_default_vm(VniEnv** main_env) {
  VniInitArgs args;
  set_default_vni_init_args(&args);
  VornVm* made;
  if (create_vni(&made, main_env, &args) != 0) {
    fputs("create_vni failed\n", stderr);
    return NULL;
  }
  return made;
}

/* Evaluates program `rounds` times in env; how many results were not `expected`. A
 * pending condition is cleared so that the next round starts clean. */
static inline int wrong_results(VniEnv* env, const char* program, long expected, int rounds) {
  const VniFunctions* f = env->functions;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    VniRef result = f->eval_string(env, program, (int32_t)strlen(program));
    if (!result || f->get_integer(env, result) != expected) {
      VniRef pending = f->exception_occurred(env);
      if (pending) f->exception_clear(env);
      wrong++;
    }
    if (result) f->delete_local_ref(env, result);
  }
  return wrong;
}

/* wrong_results in a context attached for the calling thread and detached after; -1
 * when no context could be attached. */
static inline int wrong_results_attached(VornVm* vm, const char* program, long expected, int rounds) {
  VniEnv* env = vm->operations->attach_context(vm);
  if (!env) return -1;
  int wrong = wrong_results(env, program, expected, rounds);
  vm->operations->detach_context(vm, env);
  return wrong;
}

/* Runs work(0) .. work(n-1) on n threads (n at most 64) and joins them; each reports in
 * wrong[i] (0 when all went well). Returns how many reported a fault, each named. */
static inline int run_workers(int n, void* (*work)(void*), const int* wrong) {
  pthread_t threads[64];
  for (long i = 0; i < n; ++i) pthread_create(&threads[i], NULL, work, (void*)i);
  for (int i = 0; i < n; ++i) pthread_join(threads[i], NULL);
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    if (wrong[i]) fprintf(stderr, "thread %d: %d wrong results\n", i, wrong[i]);
    failures += wrong[i] != 0;
  }
  return failures;
}

#endif
