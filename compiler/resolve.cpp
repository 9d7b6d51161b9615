// The resolution pass: rewrites a translated code list in place into final opcodes.
// It places every lexical variable in a stack slot (addressed from the stack top) or
// an environment slot, places local functions, tracks the stack depth and records the
// maximum depth of every list, checks the count of fixed-arity primitives, fuses a
// comparison or addition of two adjacent local/constant pushes, cuts lists after
// terminal instructions and replaces global names by their bind lists.
// Relies on the compile-time records of compiler/records.h and the CompilerState.
#include "compiler/resolve.h"

#include <utility>
#include <vector>

#include "builtins/primitives.h"
#include "compiler/code_cells.h"
#include "compiler/compiler.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/scope_index.h"
#include "compiler/translate.h"
#include "core/errors.h"
#include "core/interp.h"
#include "types/closure.h"
#include "types/symbol.h"

namespace vorn {

namespace {

// ---- cells -----------------------------------------------------------------------------------
inline ConsCell* next_cell(ConsCell* c) {
  Value n = cons_cdr(c);
  return n.tag == TAG_CONS ? record_of<ConsCell>(n) : nullptr;
}
inline ConsCell* operand_cell(ConsCell* op, int k) {
  ConsCell* c = op;
  for (int i = 0; i < k && c != nullptr; ++i) c = next_cell(c);
  return c;
}
inline void set_opcode(ConsCell* op, int32_t final_op) { cons_set_car(op, make_integer(final_op)); }
inline int32_t cell_integer(ConsCell* c) { return integer_of(cons_car(c)); }
inline void cut_after(ConsCell* c) { cons_set_cdr(c, NIL_VALUE); }

inline int32_t magnitude(int32_t n) { return n < 0 ? -n : n; }

// A FunctionScope ((count name...) . (record...)) against a Scope ((count . state) var...):
// a scope's header holds an integer state.
inline bool is_function_scope(Value entry) { return cdr(car(entry)).tag != TAG_INTEGER; }

// The base b of a placed scope: its first variable sits at position b.
inline int32_t scope_base(Value scope) {
  int32_t s = integer_of(scope_state(scope));
  return s < 0 ? -s - SCOPE_COMPLETE : s - SCOPE_COMPLETE;
}

// ---- the pass --------------------------------------------------------------------------------
struct Resolver {
  Interp* in;
  CompilerState* cs;

