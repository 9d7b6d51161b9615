// deflink: the form's checks, the DllObject and LibraryFunction records, the platform
// loader layer, and the call protocol around the native call routines (reference frame,
// native boundary, package, re-signalling what the native code left pending).
// Relies on the binding lookups, the per-context lists and ffi/calls.h.
#include "ffi/library.h"

#include <dlfcn.h>

#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/calls.h"
#include "host/reference.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/symbol.h"

namespace vorn {

// ---- the platform loader ------------------------------------------------------------------

void* library_open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* handle, const char* name) {
  if (handle == nullptr) return nullptr;
  return dlsym(handle, name);
}

void library_close(void* handle) {
  // dlclose of a null handle crashes; a DllObject whose load failed keeps a null handle.
  if (handle != nullptr) dlclose(handle);
}

// ---- lookups ---------------------------------------------------------------------------------

int lookup_in_current_package(Interp* in, Value symbol, int ns, Value* out) {
  Package* package = current_package_get(in);
  uint32_t depth = stack_depth(in);
  if (stack_push(in, symbol) != 0) return -1;
  BindList* list;
  int status = resolve_symbol(in, package, record_of<Symbol>(symbol), &list);
  stack_set_depth(in, depth);
  if (status != 0) return -1;
  Value v = UNBOUND_VALUE;
  {
    SpinGuard guard(in->vm->binding_lock, in);
    if (Bind* bind = bind_lookup(list, ns, package)) v = bind_get(bind, ns);
  }
  if (v.tag == TAG_UNBOUND) return signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol, ns);
  *out = v;
  return 0;
}

// ---- deflink ---------------------------------------------------------------------------------

namespace {

bool is_predefined(Value v, int row) { return value_same(v, predefined_symbol_value(row)); }
bool is_simple_symbol(Value v) { return v.tag == TAG_SYMBOL && symbol_is_simple(record_of<Symbol>(v)); }

// What the checks of a deflink form found; nothing here is allocated.
struct DeflinkForm {
  Value name;
  bool is_public = false;
  Value parameters = NIL_VALUE;  // as written
  uint32_t count = 0;
  bool has_rest = false;
  Value classes[LIBFN_MAX_PARAMETERS];  // the declared class of each parameter
  Value library;
  Value procedure;
  bool is_void = false;
};

[[nodiscard]] int syntax_error(Interp* in, Value form) {
  return signal_violation(in, ERR_VIOLATION_SYNTAX_ERROR, form);
}

// Walks the parameter list. The walk stops as soon as the list is longer than the call
// routines allow, so a circular list made by a macro cannot hang it.
[[nodiscard]] int check_parameters(Interp* in, Value form, Value list, DeflinkForm* d) {
  Value cell = list;
  for (; cell.tag == TAG_CONS; cell = cdr(cell)) {
    if (d->count == LIBFN_MAX_PARAMETERS) return signal_violation(in, ERR_VIOLATION_LAMBDA_LIST, form);
    Value element = car(cell);
    if (element.tag == TAG_CONS) {
      // (name class-name), exactly two elements.
      Value tail = cdr(element);
      if (tail.tag != TAG_CONS || cdr(tail).tag != TAG_NIL) return syntax_error(in, form);
      Value name = car(element), cls = car(tail);
      if (name.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, name);
      if (!symbol_is_simple(record_of<Symbol>(name))) return signal_error(in, ERR_PACKAGE_QUALIFIER);
      if (cls.tag != TAG_SYMBOL) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, cls);
      d->classes[d->count++] = cls;
    } else if (is_predefined(element, PSYM_KW_REST)) {
      // :rest name, and nothing after it.
      Value tail = cdr(cell);
      if (tail.tag != TAG_CONS || cdr(tail).tag != TAG_NIL) return syntax_error(in, form);
      Value name = car(tail);
      if (name.tag != TAG_SYMBOL) return syntax_error(in, form);
      if (!symbol_is_simple(record_of<Symbol>(name))) return signal_error(in, ERR_PACKAGE_QUALIFIER);
      d->classes[d->count++] = make_built_in_class(CLASS_LIST);
      d->has_rest = true;
      return 0;
    } else if (element.tag == TAG_SYMBOL) {
      if (!symbol_is_simple(record_of<Symbol>(element))) return signal_error(in, ERR_PACKAGE_QUALIFIER);
      d->classes[d->count++] = make_built_in_class(CLASS_OBJECT);
    } else {
      return syntax_error(in, form);
    }
  }
  if (cell.tag != TAG_NIL) return syntax_error(in, form);  // a dotted parameter list
  return 0;
}

