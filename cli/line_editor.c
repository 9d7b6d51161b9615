/* The interactive loop at a terminal: lines come from the line editor (libedit's
 * readline interface), TAB completes names, and the lines typed are kept in a history
 * file across sessions. */
#include "line_editor.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef VORN_HAVE_EDITLINE
#include <editline/readline.h>

/* Lines kept in the history, in memory and in its file. */
#define HISTORY_LIMIT 1000

static char* history_path = NULL;

/* $XDG_STATE_HOME/vorn/history, else ~/.local/state/vorn/history, with its directory
 * made; null when neither base is known or the directory cannot be made. */
static char* make_history_path(void) {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  char base[4096];
  if (state && state[0] == '/') snprintf(base, sizeof base, "%s", state);
  else if (home && home[0]) snprintf(base, sizeof base, "%s/.local/state", home);
  else return NULL;
  /* Each level of base/vorn, made when missing. */
  char dir[4200];
  snprintf(dir, sizeof dir, "%s/vorn", base);
  for (char* p = dir + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return NULL;
    *p = '/';
  }
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return NULL;
  size_t n = strlen(dir) + sizeof "/history";
  char* path = malloc(n);
  if (path) snprintf(path, n, "%s/history", dir);
  return path;
}

/* Written at every way out, (exit) included. */
static void save_history(void) {
  if (!history_path) return;
  if (write_history(history_path) == 0) chmod(history_path, 0600);
  free(history_path);
  history_path = NULL;
}

static void load_history(void) {
  history_path = make_history_path();
  if (!history_path) return;
  stifle_history(HISTORY_LIMIT);
  read_history(history_path);
  atexit(save_history);
}

/* One byte of the terminal, or EOF at its end and at Ctrl-C (the interrupt stays
 * pending, so the loop tells the two apart). */
static int terminal_byte(void) {
  for (;;) {
    if (vorn_wait_input(0) != 0) return EOF;
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

/* The editor's input: one character, as a code point (the editor works on wide
 * characters), decoded from the terminal's UTF-8; a byte that starts no valid sequence
 * stands for itself. EOF as for terminal_byte. */
static int terminal_character(FILE* stream) {
  (void)stream;
  int c = terminal_byte();
  if (c == EOF || c < 0xC2 || c > 0xF4) return c;
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  int code = c & (0x3F >> more);
  for (int i = 0; i < more; ++i) {
    int next = terminal_byte();
    if (next == EOF) return EOF;
    if ((next & 0xC0) != 0x80) return next;
    code = (code << 6) | (next & 0x3F);
  }
  return code;
}

/* Lines for the interactive loop from the line editor, with history. */
static char* VNI_CDECL edited_line(void* data, const char* prompt) {
  (void)data;
  char* line = readline(prompt);
  if (line && *line) add_history(line);
  /* Ctrl-C or Ctrl-D leaves the cursor on the edited line: what follows starts on a
   * fresh one. */
  if (!line) {
    fputc('\n', stdout);
    fflush(stdout);
  }
  return line;
}

/* ---- completion ---- */

static VniEnv* completion_env = NULL;
static char** candidates = NULL;
static size_t next_candidate = 0;

static void drop_candidates(void) {
  if (!candidates) return;
  for (char** c = candidates; *c; ++c) free(*c);
  free(candidates);
  candidates = NULL;
}

/* The visible names that start with text, one per call (state 0 starts anew). */
static char* name_candidate(const char* text, int state) {
  if (state == 0) {
    drop_candidates();
    candidates = vorn_visible_names(completion_env, text);
    next_candidate = 0;
  }
  if (!candidates || !candidates[next_candidate]) return NULL;
  return strdup(candidates[next_candidate++]);
}

/* True when position start of the line lies inside a string literal. */
static int inside_string(int start) {
  int inside = 0;
  for (int i = 0; i < start && rl_line_buffer[i]; ++i) {
    if (rl_line_buffer[i] == '\\' && inside) ++i;
    else if (rl_line_buffer[i] == '"') inside = !inside;
  }
  return inside;
}

/* TAB: file names inside a string, names visible in the current package elsewhere. */
static char** complete(const char* text, int start, int end) {
  (void)end;
  rl_attempted_completion_over = 1;
  if (inside_string(start)) {
    rl_completion_append_character = '\0';
    return rl_completion_matches(text, rl_filename_completion_function);
  }
  rl_completion_append_character = ' ';
  return rl_completion_matches(text, name_candidate);
}

int line_editor_usable(void) { return isatty(0) && isatty(1); }

/* The editor handles multi-byte characters as the character type locale says: the
 * user's, or UTF-8 when the environment names none. Only LC_CTYPE changes, so numbers
 * read and print as before. */
static void choose_character_type(void) {
  const char* chosen = setlocale(LC_CTYPE, "");
  if (!chosen || strcmp(chosen, "C") == 0 || strcmp(chosen, "POSIX") == 0) setlocale(LC_CTYPE, "C.UTF-8");
}

int line_editor_loop(VniEnv* env) {
  choose_character_type();
  /* The interpreter's own SIGINT handler stays in place; Ctrl-C reaches the editor
   * through terminal_character. */
  rl_catch_signals = 0;
  rl_getc_function = terminal_character;
  rl_readline_name = "vorn";
  completion_env = env;
  rl_attempted_completion_function = complete;
  rl_basic_word_break_characters = " \t\n\"'`(),;";
  load_history();
  int status = vorn_interpreter_line_loop(env, edited_line, NULL) == 0 ? 0 : 1;
  save_history();
  drop_candidates();
  return status;
}

#else

int line_editor_usable(void) { return 0; }
int line_editor_loop(VniEnv* env) { return vorn_interpreter_top_loop(env) == 0 ? 0 : 1; }

#endif