  void raise(int32_t n) {
    cs->depth += n;
    if (cs->depth > cs->max_depth) cs->max_depth = cs->depth;
  }
  void lower(int32_t n) { cs->depth -= n; }
  void need(int32_t depth) {
    if (depth > cs->max_depth) cs->max_depth = depth;
  }
  int system_error() { return signal_error(in, ERR_SYSTEM_ERROR); }
};

// The two instructions walked last in the current list, for fusion.
struct Walk {
  ConsCell* previous = nullptr;
  ConsCell* before_previous = nullptr;
};

[[nodiscard]] int resolve_cells(Resolver& r, Value list);

[[nodiscard]] int push_entry(Resolver& r, Value entry) {
  return make_cons(r.in, entry, r.cs->resolve_scopes, &r.cs->resolve_scopes);
}

[[nodiscard]] int pop_entry(Resolver& r, Value entry) {
  Value stack = r.cs->resolve_scopes;
  if (stack.tag != TAG_CONS || !value_same(car(stack), entry)) return r.system_error();
  r.cs->resolve_scopes = cdr(stack);
  return 0;
}

// Fixes the position of a scope whose variables are the top ones at `depth` and pushes it
// on the resolve stack. A captured scope becomes one environment, which holds at most
// 255 variables; parameter lists longer than that are refused too (their stack base
// would not fit the encoding, and no call could pass them). Both are violations of the
// form being compiled.
[[nodiscard]] int place_scope(Resolver& r, Value scope, int32_t depth) {
  int32_t v = scope_variable_count(scope);
  int32_t b = depth - v;
  bool captured = scope_is_captured(scope);
  if (v > int32_t(ENVIRONMENT_MAX_VARIABLES) && (captured || b < 0))
    return signal_violation(r.in, ERR_VIOLATION, r.cs->current_form);
  int32_t state = b + SCOPE_COMPLETE;
  cons_set_cdr(record_of<ConsCell>(scope_header(scope)), make_integer(captured ? -state : state));
  return push_entry(r, scope);
}

struct Place {
  bool on_stack;
  int32_t at;  // stack position, or environment index
};

[[nodiscard]] int lookup_variable(Resolver& r, Value symbol, Place* out) {
  int32_t slots = 0;
  for (Value l = r.cs->resolve_scopes; l.tag == TAG_CONS; l = cdr(l)) {
    Value entry = car(l);
    if (is_function_scope(entry)) {
      ++slots;
      continue;
    }
    bool captured = scope_is_captured(entry);
    int32_t k = scope_position(r.in, entry, symbol);
    if (k >= 0) {
      *out = captured ? Place{false, slots + k} : Place{true, scope_base(entry) + k};
      return 0;
    }
    if (captured) slots += scope_variable_count(entry);
  }
  return r.system_error();
}

[[nodiscard]] int lookup_local_function(Resolver& r, Value record, int32_t* index) {
  int32_t slots = 0;
  for (Value l = r.cs->resolve_scopes; l.tag == TAG_CONS; l = cdr(l)) {
    Value entry = car(l);
    if (is_function_scope(entry)) {
      for (Value x = function_scope_records(entry); x.tag == TAG_CONS; x = cdr(x)) {
        if (value_same(car(x), record)) {
          *index = slots;
          return 0;
        }
      }
      ++slots;
    } else if (scope_is_captured(entry)) {
      slots += scope_variable_count(entry);
    }
  }
  return r.system_error();
}

// A nested list that runs inline at depth `start`.
[[nodiscard]] int resolve_nested(Resolver& r, Value list, int32_t start) {
  if (list.tag != TAG_CONS) return r.system_error();
  if (machine_stack_low(r.in)) return signal_error(r.in, ERR_STACK_OVERFLOW);
  int32_t saved_depth = r.cs->depth;
  int32_t saved_max = r.cs->max_depth;
  Value saved_scopes = r.cs->resolve_scopes;
  r.cs->depth = start;
  r.cs->max_depth = start;
  if (resolve_cells(r, list) != 0) return -1;
  // A list cut after a terminal instruction never reaches the exits of the scopes it
  // entered: they end with the list.
  r.cs->resolve_scopes = saved_scopes;
  int32_t max = r.cs->max_depth;
  code_set_max_depth(list, max - start);
  r.cs->depth = saved_depth;
  r.cs->max_depth = saved_max > max ? saved_max : max;
  return 0;
}

// A lambda, local function or method body: its own frame, parameters below depth 0.
// extra, when not unbound, is pushed as the innermost entry (a method's next-method
// functions).
[[nodiscard]] int resolve_body(Resolver& r, Value scope, Value code, Value extra) {
  if (code.tag != TAG_CONS) return r.system_error();
  if (machine_stack_low(r.in)) return signal_error(r.in, ERR_STACK_OVERFLOW);
  int32_t saved_depth = r.cs->depth;
  int32_t saved_max = r.cs->max_depth;
  r.cs->depth = 0;
  r.cs->max_depth = 0;
  if (place_scope(r, scope, 0) != 0) return -1;
  if (!value_is_unbound(extra) && push_entry(r, extra) != 0) return -1;
  Value entered = r.cs->resolve_scopes;
  if (resolve_cells(r, code) != 0) return -1;
  r.cs->resolve_scopes = entered;  // see resolve_nested
  code_set_max_depth(code, r.cs->max_depth);
  if (!value_is_unbound(extra) && pop_entry(r, extra) != 0) return -1;
  if (pop_entry(r, scope) != 0) return -1;
  r.cs->depth = saved_depth;
  r.cs->max_depth = saved_max;
  return 0;
}

[[nodiscard]] int resolve_record(Resolver& r, Value record) {
  return resolve_body(r, lambda_record_scope(record), lambda_record_code(record), UNBOUND_VALUE);
}

// The symbol operand becomes its bind list in the current package.
[[nodiscard]] int bind_list_operand(Resolver& r, ConsCell* cell) {
  Value s = cons_car(cell);
  if (s.tag != TAG_SYMBOL) return r.system_error();
  BindList* list;
  if (resolve_symbol(r.in, r.in->current_package, record_of<Symbol>(s), &list) != 0) return -1;
  cons_set_car(cell, bind_list_value(list));
  return 0;
}

// ---- fusion -----------------------------------------------------------------------------------
enum FusedShape { SHAPE_LK, SHAPE_KL, SHAPE_LL };

struct FusionRow {
  int primitive;
  bool commutative;
  bool swapped;  // > and >= become < and <= of the swapped arguments
  int32_t lk, kl, ll;
};
constexpr FusionRow fusion_rows[] = {
    {PRIM_NUM_EQ, true, false, OP_NUM_EQ_LK, OP_NUM_EQ_LK, OP_NUM_EQ_LL},
    {PRIM_NUM_NE, true, false, OP_NUM_NE_LK, OP_NUM_NE_LK, OP_NUM_NE_LL},
    {PRIM_NUM_LT, false, false, OP_LT_LK, OP_LT_KL, OP_LT_LL},
    {PRIM_NUM_LE, false, false, OP_LE_LK, OP_LE_KL, OP_LE_LL},
    {PRIM_NUM_GT, false, true, OP_LT_LK, OP_LT_KL, OP_LT_LL},
    {PRIM_NUM_GE, false, true, OP_LE_LK, OP_LE_KL, OP_LE_LL},
    {PRIM_ADD, true, false, OP_ADD_LK, OP_ADD_LK, OP_ADD_LL},
    {PRIM_SUB, false, false, OP_SUB_LK, OP_SUB_KL, OP_SUB_LL},
    {PRIM_EQ, true, false, OP_EQ_LK, OP_EQ_LK, OP_EQ_LL},
    {PRIM_EQL, true, false, OP_EQL_LK, OP_EQL_LK, OP_EQL_LL},
    {PRIM_EQUAL, true, false, OP_EQUAL_LK, OP_EQUAL_LK, OP_EQUAL_LL},
};
static_assert(sizeof(fusion_rows) / sizeof(fusion_rows[0]) == 11);

const FusionRow* fusion_row(int primitive) {
  for (const FusionRow& row : fusion_rows)
    if (row.primitive == primitive) return &row;
  return nullptr;
}

// An argument instruction that can become a fused operand: a push of a stack variable
// or of an integer constant.
enum ArgumentKind { ARG_NONE, ARG_LOCAL, ARG_CONSTANT };
ArgumentKind argument_kind(ConsCell* op) {
  if (op == nullptr) return ARG_NONE;
  int32_t code = cell_integer(op);
  ConsCell* operand = next_cell(op);
  if (operand == nullptr) return ARG_NONE;
  if (code == OP_PUSH_LOCAL) return ARG_LOCAL;
  if (code == OP_PUSH_CONST && cons_car(operand).tag == TAG_INTEGER) return ARG_CONSTANT;
  return ARG_NONE;
}

// The call at `call` (count cell after it) has the two instructions walked just before
// it as its arguments. Replaces the three instructions in place by one fused one and
// returns its last cell, or null when they do not qualify.
ConsCell* try_fuse(const FusionRow& row, const Walk& w, ConsCell* call) {
  ConsCell* a = w.before_previous;
  ConsCell* b = w.previous;
  ArgumentKind ka = argument_kind(a);
  ArgumentKind kb = argument_kind(b);
  if (ka == ARG_NONE || kb == ARG_NONE || (ka == ARG_CONSTANT && kb == ARG_CONSTANT)) return nullptr;
  ConsCell* a_operand = next_cell(a);
  ConsCell* b_operand = next_cell(b);
  // Adjacent in the list: a, its operand, b, its operand, the call.
  if (next_cell(a_operand) != b || next_cell(b_operand) != call) return nullptr;
  // Offsets relative to the top as the fused instruction finds it (before both pushes).
  Value x = cons_car(a_operand);
  Value y = cons_car(b_operand);
  if (ka == ARG_LOCAL) x = make_integer(integer_of(x) + 1);
  if (kb == ARG_LOCAL) y = make_integer(integer_of(y) + 2);
  bool x_local = ka == ARG_LOCAL;
  bool y_local = kb == ARG_LOCAL;
  if (row.swapped) {
    std::swap(x, y);
    std::swap(x_local, y_local);
    // The handler is that of < or <=: the report must still name > or >=.
    note_fused_site(a, row.primitive);
  }
  int32_t op;
  if (x_local && y_local) {
    op = row.ll;
  } else if (x_local) {
    op = row.lk;
  } else if (row.commutative) {
    std::swap(x, y);
    op = row.lk;
  } else {
    op = row.kl;
  }
  ConsCell* count = next_cell(call);
  copy_call_line(call, a);
  set_opcode(a, op);
  cons_set_car(a_operand, x);
  cons_set_car(b, y);
  cons_set_cdr(b, count ? cons_cdr(count) : NIL_VALUE);
  return b;
}

// ---- one instruction --------------------------------------------------------------------------
// Resolves the instruction at op; *last receives its last cell, or null when the walk of
// this list stops after it.
[[nodiscard]] int resolve_primitive(Resolver& r, Walk& w, ConsCell* op, int primitive, ConsCell** last) {
  ConsCell* count_cell = next_cell(op);
  if (count_cell == nullptr) return r.system_error();
  int32_t count = cell_integer(count_cell);
  const PrimitiveRow& row = primitive_table[primitive];
  int32_t ic = cell_integer(op);
  if (count == 2) {
    if (const FusionRow* f = fusion_row(primitive)) {
      if (ConsCell* fused = try_fuse(*f, w, op)) {
        r.lower(1);
        *last = fused;
        return 1;  // the fused instruction starts at an earlier cell
      }
    }
  }
  if (primitive_is_fixed(row)) {
    if (count != row.min_args) {
      note_arity_site(op, primitive, count);
      set_opcode(op, OP_ARITY_ERROR);
      cut_after(op);
      *last = nullptr;
      return 0;
    }
    set_opcode(op, ic + PRIMITIVE_OPCODE_OFFSET);
    cons_set_cdr(op, cons_cdr(count_cell));
    r.lower(count);
    r.raise(1);
    *last = op;
    return 0;
  }
  set_opcode(op, ic + PRIMITIVE_OPCODE_OFFSET);
  r.lower(count);
  r.raise(1);
  *last = count_cell;
  return 0;
}

// Marks the end of the list after a terminal instruction's last operand.
inline void terminal(ConsCell* op, int operands, int32_t final_op, ConsCell** last) {
  set_opcode(op, final_op);
  cut_after(operand_cell(op, operands));
  *last = nullptr;
}

[[nodiscard]] int resolve_instruction(Resolver& r, Walk& w, ConsCell* op, ConsCell** last) {
  CompilerState* cs = r.cs;
  int32_t ic = cell_integer(op);
  if (ic < 0 || ic >= IC_COUNT) return r.system_error();
  ConsCell* o1 = next_cell(op);
  ConsCell* o2 = o1 ? next_cell(o1) : nullptr;
  auto simple = [&](int32_t final_op, int operands, int32_t consumed, int32_t pushed) {
    set_opcode(op, final_op);
    r.lower(consumed);
    r.raise(pushed);
    *last = operand_cell(op, operands);
    return 0;
  };
  switch (ic) {
    case IC_POP: return simple(OP_POP, 0, 1, 0);
    case IC_PUSH_NIL: return simple(OP_PUSH_NIL, 0, 0, 1);
    case IC_PUSH_T: return simple(OP_PUSH_T, 0, 0, 1);
    case IC_PUSH_CONST: return simple(OP_PUSH_CONST, 1, 0, 1);
    case IC_LEXICAL_REF:
    case IC_LEXICAL_SET: {
      Place p{};
      if (lookup_variable(r, cons_car(o1), &p) != 0) return -1;
      bool ref = ic == IC_LEXICAL_REF;
      if (p.on_stack) {
        cons_set_car(o1, make_integer(ref ? p.at - cs->depth : p.at - cs->depth + 1));
        return simple(ref ? OP_PUSH_LOCAL : OP_SET_LOCAL, 1, 0, ref);
      }
      cons_set_car(o1, make_integer(p.at));
      return simple(ref ? OP_PUSH_ENV : OP_SET_ENV, 1, 0, ref);
    }
    case IC_GLOBAL_REF:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_PUSH_GLOBAL, 1, 0, 1);
    case IC_CALL_SELF: return simple(OP_CALL_SELF, 0, cs->self_arity, 1);
    case IC_TAIL_CALL_SELF: terminal(op, 0, OP_TAIL_CALL_SELF, last); return 0;
    case IC_CALL_GLOBAL: return simple(OP_CALL_GLOBAL, 2, cell_integer(o2), 1);
    case IC_TAIL_CALL_GLOBAL: terminal(op, 2, OP_TAIL_CALL_GLOBAL, last); return 0;
    case IC_CALL_BIND: return simple(OP_CALL_BIND, 2, cell_integer(o2), 1);
    case IC_TAIL_CALL_BIND: terminal(op, 2, OP_TAIL_CALL_BIND, last); return 0;
    case IC_CALL_LOCAL:
    case IC_TAIL_CALL_LOCAL:
    case IC_LOCAL_FUNCTION: {
      Value record = cons_car(o2);
      int32_t index = 0;
      if (lookup_local_function(r, record, &index) != 0) return -1;
      cons_set_car(o1, make_integer(index));
      if (ic == IC_LOCAL_FUNCTION) return simple(OP_PUSH_LOCAL_FUNCTION, 2, 0, 1);
      if (ic == IC_TAIL_CALL_LOCAL) {
        terminal(op, 2, OP_TAIL_CALL_LOCAL, last);
        return 0;
      }
      return simple(OP_CALL_LOCAL, 2, magnitude(scope_count(lambda_record_scope(record))), 1);
    }
    case IC_END: terminal(op, 0, OP_END, last); return 0;
    case IC_ENTER_SCOPE: {
      Value scope = cons_car(o1);
      if (place_scope(r, scope, cs->depth) != 0) return -1;
      return simple(scope_is_captured(scope) ? OP_ENTER_ENV_SCOPE : OP_ENTER_STACK_SCOPE, 1, 0, 0);
    }
    case IC_EXIT_SCOPE: {
      Value scope = cons_car(o1);
      if (pop_entry(r, scope) != 0) return -1;
      return simple(scope_is_captured(scope) ? OP_EXIT_ENV_SCOPE : OP_EXIT_STACK_SCOPE, 1,
                    scope_variable_count(scope), 0);
    }
    case IC_GLOBAL_FUNCTION:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_PUSH_FUNCTION, 1, 0, 1);
    case IC_LAMBDA:
      if (resolve_record(r, cons_car(o1)) != 0) return -1;
      return simple(OP_MAKE_CLOSURE, 1, 0, 1);
    case IC_LABELS:
    case IC_FLET: {
      Value fscope = cons_car(o1);
      bool labels = ic == IC_LABELS;
      if (labels && push_entry(r, fscope) != 0) return -1;
      ConsCell* cell = o1;
      for (Value n = function_scope_names(fscope); n.tag == TAG_CONS; n = cdr(n)) {
        cell = next_cell(cell);
        if (cell == nullptr) return r.system_error();
        if (resolve_record(r, cons_car(cell)) != 0) return -1;
      }
      if (!labels && push_entry(r, fscope) != 0) return -1;
      set_opcode(op, labels ? OP_ENTER_LABELS : OP_ENTER_FLET);
      *last = cell;
      return 0;
    }
    case IC_END_LABELS:
    case IC_END_FLET: {
      Value stack = cs->resolve_scopes;
      if (stack.tag != TAG_CONS || !is_function_scope(car(stack))) return r.system_error();
      cs->resolve_scopes = cdr(stack);
      return simple(ic == IC_END_LABELS ? OP_EXIT_LABELS : OP_EXIT_FLET, 0, 0, 0);
    }
    case IC_AND:
    case IC_OR:
      if (resolve_nested(r, cons_car(o1), cs->depth - 1) != 0) return -1;
      return simple(ic == IC_AND ? OP_AND : OP_OR, 1, 0, 0);
    case IC_GLOBAL_SET:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_SET_GLOBAL, 1, 0, 0);
    case IC_DYNAMIC_SET:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_SET_DYNAMIC, 1, 0, 0);
    case IC_SET_AREF: return simple(OP_SET_AREF, 1, cell_integer(o1), 1);
    case IC_SET_GAREF: return simple(OP_SET_GAREF, 1, cell_integer(o1), 1);
    case IC_SET_ELT: return simple(OP_SET_ELT, 0, 3, 1);
    case IC_SET_PROPERTY: return simple(OP_SET_PROPERTY, 0, 3, 1);
    case IC_SET_CAR: return simple(OP_SET_CAR, 0, 2, 1);
    case IC_SET_CDR: return simple(OP_SET_CDR, 0, 2, 1);
    case IC_SET_ACCESSOR: return simple(OP_SET_ACCESSOR, 1, 2, 1);
    case IC_DYNAMIC_REF:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_PUSH_DYNAMIC, 1, 0, 1);
    case IC_DYNAMIC_LET: {
      // The n values are on the stack; what names their n bindings and the enclosing
      // dynamic-let's base go above them while the body runs.
      int32_t n = cell_integer(o1);
      ConsCell* body_cell = operand_cell(op, n + 2);
      if (body_cell == nullptr) return r.system_error();
      for (int32_t i = 0; i < n; ++i)
        if (bind_list_operand(r, operand_cell(op, i + 2)) != 0) return -1;
      if (resolve_nested(r, cons_car(body_cell), cs->depth + n + 1) != 0) return -1;
      return simple(OP_DYNAMIC_LET, n + 2, n, 1);
    }
    case IC_IF:
      if (resolve_nested(r, cons_car(o1), cs->depth - 1) != 0) return -1;
      if (resolve_nested(r, cons_car(o2), cs->depth - 1) != 0) return -1;
      return simple(OP_IF, 2, 1, 1);
    case IC_CASE:
    case IC_CASE_USING: {
      bool using_predicate = ic == IC_CASE_USING;
      int32_t clauses = cell_integer(o1);
      // A predicate call pushes the predicate, the keyform value and a key.
      r.need(cs->depth + (using_predicate ? 3 : 1));
      ConsCell* cell = o1;
      for (int32_t i = 0; i < clauses; ++i) {
        cell = next_cell(cell);  // keys
        ConsCell* body = cell ? next_cell(cell) : nullptr;
        if (body == nullptr) return r.system_error();
        if (resolve_nested(r, cons_car(body), cs->depth) != 0) return -1;
        cell = body;
      }
      set_opcode(op, using_predicate ? OP_CASE_USING : OP_CASE);
      r.lower(using_predicate ? 2 : 1);
      r.raise(1);
      *last = cell;
      return 0;
    }
    case IC_WHILE:
      if (resolve_nested(r, cons_car(o1), cs->depth) != 0) return -1;
      if (resolve_nested(r, cons_car(o2), cs->depth) != 0) return -1;
      return simple(OP_WHILE, 2, 0, 1);
    case IC_FOR: {
      Value scope = cons_car(o1);
      ConsCell* o3 = next_cell(o2);
      ConsCell* o4 = o3 ? next_cell(o3) : nullptr;
      if (o4 == nullptr) return r.system_error();
      if (place_scope(r, scope, cs->depth) != 0) return -1;
      if (resolve_nested(r, cons_car(o2), cs->depth) != 0) return -1;
      if (resolve_nested(r, cons_car(o4), cs->depth) != 0) return -1;
      if (resolve_nested(r, cons_car(o3), cs->depth) != 0) return -1;
      if (pop_entry(r, scope) != 0) return -1;
      return simple(scope_is_captured(scope) ? OP_FOR_ENV : OP_FOR_STACK, 4, scope_variable_count(scope), 1);
    }
    case IC_BLOCK: {
      // Final operand order: block entry, body. The body runs one slot up (exits.cpp).
      Value body = cons_car(o1);
      cons_set_car(o1, cons_car(o2));
      cons_set_car(o2, body);
      if (resolve_nested(r, body, cs->depth + 1) != 0) return -1;
      return simple(OP_BLOCK, 2, 0, 1);
    }
    case IC_RETURN_FROM: terminal(op, 1, OP_RETURN_FROM, last); return 0;
    case IC_CATCH:
      if (resolve_nested(r, cons_car(o1), cs->depth + 1) != 0) return -1;
      return simple(OP_CATCH, 1, 1, 1);
    case IC_THROW: terminal(op, 0, OP_THROW, last); return 0;
    case IC_TAGBODY:
      for (Value s = cons_car(o2); s.tag == TAG_CONS; s = cdr(s))
        if (resolve_nested(r, car(s), cs->depth + 1) != 0) return -1;
      return simple(OP_TAGBODY, 2, 0, 1);
    case IC_GO: terminal(op, 1, OP_GO, last); return 0;
    case IC_UNWIND_PROTECT:
      // The cleanup runs above three saved slots (exits.cpp).
      if (resolve_nested(r, cons_car(o1), cs->depth) != 0) return -1;
      if (resolve_nested(r, cons_car(o2), cs->depth + 3) != 0) return -1;
      return simple(OP_UNWIND_PROTECT, 2, 0, 1);
    case IC_CLASS:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(OP_CLASS, 1, 0, 1);
    case IC_THE:
    case IC_ASSURE:
    case IC_CONVERT:
      if (bind_list_operand(r, o1) != 0) return -1;
      return simple(ic == IC_THE ? OP_THE : ic == IC_ASSURE ? OP_ASSURE : OP_CONVERT, 1, 0, 0);
    case IC_WITH_STANDARD_INPUT:
    case IC_WITH_STANDARD_OUTPUT:
    case IC_WITH_ERROR_OUTPUT:
      if (resolve_nested(r, cons_car(o1), cs->depth) != 0) return -1;
      return simple(OP_WITH_STANDARD_INPUT + (ic - IC_WITH_STANDARD_INPUT), 1, 1, 1);
    case IC_WITH_OPEN_INPUT_FILE:
    case IC_WITH_OPEN_OUTPUT_FILE:
    case IC_WITH_OPEN_IO_FILE: {
      // The body runs after the filename and element class were replaced by the stream.
      Value scope = cons_car(o1);
      if (place_scope(r, scope, cs->depth - 1) != 0) return -1;
      if (resolve_nested(r, cons_car(o2), cs->depth - 1) != 0) return -1;
      if (pop_entry(r, scope) != 0) return -1;
      return simple(OP_WITH_OPEN_INPUT_FILE + (ic - IC_WITH_OPEN_INPUT_FILE), 2, 2, 1);
    }
    case IC_IGNORE_ERRORS:
      if (resolve_nested(r, cons_car(o1), cs->depth + 1) != 0) return -1;
      return simple(OP_IGNORE_ERRORS, 1, 0, 1);
    case IC_CONTINUE_CONDITION: terminal(op, 0, OP_CONTINUE_CONDITION, last); return 0;
    case IC_WITH_HANDLER:
      if (resolve_nested(r, cons_car(o1), cs->depth) != 0) return -1;
      return simple(OP_WITH_HANDLER, 1, 1, 1);
    case IC_TIME:
      if (resolve_nested(r, cons_car(o1), cs->depth) != 0) return -1;
      return simple(OP_TIME, 1, 0, 1);
    case IC_QUASIQUOTE: return simple(OP_QUASIQUOTE, 0, 1, 1);
    case IC_QUASI_CONS: return simple(OP_QUASI_CONS, 0, 2, 1);
    case IC_UNQUOTE: return simple(OP_UNQUOTE, 0, 1, 1);
    case IC_UNQUOTE_SPLICING: return simple(OP_UNQUOTE_SPLICING, 0, 1, 1);
    case IC_SPLICE: return simple(OP_SPLICE, 0, 1, 1);
    case IC_ARITY_ERROR: terminal(op, 0, OP_ARITY_ERROR, last); return 0;
    default: {
      int primitive = primitive_by_ic.primitive[ic];
      if (primitive < 0) return r.system_error();
      return resolve_primitive(r, w, op, primitive, last);
    }
  }
}

