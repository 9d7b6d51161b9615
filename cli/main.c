/* vorn: the host program. Runs the interactive loop on standard input and output, or a
 * source file with its arguments, in an interpreter made through libvorn's public
 * interface alone. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_editor.h"
#include "vorn.h"

extern char** environ;

#define VORN_VERSION_TEXT "vorn 0.1.0"

static void print_usage(FILE* out) {
  fputs("usage: vorn [--raw-errors] [FILE [ARG...]]\n       vorn [--raw-errors] -e FORM [ARG...]\n"
        "       vorn [--raw-errors] - [ARG...]\n"
        "\n"
        "With no FILE, reads ISLISP forms from standard input, evaluates them and prints\n"
        "their values after a prompt, until the input ends. With FILE, evaluates the forms\n"
        "of FILE in order and prints nothing but what the program writes; the first form\n"
        "that fails stops the run with its report on standard error (exit status 1).\n"
        "(get-argument) gives FILE and the ARGs as a list of strings, (get-environment)\n"
        "the process environment.\n"
        "\n"
        "  -e FORM     evaluate FORM (one or more forms), print the last value, exit\n"
        "  --raw-errors  report errors as printed condition objects (for tools)\n"
        "  -           read the program from standard input instead of a file\n"
        "  -h, --help  show this text and exit\n"
        "  --version   show the version and exit\n",
        out);
}

enum Mode { MODE_LOOP, MODE_EXPRESSION, MODE_FILE, MODE_STANDARD_INPUT };

/* What the command line asks for: the mode, its form or file, and where the program's
 * own arguments start. */
typedef struct Command {
  enum Mode mode;
  const char* text; /* the -e forms or the file name */
  int first_argument;
  int raw_errors; /* --raw-errors: reports in the condition's printed form */
} Command;

/* Parses the options. Returns -1 when the program is to exit at once with *status. */
static int parse_command(int argc, char** argv, Command* command, int* status) {
  command->mode = MODE_LOOP;
  command->text = NULL;
  command->first_argument = 1;
  command->raw_errors = 0;
  if (argc >= 2 && strcmp(argv[1], "--raw-errors") == 0) {
    command->raw_errors = 1;
    command->first_argument = 2;
    ++argv;
    --argc;
  }
  if (argc < 2) return 0;
  const char* first = argv[1];
  if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
    print_usage(stdout);
    *status = 0;
    return -1;
  }
  if (strcmp(first, "--version") == 0) {
    puts(VORN_VERSION_TEXT);
    *status = 0;
    return -1;
  }
  if (strcmp(first, "-e") == 0) {
    if (argc < 3) {
      fputs("vorn: -e needs a form\n", stderr);
      *status = 2;
      return -1;
    }
    command->mode = MODE_EXPRESSION;
    command->text = argv[2];
    command->first_argument += 2;
    return 0;
  }
  if (strcmp(first, "-") == 0) {
    command->mode = MODE_STANDARD_INPUT;
    return 0;
  }
  if (first[0] == '-') {
    fprintf(stderr, "vorn: unknown option %s\n", first);
    print_usage(stderr);
    *status = 2;
    return -1;
  }
  command->mode = MODE_FILE;
  command->text = first;
  return 0;
}

/* A closed standard descriptor would be taken by the next file the program opens, and
 * its output would land there: each one closed is opened on /dev/null, read-only, so
 * that writes to it still fail. */
static void reserve_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

/* 0 when the program text can be read from fd, else reports why on standard error
 * under the name shown and returns 1. Only directories are refused here; every other
 * failure shows up when the text is read. */
static int refuse_directory(int fd, const char* shown) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "vorn: cannot read %s: %s\n", shown, strerror(EISDIR));
    return 1;
  }
  return 0;
}

/* 0 when the file opens for reading and is no directory, else reports why and gives 1. */
static int check_program_file(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "vorn: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  int status = refuse_directory(fd, path);
  close(fd);
  return status;
}

/* Reports the pending condition on standard error: for people, or in its printed form
 * with --raw-errors. */
static int report_pending(VniEnv* env, const char* prefix, int raw) {
  return raw ? vorn_print_pending(env, prefix) : vorn_print_error_report(env, prefix);
}

/* Evaluates the forms of text and prints the last value on standard output. */
static int run_expression(VniEnv* env, const char* text, int raw) {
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
    report_pending(env, "vorn -e", raw);
    return 1;
  }
  return 0;
}

/* The interactive loop: with line editing when both ends are a terminal. */
static int run_loop(VniEnv* env) {
  if (refuse_directory(0, "standard input") != 0) return 1;
  if (line_editor_usable()) return line_editor_loop(env);
  return vorn_interpreter_top_loop(env) == 0 ? 0 : 1;
}

/* Runs a program file (path) shown in reports under its name on the command line. */
static int run_file(VniEnv* env, const char* path, const char* shown, int raw) {
  if (vorn_interpreter_file(env, path) == 0) return 0;
  fflush(stdout);
  if (report_pending(env, shown, raw) != 0) fprintf(stderr, "%s: the run stopped\n", shown);
  return 1;
}

/* The columns of a backtrace line: the terminal's width when standard error is one,
 * else 100 (0 asks the library's default). */
static int report_width(void) {
  struct winsize size;
  if (isatty(2) && ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

static int run(VniEnv* env, const Command* command) {
  switch (command->mode) {
    case MODE_EXPRESSION:
      return run_expression(env, command->text, command->raw_errors);
    case MODE_FILE:
      if (check_program_file(command->text) != 0) return 1;
      return run_file(env, command->text, command->text, command->raw_errors);
    case MODE_STANDARD_INPUT:
      if (refuse_directory(0, "standard input") != 0) return 1;
      return run_file(env, "/dev/stdin", "-", command->raw_errors);
    case MODE_LOOP:
    default:
      return run_loop(env);
  }
}

/* What main hands to the thread that runs the program. */
struct Program {
  int argc;
  char** argv;
  const Command* command;
  int status;
};

/* Makes the interpreter, runs the expression, file or loop, and stores the exit status. */
static void* run_program(void* data) {
  struct Program* p = data;
  VniInitArgs args;
  set_default_vni_init_args(&args);
  args.argument_count = p->argc - p->command->first_argument;
  args.argument_vector = p->argv + p->command->first_argument;
  args.environment_block = environ;

  VornVm* vm;
  VniEnv* env;
  if (create_vni(&vm, &env, &args) != 0) {
    fputs("vorn: cannot create the interpreter\n", stderr);
    p->status = 2;
    return NULL;
  }
  if (!p->command->raw_errors) vorn_set_error_reports(env, 1, report_width());
  int status = run(env, p->command);
  p->status = vorn_finish_output("vorn", status);
  vm->operations->destroy_vm(vm);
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
  reserve_standard_descriptors();
  Command command;
  int status = 0;
  if (parse_command(argc, argv, &command, &status) != 0) return vorn_finish_output("vorn", status);
  struct Program program = {argc, argv, &command, 0};
  run_on_large_stack(run_program, &program);
  return program.status;
}
