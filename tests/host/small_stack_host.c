/* A host thread with a 256 KB stack runs Lisp: recursion deep enough to use up that
 * stack, directly or through mapcar and funcall, or in compiling a deeply nested form,
 * ends in stack-overflow (a condition of class <storage-exhausted>, not a crash), after
 * which the context still works; tail calls take no stack, so a long tail-recursive
 * loop runs there too. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "vorn.h"

static VornVm* vm;
static int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static VniRef eval(VniEnv* env, const char* text) {
  return env->functions->eval_string(env, text, (int32_t)strlen(text));
}

/* The form fails with a pending condition of class <storage-exhausted>; clears it. */
static int overflows(VniEnv* env, const char* text) {
  const VniFunctions* f = env->functions;
  VniRef result = eval(env, text);
  VniRef pending = f->exception_occurred(env);
  if (result || !pending) return 0;
  f->exception_clear(env);
  VniRef is = f->is_instance_of(env, "<storage-exhausted>", pending);
  return is != NULL && f->exception_occurred(env) == NULL;
}

static int integer_of(VniEnv* env, const char* text, int32_t* out) {
  VniRef result = eval(env, text);
  if (!result || env->functions->exception_occurred(env)) return 0;
  *out = env->functions->get_integer(env, result);
  return 1;
}

/* Regression: compiling a form nested a thousand deep (made by a macro, so the reader's
 * guard never saw it) overflowed a small machine stack inside the compiler. Reading and
 * compiling deeply nested forms now give a value or stack-overflow, never a crash. */
static void compiling_deep_nesting_crashed_on_a_small_stack(VniEnv* env) {
  static char nested[16 * 1000 + 16];
  char* w = nested;
  for (int i = 0; i < 999; ++i) w += sprintf(w, "(if nil 1 ");
  w += sprintf(w, "7");
  for (int i = 0; i < 999; ++i) *w++ = ')';
  *w = 0;
  CHECK(eval(env, "(defmacro deep-if (n) (let ((f 7)) (for ((i 0 (+ i 1))) ((= i n) f)"
                  " (setq f (list 'if nil 1 (list 'let '((x 1)) '(lambda () x) f))))))") != NULL);
  const char* forms[] = {nested, "(deep-if 999)"};
  for (int k = 0; k < 2; ++k) {
    VniRef r = eval(env, forms[k]);
    if (r) {
      CHECK(env->functions->get_integer(env, r) == 7);
    } else {
      CHECK(overflows(env, forms[k]));
    }
  }
  int32_t v = 0;
  CHECK(integer_of(env, "(deep-if 10)", &v) && v == 7);
}

static void* on_small_stack(void* arg) {
  (void)arg;
  VniEnv* env = vm->operations->attach_context(vm);
  if (!env) {
    ++failures;
    return NULL;
  }
  CHECK(eval(env, "(defun deep (n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))") != NULL);
  CHECK(eval(env, "(defun deep-map (n) (if (= n 0) 0 (+ 1 (car (mapcar #'deep-map (list (- n 1)))))))") != NULL);
  CHECK(eval(env, "(defun loop (n) (if (= n 0) 'done (funcall #'loop (- n 1))))") != NULL);
  int32_t v = 0;
  CHECK(overflows(env, "(deep 1000000)"));
  CHECK(integer_of(env, "(deep 100)", &v) && v == 100);
  CHECK(overflows(env, "(deep-map 1000000)"));
  CHECK(overflows(env, "(funcall (lambda (n) (deep n)) 1000000)"));
  CHECK(integer_of(env, "(deep-map 50)", &v) && v == 50);
  compiling_deep_nesting_crashed_on_a_small_stack(env);
  VniRef done = eval(env, "(loop 1000000)");
  CHECK(done != NULL && strcmp(env->functions->get_symbol_name(env, done), "done") == 0);
  vm->operations->detach_context(vm, env);
  return NULL;
}

int main(void) {
  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, on_small_stack, NULL) != 0) {
    fputs("pthread_create failed\n", stderr);
    return 1;
  }
  pthread_join(thread, NULL);
  pthread_attr_destroy(&attr);
  /* The main thread's larger stack holds what the small one could not. */
  int32_t v = 0;
  CHECK(eval(main_env, "(defun deep (n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))") != NULL);
  CHECK(integer_of(main_env, "(deep 20000)", &v) && v == 20000);
  vm->operations->destroy_vm(vm);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
