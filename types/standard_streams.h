// The process's C standard handles as the interpreter sees them: what became of the
// writes to standard output and error output, and waiting for input in a way an
// interrupt can end.
#pragma once

#include <cstdio>

namespace vorn {

struct Interp;

// Remembers why a write to the C standard output or error output failed: errno, the
// first reason for each handle. Other handles are ignored.
void note_write_failure(FILE* handle);
// fflush, remembering a failure of a standard handle. 0 or EOF, as fflush.
int flush_handle(FILE* handle);
// Flushes the C standard output and error output, then reports on standard error,
// after "PREFIX: ", a failed write to standard output (once per process, with the
// system's reason). The result is status when every write succeeded, else 1 when
// status is 0, else status.
int finish_standard_output(const char* prefix, int status);

}  // namespace vorn
