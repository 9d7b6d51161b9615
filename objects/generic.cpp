// Generic functions and methods as records: making them, adding a method (congruence,
// replacement in place), the system methods of slot accessors and the three start-up
// generic functions, and the defgeneric and defmethod executors.
#include "objects/generic.h"

#include <array>
#include <unordered_set>

#include "compiler/compiler.h"
#include "compiler/records.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "objects/class.h"
#include "objects/object_support.h"
#include "types/function_names.h"
#include "types/intern.h"

namespace vorn {

namespace {

// These header bits describe a method's body rather than its parameters, so they move with the
// body when add_method replaces one. The count, the qualifier and METHOD_REST stay out of the
// mask, since they already match at that point.
constexpr uint32_t METHOD_TAKEN_BITS = METHOD_NEXT | METHOD_STACK_ARGS | METHOD_SYSTEM;

// Returns the address of the list head, so add_method can both walk the list and put a new first
// cell in it. Any value outside the first three cases lands on the after list, which is why
// callers check the range beforehand.
HeapRef<ConsCell>* method_list(GenericFunction* g, uint32_t qualifier) {
  switch (qualifier) {
    case QUAL_AROUND: return &g->around;
    case QUAL_BEFORE: return &g->before;
    case QUAL_PRIMARY: return &g->primary;
    default: return &g->after;
  }
}

// Specializers are compared by record identity and by position, not by name. Two methods without
// parameters and with equal rest flags are the same at once, because the loop has nothing to
// compare.
bool same_specializers(Method* a, Method* b) {
  uint32_t n = method_parameter_count(a);
  // The exclusive or leaves METHOD_REST set exactly when one method has a rest parameter and the
  // other does not.
  if (n != method_parameter_count(b) || ((a->header ^ b->header) & METHOD_REST)) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (method_specializers(a)[i] != method_specializers(b)[i]) return false;
  return true;
}

}  // namespace

// The count n includes the rest parameter: (a :rest r) comes in as n = 2 with rest true. The new
// record starts without methods, and *out is written only on success.
int make_generic_function(Interp* in, uint32_t n, bool rest, bool standard, Value lambda_list, Value* out) {
  // Method and effective-method headers hold the count in one byte.
  if (n > 0xFF) return signal_error(in, ERR_SYSTEM_ERROR);
  // The stack slot keeps the lambda list reachable while the record is allocated.
  if (stack_push(in, lambda_list) != 0) return -1;
  auto* g = static_cast<GenericFunction*>(
      alloc_record(in, TAG_GENERIC_FUNCTION, sizeof(GenericFunction), (rest ? GF_REST : 0) | (standard ? GF_STANDARD : 0)));
  // The slot is read and popped before the null test, so the failure path also leaves the stack at
  // its old depth.
  lambda_list = stack_top(in);
  stack_pop(in);
  if (!g) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  g->parameter_count = n;
  g->lambda_list = cons_of(lambda_list);
  *out = generic_function_value(g);
  return 0;
}

// Only the cached lookups go: the buckets and the two most recent entries. The four method lists
// are untouched.
void clear_generic_cache(GenericFunction* g) {
  for (HeapRef<EffectiveMethod>& bucket : g->cache) bucket = nullptr;
  g->last = nullptr;
  g->previous = nullptr;
}

// A method with the same qualifier and specializers as a present one replaces it in place; any
// other is put at the front of its qualifier's list. Congruence is checked first, so a refused
// method changes nothing.
int add_method(Interp* in, Value generic, Value method) {
  GenericFunction* g = record_of<GenericFunction>(generic, TAG_GENERIC_FUNCTION);
  Method* m = record_of<Method>(method, TAG_METHOD);
  // The rest flags live in two different headers under different masks, so both are reduced to a
  // bool before they are compared. A generic function of (a :rest r) takes only methods that count
  // 2 parameters and have a rest.
  if (method_parameter_count(m) != g->parameter_count || ((m->header & METHOD_REST) != 0) != ((g->header & GF_REST) != 0))
    return signal_error(in, ERR_NOT_CONGRUENT_LAMBDA_LIST);
  uint32_t qualifier = method_qualifier(m);
  // Without this test an unknown qualifier would be filed silently under the after methods by
  // method_list.
  if (qualifier > QUAL_AFTER) return signal_error(in, ERR_SYSTEM_ERROR);
  // Only the list of the same qualifier is searched, so a before method and a primary method may
  // share specializers without one replacing the other.
  for (ConsCell* cell = *method_list(g, qualifier); cell; cell = next_cell(cell)) {
    Method* k = record_of<Method>(cons_car(cell));
    if (!same_specializers(k, m)) continue;
    // Same specializer records: the old record takes the new body and stays where it is,
    // so effective methods already cached that hold it see the new definition. Entries
    // keep what they learnt of their methods' kinds, so they are dropped.
    k->header = (k->header & ~METHOD_TAKEN_BITS) | (m->header & METHOD_TAKEN_BITS);
    // What extra means depends on the kind of body (forms for a user method, slot name and class
    // for an accessor), so body, extra and the header bits above have to change together.
    k->body = m->body;
    k->extra = m->extra;
    clear_generic_cache(g);
    return 0;
  }
  uint32_t base = stack_depth(in);
  if (stack_push(in, generic) != 0) return -1;
  Value cell;
  // The new cell points at the present list, so the newest method comes first. The list head is
  // changed only after the cell exists, and a failed allocation leaves the generic function as it
  // was.
  if (make_cons(in, method, cons_value(*method_list(g, qualifier)), &cell) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  // Slots count from 1, so base + 1 is the first value pushed after base was taken.
  g = record_of<GenericFunction>(*stack_slot(in, base + 1));
  stack_set_depth(in, base);
  *method_list(g, qualifier) = cons_of(cell);
  return 0;
}

// ---- method records -----------------------------------------------------------------------

namespace {

// The extra 8 * n bytes make room for the names and specializers of the parameters; two parameters
// add 16 bytes. The flags must already hold n in their low byte, since the count is read from the
// header.
Method* alloc_method(Interp* in, uint32_t n, uint32_t flags) {
  return static_cast<Method*>(alloc_record(in, TAG_METHOD, sizeof(Method) + 8 * n, flags));
}

}  // namespace

// Builds the record from the parts the compiler delivers. The slots above base are, in order,
// closure, parameter scope, specializer names, body forms and, once allocated, the method itself.
int make_user_method(Interp* in, Value body_closure, Value parameter_scope, Value specializers, bool next,
                     uint32_t qualifier, Value body_forms, Value* out) {
  uint32_t n = uint32_t(scope_variable_count(parameter_scope));
  if (n > 0xFF || qualifier > QUAL_AFTER) return signal_error(in, ERR_SYSTEM_ERROR);
  // The low byte is the count and the qualifier starts at bit 8: two parameters with qualifier
  // value 1 give 0x102. The limit of 0xFF above keeps the count from running into the qualifier.
  uint32_t flags = n | (qualifier << 8);
  if (scope_has_rest(parameter_scope)) flags |= METHOD_REST;
  if (next) flags |= METHOD_NEXT;
  // A scope captured by a closure can outlive the call, so only methods with an uncaptured scope
  // are marked as able to leave their arguments on the stack.
  if (!scope_is_captured(parameter_scope)) flags |= METHOD_STACK_ARGS;

  uint32_t base = stack_depth(in);
  // Error exits after this point go through here, so the caller finds the stack at the depth it
  // had. The error itself has been signalled before the call.
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  if (stack_push(in, body_closure) != 0 || stack_push(in, parameter_scope) != 0 ||
      stack_push(in, specializers) != 0 || stack_push(in, body_forms) != 0)
    return fail();
  Method* m = alloc_method(in, n, flags);
  if (!m) {
    signal_error(in, ERR_STORAGE_EXHAUSTED);
    return fail();
  }
  // Only the payload is kept, without the closure tag. System methods store a kind number in the
  // same field, and METHOD_SYSTEM in the header tells the two apart.
  m->body = stack_slot(in, base + 1)->payload;
  m->extra = *stack_slot(in, base + 4);
  // The body prints as a function of its parameters and forms, like a lambda's.
  Closure* body = record_of<Closure>(*stack_slot(in, base + 1));
  // A closure that already has a name keeps it.
  if (body->name.tag == TAG_UNBOUND) body->name = m->extra;
  Value names = scope_variables(*stack_slot(in, base + 2));
  for (uint32_t i = 0; i < n && names.tag == TAG_CONS; ++i, names = cdr(names))
    method_names(m)[i] = car(names).tag == TAG_SYMBOL ? symbol_of(car(names)) : nullptr;
  // The method needs a slot of its own from here on, because resolving the class names below may
  // allocate.
  if (stack_push(in, method_value(m)) != 0) return fail();

  // Each specializer is the resolution of its class name in the current package.
  Value class_names = *stack_slot(in, base + 3);
  // The loop stops at the shorter of the parameter count and the list of names, so surplus names
  // are ignored.
  for (uint32_t i = 0; i < n && class_names.tag == TAG_CONS; ++i, class_names = cdr(class_names)) {
    if (car(class_names).tag != TAG_SYMBOL) {
      signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, car(class_names));
      return fail();
    }
    BindList* list;
    // What is stored is the resolved record, not the class. It is also what same_specializers
    // compares, so two spellings that resolve to one record count as the same specializer.
    if (resolve_symbol(in, in->current_package, symbol_of(car(class_names)), &list) != 0) return fail();
    method_specializers(record_of<Method>(stack_top(in)))[i] = list;
  }
  *out = stack_top(in);
  stack_set_depth(in, base);
  return 0;
}

namespace {

// Describes the parameters of one kind of system method. With n = 1 the second entries of the
// arrays are fillers that are not read.
struct SystemMethodRow {
  uint32_t n;
  bool rest;
  int names[2];              // predefined symbol rows of the parameter names
  int specializers[2];       // class name rows, or -1 for the accessor's class name
  bool in_islisp[2];         // resolved in "islisp", else in the current package
};

// The kind number is the index, so the rows must stand in the order of the SYSTEM_ constants. Only
// the three accessor rows use -1, since only they are made for a particular class.
constexpr SystemMethodRow system_method_rows[] = {
    {1, false, {PSYM_INSTANCE, 0}, {-1, 0}, {false, false}},                                 // reader
    {2, false, {PSYM_OBJECT, PSYM_INSTANCE}, {PSYM_CLASS_OBJECT, -1}, {true, false}},       // writer
    {1, false, {PSYM_INSTANCE, 0}, {-1, 0}, {false, false}},                                 // bound-p
    {2, true, {PSYM_CLASS, PSYM_LIST}, {PSYM_CLASS_STANDARD_CLASS, PSYM_CLASS_LIST}, {true, true}},
    {2, false, {PSYM_INSTANCE, PSYM_LIST}, {PSYM_CLASS_STANDARD_OBJECT, PSYM_CLASS_LIST}, {true, true}},
    {2, false, {PSYM_CONDITION, PSYM_STREAM}, {PSYM_CLASS_SERIOUS_CONDITION, PSYM_CLASS_STREAM}, {true, true}},
};
// This checks the number of rows, not their order: two swapped rows would still compile.
static_assert(std::size(system_method_rows) == SYSTEM_METHOD_KIND_COUNT);

}  // namespace

// Makes a primary method whose body is a kind number instead of a closure. The slot name and cls
// matter only for the accessor kinds; the start-up generic functions pass null and nil.
int make_system_method(Interp* in, Symbol* slot_name, Value cls, uint32_t kind, Value* out) {
  if (kind >= SYSTEM_METHOD_KIND_COUNT) return signal_error(in, ERR_SYSTEM_ERROR);
  const SystemMethodRow& row = system_method_rows[kind];
  // This relies on reader, writer and bound-p having the lowest kind numbers, so a new kind of
  // accessor has to be numbered among them.
  bool accessor = kind <= SYSTEM_BOUNDP;
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  // A missing slot name is pushed as nil, so the slot numbers used below are the same for every
  // kind.
  if (stack_push(in, cls) != 0 || stack_push(in, slot_name ? symbol_value(slot_name) : NIL_VALUE) != 0) return fail();
  uint32_t flags = row.n | (QUAL_PRIMARY << 8) | METHOD_SYSTEM | METHOD_STACK_ARGS | (row.rest ? METHOD_REST : 0);
  Method* m = alloc_method(in, row.n, flags);
  if (!m) {
    signal_error(in, ERR_STORAGE_EXHAUSTED);
    return fail();
  }
  m->body = kind;
  // Here extra is two raw words and not a proper value: its tag field carries the payload of the
  // slot name. Code that reads extra must look at the header and the kind first. Other system
  // kinds leave it as allocated.
  if (accessor) {
    // Word 3 the slot name, word 4 the class.
    m->extra.tag = int32_t(stack_slot(in, base + 2)->payload);
    m->extra.payload = stack_slot(in, base + 1)->payload;
  }
  for (uint32_t i = 0; i < row.n; ++i) method_names(m)[i] = predefined_symbol(row.names[i]);
  if (stack_push(in, method_value(m)) != 0) return fail();
  for (uint32_t i = 0; i < row.n; ++i) {
    // With -1 the name comes from the class in slot base + 1, so an accessor needs a real class
    // record in cls.
    Symbol* class_name = row.specializers[i] < 0 ? record_of<StandardClass>(*stack_slot(in, base + 1))->name.get()
                                                 : predefined_symbol(row.specializers[i]);
    // For a writer, the class of the first parameter is looked up in the islisp package and the
    // class that owns the slot in the current package, where a user's class name belongs.
    Package* package = row.in_islisp[i] ? islisp_package() : in->current_package;
    BindList* list;
    if (resolve_symbol(in, package, class_name, &list) != 0) return fail();
    method_specializers(record_of<Method>(stack_top(in)))[i] = list;
  }
  *out = stack_top(in);
  stack_set_depth(in, base);
  return 0;
}

namespace {

// (instance) or (object instance), the lambda list of a made accessor.
int accessor_lambda_list(Interp* in, bool writer, Value* out) {
  // The list is built from its tail: first (instance), then for a writer the object is put in
  // front.
  if (make_cons(in, predefined_symbol_value(PSYM_INSTANCE), NIL_VALUE, out) != 0) return -1;
  if (writer) return make_cons(in, predefined_symbol_value(PSYM_OBJECT), *out, out);
  return 0;
}

}  // namespace

// Finds the generic function bound to the accessor's name, or makes one, and adds a system method
// for this slot and class. Several classes can thus share one accessor name, with a method for
// each specializer.
int add_accessor_method(Interp* in, Symbol* accessor, Symbol* slot_name, Value cls, uint32_t kind) {
  if (check_reserved_name(in, accessor) != 0) return -1;
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  if (stack_push(in, cls) != 0 || stack_push(in, symbol_value(slot_name)) != 0) return fail();
  Bind* bind;
  if (find_or_create_bind(in, in->current_package, symbol_component(accessor, 0), &bind) != 0) return fail();
  if (stack_push(in, bind_value(bind)) != 0) return fail();
  bool writer = kind == SYSTEM_WRITER;
  // A writer takes the new value and the instance, while a reader or bound-p takes the instance
  // alone.
  uint32_t n = writer ? 2 : 1;
  Value generic = bind_get(bind, NS_FUNCTION);
  // An existing generic function is extended. Anything else in the binding, whether unbound or an
  // ordinary function, gives way to a new generic function.
  if (generic.tag == TAG_GENERIC_FUNCTION) {
    GenericFunction* g = record_of<GenericFunction>(generic);
    // Testing here reports a mismatch before a method record is allocated; add_method would refuse
    // the same case later.
    if ((g->header & GF_REST) || g->parameter_count != n) {
      signal_error(in, ERR_NOT_CONGRUENT_LAMBDA_LIST);
      return fail();
    }
  } else {
    Value lambda_list;
    if (accessor_lambda_list(in, writer, &lambda_list) != 0) return fail();
    if (make_generic_function(in, n, false, true, lambda_list, &generic) != 0) return fail();
    function_name_set_symbol(in, record_of<void>(generic), FUNCTION_NAMED, symbol_value(accessor));
    bind_set(record_of<Bind>(*stack_slot(in, base + 3)), NS_FUNCTION, generic);
  }
  if (stack_push(in, generic) != 0) return fail();
  Value method;
  if (make_system_method(in, symbol_of(*stack_slot(in, base + 2)), *stack_slot(in, base + 1), kind, &method) != 0)
    return fail();
  // The status is kept aside so that the stack is restored on success and failure alike.
  int status = add_method(in, *stack_slot(in, base + 4), method);
  stack_set_depth(in, base);
  return status;
}

// ---- defgeneric and defmethod ---------------------------------------------------------------

namespace {

// The name of a defgeneric or defmethod: a symbol, or (setf s) standing for s; simple and
// not reserved.
int definition_name(Interp* in, Value name, Symbol** out) {
  // Exactly two elements are accepted: (setf foo) becomes foo and shares its function binding. A
  // longer list such as (setf a b) stays a cons and ends in the domain error below.
  if (name.tag == TAG_CONS && is_symbol(car(name), PSYM_SETF) && cdr(name).tag == TAG_CONS &&
      cdr(cdr(name)).tag == TAG_NIL)
    name = car(cdr(name));
  if (name.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, name);
  Symbol* s = symbol_of(name);
  if (!symbol_is_simple(s)) return signal_error(in, ERR_PACKAGE_QUALIFIER);
  if (check_reserved_name(in, s) != 0) return -1;
  *out = s;
  return 0;
}

// Tells apart the two ways a form can lack a part: a tail of nil means it simply ended too soon,
// while another atom there means it is a dotted list.
int missing_part(Interp* in, Value tail, Value form) {
  return signal_violation(in, tail.tag == TAG_NIL ? ERR_VIOLATION_SYNTAX_ERROR : ERR_VIOLATION_DOT_LIST, form);
}

// Counts the parameters of a generic lambda list: simple symbols, with :rest once,
// followed by exactly one simple symbol that ends the list. Each parameter must be a
// name a variable can take, as in defun: a constant (t, nil, a keyword, a defconstant)
// signals immutable-binding, a name given twice same-name-parameter. May allocate: the
// list must be reachable (the form is on the stack).
int parse_generic_lambda_list(Interp* in, Value list, Value form, uint32_t* n, bool* rest) {
  *n = 0;
  *rest = false;
  // Symbols are told apart by their payload. Nil does not reach the set, because
  // check_variable_name has refused it by then.
  std::unordered_set<decltype(Value::payload)> seen;
  Value v = list;
  for (; v.tag == TAG_CONS; v = cdr(v)) {
    Value p = car(v);
    if (is_symbol(p, PSYM_KW_REST)) {
      // The rest name is checked and counted by the next round.
      Value after = cdr(v);
      // This comes before the syntax test so that (:rest r . x) is reported as a dotted list and
      // not as surplus text after the rest name.
      if (after.tag == TAG_CONS && cdr(after).tag != TAG_NIL && cdr(after).tag != TAG_CONS)
        return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
      // Refuses a second :rest, a :rest with no name after it, a :rest followed by another :rest,
      // and more names after the rest name, as in (:rest r s).
      if (*rest || after.tag != TAG_CONS || cdr(after).tag != TAG_NIL || is_symbol(car(after), PSYM_KW_REST))
        return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
      *rest = true;
      continue;
    }
    // Nil is let through on purpose, so the next check reports it as a constant and not as a
    // syntax error.
    if (p.tag != TAG_NIL && (p.tag != TAG_SYMBOL || !symbol_is_simple(symbol_of(p))))
      return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    if (check_variable_name(in, in->current_package, p) != 0) return -1;
    if (!seen.insert(p.payload).second) return signal_violation(in, ERR_VIOLATION_SAME_NAME_PARAMETER, form);
    // The rest name is counted like the others: (a b :rest r) gives 3 with rest set.
    ++*n;
  }
  if (v.tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  return 0;
}

// Reads an optional :public or :private after a name; another symbol there is 61.
int visibility(Interp* in, Value* rest, Value form, bool* is_public) {
  *is_public = false;
  // An empty lambda list has the nil tag and not the symbol tag, so in (defgeneric f ()) it is not
  // mistaken for a visibility keyword. Without a keyword the definition is private.
  if (rest->tag == TAG_CONS && car(*rest).tag == TAG_SYMBOL) {
    if (is_symbol(car(*rest), PSYM_KW_PUBLIC)) *is_public = true;
    else if (!is_symbol(car(*rest), PSYM_KW_PRIVATE)) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    *rest = cdr(*rest);
  }
  return 0;
}

}  // namespace

// Reads the options and compiles the methods first, then makes the generic function, fills it, and
// binds it last. An error in an earlier step therefore leaves the name's previous function in
// place.
int execute_defgeneric(Interp* in, Value form, Value* out) {
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  if (stack_push(in, form) != 0) return -1;
  Value rest = cdr(form);
  if (rest.tag != TAG_CONS) {
    signal_error(in, ERR_ARITY_ERROR);
    return fail();
  }
  Symbol* name;
  if (definition_name(in, car(rest), &name) != 0) return fail();
  rest = cdr(rest);
  bool is_public;
  if (visibility(in, &rest, form, &is_public) != 0) return fail();
  if (rest.tag != TAG_CONS) {
    missing_part(in, rest, form);
    return fail();
  }
  Value lambda_list = car(rest);
  uint32_t n;
  bool has_rest;
  if (lambda_list.tag != TAG_NIL && lambda_list.tag != TAG_CONS) {
    signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    return fail();
  }
  if (parse_generic_lambda_list(in, lambda_list, form, &n, &has_rest) != 0) return fail();

  bool standard = true;
  // The number of the slot the first method will take. With base = 10 the form is in slot 11 and
  // the first method goes to slot 12.
  uint32_t methods = stack_depth(in) + 1;
  Value options = cdr(rest);
  for (; options.tag == TAG_CONS; options = cdr(options)) {
    Value option = car(options);
    if (option.tag != TAG_CONS) {
      signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
      return fail();
    }
    Value key = car(option);
    // When this option is repeated, the last one decides. One without a name, or with nil as the
    // name, is a syntax error.
    if (is_symbol(key, PSYM_KW_METHOD_COMBINATION)) {
      Value tail = cdr(option);
      if (tail.tag != TAG_CONS || car(tail).tag == TAG_NIL) {
        signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
        return fail();
      }
      // standard names the standard method combination itself; any other name selects
      // the combination of primary methods only.
      standard = is_symbol(car(tail), PSYM_STANDARD);
    } else if (is_symbol(key, PSYM_KW_GENERIC_FUNCTION_CLASS)) {
      // Only the standard class of generic functions exists.
      Value tail = cdr(option);
      if (tail.tag == TAG_CONS) note_operands(in, car(tail), UNBOUND_VALUE);
      signal_error(in, ERR_GENERIC_FUNCTION_CLASS);
      return fail();
    } else if (is_symbol(key, PSYM_KW_METHOD)) {
      Value method;
      uint32_t before = stack_depth(in);
      // The whole option is passed, with :method standing where defmethod has the function name,
      // so both executors hand over a list with one element before the method's own parts.
      if (compile_method_body(in, option, &method) != 0) return fail();
      // The methods collected so far lie in consecutive slots, whatever the compiler
      // left above them.
      stack_set_depth(in, before);
      if (stack_push(in, method) != 0) return fail();
    } else {
      signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
      return fail();
    }
  }
  if (options.tag != TAG_NIL) {
    signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
    return fail();
  }
  // With methods = 12 and a depth of 14 this gives 3, for slots 12 to 14. Without method options
  // the depth is still 11 and the result is 0.
  uint32_t method_count = stack_depth(in) + 1 - methods;

  Value generic;
  // The lambda list needs no slot of its own, as it is part of the form pushed at the start.
  if (make_generic_function(in, n, has_rest, standard, lambda_list, &generic) != 0) return fail();
  function_name_set_symbol(in, record_of<void>(generic), FUNCTION_NAMED, symbol_value(name));
  if (stack_push(in, generic) != 0) return fail();
  uint32_t generic_depth = stack_depth(in);
  // Methods are added in the order written, so of two with the same qualifier and specializers the
  // later body wins. A method that does not fit the lambda list ends the whole definition.
  for (uint32_t k = 0; k < method_count; ++k)
    if (add_method(in, *stack_slot(in, generic_depth), *stack_slot(in, methods + k)) != 0) return fail();
  Bind* bind;
  if (find_or_create_bind(in, in->current_package, symbol_component(name, 0), &bind) != 0) return fail();
  bind_set(bind, NS_FUNCTION, *stack_slot(in, generic_depth));
  bind_set_public(bind, NS_FUNCTION, is_public);
  *out = symbol_value(name);
  stack_set_depth(in, base);
  return 0;
}

// Adds a method to a generic function that must already exist; it does not create one. The result
// is the name's symbol, as for defgeneric.
int execute_defmethod(Interp* in, Value form, Value* out) {
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  if (stack_push(in, form) != 0) return -1;
  Value rest = cdr(form);
  if (rest.tag != TAG_CONS) {
    signal_error(in, ERR_ARITY_ERROR);
    return fail();
  }
  Symbol* name;
  if (definition_name(in, car(rest), &name) != 0) return fail();
  Value method;
  // The method is compiled before the name is looked up, so an error in its body is reported ahead
  // of an undefined function.
  if (compile_method_body(in, rest, &method) != 0) return fail();
  // Drops whatever the compiler left on the stack but keeps the form, so the method lands in slot
  // base + 2.
  stack_set_depth(in, base + 1);
  if (stack_push(in, method) != 0) return fail();
  // The lookup does not create a binding, so a failed defmethod leaves no empty entry for the
  // name.
  Bind* bind = find_bind(in->current_package, symbol_component(name, 0));
  Value generic = bind ? bind_get(bind, NS_FUNCTION) : UNBOUND_VALUE;
  if (generic.tag == TAG_UNBOUND) {
    signal_undefined(in, ERR_UNDEFINED_FUNCTION, symbol_value(name), NS_FUNCTION);
    return fail();
  }
  // An ordinary function under this name is an error here, whereas add_accessor_method replaces
  // it.
  if (generic.tag != TAG_GENERIC_FUNCTION) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STANDARD_GENERIC_FUNCTION, generic);
    return fail();
  }
  if (add_method(in, generic, stack_top(in)) != 0) return fail();
  // add_method empties the cache only when it replaces a method. A newly added one can change
  // which methods apply to classes already cached, so the cache is emptied here for both cases.
  clear_generic_cache(record_of<GenericFunction>(generic));
  *out = symbol_value(name);
  stack_set_depth(in, base);
  return 0;
}

