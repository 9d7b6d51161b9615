// Binds, resolution of symbols through packages and their use lists (with the
// per-package resolution cache), bind lookup by namespace, global lookups and property
// lists. Relies on the intern tables, conses and the binding lock of VmGlobals.
#include "types/symbol.h"

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/closure.h"

namespace vorn {

namespace {

// Bucket heads are published with a releasing store after the new record is complete,
// so lock-free readers (find_bind, bind_lookup) see whole records.
template <class T>
T* load_head(const HeapRef<T>* slot) {
  return slot->load_acquire();
}
template <class T>
void publish_head(HeapRef<T>* slot, T* record) {
  slot->store_release(record);
}

Bind* bucket_find_bind(Package* p, uint32_t bucket, StringObject* name) {
  for (Bind* b = load_head(&p->binds[bucket]); b; b = b->next)
    if (b->name == name) return b;
  return nullptr;
}

BindList* cache_find(Package* p, Symbol* s) {
  for (BindList* l = load_head(&p->cache[package_bucket(s)]); l; l = l->next)
    if (l->symbol == s) return l;
  return nullptr;
}

Package* root_of(Package* p) {
  while (p->parent) p = p->parent;
  return p;
}

bool is_package(Value v) { return v.tag == TAG_PACKAGE; }

// Follows the qualifier components 0..n-2 of s from q (the starting package) as seen
// from p: each must name a package bind that is public or lies in p itself. The package
// the last component is looked up in, or null when the path is broken.
Package* follow_qualifiers(Package* p, Package* q, Symbol* s) {
  for (uint32_t i = 0; i + 1 < s->component_count; ++i) {
    Bind* b = find_bind(q, symbol_component(s, i));
    if (b == nullptr || !(q == p || bind_is_public(b, NS_PACKAGE)) || !is_package(b->values[NS_PACKAGE]))
      return nullptr;
    q = record_of<Package>(b->values[NS_PACKAGE]);
  }
  return q;
}

bool bind_answers(const Bind* b, int ns, const Package* p) {
  return b->values[ns].tag != TAG_UNBOUND && (bind_is_public(b, ns) || b->home == p);
}

// bind_lookup for a resolution that came out empty when it was cached (a qualified
// name whose package did not exist yet): the same walk again, finding binds without
// creating any, so a package made since then is seen. Allocates nothing.
Bind* lookup_unresolved(BindList* list, int ns) {
  Package* p = list->package;
  Symbol* s = list->symbol;
  Package* q = follow_qualifiers(p, symbol_is_keyword(s) ? root_of(p) : p, s);
  if (q == nullptr) return nullptr;
  StringObject* name = symbol_component(s, s->component_count - 1);
  Bind* own = find_bind(q, name);
  if (ns == NS_DYNAMIC) return own;
  if (own && bind_answers(own, ns, p)) return own;
  for (ConsCell* u = q->use_list; u; u = cons_of(cons_cdr(u))) {
    Value used = cons_car(u);
    if (!is_package(used)) return nullptr;
    Bind* b = find_bind(record_of<Package>(used), name);
    if (b && bind_answers(b, ns, p)) return b;
  }
  return nullptr;
}

}  // namespace

Bind* find_bind(Package* p, StringObject* name) {
  return bucket_find_bind(p, package_bucket(name), name);
}

int find_or_create_bind(Interp* in, Package* p, StringObject* name, Bind** out) {
  uint32_t bucket = package_bucket(name);
  if (Bind* b = bucket_find_bind(p, bucket, name)) {
    *out = b;
    return 0;
  }
  // The name is pushed across the allocation; the package is reachable from the root.
  uint32_t depth = stack_depth(in);
  if (stack_push(in, string_value(name))) return -1;
  void* block = alloc_record(in, TAG_BIND, sizeof(Bind));
  stack_set_depth(in, depth);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  Bind* fresh = static_cast<Bind*>(block);
  fresh->name = name;
  fresh->home = p;
  SpinGuard guard(in->vm->binding_lock, in);
  // Search again under the lock: another context may have made the same bind, and two
  // binds for one name would split its definitions.
  if (Bind* b = bucket_find_bind(p, bucket, name)) {
    *out = b;
    return 0;
  }
  fresh->next = p->binds[bucket];
  publish_head(&p->binds[bucket], fresh);
  *out = fresh;
  return 0;
}

int compute_resolution(Interp* in, Package* p, Symbol* s, Value* out) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, symbol_value(s))) return -1;
  Package* q = follow_qualifiers(p, symbol_is_keyword(s) ? in->vm->root_package : p, s);
  if (q == nullptr) {
    stack_set_depth(in, depth);
    *out = NIL_VALUE;
    return 0;
  }
  StringObject* name = symbol_component(s, s->component_count - 1);
  uint32_t builder;
  Bind* b;
  if (list_builder_begin(in, &builder) || find_or_create_bind(in, q, name, &b) ||
      list_builder_append(in, builder, bind_value(b)) ||
      stack_push(in, cons_value(q->use_list))) {
    stack_set_depth(in, depth);
    return -1;
  }
  // The rest of the use list is kept in the slot above the builder: defpackage in
  // another context may replace the list while binds are being made.
  uint32_t rest_slot = builder + 1;
  for (;;) {
    Value rest = *stack_slot(in, rest_slot);
    if (rest.tag != TAG_CONS) break;
    Value used = car(rest);
    *stack_slot(in, rest_slot) = cdr(rest);
    if (!is_package(used)) {
      stack_set_depth(in, depth);
      return signal_error(in, ERR_SYSTEM_ERROR);
    }
    if (find_or_create_bind(in, record_of<Package>(used), name, &b) ||
        list_builder_append(in, builder, bind_value(b))) {
      stack_set_depth(in, depth);
      return -1;
    }
  }
  *out = list_builder_list(in, builder);
  stack_set_depth(in, depth);
  return 0;
}

