/* A host program that drives the interpreter through the native-interface table only:
 * it links a sample procedure, calls it through call_function, reads the results and the
 * pending exceptions, and keeps values with global references across collections. */
#include <stdio.h>
#include <string.h>

#include "vorn.h"

static int failures;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

static VniRef eval(VniEnv* env, const char* text) {
  return env->functions->eval_string(env, text, (int32_t)strlen(text));
}

int main(void) {
  VniInitArgs args;
  VornVm* vm;
  VniEnv* env;
  set_default_vni_init_args(&args);
  if (create_vni(&vm, &env, &args) != 0) {
    fprintf(stderr, "FAILED: create_vni\n");
    return 1;
  }
  const VniFunctions* f = env->functions;
  check(f->get_version(env) == 0x00010001, "get_version");
  check(f->get_vm(env) == vm, "get_vm");

  VniRef name = eval(env, "(deflink bit-and (a b) \"libvorn.so\" \"bit_and\")");
  check(name != 0 && strcmp(f->get_symbol_name(env, name), "bit-and") == 0, "deflink through eval_string");
  VniRef bit_and = f->get_function(env, "bit-and");
  VniRef r = f->call_function(env, bit_and, f->new_integer(env, 12), f->new_integer(env, 10));
  check(r != 0 && f->get_integer(env, r) == 8, "bit-and of 12 and 10");

  /* A failing call leaves its condition pending; guarded calls then do nothing. */
  r = f->call_function(env, bit_and, f->new_symbol(env, "twelve"), f->new_integer(env, 10));
  check(r == 0, "bit-and of a symbol fails");
  VniRef e = f->exception_occurred(env);
  check(e != 0, "the condition is pending");
  check(f->new_integer(env, 1) == 0, "guarded while pending");
  f->exception_clear(env);
  check(f->exception_occurred(env) == 0, "cleared");
  check(f->is_instance_of(env, "<domain-error>", e) == e, "the condition was a domain-error");

  /* A global reference keeps a fresh string through allocation-heavy work. */
  VniRef kept = f->new_global_ref(env, eval(env, "(create-string 4 #\\q)"));
  for (int i = 0; i < 5; ++i) f->delete_local_ref(env, eval(env, "(length (create-list 1000 'x))"));
  check(strcmp(f->get_string_chars(env, kept), "qqqq") == 0, "global reference survives collections");
  f->delete_global_ref(env, kept);

  VniRef sum = f->apply_function(env, f->get_function(env, "+"), eval(env, "'(1 2 3 4)"));
  check(sum != 0 && f->get_integer(env, sum) == 10, "apply_function");

  vm->operations->destroy_vm(vm);
  if (failures == 0) printf("ok\n");
  return failures != 0;
}
