// Positions of the variables of wide Scopes, so that finding a variable in a scope of
// thousands (a wide let or for, whose every variable is referred to) costs constant time
// instead of a walk of the scope. Relies on the collection count of the VM to know that
// a scope's address still names that scope.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/value.h"

namespace vorn {

struct Interp;

// Scopes with fewer variables are walked: the walk is as fast, and needs no memory.
constexpr int32_t SCOPE_INDEX_MIN_VARIABLES = 32;

// The index of one compiler state. An entry is found by the scope's address, which stays
// that scope's while no collection has run since the entry was made (a block is reused
// only after a collection has found it dead, and a scope being looked up is reachable),
// so the whole index is dropped whenever the VM's collection count has moved.
class ScopeIndex {
 public:
  // Position of symbol among the variables of the complete scope (0 the first), or -1.
  int32_t position(uint32_t collections, Value scope, int32_t count, Value symbol);

 private:
  struct Entry {
    int32_t count;
    std::unordered_map<decltype(Value::payload), int32_t> positions;
  };
  uint32_t collections_ = 0;
  std::unordered_map<decltype(Value::payload), Entry> scopes_;
};

// Position of symbol among the variables of the complete scope (0 the first), or -1.
// Does not allocate in the heap.
int32_t scope_position(Interp* in, Value scope, Value symbol);

}  // namespace vorn
