// The index of wide Scopes (see scope_index.h): built on the first lookup in a scope of
// SCOPE_INDEX_MIN_VARIABLES or more, dropped when the collector has run.
#include "compiler/scope_index.h"

#include <new>
#include <utility>

#include "compiler/compiler.h"
#include "compiler/records.h"
#include "core/interp.h"
#include "types/cons.h"

namespace vorn {

// Finds a variable's position in a Scope, by a walk in a narrow one and through a hash map in a
// wide one. scope_position chooses between the two and creates the ScopeIndex on first need; the
// index then keeps one map per scope until the collection count changes. Both ways give the first
// position of a repeated name and -1 for an absent one.
int32_t ScopeIndex::position(uint32_t collections, Value scope, int32_t count, Value symbol) {
  if (collections != collections_) {
    scopes_.clear();
    collections_ = collections;
  }
  auto found = scopes_.find(scope.payload);
  if (found == scopes_.end() || found->second.count != count) {
    Entry entry{count, {}};
    entry.positions.reserve(size_t(count));
    int32_t k = 0;
    for (Value v = scope_variables(scope); v.tag == TAG_CONS; v = cdr(v), ++k)
      if (car(v).tag == TAG_SYMBOL) entry.positions.emplace(car(v).payload, k);  // the first of a name
    found = scopes_.insert_or_assign(scope.payload, std::move(entry)).first;
  }
  auto at = found->second.positions.find(symbol.payload);
  return at == found->second.positions.end() ? -1 : at->second;
}

namespace {

int32_t walk_position(Value scope, Value symbol) {
  int32_t k = 0;
  for (Value v = scope_variables(scope); v.tag == TAG_CONS; v = cdr(v), ++k)
    if (value_same(car(v), symbol)) return k;
  return -1;
}

}  // namespace

int32_t scope_position(Interp* in, Value scope, Value symbol) {
  int32_t count = scope_variable_count(scope);
  // The maps hold bare payloads of symbols, so a value with another tag could match by chance and
  // is walked for instead.
  if (count < SCOPE_INDEX_MIN_VARIABLES || symbol.tag != TAG_SYMBOL) return walk_position(scope, symbol);
  CompilerState* state = in->compiler;
  if (state->scope_index == nullptr) state->scope_index = new (std::nothrow) ScopeIndex;
  // Without memory for the index the walk still gives the answer, only more slowly.
  if (state->scope_index == nullptr) return walk_position(scope, symbol);
  return state->scope_index->position(in->vm->collections.load(std::memory_order_relaxed), scope, count, symbol);
}

}  // namespace vorn
