/* The vorn program's exit status and its reports on standard error, for a table of
 * command lines: standard output on a full device or closed, a directory or a missing
 * file as the program, and (exit) with and without a status. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs the vorn program once per table row and compares its exit status and captured streams with
   what the row wants. The main function makes a scratch directory with one small Lisp file, builds
   the table with paths into it, and hands each row to run, which wires up the child's standard
   streams, feeds the input and collects the results. Mismatches are printed and counted so that
   later rows still run, and the count decides the exit status. */
enum Output { OUT_PIPE, OUT_FULL, OUT_CLOSED };

typedef struct Case {
  const char* what;
  /* Elements a row leaves out are null, and run stops copying at the first null, so {NULL} starts
     vorn with no arguments. */
  const char* args[4];  /* after "vorn" */
  const char* input;    /* text on standard input; null: the directory */
  enum Output output;
  int status;
  const char* error_has; /* text standard error must hold, or null for empty */
  const char* output_is; /* what standard output must be (OUT_PIPE only), or null */
} Case;

static char directory[64];

/* Runs one case: its exit status in *status, standard error and output in the buffers. */
static void run(const Case* c, int* status, char* err, size_t err_size, char* out, size_t out_size) {
  int in_pipe[2], err_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(err_pipe) || pipe(out_pipe)) exit(2);
  pid_t child = fork();
  if (child == 0) {
    if (c->input) dup2(in_pipe[0], 0);
    else {
      /* Opening a directory read-only succeeds; it is the read that fails, so the error arises
         inside vorn. */
      int d = open(directory, O_RDONLY);
      dup2(d, 0);
    }
    dup2(err_pipe[1], 2);
    /* Every write to /dev/full fails with ENOSPC, whose text is the "No space left on device" in
       the table. */
    if (c->output == OUT_FULL) dup2(open("/dev/full", O_WRONLY), 1);
    else if (c->output == OUT_CLOSED) close(1);
    else dup2(out_pipe[1], 1);
    /* Drops the child's copies of the pipe ends. If it kept the write end of its own input pipe,
       vorn would never see end of file on standard input. */
    for (int fd = 3; fd < 64; ++fd) close(fd);
    /* Room for the name, four arguments and the null that execv needs at the end; the initializer
       clears the unused slots. */
    const char* argv[6] = {"vorn"};
    for (int i = 0; i < 4 && c->args[i]; ++i) argv[i + 1] = c->args[i];
    execv(VORN_CLI_PATH, (char**)argv);
    /* Reached only if execv fails. No row wants 127, so that shows up as a mismatch. */
    _exit(127);
  }
  close(in_pipe[0]);
  close(err_pipe[1]);
  close(out_pipe[1]);
  if (c->input) write(in_pipe[1], c->input, strlen(c->input));
  close(in_pipe[1]);
  /* Both loops keep one byte for the terminator. Once a buffer is full, read is asked for 0 bytes,
     returns 0 and ends the loop. */
  size_t n = 0, m = 0;
  ssize_t got;
  while ((got = read(err_pipe[0], err + n, err_size - 1 - n)) > 0) n += (size_t)got;
  err[n] = 0;
  while ((got = read(out_pipe[0], out + m, out_size - 1 - m)) > 0) m += (size_t)got;
  out[m] = 0;
  close(err_pipe[0]);
  close(out_pipe[0]);
  /* A child killed by a signal yields 128 plus the signal number: signal 11 gives 139, which no
     row wants. */
  int wait_status;
  waitpid(child, &wait_status, 0);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int main(void) {
  char file[96], missing[96];
  snprintf(directory, sizeof directory, "/tmp/vorn_status_XXXXXX");
  /* Replaces the X's in place, so the two paths can only be built after this call. */
  if (!mkdtemp(directory)) return 2;
  snprintf(file, sizeof file, "%s/hi.lsp", directory);
  snprintf(missing, sizeof missing, "%s/missing.lsp", directory);
  FILE* f = fopen(file, "w");
  fputs("(format (standard-output) \"hi~%\")\n", f);
  fclose(f);

  const char* full = "cannot write to standard output: No space left on device";
  const char* closed = "cannot write to standard output: Bad file descriptor";
  /* Cannot be static, because some rows hold the addresses of the local arrays file and missing. */
  const Case cases[] = {
      {"a file's output on a full device", {file}, "", OUT_FULL, 1, full, NULL},
      {"-e on a full device", {"-e", "(+ 1 2)"}, "", OUT_FULL, 1, full, NULL},
      {"the loop over a pipe, output on a full device", {NULL}, "(+ 1 2)\n", OUT_FULL, 1, full, NULL},
      {"the loop over a pipe, output closed", {NULL}, "(+ 1 2)\n", OUT_CLOSED, 1, closed, NULL},
      {"a program from standard input, output closed", {"-"}, "(format (standard-output) \"hi\")", OUT_CLOSED, 1,
       closed, NULL},
      {"(exit) after output lost", {"-e", "(progn (format (standard-output) \"x\") (exit))"}, "", OUT_FULL, 1, full, NULL},
      {"(exit 4) after output lost keeps 4", {"-e", "(progn (format (standard-output) \"x\") (exit 4))"}, "", OUT_FULL,
       4, full, NULL},
      {"output that fits", {"-e", "(+ 1 2)"}, "", OUT_PIPE, 0, NULL, "3\n"},
      {"a directory as the program", {directory}, "", OUT_PIPE, 1, "Is a directory", ""},
      {"a directory as standard input with -", {"-"}, NULL, OUT_PIPE, 1, "cannot read standard input: Is a directory", ""},
      {"a directory as the loop's input", {NULL}, NULL, OUT_PIPE, 1, "cannot read standard input: Is a directory", ""},
      {"a missing program file", {missing}, "", OUT_PIPE, 1, "No such file or directory", ""},
      {"(exit)", {"-e", "(exit)"}, "", OUT_PIPE, 0, NULL, ""},
      {"(exit 7) flushes what came before", {"-e", "(progn (format (standard-output) \"before\") (exit 7))"}, "",
       OUT_PIPE, 7, NULL, "before"},
      {"(exit 255)", {"-e", "(exit 255)"}, "", OUT_PIPE, 255, NULL, ""},
      {"(exit 0) from the loop", {NULL}, "(exit 0)\n(+ 1 2)\n", OUT_PIPE, 0, NULL, ":islisp > "},
      {"(exit 256)", {"-e", "(exit 256)"}, "", OUT_PIPE, 1, "exit: the status must be an integer from 0 to 255, not 256", ""},
      {"(exit -1)", {"-e", "(exit -1)"}, "", OUT_PIPE, 1, "exit: the status must be an integer from 0 to 255, not -1", ""},
      {"(exit 1.0)", {"-e", "(exit 1.0)"}, "", OUT_PIPE, 1, "1.0 is not an <integer>", ""},
      {"(exit 'a)", {"-e", "(exit 'a)"}, "", OUT_PIPE, 1, "a is not an <integer>", ""},
      {"(exit 1 2)", {"-e", "(exit 1 2)"}, "", OUT_PIPE, 1, "arguments", ""},
      {"-h", {"-h"}, "", OUT_PIPE, 0, NULL, NULL},
  };
  int failures = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case* c = &cases[i];
    char err[8192], out[8192];
    int status;
    run(c, &status, err, sizeof err, out, sizeof out);
    int ok = status == c->status;
    if (c->error_has) ok = ok && strstr(err, c->error_has) != NULL;
    else ok = ok && err[0] == 0;
    if (c->output_is) ok = ok && strcmp(out, c->output_is) == 0;
    if (!ok) {
      fprintf(stderr, "program status host: %s: status %d (want %d)\n--- stderr:\n%s--- stdout:\n%s---\n", c->what,
              status, c->status, err, out);
      failures++;
    }
  }
  {
    /* The table compares output only as a whole, so the help text, checked by its first 11
       characters, needs a run of its own. */
    char err[8192], out[8192];
    int status;
    Case help = {"-h", {"-h"}, "", OUT_PIPE, 0, NULL, NULL};
    run(&help, &status, err, sizeof err, out, sizeof out);
    if (strncmp(out, "usage: vorn", 11) != 0) {
      fprintf(stderr, "program status host: -h shows no usage:\n%s\n", out);
      failures++;
    }
  }
  /* The file has to go first, since rmdir removes only an empty directory. */
  unlink(file);
  rmdir(directory);
  if (failures) return 1;
  puts("program status host: ok");
  return 0;
}
