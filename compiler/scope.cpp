// The translator's compile-time stacks (see scope.h). Every stack is an ordinary list
// held in a CompilerState field, so pushing links the new entry into a collector root.
#include "compiler/scope.h"

#include "compiler/records.h"
#include "compiler/scope_index.h"
#include "types/cons.h"

namespace vorn {

namespace {

// Keeps track of the variables, functions, blocks and tags that are visible while a form is
// translated. Each kind has its own stack, and the lookups walk it from the innermost entry
// outwards. A Scope is created, filled, completed and only then pushed; its header cell holds the
// count in the car and the building or final state in the cdr. Two lookups also write: finding a
// captured variable or a local function marks the record that held it, so they are not pure
// queries.
void set_car(Value cell, Value v) { cons_set_car(record_of<ConsCell>(cell, TAG_CONS), v); }
void set_cdr(Value cell, Value v) { cons_set_cdr(record_of<ConsCell>(cell, TAG_CONS), v); }

// Pushes v on the list held in *stack. *stack is a collector root, v must be reachable.
[[nodiscard]] int list_push(Interp* in, Value* stack, Value v) {
  Value cell;
  if (make_cons(in, v, *stack, &cell) != 0) return -1;
  *stack = cell;
  return 0;
}

void list_pop(Value* stack) {
  if (stack->tag == TAG_CONS) *stack = cdr(*stack);
}

bool list_holds(Value list, Value v) {
  for (; list.tag == TAG_CONS; list = cdr(list))
    if (value_same(car(list), v)) return true;
  return false;
}

}  // namespace

// ---- Scopes ------------------------------------------------------------------------

int scope_create(Interp* in, Value* out) {
  Value header, scope;
  if (make_cons(in, make_integer(0), NIL_VALUE, &header) != 0) return -1;
  if (make_cons(in, header, NIL_VALUE, &scope) != 0) return -1;
  // With no variable yet, the last cell is the scope cell itself, so the first addition links its
  // variable there just as later ones link theirs behind a variable.
  set_cdr(header, scope);  // the last cell, while building
  *out = scope;
  return 0;
}

int scope_add_variable(Interp* in, Value scope, Value symbol) {
  Value cell;
  if (make_cons(in, symbol, NIL_VALUE, &cell) != 0) return -1;
  Value header = scope_header(scope);
  // The state still names the old last cell here, so the new cell is linked behind it before the
  // header moves on; in the other order the cell would be linked to itself.
  set_cdr(scope_state(scope), cell);
  set_cdr(header, cell);
  set_car(header, make_integer(integer_of(car(header)) + 1));
  return 0;
}

bool scope_contains(Value scope, Value symbol) { return list_holds(scope_variables(scope), symbol); }

// Call it after the last addition: scope_add_variable adds 1 to whatever the count is, so a scope
// of 3 marked as -3 would go to -2.
void scope_mark_rest(Value scope) {
  Value header = scope_header(scope);
  int32_t n = integer_of(car(header));
  if (n > 0) set_car(header, make_integer(-n));
}

void scope_complete(Value scope) { set_cdr(scope_header(scope), make_integer(SCOPE_COMPLETE)); }

// The guard takes the scope off the value stack on return, so the caller must make *out reachable
// before anything else allocates.
int scope_of_one(Interp* in, Value symbol, Value* out) {
  StackRestore mark(in);
  Value scope;
  if (scope_create(in, &scope) != 0 || stack_push(in, scope) != 0) return -1;
  if (scope_add_variable(in, scope, symbol) != 0) return -1;
  scope_complete(scope);
  *out = scope;
  return 0;
}

int scope_push(Interp* in, Value scope) { return list_push(in, &compiler_of(in)->scopes, scope); }

void scope_pop(Interp* in) { list_pop(&compiler_of(in)->scopes); }

bool lookup_lexical(Interp* in, Value symbol) {
  CompilerState* state = compiler_of(in);
  // The counter reaches 0 at the lambda base and goes negative beyond it, where the
  // scopes belong to enclosing functions.
  int32_t counter = 1;
  bool passed_base = false;
  for (Value s = state->scopes; s.tag == TAG_CONS; s = cdr(s)) {
    Value scope = car(s);
    // With an inner let, the lambda's own scope and one enclosing scope on the stack, the counter
    // is 1, 0 and -1 in turn, so only a hit in the third marks its scope as captured.
    if (passed_base || value_same(scope, state->lambda_base)) {
      passed_base = true;
      --counter;
    }
    if (scope_position(in, scope, symbol) < 0) continue;
    if (counter < 0) set_cdr(scope_header(scope), make_integer(-SCOPE_COMPLETE));
    return true;
  }
  return false;
}

// ---- FunctionScopes ----------------------------------------------------------------

int function_scope_create(Interp* in, Value* out) {
  Value names;
  if (make_cons(in, make_integer(0), NIL_VALUE, &names) != 0) return -1;
  return make_cons(in, names, NIL_VALUE, out);
}

bool function_scope_contains(Value fscope, Value name) {
  return list_holds(function_scope_names(fscope), name);
}

// Names and records are two lists of equal length, and the same place in both describes one
// function. Both cells are made before either list changes, so a failed allocation leaves the
// scope as it was.
int function_scope_add(Interp* in, Value fscope, Value name, Value record, FunctionScopeEnds* ends) {
  StackRestore mark(in);
  Value name_cell, record_cell;
  if (stack_push(in, record) != 0 || stack_push(in, name) != 0) return -1;
  if (make_cons(in, name, NIL_VALUE, &name_cell) != 0 || stack_push(in, name_cell) != 0) return -1;
  if (make_cons(in, record, NIL_VALUE, &record_cell) != 0) return -1;
  // Append both at the ends of their lists, walking to them unless the caller knows them.
  FunctionScopeEnds found;
  if (ends == nullptr || ends->name == nullptr) {
    // The names start behind the count cell and the records behind fscope itself, so in an empty
    // scope these two cells are the ends and need no special case.
    Value last = car(fscope);
    while (cdr(last).tag == TAG_CONS) last = cdr(last);
    found.name = record_of<ConsCell>(last);
    Value r = fscope;
    while (cdr(r).tag == TAG_CONS) r = cdr(r);
    found.record = record_of<ConsCell>(r);
  } else {
    found = *ends;
  }
  cons_set_cdr(found.name, name_cell);
  cons_set_cdr(found.record, record_cell);
  if (ends != nullptr) *ends = FunctionScopeEnds{record_of<ConsCell>(name_cell), record_of<ConsCell>(record_cell)};
  Value counted = car(fscope);
  int32_t n = integer_of(car(counted));
  // The sign is kept: a scope marked at -2 goes to -3, where adding 1 would lose a function from
  // the count.
  set_car(counted, make_integer(n < 0 ? n - 1 : n + 1));
  return 0;
}

void function_scope_mark_referenced(Value fscope) {
  Value counted = car(fscope);
  int32_t n = integer_of(car(counted));
  if (n > 0) set_car(counted, make_integer(-n));
}

int function_scope_push(Interp* in, Value fscope) {
  return list_push(in, &compiler_of(in)->function_scopes, fscope);
}

void function_scope_pop(Interp* in) { list_pop(&compiler_of(in)->function_scopes); }

bool lookup_local_function(Interp* in, Value name, Value* record) {
  for (Value s = compiler_of(in)->function_scopes; s.tag == TAG_CONS; s = cdr(s)) {
    Value fscope = car(s);
    Value names = function_scope_names(fscope);
    Value records = function_scope_records(fscope);
    for (; names.tag == TAG_CONS && records.tag == TAG_CONS; names = cdr(names), records = cdr(records)) {
      if (!value_same(car(names), name)) continue;
      function_scope_mark_referenced(fscope);
      *record = car(records);
      return true;
    }
  }
  return false;
}

// ---- blocks ------------------------------------------------------------------------

int block_push(Interp* in, Value name, Value* entry) {
  CompilerState* state = compiler_of(in);
  if (list_push(in, &state->blocks, name) != 0) return -1;
  *entry = state->blocks;
  return 0;
}

void block_pop(Interp* in) { list_pop(&compiler_of(in)->blocks); }

// Returns the stack cell and not the name, so two nested blocks of the same name remain distinct.
Value lookup_block(Interp* in, Value name) {
  for (Value b = compiler_of(in)->blocks; b.tag == TAG_CONS; b = cdr(b))
    if (value_same(car(b), name)) return b;
  return NIL_VALUE;
}

// ---- tagbodies ---------------------------------------------------------------------

int tagbody_push(Interp* in, Value record) { return list_push(in, &compiler_of(in)->tagbodies, record); }

void tagbody_pop(Interp* in) { list_pop(&compiler_of(in)->tagbodies); }

Value lookup_tag(Interp* in, Value tag) {
  for (Value t = compiler_of(in)->tagbodies; t.tag == TAG_CONS; t = cdr(t))
    if (list_holds(cdr(car(t)), tag)) return car(t);
  return NIL_VALUE;
}

}  // namespace vorn
