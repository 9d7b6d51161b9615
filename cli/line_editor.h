/* The interactive loop at a terminal: line editing, completion and a history kept
 * across sessions, around libvorn's line loop. */
#pragma once

#include "vorn.h"

/* True when the loop should edit lines: both standard input and output are a terminal
 * and the program was built with the line editor. */
int line_editor_usable(void);

/* Runs the interactive loop with line editing until the end of input; the exit status
 * (0, or 1 when the loop failed). */
int line_editor_loop(VniEnv* env);
