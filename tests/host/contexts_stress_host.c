/* A soak host for collections across contexts: the main thread and eight attached
 * threads evaluate allocation-heavy forms through eval_string at the same time
 * (closures made and called through funcall, mapcar, captured variables, rest lists
 * and apply, string building, generic function calls on fresh instances, catch and
 * equal, a global that every thread overwrites, a function that every thread
 * redefines), so that the collections started by any of them stop and mark all of
 * them while the others hold fresh values. Every result is compared with the one the
 * main context computed alone before the threads started.
 *
 * Runs VORN_STRESS_SECONDS seconds (20 by default; 3, with smaller forms, when
 * VORN_GC_STRESS=1 makes every allocation collect). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_support.h"
#include "vorn.h"

enum { THREADS = 8, CONTEXTS = THREADS + 1, FORM_TEXT = 1024 };

/* Defined once, before the threads start. */
static const char* const prelude =
    "(defclass race-shape () ((w :initarg w :reader race-w)))"
    "(defclass race-square (race-shape) ())"
    "(defclass race-rect (race-shape) ((h :initarg h :reader race-h)))"
    "(defgeneric race-area (s))"
    "(defmethod race-area ((s race-square)) (* (race-w s) (race-w s)))"
    "(defmethod race-area ((s race-rect)) (* (race-w s) (race-h s)))"
    "(defmethod race-area :around ((s race-shape)) (+ 1 (call-next-method)))"
    "(defgeneric race-spread (a &rest r))"
    "(defmethod race-spread ((a <integer>) &rest r) (cons a r))"
    "(defglobal *race-shared* nil)"
    "(defun race-f (x &rest r) (cons x r))"
    "(defun race-describe (c) (let ((o (create-string-output-stream))) (format o \"~S\" c)"
    " (get-output-stream-string o)))";

/* Each pattern holds one %d: its loop count. */
static const char* const form_patterns[] = {
    /* A fresh closure per iteration, called through funcall. */
    "(length (let ((l nil)) (for ((i 0 (+ i 1))) ((= i %d) l)"
    " (setq l (cons (funcall (lambda (x) (vector x x)) i) l)))))",
    /* mapcar over a fresh list with fresh closures. */
    "(let ((s 0)) (mapcar (lambda (p) (setq s (+ s (car p))))"
    " (mapcar (lambda (x) (cons x (list x x)))"
    " (let ((l nil)) (for ((i 0 (+ i 1))) ((= i %d) l) (setq l (cons i l)))))) s)",
    /* Closures over captured parameters, called from a list. */
    "(let ((adders (mapcar (lambda (n) (lambda (x) (+ x n))) (list 1 2 3 4 5 6 7 8 9 10))) (s 0))"
    " (for ((i 0 (+ i 1))) ((= i %d) s)"
    " (for ((a adders (cdr a))) ((null a)) (setq s (+ s (funcall (car a) i))))))",
    /* Strings built by appending and through a string output stream. */
    "(let ((s \"\") (o (create-string-output-stream))) (for ((i 0 (+ i 1))) ((= i %d))"
    " (setq s (string-append s (create-string 2 #\\a))) (format o \"~A-~A;\" i s))"
    " (+ (length s) (length (get-output-stream-string o))))",
    /* Generic function calls (with an around method) on fresh instances, and with a rest list. */
    "(let ((s 0)) (for ((i 0 (+ i 1))) ((= i %d) s)"
    " (setq s (+ s (race-area (create (class race-square) 'w i))"
    " (race-area (create (class race-rect) 'w i 'h 2)) (length (race-spread i i (list i)))))))",
    /* A local function with a rest list, called directly and through apply. */
    "(labels ((sum (&rest xs) (if (null xs) 0 (+ (car xs) (apply #'sum (cdr xs))))))"
    " (let ((s 0)) (for ((i 0 (+ i 1))) ((= i %d) s) (setq s (+ s (sum i 1 2 3 4))))))",
    /* catch and throw, equal over fresh structure, vectors, ignore-errors. */
    "(let ((n 0)) (for ((i 0 (+ i 1))) ((= i %d) n)"
    " (setq n (+ n (catch 'k (if (equal (list i (vector i \"x\")) (list i (vector i \"x\")))"
    " (throw 'k (length (create-vector (mod i 50) (list i)))) -1))"
    " (if (ignore-errors (elt (vector 1 2) (mod i 3))) 1 0)))))",
    /* A global that every context overwrites with fresh lists while the others read it. */
    "(let ((s 0)) (for ((i 0 (+ i 1))) ((= i %d) s)"
    " (setq *race-shared* (list i (vector i) (create-string 3 #\\z)))"
    " (setq s (+ s (length *race-shared*)))))",
    /* A function that every context redefines while the others call it. */
    "(defun race-f (x &rest r) (cons x r))"
    "(let ((s 0)) (for ((i 0 (+ i 1))) ((= i %d) s) (setq s (+ s (length (race-f i i (list i)))))))",
};
enum { FORMS = sizeof form_patterns / sizeof form_patterns[0] };