// A chained list (see chain_link): resolved in the walk of its parent's list, with the
// closing work of resolve_nested and of the parent instruction kept here meanwhile.
struct ChainedList {
  Value list;
  int32_t start;
  int32_t saved_depth;
  int32_t saved_max;
  Value saved_scopes;
  int32_t consumed;  // what the parent instruction takes from and gives to the stack
  int32_t pushed;
};

// The chained nested list of the instruction at op, or null. An and, or or if (through
// its else list) that is the last instruction of its list before IC_END only needs its
// parent list finished after its nested list: wide and, or and cond forms nest one
// such list per operand or clause, so these are walked in a loop, not by recursion.
// Its other nested lists (the then list of an if) are resolved first, as usual.
[[nodiscard]] int chain_link(Resolver& r, ConsCell* op, ChainedList* out, ConsCell** nested, bool* linked) {
  *linked = false;
  int32_t ic = cell_integer(op);
  if (ic != IC_AND && ic != IC_OR && ic != IC_IF) return 0;
  ConsCell* o1 = next_cell(op);
  ConsCell* chained = ic == IC_IF && o1 ? next_cell(o1) : o1;
  ConsCell* after = chained ? next_cell(chained) : nullptr;
  if (after == nullptr || cell_integer(after) != IC_END || cons_car(chained).tag != TAG_CONS) return 0;
  CompilerState* cs = r.cs;
  if (ic == IC_IF && resolve_nested(r, cons_car(o1), cs->depth - 1) != 0) return -1;
  set_opcode(op, ic == IC_AND ? OP_AND : ic == IC_OR ? OP_OR : OP_IF);
  set_opcode(after, OP_END);
  cut_after(after);
  Value list = cons_car(chained);
  *out = ChainedList{list, cs->depth - 1, cs->depth, cs->max_depth, cs->resolve_scopes, ic == IC_IF ? 1 : 0,
                     ic == IC_IF ? 1 : 0};
  *nested = code_first_cell(list);
  *linked = true;
  return 0;
}

