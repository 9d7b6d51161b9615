// The class of a value, the subclass test and class ranks over built-in, standard and
// foreign classes, standard classes and instances, and slot values. Superclasses are
// resolved by name every time (class namespace, current package).
#include "objects/class.h"

#include <array>
#include <cstring>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/foreign.h"
#include "objects/object_support.h"
#include "types/condition.h"
#include "vm/call.h"

namespace vorn {

// ---- the class of a value -----------------------------------------------------------

namespace {

// The built-in class of each tag whose class does not depend on the record; 0 stands for
// <object> (and for the tags handled apart in class_of).
constexpr std::array<uint32_t, TAG_COUNT> tag_class_bits = [] {
  std::array<uint32_t, TAG_COUNT> t{};
  t[TAG_NIL] = CLASS_NULL;
  t[TAG_INTEGER] = CLASS_INTEGER;
  t[TAG_FLOAT] = CLASS_FLOAT;
  t[TAG_CHARACTER] = CLASS_CHARACTER;
  t[TAG_BUILT_IN_CLASS] = CLASS_BUILT_IN_CLASS;
  t[TAG_SPECIAL_OPERATOR] = CLASS_SPECIAL_OPERATOR;
  t[TAG_DEFINING_OPERATOR] = CLASS_DEFINING_OPERATOR;
  t[TAG_PRIMITIVE_FUNCTION] = CLASS_PRIMITIVE_FUNCTION;
  t[TAG_CONS] = CLASS_CONS;
  t[TAG_STRING] = CLASS_STRING;
  t[TAG_SYMBOL] = CLASS_SYMBOL;
  t[TAG_VECTOR] = CLASS_GENERAL_VECTOR;
  t[TAG_ARRAY] = CLASS_GENERAL_ARRAY_STAR;
  t[TAG_STRING_STREAM] = CLASS_STRING_STREAM;
  t[TAG_FILE_STREAM] = CLASS_FILE_STREAM;
  t[TAG_PACKAGE] = CLASS_PACKAGE;
  t[TAG_FOREIGN_OBJECT] = CLASS_FOREIGN_OBJECT;
  t[TAG_FUNCTION] = CLASS_FUNCTION;
  t[TAG_LOCAL_FUNCTION] = CLASS_LOCAL_FUNCTION;
  t[TAG_STANDARD_CLASS] = CLASS_STANDARD_CLASS;
  t[TAG_GENERIC_FUNCTION] = CLASS_STANDARD_GENERIC_FUNCTION;
  t[TAG_LIBRARY_FUNCTION] = CLASS_LIBRARY_FUNCTION;
  t[TAG_DLL] = CLASS_DYNAMIC_LINK_LIBRARY;
  t[TAG_FOREIGN_CLASS] = CLASS_FOREIGN_CLASS;
  return t;
}();

}  // namespace

Value class_of(Value v) {
  switch (v.tag) {
    case TAG_BUILT_IN_CLASS:
      return make_built_in_class(v.payload == CLASS_FOREIGN_OBJECT ? CLASS_FOREIGN_CLASS : CLASS_BUILT_IN_CLASS);
    case TAG_CONDITION:
      return make_built_in_class(record_of<Condition>(v)->class_bits);
    case TAG_FOREIGN_OBJECT: {
      const ForeignClass* c = record_of<ForeignObject>(v)->cls;
      return c ? make_heap_value(TAG_FOREIGN_CLASS, c) : make_built_in_class(CLASS_FOREIGN_OBJECT);
    }
    case TAG_INSTANCE:
      return standard_class_value(record_of<Instance>(v)->cls);
    default:
      if (v.tag < 0 || v.tag >= TAG_COUNT) return make_built_in_class(CLASS_OBJECT);
      return make_built_in_class(tag_class_bits[v.tag]);
  }
}

// ---- walking superclasses -------------------------------------------------------------

Value resolve_class_reference(Interp* in, Value reference) {
  if (reference.tag != TAG_BIND_LIST) return UNBOUND_VALUE;
  Bind* b = bind_lookup(record_of<BindList>(reference), NS_CLASS, in->current_package);
  return b ? bind_get(b, NS_CLASS) : UNBOUND_VALUE;
}

namespace {

// The classes on the current path of a depth-first superclass walk. Meeting a class
// that is already on the path means the class is its own ancestor (possible when a
// superclass name comes to resolve to a subclass); the walks report that instead of
// recursing without end. The limit bounds the C recursion.
constexpr uint32_t CLASS_PATH_LIMIT = 1024;

struct ClassPath {
  const StandardClass* at[CLASS_PATH_LIMIT];
  uint32_t depth = 0;

