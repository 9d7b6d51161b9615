/* Runs vorn's interactive loop on a pseudo-terminal, as a person at a terminal would:
 * the prompt appears once per form, a running (while t) stops at Ctrl-C with
 * "; user-interrupt" and the loop goes on, and Ctrl-D ends the session with status 0.
 * Ctrl-C at the idle prompt, in a half-typed line, on a continuation line and in a
 * waiting (read-line) drops what was typed and prompts again; Ctrl-D on a continuation
 * line reports the unfinished form. The history survives the session, and TAB completes
 * names and file names. Reader errors give positions within the form as typed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pty_screen.h"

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

static char state_home[64];

static pid_t start_session(int* fd) {
  seen = 0;
  screen[0] = 0;
  pid_t child = forkpty(fd, NULL, NULL, NULL);
  if (child < 0) {
    perror("forkpty");
    exit(1);
  }
  if (child == 0) {
    setenv("XDG_STATE_HOME", state_home, 1);
    execl(VORN_CLI_PATH, "vorn", (char*)NULL);
    _exit(127);
  }
  return child;
}

static void pause_ms(int ms);

/* Keys for the line editor. The editor shows its prompt before it takes the terminal
 * out of line mode, and a Ctrl-D that the terminal's line discipline sees in line mode
 * never reaches the editor: wait for the editor's mode first (the master side reports
 * the terminal's modes). */
static void send(int fd, const char* text) {
  for (int i = 0; i < 500; ++i) {
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0 || !(modes.c_lflag & ICANON)) break;
    pause_ms(10);
  }
  write(fd, text, strlen(text));
}

/* Keys for a running form, which reads the terminal in line mode. */
static void send_to_form(int fd, const char* text) { write(fd, text, strlen(text)); }

static void pause_ms(int ms) {
  struct timespec t = {0, ms * 1000L * 1000L};
  nanosleep(&t, NULL);
}

/* Ctrl-D at the prompt, then the session's exit status (-1 when it did not end). */
static int end_session(int fd, pid_t child) {
  send(fd, "\004");
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    status = -1;
    wait_for(fd, "\1", seen, 0);
    pause_ms(100);
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
  }
  close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Each way of giving up a line, with a definition that must survive all of them. */
static void interrupts_and_unfinished_forms(void) {
  int fd;
  pid_t child = start_session(&fd);
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  send(fd, "(defun seven () 7)\r");
  at = wait_for(fd, ":islisp > ", at, 20);

  send(fd, "\003");
  size_t idle = wait_for(fd, "\n; user-interrupt\r\n:islisp > ", at, 20);
  check(idle != 0, "Ctrl-C at the idle prompt did not prompt again");

  send(fd, "(sev");
  pause_ms(200);
  send(fd, "\003");
  size_t typed = wait_for(fd, "; user-interrupt\r\n:islisp > ", idle, 20);
  check(typed != 0, "Ctrl-C in a half-typed line did not prompt again");
  send(fd, "(seven)\r");
  size_t after = wait_for(fd, "7\r\n:islisp > ", typed, 20);
  check(after != 0, "the half-typed text was not dropped, or the definition was lost");

  send(fd, "(+ 1\r");
  pause_ms(200);
  send(fd, "\003");
  size_t continued = wait_for(fd, "; user-interrupt\r\n:islisp > ", after, 20);
  check(continued != 0, "Ctrl-C on a continuation line did not prompt again");
  send(fd, "(seven)\r");
  after = wait_for(fd, "7\r\n:islisp > ", continued, 20);
  check(after != 0, "the unfinished form was not dropped at Ctrl-C");

  send(fd, "(list 1\r");
  pause_ms(200);
  send(fd, "\004");
  size_t unclosed = wait_for(fd, "unclosed", after, 20);
  check(unclosed != 0, "Ctrl-D on a continuation line did not report the unfinished form");
  size_t again = wait_for(fd, ":islisp > ", unclosed, 20);
  check(again != 0, "Ctrl-D on a continuation line ended the session");
  send(fd, "(seven)\r");
  after = wait_for(fd, "7\r\n:islisp > ", again, 20);
  check(after != 0, "the loop did not go on after the unfinished form");

  send(fd, "(progn (read-line) (read-line) 'not-reached)\r");
  pause_ms(300);
  send_to_form(fd, "\003");
  size_t reading = wait_for(fd, "; user-interrupt\r\n:islisp > ", after, 20);
  check(reading != 0, "Ctrl-C did not end a waiting (read-line)");
  check(strstr(screen, "#unbound") == NULL && strstr(screen, "\nnot-reached") == NULL,
        "an internal marker or an interrupted form's value was printed");
  check(end_session(fd, child) == 0, "Ctrl-D at the prompt did not end the session with status 0");
}

/* A line typed in one session is in the history file and comes back with Up in the
 * next one. */