int resolve_symbol(Interp* in, Package* p, Symbol* s, BindList** out) {
  BindList* cached = cache_find(p, s);
  if (cached && cached->resolution) {
    *out = cached;
    return 0;
  }
  Value list;
  uint32_t depth = stack_depth(in);
  if (stack_push(in, symbol_value(s))) return -1;
  if (compute_resolution(in, p, s, &list)) {
    stack_set_depth(in, depth);
    return -1;
  }
  if (cached) {
    // An empty resolution is computed again on every use until it finds something,
    // then kept in the same record (which compiled code may already name).
    cached->resolution = cons_of(list);
    stack_set_depth(in, depth);
    *out = cached;
    return 0;
  }
  if (stack_push(in, list)) {
    stack_set_depth(in, depth);
    return -1;
  }
  void* block = alloc_record(in, TAG_BIND_LIST, sizeof(BindList));
  list = *stack_slot(in, depth + 2);
  stack_set_depth(in, depth);
  if (block == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  BindList* fresh = static_cast<BindList*>(block);
  fresh->package = p;
  fresh->symbol = s;
  fresh->resolution = cons_of(list);
  uint32_t bucket = package_bucket(s);
  SpinGuard guard(in->vm->binding_lock, in);
  if (BindList* other = cache_find(p, s)) {
    // Resolved meanwhile by another context: keep one record per (package, symbol).
    if (other->resolution == nullptr) other->resolution = fresh->resolution;
    *out = other;
    return 0;
  }
  fresh->next = p->cache[bucket];
  publish_head(&p->cache[bucket], fresh);
  *out = fresh;
  return 0;
}

Bind* bind_lookup(BindList* list, int ns, Package* p) {
  if (list->resolution == nullptr) return lookup_unresolved(list, ns);
  if (ns == NS_DYNAMIC) {
    // Dynamic variables always live in the package's own bind, public or not.
    Value first = cons_car(list->resolution);
    return first.tag == TAG_BIND ? record_of<Bind>(first) : nullptr;
  }
  for (ConsCell* c = list->resolution; c; c = cons_of(cons_cdr(c))) {
    Value v = cons_car(c);
    if (v.tag != TAG_BIND) return nullptr;
    Bind* b = record_of<Bind>(v);
    if (bind_answers(b, ns, p)) return b;
  }
  return nullptr;
}

Package* lookup_package(const Interp* in) {
  if (in->current_closure && in->current_closure->package) return in->current_closure->package;
  return in->current_package;
}

int symbol_global_value(Interp* in, Symbol* s, int ns, Value* out) {
  Package* p = lookup_package(in);
  BindList* list;
  if (resolve_symbol(in, p, s, &list)) return -1;
  Bind* b = bind_lookup(list, ns, p);
  if (b && b->values[ns].tag != TAG_UNBOUND) {
    *out = b->values[ns];
    return 0;
  }
  ErrorCode code = ns == NS_VARIABLE   ? ERR_UNBOUND_VARIABLE
                   : ns == NS_FUNCTION ? ERR_UNDEFINED_FUNCTION
                                       : ERR_UNDEFINED_ENTITY;
  return signal_undefined(in, code, symbol_value(s), ns);
}

// ---- properties --------------------------------------------------------------------------

namespace {

// The symbol a property argument stands for: nil is the symbol nil; anything else that
// is not a symbol is a domain error.
int property_symbol(Interp* in, Value v, Symbol** out) {
  if (v.tag == TAG_NIL) {
    *out = predefined_symbol(PSYM_NIL);
    return 0;
  }
  if (v.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, v);
  *out = record_of<Symbol>(v);
  return 0;
}

// Checks both arguments and finds (or makes) the Bind holding the symbol's properties.
// The key symbol is returned through key_out.
int property_place(Interp* in, Value symbol, Value key, Bind** bind_out, Symbol** key_out) {
  Symbol* s = nullptr;
  Symbol* k = nullptr;
  if (property_symbol(in, symbol, &s) || property_symbol(in, key, &k)) return -1;
  if (!symbol_is_simple(s) || !symbol_is_simple(k)) return signal_error(in, ERR_PACKAGE_QUALIFIER);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, symbol_value(k))) return -1;
  int rc = find_or_create_bind(in, lookup_package(in), symbol_component(s, 0), bind_out);
  stack_set_depth(in, depth);
  *key_out = k;
  return rc;
}

