// What error reports know of heap records beyond the records themselves, in weak side
// tables: the name a function's definition gave it (defun, defmacro, defmethod, flet,
// labels) or the mark of a top-level form; the line where a list read from a file
// starts; and the source lines (and compiled arity errors) of a function's calls by
// code offset. An entry never keeps its record alive and goes when the collector
// reclaims the record.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;
struct VmGlobals;

enum FunctionKind : uint8_t {
  FUNCTION_NAMED,     // defun, defmacro, flet, labels: the text is the name
  FUNCTION_METHOD,    // a method body: the text is the generic function's name
  FUNCTION_TOPLEVEL,  // the closure of a top-level form: no name of its own
};

struct FunctionName {
  FunctionKind kind = FUNCTION_NAMED;
  std::string text;
};

// Records (or replaces) the name of c.
void function_name_set(Interp* in, const void* c, FunctionKind kind, const std::string& text);
// The same with the name given as a symbol (its parts joined by colons); any other
// value records the kind with an empty text.
void function_name_set_symbol(Interp* in, const void* c, FunctionKind kind, Value name);
// The recorded name of c, or false when it has none (an anonymous lambda).
bool function_name_get(Interp* in, const void* c, FunctionName* out);
// Where a list read from a file starts: the line (from 1) of the list whose first cell
// is `list`, recorded by the reader for error reports; 0 when unknown. Weak like the
// names.
void source_line_set(Interp* in, const void* list, int32_t line);
int32_t source_line_get(Interp* in, const void* list);
// What the reports know of the code in [start, end) of function c (offsets into its
// code), recorded by the assembler: the source line of a call read from a file; and
// what is known of the call whose return address is at `offset` (the innermost range).
// A range may instead (or also) say that its code signals an arity error for calling
// primitive `primitive` with `given` arguments, or (given -1) that it is a fused
// instruction standing for `primitive` (-1: not such a range).
struct CodeSite {
  int32_t line = 0;
  int32_t primitive = -1;
  int32_t given = -1;
};
void code_line_add(Interp* in, const void* c, uint32_t start, uint32_t end, const CodeSite& site);
CodeSite code_line_find(Interp* in, const void* c, uint32_t offset);
// Releases a VM's table (with the VM).
void function_names_destroy(VmGlobals* vm);

}  // namespace vorn
