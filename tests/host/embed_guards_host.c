/* A host that hands the entry points what they must refuse: null pointers, a second
 * interpreter while one exists, and directories where files are expected. Each refusal
 * is -1 (or an error left pending), never a crash, and leaves the interpreter working. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorn.h"

static int failures = 0;
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                                \
    }                                                                            \
  } while (0)

static char* VNI_CDECL no_lines(void* data, const char* prompt) {
  (void)data, (void)prompt;
  return NULL;
}

/* The value of (+ 1 2) in the context: 3 while the interpreter is sound. */
static int three(VniEnv* env) {
  const VniFunctions* f = env->functions;
  VniRef r = f->eval_string(env, "(+ 1 2)", 7);
  int32_t n = r ? f->get_integer(env, r) : -1;
  f->exception_clear(env);
  return n == 3;
}

/* The pending condition's printed form (empty when none is pending), which is cleared. */
static void pending_text(VniEnv* env, char* out, size_t size) {
  const VniFunctions* f = env->functions;
  out[0] = 0;
  VniRef condition = f->exception_occurred(env);
  if (!condition) return;
  f->exception_clear(env);
  VniRef stream = f->call_function(env, f->get_function(env, "create-string-output-stream"), NULL);
  f->call_function(env, f->get_function(env, "format"), stream, f->new_string(env, "~A"), condition, NULL);
  VniRef text = f->call_function(env, f->get_function(env, "get-output-stream-string"), stream);
  const char* chars = text ? f->get_string_chars(env, text) : NULL;
  if (chars) snprintf(out, size, "%s", chars);
  f->exception_clear(env);
}

int main(void) {
  VniInitArgs args;
  CHECK(set_default_vni_init_args(NULL) == -1);
  CHECK(set_default_vni_init_args(&args) == 0);

  /* Missing output pointers. */
  VornVm* vm = NULL;
  VniEnv* env = NULL;
  CHECK(create_vni(NULL, &env, &args) == -1);
  CHECK(create_vni(&vm, NULL, &args) == -1);
  CHECK(vm == NULL && env == NULL);

  CHECK(create_vni(&vm, &env, &args) == 0);
  if (!vm || !env) return 1;
  CHECK(three(env));

  /* A second interpreter while the first exists: refused, and the first stays intact
   * (a second build used to reset the shared start-up objects under it). */
  VornVm* vm2 = (VornVm*)0x1;
  VniEnv* env2 = (VniEnv*)0x2;
  CHECK(create_vni(&vm2, &env2, &args) == -1);
  CHECK(vm2 == (VornVm*)0x1 && env2 == (VniEnv*)0x2);
  CHECK(create_vni(&vm, &env, NULL) == -1);
  CHECK(three(env));

  /* Null arguments of the run entry points. */
  CHECK(vorn_interpreter_file(env, NULL) == -1);
  CHECK(vorn_interpreter_file(NULL, "x.lsp") == -1);
  CHECK(vorn_interpreter_line_loop(env, NULL, NULL) == -1);
  CHECK(vorn_interpreter_line_loop(NULL, no_lines, NULL) == -1);
  CHECK(vorn_interpreter_top_loop(NULL) == -1);
  CHECK(vorn_print_pending(NULL, NULL) == -1);
  CHECK(vorn_interpreter_line_loop(env, no_lines, NULL) == 0);
  CHECK(three(env));

  /* Directories are not files: running one, loading one, or running standard input
   * when it is one all fail with cannot-open-file and the system's reason. */
  char dir[] = "/tmp/vorn-guards-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char text[1024];
  CHECK(vorn_interpreter_file(env, dir) != 0);
  pending_text(env, text, sizeof text);
  CHECK(strstr(text, "cannot-open-file") != NULL && strstr(text, "reason Is a directory") != NULL);
  CHECK(env->functions->load_file(env, dir) == -1);
  pending_text(env, text, sizeof text);
  CHECK(strstr(text, "cannot-open-file") != NULL && strstr(text, "reason Is a directory") != NULL);
  int saved_stdin = dup(0);
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
  CHECK(saved_stdin >= 0 && dir_fd >= 0);
  if (saved_stdin >= 0 && dir_fd >= 0) {
    dup2(dir_fd, 0);
    close(dir_fd);
    CHECK(vorn_interpreter_file(env, "/dev/stdin") != 0);
    pending_text(env, text, sizeof text);
    CHECK(strstr(text, "reason Is a directory") != NULL);
    dup2(saved_stdin, 0);
    close(saved_stdin);
  }
  rmdir(dir);
  CHECK(three(env));

  /* Once the first is destroyed, a new interpreter can be made and works. */
  CHECK(vm->operations->destroy_vm(vm) == 0);
  CHECK(create_vni(&vm2, &env2, &args) == 0);
  if (vm2 && vm2 != (VornVm*)0x1) {
    CHECK(three(env2));
    CHECK(vm2->operations->destroy_vm(vm2) == 0);
  }
  if (failures) return 1;
  puts("embed guards host: ok");
  return 0;
}
