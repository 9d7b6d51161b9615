// Calling a generic function: the effective-method cache keyed by the argument
// classes, the computation of an effective method (applicable methods sorted by
// specificity), the standard and the primary-only method combination, and
// call-next-method / next-method-p through the next-method context.
#include <cstdint>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "objects/object_support.h"
#include "types/closure.h"
#include "vm/call.h"

namespace vorn {

namespace {

// ---- the cache --------------------------------------------------------------------------

uint32_t cache_bucket(uint32_t h) {
  int32_t q = int32_t(h) / 23;
  uint32_t magnitude = q < 0 ? uint32_t(-q) : uint32_t(q);
  return magnitude % GF_CACHE_BUCKETS;
}

// class_of with the commonest arguments, instances and integers, in line.
inline Value argument_class(Value v) {
  if (v.tag == TAG_INSTANCE) return standard_class_value(record_of<Instance>(v)->cls);
  if (v.tag == TAG_INTEGER) return make_built_in_class(CLASS_INTEGER);
  return class_of(v);
}

// The classes of the arguments of one call, the cache key. Calls of up to KEPT_CLASSES
// arguments keep them here; longer ones compute them again when they compare.
constexpr uint32_t KEPT_CLASSES = 4;

struct CallKey {
  uint32_t args;  // depth of the first argument
  uint32_t n;
  uint32_t hash;
  Value classes[KEPT_CLASSES];

