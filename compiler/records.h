// The compile-time records shared by translation, resolution and assembly. All are
// ordinary heap lists (so the collector traces them through the compiler's roots):
//
//  Scope          ((count . state) var1 var2 ...)
//                 count: number of variables, negated when the last one is a :rest
//                 parameter. state: while building, a cons value naming the last cell (for
//                 constant-time appends); once complete the integer 256, negated (-256) when
//                 a nested lambda or local function captures a variable of it. Resolution
//                 replaces it by b + 256 (stack scope) or -(b + 256) (captured scope), b the
//                 stack depth of its first variable.
//  FunctionScope  ((count name1 name2 ...) . (record1 record2 ...))
//                 count negative (-|count|) once any of the functions is referenced.
//  LambdaRecord   (scope code-list) ; after assembly (scope code-list . function)
//  TagbodyRecord  (count tag1 tag2 ...) ; count negated when the body starts with a tag.
//                 A go target is the cons (tag . record).
//  Block entry    the cons of the block stack whose car is the block name.
//  MethodRecord   (kind scope specializers code-list body-forms fscope) for
//                 compile_method_body: kind 0 around, 1 before, 2 primary, 3 after;
//                 specializers a list of class name symbols (<object> and <list> filled in);
//                 fscope the method-local FunctionScope of call-next-method and
//                 next-method-p (nil for before and after methods; its count is negative
//                 once either is referenced); after assembly the function object is stored
//                 as the cdr of the last cell.
//  CodeList       see codelist.h.
#pragma once

#include "core/value.h"
#include "types/cons.h"

namespace vorn {

constexpr int32_t SCOPE_COMPLETE = 256;

inline Value scope_header(Value scope) { return car(scope); }
inline int32_t scope_count(Value scope) { return integer_of(car(scope_header(scope))); }
inline int32_t scope_variable_count(Value scope) {
  int32_t n = scope_count(scope);
  return n < 0 ? -n : n;
}
inline bool scope_has_rest(Value scope) { return scope_count(scope) < 0; }
inline Value scope_state(Value scope) { return cdr(scope_header(scope)); }
inline bool scope_is_captured(Value scope) {
  Value s = scope_state(scope);
  return s.tag == TAG_INTEGER && integer_of(s) < 0;
}
inline Value scope_variables(Value scope) { return cdr(scope); }

inline Value function_scope_names(Value fscope) { return cdr(car(fscope)); }
inline Value function_scope_records(Value fscope) { return cdr(fscope); }
inline int32_t function_scope_count(Value fscope) { return integer_of(car(car(fscope))); }

inline Value lambda_record_scope(Value record) { return car(record); }
inline Value lambda_record_code(Value record) { return car(cdr(record)); }
// The assembled function object, or unbound before assembly.
inline Value lambda_record_function(Value record) {
  Value rest = cdr(cdr(record));
  return rest.tag == TAG_NIL ? UNBOUND_VALUE : rest;
}

inline int32_t method_record_kind(Value record) { return integer_of(car(record)); }
inline Value method_record_scope(Value record) { return car(cdr(record)); }
inline Value method_record_specializers(Value record) { return car(cdr(cdr(record))); }
inline Value method_record_code(Value record) { return car(cdr(cdr(cdr(record)))); }
inline Value method_record_body(Value record) { return car(cdr(cdr(cdr(cdr(record))))); }
inline Value method_record_last_cell(Value record) { return cdr(cdr(cdr(cdr(cdr(record))))); }
inline Value method_record_function_scope(Value record) { return car(method_record_last_cell(record)); }
// True when the body refers to call-next-method or next-method-p.
inline bool method_record_uses_next(Value record) {
  Value fscope = method_record_function_scope(record);
  return fscope.tag == TAG_CONS && function_scope_count(fscope) < 0;
}
// The assembled function object, or unbound before assembly.
inline Value method_record_function(Value record) {
  Value rest = cdr(method_record_last_cell(record));
  return rest.tag == TAG_NIL ? UNBOUND_VALUE : rest;
}

}  // namespace vorn
