// Intermediate opcodes (what translation appends to a code list) and final opcodes
// (what resolution rewrites them into and the assembler emits). The primitive opcodes
// follow the primitive table: primitive i gets an intermediate opcode from 69 on,
// skipping the six setters (which use IC_SET_*) and 235 (IC_ARITY_ERROR); its final
// opcode is the intermediate one plus 5.
#pragma once

#include <cstdint>

#include "builtins/primitives.h"

namespace vorn {

enum IntermediateOp : int32_t {
  IC_POP = 0,
  IC_PUSH_NIL = 1,
  IC_PUSH_T = 2,
  IC_PUSH_CONST = 3,
  IC_LEXICAL_REF = 4,
  IC_GLOBAL_REF = 5,
  IC_CALL_SELF = 6,
  IC_TAIL_CALL_SELF = 7,
  IC_CALL_GLOBAL = 8,
  IC_TAIL_CALL_GLOBAL = 9,
  IC_CALL_BIND = 10,
  IC_TAIL_CALL_BIND = 11,
  IC_CALL_LOCAL = 12,
  IC_TAIL_CALL_LOCAL = 13,
  IC_END = 14,
  IC_ENTER_SCOPE = 15,
  IC_EXIT_SCOPE = 16,
  IC_GLOBAL_FUNCTION = 17,
  IC_LOCAL_FUNCTION = 18,
  IC_LAMBDA = 19,
  IC_LABELS = 20,
  IC_END_LABELS = 21,
  IC_FLET = 22,
  IC_END_FLET = 23,
  IC_AND = 24,
  IC_OR = 25,
  IC_LEXICAL_SET = 26,
  IC_GLOBAL_SET = 27,
  IC_DYNAMIC_SET = 28,
  IC_SET_AREF = 29,
  IC_SET_GAREF = 30,
  IC_SET_ELT = 31,
  IC_SET_PROPERTY = 32,
  IC_SET_CAR = 33,
  IC_SET_CDR = 34,
  IC_SET_ACCESSOR = 35,
  IC_DYNAMIC_REF = 36,
  IC_DYNAMIC_LET = 37,
  IC_IF = 38,
  IC_CASE = 39,
  IC_CASE_USING = 40,
  IC_WHILE = 41,
  IC_FOR = 42,
  IC_BLOCK = 43,
  IC_RETURN_FROM = 44,
  IC_CATCH = 45,
  IC_THROW = 46,
  IC_TAGBODY = 47,
  IC_GO = 48,
  IC_UNWIND_PROTECT = 49,
  IC_CLASS = 50,
  IC_THE = 51,
  IC_ASSURE = 52,
  IC_CONVERT = 53,
  IC_WITH_STANDARD_INPUT = 54,
  IC_WITH_STANDARD_OUTPUT = 55,
  IC_WITH_ERROR_OUTPUT = 56,
  IC_WITH_OPEN_INPUT_FILE = 57,
  IC_WITH_OPEN_OUTPUT_FILE = 58,
  IC_WITH_OPEN_IO_FILE = 59,
  IC_IGNORE_ERRORS = 60,
  IC_CONTINUE_CONDITION = 61,
  IC_WITH_HANDLER = 62,
  IC_TIME = 63,
  IC_QUASIQUOTE = 64,
  IC_QUASI_CONS = 65,
  IC_UNQUOTE = 66,
  IC_UNQUOTE_SPLICING = 67,
  IC_SPLICE = 68,
  IC_PRIMITIVE_FIRST = 69,
  IC_ARITY_ERROR = 235,
  IC_PRIMITIVE_LAST = 236,
  IC_COUNT = 237,
};

enum FinalOp : int32_t {
  OP_POP = 0,
  OP_PUSH_NIL = 1,
  OP_PUSH_T = 2,
  OP_PUSH_CONST = 3,
  OP_PUSH_LOCAL = 4,
  OP_PUSH_ENV = 5,
  OP_PUSH_GLOBAL = 6,
  OP_CALL_SELF = 7,
  OP_TAIL_CALL_SELF = 8,
  OP_CALL_GLOBAL = 9,
  OP_TAIL_CALL_GLOBAL = 10,
  OP_CALL_BIND = 11,
  OP_TAIL_CALL_BIND = 12,
  OP_CALL_LOCAL = 13,
  OP_TAIL_CALL_LOCAL = 14,
  OP_END = 15,
  OP_ENTER_STACK_SCOPE = 16,
  OP_EXIT_STACK_SCOPE = 17,
  OP_ENTER_ENV_SCOPE = 18,
  OP_EXIT_ENV_SCOPE = 19,
  OP_PUSH_FUNCTION = 20,
  OP_PUSH_LOCAL_FUNCTION = 21,
  OP_MAKE_CLOSURE = 22,
  OP_ENTER_LABELS = 23,
  OP_EXIT_LABELS = 24,
  OP_ENTER_FLET = 25,
  OP_EXIT_FLET = 26,
  OP_AND = 27,
  OP_OR = 28,
  OP_SET_LOCAL = 29,
  OP_SET_ENV = 30,
  OP_SET_GLOBAL = 31,
  OP_SET_DYNAMIC = 32,
  OP_SET_AREF = 33,
  OP_SET_GAREF = 34,
  OP_SET_ELT = 35,
  OP_SET_PROPERTY = 36,
  OP_SET_CAR = 37,
  OP_SET_CDR = 38,
  OP_SET_ACCESSOR = 39,
  OP_PUSH_DYNAMIC = 40,
  OP_DYNAMIC_LET = 41,
  OP_IF = 42,
  OP_CASE = 43,
  OP_CASE_USING = 44,
  OP_WHILE = 45,
  OP_FOR_STACK = 46,
  OP_FOR_ENV = 47,
  OP_BLOCK = 48,
  OP_RETURN_FROM = 49,
  OP_CATCH = 50,
  OP_THROW = 51,
  OP_TAGBODY = 52,
  OP_GO = 53,
  OP_UNWIND_PROTECT = 54,
  OP_CLASS = 55,
  OP_THE = 56,
  OP_ASSURE = 57,
  OP_CONVERT = 58,
  OP_WITH_STANDARD_INPUT = 59,
  OP_WITH_STANDARD_OUTPUT = 60,
  OP_WITH_ERROR_OUTPUT = 61,
  OP_WITH_OPEN_INPUT_FILE = 62,
  OP_WITH_OPEN_OUTPUT_FILE = 63,
  OP_WITH_OPEN_IO_FILE = 64,
  OP_IGNORE_ERRORS = 65,
  OP_CONTINUE_CONDITION = 66,
  OP_WITH_HANDLER = 67,
  OP_TIME = 68,
  OP_QUASIQUOTE = 69,
  OP_QUASI_CONS = 70,
  OP_UNQUOTE = 71,
  OP_UNQUOTE_SPLICING = 72,
  OP_SPLICE = 73,
  OP_ARITY_ERROR = 240,
  OP_PRIMITIVE_FIRST = 74,
  // fused comparisons and additions on a local (L) and an integer constant (K)
  OP_NUM_EQ_LK = 242,
  OP_NUM_EQ_LL = 243,
  OP_NUM_NE_LK = 244,
  OP_NUM_NE_LL = 245,
  OP_LT_LK = 246,
  OP_LT_KL = 247,
  OP_LT_LL = 248,
  OP_LE_LK = 249,
  OP_LE_KL = 250,
  OP_LE_LL = 251,
  OP_ADD_LK = 252,
  OP_ADD_LL = 253,
  OP_SUB_LK = 254,
  OP_SUB_KL = 255,
  OP_SUB_LL = 256,
  OP_EQ_LK = 257,
  OP_EQ_LL = 258,
  OP_EQL_LK = 259,
  OP_EQL_LL = 260,
  OP_EQUAL_LK = 261,
  OP_EQUAL_LL = 262,
  OP_PRIMITIVE_LAST = 241,
  OP_COUNT = 263,
};

constexpr int32_t PRIMITIVE_OPCODE_OFFSET = 5;  // final = intermediate + 5

// The setter primitives have intermediate opcodes of their own.
constexpr int32_t setter_ic(int primitive) {
  switch (primitive) {
    case PRIM_SET_PROPERTY: return IC_SET_PROPERTY;
    case PRIM_SET_CAR: return IC_SET_CAR;
    case PRIM_SET_CDR: return IC_SET_CDR;
    case PRIM_SET_AREF: return IC_SET_AREF;
    case PRIM_SET_GAREF: return IC_SET_GAREF;
    case PRIM_SET_ELT: return IC_SET_ELT;
    default: return -1;
  }
}

// The intermediate opcode of primitive i.
constexpr int32_t primitive_ic(int primitive) {
  if (setter_ic(primitive) >= 0) return setter_ic(primitive);
  int32_t ic = IC_PRIMITIVE_FIRST;
  for (int i = 0; i < primitive; ++i)
    if (setter_ic(i) < 0) ++ic;
  return ic >= IC_ARITY_ERROR ? ic + 1 : ic;
}

// The primitive an intermediate or final primitive opcode stands for, or -1.
constexpr int primitive_of_ic(int32_t ic) {
  for (int i = 0; i < PRIMITIVE_COUNT; ++i)
    if (setter_ic(i) < 0 && primitive_ic(i) == ic) return i;
  return -1;
}

// The primitive of every intermediate opcode (-1 for the others), as a table: the
// resolution pass and the assembler look it up per instruction.
struct PrimitiveByIc {
  int16_t primitive[IC_COUNT];
  constexpr PrimitiveByIc() : primitive{} {
    for (int32_t ic = 0; ic < IC_COUNT; ++ic) primitive[ic] = -1;
    for (int i = 0; i < PRIMITIVE_COUNT; ++i)
      if (setter_ic(i) < 0) primitive[primitive_ic(i)] = int16_t(i);
  }
};
inline constexpr PrimitiveByIc primitive_by_ic{};

// The primitive a final primitive opcode (74..239, 241) calls, or -1.
constexpr int primitive_of_op(int32_t op) {
  if (op < OP_PRIMITIVE_FIRST || op > OP_PRIMITIVE_LAST || op == OP_ARITY_ERROR) return -1;
  return primitive_by_ic.primitive[op - PRIMITIVE_OPCODE_OFFSET];
}

static_assert(primitive_ic(PRIM_FUNCTIONP) == 69);
static_assert(primitive_by_ic.primitive[IC_ARITY_ERROR] == -1);
static_assert(primitive_of_op(OP_PRIMITIVE_FIRST) == PRIM_FUNCTIONP && primitive_of_op(OP_PRIMITIVE_LAST) == PRIM_EVAL);
static_assert(primitive_ic(PRIM_EVAL) == 236, "eval gets 236, past IC_ARITY_ERROR");
static_assert(primitive_ic(PRIM_EVAL) + PRIMITIVE_OPCODE_OFFSET == 241);

}  // namespace vorn