static VornVm* vm;
static char forms[FORMS][FORM_TEXT];
static int32_t expected[FORMS];
static time_t deadline;

struct Tally {
  long evaluations;
  long wrong;
  int attach_failed;
};
static struct Tally tally[CONTEXTS];

/* Prints the pending condition, which stays pending. */
static void describe_pending(VniEnv* env, int id, int form) {
  const VniFunctions* f = env->functions;
  VniRef condition = f->exception_occurred(env);
  if (!condition) return;
  f->exception_clear(env);
  VniRef describe = f->get_function(env, "race-describe");
  VniRef text = describe ? f->call_function(env, describe, condition) : NULL;
  const char* chars = text ? f->get_string_chars(env, text) : NULL;
  fprintf(stderr, "context %d, form %d: %s\n", id, form, chars ? chars : "(a condition that cannot be printed)");
  f->exception_clear(env);
}

/* Evaluates one form; 1 with its integer value in *out, else 0 (the error reported when
 * report is set, and cleared). */
static int evaluate(VniEnv* env, const char* text, int32_t* out, int id, int form, int report) {
  const VniFunctions* f = env->functions;
  VniRef result = f->eval_string(env, text, (int32_t)strlen(text));
  int ok = result != NULL && f->exception_occurred(env) == NULL;
  if (ok) *out = f->get_integer(env, result);
  if (f->exception_occurred(env)) {
    ok = 0;
    if (report) describe_pending(env, id, form);
    f->exception_clear(env);
  }
  if (result) f->delete_local_ref(env, result);
  return ok;
}

static void run_forms(VniEnv* env, int id) {
  for (long round = 0; round == 0 || time(NULL) < deadline; ++round) {
    int k = (int)((round + id) % FORMS);
    int32_t value = 0;
    int report = tally[id].wrong < 5;
    if (!evaluate(env, forms[k], &value, id, k, report) || value != expected[k]) {
      if (report) fprintf(stderr, "context %d, form %d: got %d, expected %d\n", id, k, value, expected[k]);
      tally[id].wrong++;
    }
    tally[id].evaluations++;
  }
}

static void* work(void* arg) {
  int id = (int)(long)arg;
  VniEnv* env = vm->operations->attach_context(vm);
  if (!env) {
    tally[id].attach_failed = 1;
    return NULL;
  }
  run_forms(env, id);
  vm->operations->detach_context(vm, env);
  return NULL;
}

static long env_number(const char* name, long fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  long n = strtol(text, NULL, 10);
  return n > 0 ? n : fallback;
}

int main(void) {
  int gc_stress = getenv("VORN_GC_STRESS") && strcmp(getenv("VORN_GC_STRESS"), "1") == 0;
  long seconds = env_number("VORN_STRESS_SECONDS", gc_stress ? 3 : 20);
  int count = gc_stress ? 30 : 300;

  VniEnv* main_env;
  if (!(vm = create_default_vm(&main_env))) return 1;
  VniRef defined = main_env->functions->eval_string(main_env, prelude, (int32_t)strlen(prelude));
  if (!defined || main_env->functions->exception_occurred(main_env)) {
    fputs("the prelude failed\n", stderr);
    return 1;
  }
  main_env->functions->delete_local_ref(main_env, defined);
  /* The first form loops 1000 times outside GC stress, the others count times. */
  for (int k = 0; k < FORMS; ++k) {
    snprintf(forms[k], sizeof forms[k], form_patterns[k], k == 0 && !gc_stress ? 1000 : count);
    if (!evaluate(main_env, forms[k], &expected[k], 0, k, 1)) {
      fprintf(stderr, "form %d fails alone: %s\n", k, forms[k]);
      return 1;
    }
  }

  deadline = time(NULL) + seconds;
  pthread_t threads[THREADS];
  for (long i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, work, (void*)(i + 1));
  run_forms(main_env, 0);
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);

  long failures = 0, evaluations = 0;
  for (int i = 0; i < CONTEXTS; ++i) {
    if (tally[i].attach_failed) fprintf(stderr, "context %d: attach_context failed\n", i);
    if (tally[i].wrong) fprintf(stderr, "context %d: %ld wrong results\n", i, tally[i].wrong);
    failures += tally[i].wrong + tally[i].attach_failed;
    evaluations += tally[i].evaluations;
  }
  vm->operations->destroy_vm(vm);
  if (failures) return 1;
  printf("contexts stress host: ok, %ld evaluations in %ld s\n", evaluations, seconds);
  return 0;
}
