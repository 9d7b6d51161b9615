// What became of the writes to the process's standard output and error output: the
// first failure of each is remembered with its reason, so that the host can report it
// and fail even when the failing write was an implicit flush deep inside a run.
#include "types/standard_streams.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vorn {

namespace {

// errno of the first failed write, 0 while none failed: [0] standard output, [1] error
// output.
std::atomic<int> write_failures[2];
std::atomic<bool> output_failure_reported{false};

int slot_of(FILE* handle) { return handle == stdout ? 0 : handle == stderr ? 1 : -1; }

void remember(int slot, int reason) {
  int none = 0;
  write_failures[slot].compare_exchange_strong(none, reason ? reason : EIO);
}

}  // namespace

void note_write_failure(FILE* handle) {
  int slot = slot_of(handle);
  if (slot >= 0) remember(slot, errno);
}

int flush_handle(FILE* handle) {
  int rc = std::fflush(handle);
  if (rc != 0) note_write_failure(handle);
  return rc;
}

int finish_standard_output(const char* prefix, int status) {
  for (FILE* handle : {stdout, stderr}) {
    // A write that failed earlier leaves the error flag, though the buffer it lost is
    // gone and the flush itself succeeds.
    if (flush_handle(handle) == 0 && std::ferror(handle)) remember(slot_of(handle), EIO);
  }
  int out = write_failures[0].load();
  if (out != 0 && !output_failure_reported.exchange(true)) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", prefix ? prefix : "vorn", std::strerror(out));
    std::fflush(stderr);
  }
  bool failed = out != 0 || write_failures[1].load() != 0;
  return failed && status == 0 ? 1 : status;
}

}  // namespace vorn
