/* vorn: the host program. Runs the interactive loop on standard input and output, or a
 * source file with its arguments, in an interpreter made through libvorn's public
 * interface alone. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vorn.h"

#ifdef VORN_HAVE_EDITLINE
#include <editline/readline.h>

/* Lines for the interactive loop from the line editor, with history. */
static char* VNI_CDECL edited_line(void* data, const char* prompt) {
  (void)data;
  char* line = readline(prompt);
  if (line && *line) add_history(line);
  return line;
}
#endif

extern char** environ;

#define VORN_VERSION_TEXT "vorn 0.1.0"

static void print_usage(FILE* out) {
  fputs("usage: vorn [FILE [ARG...]]\n       vorn -e FORM [ARG...]\n       vorn - [ARG...]\n"
        "\n"
        "With no FILE, reads ISLISP forms from standard input, evaluates them and prints\n"
        "their values after a prompt, until the input ends. With FILE, evaluates the forms\n"
        "of FILE in order and prints nothing but what the program writes; the first form\n"
        "that fails stops the run with its condition on standard error (exit status 1).\n"
        "(get-argument) gives FILE and the ARGs as a list of strings, (get-environment)\n"
        "the process environment.\n"
        "\n"
        "  -e FORM    evaluate FORM (one or more forms), print the last value, exit\n"
        "  -          read the program from standard input instead of a file\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n",
        out);
}

/* Evaluates the forms of text and prints the last value on standard output. */
static int evaluate_and_print(VniEnv* env, const char* text) {
  const VniFunctions* f = env->functions;
  VniRef value = f->eval_string(env, text, (int32_t)strlen(text));
  if (value) {
    VniRef format = f->get_function(env, "format");
    VniRef output = f->call_function(env, f->get_function(env, "standard-output"), NULL);
    VniRef control = f->new_string(env, "~A~%");
    f->call_function(env, format, output, control, value, NULL);
  }
  if (f->exception_occurred(env)) {
    fflush(stdout);
    vorn_print_pending(env, "vorn -e");
    return 1;
  }
  return 0;
}

/* What main hands to the thread that runs the program. */
struct Program {
  int argc;
  char** argv;
  int first;
  const char* expression;
  int status;
};

/* Makes the interpreter, runs the expression, file or loop, and stores the exit status. */
static void* run_program(void* data) {
  struct Program* p = data;
  int argc = p->argc, first = p->first;
  char** argv = p->argv;
  const char* expression = p->expression;
  VniInitArgs args;
  set_default_vni_init_args(&args);
  args.argument_count = argc - first;
  args.argument_vector = argv + first;
  args.environment_block = environ;

  VornVm* vm;
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) {
    fputs("vorn: cannot create the interpreter\n", stderr);
    p->status = 2;
    return NULL;
  }

  int status;
  if (expression) {
    status = evaluate_and_print(env, expression);
  } else if (argc == first) {
#ifdef VORN_HAVE_EDITLINE
    if (isatty(0) && isatty(1))
      status = vorn_interpreter_line_loop(env, edited_line, NULL) == 0 ? 0 : 1;
    else
#endif
      status = vorn_interpreter_top_loop(env) == 0 ? 0 : 1;
  } else {
    const char* path = strcmp(argv[first], "-") == 0 ? "/dev/stdin" : argv[first];
    status = 0;
    if (vorn_interpreter_file(env, path) != 0) {
      fflush(stdout);
      if (vorn_print_pending(env, argv[first]) != 0)
        fprintf(stderr, "%s: the run stopped\n", argv[first]);
      status = 1;
    }
  }
  fflush(stdout);
  vm->operations->destroy_vm(vm);
  p->status = status;
  return NULL;
}

/* Runs body(data) on a thread with a large stack, so that deep recursion in Lisp ends at
 * that stack's end (stack-overflow) far later than on the main thread's. The stack is
 * reserved, not used: only the pages a recursion touches are taken. Falls back to
 * smaller stacks, then to the calling thread. */
static void run_on_large_stack(void* (*body)(void*), void* data) {
  static const size_t sizes[] = {(size_t)1 << 30, (size_t)1 << 28, (size_t)1 << 26};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0) break;
    int made = pthread_attr_setstacksize(&attr, sizes[i]) == 0 && pthread_create(&thread, &attr, body, data) == 0;
    pthread_attr_destroy(&attr);
    if (made) {
      pthread_join(thread, NULL);
      return;
    }
  }
  body(data);
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    print_usage(stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    puts(VORN_VERSION_TEXT);
    return 0;
  }
  const char* expression = NULL;
  if (argc > 1 && strcmp(argv[1], "-e") == 0) {
    if (argc < 3) {
      fputs("vorn: -e needs a form\n", stderr);
      return 2;
    }
    expression = argv[2];
    first = 3;
  } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != 0) {
    fprintf(stderr, "vorn: unknown option %s\n", argv[1]);
    print_usage(stderr);
    return 2;
  }

  struct Program program = {argc, argv, first, expression, 0};
  run_on_large_stack(run_program, &program);
  return program.status;
}
