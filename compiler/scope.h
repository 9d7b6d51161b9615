// The translator's compile-time stacks: lexical variable Scopes, FunctionScopes, block
// entries and TagbodyRecords. They live in the context's CompilerState, whose fields are
// collector roots, so whatever is pushed here survives a collection during translation.
// Record layouts are in compiler/records.h.
#pragma once

#include <unordered_set>

#include <cstdint>

#include "compiler/compiler.h"
#include "core/interp.h"
#include "core/value.h"

namespace vorn {

struct ConsCell;

inline CompilerState* compiler_of(const Interp* in) { return in->compiler; }

// Puts the value stack back to the depth it had when the guard was made, on every way
// out of a scope (success or failure), so pushes made for collector safety never leak.
class StackRestore {
 public:
  explicit StackRestore(Interp* in) : in_(in), depth_(stack_depth(in)) {}
  ~StackRestore() { stack_set_depth(in_, depth_); }
  StackRestore(const StackRestore&) = delete;
  StackRestore& operator=(const StackRestore&) = delete;

 private:
  Interp* in_;
  uint32_t depth_;
};

// ---- repeated names -----------------------------------------------------------------
// The names bound by one form, to find a repeated one in time linear in their number
// (a wide let or labels would otherwise compare every pair). Names are symbols, which
// the collector never moves, so a symbol's address identifies it.
class NameSet {
 public:
  // False when the symbol was added before.
  bool add(Value symbol) {
    if (count_ < SMALL) {
      for (uint32_t i = 0; i < count_; ++i)
        if (small_[i] == symbol.payload) return false;
      small_[count_++] = symbol.payload;
      return true;
    }
    if (large_.empty()) large_.insert(small_, small_ + SMALL);
    return large_.insert(symbol.payload).second;
  }

 private:
  static constexpr uint32_t SMALL = 16;
  uint32_t small_[SMALL];
  uint32_t count_ = 0;
  std::unordered_set<uint32_t> large_;
};

// ---- Scopes ------------------------------------------------------------------------
// A new, empty Scope in the building state. The caller keeps it reachable (value stack or
// a reachable list) while it is being filled. May allocate.
[[nodiscard]] int scope_create(Interp* in, Value* out);
// Appends a variable in constant time (the scope must still be building). May allocate;
// the scope must be reachable.
[[nodiscard]] int scope_add_variable(Interp* in, Value scope, Value symbol);
bool scope_contains(Value scope, Value symbol);
// Negates the count: the last variable is a :rest parameter.
void scope_mark_rest(Value scope);
// Ends the building state: the state becomes 256.
void scope_complete(Value scope);
// A complete Scope holding one variable. May allocate.
[[nodiscard]] int scope_of_one(Interp* in, Value symbol, Value* out);

// Pushes a complete Scope on the visible scope stack. May allocate.
[[nodiscard]] int scope_push(Interp* in, Value scope);
void scope_pop(Interp* in);

// Looks a variable symbol up in the visible scopes, innermost first. A variable found
// beyond the lambda base belongs to an enclosing function: its scope is marked captured
// (state -256) before true is returned. Never allocates.
bool lookup_lexical(Interp* in, Value symbol);

// ---- FunctionScopes ----------------------------------------------------------------
// A new FunctionScope holding no function yet. May allocate.
[[nodiscard]] int function_scope_create(Interp* in, Value* out);
bool function_scope_contains(Value fscope, Value name);
// The last cells of a FunctionScope's name and record lists, kept by a caller that adds
// many functions so that each addition takes constant time; null until the first.
struct FunctionScopeEnds {
  ConsCell* name = nullptr;
  ConsCell* record = nullptr;
};
// Appends a name and its LambdaRecord; the scope must be reachable. ends, when given,
// must have been used for every earlier addition to this scope. May allocate.
[[nodiscard]] int function_scope_add(Interp* in, Value fscope, Value name, Value record,
                                     FunctionScopeEnds* ends = nullptr);
// Makes the count negative (-|count|): some function of the scope is referenced. Stays
// negative however often it is referenced again.
void function_scope_mark_referenced(Value fscope);

[[nodiscard]] int function_scope_push(Interp* in, Value fscope);
void function_scope_pop(Interp* in);

// Looks a function name up in the visible FunctionScopes, innermost first. On a hit the
// FunctionScope is marked referenced and the function's LambdaRecord is stored in *record.
bool lookup_local_function(Interp* in, Value name, Value* record);

// ---- blocks ------------------------------------------------------------------------
// Pushes a new block entry (name . enclosing entries); the entry is the block's run-time
// identity. May allocate.
[[nodiscard]] int block_push(Interp* in, Value name, Value* entry);
void block_pop(Interp* in);
// The innermost visible block entry with that name, or nil.
Value lookup_block(Interp* in, Value name);

// ---- tagbodies ---------------------------------------------------------------------
[[nodiscard]] int tagbody_push(Interp* in, Value record);
void tagbody_pop(Interp* in);
// The innermost visible TagbodyRecord holding the tag, or nil.
Value lookup_tag(Interp* in, Value tag);

}  // namespace vorn
