// Calling a generic function: the effective-method cache keyed by the argument
// classes, the computation of an effective method (applicable methods sorted by
// specificity), the standard and the primary-only method combination, and
// call-next-method / next-method-p through the next-method context.
#include <cstdint>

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

// The classes of the arguments of one call, the cache key. Calls of up to KEPT_CLASSES
// arguments keep them here; longer ones compute them again when they compare.
constexpr uint32_t KEPT_CLASSES = 4;

struct CallKey {
  uint32_t args;  // depth of the first argument
  uint32_t n;
  uint32_t hash;
  Value classes[KEPT_CLASSES];

  Value class_at(Interp* in, uint32_t i) const {
    return i < KEPT_CLASSES ? classes[i] : class_of(*stack_slot(in, args + i));
  }
};

// h = 2h + payload of each argument's class, in 32 bits.
void compute_key(Interp* in, uint32_t args, uint32_t n, CallKey* key) {
  key->args = args;
  key->n = n;
  uint32_t h = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Value c = class_of(*stack_slot(in, args + i));
    if (i < KEPT_CLASSES) key->classes[i] = c;
    h = 2 * h + c.payload;
  }
  key->hash = h;
}

bool entry_matches(Interp* in, EffectiveMethod* e, const CallKey& key) {
  const Value* classes = effective_method_classes(e);
  for (uint32_t i = 0; i < key.n; ++i)
    if (!value_same(classes[i], key.class_at(in, i))) return false;
  return true;
}

// The cached effective method for these arguments, or null. Entries made under an
// older class-definition count can never match again and are unlinked on the way.
EffectiveMethod* cache_lookup(Interp* in, GenericFunction* g, uint32_t bucket, const CallKey& key) {
  uint32_t generation = in->vm->class_generation;
  Package* package = in->current_package;
  for (EffectiveMethod** link = &g->cache[bucket]; *link;) {
    EffectiveMethod* e = *link;
    const EffectiveMethodStamp* stamp = effective_method_stamp(e);
    if (stamp->class_generation != generation) {
      *link = e->next;
      continue;
    }
    if (stamp->package == package && entry_matches(in, e, key)) return e;
    link = &e->next;
  }
  return nullptr;
}

// ---- computing an effective method ----------------------------------------------------------

ConsCell** effective_list(EffectiveMethod* e, uint32_t qualifier) {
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
  ConsCell** head = effective_list(e, qualifier);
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
int compute_effective_method(Interp* in, GenericFunction* g, uint32_t args, uint32_t n, EffectiveMethod** out) {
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
  *out = record_of<EffectiveMethod>(stack_top(in));
  stack_pop(in);
  return 0;
}

// ---- running a combination -------------------------------------------------------------------

// Value-stack slots of one running combination, by depth. The effective method is held
// here for the whole run, since a defmethod inside it empties the cache that held it.
struct Combination {
  uint32_t args;        // the n arguments
  uint32_t n;
  uint32_t effective;   // the EffectiveMethod
  uint32_t applicable;  // its ApplicableMethod, made on first need; unbound until then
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

int ensure_applicable_method(Interp* in, const Combination& f) {
  if (stack_slot(in, f.applicable)->tag == TAG_APPLICABLE_METHOD) return 0;
  Environment* arguments;
  if (argument_environment(in, f, f.n, 0, &arguments) != 0) return -1;
  *stack_slot(in, f.applicable) = make_heap_value(TAG_ENVIRONMENT, arguments);
  auto* a = static_cast<ApplicableMethod*>(alloc_record(in, TAG_APPLICABLE_METHOD, sizeof(ApplicableMethod), 0, false));
  if (!a) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  a->method = effective_of(in, f);
  a->arguments = record_of<Environment>(*stack_slot(in, f.applicable));
  *stack_slot(in, f.applicable) = make_heap_value(TAG_APPLICABLE_METHOD, a);
  return 0;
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
    // The next-method context [ApplicableMethod, chain] is variable 0 of the method's
    // environment; the arguments follow it unless the body reads them from the stack.
    if (ensure_applicable_method(in, f) != 0) return finish(-1);
    Environment* context;
    if (make_environment(in, 2, nullptr, &context) != 0) return finish(-1);
    environment_set_variable(context, 0, *stack_slot(in, f.applicable));
    environment_set_variable(context, 1, cons_value(chain));
    stack_push_reserved(in, make_heap_value(TAG_ENVIRONMENT, context));
    if (header & METHOD_STACK_ARGS) {
      if (make_environment(in, 1, nullptr, &env) != 0) return finish(-1);
    } else if (argument_environment(in, f, f.n + 1, 1, &env) != 0) {
      return finish(-1);
    }
    environment_set_variable(env, 0, stack_top(in));
    *stack_slot(in, stack_depth(in)) = make_heap_value(TAG_ENVIRONMENT, env);
  } else if (!(header & METHOD_STACK_ARGS)) {
    if (argument_environment(in, f, f.n, 0, &env) != 0) return finish(-1);
    stack_push_reserved(in, make_heap_value(TAG_ENVIRONMENT, env));
  }
  // Below the copies: the body's frame starts right above its arguments.
  if (header & METHOD_STACK_ARGS) push_argument_copies(in, f);
  Closure* body = reinterpret_cast<Closure*>(uintptr_t(m->body));
  return finish(call_closure(in, body, env, out));
}

int no_applicable_method(Interp* in) { return signal_error(in, ERR_NO_APPLICABLE_METHOD); }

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

int run_combination(Interp* in, const Combination& f, bool standard, Value* out) {
  EffectiveMethod* e = effective_of(in, f);
  if (!e->primary) return no_applicable_method_for(in, f.args, f.n);
  if (!standard) return invoke_method(in, f, e->primary, out);
  if (e->around) return invoke_method(in, f, e->around, out);
  return run_inner_methods(in, f, out);
}

// The one method of an effective method that is a lone slot accessor (a reader, writer
// or bound-p test and nothing around, before or after it), or null. Such a call needs
// no combination frame: the accessor works on the arguments where they lie.
Method* lone_accessor(EffectiveMethod* e) {
  ConsCell* primary = e->primary;
  if (!primary || e->around || e->before || e->after || next_cell(primary)) return nullptr;
  Method* m = record_of<Method>(cons_car(primary));
  if (!(m->header & METHOD_SYSTEM) || m->body > SYSTEM_BOUNDP) return nullptr;
  return m;
}

// Replaces the top k values by one list of them, the deepest first.
int collect_rest(Interp* in, uint32_t k) { return list_from_stack(in, stack_depth(in) - k + 1, k); }

}  // namespace