// The (key . value) pair of the key in the bucket, or null. Under the binding lock.
ConsCell* bucket_find_pair(ConsCell* bucket, Symbol* key) {
  for (ConsCell* c = bucket; c; c = cons_of(cons_cdr(c))) {
    ConsCell* pair = cons_of(cons_car(c));
    if (pair && cons_car(pair).payload == address_of(key) && cons_car(pair).tag == TAG_SYMBOL) return pair;
  }
  return nullptr;
}

}  // namespace

int property_get(Interp* in, Value symbol, Value key, Value default_value, Value* out) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, default_value)) return -1;
  Bind* b;
  Symbol* k;
  int rc = property_place(in, symbol, key, &b, &k);
  default_value = *stack_slot(in, depth + 1);
  stack_set_depth(in, depth);
  if (rc) return -1;
  SpinGuard guard(in->vm->binding_lock, in);
  ConsCell* pair = bucket_find_pair(b->properties[property_bucket(k)], k);
  *out = pair ? cons_cdr(pair) : default_value;
  return 0;
}

int property_set(Interp* in, Value symbol, Value key, Value value) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, value)) return -1;
  Bind* b;
  Symbol* k;
  if (property_place(in, symbol, key, &b, &k)) {
    stack_set_depth(in, depth);
    return -1;
  }
  uint32_t bucket = property_bucket(k);
  {
    SpinGuard guard(in->vm->binding_lock, in);
    if (ConsCell* pair = bucket_find_pair(b->properties[bucket], k)) {
      cons_set_cdr(pair, *stack_slot(in, depth + 1));
      stack_set_depth(in, depth);
      return 0;
    }
  }
  // A new entry: make the pair, then the bucket cell holding it, and link that cell in
  // one store, so the bucket never shows a cell without its pair (even if the second
  // allocation fails or collects). The Bind is reachable from its package.
  Value pair, cell;
  if (make_cons(in, symbol_value(k), *stack_slot(in, depth + 1), &pair) || stack_push(in, pair) ||
      make_cons(in, *stack_slot(in, depth + 2), NIL_VALUE, &cell)) {
    stack_set_depth(in, depth);
    return -1;
  }
  value = *stack_slot(in, depth + 1);
  stack_set_depth(in, depth);
  SpinGuard guard(in->vm->binding_lock, in);
  if (ConsCell* existing = bucket_find_pair(b->properties[bucket], k)) {
    cons_set_cdr(existing, value);  // set meanwhile by another context
    return 0;
  }
  ConsCell* c = record_of<ConsCell>(cell);
  cons_set_cdr(c, cons_value(b->properties[bucket]));
  publish_head(&b->properties[bucket], c);
  return 0;
}

int property_remove(Interp* in, Value symbol, Value key, Value* out) {
  Bind* b;
  Symbol* k;
  if (property_place(in, symbol, key, &b, &k)) return -1;
  uint32_t bucket = property_bucket(k);
  SpinGuard guard(in->vm->binding_lock, in);
  ConsCell* previous = nullptr;
  for (ConsCell* c = b->properties[bucket]; c; previous = c, c = cons_of(cons_cdr(c))) {
    ConsCell* pair = cons_of(cons_car(c));
    if (pair && cons_car(pair).tag == TAG_SYMBOL && cons_car(pair).payload == address_of(k)) {
      *out = cons_cdr(pair);
      if (previous)
        cons_set_cdr(previous, cons_cdr(c));
      else
        b->properties[bucket] = cons_of(cons_cdr(c));
      return 0;
    }
  }
  *out = NIL_VALUE;
  return 0;
}

}  // namespace vorn
