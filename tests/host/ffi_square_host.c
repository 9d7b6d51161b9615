/* square_host.c: gcc square_host.c -o square_host $(pkg-config --cflags --libs vorn) */
#include <stdio.h>
#include <string.h>

#include "vorn.h"

int main(void) {
  VniInitArgs args;
  VornVm* vm;
  VniEnv* env;
  set_default_vni_init_args(&args);
  if (create_vni(&vm, &env, &args) != 0) return 1;
  const VniFunctions* f = env->functions;
  const char* text = "(deflink square ((x <integer>)) \"libsquare.so\" \"square\") (square 12)";
  VniRef result = f->eval_string(env, text, (int32_t)strlen(text));
  int32_t value = f->get_integer(env, result); /* 0 when an error is pending */
  if (f->exception_occurred(env)) fprintf(stderr, "the evaluation failed\n");
  printf("%d\n", value);
  vm->operations->destroy_vm(vm);
  return value == 144 ? 0 : 1;
}
