/* The interactive loop and a script over pipes (not a terminal), with SIGINT at each
 * moment that matters: while a form runs, while the loop waits for input (idle, or in
 * the middle of a form), while (read-line) waits, and while a script's (read-line)
 * waits, and in a loop of tail calls. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct Child {
  pid_t pid;
  int in, out, err;
  char output[16384];
  size_t seen;
} Child;

static Child* start(const char* script) {
  static Child c;
  memset(&c, 0, sizeof c);
  int to_child[2], from_child[2], errors[2];
  if (pipe(to_child) || pipe(from_child) || pipe(errors)) exit(2);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(errors[1], 2);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    if (script) execl(VORN_CLI_PATH, "vorn", script, (char*)NULL);
    else execl(VORN_CLI_PATH, "vorn", (char*)NULL);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  close(errors[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  c.err = errors[0];
  return &c;
}

static void send(Child* c, const char* text) { write(c->in, text, strlen(text)); }

static void pause_ms(int ms) {
  struct timespec t = {0, ms * 1000L * 1000L};
  nanosleep(&t, NULL);
}

/* Reads fd into the child's buffer until the text appears after position from (0 if
 * it does not within the time); returns the position after it. */
static size_t wait_for(Child* c, int fd, const char* text, size_t from, int seconds) {
  time_t end = time(NULL) + seconds;
  for (;;) {
    c->output[c->seen] = 0;
    char* hit = strstr(c->output + from, text);
    if (hit) return (size_t)(hit - c->output) + strlen(text);
    if (time(NULL) > end || c->seen + 1 >= sizeof c->output) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, c->output + c->seen, sizeof c->output - 1 - c->seen);
    if (n <= 0) {
      c->output[c->seen] = 0;
      hit = strstr(c->output + from, text);
      return hit ? (size_t)(hit - c->output) + strlen(text) : 0;
    }
    c->seen += (size_t)n;
  }
}

static int finish(Child* c) {
  close(c->in);
  int status;
  waitpid(c->pid, &status, 0);
  close(c->out);
  close(c->err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int failures = 0;
static void check(Child* c, int ok, const char* what) {
  if (ok) return;
  c->output[c->seen] = 0;
  fprintf(stderr, "interrupt host: %s\n--- output:\n%s\n---\n", what, c->output);
  failures++;
}

/* The loop: each interrupt is reported at once, and the form after it runs. */
static void loop_interrupts(void) {
  Child* c = start(NULL);
  size_t at = wait_for(c, c->out, ":islisp > ", 0, 20);
  check(c, at != 0, "no first prompt");
  send(c, "(defglobal kept 42)\n");
  at = wait_for(c, c->out, ":islisp > ", at, 20);

  /* Idle at the prompt: reported at once, without waiting for the next form. */
  pause_ms(200);
  kill(c->pid, SIGINT);
  size_t idle = wait_for(c, c->out, "; user-interrupt\n:islisp > ", at, 20);
  check(c, idle != 0, "an interrupt at the idle prompt was not reported at once");
  send(c, "(+ 1 2)\n");
  size_t next = wait_for(c, c->out, "3\n:islisp > ", idle, 20);
  check(c, next != 0, "the form after an idle interrupt was cancelled");

  /* In the middle of a form that spans lines: the part read is dropped. */
  send(c, "(+ 1\n");
  pause_ms(300);
  kill(c->pid, SIGINT);
  size_t mid = wait_for(c, c->out, "; user-interrupt\n:islisp > ", next, 20);
  check(c, mid != 0, "an interrupt inside an unfinished form was not reported");
  send(c, "kept\n");
  next = wait_for(c, c->out, "42\n:islisp > ", mid, 20);
  check(c, next != 0, "the loop lost its definitions after an interrupt");

  /* A (read-line) that waits for a line. */
  send(c, "(progn (read-line) (read-line) 'not-reached)\n");
  pause_ms(300);
  kill(c->pid, SIGINT);
  size_t reading = wait_for(c, c->out, "; user-interrupt\n:islisp > ", next, 20);
  check(c, reading != 0, "a waiting (read-line) was not interrupted");
  send(c, "(* 6 7)\n");
  next = wait_for(c, c->out, "42\n", reading, 20);
  check(c, next != 0, "the loop did not go on after interrupting (read-line)");

  /* A running form. */
  send(c, "(while t)\n");
  pause_ms(300);
  kill(c->pid, SIGINT);
  size_t running = wait_for(c, c->out, "; user-interrupt\n", next, 20);
  check(c, running != 0, "a running form was not interrupted");
  send(c, "(+ 40 2)\n");
  next = wait_for(c, c->out, "42\n", running, 20);
  check(c, next != 0, "the loop did not go on after the interrupt");

  /* A loop made of tail calls runs in constant space until it is interrupted. */
  send(c, "(defun spin (n) (spin (+ n 1)))\n(spin 0)\n");
  pause_ms(600);
  kill(c->pid, SIGINT);
  size_t spun = wait_for(c, c->out, "; user-interrupt\n", next, 20);
  check(c, spun != 0, "a loop of tail calls was not interrupted");
  send(c, "(+ 1 2)\n");
  check(c, wait_for(c, c->out, "3\n", spun, 20) != 0, "the loop did not go on after interrupting tail calls");
  c->output[c->seen] = 0;
  check(c, strstr(c->output, "not-reached") == NULL && strstr(c->output, "#unbound") == NULL,
        "a marker or an interrupted form's value was printed");
  int status = finish(c);
  check(c, status == 0, "the end of input did not end the loop with status 0");
}

/* A script whose (read-line) waits on a pipe stops at the interrupt with status 1. */
static void script_interrupt(void) {
  char path[] = "/tmp/vorn_interrupt_XXXXXX";
  int fd = mkstemp(path);
  const char* text = "(format (standard-output) \"waiting~%\")\n(read-line)\n(format (standard-output) \"after~%\")\n";
  write(fd, text, strlen(text));
  close(fd);
  Child* c = start(path);
  size_t at = wait_for(c, c->out, "waiting\n", 0, 20);
  check(c, at != 0, "the script did not start");
  pause_ms(200);
  kill(c->pid, SIGINT);
  size_t reported = wait_for(c, c->err, "user-interrupt", 0, 20);
  check(c, reported != 0, "the script's (read-line) was not interrupted");
  int status = finish(c);
  check(c, status == 1, "an interrupted script must exit with status 1");
  unlink(path);
}

/* A program read from standard input (vorn -) stops at an interrupt that comes while
 * it waits for the program's next form. */
static void program_text_interrupt(void) {
  Child* c = start("-");
  send(c, "(format (error-output) \"first~%\")\n");
  size_t at = wait_for(c, c->err, "first\n", 0, 20);
  check(c, at != 0, "the program's first form did not run");
  pause_ms(200);
  kill(c->pid, SIGINT);
  check(c, wait_for(c, c->err, "user-interrupt", at, 20) != 0, "the wait for the program's text was not interrupted");
  int status = finish(c);
  check(c, status == 1, "a program interrupted while it was read must exit with status 1");
}

int main(void) {
  loop_interrupts();
  script_interrupt();
  program_text_interrupt();
  if (failures) return 1;
  puts("interrupt host: ok");
  return 0;
}