  bool enter(const StandardClass* c) {
    for (uint32_t i = 0; i < depth; ++i)
      if (at[i] == c) return false;
    if (depth == CLASS_PATH_LIMIT) return false;
    at[depth++] = c;
    return true;
  }
  void leave() { --depth; }
};

constexpr int WALK_CYCLE = -1;
constexpr int WALK_MISS = 0;
constexpr int WALK_HIT = 1;

StandardClass* standard_class_of_reference(Interp* in, Value reference) {
  Value c = resolve_class_reference(in, reference);
  return c.tag == TAG_STANDARD_CLASS ? record_of<StandardClass>(c) : nullptr;
}

// Whether some superclass reference of a resolves to s, or to a standard class below
// which s is found; depth first, in list order.
int subclass_walk(Interp* in, const StandardClass* a, Value s, ClassPath& path) {
  for (ConsCell* cell = a->superclasses; cell; cell = next_cell(cell)) {
    Value c = resolve_class_reference(in, cons_car(cell));
    if (value_same(c, s)) return WALK_HIT;
    if (c.tag != TAG_STANDARD_CLASS) continue;
    StandardClass* y = record_of<StandardClass>(c);
    if (!path.enter(y)) return WALK_CYCLE;
    int r = subclass_walk(in, y, s, path);
    path.leave();
    if (r != WALK_MISS) return r;
  }
  return WALK_MISS;
}

bool foreign_class_below(const ForeignClass* c, const ForeignClass* ancestor) {
  for (; c; c = c->superclass)
    if (c == ancestor) return true;
  return false;
}

// 1, 0, or WALK_CYCLE; signals nothing.
int subclass_relation(Interp* in, Value a, Value s) {
  switch (a.tag) {
    case TAG_BUILT_IN_CLASS:
      return s.tag == TAG_BUILT_IN_CLASS && class_bits_below(a.payload, s.payload);
    case TAG_STANDARD_CLASS: {
      if (s.tag == TAG_BUILT_IN_CLASS) return s.payload == CLASS_OBJECT;
      if (s.tag != TAG_STANDARD_CLASS) return 0;
      if (s.payload == address_of(standard_object_class())) return 1;
      ClassPath path;
      path.enter(record_of<StandardClass>(a));
      return subclass_walk(in, record_of<StandardClass>(a), s, path);
    }
    case TAG_FOREIGN_CLASS:
      // A foreign class lies below <foreign-object>, which lies below <object>.
      if (s.tag == TAG_BUILT_IN_CLASS) return s.payload == CLASS_OBJECT || s.payload == CLASS_FOREIGN_OBJECT;
      if (s.tag != TAG_FOREIGN_CLASS) return 0;
      return foreign_class_below(record_of<ForeignClass>(a), record_of<ForeignClass>(s));
    default:
      return 0;
  }
}

}  // namespace

bool class_is_own_ancestor(Interp* in, const StandardClass* c) {
  ClassPath path;
  path.enter(c);
  return subclass_walk(in, c, standard_class_value(c), path) != WALK_MISS;
}

bool subclass_test(Interp* in, Value a, Value s) { return subclass_relation(in, a, s) == WALK_HIT; }

int subclass_check(Interp* in, Value a, Value s, bool* out) {
  int r = subclass_relation(in, a, s);
  if (r == WALK_CYCLE) return signal_error(in, ERR_INVALID_CLASS);
  *out = r == WALK_HIT;
  return 0;
}

bool instance_of_class(Interp* in, Value v, Value cls) {
  Value c = class_of(v);
  return value_same(c, cls) || subclass_test(in, c, cls);
}

// ---- class ranks ----------------------------------------------------------------------

namespace {

struct BuiltInDepth {
  uint32_t bits;
  int32_t depth;
};

// The depth of every built-in class in the built-in hierarchy (<object> 0).
constexpr BuiltInDepth built_in_depths[] = {
    {CLASS_OBJECT, 0},
    {CLASS_BASIC_ARRAY, 1}, {CLASS_NUMBER, 1}, {CLASS_LIST, 1}, {CLASS_FUNCTION, 1},
    {CLASS_CHARACTER, 1}, {CLASS_BUILT_IN_CLASS, 1}, {CLASS_SYMBOL, 1}, {CLASS_STREAM, 1},
    {CLASS_STANDARD_CLASS, 1}, {CLASS_SERIOUS_CONDITION, 1}, {CLASS_FOREIGN_CLASS, 1},
    {CLASS_FOREIGN_OBJECT, 1}, {CLASS_PACKAGE, 1}, {CLASS_DYNAMIC_LINK_LIBRARY, 1},
    {CLASS_SPECIAL_OPERATOR, 1},
    {CLASS_BASIC_ARRAY_STAR, 2}, {CLASS_BASIC_VECTOR, 2}, {CLASS_FLOAT, 2}, {CLASS_INTEGER, 2},
    {CLASS_CONS, 2}, {CLASS_PRIMITIVE_FUNCTION, 2}, {CLASS_LIBRARY_FUNCTION, 2},
    {CLASS_LOCAL_FUNCTION, 2}, {CLASS_GENERIC_FUNCTION, 2}, {CLASS_MACRO, 2},
    {CLASS_DEFINING_OPERATOR, 2}, {CLASS_FILE_STREAM, 2}, {CLASS_STRING_STREAM, 2},
    {CLASS_STORAGE_EXHAUSTED, 2}, {CLASS_ERROR, 2}, {CLASS_VIOLATION, 2},
    {CLASS_GENERAL_ARRAY_STAR, 3}, {CLASS_GENERAL_VECTOR, 3}, {CLASS_STRING, 3},
    {CLASS_STANDARD_GENERIC_FUNCTION, 3}, {CLASS_NULL, 3}, {CLASS_PARSE_ERROR, 3},
    {CLASS_CONTROL_ERROR, 3}, {CLASS_ARITHMETIC_ERROR, 3}, {CLASS_PROGRAM_ERROR, 3},
    {CLASS_STREAM_ERROR, 3}, {CLASS_SIMPLE_ERROR, 3},
    {CLASS_DOMAIN_ERROR, 4}, {CLASS_UNDEFINED_ENTITY, 4}, {CLASS_DIVISION_BY_ZERO, 4},
    {CLASS_FLOATING_POINT_OVERFLOW, 4}, {CLASS_FLOATING_POINT_UNDERFLOW, 4},
    {CLASS_END_OF_STREAM, 4},
    {CLASS_UNBOUND_VARIABLE, 5}, {CLASS_UNDEFINED_FUNCTION, 5},
};
static_assert(std::size(built_in_depths) == 51, "one row per built-in class");

int32_t built_in_depth(uint32_t bits) {
  for (const BuiltInDepth& row : built_in_depths)
    if (row.bits == bits) return row.depth;
  return 0;
}

int32_t built_in_rank(uint32_t a, uint32_t s) {
  if (!class_bits_below(a, s)) return -1;
  if (a == CLASS_NULL) {
    // <null> lies below both <list> and <symbol>; <symbol> ranks first, as for nil
    // the symbol methods are the more specific ones.
    switch (s) {
      case CLASS_OBJECT: return 0;
      case CLASS_LIST: return 1;
      case CLASS_SYMBOL: return 2;
      case CLASS_NULL: return 3;
      default: return -1;
    }
  }
  return built_in_depth(s);
}

int rank_walk(Interp* in, const StandardClass* x, const StandardClass* s, ClassPath& path, int32_t& counter);

// Visits the superclass references from the last to the first, so that the leftmost
// superclass gets the highest number and so ranks as the most specific.
int rank_references(Interp* in, ConsCell* cell, const StandardClass* s, ClassPath& path, int32_t& counter) {
  if (!cell) return WALK_MISS;
  int r = rank_references(in, next_cell(cell), s, path, counter);
  if (r != WALK_MISS) return r;
  StandardClass* y = standard_class_of_reference(in, cons_car(cell));
  if (!y) return WALK_MISS;
  if (!path.enter(y)) return WALK_CYCLE;
  r = rank_walk(in, y, s, path, counter);
  path.leave();
  return r;
}

// Numbers x's ancestors before x itself; the number given to s is its rank.
int rank_walk(Interp* in, const StandardClass* x, const StandardClass* s, ClassPath& path, int32_t& counter) {
  int r = rank_references(in, x->superclasses, s, path, counter);
  if (r != WALK_MISS) return r;
  ++counter;
  return x == s ? WALK_HIT : WALK_MISS;
}

int32_t foreign_rank(const ForeignClass* a, Value s) {
  if (s.tag == TAG_BUILT_IN_CLASS) {
    if (s.payload == CLASS_OBJECT) return 0;
    return s.payload == CLASS_FOREIGN_OBJECT ? 1 : -1;
  }
  if (s.tag != TAG_FOREIGN_CLASS) return -1;
  const ForeignClass* target = record_of<ForeignClass>(s);
  if (!foreign_class_below(a, target)) return -1;
  // <foreign-object> ranks 1, a class right below it 2, one more per level.
  int32_t rank = 1;
  for (const ForeignClass* c = target; c; c = c->superclass) ++rank;
  return rank;
}

}  // namespace

int class_rank(Interp* in, Value a, Value s, int32_t* out) {
  switch (a.tag) {
    case TAG_BUILT_IN_CLASS:
      *out = s.tag == TAG_BUILT_IN_CLASS ? built_in_rank(a.payload, s.payload) : -1;
      return 0;
    case TAG_STANDARD_CLASS: {
      if (s.tag == TAG_BUILT_IN_CLASS) {
        *out = s.payload == CLASS_OBJECT ? 0 : -1;
        return 0;
      }
      if (s.tag != TAG_STANDARD_CLASS) {
        *out = -1;
        return 0;
      }
      if (s.payload == address_of(standard_object_class())) {
        *out = 1;
        return 0;
      }
      const StandardClass* x = record_of<StandardClass>(a);
      ClassPath path;
      path.enter(x);
      int32_t counter = 1;
      int r = rank_walk(in, x, record_of<StandardClass>(s), path, counter);
      if (r == WALK_CYCLE) return signal_error(in, ERR_INVALID_CLASS);
      *out = r == WALK_HIT ? counter : -1;
      return 0;
    }
    case TAG_FOREIGN_CLASS:
      *out = foreign_rank(record_of<ForeignClass>(a), s);
      return 0;
    default:
      *out = -1;
      return 0;
  }
}

// ---- standard classes and instances ---------------------------------------------------

int make_standard_class(Interp* in, Symbol* name, Value superclasses, uint32_t slot_count, bool abstract,
                        Value* out) {
  if (stack_push(in, superclasses) != 0) return -1;
  if (stack_push(in, symbol_value(name)) != 0) {
    stack_pop(in);
    return -1;
  }
  auto* c = static_cast<StandardClass*>(alloc_record(in, TAG_STANDARD_CLASS, sizeof(StandardClass) + 4 * slot_count,
                                                     abstract ? CLASS_ABSTRACT : 0));
  name = symbol_of(stack_top(in));
  superclasses = stack_peek(in, 1);
  stack_drop(in, 2);
  if (!c) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  // Zero-filled: the slot words read as none until defclass stores the Slot records.
  c->superclasses = list_cells(superclasses);
  c->slot_count = slot_count;
  c->name = name;
  *out = standard_class_value(c);
  return 0;
}

namespace {

// Calls visit(slot) for every Slot record of c and then, depth first and left to right,
// of its superclasses: the order in which initialisation consults them. True when the
// walk meets a superclass reference that resolves to no valid standard class, or a
// cycle; the walk stops there. Never allocates.
template <class Visit>
bool walk_init_slots(Interp* in, StandardClass* c, ClassPath& path, Visit& visit) {
  for (uint32_t k = 0; k < c->slot_count; ++k)
    if (Slot* s = class_slots(c)[k]) visit(s);
  for (ConsCell* cell = c->superclasses; cell; cell = next_cell(cell)) {
    Value super = resolve_class_reference(in, cons_car(cell));
    if (super.tag != TAG_STANDARD_CLASS || (record_of<StandardClass>(super)->header & CLASS_INVALID)) return true;
    StandardClass* y = record_of<StandardClass>(super);
    if (!path.enter(y)) return true;
    bool invalid = walk_init_slots(in, y, path, visit);
    path.leave();
    if (invalid) return true;
  }
  return false;
}

__attribute__((noinline)) int make_class_layout(Interp* in, Value cls, ClassLayout** out) {
  uint32_t steps = 0;
  {
    ClassPath path;
    path.enter(record_of<StandardClass>(cls));
    auto count = [&](Slot*) { ++steps; };
    walk_init_slots(in, record_of<StandardClass>(cls), path, count);
  }
  if (steps > (UINT32_MAX - sizeof(ClassLayout)) / 12) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  if (stack_push(in, cls) != 0) return -1;
  // At most one name per step; the steps are written after that room and moved down
  // once the distinct names are known.
  auto* l = static_cast<ClassLayout*>(alloc_record(in, TAG_CLASS_LAYOUT, class_layout_bytes(steps, steps)));
  cls = stack_top(in);
  stack_pop(in);
  if (!l) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  StandardClass* c = record_of<StandardClass>(cls);
  // Nothing below allocates, so the walk sees the bindings the count saw.
  InitStep* written = reinterpret_cast<InitStep*>(layout_names(l) + steps);
  HeapRef<Symbol>* names = layout_names(l);
  uint32_t name_count = 0, step_count = 0;
  auto record = [&](Slot* s) {
    if (step_count == steps) return;
    int32_t index = -1;
    for (uint32_t k = 0; k < name_count && index < 0; ++k)
      if (names[k] == s->name) index = int32_t(k);
    if (index < 0) {
      index = int32_t(name_count);
      names[name_count++] = s->name;
    }
    written[step_count++] = {s, uint32_t(index)};
  };
  ClassPath path;
  path.enter(c);
  if (walk_init_slots(in, c, path, record)) l->header |= LAYOUT_INVALID_END;
  l->slot_count = name_count;
  l->step_count = step_count;
  std::memmove(layout_steps(l), written, sizeof(InitStep) * step_count);
  l->class_generation = in->vm->class_generation;
  l->package = in->current_package;
  c->layout = l;
  *out = l;
  return 0;
}

}  // namespace

int class_layout(Interp* in, Value cls, ClassLayout** out) {
  StandardClass* c = record_of<StandardClass>(cls, TAG_STANDARD_CLASS);
  ClassLayout* l = c->layout;
  if (l && l->class_generation == in->vm->class_generation && l->package == in->current_package) {
    *out = l;
    return 0;
  }
  return make_class_layout(in, cls, out);
}

int make_instance(Interp* in, Value cls, Value* out) {
  StandardClass* c = record_of<StandardClass>(cls, TAG_STANDARD_CLASS);
  if (c->header & CLASS_ABSTRACT) {
    note_operands(in, cls, UNBOUND_VALUE);
    return signal_error(in, ERR_ABSTRACT_CLASS);
  }
  uint32_t base = stack_depth(in);
  if (stack_push(in, cls) != 0) return -1;
  ClassLayout* l;
  if (class_layout(in, cls, &l) != 0 || stack_push(in, make_heap_value(TAG_CLASS_LAYOUT, l)) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  uint32_t n = l->slot_count;
  // Zero-filled: every value reads as unbound.
  auto* i = static_cast<Instance*>(alloc_record(in, TAG_INSTANCE, instance_bytes(n)));
  c = record_of<StandardClass>(*stack_slot(in, base + 1));
  l = record_of<ClassLayout>(*stack_slot(in, base + 2));
  stack_set_depth(in, base);
  if (!i) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  i->cls = c;
  i->layout = l;
  i->value_count = n;
  *out = instance_value(i);
  return 0;
}

// ---- slot values ------------------------------------------------------------------------

namespace {

// The cons holding the value of the name's entry among the extra slots, or null.
ConsCell* extra_slot_entry(const Instance* i, const Symbol* name) {
  for (ConsCell* cell = i->extra_slots; cell;) {
    ConsCell* value_cell = next_cell(cell);
    if (!value_cell) return nullptr;
    Value key = cons_car(cell);
    if (key.tag == TAG_SYMBOL && key.payload == address_of(name)) return value_cell;
    cell = next_cell(value_cell);
  }
  return nullptr;
}

// The index of the name among the instance's laid-out values, or -1.
inline int32_t instance_index(const Instance* i, const Symbol* name) {
  return i->layout ? layout_index(i->layout, name) : -1;
}

}  // namespace

bool slot_lookup(const Instance* i, const Symbol* name, Value* out) {
  int32_t k = instance_index(i, name);
  if (k >= 0) {
    Value v = instance_values(i)[k];
    if (v.tag == TAG_UNBOUND) return false;
    *out = v;
    return true;
  }
  ConsCell* entry = extra_slot_entry(i, name);
  if (!entry) return false;
  *out = cons_car(entry);
  return true;
}

int set_slot_value(Interp* in, Value instance, Symbol* name, Value v) {
  Instance* i = record_of<Instance>(instance, TAG_INSTANCE);
  int32_t k = instance_index(i, name);
  if (k >= 0) {
    instance_values(i)[k] = v;
    return 0;
  }
  if (ConsCell* entry = extra_slot_entry(i, name)) {
    cons_set_car(entry, v);
    return 0;
  }
  uint32_t base = stack_depth(in);
  if (stack_push(in, instance) != 0 || stack_push(in, v) != 0 || stack_push(in, symbol_value(name)) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  Value tail;
  // make_cons protects its two operands across its allocation.
  if (make_cons(in, v, cons_value(i->extra_slots), &tail) != 0 ||
      make_cons(in, symbol_value(name), tail, &tail) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  i = record_of<Instance>(*stack_slot(in, base + 1));
  stack_set_depth(in, base);
  i->extra_slots = cons_of(tail);
  return 0;
}

namespace {

// The name of the slot that declares accessor with :accessor, searched in the class and
// then its superclasses (left to right, depth first): null when none does.
int find_accessor_slot(Interp* in, const StandardClass* c, const Symbol* accessor, ClassPath& path, Symbol** out) {
  for (uint32_t k = 0; k < c->slot_count; ++k) {
    const Slot* s = class_slots(const_cast<StandardClass*>(c))[k];
    if (!s) continue;
    for (ConsCell* a = s->accessors; a; a = next_cell(a)) {
      if (value_same(cons_car(a), symbol_value(accessor))) {
        *out = s->name;
        return WALK_HIT;
      }
    }
  }
  for (ConsCell* cell = c->superclasses; cell; cell = next_cell(cell)) {
    StandardClass* y = standard_class_of_reference(in, cons_car(cell));
    if (!y) continue;
    if (!path.enter(y)) return WALK_CYCLE;
    int r = find_accessor_slot(in, y, accessor, path, out);
    path.leave();
    if (r != WALK_MISS) return r;
  }
  return WALK_MISS;
}

}  // namespace

int slot_store_via_accessor(Interp* in, Value object, Value accessor, Value v) {
  if (object.tag != TAG_INSTANCE) return signal_not_instance(in, object);
  if (accessor.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, accessor);
  const Instance* i = record_of<Instance>(object);
  Symbol* slot = symbol_of(accessor);
  ClassPath path;
  path.enter(i->cls);
  Symbol* declared = nullptr;
  int r = find_accessor_slot(in, i->cls, slot, path, &declared);
  if (r == WALK_CYCLE) return signal_error(in, ERR_INVALID_CLASS);
  if (r == WALK_HIT) slot = declared;
  return set_slot_value(in, object, slot, v);
}

// ---- lists from the stack ------------------------------------------------------------------

int list_from_stack(Interp* in, uint32_t first, uint32_t count) {
  if (stack_push(in, NIL_VALUE) != 0) return -1;
  uint32_t acc = stack_depth(in);
  for (uint32_t k = count; k-- > 0;) {
    Value cell;
    if (make_cons(in, *stack_slot(in, first + k), *stack_slot(in, acc), &cell) != 0) {
      stack_set_depth(in, acc - 1);
      return -1;
    }
    *stack_slot(in, acc) = cell;
  }
  *stack_slot(in, first) = *stack_slot(in, acc);
  stack_set_depth(in, first);
  return 0;
}

// ---- slot initialisation ----------------------------------------------------------------

namespace {

// The value following the first key identical to key in the property list, if any; a
// final key without a value is ignored.
bool initarg_value(Value initargs, Value key, Value* out) {
  for (ConsCell* cell = cons_of(initargs); cell;) {
    ConsCell* value_cell = next_cell(cell);
    if (!value_cell) return false;
    if (value_same(cons_car(cell), key)) {
      *out = cons_car(value_cell);
      return true;
    }
    cell = next_cell(value_cell);
  }
  return false;
}

// The same over a property list spread over count stack values from first.
bool spread_initarg_value(Interp* in, uint32_t first, uint32_t count, Value key, Value* out) {
  const Value* pairs = stack_slot(in, first);
  for (uint32_t k = 0; k + 1 < count; k += 2) {
    if (value_same(pairs[k], key)) {
      *out = pairs[k + 1];
      return true;
    }
  }
  return false;
}

// Stack frame while one class's slots are filled: the instance and the initargs at
// fixed depths, since initforms run Lisp code. The initargs are one list (spread_count
// unused), or spread_count values from depth initargs on.
struct InitFrame {
  uint32_t instance;
  uint32_t initargs;
  bool spread;
  uint32_t spread_count;

  bool find(Interp* in, Value key, Value* out) const {
    return spread ? spread_initarg_value(in, initargs, spread_count, key, out)
                  : initarg_value(*stack_slot(in, initargs), key, out);
  }
};

// Runs the steps of the class's current layout on the instance in the frame: each slot
// not yet bound takes the value of its first initarg found, else of its initform. An
// instance laid out otherwise (made under an older layout) is filled by name. The
// class must be reachable. May run initforms.
int initialize_class_slots(Interp* in, const InitFrame& f, Value cls) {
  ClassLayout* l;
  if (class_layout(in, cls, &l) != 0 || stack_push(in, make_heap_value(TAG_CLASS_LAYOUT, l)) != 0) return -1;
  uint32_t layout_depth = stack_depth(in);
  // The layout and the instance are held on the stack, and records do not move: the
  // pointers stay good across initforms. Stack slots are read afresh after each one.
  Instance* instance = record_of<Instance>(*stack_slot(in, f.instance));
  bool direct = instance->layout == l;
  int status = 0;
  for (uint32_t k = 0; k < l->step_count; ++k) {
    InitStep step = layout_steps(l)[k];
    Slot* s = step.slot;
    Value v;
    if (direct ? instance_values(instance)[step.index].tag != TAG_UNBOUND : slot_lookup(instance, s->name, &v))
      continue;  // a subclass filled it
    bool found = false;
    for (ConsCell* key = s->initargs; key && !found; key = next_cell(key)) found = f.find(in, cons_car(key), &v);
    if (!found) {
      if (!s->initform) continue;
      // The Slot stays reachable through the layout held on the stack.
      if (call_closure(in, s->initform, nullptr, &v) != 0) {
        status = -1;
        break;
      }
    }
    // An initform may have stored the slot meanwhile; its value is replaced.
    if (direct) {
      instance_values(instance)[step.index] = v;
    } else if (set_slot_value(in, instance_value(instance), s->name, v) != 0) {
      status = -1;
      break;
    }
  }
  if (status == 0 && (l->header & LAYOUT_INVALID_END)) status = signal_error(in, ERR_INVALID_CLASS);
  stack_set_depth(in, layout_depth - 1);
  return status;
}

}  // namespace

int initialize_slots(Interp* in, Value cls, Value instance, Value initargs) {
  uint32_t base = stack_depth(in);
  if (stack_push(in, instance) != 0) return -1;
  if (stack_push(in, initargs) != 0 || stack_push(in, cls) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  InitFrame f{base + 1, base + 2, false, 0};
  int status = initialize_class_slots(in, f, cls);
  stack_set_depth(in, base);
  return status;
}

int initialize_slots_spread(Interp* in, Value cls, uint32_t instance, uint32_t first, uint32_t count) {
  InitFrame f{instance, first, true, count};
  return initialize_class_slots(in, f, cls);
}

}  // namespace vorn
