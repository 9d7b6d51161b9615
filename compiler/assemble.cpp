// The assembler: a resolved code list becomes a function object of subroutine-threaded
// machine code (the target's layouts come from compiler/emit.h). A size pass adds up every instruction's bytes (allocating the function
// objects of labels and flet functions on the way, so calls between them can name
// them), the object is allocated, and the emit pass writes the bytes: one handler call
// per instruction with a result test, the simple control structures inline.
// Every heap object the code names by address is kept on the object's constants list.
#include "compiler/assemble.h"

#include <utility>
#include <vector>

#include "builtins/primitives.h"
#include "compiler/code_cells.h"
#include "compiler/compiler.h"
#include "compiler/emit.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/translate.h"
#include "core/errors.h"
#include "core/interp.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/function_names.h"
#include "vm/handlers.h"

namespace vorn {

namespace {

using namespace vm;

// ---- the opcode table ------------------------------------------------------------------------
// How an opcode is written. Most are a guarded or terminal call of a fixed handler with
// the immediates its operand letters give: i an integer operand, v a heap value (kept),
// s a scope written as its variable count, b a nested list assembled into a body of
// its own (kept). The others have emit code of their own.
enum Form : uint8_t {
  F_GUARDED,
  F_TERMINAL,
  F_POP,
  F_PUSH_LOCAL,
  F_END,
  F_PUSH_CONST,
  F_CALL_LOCAL,
  F_TAIL_CALL_LOCAL,
  F_PUSH_LOCAL_FUNCTION,
  F_MAKE_CLOSURE,
  F_LOCAL_FUNCTIONS,
  F_AND,
  F_OR,
  F_IF,
  F_WHILE,
  F_FOR,
  F_CASE,
  F_CASE_USING,
  F_DYNAMIC_LET,
  F_TAGBODY,
  F_PUSH_DYNAMIC,
  F_CALL_SELF,
  F_CALL_BIND,
  F_TAIL_CALL_SELF,
  F_SET_LOCAL,
  F_PUSH_NIL_OR_T,
  F_SET_AREF,
};

struct OpRow {
  Form form;
  const char* operands;
  const void* handler;  // null: a primitive setter's body (primitive column) or chosen when emitted
  int16_t primitive;
};

template <class F>
const void* h(F* f) {
  return reinterpret_cast<const void*>(f);
}

const OpRow op_rows[OP_PRIMITIVE_FIRST] = {
    {F_POP, "", nullptr, -1},                                    // 0 pop
    {F_PUSH_NIL_OR_T, "", h(push_nil), -1},                      // 1 push-nil
    {F_PUSH_NIL_OR_T, "", h(push_t), -1},                        // 2 push-t
    {F_PUSH_CONST, "v", nullptr, -1},                            // 3 push-const
    {F_PUSH_LOCAL, "i", h(op_push_local), -1},                   // 4 push-local
    {F_GUARDED, "i", h(op_push_env), -1},                        // 5 push-env
    {F_GUARDED, "v", h(op_push_global), -1},                     // 6 push-global
    {F_CALL_SELF, "", h(op_call_self), -1},                      // 7 call-self
    {F_TAIL_CALL_SELF, "", h(op_tail_call_self), -1},            // 8 tail-call-self
    {F_GUARDED, "vi", h(op_call_global), -1},                    // 9 call-global
    {F_TERMINAL, "vi", h(op_tail_call_global), -1},              // 10 tail-call-global
    {F_CALL_BIND, "vi", h(op_call_bind), -1},                    // 11 call-bind
    {F_TERMINAL, "vi", h(op_tail_call_bind), -1},                // 12 tail-call-bind
    {F_CALL_LOCAL, "iv", nullptr, -1},                           // 13 call-local
    {F_TAIL_CALL_LOCAL, "iv", nullptr, -1},                      // 14 tail-call-local
    {F_END, "", nullptr, -1},                                    // 15 end
    {F_GUARDED, "s", h(op_enter_stack_scope), -1},               // 16 enter-stack-scope
    {F_GUARDED, "s", h(op_exit_stack_scope), -1},                // 17 exit-stack-scope
    {F_GUARDED, "s", h(op_enter_env_scope), -1},                 // 18 enter-env-scope
    {F_GUARDED, "s", h(op_exit_env_scope), -1},                  // 19 exit-env-scope
    {F_GUARDED, "v", h(op_push_function), -1},                   // 20 push-function
    {F_PUSH_LOCAL_FUNCTION, "iv", h(op_push_local_function), -1},  // 21 push-local-function
    {F_MAKE_CLOSURE, "v", h(op_make_closure), -1},               // 22 make-closure
    {F_LOCAL_FUNCTIONS, "v", h(op_enter_labels), -1},            // 23 enter-labels
    {F_GUARDED, "", h(op_exit_local_functions), -1},             // 24 exit-labels
    {F_LOCAL_FUNCTIONS, "v", h(op_enter_flet), -1},              // 25 enter-flet
    {F_GUARDED, "", h(op_exit_local_functions), -1},             // 26 exit-flet
    {F_AND, "v", nullptr, -1},                                   // 27 and
    {F_OR, "v", nullptr, -1},                                    // 28 or
    {F_SET_LOCAL, "i", h(op_set_local), -1},                     // 29 set-local
    {F_GUARDED, "i", h(op_set_env), -1},                         // 30 set-env
    {F_GUARDED, "v", h(op_set_global), -1},                      // 31 set-global
    {F_GUARDED, "v", h(op_set_dynamic), -1},                     // 32 set-dynamic
    {F_SET_AREF, "i", nullptr, PRIM_SET_AREF},                   // 33 set-aref
    {F_GUARDED, "i", nullptr, PRIM_SET_GAREF},                   // 34 set-garef
    {F_GUARDED, "", nullptr, PRIM_SET_ELT},                      // 35 set-elt
    {F_GUARDED, "", nullptr, PRIM_SET_PROPERTY},                 // 36 set-property
    {F_GUARDED, "", nullptr, PRIM_SET_CAR},                      // 37 set-car
    {F_GUARDED, "", nullptr, PRIM_SET_CDR},                      // 38 set-cdr
    {F_GUARDED, "v", h(op_set_accessor), -1},                    // 39 set-accessor
    {F_PUSH_DYNAMIC, "v", h(op_push_dynamic), -1},               // 40 push-dynamic
    {F_DYNAMIC_LET, "", nullptr, -1},                            // 41 dynamic-let
    {F_IF, "vv", nullptr, -1},                                   // 42 if
    {F_CASE, "", nullptr, -1},                                   // 43 case
    {F_CASE_USING, "", nullptr, -1},                             // 44 case-using
    {F_WHILE, "vv", nullptr, -1},                                // 45 while
    {F_FOR, "vvvv", nullptr, -1},                                // 46 for-stack
    {F_FOR, "vvvv", nullptr, -1},                                // 47 for-env
    {F_GUARDED, "vb", h(op_block), -1},                          // 48 block
    {F_TERMINAL, "v", h(op_return_from), -1},                    // 49 return-from
    {F_GUARDED, "b", h(op_catch), -1},                           // 50 catch
    {F_TERMINAL, "", h(op_throw), -1},                           // 51 throw
    {F_TAGBODY, "vv", h(op_tagbody), -1},                        // 52 tagbody
    {F_TERMINAL, "v", h(op_go), -1},                             // 53 go
    {F_GUARDED, "bb", h(op_unwind_protect), -1},                 // 54 unwind-protect
    {F_GUARDED, "v", h(op_class), -1},                           // 55 class
    {F_GUARDED, "v", h(op_the), -1},                             // 56 the
    {F_GUARDED, "v", h(op_the), -1},                             // 57 assure
    {F_GUARDED, "v", h(op_convert), -1},                         // 58 convert
    {F_GUARDED, "b", h(op_with_standard_input), -1},             // 59 with-standard-input
    {F_GUARDED, "b", h(op_with_standard_output), -1},            // 60 with-standard-output
    {F_GUARDED, "b", h(op_with_error_output), -1},               // 61 with-error-output
    {F_GUARDED, "vb", h(op_with_open_input_file), -1},           // 62 with-open-input-file
    {F_GUARDED, "vb", h(op_with_open_output_file), -1},          // 63 with-open-output-file
    {F_GUARDED, "vb", h(op_with_open_io_file), -1},              // 64 with-open-io-file
    {F_GUARDED, "b", h(op_ignore_errors), -1},                   // 65 ignore-errors
    {F_TERMINAL, "", h(op_continue_condition), -1},              // 66 continue-condition
    {F_GUARDED, "b", h(op_with_handler), -1},                    // 67 with-handler
    {F_GUARDED, "b", h(op_time), -1},                            // 68 time
    {F_GUARDED, "", h(op_quasiquote), -1},                       // 69 quasiquote
    {F_GUARDED, "", h(op_quasi_cons), -1},                       // 70 quasi-cons
    {F_GUARDED, "", h(op_unquote), -1},                          // 71 unquote
    {F_GUARDED, "", h(op_unquote_splicing), -1},                 // 72 unquote-splicing
    {F_GUARDED, "", h(op_splice), -1},                           // 73 splice
};
static_assert(sizeof(op_rows) / sizeof(op_rows[0]) == OP_PRIMITIVE_FIRST);

// The fused opcodes 242..262, in order.
const void* const fused_handlers[] = {
    h(op_num_eq_lk), h(op_num_eq_ll), h(op_num_ne_lk), h(op_num_ne_ll), h(op_lt_lk),    h(op_lt_kl),
    h(op_lt_ll),     h(op_le_lk),     h(op_le_kl),     h(op_le_ll),     h(op_add_lk),   h(op_add_ll),
    h(op_sub_lk),    h(op_sub_kl),    h(op_sub_ll),    h(op_eq_lk),     h(op_eq_ll),    h(op_eql_lk),
    h(op_eql_ll),    h(op_equal_lk),  h(op_equal_ll),
};
static_assert(sizeof(fused_handlers) / sizeof(fused_handlers[0]) == OP_COUNT - OP_NUM_EQ_LK);
// The primitive each fused opcode stands for (> and >= are fused as < and <=).
constexpr int fused_primitives[] = {
    PRIM_NUM_EQ, PRIM_NUM_EQ, PRIM_NUM_NE, PRIM_NUM_NE, PRIM_NUM_LT, PRIM_NUM_LT, PRIM_NUM_LT,
    PRIM_NUM_LE, PRIM_NUM_LE, PRIM_NUM_LE, PRIM_ADD,    PRIM_ADD,    PRIM_SUB,    PRIM_SUB,
    PRIM_SUB,    PRIM_EQ,     PRIM_EQ,     PRIM_EQL,    PRIM_EQL,    PRIM_EQUAL,  PRIM_EQUAL,
};
static_assert(sizeof(fused_primitives) / sizeof(fused_primitives[0]) == OP_COUNT - OP_NUM_EQ_LK);

// ---- cells -------------------------------------------------------------------------------------
inline ConsCell* next_cell(ConsCell* c) {
  Value n = cons_cdr(c);
  return n.tag == TAG_CONS ? record_of<ConsCell>(n) : nullptr;
}
inline Value cell_value(ConsCell* c) { return cons_car(c); }

struct Assembler {
  Interp* in;
  CompilerState* cs;
  // The parameter scope of the function whose own code is being sized or written, or
  // unbound for a nested body: the self calls and self tail calls of that code are made
  // inline with the function's closure known, when the scope allows. Reachable through
  // the record being assembled.
  Value function_scope = UNBOUND_VALUE;
  // Whether the code of that function leaves current_env 0 throughout: it enters no
  // scope of captured variables and no labels or flet (see scan_function_env).
  bool function_env_free = false;
  // The jcc field of a comparison's fast case that the if head written next lands on
  // its then list with its own jne, or -1.
  int32_t then_branch = -1;
  int system_error() { return signal_error(in, ERR_SYSTEM_ERROR); }
};

// Sets the function scope for one list's passes and puts the outer one back.
class FunctionScope {
 public:
  FunctionScope(Assembler& a, Value scope) : a_(a), saved_(a.function_scope), saved_env_free_(a.function_env_free) {
    a.function_scope = scope;
    a.function_env_free = false;
  }
  ~FunctionScope() {
    a_.function_scope = saved_;
    a_.function_env_free = saved_env_free_;
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  Assembler& a_;
  Value saved_;
  bool saved_env_free_;
};

// Whether the self tail calls of the function being written are made inline: its
// parameters are on the stack (not captured) and fixed in number.
bool inline_tail_self(const Assembler& a) {
  Value s = a.function_scope;
  return s.tag == TAG_CONS && !scope_has_rest(s) && !scope_is_captured(s);
}

// How a call-self or call-bind is made inline: a self call from the function's own code
// (not captured) names the function's closure as immediates; one from a nested body
// reads the running closure.
InlineCall inline_call_kind(const Assembler& a, int32_t code) {
  if (code == OP_CALL_BIND) return InlineCall::BIND;
  Value s = a.function_scope;
  if (s.tag != TAG_CONS || scope_is_captured(s)) return InlineCall::SELF;
  return a.function_env_free ? InlineCall::KNOWN_SELF_NO_ENV : InlineCall::KNOWN_SELF;
}

// The cells of one instruction: its opcode cell and its operand cells in order.
struct Instruction {
  ConsCell* op;
  int32_t code;
  ConsCell* operand[4];
  int operands;
  ConsCell* last;  // the last cell of the instruction
};

// The count of arguments of a call made inline, where the code knows it: a Bind call's
// operand, the function's own parameters for a self call from its code.
uint32_t inline_call_count(const Assembler& a, const Instruction& x) {
  switch (inline_call_kind(a, x.code)) {
    case InlineCall::BIND: return cell_value(x.operand[1]).payload;
    case InlineCall::KNOWN_SELF:
    case InlineCall::KNOWN_SELF_NO_ENV: return uint32_t(scope_count(a.function_scope));
    case InlineCall::SELF: break;
  }
  return 0;
}

[[nodiscard]] int decode(Assembler& a, ConsCell* op, Instruction* out) {
  Instruction& x = *out;
  x.op = op;
  x.code = integer_of(cons_car(op));
  x.operands = 0;
  x.last = op;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ConsCell* c = next_cell(x.last);
      if (c == nullptr) return false;
      if (x.operands < 4) x.operand[x.operands] = c;
      ++x.operands;
      x.last = c;
    }
    return true;
  };
  int32_t code = x.code;
  bool ok = false;
  if (code >= OP_NUM_EQ_LK && code < OP_COUNT) {
    ok = take(2);
  } else if (code == OP_ARITY_ERROR) {
    ok = true;
  } else if (code >= OP_PRIMITIVE_FIRST && code <= OP_PRIMITIVE_LAST) {
    int p = primitive_of_op(code);
    ok = p >= 0 && take(primitive_is_fixed(primitive_table[p]) ? 0 : 1);
  } else if (code >= 0 && code < OP_PRIMITIVE_FIRST) {
    const OpRow& row = op_rows[code];
    switch (row.form) {
      case F_LOCAL_FUNCTIONS:
        ok = take(1);
        for (Value n = ok ? function_scope_names(cell_value(x.operand[0])) : NIL_VALUE; n.tag == TAG_CONS && ok;
             n = cdr(n))
          ok = take(1);
        break;
      case F_CASE:
      case F_CASE_USING:
        ok = take(1) && take(2 * integer_of(cell_value(x.operand[0])));
        break;
      case F_DYNAMIC_LET:
        ok = take(1) && take(integer_of(cell_value(x.operand[0])) + 1);
        break;
      default: {
        int n = 0;
        for (const char* k = row.operands; *k; ++k) ++n;
        ok = take(n);
      }
    }
  }
  return ok ? 0 : a.system_error();
}

// The n-th cell after the opcode (for the variable layouts).
ConsCell* nth_operand(const Instruction& x, int n) {
  ConsCell* c = x.op;
  for (int i = 0; i <= n && c != nullptr; ++i) c = next_cell(c);
  return c;
}

bool stops_walk(int32_t code) {
  if (code == OP_END || code == OP_ARITY_ERROR) return true;
  if (code >= OP_PRIMITIVE_FIRST) return false;
  Form form = op_rows[code].form;
  return form == F_TERMINAL || form == F_TAIL_CALL_LOCAL || form == F_TAIL_CALL_SELF;
}

// ---- fused fixnum arithmetic -------------------------------------------------------------------
// The add and subtract forms of the fused instructions: where each operand comes from.
struct FusedArith {
  bool subtract;
  bool first_local;
  bool second_local;
};

bool fused_arith(int32_t code, FusedArith* out) {
  switch (code) {
    case OP_ADD_LK: *out = {false, true, false}; return true;
    case OP_ADD_LL: *out = {false, true, true}; return true;
    case OP_SUB_LK: *out = {true, true, false}; return true;
    case OP_SUB_KL: *out = {true, false, true}; return true;
    case OP_SUB_LL: *out = {true, true, true}; return true;
    default: return false;
  }
}

// The numeric comparisons of the fused instructions, and whether the instruction is
// followed by an if, which then tests the comparison's flags itself.
struct FusedCompare {
  uint8_t setcc;
  bool first_local;
  bool second_local;
  bool negated;  // a not (or null) lies between the comparison and the if
};

// Whether an if tests the value that x pushes, at once or through a not or null (then
// *negated). The fast paths of comparisons then branch into the if head themselves.
bool tested_by_if(const Instruction& x, bool* negated) {
  ConsCell* after = next_cell(x.last);
  *negated = false;
  if (after == nullptr) return false;
  int32_t code = integer_of(cons_car(after));
  int p = primitive_of_op(code);
  if (p == PRIM_NOT || p == PRIM_NULL) {
    after = next_cell(after);
    if (after == nullptr) return false;
    code = integer_of(cons_car(after));
    *negated = true;
  }
  return code == OP_IF;
}

// The numeric comparisons of the fused instructions (setcc code and operand forms), and
// eq and eql of a local and a fixnum constant, compared as =.
bool fused_compare(int32_t code, FusedCompare* out) {
  switch (code) {
    case OP_NUM_EQ_LK: *out = {0x94, true, false, false}; break;
    case OP_NUM_EQ_LL: *out = {0x94, true, true, false}; break;
    case OP_NUM_NE_LK: *out = {0x95, true, false, false}; break;
    case OP_NUM_NE_LL: *out = {0x95, true, true, false}; break;
    case OP_LT_LK: *out = {0x9C, true, false, false}; break;
    case OP_LT_KL: *out = {0x9C, false, true, false}; break;
    case OP_LT_LL: *out = {0x9C, true, true, false}; break;
    case OP_LE_LK: *out = {0x9E, true, false, false}; break;
    case OP_LE_KL: *out = {0x9E, false, true, false}; break;
    case OP_LE_LL: *out = {0x9E, true, true, false}; break;
    case OP_EQ_LK:
    case OP_EQL_LK: *out = {0x94, true, false, false}; break;
    default: return false;
  }
  return true;
}

// Whether the fused comparison is eq or eql of a local and a fixnum constant: a local
// that is not a fixnum is not eq, and the flags of its failed tag test (ZF clear) answer
// nil without the general case.
bool fused_eq_constant(int32_t code) { return code == OP_EQ_LK || code == OP_EQL_LK; }

// Whether the fused instruction is eq or eql of two locals.
bool fused_eq_locals(int32_t code) { return code == OP_EQ_LL || code == OP_EQL_LL; }

bool fused_compare_before_if(const Instruction& x, FusedCompare* out) {
  if (!fused_compare(x.code, out) || !tested_by_if(x, &out->negated)) return false;
  if (out->negated) out->setcc ^= 1;  // the opposite condition
  return true;
}

// ---- inline primitives -------------------------------------------------------------------------
// The primitive instructions with a fast path: car and cdr of a cons, + and - of two
// fixnums on the stack, the numeric comparisons of two fixnums on the stack, eq and eql
// of two values whose eq answers them, and not, null and the type tests that look at
// the tag alone (all inline).
enum class FastPrimitive : uint8_t { NONE, CAR, CDR, ADD, SUBTRACT, COMPARE, NOT, AREF, EQ, TYPE_TEST };

// The one-value type tests that answer t exactly for the tags listed.
struct TypeTest {
  int primitive;
  int count;
  Tag tags[5];
};
constexpr TypeTest type_tests[] = {
    {PRIM_CONSP, 1, {TAG_CONS}},
    {PRIM_LISTP, 2, {TAG_CONS, TAG_NIL}},
    {PRIM_SYMBOLP, 2, {TAG_SYMBOL, TAG_NIL}},
    {PRIM_NUMBERP, 2, {TAG_INTEGER, TAG_FLOAT}},
    {PRIM_INTEGERP, 1, {TAG_INTEGER}},
    {PRIM_FLOATP, 1, {TAG_FLOAT}},
    {PRIM_CHARACTERP, 1, {TAG_CHARACTER}},
    {PRIM_STRINGP, 1, {TAG_STRING}},
    {PRIM_GENERAL_VECTOR_P, 1, {TAG_VECTOR}},
    {PRIM_BASIC_VECTOR_P, 2, {TAG_VECTOR, TAG_STRING}},
    {PRIM_FUNCTIONP,
     5,
     {TAG_PRIMITIVE_FUNCTION, TAG_FUNCTION, TAG_GENERIC_FUNCTION, TAG_LIBRARY_FUNCTION, TAG_LOCAL_FUNCTION}},
};

const TypeTest* type_test_of(int primitive) {
  for (const TypeTest& t : type_tests)
    if (t.primitive == primitive) return &t;
  return nullptr;
}

// The setcc code of a numeric comparison primitive, or 0.
uint8_t compare_setcc(int primitive) {
  switch (primitive) {
    case PRIM_NUM_EQ: return 0x94;
    case PRIM_NUM_NE: return 0x95;
    case PRIM_NUM_LT: return 0x9C;
    case PRIM_NUM_LE: return 0x9E;
    case PRIM_NUM_GT: return 0x9F;
    case PRIM_NUM_GE: return 0x9D;
    default: return 0;
  }
}

FastPrimitive fast_primitive(const Instruction& x) {
  int p = primitive_of_op(x.code);
  if (p == PRIM_CAR) return FastPrimitive::CAR;
  if (p == PRIM_CDR) return FastPrimitive::CDR;
  if (p == PRIM_NOT || p == PRIM_NULL) return FastPrimitive::NOT;
  if (p == PRIM_AREF && x.operands == 1 && integer_of(cell_value(x.operand[0])) == 2) return FastPrimitive::AREF;
  if ((p == PRIM_ADD || p == PRIM_SUB) && x.operands == 1 && integer_of(cell_value(x.operand[0])) == 2)
    return p == PRIM_ADD ? FastPrimitive::ADD : FastPrimitive::SUBTRACT;
  if (compare_setcc(p) != 0) return FastPrimitive::COMPARE;
  if ((p == PRIM_EQ || p == PRIM_EQL) && x.operands == 0) return FastPrimitive::EQ;
  if (x.operands == 0 && type_test_of(p) != nullptr) return FastPrimitive::TYPE_TEST;
  return FastPrimitive::NONE;
}

int32_t primitive_size(const Instruction& x) {
  bool negated;
  switch (fast_primitive(x)) {
    case FastPrimitive::CAR:
    case FastPrimitive::CDR: return SIZE_FAST_CAR_PATH;
    case FastPrimitive::ADD:
    case FastPrimitive::SUBTRACT: return SIZE_FAST_STACK_ARITH;
    case FastPrimitive::COMPARE: return tested_by_if(x, &negated) ? SIZE_FAST_STACK_COMPARE_IF : SIZE_FAST_STACK_COMPARE;
    case FastPrimitive::NOT: return SIZE_FAST_NOT;
    case FastPrimitive::AREF: return fast_element_size(false);
    case FastPrimitive::EQ: return tested_by_if(x, &negated) ? SIZE_FAST_EQ_IF : SIZE_FAST_EQ;
    case FastPrimitive::TYPE_TEST:
      return fast_type_test_size(type_test_of(primitive_of_op(x.code))->count, tested_by_if(x, &negated));
    case FastPrimitive::NONE: break;
  }
  return guarded_size(x.operands);
}

const void* push_const_handler(Value v);

// Whether push-const of v is written inline: every constant but one found by its block.
bool push_const_inline(Value v) {
  const void* handler = push_const_handler(v);
  return handler != nullptr && handler != h(push_heap_value);
}

// ---- size pass --------------------------------------------------------------------------------
[[nodiscard]] int size_cells(Assembler& a, Value list, int32_t* size);
[[nodiscard]] int scan_function_env(Assembler& a, Value list);

// Allocates the function object of a local function record, sized by its own pass,
// and records its name for error reports.
[[nodiscard]] int allocate_local_function(Assembler& a, Value record, Value name) {
  Value code = lambda_record_code(record);
  Value scope = lambda_record_scope(record);
  int32_t size;
  {
    FunctionScope own(a, scope);
    if (scan_function_env(a, code) != 0 || size_cells(a, code, &size) != 0) return -1;
  }
  Closure* c;
  if (make_closure(a.in, record_of<ConsCell>(scope), uint32_t(size + SIZE_PROLOGUE + SIZE_RET),
                   uint32_t(code_max_depth(code)), a.in->current_package, &c) != 0)
    return -1;
  cons_set_cdr(record_of<ConsCell>(cdr(record)), closure_value(c));
  function_name_set_symbol(a.in, c, FUNCTION_NAMED, name);
  return 0;
}

[[nodiscard]] int size_instruction(Assembler& a, const Instruction& x, int32_t* size) {
  int32_t code = x.code;
  if (code >= OP_NUM_EQ_LK) {
    FusedArith f;
    FusedCompare k;
    if (fused_arith(code, &f)) *size = fast_arith_size(f.first_local, f.second_local);
    else if (fused_compare_before_if(x, &k)) *size = fast_compare_size(k.first_local, k.second_local);
    else if (fused_compare(code, &k)) *size = fast_compare_push_size(k.first_local, k.second_local);
    else if (fused_eq_locals(code)) *size = fast_eq_locals_size(tested_by_if(x, &k.negated));
    else *size = guarded_size(2);
    return 0;
  }
  if (code == OP_ARITY_ERROR) {
    *size = terminal_size(0);
    return 0;
  }
  if (code >= OP_PRIMITIVE_FIRST) {
    *size = primitive_size(x);
    return 0;
  }
  const OpRow& row = op_rows[code];
  int32_t nested = 0, more = 0;
  switch (row.form) {
    case F_PUSH_CONST:
      *size = push_const_inline(cell_value(x.operand[0])) ? SIZE_FAST_PUSH_CONST : guarded_size(1);
      return 0;
    case F_SET_LOCAL: *size = SIZE_FAST_SET_LOCAL; return 0;
    case F_PUSH_NIL_OR_T: *size = SIZE_FAST_PUSH_CONST; return 0;
    case F_SET_AREF: *size = integer_of(cell_value(x.operand[0])) == 3 ? fast_element_size(true) : guarded_size(1); return 0;
    case F_GUARDED:
    case F_CALL_LOCAL:
    case F_PUSH_LOCAL_FUNCTION:
    case F_MAKE_CLOSURE:
    case F_TAGBODY: {
      int k = 0;
      for (const char* p = row.operands; *p; ++p) ++k;
      *size = guarded_size(k);
      return 0;
    }
    case F_TERMINAL:
    case F_TAIL_CALL_LOCAL: {
      int k = 0;
      for (const char* p = row.operands; *p; ++p) ++k;
      *size = terminal_size(k);
      return 0;
    }
    case F_POP: *size = SIZE_POP; return 0;
    case F_PUSH_LOCAL: *size = SIZE_FAST_PUSH_LOCAL; return 0;
    case F_PUSH_DYNAMIC: *size = SIZE_FAST_PUSH_DYNAMIC; return 0;
    case F_CALL_SELF:
    case F_CALL_BIND: *size = inline_call_size(inline_call_kind(a, code), inline_call_count(a, x)); return 0;
    case F_TAIL_CALL_SELF:
      *size = inline_tail_self(a) ? inline_tail_self_size(uint32_t(scope_count(a.function_scope))) : terminal_size(0);
      return 0;
    case F_END: *size = 0; return 0;
    case F_LOCAL_FUNCTIONS: {
      Value names = function_scope_names(cell_value(x.operand[0]));
      for (ConsCell* c = next_cell(x.operand[0]); c != nullptr && c != next_cell(x.last); c = next_cell(c)) {
        Value name = names.tag == TAG_CONS ? car(names) : UNBOUND_VALUE;
        if (names.tag == TAG_CONS) names = cdr(names);
        if (allocate_local_function(a, cell_value(c), name) != 0) return -1;
      }
      *size = guarded_size(1);
      return 0;
    }
    case F_AND:
    case F_OR:
      if (size_cells(a, cell_value(x.operand[0]), &nested) != 0) return -1;
      *size = SIZE_AND_OR + nested;
      return 0;
    case F_IF:
      if (size_cells(a, cell_value(x.operand[0]), &nested) != 0) return -1;
      if (size_cells(a, cell_value(x.operand[1]), &more) != 0) return -1;
      *size = SIZE_IF_HEAD + nested + SIZE_JMP + more;
      return 0;
    case F_WHILE:
      if (size_cells(a, cell_value(x.operand[0]), &nested) != 0) return -1;
      if (size_cells(a, cell_value(x.operand[1]), &more) != 0) return -1;
      *size = nested + SIZE_WHILE_TEST + more + SIZE_WHILE_TAIL;
      return 0;
    case F_FOR: {
      int32_t test, results, body;
      if (size_cells(a, cell_value(x.operand[1]), &test) != 0) return -1;
      if (size_cells(a, cell_value(x.operand[2]), &results) != 0) return -1;
      if (size_cells(a, cell_value(x.operand[3]), &body) != 0) return -1;
      int32_t step = for_step_size(x.code == OP_FOR_ENV, scope_variable_count(cell_value(x.operand[0])));
      *size = SIZE_FOR_ENTER + test + SIZE_FOR_TEST + body + step + results + SIZE_FOR_EXIT;
      return 0;
    }
    case F_CASE:
      *size = SIZE_CASE_CLAUSE * integer_of(cell_value(x.operand[0])) + SIZE_CASE_END;
      return 0;
    case F_CASE_USING:
      *size = SIZE_CASE_USING_CLAUSE * integer_of(cell_value(x.operand[0])) + SIZE_CASE_END;
      return 0;
    case F_DYNAMIC_LET: *size = dynamic_let_size(integer_of(cell_value(x.operand[0]))); return 0;
  }
  return a.system_error();
}

// The chained list of an and, or or if (its else list) that is the last instruction of
// its list: wide and, or and cond forms nest one such list per operand or clause, so the
// walks below continue into it in a loop instead of recursing. Unbound when x has none.
Value chained_list(const Instruction& x) {
  if (x.code != OP_AND && x.code != OP_OR && x.code != OP_IF) return UNBOUND_VALUE;
  ConsCell* after = next_cell(x.last);
  if (after == nullptr || integer_of(cons_car(after)) != OP_END) return UNBOUND_VALUE;
  Value list = cell_value(x.code == OP_IF ? x.operand[1] : x.operand[0]);
  return list.tag == TAG_CONS ? list : UNBOUND_VALUE;
}

// The bytes of the instructions of a list (without prologue and exit).
int size_cells(Assembler& a, Value list, int32_t* size) {
  if (list.tag != TAG_CONS) return a.system_error();
  if (machine_stack_low(a.in)) return signal_error(a.in, ERR_STACK_OVERFLOW);
  int32_t total = 0;
  for (ConsCell* op = code_first_cell(list); op != nullptr;) {
    Instruction x;
    if (decode(a, op, &x) != 0) return -1;
    Value chained = chained_list(x);
    if (!value_is_unbound(chained)) {
      // The fixed bytes here, the other nested list by recursion, the chained one in turn.
      int32_t then = 0;
      if (x.code == OP_IF && size_cells(a, cell_value(x.operand[0]), &then) != 0) return -1;
      total += x.code == OP_IF ? SIZE_IF_HEAD + SIZE_JMP + then : SIZE_AND_OR;
      op = code_first_cell(chained);
      continue;
    }
    int32_t n;
    if (size_instruction(a, x, &n) != 0) return -1;
    total += n;
    if (stops_walk(x.code)) break;
    op = next_cell(x.last);
  }
  *size = total;
  return 0;
}

// Whether a list, with the lists nested in it, enters an environment: a scope of
// captured variables, a for loop over them, labels or flet. Exits and nested bodies put
// current_env back as they found it, so code without these runs with current_env 0
// (its own entry's) throughout. *sets starts false. 0 or -1.
[[nodiscard]] int list_sets_env(Assembler& a, Value list, bool* sets) {
  if (list.tag != TAG_CONS) return a.system_error();
  if (machine_stack_low(a.in)) return signal_error(a.in, ERR_STACK_OVERFLOW);
  for (ConsCell* op = code_first_cell(list); op != nullptr && !*sets;) {
    Instruction x;
    if (decode(a, op, &x) != 0) return -1;
    int32_t code = x.code;
    if (code == OP_ENTER_ENV_SCOPE || code == OP_ENTER_LABELS || code == OP_ENTER_FLET || code == OP_FOR_ENV) {
      *sets = true;
      return 0;
    }
    Value chained = chained_list(x);
    if (!value_is_unbound(chained)) {
      if (code == OP_IF && list_sets_env(a, cell_value(x.operand[0]), sets) != 0) return -1;
      op = code_first_cell(chained);
      continue;
    }
    Form form = code >= 0 && code < OP_PRIMITIVE_FIRST ? op_rows[code].form : F_GUARDED;
    int first = 0, last = -1;
    if (form == F_AND || form == F_OR) last = 0;
    if (form == F_IF || form == F_WHILE) last = 1;
    if (form == F_FOR) first = 1, last = 3;
    for (int i = first; i <= last; ++i)
      if (list_sets_env(a, cell_value(x.operand[i]), sets) != 0) return -1;
    if (stops_walk(code)) break;
    op = next_cell(x.last);
  }
  return 0;
}

// Sets a.function_env_free for the function whose own code is `list`.
[[nodiscard]] int scan_function_env(Assembler& a, Value list) {
  if (a.function_scope.tag != TAG_CONS) return 0;
  bool sets = false;
  if (list_sets_env(a, list, &sets) != 0) return -1;
  a.function_env_free = !sets;
  return 0;
}

// ---- emit pass ----------------------------------------------------------------------------------
[[nodiscard]] int emit_cells(Assembler& a, Emitter& e, Value list);
[[nodiscard]] int assemble_body(Assembler& a, Value list, Value parameters, Value* out);

// Keeps a heap operand alive with the function that names it.
[[nodiscard]] int keep(Assembler& a, Emitter& e, Value v) { return closure_keep_object(a.in, e.closure(), v); }

// A nested list as a body function object of its own; kept by the enclosing function.
[[nodiscard]] int body_operand(Assembler& a, Emitter& e, Value list, uint32_t* out) {
  Value body;
  if (assemble_body(a, list, UNBOUND_VALUE, &body) != 0) return -1;
  if (stack_push(a.in, body) != 0) return -1;
  int status = keep(a, e, body);
  stack_pop(a.in);
  *out = body.payload;
  return status;
}

// The immediate of a value operand: its payload (0 for nil), kept when on the heap.
[[nodiscard]] int value_operand(Assembler& a, Emitter& e, Value v, uint32_t* out) {
  *out = v.tag == TAG_NIL ? 0 : v.payload;
  return keep(a, e, v);
}

void guarded(Emitter& e, const void* handler, const uint32_t* imms, int k) {
  e.operands(imms, k);
  e.call(handler);
  e.check();
}

void terminal(Emitter& e, const void* handler, const uint32_t* imms, int k) {
  e.operands(imms, k);
  e.call(handler);
  e.ret();
}

const void* push_const_handler(Value v) {
  switch (v.tag) {
    case TAG_INTEGER: return h(push_integer);
    case TAG_FLOAT: return h(push_float);
    case TAG_CHARACTER: return h(push_character);
    case TAG_BUILT_IN_CLASS: return h(push_built_in_class);
    case TAG_SPECIAL_OPERATOR: return h(push_special_operator);
    case TAG_DEFINING_OPERATOR: return h(push_defining_operator);
    case TAG_PRIMITIVE_FUNCTION: return h(push_primitive);
    case TAG_CONS: return h(push_cons);
    case TAG_STRING: return h(push_string);
    case TAG_SYMBOL: return h(push_symbol);
    case TAG_VECTOR: return h(push_vector);
    case TAG_ARRAY: return h(push_array);
    case TAG_NIL: return h(push_nil_constant);
    default: return v.tag >= TAG_FIRST_HEAP && v.tag < TAG_COUNT ? h(push_heap_value) : nullptr;
  }
}

[[nodiscard]] int emit_push_const(Assembler& a, Emitter& e, const Instruction& x) {
  Value v = cell_value(x.operand[0]);
  const void* handler = push_const_handler(v);
  if (handler == nullptr) return a.system_error();
  uint32_t imm;
  if (value_operand(a, e, v, &imm) != 0) return -1;
  if (!push_const_inline(v)) {
    guarded(e, handler, &imm, 1);
    return 0;
  }
  // The value as its handler would push it, stored inline.
  int32_t start = e.position();
  e.fast_top();
  e.fast_store_above(v.tag == TAG_NIL ? NIL_VALUE : Value{v.tag, v.tag == TAG_CHARACTER ? v.payload & 0xFF : v.payload});
  e.fast_move(false, 8);
  return e.position() - start == SIZE_FAST_PUSH_CONST ? 0 : a.system_error();
}

bool is_next_method_record(Assembler& a, Value record, bool* call_next) {
  Value records = a.cs->next_method_records;
  if (records.tag != TAG_CONS) return false;
  if (value_same(car(records), record)) {
    *call_next = true;
    return true;
  }
  if (cdr(records).tag == TAG_CONS && value_same(car(cdr(records)), record)) {
    *call_next = false;
    return true;
  }
  return false;
}

[[nodiscard]] int emit_call_local(Assembler& a, Emitter& e, const Instruction& x, bool tail) {
  Value record = cell_value(x.operand[1]);
  uint32_t imms[2] = {uint32_t(integer_of(cell_value(x.operand[0]))), 0};
  const void* handler;
  bool call_next;
  if (is_next_method_record(a, record, &call_next)) {
    int32_t kind = a.cs->method_kind;
    if (kind != 0 && kind != 2) return a.system_error();
    bool around = kind == 0;
    handler = call_next ? (around ? h(call_next_method_around) : h(call_next_method_primary))
                        : (around ? h(next_method_p_around) : h(next_method_p_primary));
    imms[1] = record.payload;
  } else {
    Value f = lambda_record_function(record);
    if (f.tag != TAG_FUNCTION) return a.system_error();
    if (keep(a, e, f) != 0) return -1;
    handler = tail ? h(tail_call_local)
                   : closure_is_captured(record_of<Closure>(f)) ? h(call_local_env) : h(call_local);
    imms[1] = f.payload;
  }
  if (tail) terminal(e, handler, imms, 2);
  else guarded(e, handler, imms, 2);
  return 0;
}

[[nodiscard]] int emit_push_local_function(Assembler& a, Emitter& e, const Instruction& x) {
  Value f = lambda_record_function(cell_value(x.operand[1]));
  if (f.tag != TAG_FUNCTION) return a.system_error();
  uint32_t imms[2] = {uint32_t(integer_of(cell_value(x.operand[0]))), f.payload};
  if (keep(a, e, f) != 0) return -1;
  guarded(e, h(op_push_local_function), imms, 2);
  return 0;
}

// Writes the code of a local function into the object its size pass allocated.
[[nodiscard]] int emit_local_function(Assembler& a, Emitter& parent, Value record) {
  Value f = lambda_record_function(record);
  if (f.tag != TAG_FUNCTION) return a.system_error();
  Closure* c = record_of<Closure>(f);
  Emitter e(a.in, c);
  e.prologue();
  FunctionScope own(a, lambda_record_scope(record));
  if (scan_function_env(a, lambda_record_code(record)) != 0 || emit_cells(a, e, lambda_record_code(record)) != 0)
    return -1;
  if (e.position() != e.exit_position()) return a.system_error();
  e.ret();
  if (!e.ok()) return -1;
  return keep(a, parent, f);
}

[[nodiscard]] int emit_local_functions(Assembler& a, Emitter& e, const Instruction& x) {
  // The records follow the function scope, up to the instruction's last cell.
  for (ConsCell* c = next_cell(x.operand[0]); c != nullptr && c != next_cell(x.last); c = next_cell(c))
    if (emit_local_function(a, e, cell_value(c)) != 0) return -1;
  uint32_t imm;
  if (value_operand(a, e, cell_value(x.operand[0]), &imm) != 0) return -1;
  guarded(e, op_rows[x.code].handler, &imm, 1);
  return 0;
}

[[nodiscard]] int emit_make_closure(Assembler& a, Emitter& e, const Instruction& x) {
  Value f;
  if (assemble_function(a.in, cell_value(x.operand[0]), &f) != 0) return -1;
  if (keep(a, e, f) != 0) return -1;
  uint32_t imm = f.payload;
  guarded(e, h(op_make_closure), &imm, 1);
  return 0;
}

[[nodiscard]] int emit_and_or(Emitter& e, Assembler& a, const Instruction& x, bool is_and) {
  e.load_tag();
  e.cmp_nil();
  int32_t end = is_and ? e.je() : e.jne();
  e.drop();
  if (emit_cells(a, e, cell_value(x.operand[0])) != 0) return -1;
  e.land(end);
  return 0;
}

// The else list comes first in memory: nil falls through into it.
[[nodiscard]] int emit_if(Emitter& e, Assembler& a, const Instruction& x) {
  e.load_tag();
  e.drop();
  e.cmp_nil();
  int32_t then = e.jne();
  int32_t branch = std::exchange(a.then_branch, -1);
  if (emit_cells(a, e, cell_value(x.operand[1])) != 0) return -1;
  int32_t end = e.jmp();
  e.land(then);
  if (branch >= 0) e.land(branch);
  if (emit_cells(a, e, cell_value(x.operand[0])) != 0) return -1;
  e.land(end);
  return 0;
}

[[nodiscard]] int emit_while(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t test = e.position();
  if (emit_cells(a, e, cell_value(x.operand[0])) != 0) return -1;
  e.load_tag();
  e.cmp_nil();
  int32_t end = e.je();
  e.drop();
  if (emit_cells(a, e, cell_value(x.operand[1])) != 0) return -1;
  // The back edge is the loop's safe point (the inline code of its test and body has
  // none); op_safepoint stops when one is pending.
  e.pop();
  int32_t pending = e.fast_poll();
  e.jmp_to(test);
  e.land8(pending);
  e.general(h(op_safepoint), nullptr, 0);
  e.jmp_to(test);
  e.land(end);
  return 0;
}

// operands: scope, end test, results, body with the steps.
[[nodiscard]] int emit_for(Emitter& e, Assembler& a, const Instruction& x) {
  bool env = x.code == OP_FOR_ENV;
  uint32_t count = uint32_t(scope_variable_count(cell_value(x.operand[0])));
  e.operands(&count, 1);
  e.call(env ? h(for_enter_env) : h(for_enter_stack));
  e.skip_if_zero(SIZE_RET);
  int32_t stub = e.position();
  e.ret();
  int32_t test = e.position();
  if (emit_cells(a, e, cell_value(x.operand[1])) != 0) return -1;
  e.load_tag();
  e.drop();
  e.cmp_nil();
  int32_t results = e.jne();
  if (emit_cells(a, e, cell_value(x.operand[3])) != 0) return -1;
  if (for_step_inline(env, int32_t(count))) {
    // The step inline behind the loop's safe point: the n step values on top replace
    // the n variables below them.
    int32_t n = int32_t(count);
    int32_t pending = e.fast_poll();
    e.fast_top_after_poll();
    for (int32_t i = 0; i < n; ++i) e.fast_copy_slot(i - (n - 1), i - (2 * n - 1));
    e.fast_move(true, 8 * n);
    e.jmp_to(test);
    e.land8(pending);
  }
  e.operands(&count, 1);
  e.call(env ? h(for_step_env) : h(for_step_stack));
  e.test_eax();
  e.jne_to(stub);
  e.jmp_to(test);
  e.land(results);
  if (emit_cells(a, e, cell_value(x.operand[2])) != 0) return -1;
  e.operands(&count, 1);
  e.call(env ? h(for_exit_env) : h(for_exit_stack));
  e.test_eax();
  e.jne_to(stub);
  return 0;
}

// operands: clause count, then (keys, body) per clause. Every clause has the same size,
// so the common finish is known before the clauses are written.
[[nodiscard]] int emit_case(Emitter& e, Assembler& a, const Instruction& x, bool using_predicate) {
  int32_t clauses = integer_of(cell_value(x.operand[0]));
  int32_t clause_size = using_predicate ? SIZE_CASE_USING_CLAUSE : SIZE_CASE_CLAUSE;
  int32_t finish = e.position() + clauses * clause_size + SIZE_ARGS + SIZE_CALL;
  for (int32_t i = 0; i < clauses; ++i) {
    Value keys = cell_value(nth_operand(x, 1 + 2 * i));
    Value body = cell_value(nth_operand(x, 2 + 2 * i));
    uint32_t key_imm, body_imm;
    if (value_operand(a, e, keys, &key_imm) != 0 || body_operand(a, e, body, &body_imm) != 0) return -1;
    e.operands(&key_imm, 1);
    if (using_predicate) {
      e.call(h(case_using_match));
      e.short_check();
      e.operands(nullptr, 0);
      e.call(h(case_using_test));
    } else {
      e.call(h(case_match));
    }
    e.skip_if_zero(SIZE_CASE_RUN);  // no key matched: skip the run of the clause's body
    e.operands(&body_imm, 1);
    e.call(h(run_clause));
    e.test_eax();
    e.je_to(finish);
    e.ret();
  }
  e.operands(nullptr, 0);
  e.call(h(push_nil));
  if (e.position() != finish) return a.system_error();
  e.operands(nullptr, 0);
  e.call(using_predicate ? h(case_using_finish) : h(case_finish));
  return 0;
}

// The resolution of a dynamic variable's bind list as the inline code expects it: its
// cell (kept with the code, so no other cell takes its address while the code lives) and
// its first Bind; a resolution without a Bind gives 1, which no cell's address equals,
// so the inline code always takes its general case.
struct DynamicResolution {
  uint32_t cell = 1;
  uint32_t bind = 0;
};

[[nodiscard]] int dynamic_resolution(Assembler& a, Emitter& e, Value list, DynamicResolution* out) {
  *out = DynamicResolution{};
  if (list.tag != TAG_BIND_LIST) return a.system_error();
  ConsCell* r = record_of<BindList>(list)->resolution;
  if (r == nullptr || cons_car(r).tag != TAG_BIND) return 0;
  if (keep(a, e, cons_value(r)) != 0) return -1;
  *out = DynamicResolution{address_of(r), cons_car(r).payload};
  return 0;
}

// operands: n, n bind lists, body. The bind lists go into a vector for the bind's general
// case; the body is called directly between the bind and the unbind.
[[nodiscard]] int emit_dynamic_let(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  uint32_t n = uint32_t(integer_of(cell_value(x.operand[0])));
  uint32_t body;
  if (body_operand(a, e, cell_value(nth_operand(x, 1 + int32_t(n))), &body) != 0) return -1;
  Value names;
  if (make_vector(a.in, n, NIL_VALUE, &names) != 0) return -1;
  Value* elements = vector_elements(record_of<GeneralVector>(names));
  for (uint32_t i = 0; i < n; ++i) elements[i] = cell_value(nth_operand(x, 1 + int32_t(i)));
  if (stack_push(a.in, names) != 0) return -1;
  int status = keep(a, e, names);
  stack_pop(a.in);
  if (status != 0) return -1;
  std::vector<uint32_t> lists(n), resolutions(n), binds(n);
  for (uint32_t i = 0; i < n; ++i) {
    Value list = cell_value(nth_operand(x, 1 + int32_t(i)));
    DynamicResolution r;
    if (dynamic_resolution(a, e, list, &r) != 0) return -1;
    lists[i] = list.payload;
    resolutions[i] = r.cell;
    binds[i] = r.bind;
  }
  e.dynamic_bind(lists.data(), resolutions.data(), binds.data(), n, h(dynamic_let_bind), names.payload);
  e.call_body(record_of<Closure>(Value{TAG_FUNCTION, body}));
  e.dynamic_unbind(n, h(dynamic_let_unbind));
  return e.position() - start == dynamic_let_size(int32_t(n)) ? 0 : a.system_error();
}

// operands: tagbody record, list of segment lists. Each segment becomes a body function
// object in place of its list.
[[nodiscard]] int emit_tagbody(Emitter& e, Assembler& a, const Instruction& x) {
  Value segments = cell_value(x.operand[1]);
  if (segments.tag != TAG_CONS) return a.system_error();
  for (Value s = segments; s.tag == TAG_CONS; s = cdr(s)) {
    Value body;
    if (assemble_body(a, car(s), UNBOUND_VALUE, &body) != 0) return -1;
    cons_set_car(record_of<ConsCell>(s), body);
  }
  uint32_t imms[2];
  if (value_operand(a, e, cell_value(x.operand[0]), &imms[0]) != 0) return -1;
  if (value_operand(a, e, segments, &imms[1]) != 0) return -1;
  guarded(e, h(op_tagbody), imms, 2);
  return 0;
}

// A guarded or terminal call of the row's handler with the immediates of its operands.
[[nodiscard]] int emit_generic(Emitter& e, Assembler& a, const Instruction& x) {
  const OpRow& row = op_rows[x.code];
  uint32_t imms[4];
  int k = 0;
  for (const char* p = row.operands; *p; ++p, ++k) {
    Value v = cell_value(x.operand[k]);
    switch (*p) {
      case 'i': imms[k] = v.payload; break;
      case 's': imms[k] = uint32_t(scope_variable_count(v)); break;
      case 'b':
        if (body_operand(a, e, v, &imms[k]) != 0) return -1;
        break;
      default:
        if (value_operand(a, e, v, &imms[k]) != 0) return -1;
    }
  }
  const void* handler = row.handler ? row.handler : primitive_handler(row.primitive);
  if (row.form == F_TERMINAL) terminal(e, handler, imms, k);
  else guarded(e, handler, imms, k);
  return 0;
}

// push-local: the copy inline (it cannot fail).
[[nodiscard]] int emit_push_local(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  e.fast_top();
  e.fast_push_local(int32_t(cell_value(x.operand[0]).payload));
  return e.position() - start == SIZE_FAST_PUSH_LOCAL ? 0 : a.system_error();
}

// push-dynamic: the read of this context's slot inline, op_push_dynamic otherwise.
[[nodiscard]] int emit_push_dynamic(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  uint32_t list;
  DynamicResolution r;
  if (value_operand(a, e, cell_value(x.operand[0]), &list) != 0) return -1;
  if (dynamic_resolution(a, e, cell_value(x.operand[0]), &r) != 0) return -1;
  e.push_dynamic(h(op_push_dynamic), list, r.cell, r.bind);
  return e.position() - start == SIZE_FAST_PUSH_DYNAMIC ? 0 : a.system_error();
}

// call-self and call-bind made inline, with the handler as the general case.
[[nodiscard]] int emit_inline_call(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  InlineCall kind = inline_call_kind(a, x.code);
  bool bind = kind == InlineCall::BIND;
  uint32_t imms[2] = {0, 0};
  if (bind) {
    if (value_operand(a, e, cell_value(x.operand[0]), &imms[0]) != 0) return -1;
    imms[1] = cell_value(x.operand[1]).payload;
  }
  // The function's own code is written into its closure.
  bool known = kind == InlineCall::KNOWN_SELF || kind == InlineCall::KNOWN_SELF_NO_ENV;
  if (known && closure_is_captured(e.closure())) return a.system_error();
  Emitter::Callee callee = bind                                     ? Emitter::Callee::BIND
                           : kind == InlineCall::KNOWN_SELF        ? Emitter::Callee::KNOWN_SELF
                           : kind == InlineCall::KNOWN_SELF_NO_ENV ? Emitter::Callee::KNOWN_SELF_NO_ENV
                                                                   : Emitter::Callee::SELF;
  e.inline_call(callee, imms[0], imms[1], op_rows[x.code].handler, imms, bind ? 2 : 0, e.closure());
  return e.position() - start == inline_call_size(kind, inline_call_count(a, x)) ? 0 : a.system_error();
}

// tail-call-self: inline in a function whose parameters allow it, else the terminal call.
[[nodiscard]] int emit_tail_call_self(Emitter& e, Assembler& a) {
  const void* handler = op_rows[OP_TAIL_CALL_SELF].handler;
  if (!inline_tail_self(a)) {
    terminal(e, handler, nullptr, 0);
    return 0;
  }
  Closure* c = e.closure();
  uint32_t count = uint32_t(scope_count(a.function_scope));
  // The code is the function's own: its closure has the scope's parameters.
  if (closure_is_captured(c) || closure_has_rest(c) || uint32_t(closure_parameter_count(c)) != count)
    return a.system_error();
  int32_t start = e.position();
  e.inline_tail_call_self(count, c->depth, address_of(c->package.get()), handler);
  return e.position() - start == inline_tail_self_size(count) ? 0 : a.system_error();
}

// Fixnum addition and subtraction inline; anything else (an operand that is not a
// fixnum, an overflow) calls the fused handler.
[[nodiscard]] int emit_fused_arith(Emitter& e, Assembler& a, const Instruction& x, const FusedArith& f) {
  int32_t start = e.position();
  uint32_t imms[2] = {cell_value(x.operand[0]).payload, cell_value(x.operand[1]).payload};
  e.fast_top();
  Emitter::With with = f.subtract ? Emitter::With::SUBTRACT : Emitter::With::ADD;
  int32_t first = e.fast_operand(f.first_local, int32_t(imms[0]), true, with);
  int32_t second = e.fast_operand(f.second_local, int32_t(imms[1]), false, with);
  int32_t overflow = e.jo8();
  int32_t done = e.fast_push_fixnum();
  for (int32_t at : {first, second, overflow}) e.land8(at);
  e.general(fused_handlers[x.code - OP_NUM_EQ_LK], imms, 2);
  e.land8(done);
  return e.position() - start == fast_arith_size(f.first_local, f.second_local) ? 0 : a.system_error();
}

// The two jumps of a comparison's fast case before an if: the jcc at `to_then` is left
// for the if head to land on its then list; the rel8 field at `to_else` jumps past the
// head (and past the not when one lies between: the general case runs it) into the else
// list.
[[nodiscard]] int branch_into_if(Emitter& e, Assembler& a, int32_t to_then, int32_t to_else, bool past_not) {
  if (!e.ok()) return -1;
  if (a.then_branch >= 0) return a.system_error();
  a.then_branch = to_then;
  int32_t d = e.position() + (past_not ? SIZE_FAST_NOT : 0) + SIZE_IF_HEAD - (to_else + 1);
  return e.patch_byte(to_else, uint8_t(d)) ? 0 : -1;
}

// A fixnum comparison that an if tests: the flags branch straight to the if's then or
// else list; the general case (the fused handler pushing the truth value) falls into
// the whole head.
[[nodiscard]] int emit_fused_compare(Emitter& e, Assembler& a, const Instruction& x, const FusedCompare& k) {
  int32_t start = e.position();
  uint32_t imms[2] = {cell_value(x.operand[0]).payload, cell_value(x.operand[1]).payload};
  e.fast_top();
  int32_t not_fixnum[2];
  e.fast_compare_operands(k.first_local, int32_t(imms[0]), k.second_local, int32_t(imms[1]), not_fixnum);
  if (fused_eq_constant(x.code)) e.land8(std::exchange(not_fixnum[0], -1));
  int32_t to_then = e.fast_branch(k.setcc);
  int32_t to_else = e.fast_jmp8();
  for (int32_t at : not_fixnum) e.land8(at);
  e.general(fused_handlers[x.code - OP_NUM_EQ_LK], imms, 2);
  if (e.position() - start != fast_compare_size(k.first_local, k.second_local)) return a.system_error();
  return branch_into_if(e, a, to_then, to_else, k.negated);
}

// A fused comparison whose truth value is pushed: t or nil stored inline.
[[nodiscard]] int emit_fused_compare_push(Emitter& e, Assembler& a, const Instruction& x, const FusedCompare& k) {
  int32_t start = e.position();
  uint32_t imms[2] = {cell_value(x.operand[0]).payload, cell_value(x.operand[1]).payload};
  e.fast_top();
  int32_t not_fixnum[2];
  e.fast_compare_operands(k.first_local, int32_t(imms[0]), k.second_local, int32_t(imms[1]), not_fixnum);
  if (fused_eq_constant(x.code)) e.land8(std::exchange(not_fixnum[0], -1));
  e.fast_truth(k.setcc, 8, a.in->t_value);
  e.fast_move(false, 8);
  int32_t done = e.fast_jmp8();
  for (int32_t at : not_fixnum) e.land8(at);
  e.general(fused_handlers[x.code - OP_NUM_EQ_LK], imms, 2);
  e.land8(done);
  return e.position() - start == fast_compare_push_size(k.first_local, k.second_local) ? 0 : a.system_error();
}

// eq or eql of two locals, tested as for the two values on top (the general case is
// the fused handler): before an if the flags branch into it, otherwise t or nil is
// pushed.
[[nodiscard]] int emit_fused_eq_locals(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  uint32_t imms[2] = {cell_value(x.operand[0]).payload, cell_value(x.operand[1]).payload};
  bool negated;
  bool before_if = tested_by_if(x, &negated);
  e.fast_top();
  int32_t general = e.fast_eq_locals_test(int32_t(imms[0]), int32_t(imms[1]));
  int32_t to_then = -1;
  if (before_if) {
    to_then = e.fast_branch(negated ? 0x95 : 0x94);
  } else {
    e.fast_truth(0x94, 8, a.in->t_value);
    e.fast_move(false, 8);
  }
  int32_t jump = e.fast_jmp8();
  e.land8(general);
  e.general(fused_handlers[x.code - OP_NUM_EQ_LK], imms, 2);
  if (e.position() - start != fast_eq_locals_size(before_if)) return a.system_error();
  if (before_if) return branch_into_if(e, a, to_then, jump, negated);
  e.land8(jump);
  return 0;
}

// car and cdr of a cons in place; anything else calls the primitive, which signals.
[[nodiscard]] int emit_fast_car(Emitter& e, Assembler& a, bool cdr) {
  int32_t start = e.position();
  e.fast_top();
  int32_t not_cons = e.fast_car(cdr);
  int32_t done = e.fast_jmp8();
  e.land8(not_cons);
  e.general(primitive_handler(cdr ? PRIM_CDR : PRIM_CAR), nullptr, 0);
  e.land8(done);
  return e.position() - start == SIZE_FAST_CAR_PATH ? 0 : a.system_error();
}

// + or - of the two values on top: two fixnums without overflow inline, anything else
// through the primitive with its count of 2.
[[nodiscard]] int emit_stack_arith(Emitter& e, Assembler& a, bool subtract) {
  int32_t start = e.position();
  e.fast_top();
  int32_t not_fixnum[2];
  e.fast_stack_fixnums(not_fixnum);
  e.fast_stack_operation(subtract ? Emitter::With::SUBTRACT : Emitter::With::ADD);
  int32_t overflow = e.jo8();
  e.fast_store_under();
  e.fast_move(true, 8);
  int32_t done = e.fast_jmp8();
  for (int32_t at : {not_fixnum[0], not_fixnum[1], overflow}) e.land8(at);
  uint32_t count = 2;
  e.general(primitive_handler(subtract ? PRIM_SUB : PRIM_ADD), &count, 1);
  e.land8(done);
  return e.position() - start == SIZE_FAST_STACK_ARITH ? 0 : a.system_error();
}

// A numeric comparison of the two values on top. Before an if both are popped and the
// flags go to the if head's jne as for a fused comparison; otherwise t or nil replaces
// them. Anything but two fixnums calls the primitive.
[[nodiscard]] int emit_stack_compare(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  int primitive = primitive_of_op(x.code);
  uint8_t setcc = compare_setcc(primitive);
  bool negated;
  bool before_if = tested_by_if(x, &negated);
  e.fast_top();
  int32_t not_fixnum[2];
  e.fast_stack_fixnums(not_fixnum);
  int32_t to_then = -1;
  if (before_if) {
    e.fast_move(true, 16);
    e.fast_stack_operation(Emitter::With::COMPARE);
    to_then = e.fast_branch(negated ? setcc ^ 1 : setcc);
  } else {
    e.fast_stack_operation(Emitter::With::COMPARE);
    e.fast_truth(setcc, -8, a.in->t_value);
    e.fast_move(true, 8);
  }
  int32_t jump = e.fast_jmp8();
  for (int32_t at : not_fixnum) e.land8(at);
  e.general(primitive_handler(primitive), nullptr, 0);
  if (e.position() - start != (before_if ? SIZE_FAST_STACK_COMPARE_IF : SIZE_FAST_STACK_COMPARE))
    return a.system_error();
  if (before_if) return branch_into_if(e, a, to_then, jump, negated);
  e.land8(jump);
  return 0;
}

// eq or eql of the two values on top. The same tag and payload is eq, different tags
// or another payload of an integer or a heap object are not; nil, unbound, floats and
// characters with another payload call the primitive (eql of floats compares numbers).
// Before an if both are popped and the flags branch into the if as for a comparison;
// the general case pushes them back first. Otherwise t or nil replaces them.
[[nodiscard]] int emit_fast_eq(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  int primitive = primitive_of_op(x.code);
  bool negated;
  bool before_if = tested_by_if(x, &negated);
  e.fast_top();
  if (before_if) e.fast_move(true, 16);
  int32_t general = e.fast_eq_test();
  int32_t to_then = -1;
  if (before_if) {
    to_then = e.fast_branch(negated ? 0x95 : 0x94);
  } else {
    e.fast_truth(0x94, -8, a.in->t_value);
    e.fast_move(true, 8);
  }
  int32_t jump = e.fast_jmp8();
  e.land8(general);
  if (before_if) e.fast_move(false, 16);
  e.general(primitive_handler(primitive), nullptr, 0);
  if (e.position() - start != (before_if ? SIZE_FAST_EQ_IF : SIZE_FAST_EQ)) return a.system_error();
  if (before_if) return branch_into_if(e, a, to_then, jump, negated);
  e.land8(jump);
  return 0;
}

// A type test of the top's tag: t or nil in place, or before an if the value popped and
// the flags branching into the if (nothing can fail, so there is no general case).
[[nodiscard]] int emit_type_test(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t start = e.position();
  const TypeTest* t = type_test_of(primitive_of_op(x.code));
  bool negated;
  bool before_if = tested_by_if(x, &negated);
  e.fast_top();
  if (before_if) e.fast_move(true, 8);
  e.fast_tag_test(t->tags, t->count);
  if (!before_if) {
    e.fast_truth(0x94, 0, a.in->t_value);
    return e.position() - start == fast_type_test_size(t->count, false) ? 0 : a.system_error();
  }
  int32_t to_then = e.fast_branch(negated ? 0x95 : 0x94);
  int32_t to_else = e.fast_jmp8();
  if (e.position() - start != fast_type_test_size(t->count, true)) return a.system_error();
  return branch_into_if(e, a, to_then, to_else, negated);
}

// aref (a count of 2) and set-aref (a count of 3) on a general vector and a fixnum
// index in bounds; anything else (other arrays, strings, a bad index, an immutable
// vector) calls the primitive.
[[nodiscard]] int emit_fast_element(Emitter& e, Assembler& a, bool store) {
  int32_t start = e.position();
  e.fast_top();
  int32_t bad_tag[2];
  e.fast_stack_tags(TAG_INTEGER, TAG_VECTOR, bad_tag);
  int32_t out_of_bounds = e.fast_vector_index();
  int32_t immutable = -1;
  if (store) immutable = e.fast_aref_store();
  else e.fast_aref_load();
  e.fast_move_after_element(store ? 16 : 8);
  int32_t done = e.fast_jmp8();
  for (int32_t at : {bad_tag[0], bad_tag[1], out_of_bounds, immutable}) e.land8(at);
  uint32_t count = store ? 3 : 2;
  guarded(e, vm::primitive_handler(store ? PRIM_SET_AREF : PRIM_AREF), &count, 1);
  e.land8(done);
  return e.position() - start == fast_element_size(store) ? 0 : a.system_error();
}

[[nodiscard]] int emit_primitive(Emitter& e, Assembler& a, const Instruction& x) {
  switch (fast_primitive(x)) {
    case FastPrimitive::CAR: return emit_fast_car(e, a, false);
    case FastPrimitive::CDR: return emit_fast_car(e, a, true);
    case FastPrimitive::ADD: return emit_stack_arith(e, a, false);
    case FastPrimitive::SUBTRACT: return emit_stack_arith(e, a, true);
    case FastPrimitive::COMPARE: return emit_stack_compare(e, a, x);
    case FastPrimitive::NOT:
      e.fast_top();
      e.fast_test_nil();
      e.fast_truth(0x94, 0, a.in->t_value);
      return 0;
    case FastPrimitive::AREF: return emit_fast_element(e, a, false);
    case FastPrimitive::EQ: return emit_fast_eq(e, a, x);
    case FastPrimitive::TYPE_TEST: return emit_type_test(e, a, x);
    case FastPrimitive::NONE: break;
  }
  uint32_t imm = x.operands ? cell_value(x.operand[0]).payload : 0;
  guarded(e, primitive_handler(primitive_of_op(x.code)), &imm, x.operands);
  return 0;
}

[[nodiscard]] int emit_instruction(Emitter& e, Assembler& a, const Instruction& x) {
  int32_t code = x.code;
  if (code >= OP_NUM_EQ_LK) {
    FusedArith f;
    FusedCompare k;
    if (fused_arith(code, &f)) return emit_fused_arith(e, a, x, f);
    if (fused_compare_before_if(x, &k)) return emit_fused_compare(e, a, x, k);
    if (fused_compare(code, &k)) return emit_fused_compare_push(e, a, x, k);
    if (fused_eq_locals(code)) return emit_fused_eq_locals(e, a, x);
    uint32_t imms[2] = {cell_value(x.operand[0]).payload, cell_value(x.operand[1]).payload};
    guarded(e, fused_handlers[code - OP_NUM_EQ_LK], imms, 2);
    return 0;
  }
  if (code == OP_ARITY_ERROR) {
    terminal(e, h(op_arity_error), nullptr, 0);
    return 0;
  }
  if (code >= OP_PRIMITIVE_FIRST) return emit_primitive(e, a, x);
  switch (op_rows[code].form) {
    case F_GUARDED:
    case F_TERMINAL: return emit_generic(e, a, x);
    case F_POP: e.pop(); return 0;
    case F_PUSH_LOCAL: return emit_push_local(e, a, x);
    case F_CALL_SELF:
    case F_CALL_BIND: return emit_inline_call(e, a, x);
    case F_TAIL_CALL_SELF: return emit_tail_call_self(e, a);
    case F_END: return 0;
    case F_PUSH_CONST: return emit_push_const(a, e, x);
    case F_CALL_LOCAL: return emit_call_local(a, e, x, false);
    case F_TAIL_CALL_LOCAL: return emit_call_local(a, e, x, true);
    case F_PUSH_LOCAL_FUNCTION: return emit_push_local_function(a, e, x);
    case F_MAKE_CLOSURE: return emit_make_closure(a, e, x);
    case F_LOCAL_FUNCTIONS: return emit_local_functions(a, e, x);
    case F_AND: return emit_and_or(e, a, x, true);
    case F_OR: return emit_and_or(e, a, x, false);
    case F_IF: return emit_if(e, a, x);
    case F_WHILE: return emit_while(e, a, x);
    case F_FOR: return emit_for(e, a, x);
    case F_CASE: return emit_case(e, a, x, false);
    case F_CASE_USING: return emit_case(e, a, x, true);
    case F_DYNAMIC_LET: return emit_dynamic_let(e, a, x);
    case F_TAGBODY: return emit_tagbody(e, a, x);
    case F_PUSH_DYNAMIC: return emit_push_dynamic(e, a, x);
    case F_SET_LOCAL: e.fast_set_local(int32_t(cell_value(x.operand[0]).payload)); return 0;
    case F_SET_AREF:
      if (integer_of(cell_value(x.operand[0])) == 3) return emit_fast_element(e, a, true);
      return emit_generic(e, a, x);
    case F_PUSH_NIL_OR_T:
      e.fast_top();
      e.fast_store_above(code == OP_PUSH_NIL ? NIL_VALUE : a.in->t_value);
      e.fast_move(false, 8);
      return 0;
  }
  return a.system_error();
}

// What is left to write of a chained and, or or if once its chained list is written:
// the landing of its jump, and for an if the jump over its then list and that list.
struct ChainedEnd {
  int32_t jump;         // displacement field to land
  Value then_list;      // unbound for and, or
  int32_t then_branch;  // a comparison's jcc field landed with jump, or -1
};

// The source line of a call translated from a file, for the instruction x that ends it.
int32_t instruction_line(const Instruction& x) {
  for (ConsCell* c = x.op; c != nullptr; c = next_cell(c)) {
    if (int32_t line = call_line_of_cell(c)) return line;
    if (c == x.last) break;
  }
  return 0;
}

int emit_cells(Assembler& a, Emitter& e, Value list) {
  if (machine_stack_low(a.in)) return signal_error(a.in, ERR_STACK_OVERFLOW);
  std::vector<ChainedEnd> chain;
  for (ConsCell* op = code_first_cell(list); op != nullptr;) {
    Instruction x;
    if (decode(a, op, &x) != 0) return -1;
    Value chained = chained_list(x);
    if (!value_is_unbound(chained)) {
      // The bytes emit_and_or and emit_if write before their (else) list.
      e.load_tag();
      if (x.code == OP_IF) {
        e.drop();
        e.cmp_nil();
        int32_t jump = e.jne();
        chain.push_back({jump, cell_value(x.operand[0]), std::exchange(a.then_branch, -1)});
      } else {
        if (a.then_branch >= 0) return a.system_error();
        e.cmp_nil();
        chain.push_back({x.code == OP_AND ? e.je() : e.jne(), UNBOUND_VALUE, -1});
        e.drop();
      }
      if (!e.ok()) return -1;
      op = code_first_cell(chained);
      continue;
    }
    // A comparison's branch waits only for the if after it (or a not before that if).
    if (a.then_branch >= 0 && x.code != OP_IF && fast_primitive(x) != FastPrimitive::NOT) return a.system_error();
    int32_t start = e.position();
    if (emit_instruction(e, a, x) != 0) return -1;
    if (!e.ok()) return -1;
    CodeSite site;
    site.line = instruction_line(x);
    if (x.code == OP_ARITY_ERROR || x.code >= OP_NUM_EQ_LK) (void)call_site_of_cell(x.op, &site.primitive, &site.given);
    if (site.line != 0 || site.primitive >= 0) code_line_add(a.in, e.closure(), uint32_t(start), uint32_t(e.position()), site);
    if (stops_walk(x.code)) break;
    op = next_cell(x.last);
  }
  // Innermost first, the bytes each chained instruction writes after its list.
  for (; !chain.empty(); chain.pop_back()) {
    const ChainedEnd& c = chain.back();
    if (value_is_unbound(c.then_list)) {
      e.land(c.jump);
      continue;
    }
    int32_t end = e.jmp();
    e.land(c.jump);
    if (c.then_branch >= 0) e.land(c.then_branch);
    if (emit_cells(a, e, c.then_list) != 0) return -1;
    e.land(end);
    if (!e.ok()) return -1;
  }
  return 0;
}

// Size pass, allocation (the object stays on the stack while it is written), emit pass.
int assemble_body(Assembler& a, Value list, Value parameters, Value* out) {
  FunctionScope own(a, parameters);
  int32_t size;
  if (scan_function_env(a, list) != 0 || size_cells(a, list, &size) != 0) return -1;
  size += SIZE_PROLOGUE + SIZE_RET;
  Closure* c;
  ConsCell* scope = parameters.tag == TAG_CONS ? record_of<ConsCell>(parameters) : nullptr;
  if (make_closure(a.in, scope, uint32_t(size), uint32_t(code_max_depth(list)), a.in->current_package, &c) != 0)
    return -1;
  Value f = closure_value(c);
  if (stack_push(a.in, f) != 0) return -1;
  Emitter e(a.in, c);
  e.prologue();
  int status = emit_cells(a, e, list);
  if (status == 0 && e.position() != e.exit_position()) status = a.system_error();
  if (status == 0) {
    e.ret();
    if (!e.ok()) status = -1;
  }
  stack_pop(a.in);
  if (status != 0) return -1;
  *out = f;
  return 0;
}

}  // namespace

