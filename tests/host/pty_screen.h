/* What a pseudo-terminal has shown so far, for the hosts that drive vorn's interactive
 * loop as a person would: one screen buffer per process and a wait for text on it. */
#ifndef VORN_TESTS_PTY_SCREEN_H
#define VORN_TESTS_PTY_SCREEN_H

#include <errno.h>
#include <poll.h>
#include <string.h>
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

#endif
