// Routines of other subsystems that the handlers call, referenced weakly: a build that
// lacks a subsystem still links, the routine reads as null, and the handler that
// needs it signals system-error instead of jumping to nothing. Include after the
// subsystems' own headers.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Environment;
struct GenericFunction;
struct LibraryFunction;

[[gnu::weak]] int write_time_report(Interp* in, Value stream, float seconds);
[[gnu::weak]] int64_t processor_time_milliseconds();
[[gnu::weak]] float elapsed_seconds(int64_t before_ms, int64_t after_ms);
[[gnu::weak]] int read_datum(Interp* in, Value stream, Value* out);
[[gnu::weak]] int print_dispatch(Interp* in, Value stream, Value v);
[[gnu::weak]] int parse_symbol_from_string(Interp* in, Value string, Value* out);
[[gnu::weak]] int stream_close(Interp* in, Value stream);
[[gnu::weak]] int open_file_stream(Interp* in, uint32_t flags, Value name, Value* out);
[[gnu::weak]] int make_input_string_stream(Interp* in, const char* text, uint32_t length, Value* out);
[[gnu::weak]] int make_output_string_stream(Interp* in, Value* out);
[[gnu::weak]] int get_output_stream_string(Interp* in, Value stream, Value* out);
[[gnu::weak]] int make_vector(Interp* in, uint32_t n, Value fill, Value* out);
[[gnu::weak]] int slot_store_via_accessor(Interp* in, Value object, Value accessor, Value v);
[[gnu::weak]] bool instance_of_class(Interp* in, Value v, Value cls);
[[gnu::weak]] int call_next_method(Interp* in, Environment* context, bool around);
[[gnu::weak]] int call_generic_function(Interp* in, GenericFunction* g, uint32_t n);
[[gnu::weak]] int call_library_function(Interp* in, LibraryFunction* f, uint32_t n);

// True when every routine given is linked.
template <class... F>
inline bool linked(F*... f) {
  return ((f != nullptr) && ...);
}

}  // namespace vorn
