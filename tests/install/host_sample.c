/* A host built against the installed vorn: links a procedure of a native library with
 * deflink and calls it. usage: host LIBRARY */
#include <stdio.h>
#include <string.h>
#include <vorn.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  VniInitArgs args;
  set_default_vni_init_args(&args);
  VornVm* vm;
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) return 1;
  char program[1024];
  snprintf(program, sizeof program, "(deflink twice ((n <integer>)) \"%s\" \"twice\") (twice 21)", argv[1]);
  VniRef result = env->functions->eval_string(env, program, (int32_t)strlen(program));
  int status = 1;
  if (result && env->functions->get_integer(env, result) == 42) {
    puts("installed host: ok");
    status = 0;
  } else {
    vorn_print_pending(env, "host");
  }
  vm->operations->destroy_vm(vm);
  return status;
}
