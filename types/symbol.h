// Symbols, packages, binds and bind lists: the records that give names identity and
// meaning. A symbol is its list of name components plus a keyword flag; a Bind holds
// one name's five namespace values in one package; a BindList caches the resolution
// of one symbol in one package.
#pragma once

#include "core/value.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

constexpr uint32_t SYM_KEYWORD = 1u << 0;
constexpr uint32_t SYM_GENERATED = 1u << 1;
// Bits 12-20 of a predefined symbol's header hold its row in the predefined symbol
// table plus one (0 for every other symbol), so row tests need no table search.
constexpr int SYM_ROW_SHIFT = 12;
constexpr uint32_t SYM_ROW_MASK = 0x1FFu << SYM_ROW_SHIFT;

struct Symbol {
  BlockHeader header;  // SYM_KEYWORD, SYM_GENERATED
  uint32_t size_words;
  uint32_t component_count;
  HeapRef<Symbol> next;  // next in the symbol-table bucket
  uint32_t bucket;
  // component_count StringObject* follow (word 5 on), first component first
};
static_assert(sizeof(Symbol) == 20);

inline HeapRef<StringObject>* symbol_components(Symbol* s) { return reinterpret_cast<HeapRef<StringObject>*>(s + 1); }
inline StringObject* symbol_component(Symbol* s, uint32_t i) {
  return i < s->component_count ? symbol_components(s)[i] : nullptr;
}
inline bool symbol_is_keyword(const Symbol* s) { return (s->header & SYM_KEYWORD) != 0; }
inline bool symbol_is_generated(const Symbol* s) { return (s->header & SYM_GENERATED) != 0; }
inline bool symbol_is_simple(const Symbol* s) { return s->component_count == 1; }
inline Value symbol_value(const Symbol* s) { return make_heap_value(TAG_SYMBOL, s); }
// The predefined-table row of the symbol, or -1.
inline int symbol_predefined_row(const Symbol* s) {
  return int((s->header & SYM_ROW_MASK) >> SYM_ROW_SHIFT) - 1;
}

enum Namespace : int {
  NS_VARIABLE = 0,
  NS_FUNCTION = 1,
  NS_DYNAMIC = 2,
  NS_CLASS = 3,
  NS_PACKAGE = 4,
};
constexpr int NAMESPACE_COUNT = 5;

struct Bind;
struct BindList;

constexpr int PACKAGE_BUCKETS = 128;

struct Package {
  BlockHeader header;
  uint32_t size_words;
  HeapRef<Bind> naming_bind;     // the Bind in the parent whose package namespace holds this
  HeapRef<ConsCell> use_list;    // list of package values; null when empty
  HeapRef<StringObject> name;    // null for the root package
  HeapRef<Package> parent;       // null for the root package
  HeapRef<Bind> binds[PACKAGE_BUCKETS];       // bind table, keyed by name string identity
  HeapRef<BindList> cache[PACKAGE_BUCKETS];   // resolution cache, keyed by symbol identity
};
static_assert(sizeof(Package) == 1048);
static_assert(offsetof(Package, binds) == 24 && offsetof(Package, cache) == 536);

constexpr int PROPERTY_BUCKETS = 32;

struct Bind {
  BlockHeader header;  // bits 1-5: public flag of namespaces 0-4
  uint32_t size_words;
  HeapRef<StringObject> name;
  HeapRef<Package> home;
  HeapRef<Bind> next;  // next in the bind-table bucket
  Value values[NAMESPACE_COUNT];
  HeapRef<ConsCell> properties[PROPERTY_BUCKETS];  // each a list of (key . value) conses
  // The index of this name's slot in every context's dynamic-binding array
  // (vm/dynamic.h): 0 until a dynamic-let first binds it. Fills the block's last word.
  uint32_t dynamic_slot;
};
static_assert(sizeof(Bind) == 192);
static_assert(offsetof(Bind, values) == 20 && offsetof(Bind, properties) == 60);

// The identity hash of the package and property tables: (address / 23) modulo the
// bucket count, in unsigned arithmetic (heap addresses lie above 0x80000000 here).
constexpr uint32_t identity_bucket(uint32_t address, uint32_t buckets) { return (address / 23u) % buckets; }
inline uint32_t package_bucket(const void* key) { return identity_bucket(address_of(key), PACKAGE_BUCKETS); }
inline uint32_t property_bucket(const void* key) { return identity_bucket(address_of(key), PROPERTY_BUCKETS); }