int resolve_cells(Resolver& r, Value list) {
  std::vector<ChainedList> chain;
  Walk w;
  ConsCell* op = code_first_cell(list);
  while (op != nullptr) {
    ChainedList link;
    ConsCell* nested = nullptr;
    bool linked = false;
    if (chain_link(r, op, &link, &nested, &linked) != 0) return -1;
    if (linked) {
      chain.push_back(link);
      r.cs->depth = link.start;
      r.cs->max_depth = link.start;
      w = Walk{};
      op = nested;
      continue;
    }
    ConsCell* last = nullptr;
    int status = resolve_instruction(r, w, op, &last);
    if (status < 0) return -1;
    if (status == 0) {
      w.before_previous = w.previous;
      w.previous = op;
    } else {
      // Fused: the instruction now begins at the first argument's cell, and it pushes
      // no operand of a later fusion.
      w.previous = nullptr;
      w.before_previous = nullptr;
    }
    if (last == nullptr) {
      // The innermost list ended: close the chained lists outward, as resolve_nested
      // and the parent instructions would have on return.
      for (; !chain.empty(); chain.pop_back()) {
        const ChainedList& c = chain.back();
        r.cs->resolve_scopes = c.saved_scopes;
        int32_t max = r.cs->max_depth;
        code_set_max_depth(c.list, max - c.start);
        r.cs->depth = c.saved_depth;
        r.cs->max_depth = c.saved_max > max ? c.saved_max : max;
        r.lower(c.consumed);
        r.raise(c.pushed);
      }
      return 0;
    }
    op = next_cell(last);
  }
  // A list always ends with IC_END; running off it means it was malformed.
  return r.system_error();
}

