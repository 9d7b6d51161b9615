/* The interactive loop over pipes (not a terminal): SIGINT during a running (while t),
 * and during a loop of tail calls, prints "; user-interrupt", and the loop goes on with
 * the next form. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char output[16384];
static size_t seen = 0;

static int wait_for(int fd, const char* text, int seconds) {
  time_t end = time(NULL) + seconds;
  while (time(NULL) <= end) {
    output[seen] = 0;
    if (strstr(output, text)) return 1;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(fd, output + seen, sizeof output - 1 - seen);
      if (n <= 0) return strstr(output, text) != NULL;
      seen += (size_t)n;
    }
  }
  return 0;
}

int main(void) {
  int to_child[2], from_child[2];
  if (pipe(to_child) || pipe(from_child)) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(VORN_CLI_PATH, "vorn", (char*)NULL);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  int ok = 1;
  write(to_child[1], "(while t)\n", 10);
  struct timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, NULL);
  kill(child, SIGINT);
  ok &= wait_for(from_child[0], "; user-interrupt\n", 20);
  write(to_child[1], "(+ 40 2)\n", 9);
  ok &= wait_for(from_child[0], "42\n", 20);
  /* A loop made of tail calls runs in constant space until it is interrupted. */
  const char* spin = "(defun spin (n) (spin (+ n 1)))\n(spin 0)\n";
  write(to_child[1], spin, strlen(spin));
  nanosleep(&pause, NULL);
  nanosleep(&pause, NULL);
  kill(child, SIGINT);
  seen = 0;
  ok &= wait_for(from_child[0], "; user-interrupt\n", 20);
  write(to_child[1], "(+ 1 2)\n", 8);
  ok &= wait_for(from_child[0], "3\n", 20);
  close(to_child[1]);
  int status;
  waitpid(child, &status, 0);
  ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    fprintf(stderr, "interrupt host: unexpected output:\n%s\n", output);
    return 1;
  }
  puts("interrupt host: ok");
  return 0;
}
