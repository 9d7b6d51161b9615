/* Runs vorn's interactive loop on a pseudo-terminal in the C locale and types UTF-8
 * text: the line editor dropped every multi-byte character, and must keep each one
 * whole, so that a backspace removes one character, not one byte. */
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

#include "pty_screen.h"

static int failures = 0;
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "terminal utf-8 host: %s\n--- screen:\n%s\n---\n", what, screen);
    failures++;
  }
}

static void type(int fd, const char* text) {
  struct timespec pause = {0, 100 * 1000 * 1000};
  if (write(fd, text, strlen(text)) < 0) perror("write");
  nanosleep(&pause, NULL);
}

int main(void) {
  int fd;
  pid_t child = forkpty(&fd, NULL, NULL, NULL);
  if (child < 0) {
    perror("forkpty");
    return 1;
  }
  if (child == 0) {
    setenv("LC_ALL", "C", 1);
    setenv("LANG", "C", 1);
    execl(VORN_CLI_PATH, "vorn", (char*)NULL);
    _exit(127);
  }
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  check(at != 0, "no first prompt");

  /* 日本語, then a backspace that must take the whole of 語. */
  type(fd, "(length \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  size_t echoed = wait_for(fd, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", at, 20);
  check(echoed != 0, "the typed characters were not echoed");
  type(fd, "\177");
  type(fd, "\")\r");
  size_t result = wait_for(fd, "\r\n6\r\n", at, 20);
  check(result != 0, "the backspace did not remove one whole character (length 6)");
  size_t next = wait_for(fd, ":islisp > ", result ? result : at, 20);

  /* Greek and a four-byte emoji come back as typed. */
  type(fd, "(list \"\xCE\xB1\xCE\xB2\" '\xF0\x9F\x98\x80)\r");
  check(wait_for(fd, "(\xCE\xB1\xCE\xB2 \xF0\x9F\x98\x80)", next, 20) != 0, "the result lost its characters");

  type(fd, "\004"); /* Ctrl-D */
  int status = -1;
  struct timespec pause = {0, 100 * 1000 * 1000};
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    wait_for(fd, "\1", seen, 0);
    nanosleep(&pause, NULL);
  }
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "Ctrl-D did not end the session with status 0");
  if (!WIFEXITED(status)) kill(child, SIGKILL);
  if (failures) return 1;
  puts("terminal utf-8 host: ok");
  return 0;
}
