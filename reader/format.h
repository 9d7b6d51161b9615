// format and the number writers that the printer uses too.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

[[nodiscard]] int format_to_stream(Interp* in, Value stream, const char* control, Value arguments);
// Radix 2..36; the most negative integer prints too.
[[nodiscard]] int write_integer_radix(Interp* in, Value stream, int32_t value, int32_t radix);
[[nodiscard]] int write_integer_radix_locked(Interp* in, Value stream, int32_t value, int32_t radix);
// "%g" of the float widened to double, ".0" appended when it shows no '.', 'e' or 'E'.
[[nodiscard]] int write_float(Interp* in, Value stream, float value);
[[nodiscard]] int write_float_locked(Interp* in, Value stream, float value);
[[nodiscard]] int write_tab(Interp* in, Value stream, int32_t column);
[[nodiscard]] int write_char_locked(Interp* in, Value stream, uint8_t c);
[[nodiscard]] int write_time_report(Interp* in, Value stream, float seconds);
// The float text of a value into buf (at least 256 bytes); false if it does not fit.
bool format_float_text(float value, char* buf, uint32_t size);

// ---- the processor clock of `time` and the run-time primitives ------------------------------
// Processor time used by the process in milliseconds. A 64-bit count from the C
// library's process clock: clock() is 32 bits here and counts CLOCKS_PER_SEC (a million)
// per second, so it wraps after about 36 minutes.
int64_t processor_time_milliseconds();
// The seconds the time report shows for (after - before) milliseconds: the difference
// times the single-precision 0.001, in extended precision, rounded once to a float.
float elapsed_seconds(int64_t before_ms, int64_t after_ms);

}  // namespace vorn