  Value class_at(Interp* in, uint32_t i) const {
    return i < KEPT_CLASSES ? classes[i] : argument_class(*stack_slot(in, args + i));
  }
};

// h = 2h + payload of each argument's class, in 32 bits.
inline void compute_key(Interp* in, uint32_t args, uint32_t n, CallKey* key) {
  key->args = args;
  key->n = n;
  uint32_t h = 0;
  const Value* first = stack_slot(in, args);
  for (uint32_t i = 0; i < n; ++i) {
    Value c = argument_class(first[i]);
    if (i < KEPT_CLASSES) key->classes[i] = c;
    h = 2 * h + c.payload;
  }
  key->hash = h;
}

inline bool entry_matches(Interp* in, EffectiveMethod* e, const CallKey& key) {
  const Value* classes = effective_method_classes(e);
  for (uint32_t i = 0; i < key.n; ++i)
    if (!value_same(classes[i], key.class_at(in, i))) return false;
  return true;
}

// The cached entry of bucket that matches (a test of its classes), or null. Entries
// made under an older class-definition count can never match again and are unlinked on
// the way.
template <class Matches>
inline EffectiveMethod* cache_find(Interp* in, GenericFunction* g, uint32_t bucket, Matches matches) {
  uint32_t generation = in->vm->class_generation;
  Package* package = in->current_package;
  for (HeapRef<EffectiveMethod>* link = &g->cache[bucket]; *link;) {
    EffectiveMethod* e = *link;
    const EffectiveMethodStamp* stamp = effective_method_stamp(e);
    if (stamp->class_generation != generation) {
      *link = e->next;
      continue;
    }
    if (stamp->package == package && matches(e)) return e;
    link = &e->next;
  }
  return nullptr;
}

// The cached effective method for these arguments, or null.
inline EffectiveMethod* cache_lookup(Interp* in, GenericFunction* g, uint32_t bucket, const CallKey& key) {
  return cache_find(in, g, bucket, [&](EffectiveMethod* e) { return entry_matches(in, e, key); });
}

// cache_lookup for a call of one argument, whose class is c.
inline EffectiveMethod* cache_lookup_one(Interp* in, GenericFunction* g, uint32_t bucket, Value c) {
  return cache_find(in, g, bucket, [c](EffectiveMethod* e) { return value_same(effective_method_classes(e)[0], c); });
}

// ---- computing an effective method ----------------------------------------------------------

HeapRef<ConsCell>* effective_list(EffectiveMethod* e, uint32_t qualifier) {
  switch (qualifier) {
    case QUAL_AROUND: return &e->around;
    case QUAL_BEFORE: return &e->before;
    case QUAL_PRIMARY: return &e->primary;
    default: return &e->after;
  }
}

ConsCell* generic_list(GenericFunction* g, uint32_t qualifier) {
  switch (qualifier) {
    case QUAL_AROUND: return g->around;
    case QUAL_BEFORE: return g->before;
    case QUAL_PRIMARY: return g->primary;
    default: return g->after;
  }
}

Value specializer_class(Interp* in, Method* m, uint32_t i) {
  return resolve_class_reference(in, bind_list_value(method_specializers(m)[i]));
}

// 1 when every specializer is bound and the argument class is it or below it.
int applicable(Interp* in, Method* m, EffectiveMethod* e, bool* out) {
  const Value* classes = effective_method_classes(e);
  *out = false;
  for (uint32_t i = 0; i < effective_method_count(e); ++i) {
    Value s = specializer_class(in, m, i);
    if (s.tag == TAG_UNBOUND) return 0;
    if (value_same(classes[i], s)) continue;
    bool below;
    if (subclass_check(in, classes[i], s, &below) != 0) return -1;
    if (!below) return 0;
  }
  *out = true;
  return 0;
}

// Method a is more specific than method b for these argument classes: at the first
// position where their specializers rank differently, a's ranks higher.
int more_specific(Interp* in, EffectiveMethod* e, Method* a, Method* b, bool* out) {
  const Value* classes = effective_method_classes(e);
  *out = false;
  for (uint32_t i = 0; i < effective_method_count(e); ++i) {
    int32_t ra, rb;
    if (class_rank(in, classes[i], specializer_class(in, a, i), &ra) != 0) return -1;
    if (class_rank(in, classes[i], specializer_class(in, b, i), &rb) != 0) return -1;
    if (ra != rb) {
      *out = ra > rb;
      return 0;
    }
  }
  return 0;
}

// Inserts the method before the first one it is more specific than (after methods: the
// first one more specific than it), else at the end; equal specificity keeps the
// generic function's order.
int insert_sorted(Interp* in, uint32_t e_depth, uint32_t qualifier, Value method) {
  Value fresh;
  if (make_cons(in, method, NIL_VALUE, &fresh) != 0) return -1;
  EffectiveMethod* e = record_of<EffectiveMethod>(*stack_slot(in, e_depth));
  Method* m = record_of<Method>(method);
  HeapRef<ConsCell>* head = effective_list(e, qualifier);
  ConsCell* prev = nullptr;
  ConsCell* cur = *head;
  for (; cur; prev = cur, cur = next_cell(cur)) {
    Method* k = record_of<Method>(cons_car(cur));
    bool before;
    int r = qualifier == QUAL_AFTER ? more_specific(in, e, k, m, &before) : more_specific(in, e, m, k, &before);
    if (r != 0) return -1;
    if (before) break;
  }
  ConsCell* cell = cons_of(fresh);
  cons_set_cdr(cell, cons_value(cur));
  if (prev) cons_set_cdr(prev, fresh);
  else *head = cell;
  return 0;
}

// The generic function must be reachable (the caller holds it on the stack).
__attribute__((noinline)) int compute_effective_method(Interp* in, GenericFunction* g, uint32_t args, uint32_t n,
                                                       EffectiveMethod** out) {
  auto* e = static_cast<EffectiveMethod*>(alloc_record(in, TAG_EFFECTIVE_METHOD, effective_method_bytes(n), n));
  if (!e) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  // Zero-filled: the four lists and the link read as empty until filled.
  for (uint32_t i = 0; i < n; ++i) effective_method_classes(e)[i] = class_of(*stack_slot(in, args + i));
  *effective_method_stamp(e) = {in->vm->class_generation, in->current_package};
  if (stack_push(in, make_heap_value(TAG_EFFECTIVE_METHOD, e)) != 0) return -1;
  uint32_t e_depth = stack_depth(in);
  for (uint32_t q = QUAL_AROUND; q <= QUAL_AFTER; ++q) {
    for (ConsCell* cell = generic_list(g, q); cell; cell = next_cell(cell)) {
      Method* m = record_of<Method>(cons_car(cell));
      bool ok;
      if (applicable(in, m, record_of<EffectiveMethod>(*stack_slot(in, e_depth)), &ok) != 0 ||
          (ok && insert_sorted(in, e_depth, q, cons_car(cell)) != 0)) {
        stack_set_depth(in, e_depth - 1);
        return -1;
      }
    }
  }
  e = record_of<EffectiveMethod>(stack_top(in));
  if (e->primary && !e->around && !e->before && !e->after) {
    e->header |= EM_PRIMARY_CHAIN;
    if (!next_cell(e->primary)) {
      e->header |= EM_SINGLE_PRIMARY;
      Method* m = record_of<Method>(cons_car(e->primary));
      if ((m->header & METHOD_SYSTEM) && m->body == SYSTEM_READER) e->header |= EM_LONE_READER;
      if ((m->header & (METHOD_SYSTEM | METHOD_NEXT | METHOD_STACK_ARGS)) == METHOD_STACK_ARGS)
        e->header |= EM_LONE_CALL;
    }
  }
  *out = e;
  stack_pop(in);
  return 0;
}

// ---- running a combination -------------------------------------------------------------------

// Value-stack slots of one running combination, by depth. The effective method is held
// here for the whole run, since a defmethod inside it empties the cache that held it.
struct Combination {
  uint32_t args;       // the n arguments
  uint32_t n;
  uint32_t effective;  // the EffectiveMethod
};

EffectiveMethod* effective_of(Interp* in, const Combination& f) {
  return record_of<EffectiveMethod>(*stack_slot(in, f.effective));
}

// Each method gets its own copies, so a method that assigns a parameter changes nothing
// the later methods of the combination see. The caller reserved the room.
void push_argument_copies(Interp* in, const Combination& f) {
  for (uint32_t i = 0; i < f.n; ++i) stack_push_reserved(in, *stack_slot(in, f.args + i));
}

// An environment whose variables first .. first+n-1 hold the arguments.
int argument_environment(Interp* in, const Combination& f, uint32_t size, uint32_t first, Environment** out) {
  if (make_environment(in, size, nullptr, out) != 0) return -1;
  for (uint32_t i = 0; i < f.n; ++i) environment_set_variable(*out, first + i, *stack_slot(in, f.args + i));
  return 0;
}

// The next-method context of a method that calls the next method or asks for one: an
// environment [itself, the method-list cell of the running method, the effective
// method, the n arguments]. A method body finds it as variable 0 of its environment;
// being its own variable 0, it serves as the whole environment of a body that reads
// its parameters from the stack.
constexpr uint32_t CONTEXT_CELL = 1;
constexpr uint32_t CONTEXT_EFFECTIVE = 2;
constexpr uint32_t CONTEXT_ARGUMENTS = 3;

// The arguments are the n values from stack depth args; the effective method is e,
// which the caller keeps reachable, and chain is a cell of one of its lists.
int make_context_from(Interp* in, uint32_t args, uint32_t n, Value e, ConsCell* chain, Environment** out) {
  // A parameter count fits one header byte, like a variable count; the context needs
  // three variables more.
  if (n + CONTEXT_ARGUMENTS > ENVIRONMENT_MAX_VARIABLES) return signal_error(in, ERR_SYSTEM_ERROR);
  if (make_environment(in, n + CONTEXT_ARGUMENTS, nullptr, out) != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) environment_set_variable(*out, CONTEXT_ARGUMENTS + i, *stack_slot(in, args + i));
  environment_set_variable(*out, 0, make_heap_value(TAG_ENVIRONMENT, *out));
  environment_set_variable(*out, CONTEXT_CELL, cons_value(chain));
  environment_set_variable(*out, CONTEXT_EFFECTIVE, e);
  return 0;
}

int make_context(Interp* in, const Combination& f, ConsCell* chain, Environment** out) {
  return make_context_from(in, f.args, f.n, *stack_slot(in, f.effective), chain, out);
}

// Runs the method at the head of chain (a cell of one of the effective method's lists).
int invoke_method(Interp* in, const Combination& f, ConsCell* chain, Value* out) {
  Method* m = record_of<Method>(cons_car(chain));
  uint32_t header = m->header;
  uint32_t top = stack_depth(in);
  auto finish = [&](int status) {
    stack_set_depth(in, top);
    return status;
  };
  // Room for an environment and the argument copies, reserved before anything is
  // allocated, so that no push below waits at the stack-growth safe point while a new
  // record is held only here.
  if (stack_reserve(in, f.n + 2) != 0) return -1;
  if (header & METHOD_SYSTEM) {
    push_argument_copies(in, f);
    return finish(run_system_method(in, m, out));
  }
  Environment* env = nullptr;
  if (header & METHOD_NEXT) {
    if (make_context(in, f, chain, &env) != 0) return finish(-1);
    stack_push_reserved(in, make_heap_value(TAG_ENVIRONMENT, env));
    if (!(header & METHOD_STACK_ARGS)) {
      // The parameters are variables 1.. of an environment of their own.
      if (argument_environment(in, f, f.n + 1, 1, &env) != 0) return finish(-1);
      environment_set_variable(env, 0, stack_top(in));
      *stack_slot(in, stack_depth(in)) = make_heap_value(TAG_ENVIRONMENT, env);
    }
  } else if (!(header & METHOD_STACK_ARGS)) {
    if (argument_environment(in, f, f.n, 0, &env) != 0) return finish(-1);
    stack_push_reserved(in, make_heap_value(TAG_ENVIRONMENT, env));
  }
  // Below the copies: the body's frame starts right above its arguments.
  if (header & METHOD_STACK_ARGS) push_argument_copies(in, f);
  Closure* body = reinterpret_cast<Closure*>(uintptr_t(m->body));
  return finish(call_closure(in, body, env, out));
}

int no_applicable_method(Interp* in) {
  note_what(in, "no next method");
  return signal_error(in, ERR_NO_APPLICABLE_METHOD);
}

// The same for the n arguments at depth args: the report names their classes.
__attribute__((noinline, cold)) int no_applicable_method_for(Interp* in, uint32_t args, uint32_t n) {
  uint32_t depth = stack_depth(in);
  bool ok = n > 0;
  for (uint32_t i = 0; i < n && ok; ++i) ok = stack_push(in, class_of(*stack_slot(in, args + i))) == 0;
  if (ok && stack_collect_list(in, n) == 0) note_operands(in, UNBOUND_VALUE, stack_top(in));
  stack_set_depth(in, depth);
  exit_clear(in);
  return signal_error(in, ERR_NO_APPLICABLE_METHOD);
}

// Before methods, the primary chain, after methods; the value is the primary one.
int run_inner_methods(Interp* in, const Combination& f, Value* out) {
  EffectiveMethod* e = effective_of(in, f);
  if (!e->primary) return no_applicable_method_for(in, f.args, f.n);
  Value ignored;
  for (ConsCell* cell = e->before; cell; cell = next_cell(cell))
    if (invoke_method(in, f, cell, &ignored) != 0) return -1;
  Value v;
  if (invoke_method(in, f, e->primary, &v) != 0) return -1;
  if (!e->after) {
    *out = v;
    return 0;
  }
  // Back at the depth invoke_method reserved room above: this push cannot grow the stack.
  stack_push_reserved(in, v);
  uint32_t held = stack_depth(in);
  for (ConsCell* cell = e->after; cell; cell = next_cell(cell)) {
    if (invoke_method(in, f, cell, &ignored) != 0) {
      stack_set_depth(in, held - 1);
      return -1;
    }
  }
  *out = *stack_slot(in, held);
  stack_set_depth(in, held - 1);
  return 0;
}

__attribute__((noinline)) int run_combination(Interp* in, const Combination& f, bool standard, Value* out) {
  EffectiveMethod* e = effective_of(in, f);
  if (!e->primary) return no_applicable_method_for(in, f.args, f.n);
  if (!standard) return invoke_method(in, f, e->primary, out);
  if (e->around) return invoke_method(in, f, e->around, out);
  return run_inner_methods(in, f, out);
}

// True when the entry was made under the current class-definition count and package.
inline bool entry_current(Interp* in, EffectiveMethod* e) {
  const EffectiveMethodStamp* stamp = effective_method_stamp(e);
  return stamp->class_generation == in->vm->class_generation && stamp->package == in->current_package;
}

// One of the generic function's last two entries when it is current and keyed by these
// classes, or null.
inline EffectiveMethod* last_entry(Interp* in, GenericFunction* g, const Value* classes, uint32_t n) {
  auto keyed = [&](EffectiveMethod* e) {
    if (!e) return false;
    const Value* key = effective_method_classes(e);
    for (uint32_t i = 0; i < n; ++i)
      if (!value_same(key[i], classes[i])) return false;
    return entry_current(in, e);
  };
  if (keyed(g->last)) return g->last;
  if (!keyed(g->previous)) return nullptr;
  EffectiveMethod* e = g->previous;
  remember_entry(g, e);
  return e;
}

// Runs the method at the head of chain, a cell of the primary list of e, on the n
// arguments that lie on top of the stack from depth args; its value replaces them. The
// running method may change its stack parameters: the methods after it read the
// arguments from its next-method context. e must be reachable (held by the caller or
// by a context).
int invoke_on_stack(Interp* in, EffectiveMethod* e, ConsCell* chain, uint32_t args, uint32_t n) {
  Method* m = record_of<Method>(cons_car(chain));
  uint32_t header = m->header;
  if (header & METHOD_SYSTEM) {
    Value v;
    if (run_system_method(in, m, &v) != 0) return -1;
    // A system method takes at least one argument: its value takes the first one's slot.
    *stack_slot(in, args) = v;
    stack_set_depth(in, args);
    return 0;
  }
  Environment* env = nullptr;
  if (header & (METHOD_NEXT | METHOD_STACK_ARGS)) {
    if (header & METHOD_NEXT) {
      // Held above the arguments while the environments are made, and taken off again
      // before the call: a stack-argument body finds its parameters on top.
      uint32_t top = stack_depth(in);
      if (stack_reserve(in, 2) != 0) return -1;
      stack_push_reserved(in, make_heap_value(TAG_EFFECTIVE_METHOD, e));
      if (make_context_from(in, args, n, stack_top(in), chain, &env) != 0) {
        stack_set_depth(in, top);
        return -1;
      }
      if (!(header & METHOD_STACK_ARGS)) {
        // The parameters are variables 1.. of an environment of their own.
        stack_push_reserved(in, make_heap_value(TAG_ENVIRONMENT, env));
        Environment* own;
        if (make_environment(in, n + 1, nullptr, &own) != 0) {
          stack_set_depth(in, top);
          return -1;
        }
        environment_set_variable(own, 0, stack_top(in));
        for (uint32_t i = 0; i < n; ++i) environment_set_variable(own, 1 + i, *stack_slot(in, args + i));
        env = own;
      }
      stack_set_depth(in, top);
      m = record_of<Method>(cons_car(chain));
    }
  } else {
    // The effective method, and so the method, is held above the arguments while the
    // environment is made (a generic function read from a binding that another context
    // replaces may be held by nothing else).
    uint32_t top = stack_depth(in);
    if (stack_push(in, make_heap_value(TAG_EFFECTIVE_METHOD, e)) != 0) return -1;
    int status = make_environment(in, n, nullptr, &env);
    stack_set_depth(in, top);
    if (status != 0) return -1;
    for (uint32_t i = 0; i < n; ++i) environment_set_variable(env, i, *stack_slot(in, args + i));
    m = record_of<Method>(cons_car(chain));
  }
  // env is installed by the call before anything can collect.
  Closure* body = reinterpret_cast<Closure*>(uintptr_t(m->body));
  return call_closure_to(in, body, env, args);
}

// The reader of a lone reader entry on the instance in stack slot args, through the
// entry's remembered layout and index when the instance has that layout; a miss looks
// the slot up by name and remembers where it found it. The value replaces the argument.
int run_lone_reader(Interp* in, EffectiveMethod* e, uint32_t args) {
  Value instance = *stack_slot(in, args);
  if (instance.tag == TAG_INSTANCE) {
    Instance* i = record_of<Instance>(instance);
    if (i->layout && i->layout != e->reader_layout) {
      int32_t k = layout_index(i->layout, accessor_slot_name(record_of<Method>(cons_car(e->primary))));
      if (k >= 0) {
        e->reader_layout = i->layout;
        e->reader_index = uint32_t(k);
      }
    }
    if (i->layout && i->layout == e->reader_layout) {
      Value v = instance_values(i)[e->reader_index];
      if (v.tag != TAG_UNBOUND) {
        *stack_slot(in, args) = v;
        return 0;
      }
    }
  }
  return invoke_on_stack(in, e, e->primary, args, 1);
}

// Runs the call of g on its r arguments (from depth args, on top) with the effective
// method e, which the caller made reachable; the value replaces the arguments.
__attribute__((noinline)) int run_effective(Interp* in, GenericFunction* g, EffectiveMethod* e, uint32_t args,
                                            uint32_t r) {
  int status;
  if (e->header & EM_LONE_READER) {
    status = run_lone_reader(in, e, args);
  } else if (e->header & EM_PRIMARY_CHAIN) {
    status = invoke_on_stack(in, e, e->primary, args, r);
  } else {
    // The effective method goes on the stack unguarded by any other root, so its room
    // is made first.
    if (stack_reserve(in, 2) != 0) return -1;
    stack_push_reserved(in, make_heap_value(TAG_EFFECTIVE_METHOD, e));
    Combination f{args, r, args + r};
    Value v;
    status = run_combination(in, f, (g->header & GF_STANDARD) != 0, &v);
    stack_set_depth(in, args - 1);
    if (status == 0) stack_push_reserved(in, v);
  }
  if (status != 0) return note_generic_failed(in, generic_function_value(g));
  return 0;
}

}  // namespace

Method* cached_lone_system_method(Interp* in, GenericFunction* g, const Value* classes, uint32_t n, uint32_t kind) {
  if (n > KEPT_CLASSES) return nullptr;
  EffectiveMethod* e = last_entry(in, g, classes, n);
  if (!e) {
    CallKey key{0, n, 0, {}};
    for (uint32_t i = 0; i < n; ++i) {
      key.classes[i] = classes[i];
      key.hash = 2 * key.hash + classes[i].payload;
    }
    e = cache_lookup(in, g, cache_bucket(key.hash), key);
    if (!e) return nullptr;
    remember_entry(g, e);
  }
  if (!(e->header & EM_SINGLE_PRIMARY)) return nullptr;
  Method* m = record_of<Method>(cons_car(e->primary));
  return (m->header & METHOD_SYSTEM) && m->body == kind ? m : nullptr;
}

namespace {

// The class of a rest list of k values.
Value rest_list_class(uint32_t k) { return make_built_in_class(k ? CLASS_CONS : CLASS_NULL); }

// create on its system method alone, when that is what is cached: the initargs need
// not become a list. False when the general path must run; else *status is the call's.
__attribute__((noinline)) bool create_on_system_methods(Interp* in, GenericFunction* g, uint32_t n, int* status) {
  uint32_t first = stack_depth(in) - n + 1;
  Value classes[2] = {argument_class(*stack_slot(in, first)), rest_list_class(n - 1)};
  if (!cached_lone_system_method(in, g, classes, 2, SYSTEM_CREATE)) return false;
  Value v;
  *status = run_create_spread(in, first, n - 1, &v);
  stack_set_depth(in, first - 1);
  if (*status == 0) stack_push_reserved(in, v);
  return true;
}

// Everything but a current last entry: the rest list, the cache buckets, a new
// effective method.
__attribute__((noinline)) int call_generic_slow(Interp* in, GenericFunction* g, uint32_t n) {
  // g may be held only here (read from a binding that another context can replace), so
  // it stays on the stack while the rest list is made and the effective method computed.
  uint32_t r = g->parameter_count;
  if (g->header & GF_REST) {
    if (n + 1 < r) return signal_error(in, ERR_ARITY_ERROR);
    int status;
    if ((g->header & GF_SYSTEM_CREATE) && r == 2 && create_on_system_methods(in, g, n, &status)) return status;
    uint32_t k = n - (r - 1);
    uint32_t first = stack_depth(in) - k + 1;
    if (stack_push(in, generic_function_value(g)) != 0 || list_from_stack(in, first, k) != 0) return -1;
  } else if (n != r) {
    return signal_error(in, ERR_ARITY_ERROR);
  }
  uint32_t args = stack_depth(in) - r + 1;
  EffectiveMethod* e;
  uint32_t bucket;
  if (r == 1) {
    // Accessors and most generic functions dispatch on one argument.
    Value c = argument_class(*stack_slot(in, args));
    bucket = cache_bucket(c.payload);
    e = cache_lookup_one(in, g, bucket, c);
  } else {
    CallKey key;
    compute_key(in, args, r, &key);
    bucket = cache_bucket(key.hash);
    e = cache_lookup(in, g, bucket, key);
  }
  if (!e) {
    if (stack_push(in, generic_function_value(g)) != 0) return -1;
    int status = compute_effective_method(in, g, args, r, &e);
    stack_pop(in);
    if (status != 0) return -1;
    e->next = g->cache[bucket];
    g->cache[bucket] = e;
  }
  remember_entry(g, e);
  return run_effective(in, g, e, args, r);
}

}  // namespace

namespace {

// A call of one or two required arguments whose entry is the last one used or lies in
// its bucket; anything else goes the slow way.
__attribute__((noinline)) int call_generic_probe(Interp* in, GenericFunction* g, uint32_t n) {
  uint32_t r = g->parameter_count;
  if (n != r || r - 1 > 1 || (g->header & GF_REST)) return call_generic_slow(in, g, n);
  uint32_t args = stack_depth(in) - r + 1;
  const Value* first = stack_slot(in, args);
  Value c0 = argument_class(first[0]);
  Value c1 = r == 2 ? argument_class(first[1]) : UNBOUND_VALUE;
  auto matches = [&](EffectiveMethod* e) {
    const Value* key = effective_method_classes(e);
    return value_same(key[0], c0) && (r == 1 || value_same(key[1], c1)) && entry_current(in, e);
  };
  EffectiveMethod* e = g->last;
  if (!e || !matches(e)) {
    e = g->previous;
    if (!e || !matches(e)) {
      uint32_t h = r == 1 ? c0.payload : 2 * c0.payload + c1.payload;
      for (e = g->cache[cache_bucket(h)]; e && !matches(e); e = e->next) {
      }
      if (!e) return call_generic_slow(in, g, n);
    }
    remember_entry(g, e);
  }
  return run_effective(in, g, e, args, r);
}

}  // namespace

int call_generic_function(Interp* in, GenericFunction* g, uint32_t n) {
  // The commonest call of all, one instance argument of the class of one of the last
  // two calls, without a call of its own: a bound slot read by a lone reader is done
  // in line, a lone method's body called directly. create goes to its own path at once.
  if (g->header & GF_SYSTEM_CREATE) return call_generic_slow(in, g, n);
  Value* arg = in->sp;
  if (n == 1 && g->parameter_count == 1 && !(g->header & GF_REST) && arg->tag == TAG_INSTANCE) {
    const Instance* i = record_of<Instance>(*arg);
    auto keyed = [&](EffectiveMethod* e) {
      const Value key = effective_method_classes(e)[0];
      return key.tag == TAG_STANDARD_CLASS && key.payload == address_of(i->cls.get());
    };
    EffectiveMethod* e = g->last;
    if (e && !keyed(e)) {
      e = g->previous;
      if (e && keyed(e)) remember_entry(g, e);
      else e = nullptr;
    }
    if (e && entry_current(in, e)) {
      if ((e->header & EM_LONE_READER) && i->layout == e->reader_layout && i->layout) {
        Value v = instance_values(i)[e->reader_index];
        if (v.tag != TAG_UNBOUND) {
          *arg = v;
          return 0;
        }
      }
      if (e->header & EM_LONE_CALL) {
        // The body is reachable through the cached entry until the call makes it the
        // running closure.
        const Method* m = record_of<Method>(cons_car(e->primary));
        if (call_closure_to(in, reinterpret_cast<Closure*>(uintptr_t(m->body)), nullptr, stack_depth(in)) == 0) return 0;
        return note_generic_failed(in, generic_function_value(g));
      }
      return run_effective(in, g, e, stack_depth(in), 1);
    }
  }
  return call_generic_probe(in, g, n);
}

namespace {

// The effective method and the method-list cell of a next-method context.
int read_context(Interp* in, Environment* context, EffectiveMethod** effective, ConsCell** cell) {
  if (!context || environment_count(context) < CONTEXT_ARGUMENTS) return signal_error(in, ERR_SYSTEM_ERROR);
  Value e = environment_variable(context, CONTEXT_EFFECTIVE);
  Value c = environment_variable(context, CONTEXT_CELL);
  if (e.tag != TAG_EFFECTIVE_METHOD || c.tag != TAG_CONS ||
      environment_count(context) != CONTEXT_ARGUMENTS + effective_method_count(record_of<EffectiveMethod>(e)))
    return signal_error(in, ERR_SYSTEM_ERROR);
  *effective = record_of<EffectiveMethod>(e);
  *cell = record_of<ConsCell>(c);
  return 0;
}

}  // namespace

int call_next_method(Interp* in, Environment* context, bool around) {
  EffectiveMethod* e;
  ConsCell* cell;
  if (read_context(in, context, &e, &cell) != 0) return -1;
  ConsCell* next = next_cell(cell);
  if (!around && !next) return no_applicable_method(in);
  uint32_t n = effective_method_count(e);
  uint32_t base = stack_depth(in);
  if (!around) {
    // The next primary method runs on copies of the arguments, which its value
    // replaces; the context, the running method's environment, keeps e reachable.
    if (stack_reserve(in, n) != 0) return -1;
    for (uint32_t i = 0; i < n; ++i) stack_push_reserved(in, environment_variable(context, CONTEXT_ARGUMENTS + i));
    if (invoke_on_stack(in, e, next, base + 1, n) == 0) return 0;
    stack_set_depth(in, base);
    return -1;
  }
  // A frame like the generic call's: the arguments of the call (read from the context)
  // and the effective method. The context stays reachable as the running method's
  // environment.
  if (stack_reserve(in, n + 1) != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) stack_push_reserved(in, environment_variable(context, CONTEXT_ARGUMENTS + i));
  stack_push_reserved(in, make_heap_value(TAG_EFFECTIVE_METHOD, e));
  Combination f{base + 1, n, base + n + 1};
  Value v;
  int status = next ? invoke_method(in, f, next, &v) : run_inner_methods(in, f, &v);
  stack_set_depth(in, base);
  if (status != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

int next_method_p(Interp* in, Environment* context, bool around) {
  if (around) return stack_push(in, t_value());
  EffectiveMethod* e;
  ConsCell* cell;
  if (read_context(in, context, &e, &cell) != 0) return -1;
  return stack_push(in, truth(next_cell(cell) != nullptr));
}

}  // namespace vorn