int assemble_list(Interp* in, Value code_list, Value parameters, Value* out_function) {
  Assembler a{in, in->compiler};
  return assemble_body(a, code_list, parameters, out_function);
}

int assemble_toplevel(Interp* in, Value code_list, Value* out_function) {
  return assemble_list(in, code_list, UNBOUND_VALUE, out_function);
}

// The object is stored into the record at once, which keeps it reachable.
int assemble_function(Interp* in, Value lambda_record, Value* out_function) {
  Value f;
  if (assemble_list(in, lambda_record_code(lambda_record), lambda_record_scope(lambda_record), &f) != 0) return -1;
  cons_set_cdr(record_of<ConsCell>(cdr(lambda_record)), f);
  *out_function = f;
  return 0;
}

// The method body is assembled with the record's method kind in force (it selects the
// next-method handlers) and stored as the cdr of the record's last cell; the caller
// makes the Method from it.
int assemble_method(Interp* in, Value method_record, Value* out_function) {
  CompilerState* cs = in->compiler;
  cs->method_kind = method_record_kind(method_record);
  Value f;
  int status = assemble_list(in, method_record_code(method_record), method_record_scope(method_record), &f);
  cs->method_kind = 2;
  if (status != 0) return -1;
  cons_set_cdr(record_of<ConsCell>(method_record_last_cell(method_record)), f);
  *out_function = f;
  return 0;
}

int fused_handler_primitive(const void* handler) {
  for (size_t i = 0; i < sizeof(fused_handlers) / sizeof(fused_handlers[0]); ++i)
    if (fused_handlers[i] == handler) return fused_primitives[i];
  return -1;
}

}  // namespace vorn