// ---- start-up --------------------------------------------------------------------------------

namespace {

// Describes one generic function made at start-up, together with the kind of its single system
// method. A lambda list that fills all three entries has no -1 and ends with the array.
struct SystemGenericRow {
  const char* name;
  bool rest;
  int lambda_list[3];  // predefined symbol rows, -1 ends
  uint32_t kind;
};

constexpr SystemGenericRow system_generic_rows[] = {
    {"create", true, {PSYM_CLASS, PSYM_KW_REST, PSYM_LIST}, SYSTEM_CREATE},
    {"initialize-object", false, {PSYM_INSTANCE, PSYM_LIST, -1}, SYSTEM_INITIALIZE_OBJECT},
    {"report-condition", false, {PSYM_CONDITION, PSYM_STREAM, -1}, SYSTEM_REPORT_CONDITION},
};
static_assert(std::size(system_generic_rows) == 3);

// Makes the generic function, gives it its system method and binds it as public. Slot base + 1
// first holds the start of the lambda list and later the generic function.
int make_system_generic(Interp* in, const SystemGenericRow& row) {
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };
  uint32_t count = 0;
  for (int symbol_row : row.lambda_list) {
    if (symbol_row < 0) break;
    if (stack_push(in, predefined_symbol_value(symbol_row)) != 0) return fail();
    ++count;
  }
  // Collects the pushed symbols into one list, which is then on top of the stack.
  if (list_from_stack(in, base + 1, count) != 0) return fail();
  Value generic;
  // The count is 2 for all three rows. The create row has three symbols, but :rest is a marker and
  // not a parameter.
  if (make_generic_function(in, 2, row.rest, true, stack_top(in), &generic) != 0) return fail();
  if (row.kind == SYSTEM_CREATE) record_of<GenericFunction>(generic)->header |= GF_SYSTEM_CREATE;
  function_name_set(in, record_of<void>(generic), FUNCTION_NAMED, row.name);
  *stack_slot(in, base + 1) = generic;
  Value method;
  // None of these kinds is an accessor, so there is no slot name or class to give.
  if (make_system_method(in, nullptr, NIL_VALUE, row.kind, &method) != 0) return fail();
  if (add_method(in, *stack_slot(in, base + 1), method) != 0) return fail();
  Bind* bind;
  if (bind_in_package_by_kind(in, 1, row.name, &bind) != 0) return fail();
  bind_set(bind, NS_FUNCTION, *stack_slot(in, base + 1));
  bind_set_public(bind, NS_FUNCTION, true);
  if (row.kind == SYSTEM_INITIALIZE_OBJECT)
    set_initialize_object_generic(record_of<GenericFunction>(*stack_slot(in, base + 1)));
  stack_set_depth(in, base);
  return 0;
}

}  // namespace

// Makes the root class <standard-object> first and the three generic functions after it. Both
// global records are cleared at the start, so a failure on the way does not leave one from an
// earlier start-up.
int startup_object_system(Interp* in) {
  set_standard_object_class(nullptr);
  set_initialize_object_generic(nullptr);
  uint32_t base = stack_depth(in);
  Value cls;
  // This runs while the standard object class is still null, because it is the very class being
  // made. Its list of superclasses is therefore empty.
  if (make_standard_class(in, predefined_symbol(PSYM_CLASS_STANDARD_OBJECT), NIL_VALUE, 0, false, &cls) != 0) return -1;
  if (stack_push(in, cls) != 0) return -1;
  Bind* bind;
  if (bind_in_package_by_kind(in, 1, "<standard-object>", &bind) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  bind_set(bind, NS_CLASS, cls);
  bind_set_public(bind, NS_CLASS, true);
  set_standard_object_class(record_of<StandardClass>(cls));
  stack_set_depth(in, base);
  // The first failure ends start-up; generic functions bound by earlier rounds stay bound.
  for (const SystemGenericRow& row : system_generic_rows)
    if (make_system_generic(in, row) != 0) return -1;
  return 0;
}

}  // namespace vorn
