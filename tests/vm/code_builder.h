// Builds intermediate code lists and compile-time records by hand, for tests of the
// resolution pass, the assembler and the handlers that must not depend on translation.
// Every list and record made here is kept on the value stack (the fixture resets it).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/assemble.h"
#include "compiler/code_cells.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/resolve.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/condition.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/symbol.h"
#include "test_support.h"
#include "vm/call.h"

namespace vorn::test {

// A value kept alive in a stack slot.
class Rooted {
 public:
  Rooted(Interp* in, Value v) : in_(in) {
    EXPECT_EQ(stack_push(in, v), 0);
    depth_ = stack_depth(in);
  }
  Value get() const { return *stack_slot(in_, depth_); }

 private:
  Interp* in_;
  uint32_t depth_;
};

inline Value symbol(Interp* in, const char* name) {
  Symbol* s = nullptr;
  EXPECT_EQ(intern_symbol_text(in, name, false, &s), 0);
  return symbol_value(s);
}

// The items are pushed first, so that none is collected while the list is built.
inline Value list_of(Interp* in, std::initializer_list<Value> items) {
  uint32_t base = stack_depth(in);
  for (Value v : items) EXPECT_EQ(stack_push(in, v), 0);
  Rooted result(in, NIL_VALUE);
  for (uint32_t i = uint32_t(items.size()); i > 0; --i) {
    Value cell;
    EXPECT_EQ(make_cons(in, *stack_slot(in, base + i), result.get(), &cell), 0);
    *in->sp = cell;  // result is the top slot
  }
  return result.get();
}

// ((count . state) var...): state 256, or -256 for a captured scope; rest negates count.
inline Value make_scope(Interp* in, std::initializer_list<const char*> names, bool captured = false,
                        bool rest = false) {
  uint32_t base = stack_depth(in);
  for (const char* n : names) EXPECT_EQ(stack_push(in, symbol(in, n)), 0);
  uint32_t count = stack_depth(in) - base;
  Rooted vars(in, NIL_VALUE);
  for (uint32_t i = count; i > 0; --i) {
    Value cell;
    EXPECT_EQ(make_cons(in, *stack_slot(in, base + i), vars.get(), &cell), 0);
    *in->sp = cell;
  }
  Value header;
  int32_t n = int32_t(count);
  EXPECT_EQ(make_cons(in, make_integer(rest ? -n : n), make_integer(captured ? -256 : 256), &header), 0);
  Value scope;
  EXPECT_EQ(make_cons(in, header, vars.get(), &scope), 0);
  Rooted keep(in, scope);
  return scope;
}

// A code list under construction, in the layout of compiler/codelist.h: (header . cells)
// with header (count . last cell).
class Code {
 public:
  explicit Code(Interp* in) : in_(in) {
    Value header, list;
    EXPECT_EQ(make_cons(in, make_integer(0), NIL_VALUE, &header), 0);
    EXPECT_EQ(make_cons(in, header, NIL_VALUE, &list), 0);
    EXPECT_EQ(stack_push(in, list), 0);
    depth_ = stack_depth(in);
  }
  Value list() const { return *stack_slot(in_, depth_); }
  Code& op(int32_t ic) { return arg(make_integer(ic)); }
  Code& arg(Value v) {
    Value cell;
    EXPECT_EQ(make_cons(in_, v, NIL_VALUE, &cell), 0);
    ConsCell* header = record_of<ConsCell>(car(list()));
    Value last = cons_cdr(header);
    cons_set_cdr(record_of<ConsCell>(last.tag == TAG_CONS ? last : list()), cell);
    cons_set_cdr(header, cell);
    cons_set_car(header, make_integer(integer_of(cons_car(header)) + 1));
    return *this;
  }
  Code& integer(int32_t i) { return arg(make_integer(i)); }
  Code& sub(const Code& nested) { return arg(nested.list()); }
  Code& end() { return op(IC_END); }
  // A primitive call with its count.
  Code& prim(int primitive, int32_t count) { return op(primitive_ic(primitive)).integer(count); }

 private:
  Interp* in_;
  uint32_t depth_;
};

// (scope code-list), the record of a lambda or local function.
inline Value lambda_record(Interp* in, Value scope, const Code& code) {
  return list_of(in, {scope, code.list()});
}

// A fixture for resolution and assembly, which keep their state in the context's
// CompilerState.
using CompilerStateTest = InterpTest;

// Resolves and assembles a top-level list; the function object is kept on the stack.
inline Closure* compile_list(Interp* in, const Code& code) {
  EXPECT_EQ(resolve_toplevel(in, code.list()), 0);
  Value f;
  EXPECT_EQ(assemble_toplevel(in, code.list(), &f), 0);
  if (f.tag != TAG_FUNCTION) return nullptr;
  Rooted keep(in, f);
  return record_of<Closure>(f);
}

// The name of the condition in exit_state, or "" when it holds none.
inline std::string pending_condition(Interp* in) {
  if (in->exit_state.tag != TAG_CONDITION) return "";
  return string_bytes(record_of<Condition>(in->exit_state)->name);
}

// Runs a top-level function object; the result or the failure.
inline int run(Interp* in, Closure* c, Value* out) { return call_closure(in, c, nullptr, out); }

}  // namespace vorn::test