[[nodiscard]] int check_deflink(Interp* in, Value form, DeflinkForm* d) {
  Value rest = cdr(form);
  if (rest.tag != TAG_CONS || car(rest).tag != TAG_SYMBOL) return syntax_error(in, form);
  d->name = car(rest);
  if (!is_simple_symbol(d->name)) return signal_error(in, ERR_PACKAGE_QUALIFIER);
  rest = cdr(rest);
  if (rest.tag != TAG_CONS) return syntax_error(in, form);
  if (car(rest).tag == TAG_SYMBOL) {
    if (is_predefined(car(rest), PSYM_KW_PUBLIC)) d->is_public = true;
    else if (!is_predefined(car(rest), PSYM_KW_PRIVATE)) return syntax_error(in, form);
    rest = cdr(rest);
    if (rest.tag != TAG_CONS) return syntax_error(in, form);
  }
  d->parameters = car(rest);
  if (d->parameters.tag != TAG_NIL && d->parameters.tag != TAG_CONS) return syntax_error(in, form);
  if (check_parameters(in, form, d->parameters, d) != 0) return -1;

  rest = cdr(rest);
  if (rest.tag != TAG_CONS) return syntax_error(in, form);
  d->library = car(rest);
  if (d->library.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, d->library);
  rest = cdr(rest);
  if (rest.tag != TAG_CONS) return syntax_error(in, form);
  d->procedure = car(rest);
  if (d->procedure.tag != TAG_STRING)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, d->procedure);
  rest = cdr(rest);
  if (rest.tag == TAG_NIL) return 0;
  if (rest.tag == TAG_CONS && is_predefined(car(rest), PSYM_KW_VOID) && cdr(rest).tag == TAG_NIL) {
    d->is_void = true;
    return 0;
  }
  return syntax_error(in, form);
}

// The counted list (count . classes) of the declared classes. May allocate; the classes
// are symbols of the form (kept on the stack by the caller) or immediate values.
[[nodiscard]] int make_class_list(Interp* in, const DeflinkForm& d, Value* out) {
  Value list = NIL_VALUE;
  for (uint32_t i = d.count; i-- > 0;)
    if (make_cons(in, d.classes[i], list, &list) != 0) return -1;
  return make_cons(in, make_integer(int32_t(d.count)), list, out);
}

// Failure path of a load: the report names the library and gives the loader's reason.
// May allocate; the name is kept by the caller.
__attribute__((noinline, cold)) int signal_library_error(Interp* in, Value name) {
  const char* reason = dlerror();
  StringObject* text = nullptr;
  if (reason && intern_string(in, reason, &text) == 0) note_operands(in, name, string_value(text));
  exit_clear(in);
  return signal_error(in, ERR_CANNOT_OPEN_LIBRARY);
}

// Allocates the records, loads the library and finds the procedure; *out is the new
// LibraryFunction. May allocate.
[[nodiscard]] int link_procedure(Interp* in, const DeflinkForm& d, Value* out) {
  uint32_t depth = stack_depth(in);
  auto* dll = static_cast<DllObject*>(alloc_record(in, TAG_DLL, sizeof(DllObject), 0, /*size_word=*/false));
  if (dll == nullptr) return signal_error(in, ERR_STORAGE_EXHAUSTED);
  StringObject* library_name = record_of<StringObject>(d.library);
  dll->name = library_name;
  // The handle is stored only when the load succeeded: a failed one stays null, so the
  // finalizer never releases it.
  void* handle = library_open(string_bytes(library_name));
  if (handle == nullptr) return signal_library_error(in, d.library);
  dll->handle.set(handle);
  if (stack_push(in, dll_value(dll)) != 0) return -1;

  uint32_t flags = d.count | (d.has_rest ? LIBFN_REST : 0) | (d.is_void ? LIBFN_VOID : 0);
  auto* f = static_cast<LibraryFunction*>(alloc_record(in, TAG_LIBRARY_FUNCTION, sizeof(LibraryFunction), flags));
  if (f == nullptr) {
    stack_set_depth(in, depth);
    return signal_error(in, ERR_STORAGE_EXHAUSTED);
  }
  f->library = dll;
  f->procedure_name = record_of<StringObject>(d.procedure);
  f->parameters = cons_of(d.parameters);
  Value classes;
  if (stack_push(in, library_function_value(f)) != 0 || make_class_list(in, d, &classes) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  f->classes = record_of<ConsCell>(classes);
  stack_set_depth(in, depth);
  f->entry.set(library_symbol(handle, string_bytes(f->procedure_name)));
  if (f->entry.get() == nullptr) {
    note_operands(in, d.library, d.procedure);
    return signal_error(in, ERR_CANNOT_LINK_FOREIGN_PROCEDURE);
  }
  *out = library_function_value(f);
  return 0;
}

}  // namespace

