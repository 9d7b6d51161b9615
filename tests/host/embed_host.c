/* A host written in C against vorn.h alone: it creates an interpreter, attaches and
 * detaches contexts from this thread and from others, and destroys the interpreter. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vorn.h"

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

static VornVm* vm;

static void* attach_from_thread(void* arg) {
  (void)arg;
  VniEnv* env = vm->operations->attach_context(vm);
  CHECK(env != NULL);
  if (env) {
    CHECK(env->functions != NULL);
    vm->operations->detach_context(vm, env);
  }
  return NULL;
}

int main(void) {
  /* The four entry points are exported under their plain names. */
  const char* exports[] = {"create_vni", "set_default_vni_init_args", "vorn_interpreter_top_loop",
                           "vorn_interpreter_file"};
  for (unsigned i = 0; i < sizeof exports / sizeof exports[0]; ++i)
    CHECK(dlsym(RTLD_DEFAULT, exports[i]) != NULL);

  VniInitArgs args;
  memset(&args, 0x55, sizeof args);
  CHECK(set_default_vni_init_args(&args) == 0);
  CHECK(args.argument_count == 0 && args.argument_vector == NULL && args.environment_block == NULL);
  CHECK(args.initial_stack_size == 8192 && args.max_stack_size == VORN_DEFAULT_MAX_STACK_SIZE);

  VniEnv* env = NULL;
  CHECK(create_vni(&vm, &env, &args) == 0);
  CHECK(vm != NULL && env != NULL && vm->operations != NULL);

  /* Three contexts; detaching the middle one leaves the others usable. */
  VniEnv* a = vm->operations->attach_context(vm);
  VniEnv* b = vm->operations->attach_context(vm);
  VniEnv* c = vm->operations->attach_context(vm);
  CHECK(a && b && c && a != b && b != c);
  vm->operations->detach_context(vm, b);
  vm->operations->detach_context(vm, env); /* the main context: no effect */
  vm->operations->detach_context(vm, a);
  vm->operations->detach_context(vm, c);

  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, attach_from_thread, NULL);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);

  CHECK(vm->operations->destroy_vm(vm) == 0);
  if (failures) return 1;
  puts("embed host: ok");
  return 0;
}
