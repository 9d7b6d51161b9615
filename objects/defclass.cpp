// The defclass executor: checks the form, makes the standard class with its slot
// records and accessor methods (or hands a foreign class to the foreign interface), and
// binds the name in the current package.
#include "compiler/compiler.h"
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/foreign.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "objects/object_support.h"

namespace vorn {

namespace {

bool is_keyword(Value v, int row) { return is_symbol(v, row); }

// nil or a proper list whose elements all pass element_ok; 61 for a bad element or a
// non-list, 64 for a dotted tail.
template <class ElementOk>
int check_list(Interp* in, Value list, Value form, ElementOk element_ok) {
  Value v = list;
  for (; v.tag == TAG_CONS; v = cdr(v)) {
    int r = element_ok(car(v));
    // The element check has already signalled its error, so its status goes back unchanged and the
    // rest of the list is not looked at.
    if (r != 0) return r;
  }
  if (v.tag == TAG_NIL) return 0;
  // The head tells the two errors apart, since the tail alone cannot: for foo the loop does not
  // run and the head is no cons, a syntax error; (a . b) stops at b with a cons head, a dotted
  // list.
  return signal_violation(in, list.tag == TAG_CONS ? ERR_VIOLATION_DOT_LIST : ERR_VIOLATION_SYNTAX_ERROR, form);
}

// A symbol that names something: 61 when it is no symbol, 22 when it is qualified.
int check_simple_name(Interp* in, Value v, Value form) {
  if (v.tag != TAG_SYMBOL) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  if (!symbol_is_simple(symbol_of(v))) {
    note_operands(in, v, UNBOUND_VALUE);
    return signal_error(in, ERR_PACKAGE_QUALIFIER);
  }
  return 0;
}

// True for the options whose argument must be a simple symbol. An initform may be any form and so
// is not among them. add_slot_option calls symbol_of on these arguments without a test of its own
// and relies on this list.
bool option_needs_name(Value key) {
  return is_keyword(key, PSYM_KW_READER) || is_keyword(key, PSYM_KW_WRITER) || is_keyword(key, PSYM_KW_ACCESSOR) ||
         is_keyword(key, PSYM_KW_BOUNDP) || is_keyword(key, PSYM_KW_INITARG);
}

// Accepts a bare name or (name option value ...). make_slots later walks the same list two cells
// at a time without testing it, so a shape let through here must be one it can read. A repeated
// option passes; a second initform is caught in add_slot_option.
int check_slot_form(Interp* in, Value slot_form, Value form) {
  if (slot_form.tag == TAG_SYMBOL) return check_simple_name(in, slot_form, form);
  if (slot_form.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
  if (check_simple_name(in, car(slot_form), form) != 0) return -1;
  Value options = cdr(slot_form);
  // Each step takes two cells, so the second must be proved a cons first. (x :reader) leaves nil
  // after the key, a syntax error; (x :reader . y) leaves y, a dotted list; (x :reader r . y) ends
  // the loop on y and fails the test below it.
  for (; options.tag == TAG_CONS; options = cdr(cdr(options))) {
    Value rest = cdr(options);
    if (rest.tag != TAG_CONS)
      return signal_violation(in, rest.tag == TAG_NIL ? ERR_VIOLATION_SYNTAX_ERROR : ERR_VIOLATION_DOT_LIST, form);
    Value key = car(options);
    // An unknown option is the user's mistake, reported with the option itself.
    if (!option_needs_name(key) && !is_keyword(key, PSYM_KW_INITFORM)) {
      note_subform(in, "defclass", "unknown slot option", key, 0);
      return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, key);
    }
    if (option_needs_name(key) && check_simple_name(in, car(rest), form) != 0) return -1;
  }
  if (options.tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  return 0;
}

// The defaults stand when the form gives no such option: a standard class that is not abstract.
struct ClassOptions {
  bool foreign = false;
  bool abstract = false;
};

// Each option must be exactly (key value). A repeated key is accepted and the later one wins,
// because both settings of a flag are assigned: abstractp t followed by abstractp nil leaves
// false.
int parse_class_options(Interp* in, Value options, Value form, ClassOptions* out) {
  Value v = options;
  for (; v.tag == TAG_CONS; v = cdr(v)) {
    Value option = car(v);
    if (option.tag != TAG_CONS) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    Value tail = cdr(option);
    if (tail.tag != TAG_CONS)
      return signal_violation(in, tail.tag == TAG_NIL ? ERR_VIOLATION_SYNTAX_ERROR : ERR_VIOLATION_DOT_LIST, form);
    // With the value present, (key v w) is a syntax error and (key v . w) a dotted list.
    if (cdr(tail).tag != TAG_NIL)
      return signal_violation(in, cdr(tail).tag == TAG_CONS ? ERR_VIOLATION_SYNTAX_ERROR : ERR_VIOLATION_DOT_LIST,
                              form);
    Value key = car(option);
    Value value = car(tail);
    // A key that is no symbol gets the general violation; an unknown symbol falls through to the
    // syntax error at the end of the chain.
    if (key.tag != TAG_SYMBOL) return signal_violation(in, ERR_VIOLATION, form);
    if (is_keyword(key, PSYM_KW_METACLASS)) {
      if (is_symbol(value, PSYM_CLASS_FOREIGN_CLASS)) out->foreign = true;
      else if (is_symbol(value, PSYM_CLASS_STANDARD_CLASS)) out->foreign = false;
      else return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    } else if (is_keyword(key, PSYM_KW_ABSTRACTP)) {
      if (value.tag == TAG_NIL) out->abstract = false;
      else if (is_symbol(value, PSYM_T)) out->abstract = true;
      else return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    } else {
      return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    }
  }
  if (v.tag != TAG_NIL) return signal_violation(in, ERR_VIOLATION_DOT_LIST, form);
  return 0;
}

// The parts of a checked defclass form.
struct DefclassForm {
  Value name = NIL_VALUE;
  bool is_public = false;
  Value superclasses = NIL_VALUE;
  Value slots = NIL_VALUE;
  ClassOptions options;
};

// Reads the form from left to right: name, optional visibility, superclasses, slots, then options.
// It fills d and touches neither class nor binding, so a malformed form leaves the old definition
// as it was.
int parse_defclass(Interp* in, Value form, DefclassForm* d) {
  Value rest = cdr(form);
  if (rest.tag != TAG_CONS) return signal_error(in, ERR_ARITY_ERROR);
  d->name = car(rest);
  if (d->name.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, d->name);
  if (!symbol_is_simple(symbol_of(d->name))) {
    note_operands(in, d->name, UNBOUND_VALUE);
    return signal_error(in, ERR_PACKAGE_QUALIFIER);
  }
  rest = cdr(rest);
  // The visibility is recognised by being a symbol where a list is due. An empty superclass list
  // has the nil tag, not the symbol tag, so (defclass a () ()) skips this step and stays private.
  if (rest.tag == TAG_CONS && car(rest).tag == TAG_SYMBOL) {
    if (is_keyword(car(rest), PSYM_KW_PUBLIC)) d->is_public = true;
    else if (!is_keyword(car(rest), PSYM_KW_PRIVATE)) return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
    rest = cdr(rest);
  }
  // Reports a form that stops too early: nil means a part was left out, anything else that the
  // form itself has a dotted tail.
  auto missing = [&](Value tail) {
    return signal_violation(in, tail.tag == TAG_NIL ? ERR_VIOLATION_SYNTAX_ERROR : ERR_VIOLATION_DOT_LIST, form);
  };
  if (rest.tag != TAG_CONS) return missing(rest);
  d->superclasses = car(rest);
  // Qualified symbols are let through here, unlike slot names: define_standard_class hands each
  // superclass symbol to resolve_symbol.
  if (check_list(in, d->superclasses, form, [&](Value e) {
        return e.tag == TAG_SYMBOL ? 0 : signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
      }) != 0)
    return -1;
  rest = cdr(rest);
  if (rest.tag != TAG_CONS) return missing(rest);
  d->slots = car(rest);
  if (check_list(in, d->slots, form, [&](Value slot_form) { return check_slot_form(in, slot_form, form); }) != 0) return -1;
  return parse_class_options(in, cdr(rest), form, &d->options);
}

// Stack slots of the standard-class build, by depth.
struct ClassBuild {
  uint32_t form;
  // The Bind record is held here while the class is built, and is read back from this slot after
  // steps that allocate.
  uint32_t bind;
  // Zero until the class exists; it then takes over the slot of its superclass list.
  uint32_t cls;
};

Value slot_at(Interp* in, uint32_t depth) { return *stack_slot(in, depth); }

// Applies one option to the Slot record at slot_depth. The key and value must have passed
// check_slot_form.
int add_slot_option(Interp* in, const ClassBuild& b, uint32_t slot_depth, Value key, Value value) {
  // Fetched from the stack at each use, as the calls in between allocate, compile or add methods.
  auto slot = [&] { return record_of<Slot>(slot_at(in, slot_depth)); };
  Value cls = slot_at(in, b.cls);
  if (is_keyword(key, PSYM_KW_READER)) return add_accessor_method(in, symbol_of(value), slot()->name, cls, SYSTEM_READER);
  if (is_keyword(key, PSYM_KW_WRITER)) return add_accessor_method(in, symbol_of(value), slot()->name, cls, SYSTEM_WRITER);
  if (is_keyword(key, PSYM_KW_BOUNDP)) return add_accessor_method(in, symbol_of(value), slot()->name, cls, SYSTEM_BOUNDP);
  // An accessor gives a reader method at once and an entry in the slot's accessors list; no writer
  // method is added here.
  if (is_keyword(key, PSYM_KW_ACCESSOR)) {
    if (add_accessor_method(in, symbol_of(value), slot()->name, cls, SYSTEM_READER) != 0) return -1;
    Value cell;
    if (make_cons(in, value, cons_value(slot()->accessors), &cell) != 0) return -1;
    slot()->accessors = cons_of(cell);
    return 0;
  }
  if (is_keyword(key, PSYM_KW_INITARG)) {
    Value cell;
    // New cells go in front, so initargs a and b, written in that order, are kept as (b a). The
    // cell is held by this local alone until it is linked, so nothing that allocates may come
    // between.
    if (make_cons(in, value, cons_value(slot()->initargs), &cell) != 0) return -1;
    slot()->initargs = cons_of(cell);
    return 0;
  }
  if (is_keyword(key, PSYM_KW_INITFORM)) {
    // A non-null initform means an earlier option of this same slot set it; the error names the
    // slot.
    if (slot()->initform) {
      note_operands(in, symbol_value(slot()->name), UNBOUND_VALUE);
      return signal_error(in, ERR_INITFORMS);
    }
    Value function;
    // The form is compiled once, when the class is defined, and the slot keeps the resulting
    // function rather than the source.
    if (compile_toplevel_form(in, value, &function) != 0) return -1;
    slot()->initform = record_of<Closure>(function, TAG_FUNCTION);
    return 0;
  }
  // Reached only when check_slot_form accepts an option that has no branch above, so a new option
  // must be added in both places.
  return signal_error(in, ERR_SYSTEM_ERROR);
}

// Makes the Slot records of the specifications that have options, in order, and runs
// their options.
int make_slots(Interp* in, const ClassBuild& b, Value specs) {
  uint32_t k = 0;
  for (ConsCell* cell = cons_of(specs); cell; cell = next_cell(cell)) {
    Value slot_form = cons_car(cell);
    // A bare name or (x) gets no record and does not advance k. For (a (b) (c :initarg d)) the one
    // record, for c, goes to index 0.
    if (slot_form.tag != TAG_CONS || cdr(slot_form).tag == TAG_NIL) continue;
    auto* s = static_cast<Slot*>(alloc_record(in, TAG_SLOT, sizeof(Slot)));
    if (!s) return signal_error(in, ERR_STORAGE_EXHAUSTED);
    s->name = symbol_of(car(slot_form));
    // Linking the record into the class, which is on the stack, makes it reachable before the push
    // below, which may have to grow the stack.
    class_slots(record_of<StandardClass>(slot_at(in, b.cls)))[k++] = s;
    if (stack_push(in, make_heap_value(TAG_SLOT, s)) != 0) return -1;
    uint32_t slot_depth = stack_depth(in);
    for (Value options = cdr(slot_form); options.tag == TAG_CONS; options = cdr(cdr(options))) {
      if (add_slot_option(in, b, slot_depth, car(options), car(cdr(options))) != 0) {
        stack_set_depth(in, slot_depth - 1);
        return -1;
      }
    }
    stack_set_depth(in, slot_depth - 1);
  }
  return 0;
}

// Gives make_standard_class its slot count. The test must stay the exact opposite of the skip in
// make_slots, or k there would not match the room in the class.
uint32_t count_slot_records(Value specs) {
  uint32_t n = 0;
  for (ConsCell* cell = cons_of(specs); cell; cell = next_cell(cell)) {
    Value slot_form = cons_car(cell);
    if (slot_form.tag == TAG_CONS && cdr(slot_form).tag != TAG_NIL) ++n;
  }
  return n;
}

// A class that cannot be rebound: the built-in classes and the system's own
// <standard-object>, which the runtime refers to directly.
bool binding_is_fixed(Value old) {
  return old.tag == TAG_BUILT_IN_CLASS || value_same(old, standard_object_value());
}

// Would the new class be its own ancestor once bound? Answered with the class bound as
// it will be (nothing runs meanwhile), then the binding is put back.
bool would_be_own_ancestor(Interp* in, Bind* bind, StandardClass* c, bool is_public) {
  Value old = bind_get(bind, NS_CLASS);
  bool was_public = bind_is_public(bind, NS_CLASS);
  // Superclasses are references through bindings, so a cycle shows only with the new class in
  // place. If b is below a and a is redefined below b, the walk from the new a reaches b and then
  // a again.
  bind_set(bind, NS_CLASS, standard_class_value(c));
  bind_set_public(bind, NS_CLASS, is_public);
  bool cycle = class_is_own_ancestor(in, c);
  // Restored whatever the answer: the lasting binding is made by the caller after the slots are
  // built.
  bind_set(bind, NS_CLASS, old);
  bind_set_public(bind, NS_CLASS, was_public);
  return cycle;
}

// Builds everything on the stack and binds the name last, so an error on the way leaves the former
// class bound. Once something has been pushed, errors leave through fail, which drops it; the
// error itself must already be signalled.
int define_standard_class(Interp* in, const DefclassForm& d, uint32_t form_depth, Value* out) {
  Package* package = in->current_package;
  Symbol* name = symbol_of(d.name);
  uint32_t base = stack_depth(in);
  auto fail = [&] {
    stack_set_depth(in, base);
    return -1;
  };

  Bind* bind;
  if (find_or_create_bind(in, package, symbol_component(name, 0), &bind) != 0) return -1;
  if (binding_is_fixed(bind_get(bind, NS_CLASS))) return signal_reserved_name(in, name);
  if (stack_push(in, bind_value(bind)) != 0) return -1;
  ClassBuild b{form_depth, stack_depth(in), 0};

  // The superclass references, in the order written.
  uint32_t first = stack_depth(in) + 1;
  uint32_t count = 0;
  for (ConsCell* cell = cons_of(d.superclasses); cell; cell = next_cell(cell), ++count) {
    BindList* reference;
    if (resolve_symbol(in, in->current_package, symbol_of(cons_car(cell)), &reference) != 0) return fail();
    if (stack_push(in, bind_list_value(reference)) != 0) return fail();
  }
  if (list_from_stack(in, first, count) != 0) return fail();

  Value cls;
  if (make_standard_class(in, name, stack_top(in), count_slot_records(d.slots), d.options.abstract, &cls) != 0)
    return fail();
  *stack_slot(in, stack_depth(in)) = cls;  // the class replaces its superclass list, which it holds
  b.cls = stack_depth(in);

  bind = record_of<Bind>(slot_at(in, b.bind));
  // Tested before make_slots, so that a class refused here has had no accessor methods added for
  // it.
  if (would_be_own_ancestor(in, bind, record_of<StandardClass>(cls), d.is_public)) {
    note_operands(in, d.name, UNBOUND_VALUE);
    note_what(in, "it would be its own superclass");
    signal_error(in, ERR_INVALID_CLASS);
    return fail();
  }

  if (make_slots(in, b, d.slots) != 0) return fail();

  // Read and tested again, because compiling initforms and adding methods came after the first
  // test and the binding may have changed.
  bind = record_of<Bind>(slot_at(in, b.bind));
  Value old = bind_get(bind, NS_CLASS);
  if (binding_is_fixed(old)) {
    signal_reserved_name(in, symbol_of(d.name));
    return fail();
  }
  // Marked only now that no later step can fail; any earlier, an error could leave an invalid
  // class still bound to the name.
  if (old.tag == TAG_STANDARD_CLASS) record_of<StandardClass>(old)->header |= CLASS_INVALID;
  // A foreign class bound to the name is simply replaced: updating it in place is what
  // a foreign redefinition does.
  bind_set(bind, NS_CLASS, slot_at(in, b.cls));
  bind_set_public(bind, NS_CLASS, d.is_public);
  stack_set_depth(in, base);
  *out = d.name;
  return 0;
}

}  // namespace

int execute_defclass(Interp* in, Value form, Value* out) {
  uint32_t base = stack_depth(in);
  // The fields of d point into the form, so holding it on the stack keeps the names, superclasses
  // and slot specifications reachable during the build.
  if (stack_push(in, form) != 0) return -1;
  DefclassForm d;
  int status = parse_defclass(in, form, &d);
  if (status == 0) {
    if (d.options.foreign) {
      status = define_foreign_class(in, d.name, d.superclasses, d.is_public, out);
    } else {
      status = define_standard_class(in, d, base + 1, out);
    }
  }
  // Cached effective methods resolved superclasses under the old definitions.
  if (status == 0) ++in->vm->class_generation;
  stack_set_depth(in, base);
  return status;
}

}  // namespace vorn
