/* The fuzz driver's embedding host: evaluates one file's text with eval_string through
 * vorn.h alone, prints the value (or the pending condition, on standard error), then
 * checks that the interpreter still evaluates a fresh form after whatever the text did.
 * usage: fuzz_eval_host FILE
 * Exit status: 0 value, 1 condition pending, 3 interpreter unusable afterwards, 2 setup. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn.h"

static char* read_whole_file(const char* path, long* length) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char* text = NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    long n = ftell(f);
    if (n >= 0 && fseek(f, 0, SEEK_SET) == 0 && (text = malloc((size_t)n + 1)) != NULL) {
      if (fread(text, 1, (size_t)n, f) != (size_t)n) {
        free(text);
        text = NULL;
      } else {
        text[n] = 0;
        *length = n;
      }
    }
  }
  fclose(f);
  return text;
}

/* Writes value with ~S on standard output; 0, or -1 when that itself failed. */
static int print_value(VniEnv* env, VniRef value) {
  const VniFunctions* f = env->functions;
  VniRef format = f->get_function(env, "format");
  VniRef output = f->call_function(env, f->get_function(env, "standard-output"), NULL);
  VniRef control = f->new_string(env, "~S~%");
  if (!format || !output || !control) return -1;
  f->call_function(env, format, output, control, value, NULL);
  return f->exception_occurred(env) ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: fuzz_eval_host FILE\n", stderr);
    return 2;
  }
  long length = 0;
  char* text = read_whole_file(argv[1], &length);
  if (!text) {
    fprintf(stderr, "fuzz_eval_host: cannot read %s\n", argv[1]);
    return 2;
  }
  VniInitArgs args;
  set_default_vni_init_args(&args);
  VornVm* vm;
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) {
    fputs("fuzz_eval_host: cannot create the interpreter\n", stderr);
    return 2;
  }
  const VniFunctions* f = env->functions;
  int status = 0;
  VniRef value = f->eval_string(env, text, (int32_t)length);
  if (value && print_value(env, value) != 0) status = 1;
  if (f->exception_occurred(env)) {
    fflush(stdout);
    vorn_print_pending(env, "eval_string");
    f->exception_clear(env);
    status = 1;
  }
  /* Whatever the text did, the context must still evaluate a fresh form. */
  static const char probe[] = "(quote vorn-fuzz-alive)";
  VniRef alive = f->eval_string(env, probe, (int32_t)strlen(probe));
  const char* name = alive ? f->get_symbol_name(env, alive) : NULL;
  if (!name || strcmp(name, "vorn-fuzz-alive") != 0 || f->exception_occurred(env)) {
    fflush(stdout);
    fputs("fuzz_eval_host: the interpreter no longer evaluates after the text\n", stderr);
    if (f->exception_occurred(env)) vorn_print_pending(env, "probe");
    status = 3;
  }
  fflush(stdout);
  vm->operations->destroy_vm(vm);
  free(text);
  return status;
}
