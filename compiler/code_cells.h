// Direct access to the parts of a code list that resolution and assembly use, on the
// representation compiler/codelist.h documents: a cons whose car is the header (cell
// count . last cell, or the maximum depth once resolved) and whose cdr is the cells.
#pragma once

#include "types/cons.h"

namespace vorn {

inline ConsCell* code_first_cell(Value list) {
  Value c = cdr(list);
  return c.tag == TAG_CONS ? record_of<ConsCell>(c) : nullptr;
}
inline int32_t code_max_depth(Value list) {
  Value d = cdr(car(list));
  return d.tag == TAG_INTEGER ? integer_of(d) : 0;
}
inline void code_set_max_depth(Value list, int32_t depth) {
  cons_set_cdr(record_of<ConsCell>(car(list)), make_integer(depth));
}

}  // namespace vorn