void clear_resolve_fields(CompilerState* cs) {
  cs->resolve_scopes = NIL_VALUE;
  cs->depth = 0;
  cs->max_depth = 0;
  cs->self_arity = 0;
}

// Runs fn with the resolve fields cleared before and after.
template <class Fn>
int with_resolver(Interp* in, Fn fn) {
  CompilerState* cs = in->compiler;
  clear_resolve_fields(cs);
  Resolver r{in, cs};
  int status = fn(r);
  clear_resolve_fields(cs);
  return status;
}

}  // namespace

int resolve_toplevel(Interp* in, Value code_list) {
  return with_resolver(in, [&](Resolver& r) {
    if (resolve_cells(r, code_list) != 0) return -1;
    code_set_max_depth(code_list, r.cs->max_depth);
    return 0;
  });
}

int resolve_function(Interp* in, Value lambda_record, int32_t parameter_count) {
  return with_resolver(in, [&](Resolver& r) {
    r.cs->self_arity = magnitude(parameter_count);
    return resolve_record(r, lambda_record);
  });
}

// The method-local function scope of call-next-method and next-method-p is pushed,
// innermost, only when the body names one of them: the method then runs with its
// next-method context as environment variable 0, ahead of captured parameters.
int resolve_method(Interp* in, Value method_record) {
  return with_resolver(in, [&](Resolver& r) {
    Value scope = method_record_scope(method_record);
    Value extra = UNBOUND_VALUE;
    if (method_record_uses_next(method_record)) {
      if (scope_is_captured(scope) && scope_variable_count(scope) + 1 > int32_t(ENVIRONMENT_MAX_VARIABLES))
        return signal_violation(in, ERR_VIOLATION, r.cs->current_form);
      extra = method_record_function_scope(method_record);
    }
    return resolve_body(r, scope, method_record_code(method_record), extra);
  });
}

}  // namespace vorn