static void history_across_sessions(void) {
  int fd;
  pid_t child = start_session(&fd);
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  send(fd, "(+ 20 22)\r");
  at = wait_for(fd, "42", at, 20);
  wait_for(fd, ":islisp > ", at, 20);
  check(end_session(fd, child) == 0, "the first session did not end with status 0");
  char path[128];
  snprintf(path, sizeof path, "%s/vorn/history", state_home);
  FILE* file = fopen(path, "r");
  check(file != NULL, "no history file under XDG_STATE_HOME");
  if (file) fclose(file);

  child = start_session(&fd);
  at = wait_for(fd, ":islisp > ", 0, 20);
  send(fd, "\033[A\r");
  check(wait_for(fd, "42", at, 20) != 0, "Up did not bring back the last session's line");
  wait_for(fd, ":islisp > ", at, 20);
  check(end_session(fd, child) == 0, "the second session did not end with status 0");
  unlink(path);
  snprintf(path, sizeof path, "%s/vorn", state_home);
  rmdir(path);
}

/* TAB completes a visible name (one defined in the session too) outside strings and a
 * file name inside one; a typed multi-byte character arrives intact. */
static void completion(void) {
  char file[128];
  snprintf(file, sizeof file, "%s/completion-target.lsp", state_home);
  FILE* f = fopen(file, "w");
  if (f) fclose(f);
  int fd;
  pid_t child = start_session(&fd);
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  send(fd, "(string-app\t\"a\" \"b\")\r");
  size_t done = wait_for(fd, "\nab\r\n:islisp > ", at, 20);
  check(done != 0, "TAB did not complete string-app to string-append");
  send(fd, "(defun a-long-name-of-mine () 5)\r");
  at = wait_for(fd, ":islisp > ", done, 20);
  send(fd, "(a-long-na\t)\r");
  done = wait_for(fd, "\n5\r\n:islisp > ", at, 20);
  check(done != 0, "TAB did not complete a name defined in the session");
  char line[256];
  snprintf(line, sizeof line, "(probe-file \"%s/completion-ta\t\")\r", state_home);
  send(fd, line);
  done = wait_for(fd, "\nt\r\n:islisp > ", done, 20);
  check(done != 0, "TAB did not complete a file name inside a string");
  /* A two-byte character typed at the editor reaches the reader unchanged. */
  send(fd, "(string-append \"\303\251\" \"x\")\r");
  check(wait_for(fd, "\n\303\251x\r\n:islisp > ", done, 20) != 0, "a typed two-byte character was changed");
  int status = end_session(fd, child);
  if (status != 0) fprintf(stderr, "completion session status %d\n", status);
  check(status == 0, "the completion session did not end with status 0");
  unlink(file);
}

static void prompt_and_running_form(void) {
  int fd;
  pid_t child = start_session(&fd);
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  check(at != 0, "no first prompt");
  send(fd, "(+ 1 2)\r");
  size_t after = wait_for(fd, "3", at, 20);
  check(after != 0, "no result of (+ 1 2)");
  size_t next = wait_for(fd, ":islisp > ", after, 20);
  check(next != 0, "no second prompt");
  check(count(":islisp > ", 0) == 2, "the prompt must appear once per form");

  send(fd, "(while t)\r");
  struct timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, NULL);
  send_to_form(fd, "\003"); /* Ctrl-C */
  size_t interrupted = wait_for(fd, "; user-interrupt", next, 20);
  check(interrupted != 0, "Ctrl-C did not interrupt the running form");
  size_t again = wait_for(fd, ":islisp > ", interrupted, 20);
  send(fd, "(* 6 7)\r");
  check(again != 0 && wait_for(fd, "42", again, 20) != 0, "the loop did not go on after the interrupt");
  wait_for(fd, ":islisp > ", again + 1, 20);

  check(end_session(fd, child) == 0, "Ctrl-D did not end the session with status 0");
}

/* Reader errors at the terminal give positions within the form as typed, the same as
 * when the loop reads a pipe (tests/repl/error_reports_kinds.in has these forms). */
static void reader_positions(void) {
  static const struct {
    const char* lines[2];
    const char* report;
  } cases[] = {
      {{"(+ 1 2))\r", NULL}, "1:1: unexpected \")\"\r\n"},
      {{"(+ 1 2) (list 1.)\r", NULL}, "1:8: \"1.\" is not a number\r\n"},
      {{"   (list 1.)\r", NULL}, "1:10: \"1.\" is not a number\r\n"},
      {{"(list\r", "  1.)\r"}, "2:3: \"1.\" is not a number\r\n"},
  };
  int fd;
  pid_t child = start_session(&fd);
  size_t at = wait_for(fd, ":islisp > ", 0, 20);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    for (int k = 0; k < 2 && cases[i].lines[k]; ++k) {
      send(fd, cases[i].lines[k]);
      pause_ms(100);
    }
    size_t reported = wait_for(fd, cases[i].report, at, 20);
    check(reported != 0, cases[i].report);
    at = wait_for(fd, ":islisp > ", reported ? reported : at, 20);
  }
  check(end_session(fd, child) == 0, "the positions session did not end with status 0");
}

int main(void) {
  snprintf(state_home, sizeof state_home, "/tmp/vorn_terminal_XXXXXX");
  if (!mkdtemp(state_home)) return 1;
  prompt_and_running_form();
  interrupts_and_unfinished_forms();
  history_across_sessions();
  completion();
  reader_positions();
  rmdir(state_home);
  if (failures) return 1;
  puts("terminal host: ok");
  return 0;
}
