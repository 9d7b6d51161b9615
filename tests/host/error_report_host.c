/* A host reading the report of a pending error through vorn.h: the message, the
 * backtrace, the buffer's limits, and the printed condition form left unchanged. */
#include <stdio.h>
#include <string.h>

#include "vorn.h"

static int failures = 0;
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "error report host: %s\n", what);
    failures++;
  }
}

static const char program[] =
    "(defun h (x) (car x))\n"
    "(defun g (x) (list (h x)))\n"
    "(g \"five\")\n";

int main(void) {
  VniInitArgs args;
  set_default_vni_init_args(&args);
  VornVm* vm;
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) return 2;
  const VniFunctions* f = env->functions;

  char buffer[4096];
  check(vorn_error_report(env, NULL, buffer, sizeof buffer) == 0, "a report with nothing pending");
  check(vorn_error_report(NULL, NULL, buffer, sizeof buffer) == -1, "a null env");

  f->eval_string(env, program, (int32_t)strlen(program));
  check(f->exception_occurred(env) != NULL, "the program did not fail");
  int length = vorn_error_report(env, "prog", buffer, sizeof buffer);
  const char* want =
      "prog: error: car: \"five\" is not a <cons>\n"
      "  in h\n"
      "backtrace:\n"
      "  0: (h \"five\")\n"
      "  1: (g \"five\")\n";
  check(length == (int)strlen(want) && strcmp(buffer, want) == 0, "the report");
  if (strcmp(buffer, want) != 0) fprintf(stderr, "--- got:\n%s", buffer);

  /* A short buffer gets the start of the report, terminated; the length stays whole. */
  char small[8];
  check(vorn_error_report(env, "prog", small, sizeof small) == length, "the length for a short buffer");
  check(strcmp(small, "prog: e") == 0, "the start of the report in a short buffer");

  /* The condition stays pending, and its printed form is the condition's own. */
  check(f->exception_occurred(env) != NULL, "the report cleared the condition");
  check(vorn_error_report(env, NULL, buffer, sizeof buffer) == length - 6, "a second report without prefix");

  f->exception_clear(env);
  vm->operations->destroy_vm(vm);
  return failures == 0 ? 0 : 1;
}