int execute_deflink(Interp* in, Value form, Value* out) {
  DeflinkForm d;
  if (check_deflink(in, form, &d) != 0) return -1;
  Symbol* name = record_of<Symbol>(d.name);
  if (check_reserved_name(in, name) != 0) return -1;
  uint32_t depth = stack_depth(in);
  if (stack_push(in, form) != 0) return -1;
  Bind* bind;  // reachable from its package: it needs no protection
  Value function = NIL_VALUE;
  int status = find_or_create_bind(in, current_package_get(in), symbol_component(name, 0), &bind);
  if (status == 0) status = link_procedure(in, d, &function);
  stack_set_depth(in, depth);
  if (status != 0) return -1;
  bind_set(bind, NS_FUNCTION, function);
  bind_set_public(bind, NS_FUNCTION, d.is_public);
  *out = d.name;
  return 0;
}

// ---- the call protocol ------------------------------------------------------------------------

namespace {

bool list_contains(Value list, Value v) {
  for (; list.tag == TAG_CONS; list = cdr(list))
    if (value_same(car(list), v)) return true;
  return false;
}

// The list of the values from depth `from` up to `to` (nil when from > to). May allocate;
// the values stay on the stack meanwhile.
[[nodiscard]] int list_of_slots(Interp* in, uint32_t from, uint32_t to, Value* out) {
  Value list = NIL_VALUE;
  for (uint32_t d = to + 1; d-- > from;)
    if (make_cons(in, *stack_slot(in, d), list, &list) != 0) return -1;
  *out = list;
  return 0;
}

// The error of a procedure that returned a reference that is no longer live: a
// simple-error naming the procedure. May allocate.
[[nodiscard]] int signal_stale_reference(Interp* in, LibraryFunction* f) {
  uint32_t depth = stack_depth(in);
  Value procedure = f->procedure_name ? string_value(f->procedure_name) : NIL_VALUE;
  StringObject* control;
  Value arguments;
  int status = -1;
  if (stack_push(in, procedure) == 0 &&
      intern_string(in, "native procedure ~A returned a stale reference", &control) == 0 &&
      stack_push(in, string_value(control)) == 0 && make_cons(in, *stack_slot(in, depth + 1), NIL_VALUE, &arguments) == 0)
    status = signal_simple_error(in, *stack_slot(in, depth + 2), arguments, NIL_VALUE);
  stack_set_depth(in, depth);
  return status;
}

// Slots above the arguments while the procedure runs, at depth first + count + k.
enum CallSlot : uint32_t { SLOT_FUNCTION, SLOT_CATCH_LIST, SLOT_HANDLER_LIST, SLOT_FRAMES, CALL_SLOTS };

}  // namespace

