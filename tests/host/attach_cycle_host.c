/* A host that attaches and detaches contexts in a loop, from this thread and from two
 * others at once, now and then running code that leaves objects reachable only from the
 * shared tables: the address space must stay within a fixed bound however many cycles
 * run (VORN_ATTACH_CYCLES, 100000 by default), and what the detached contexts left in
 * global variables must stay intact. */
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "vorn.h"

#ifdef __SANITIZE_ADDRESS__
/* AddressSanitizer keeps freed memory mapped in a quarantine of up to hundreds of
 * megabytes, which would hide what this host measures; a small one still catches uses
 * after free. */
const char* __asan_default_options(void) { return "quarantine_size_mb=4"; }
#endif

static VornVm* vm;
static int failures = 0;
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;

static void fail(const char* what, long cycle) {
  pthread_mutex_lock(&failures_lock);
  if (failures++ < 10) fprintf(stderr, "attach cycle %ld: %s\n", cycle, what);
  pthread_mutex_unlock(&failures_lock);
}

/* Bytes of address space mapped by the process. */
static long mapped_bytes(void) {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f || fscanf(f, "%ld", &pages) != 1) pages = -1;
  if (f) fclose(f);
  return pages * 4096;
}

/* Evaluates program in env and returns its integer value, or -1 after a failure. */
static long eval_integer(VniEnv* env, const char* program) {
  const VniFunctions* f = env->functions;
  VniRef result = f->eval_string(env, program, (int32_t)strlen(program));
  long value = -1;
  if (result) {
    value = f->get_integer(env, result);
    f->delete_local_ref(env, result);
  } else if (f->exception_occurred(env)) {
    f->exception_clear(env);
  }
  return value;
}

/* One attach and detach; every `every` cycles the context also defines a global that
 * holds a fresh list and string, and checks the one defined by an earlier context. */
static void cycle(long i, int tag, long every) {
  VniEnv* env = vm->operations->attach_context(vm);
  if (!env) {
    fail("attach_context returned null", i);
    return;
  }
  if (i % every == 0) {
    char program[400];
    long n = i / every;
    snprintf(program, sizeof program,
             "(progn (defglobal *kept-%d-%ld* (list %ld (create-string 100 #\\k) \"text-%d-%ld\"))"
             " (if (= %ld 0) 0 (car *kept-%d-%ld*)))",
             tag, n, n, tag, n, n, tag, n - 1);
    if (eval_integer(env, program) != (n == 0 ? 0 : n - 1)) fail("a global left by a detached context was lost", i);
  }
  vm->operations->detach_context(vm, env);
}

struct Runner {
  int tag;
  long cycles, every;
};

static void* run_cycles(void* arg) {
  struct Runner* r = arg;
  for (long i = 0; i < r->cycles; ++i) cycle(i, r->tag, r->every);
  return NULL;
}

int main(void) {
  /* The C library gives a thread that meets a busy allocator an arena of its own, which
     reserves 64 MB of address space on 64-bit systems: one arena keeps the measure about
     what vorn maps. */
  mallopt(M_ARENA_MAX, 1);
  const char* text = getenv("VORN_ATTACH_CYCLES");
  long cycles = text ? atol(text) : 100000;
  if (cycles < 2000) cycles = 2000;
  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  /* Warm up (thread stacks stay cached once made), then measure: the rest of the
   * cycles may not grow the address space by more than a few segments, far less than
   * one context per cycle. */
  struct Runner warm = {0, 1000, 250};
  run_cycles(&warm);
  pthread_t threads[2];
  struct Runner warm_pair[2] = {{4, 500, 250}, {5, 500, 250}};
  for (int t = 0; t < 2; ++t) pthread_create(&threads[t], NULL, run_cycles, &warm_pair[t]);
  for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
  long before = mapped_bytes();
  struct Runner solo = {1, cycles, 1000};
  run_cycles(&solo);
  struct Runner pair[2] = {{2, cycles / 10, 500}, {3, cycles / 10, 500}};
  for (int t = 0; t < 2; ++t) pthread_create(&threads[t], NULL, run_cycles, &pair[t]);
  for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
  long grown = mapped_bytes() - before;
  if (grown > 16L << 20) {
    fprintf(stderr, "address space grew by %ld KB over %ld cycles\n", grown >> 10, cycles + cycles / 5);
    failures++;
  }
  /* The main context sees the globals of every context. */
  if (eval_integer(main_env, "(car *kept-1-0*)") != 0) fail("first global lost", 0);
  char program[100];
  snprintf(program, sizeof program, "(length (elt *kept-2-%ld* 1))", (cycles / 10 - 1) / 500);
  if (eval_integer(main_env, program) != 100) fail("a thread's last global lost", 0);
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  puts("attach cycle host: ok");
  return 0;
}