inline uint32_t bind_public_bit(int ns) { return 1u << (ns + 1); }
// Bit 6: the variable value is a constant (defconstant, or one of the predefined
// constants); bit 7: a constant that no definition may replace (t, nil, *pi*, ...).
constexpr uint32_t BIND_CONSTANT = 1u << 6;
constexpr uint32_t BIND_FIXED = 1u << 7;
inline bool bind_is_constant(const Bind* b) { return (b->header & BIND_CONSTANT) != 0; }
inline bool bind_is_public(const Bind* b, int ns) { return (b->header & bind_public_bit(ns)) != 0; }

struct BindList {
  BlockHeader header;
  uint32_t size_words;
  HeapRef<Package> package;
  HeapRef<Symbol> symbol;
  HeapRef<BindList> next;         // next in the resolution-cache bucket
  HeapRef<ConsCell> resolution;   // list of Bind values; null when the symbol cannot be resolved
};
static_assert(sizeof(BindList) == 24);

inline Value package_value(const Package* p) { return make_heap_value(TAG_PACKAGE, p); }
inline Value bind_value(const Bind* b) { return make_heap_value(TAG_BIND, b); }
inline Value bind_list_value(const BindList* b) { return make_heap_value(TAG_BIND_LIST, b); }

}  // namespace vorn

namespace vorn {

struct Interp;

// ---- packages and binds -------------------------------------------------------------
// May allocate; signals storage-exhausted (1).
[[nodiscard]] int make_package(Interp* in, Bind* naming_bind, ConsCell* use_list, StringObject* name,
                               Package* parent, Package** out);
Bind* find_bind(Package* p, StringObject* name);
// Under the binding lock; a new Bind goes to the head of its bucket. May allocate.
[[nodiscard]] int find_or_create_bind(Interp* in, Package* p, StringObject* name, Bind** out);
// The cached resolution of the symbol in the package. May allocate.
[[nodiscard]] int resolve_symbol(Interp* in, Package* p, Symbol* s, BindList** out);
// The first Bind of the resolution that answers namespace ns for package p, or null.
// A resolution that was empty when cached (a qualified name whose package did not exist
// yet) is walked again, without allocating, so later packages are found.
Bind* bind_lookup(BindList* list, int ns, Package* p);
// The list of Bind values that s can denote in p: nil when a qualifier does not lead to
// a package, otherwise the last component's bind in the package reached and in each
// package of its use list (one level). Creates the binds it lists. May allocate.
[[nodiscard]] int compute_resolution(Interp* in, Package* p, Symbol* s, Value* out);

inline Value bind_get(const Bind* b, int ns) { return b->values[ns]; }
inline void bind_set(Bind* b, int ns, Value v) { b->values[ns] = v; }
inline void bind_set_public(Bind* b, int ns, bool pub) {
  if (pub) b->header |= bind_public_bit(ns);
  else b->header &= ~bind_public_bit(ns);
}

// The package names are looked up in inside a running closure: the closure's package,
// else current_package.
Package* lookup_package(const Interp* in);

// Global lookups that signal: unbound-variable (45) for namespace 0, undefined-function
// (46) for 1, undefined-entity (44) for 2..4, each with the symbol and namespace.
[[nodiscard]] int symbol_global_value(Interp* in, Symbol* s, int ns, Value* out);

// ---- properties (keyed by symbol identity, in the running function's package) -----------
// Both symbols must be simple (or nil): else pacakge-qualifier (22).
[[nodiscard]] int property_get(Interp* in, Value symbol, Value key, Value default_value, Value* out);
[[nodiscard]] int property_set(Interp* in, Value symbol, Value key, Value value);
[[nodiscard]] int property_remove(Interp* in, Value symbol, Value key, Value* out);

// ---- packages as the language sees them ------------------------------------------------
// (in-package name): find or create each component's package and make the last current.
[[nodiscard]] int set_current_package_from_symbol(Interp* in, Symbol* s);
// The executor of (in-package [name]): no name makes the root package current (value
// nil); a name must be a symbol (domain-error) and is the value; more is arity-error.
[[nodiscard]] int execute_in_package(Interp* in, Value form, Value* out);
// The executor of (defpackage name [:public|:private] (used ...)). Redefining a package
// replaces its use list and computes its cached resolutions again, and those of every
// qualified symbol in every package.
[[nodiscard]] int execute_defpackage(Interp* in, Value form, Value* out);

}  // namespace vorn
