// Error reports for people: the message in words from the error table's templates,
// where the failure happened, and the backtrace recorded when it was signalled. The
// vorn program's loops and runners print these; hosts get them through the exports
// of include/vorn.h. The specified condition form stays what the loops print unless a
// context asks for these reports.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"

namespace vorn {

struct Interp;

// Columns of a backtrace line when the host gives no width.
constexpr uint32_t REPORT_DEFAULT_WIDTH = 100;

// Whether the context's interactive loops print these reports (set by the host).
bool readable_reports(Interp* in);
void set_readable_reports(Interp* in, bool readable, uint32_t width);

// The whole report of reason (a condition, or any value that ended a form): lines
// ending in a line feed. prefix, when not null, and line, when positive, start the
// first line ("FILE:LINE: "). May allocate; exit_state is left as found.
[[nodiscard]] int error_report_text(Interp* in, Value reason, const char* prefix, int32_t line, std::string& out);
// The same written on a stream, first ending a line begun there when fresh_line is set.
// 0, or -1 when it could not be written.
[[nodiscard]] int write_error_report(Interp* in, Value stream, Value reason, const char* prefix, int32_t line,
                                     bool fresh_line);

}  // namespace vorn
