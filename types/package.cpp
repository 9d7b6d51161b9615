// Packages: making them, switching the current package by name (in-package), and the
// defpackage operation with its rebuilding of cached resolutions. Relies on binds and
// resolution (symbol.cpp) and the standard packages made at start-up.
#include <cstdlib>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "types/symbol.h"

namespace vorn {

int make_package(Interp* in, Bind* naming_bind, ConsCell* use_list, StringObject* name, Package* parent,
                 Package** out) {
  // Everything the new record names is kept on the value stack across the allocation.
  uint32_t depth = stack_depth(in);
  if (stack_push(in, naming_bind ? bind_value(naming_bind) : UNBOUND_VALUE) ||
      stack_push(in, cons_value(use_list)) ||
      stack_push(in, name ? string_value(name) : UNBOUND_VALUE) ||
      stack_push(in, parent ? package_value(parent) : UNBOUND_VALUE)) {
    stack_set_depth(in, depth);
    return -1;
  }
  PackageTables* tables = package_tables_create();
  void* block = tables ? alloc_record(in, TAG_PACKAGE, sizeof(Package)) : nullptr;
  stack_set_depth(in, depth);
  if (block == nullptr) {
    std::free(tables);
    return signal_error(in, ERR_STORAGE_EXHAUSTED);
  }
  Package* p = static_cast<Package*>(block);
  p->tables.set(tables);
  p->naming_bind = naming_bind;
  p->use_list = use_list;
  p->name = name;
  p->parent = parent;
  *out = p;
  return 0;
}

int set_current_package_from_symbol(Interp* in, Symbol* s) {
  uint32_t depth = stack_depth(in);
  if (stack_push(in, symbol_value(s))) return -1;
  Package* reached = symbol_is_keyword(s) ? in->vm->root_package : current_package_get(in);
  for (uint32_t i = 0; i < s->component_count; ++i) {
    StringObject* c = symbol_component(s, i);
    Bind* b;
    if (find_or_create_bind(in, reached, c, &b)) {
      stack_set_depth(in, depth);
      return -1;
    }
    Value held = b->values[NS_PACKAGE];
    if (held.tag == TAG_PACKAGE) {
      reached = record_of<Package>(held);
      continue;
    }
    if (held.tag != TAG_UNBOUND) {
      // A path through something other than a package: the prepared system-error, with
      // no handler run.
      stack_set_depth(in, depth);
      return signal_error(in, ERR_SYSTEM_ERROR);
    }
    Value uses;
    Package* made;
    if (make_cons(in, package_value(islisp_package()), NIL_VALUE, &uses) ||
        make_package(in, b, record_of<ConsCell>(uses), c, reached, &made)) {
      stack_set_depth(in, depth);
      return -1;
    }
    bind_set(b, NS_PACKAGE, package_value(made));
    reached = made;
  }
  stack_set_depth(in, depth);
  current_package_set(in, reached);
  return 0;
}

int execute_in_package(Interp* in, Value form, Value* out) {
  Value args = cdr(form);
  if (args.tag != TAG_CONS) {
    current_package_set(in, in->vm->root_package);
    *out = NIL_VALUE;
    return 0;
  }
  if (cdr(args).tag != TAG_NIL) return signal_error(in, ERR_ARITY_ERROR);
  Value name = car(args);
  if (name.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, name);
  if (set_current_package_from_symbol(in, record_of<Symbol>(name))) return -1;
  *out = name;
  return 0;
}

namespace {

// Every package of the tree below the root, the root first. Children are the packages
// held by a package's binds that name it as their parent, so the walk is a tree walk.
// Under the binding lock: a growth of a bind table moves its chains. Returns a C
// allocator array (the caller frees it) and its length, or null when memory is lacking.
Package** all_packages(Interp* in, Package* root, uint32_t* count) {
  SpinGuard guard(in->vm->binding_lock, in);
  uint32_t capacity = 16, n = 0;
  Package** list = static_cast<Package**>(std::malloc(sizeof(Package*) * capacity));
  if (list == nullptr) return nullptr;
  list[n++] = root;
  bool lacking = false;
  for (uint32_t next = 0; next < n && !lacking; ++next) {
    Package* p = list[next];
    for_each_bind(p, [&](Bind* b) {
      Value v = b->values[NS_PACKAGE];
      if (lacking || v.tag != TAG_PACKAGE || record_of<Package>(v)->parent != p) return;
      if (n == capacity) {
        Package** grown = static_cast<Package**>(std::realloc(list, sizeof(Package*) * capacity * 2));
        if (grown == nullptr) {
          lacking = true;
          return;
        }
        list = grown;
        capacity *= 2;
      }
      list[n++] = record_of<Package>(v);
    });
  }
  if (lacking) {
    std::free(list);
    return nullptr;
  }
  *count = n;
  return list;
}

// The cached resolutions to compute again after `changed` got a new use list: all of
// `changed`, and the qualified symbols' in every package (their paths may pass through
// `changed`). Taken under the binding lock, as a C allocator array; null when memory is
// lacking.
BindList** stale_resolutions(Interp* in, Package* const* packages, uint32_t package_count, Package* changed,
                             uint32_t* count) {
  SpinGuard guard(in->vm->binding_lock, in);
  uint32_t capacity = 16, n = 0;
  BindList** lists = static_cast<BindList**>(std::malloc(sizeof(BindList*) * capacity));
  if (lists == nullptr) return nullptr;
  bool lacking = false;
  for (uint32_t i = 0; i < package_count && !lacking; ++i) {
    Package* p = packages[i];
    for_each_bind_list(p, [&](BindList* l) {
      if (lacking || (p != changed && symbol_is_simple(l->symbol))) return;
      if (n == capacity) {
        auto grown = static_cast<BindList**>(std::realloc(lists, sizeof(BindList*) * capacity * 2));
        if (grown == nullptr) {
          lacking = true;
          return;
        }
        lists = grown;
        capacity *= 2;
      }
      lists[n++] = l;
    });
  }
  if (lacking) {
    std::free(lists);
    return nullptr;
  }
  *count = n;
  return lists;
}

// After `changed` got a new use list: every stale cached resolution is computed again in
// place. May allocate; packages and bind lists are never reclaimed, so the arrays stay
// valid across collections.
int rebuild_resolutions(Interp* in, Package* changed) {
  uint32_t package_count, count;
  Package** packages = all_packages(in, in->vm->root_package, &package_count);
  if (packages == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  BindList** lists = stale_resolutions(in, packages, package_count, changed, &count);
  std::free(packages);
  if (lists == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  int rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BindList* l = lists[i];
    Value list;
    if ((rc = compute_resolution(in, l->package, l->symbol, &list)) != 0) break;
    l->resolution = cons_of(list);
  }
  std::free(lists);
  return rc;
}

bool is_standard_package(const VmGlobals* vm, const Package* p) {
  return p == vm->root_package || p == islisp_package() || p == system_package();
}

}  // namespace

int execute_defpackage(Interp* in, Value form, Value* out) {
  Value args = cdr(form);
  if (args.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  Value name = car(args);
  if (name.tag != TAG_SYMBOL || !symbol_is_simple(record_of<Symbol>(name)))
    return signal_error(in, ERR_PACKAGE_QUALIFIER);
  Value rest = cdr(args);
  if (rest.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  bool is_public = false;
  if (car(rest).tag == TAG_SYMBOL) {
    Symbol* option = record_of<Symbol>(car(rest));
    if (option == predefined_symbol(PSYM_KW_PUBLIC))
      is_public = true;
    else if (option != predefined_symbol(PSYM_KW_PRIVATE))
      return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    rest = cdr(rest);
  }
  if (rest.tag != TAG_CONS || cdr(rest).tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  Value used = car(rest);

  // The use list must be nil or a proper list of symbols.
  Value names = used;
  for (; names.tag == TAG_CONS; names = cdr(names))
    if (car(names).tag != TAG_SYMBOL) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  if (names.tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);

  // The used packages, resolved in the current package, in order.
  Package* current = current_package_get(in);
  uint32_t depth = stack_depth(in);
  uint32_t builder;
  if (stack_push(in, form) || stack_push(in, used) || list_builder_begin(in, &builder)) {
    stack_set_depth(in, depth);
    return -1;
  }
  for (;;) {
    Value rest_names = *stack_slot(in, depth + 2);
    if (rest_names.tag != TAG_CONS) break;
    Value n = car(rest_names);
    *stack_slot(in, depth + 2) = cdr(rest_names);
    BindList* list;
    if (resolve_symbol(in, current, record_of<Symbol>(n), &list)) {
      stack_set_depth(in, depth);
      return -1;
    }
    Bind* b = bind_lookup(list, NS_PACKAGE, current);
    if (b == nullptr || b->values[NS_PACKAGE].tag != TAG_PACKAGE) {
      stack_set_depth(in, depth);
      return signal_undefined(in, ERR_UNDEFINED_ENTITY, n, NS_PACKAGE);
    }
    if (list_builder_append(in, builder, b->values[NS_PACKAGE])) {
      stack_set_depth(in, depth);
      return -1;
    }
  }
  Value uses = list_builder_list(in, builder);
  if (stack_push(in, uses)) {
    stack_set_depth(in, depth);
    return -1;
  }
  form = *stack_slot(in, depth + 1);
  Symbol* name_symbol = record_of<Symbol>(car(cdr(form)));
  StringObject* name_string = symbol_component(name_symbol, 0);
  Bind* b;
  if (find_or_create_bind(in, current, name_string, &b)) {
    stack_set_depth(in, depth);
    return -1;
  }
  Value held = b->values[NS_PACKAGE];
  if (held.tag == TAG_PACKAGE) {
    Package* p = record_of<Package>(held);
    if (is_standard_package(in->vm, p)) {
      stack_set_depth(in, depth);
      return signal_reserved_name(in, name_symbol);
    }
    p->use_list = cons_of(uses);
    if (rebuild_resolutions(in, p)) {
      stack_set_depth(in, depth);
      return -1;
    }
  } else {
    Package* made;
    if (make_package(in, b, cons_of(uses), name_string, current, &made)) {
      stack_set_depth(in, depth);
      return -1;
    }
    bind_set(b, NS_PACKAGE, package_value(made));
  }
  bind_set_public(b, NS_PACKAGE, is_public);
  *out = symbol_value(name_symbol);
  stack_set_depth(in, depth);
  return 0;
}

}  // namespace vorn