int call_generic_function(Interp* in, GenericFunction* g, uint32_t n) {
  uint32_t r = g->parameter_count;
  if (g->header & GF_REST) {
    if (n + 1 < r) return signal_error(in, ERR_ARITY_ERROR);
    if (collect_rest(in, n - (r - 1)) != 0) return -1;
  } else if (n != r) {
    return signal_error(in, ERR_ARITY_ERROR);
  }
  uint32_t args = stack_depth(in) - r + 1;
  // The effective method and the applicable-method slot go on the stack unguarded by
  // any other root, so their room is made first.
  if (stack_reserve(in, 2) != 0) return -1;
  CallKey key;
  compute_key(in, args, r, &key);
  uint32_t bucket = cache_bucket(key.hash);
  EffectiveMethod* e = cache_lookup(in, g, bucket, key);
  if (!e) {
    if (stack_push(in, generic_function_value(g)) != 0) return -1;
    int status = compute_effective_method(in, g, args, r, &e);
    stack_pop(in);
    if (status != 0) return -1;
    e->next = g->cache[bucket];
    g->cache[bucket] = e;
  }
  if (Method* accessor = lone_accessor(e)) {
    Value v;
    int status = run_system_method(in, accessor, &v);
    stack_set_depth(in, args - 1);
    if (status != 0) return -1;
    stack_push_reserved(in, v);
    return 0;
  }
  stack_push_reserved(in, make_heap_value(TAG_EFFECTIVE_METHOD, e));
  stack_push_reserved(in, UNBOUND_VALUE);
  Combination f{args, r, args + r, args + r + 1};
  Value v;
  int status = run_combination(in, f, (g->header & GF_STANDARD) != 0, &v);
  stack_set_depth(in, args - 1);
  if (status != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

namespace {

// The ApplicableMethod and the method-list cell of a next-method context.
int read_context(Interp* in, Environment* context, ApplicableMethod** applicable, ConsCell** cell) {
  if (!context || environment_count(context) != 2) return signal_error(in, ERR_SYSTEM_ERROR);
  Value a = environment_variable(context, 0);
  Value c = environment_variable(context, 1);
  if (a.tag != TAG_APPLICABLE_METHOD || c.tag != TAG_CONS) return signal_error(in, ERR_SYSTEM_ERROR);
  *applicable = record_of<ApplicableMethod>(a);
  *cell = record_of<ConsCell>(c);
  return 0;
}

}  // namespace

int call_next_method(Interp* in, Environment* context, bool around) {
  ApplicableMethod* a;
  ConsCell* cell;
  if (read_context(in, context, &a, &cell) != 0) return -1;
  ConsCell* next = next_cell(cell);
  if (!around && !next) return no_applicable_method(in);
  // A frame like the generic call's: the arguments of the call (read from the context's
  // environment), the effective method and the applicable method. The context stays
  // reachable as the running method's environment.
  EffectiveMethod* e = a->method;
  uint32_t n = effective_method_count(e);
  uint32_t base = stack_depth(in);
  if (stack_reserve(in, n + 2) != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) stack_push_reserved(in, environment_variable(a->arguments, i));
  stack_push_reserved(in, make_heap_value(TAG_EFFECTIVE_METHOD, e));
  stack_push_reserved(in, make_heap_value(TAG_APPLICABLE_METHOD, a));
  Combination f{base + 1, n, base + n + 1, base + n + 2};
  Value v;
  int status = next ? invoke_method(in, f, next, &v) : run_inner_methods(in, f, &v);
  stack_set_depth(in, base);
  if (status != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

int next_method_p(Interp* in, Environment* context, bool around) {
  if (around) return stack_push(in, t_value());
  ApplicableMethod* a;
  ConsCell* cell;
  if (read_context(in, context, &a, &cell) != 0) return -1;
  return stack_push(in, truth(next_cell(cell) != nullptr));
}

}  // namespace vorn
