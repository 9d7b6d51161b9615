// Code lists (the translator's output, rewritten in place by resolution) and the
// emitters of primitive calls. Relies on conses (types/cons.h) and the opcode numbering
// of compiler/opcodes.h.
#include "compiler/codelist.h"

#include "compiler/translate.h"

#include <array>

#include "compiler/opcodes.h"
#include "core/interp.h"
#include "types/cons.h"

namespace vorn {

namespace {

ConsCell* cell_of(Value v) { return record_of<ConsCell>(v, TAG_CONS); }

}  // namespace

int codelist_create(Interp* in, Value* out) {
  Value header, list;
  if (make_cons(in, make_integer(0), NIL_VALUE, &header) != 0) return -1;
  if (make_cons(in, header, NIL_VALUE, &list) != 0) return -1;
  // While the list is built the header's cdr names the last cell: the list itself.
  cons_set_cdr(cell_of(header), list);
  *out = list;
  return 0;
}

int codelist_append_operand(Interp* in, Value list, Value operand) {
  Value cell;
  if (make_cons(in, operand, NIL_VALUE, &cell) != 0) return -1;
  ConsCell* header = cell_of(cons_car(cell_of(list)));
  cons_set_cdr(cell_of(cons_cdr(header)), cell);
  cons_set_cdr(header, cell);
  header->car_payload = uint32_t(integer_of(cons_car(header)) + 1);
  return 0;
}

namespace {
thread_local const void* last_opcode = nullptr;
}  // namespace

int codelist_append_opcode(Interp* in, Value list, int32_t opcode) {
  if (codelist_append_operand(in, list, make_integer(opcode)) != 0) return -1;
  last_opcode = record_of<void>(cdr(car(list)));
  return 0;
}

const void* codelist_last_opcode_cell() { return last_opcode; }

Value codelist_first_cell(Value list) { return cdr(list); }

int32_t codelist_max_depth(Value list) {
  Value depth = cdr(car(list));
  return depth.tag == TAG_INTEGER ? integer_of(depth) : 0;
}

void codelist_set_max_depth(Value list, int32_t depth) {
  cons_set_cdr(cell_of(car(list)), make_integer(depth));
}

// ---- primitive emitters --------------------------------------------------------------

namespace {

enum EmitterKind : uint8_t {
  EMIT_GENERIC,         // opcode, then the argument count
  EMIT_THREE_ARGUMENT,  // set-property, set-elt: the setter opcode for exactly 3 arguments
  EMIT_TWO_ARGUMENT,    // set-car, set-cdr: the setter opcode for exactly 2 arguments
};

struct EmitterRow {
  EmitterKind kind;
  int32_t opcode;
};

constexpr EmitterKind emitter_kind(int primitive) {
  switch (primitive) {
    case PRIM_SET_PROPERTY:
    case PRIM_SET_ELT: return EMIT_THREE_ARGUMENT;
    case PRIM_SET_CAR:
    case PRIM_SET_CDR: return EMIT_TWO_ARGUMENT;
    default: return EMIT_GENERIC;  // set-aref and set-garef keep their count
  }
}

// One row per primitive, in primitive-table order, derived from the opcode numbering.
constexpr std::array<EmitterRow, PRIMITIVE_COUNT> make_emitter_table() {
  std::array<EmitterRow, PRIMITIVE_COUNT> rows{};
  for (int i = 0; i < PRIMITIVE_COUNT; ++i) rows[i] = EmitterRow{emitter_kind(i), primitive_ic(i)};
  return rows;
}

constexpr std::array<EmitterRow, PRIMITIVE_COUNT> emitter_table = make_emitter_table();

constexpr int count_generic_rows() {
  int n = 0;
  for (const EmitterRow& row : emitter_table) n += row.kind == EMIT_GENERIC;
  return n;
}
static_assert(emitter_table.size() == 173);
static_assert(count_generic_rows() == 169, "all but the four fixed-count setters are generic");
static_assert(emitter_table[PRIM_SET_AREF].opcode == IC_SET_AREF);
static_assert(emitter_table[PRIM_LIST].opcode == 139);

}  // namespace

int emit_primitive_call(Interp* in, Value list, int primitive, int32_t count) {
  const EmitterRow& row = emitter_table[primitive];
  switch (row.kind) {
    case EMIT_GENERIC:
      if (codelist_append_opcode(in, list, row.opcode) != 0) return -1;
      return codelist_append_operand(in, list, make_integer(count));
    case EMIT_THREE_ARGUMENT:
    case EMIT_TWO_ARGUMENT: {
      int32_t wanted = row.kind == EMIT_THREE_ARGUMENT ? 3 : 2;
      if (codelist_append_opcode(in, list, count == wanted ? row.opcode : IC_ARITY_ERROR) != 0) return -1;
      if (count != wanted) note_arity_site(last_opcode, primitive, count);
      return 0;
    }
  }
  return -1;
}

}  // namespace vorn