int call_library_function(Interp* in, LibraryFunction* f, uint32_t n) {
  const uint32_t count = library_function_parameter_count(f);
  const bool is_void = library_function_is_void(f);
  const uint32_t entry_depth = stack_depth(in);
  const uint32_t first = entry_depth + 1 - n;  // the first argument's depth (the top + 1 for none)

  const bool has_rest = library_function_has_rest(f);
  const uint32_t required = has_rest ? count - 1 : count;
  if (has_rest ? n < required : n != count) return signal_error(in, ERR_ARITY_ERROR);

  // From here to the frame pop the record stays on the stack, so a redefinition of its
  // name during the call cannot unload the code that runs.
  const Value function = library_function_value(f);
  if (stack_push(in, function) != 0) return -1;
  if (has_rest) {
    // The surplus arguments become one list, the last argument.
    Value list;
    if (list_of_slots(in, first + required, entry_depth, &list) != 0) {
      stack_set_depth(in, entry_depth);
      return -1;
    }
    if (n == required) {
      // No surplus: the list takes the record's slot and the record moves up one.
      if (stack_push(in, function) != 0) {
        stack_set_depth(in, entry_depth);
        return -1;
      }
    } else {
      stack_set_depth(in, first + count);
      *stack_slot(in, first + count) = function;
    }
    *stack_slot(in, first + required) = list;
  }

  // Above the arguments: the record, then the lists the call restores afterwards.
  const uint32_t base = first + count;
  if (stack_push(in, in->catch_list) != 0 || stack_push(in, in->handler_list) != 0 ||
      stack_push(in, in->local_ref_frames) != 0) {
    stack_set_depth(in, entry_depth);
    return -1;
  }
  Package* package = current_package_get(in);
  if (ref_frame_push(in) != 0) {
    stack_set_depth(in, entry_depth);
    return -1;
  }
  if (handler_push_marker(in, 1) != 0) {
    in->local_ref_frames = *stack_slot(in, base + SLOT_FRAMES);
    stack_set_depth(in, entry_depth);
    return -1;
  }

  NativeCallRoutine routine = native_call_routine(f);
  NativeWord word = 0;
  int status = routine ? routine(in, f, first, &word) : signal_error(in, ERR_SYSTEM_ERROR);
  // The result reference lives in the frame about to be dropped: read it first. A
  // reference that is no longer live (deleted, or made in a call that has returned) is
  // never read: its box may hold anything by now.
  Value result = NIL_VALUE;
  bool stale = false;
  if (status == 0 && !is_void && word != 0) {
    auto* box = reinterpret_cast<ReferenceBox*>(word);
    if (reference_is_live(in, box)) result = box->value;
    else stale = true;
  }
  *stack_slot(in, first) = result;
  // Every reference of the call dies with its frame; one that native code kept and hands
  // to the table later is refused there.
  if (in->local_ref_frames.tag == TAG_CONS) ref_frame_mark_dead(cons_car(record_of<ConsCell>(in->local_ref_frames)));

  in->handler_list = *stack_slot(in, base + SLOT_HANDLER_LIST);
  in->local_ref_frames = *stack_slot(in, base + SLOT_FRAMES);
  if (!is_void) current_package_set(in, package);

  // An interrupt that arrived while the procedure ran ends the call now, and the flag is
  // consumed so that it does not fail a later, unrelated call.
  if (interrupt_flag_get()) {
    interrupt_flag_clear();
    exit_set_interrupt(in);
  }
  Value catch_list = *stack_slot(in, base + SLOT_CATCH_LIST);
  if (stale && !exit_pending(in)) {
    // Offered to the handlers around the call, like an error of the procedure itself.
    in->catch_list = catch_list;
    // (The result may have taken the record's slot; f itself is not moved by the collector
    // and its name goes on the stack first.)
    (void)signal_stale_reference(in, f);
  }
  if (!exit_pending(in)) {
    // The native code may have thrown and then cleared the exception: undo the cut.
    in->catch_list = catch_list;
  } else if (Value pending = exit_get(in);
             pending.tag == TAG_CONDITION && !list_contains(catch_list, pending)) {
    // An error stopped at the native boundary (a condition thrown to with throw_to was
    // already being signalled, so it is on the saved catch list). Offer it to the
    // handlers around the call now that the boundary is gone.
    in->catch_list = catch_list;
    *stack_slot(in, base + SLOT_FUNCTION) = pending;
    exit_clear(in);
    signal_condition(in, pending);
    if (!exit_pending(in)) {
      // A handler continued it: the continue value is the result of the call.
      *stack_slot(in, first) = thrown_value_get(in);
      thrown_value_clear(in);
    }
  }
  if (exit_pending(in)) {
    stack_set_depth(in, entry_depth);
    return -1;
  }
  stack_set_depth(in, first);
  return 0;
}

}  // namespace vorn
