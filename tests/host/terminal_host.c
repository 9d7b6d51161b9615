/* Runs vorn's interactive loop on a pseudo-terminal, as a person at a terminal would:
 * the prompt appears once per form, a running (while t) stops at Ctrl-C with
 * "; user-interrupt" and the loop goes on, and Ctrl-D ends the session with status 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char screen[65536];
static size_t seen = 0;

/* Reads what the terminal shows until `text` appears after position `from`, or the time
 * runs out. Returns the position just after it, or 0. */
static size_t wait_for(int fd, const char* text, size_t from, int seconds) {
  time_t end = time(NULL) + seconds;
  for (;;) {
    screen[seen] = 0;
    char* hit = strstr(screen + from, text);
    if (hit) return (size_t)(hit - screen) + strlen(text);
    if (time(NULL) > end || seen + 1 >= sizeof screen) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, screen + seen, sizeof screen - 1 - seen);
    if (n > 0) seen += (size_t)n;
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return 0;
  }
}

static int count(const char* text, size_t from) {
  int n = 0;
  for (const char* p = screen + from; (p = strstr(p, text)); p += strlen(text)) n++;
  return n;
}

static int failures = 0;
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "terminal host: %s\n--- screen:\n%s\n---\n", what, screen);
    failures++;
  }
}

int main(void) {
  int fd;
  pid_t child = forkpty(&fd, NULL, NULL, NULL);
  if (child < 0) {
    perror("forkpty");
    return 1;
  }
  if (child == 0) {
    execl(VORN_CLI_PATH, "vorn", (char*)NULL);
    _exit(127);
  }
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  check(at != 0, "no first prompt");
  write(fd, "(+ 1 2)\r", 8);
  size_t after = wait_for(fd, "3", at, 20);
  check(after != 0, "no result of (+ 1 2)");
  size_t next = wait_for(fd, ":islisp > ", after, 20);
  check(next != 0, "no second prompt");
  check(count(":islisp > ", 0) == 2, "the prompt must appear once per form");

  write(fd, "(while t)\r", 10);
  struct timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, NULL);
  write(fd, "\003", 1); /* Ctrl-C */
  size_t interrupted = wait_for(fd, "; user-interrupt", next, 20);
  check(interrupted != 0, "Ctrl-C did not interrupt the running form");
  size_t again = wait_for(fd, ":islisp > ", interrupted, 20);
  write(fd, "(* 6 7)\r", 8);
  check(again != 0 && wait_for(fd, "42", again, 20) != 0, "the loop did not go on after the interrupt");
  wait_for(fd, ":islisp > ", again + 1, 20);

  write(fd, "\004", 1); /* Ctrl-D */
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    wait_for(fd, "\1", seen, 0);
    nanosleep(&pause, NULL);
  }
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "Ctrl-D did not end the session with status 0");
  if (!WIFEXITED(status)) kill(child, SIGKILL);
  if (failures) return 1;
  puts("terminal host: ok");
  return 0;
}
