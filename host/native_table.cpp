// The 35 functions of the native-interface table. Native code holds references (boxes)
// instead of values; a failing function leaves its condition pending in exit_state and
// returns 0 or null, and while one is pending the guarded functions do nothing at all.
// Each function that touches Lisp data enters Lisp for its duration (a native procedure
// runs outside Lisp, and so does a host thread between calls) and restores the value
// stack and env_stack it found. Relies on the reader for names, the binding lookups of
// the current package, call_function_value, and the top level for evaluation.
#include "host/native_table.h"

#include <cstdarg>
#include <cstring>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/foreign.h"
#include "ffi/library.h"
#include "host/reference.h"
#include "host/toplevel.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "reader/printer.h"
#include "reader/reader.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"
#include "vm/call.h"
#include "vm/dynamic.h"

namespace vorn {

namespace {

constexpr int32_t VNI_VERSION = 0x00010001;

// Held by every table function that touches Lisp data: enters Lisp when the context was
// outside it (a native procedure's callback, a host thread), and on leaving restores the
// value-stack depth and env_stack it found and goes back outside.
class TableCall {
 public:
  explicit TableCall(Interp* in) : entry_(in), in_(in), depth_(stack_depth(in)), env_stack_(in->env_stack) {}
  ~TableCall() {
    stack_set_depth(in_, depth_);
    if (!value_same(in_->env_stack, env_stack_)) {
      in_->env_stack = env_stack_;
      if (env_stack_.tag == TAG_CONS) cons_set_car(record_of<ConsCell>(env_stack_), NIL_VALUE);
    }
  }
  TableCall(const TableCall&) = delete;
  TableCall& operator=(const TableCall&) = delete;

 private:
  LispEntry entry_;  // first: entered before the fields below are read, left after restoring
  Interp* in_;
  uint32_t depth_;
  Value env_stack_;
};

// ---- small helpers (all run inside a TableCall) ----------------------------------------------

// A local reference to v, or null with the error pending.
VniRef local_ref(Interp* in, Value v) {
  ReferenceBox* box;
  if (make_local_ref(in, v, &box) != 0) return nullptr;
  return reinterpret_cast<VniRef>(box);
}

// The value of a reference handed to the table function `function`; a null reference
// stands for nil. A reference known to be dead (deleted, or of a frame that was popped)
// is refused with a simple-error naming the function, so that what its box holds by now
// never reaches Lisp. May allocate (only when it signals).
[[nodiscard]] int read_ref(Interp* in, VniRef ref, const char* function, Value* out) {
  auto* box = reinterpret_cast<ReferenceBox*>(ref);
  if (box != nullptr && reference_is_dead(box)) {
    uint32_t depth = stack_depth(in);
    StringObject* control;
    StringObject* name;
    Value arguments;
    if (intern_string(in, "~A was given a stale reference", &control) == 0 &&
        stack_push(in, string_value(control)) == 0 && intern_string(in, function, &name) == 0 &&
        make_cons(in, string_value(name), NIL_VALUE, &arguments) == 0)
      (void)signal_simple_error(in, *stack_slot(in, depth + 1), arguments, NIL_VALUE);
    stack_set_depth(in, depth);
    return -1;
  }
  *out = deref(box);
  return 0;
}

// The error of a text that is not one name: domain-error <symbol> whose object is the
// text itself, as a string (nil for a null text).
[[nodiscard]] int signal_bad_name(Interp* in, const char* text) {
  if (text == nullptr) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, NIL_VALUE);
  StringObject* s;
  if (intern_string(in, text, &s) != 0) return -1;
  return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, string_value(s));
}

bool is_blank(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') return false;
  return true;
}

// A read of a name that failed on its text (nothing there, an unfinished or malformed
// datum) rather than for want of memory or an interrupt.
bool failed_on_the_text(Interp* in) {
  Value e = exit_get(in);
  if (e.tag != TAG_CONDITION) return false;
  uint32_t bits = record_of<Condition>(e)->class_bits;
  return class_bits_below(bits, CLASS_PARSE_ERROR) || class_bits_below(bits, CLASS_STREAM_ERROR);
}

// Reads the text as one datum with the reader, as Lisp source: names may be qualified or
// keywords and are case-folded. The text must be exactly one symbol (nil stands for the
// symbol nil) with nothing but blanks around it; otherwise, empty texts and unreadable
// ones included, domain-error <symbol> naming the text. The symbol is left on top of the
// value stack, where it stays reachable while the caller allocates.
[[nodiscard]] int read_name(Interp* in, const char* text, Value* out) {
  if (text == nullptr) return signal_bad_name(in, text);
  uint32_t length = uint32_t(std::strlen(text));
  Value stream;
  if (make_input_string_stream(in, text, length, &stream) != 0) return -1;
  if (env_stack_push(in, stream) != 0) return -1;
  // The end of this little text must be an error here, whatever a loader around us asked.
  uint32_t quiet = eos_quiet_get(in);
  eos_quiet_clear(in);
  Value datum;
  int status = read_datum(in, stream, &datum);
  in->eos_quiet = quiet;
  uint32_t consumed = record_of<StringStream>(stream)->buffer.get()->position;
  env_stack_pop(in);
  if (status != 0) {
    if (!failed_on_the_text(in)) return -1;
    exit_clear(in);
    return signal_bad_name(in, text);
  }
  if (!is_blank(text + consumed, text + length)) return signal_bad_name(in, text);
  if (datum.tag == TAG_NIL) datum = predefined_symbol_value(PSYM_NIL);
  if (datum.tag != TAG_SYMBOL) return signal_bad_name(in, text);
  if (stack_push(in, datum) != 0) return -1;
  *out = datum;
  return 0;
}

// Reads a name and looks it up in namespace ns of the current package.
[[nodiscard]] int lookup_name(Interp* in, const char* text, int ns, Value* out) {
  Value symbol;
  if (read_name(in, text, &symbol) != 0) return -1;
  return lookup_in_current_package(in, symbol, ns, out);
}

// The Bind that answers the namespace for the symbol in the current package; when none
// does, the Bind of the name's last part in the package the name resolves to (resolution
// made it there: it is the first Bind of the list). Null when even that is missing: the
// package path of a qualified name does not exist.
[[nodiscard]] int bind_for_assignment(Interp* in, Value symbol, int ns, Bind** out) {
  Package* package = current_package_get(in);
  BindList* list;
  if (resolve_symbol(in, package, record_of<Symbol>(symbol), &list) != 0) return -1;
  SpinGuard guard(in->vm->binding_lock, in);
  Bind* bind = bind_lookup(list, ns, package);
  if (bind == nullptr && list->resolution != nullptr) {
    Value first = cons_car(list->resolution);
    if (first.tag == TAG_BIND) bind = record_of<Bind>(first);
  }
  *out = bind;
  return 0;
}

// How many argument references call_function takes for the function: a fixed count, or
// -1 for all of them up to a terminating null. -2 when the value is not a function.
int32_t argument_count(Value fn) {
  switch (fn.tag) {
    case TAG_PRIMITIVE_FUNCTION: {
      if (fn.payload >= uint32_t(PRIMITIVE_COUNT)) return -2;
      const PrimitiveRow& row = primitive_table[fn.payload];
      return row.min_args == row.max_args ? row.min_args : -1;
    }
    case TAG_FUNCTION: {
      const Closure* c = record_of<Closure>(fn);
      return closure_has_rest(c) ? -1 : closure_parameter_count(c);
    }
    case TAG_LOCAL_FUNCTION: {
      const Closure* c = record_of<LocalFunction>(fn)->closure;
      return closure_has_rest(c) ? -1 : closure_parameter_count(c);
    }
    case TAG_GENERIC_FUNCTION: {
      const GenericFunction* g = record_of<GenericFunction>(fn);
      return (g->header & GF_REST) ? -1 : int32_t(g->parameter_count);
    }
    case TAG_LIBRARY_FUNCTION: {
      const LibraryFunction* f = record_of<LibraryFunction>(fn);
      return library_function_has_rest(f) ? -1 : int32_t(library_function_parameter_count(f));
    }
    default:
      return -2;
  }
}

// Calls the function (just below its n arguments on the stack) and returns a local
// reference to the result.
VniRef call_and_reference(Interp* in, Value fn, int name_row, uint32_t n) {
  if (call_function_value(in, fn, predefined_symbol_value(name_row), n) != 0) return nullptr;
  return local_ref(in, stack_top(in));
}

// ---- slots 0..6: version, handles, exceptions, references (not guarded) --------------------

int32_t VNI_STDCALL vni_get_version(VniEnv*) { return VNI_VERSION; }

VornVm* VNI_STDCALL vni_get_vm(VniEnv* env) { return interp_of(env)->vm->vm_handle; }

VniRef VNI_STDCALL vni_exception_occurred(VniEnv* env) {
  Interp* in = interp_of(env);
  if (!exit_pending(in)) return nullptr;
  TableCall call(in);
  Value pending = exit_get(in);
  // An exit marker (an interrupt, say) is handed out as the string naming it: the marker
  // itself must never reach Lisp through native code.
  Value shown = pending;
  if (const char* marker = exit_marker_name(pending)) {
    StringObject* name;
    if (intern_string(in, marker, &name) == 0) shown = string_value(name);
    else shown = NIL_VALUE;
    exit_set(in, pending);
  }
  if (VniRef ref = local_ref(in, shown)) return ref;
  // Even the reference could not be made: keep the original exception pending and hand
  // out the prepared box of the storage-exhausted condition.
  exit_set(in, pending);
  return reinterpret_cast<VniRef>(prepared_storage_exhausted_reference());
}

void VNI_STDCALL vni_exception_clear(VniEnv* env) { exit_clear(interp_of(env)); }

VniRef VNI_STDCALL vni_new_global_ref(VniEnv* env, VniRef ref) {
  if (ref == nullptr) return nullptr;
  Interp* in = interp_of(env);
  TableCall call(in);
  ReferenceBox* box;
  Value v;
  if (read_ref(in, ref, "new_global_ref", &v) != 0 || make_global_ref(in, v, &box) != 0) return nullptr;
  return reinterpret_cast<VniRef>(box);
}

// Unlinking changes chains the collector walks, so it happens inside Lisp; it allocates
// nothing, which is why destructors may call it inside a collection.
void VNI_STDCALL vni_delete_global_ref(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  TableCall call(in);
  unlink_global_ref(in, reinterpret_cast<ReferenceBox*>(ref));
}

void VNI_STDCALL vni_delete_local_ref(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  TableCall call(in);
  unlink_local_ref(in, reinterpret_cast<ReferenceBox*>(ref));
}

// ---- slots 7..12: global bindings ----------------------------------------------------------

VniRef VNI_STDCALL vni_get_variable(VniEnv* env, const char* name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (lookup_name(in, name, NS_VARIABLE, &v) != 0) return nullptr;
  return local_ref(in, v);
}

void VNI_STDCALL vni_set_variable(VniEnv* env, const char* name, VniRef value) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return;
  TableCall call(in);
  Value symbol;
  Bind* bind;
  // Constants are refused as setq refuses them.
  if (read_name(in, name, &symbol) != 0 || check_variable_name(in, current_package_get(in), symbol) != 0 ||
      bind_for_assignment(in, symbol, NS_VARIABLE, &bind) != 0)
    return;
  if (bind == nullptr) {
    signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol, NS_PACKAGE);
    return;
  }
  Value v;
  if (read_ref(in, value, "set_variable", &v) != 0) return;
  bind_set(bind, NS_VARIABLE, v);
}

VniRef VNI_STDCALL vni_get_function(VniEnv* env, const char* name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (lookup_name(in, name, NS_FUNCTION, &v) != 0) return nullptr;
  return local_ref(in, v);
}

VniRef VNI_STDCALL vni_get_dynamic(VniEnv* env, const char* name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value symbol;
  Bind* bind;
  if (read_name(in, name, &symbol) != 0 || bind_for_assignment(in, symbol, NS_DYNAMIC, &bind) != 0)
    return nullptr;
  // This context's own dynamic-let bindings come before the global value.
  Value v = bind ? dynamic_value(in, bind) : UNBOUND_VALUE;
  if (v.tag == TAG_UNBOUND) {
    signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol, NS_DYNAMIC);
    return nullptr;
  }
  return local_ref(in, v);
}

void VNI_STDCALL vni_set_dynamic(VniEnv* env, const char* name, VniRef value) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return;
  TableCall call(in);
  Value symbol;
  Bind* bind;
  // A constant's name cannot become a dynamic variable, as defdynamic refuses it.
  if (read_name(in, name, &symbol) != 0 || check_variable_name(in, current_package_get(in), symbol) != 0 ||
      bind_for_assignment(in, symbol, NS_DYNAMIC, &bind) != 0)
    return;
  if (bind == nullptr) {
    signal_undefined(in, ERR_UNDEFINED_ENTITY, symbol, NS_PACKAGE);
    return;
  }
  Value v;
  if (read_ref(in, value, "set_dynamic", &v) != 0) return;
  dynamic_set_value(in, bind, v);
}

VniRef VNI_STDCALL vni_get_class(VniEnv* env, const char* name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (lookup_name(in, name, NS_CLASS, &v) != 0) return nullptr;
  return local_ref(in, v);
}

// ---- slots 13..24: making and reading values -------------------------------------------------

VniRef VNI_STDCALL vni_new_integer(VniEnv* env, int32_t value) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  return local_ref(in, make_integer(value));
}

int32_t VNI_STDCALL vni_get_integer(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return 0;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_integer", &v) != 0) return 0;
  if (v.tag != TAG_INTEGER) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, v);
    return 0;
  }
  return integer_of(v);
}

VniRef VNI_STDCALL vni_new_float(VniEnv* env, float value) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  return local_ref(in, make_float(value));
}

float VNI_STDCALL vni_get_float(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return 0.0f;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_float", &v) != 0) return 0.0f;
  if (v.tag != TAG_FLOAT) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FLOAT, v);
    return 0.0f;
  }
  return float_of(v);
}

VniRef VNI_STDCALL vni_new_character(VniEnv* env, int32_t code) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  if (code < 0 || code > 255) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_CHARACTER, make_integer(code));
    return nullptr;
  }
  return local_ref(in, make_character(uint8_t(code)));
}

int32_t VNI_STDCALL vni_get_character(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return 0;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_character", &v) != 0) return 0;
  if (v.tag != TAG_CHARACTER) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_CHARACTER, v);
    return 0;
  }
  return character_of(v);
}

VniRef VNI_STDCALL vni_new_string(VniEnv* env, const char* text) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  StringObject* s;
  if (intern_string(in, text ? text : "", &s) != 0) return nullptr;
  return local_ref(in, string_value(s));
}

const char* VNI_STDCALL vni_get_string_chars(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_string_chars", &v) != 0) return nullptr;
  if (v.tag != TAG_STRING) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, v);
    return nullptr;
  }
  return string_bytes(record_of<StringObject>(v));
}

VniRef VNI_STDCALL vni_new_symbol(VniEnv* env, const char* text) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value symbol;
  if (read_name(in, text, &symbol) != 0) return nullptr;
  // The symbol nil is the empty list in Lisp: hand out that value.
  if (value_same(symbol, predefined_symbol_value(PSYM_NIL))) symbol = NIL_VALUE;
  return local_ref(in, symbol);
}

const char* VNI_STDCALL vni_get_symbol_name(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_symbol_name", &v) != 0) return nullptr;
  if (v.tag != TAG_SYMBOL && v.tag != TAG_NIL) {  // nil is the symbol nil too
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_SYMBOL, v);
    return nullptr;
  }
  Value stream, text;
  if (make_output_string_stream(in, &stream) != 0 || stack_push(in, stream) != 0 ||
      print_object_locked(in, stream, v) != 0 || get_output_stream_string(in, stream, &text) != 0)
    return nullptr;
  // Nothing else references the printed name: a local reference keeps it (and so the
  // returned bytes) alive until the current frame is popped.
  if (local_ref(in, text) == nullptr) return nullptr;
  return string_bytes(record_of<StringObject>(text));
}

VniRef VNI_STDCALL vni_new_foreign_object(VniEnv* env, void* pointer, VniDestructor destructor) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value object;
  if (make_foreign_object(in, pointer, reinterpret_cast<void*>(destructor), nullptr, &object) != 0) return nullptr;
  return local_ref(in, object);
}

void* VNI_STDCALL vni_get_foreign_pointer(VniEnv* env, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value v;
  if (read_ref(in, ref, "get_foreign_pointer", &v) != 0) return nullptr;
  if (v.tag != TAG_FOREIGN_OBJECT) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FOREIGN_OBJECT, v);
    return nullptr;
  }
  return record_of<ForeignObject>(v)->pointer.get();
}

// ---- slots 25..27: calls and throws -----------------------------------------------------------

VniRef VNI_CDECL vni_call_function(VniEnv* env, VniRef function, ...) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value fn;
  if (read_ref(in, function, "call_function", &fn) != 0) return nullptr;
  int32_t count = argument_count(fn);
  if (count == -2) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FUNCTION, fn);
    return nullptr;
  }
  if (stack_push(in, fn) != 0) return nullptr;
  uint32_t n = 0;
  va_list arguments;
  va_start(arguments, function);
  int status = 0;
  if (count >= 0) {
    // A fixed count: exactly that many references, a null one standing for nil.
    for (; status == 0 && n < uint32_t(count); ++n) {
      Value v;
      status = read_ref(in, va_arg(arguments, VniRef), "call_function", &v);
      if (status == 0) status = stack_push(in, v);
    }
  } else {
    // A rest parameter or a variable arity: every reference up to the terminating null.
    while (status == 0) {
      VniRef ref = va_arg(arguments, VniRef);
      if (ref == nullptr) break;
      Value v;
      status = read_ref(in, ref, "call_function", &v);
      if (status == 0) status = stack_push(in, v);
      ++n;
    }
  }
  va_end(arguments);
  if (status != 0) return nullptr;
  return call_and_reference(in, fn, PSYM_FUNCALL, n);
}

VniRef VNI_STDCALL vni_apply_function(VniEnv* env, VniRef function, VniRef list) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value fn, elements;
  if (read_ref(in, function, "apply_function", &fn) != 0 || read_ref(in, list, "apply_function", &elements) != 0)
    return nullptr;
  if (elements.tag != TAG_CONS && elements.tag != TAG_NIL) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_LIST, elements);
    return nullptr;
  }
  // A circular list would be pushed until the stack overflows.
  if (!is_proper_list(elements)) {
    signal_error(in, ERR_IMPROPER_ARGUMENT_LIST);
    return nullptr;
  }
  // The list stays reachable through its reference while its elements are pushed.
  if (stack_push(in, fn) != 0) return nullptr;
  uint32_t n = 0;
  for (; elements.tag == TAG_CONS; elements = cdr(elements), ++n)
    if (stack_push(in, car(elements)) != 0) return nullptr;
  return call_and_reference(in, fn, PSYM_APPLY, n);
}

void VNI_STDCALL vni_throw_to(VniEnv* env, VniRef tag, VniRef value) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return;
  TableCall call(in);
  Value target, thrown;
  if (read_ref(in, tag, "throw_to", &target) != 0 || read_ref(in, value, "throw_to", &thrown) != 0) return;
  if (check_catch_tag(in, target) != 0) return;
  if (!catch_unwind_to(in, target)) {
    signal_error(in, ERR_CONTROL_ERROR);
    return;
  }
  // The throw proceeds when the native code returns to Lisp.
  thrown_value_set(in, thrown);
  exit_set(in, target);
}

// ---- slots 28..34: classes, evaluation, packages, foreign objects ------------------------------

// The class bound to the name; an unbound name reports the name's text, interned.
[[nodiscard]] int lookup_class_by_text(Interp* in, const char* text, Value* out) {
  Value symbol;
  if (read_name(in, text, &symbol) != 0) return -1;
  Package* package = current_package_get(in);
  BindList* list;
  if (resolve_symbol(in, package, record_of<Symbol>(symbol), &list) != 0) return -1;
  Value cls = UNBOUND_VALUE;
  {
    SpinGuard guard(in->vm->binding_lock, in);
    if (Bind* bind = bind_lookup(list, NS_CLASS, package)) cls = bind_get(bind, NS_CLASS);
  }
  if (cls.tag != TAG_UNBOUND) {
    *out = cls;
    return 0;
  }
  StringObject* name;
  if (intern_string(in, text, &name) != 0) return -1;
  return signal_undefined(in, ERR_UNDEFINED_ENTITY, string_value(name), NS_CLASS);
}

VniRef VNI_STDCALL vni_is_instance_of(VniEnv* env, const char* class_name, VniRef ref) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value cls;
  if (lookup_class_by_text(in, class_name, &cls) != 0) return nullptr;
  Value v;
  if (read_ref(in, ref, "is_instance_of", &v) != 0) return nullptr;
  if (instance_of_class(in, v, cls)) return ref;
  signal_domain_error_class(in, ERR_DOMAIN_ERROR, cls, v);
  return nullptr;
}

VniRef VNI_STDCALL vni_convert_to(VniEnv* env, VniRef ref, const char* class_name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value cls, converted;
  if (lookup_class_by_text(in, class_name, &cls) != 0) return nullptr;
  if (cls.tag != TAG_BUILT_IN_CLASS) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_BUILT_IN_CLASS, cls);
    return nullptr;
  }
  Value v;
  if (read_ref(in, ref, "convert_to", &v) != 0 || convert_value(in, v, cls, &converted) != 0) return nullptr;
  return local_ref(in, converted);
}

int32_t VNI_STDCALL vni_load_file(VniEnv* env, const char* path) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return 0;
  TableCall call(in);
  if (path == nullptr) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, NIL_VALUE);
    return -1;
  }
  StringObject* name;
  Value stream, result;
  if (intern_string(in, path, &name) != 0 ||
      open_file_stream(in, STREAM_INPUT, string_value(name), &stream) != 0 || stack_push(in, stream) != 0)
    return -1;
  const uint32_t stream_depth = stack_depth(in);
  int status = load_stream(in, stream, &result);
  // Closing must not replace the error of a failed load; the error stays on the stack
  // meanwhile, where the collector sees it.
  if (stack_push(in, exit_get(in)) != 0 || stack_push(in, thrown_value_get(in)) != 0) return -1;
  exit_clear(in);
  int closed = stream_close(in, *stack_slot(in, stream_depth));
  if (status != 0) {
    exit_set(in, *stack_slot(in, stream_depth + 1));
    thrown_value_set(in, *stack_slot(in, stream_depth + 2));
  }
  return status == 0 && closed == 0 ? 0 : -1;
}

VniRef VNI_STDCALL vni_eval_ref(VniEnv* env, VniRef form) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value result;
  Value v;
  if (read_ref(in, form, "eval_ref", &v) != 0 || stack_push(in, v) != 0 || eval_toplevel(in, stack_top(in), &result) != 0)
    return nullptr;
  return local_ref(in, result);
}

void VNI_STDCALL vni_in_package(VniEnv* env, const char* name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return;
  TableCall call(in);
  if (name == nullptr) {
    current_package_set(in, in->vm->root_package);
    return;
  }
  Value symbol;
  if (read_name(in, name, &symbol) != 0) return;
  (void)set_current_package_from_symbol(in, record_of<Symbol>(symbol));
}

VniRef VNI_STDCALL vni_eval_string(VniEnv* env, const char* text, int32_t length) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  // A missing text is the text's fault whatever the length says; a negative length is
  // the length's.
  if (text == nullptr) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, NIL_VALUE);
    return nullptr;
  }
  if (length < 0) {
    signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, make_integer(length));
    return nullptr;
  }
  // The stream copies the bytes into a buffer of its own, terminated.
  Value stream, result;
  if (make_input_string_stream(in, text ? text : "", uint32_t(length), &stream) != 0 ||
      stack_push(in, stream) != 0 || load_stream(in, stream, &result) != 0)
    return nullptr;
  return local_ref(in, result);
}

VniRef VNI_STDCALL vni_new_foreign_object_of_class(VniEnv* env, void* pointer, VniDestructor destructor,
                                                   const char* class_name) {
  Interp* in = interp_of(env);
  if (exit_pending(in)) return nullptr;
  TableCall call(in);
  Value cls, object;
  ForeignClass* foreign;
  if (lookup_name(in, class_name, NS_CLASS, &cls) != 0 || foreign_class_for_objects(in, cls, &foreign) != 0 ||
      make_foreign_object(in, pointer, reinterpret_cast<void*>(destructor), foreign, &object) != 0)
    return nullptr;
  return local_ref(in, object);
}

// In slot order; the designated initialisers make the compiler check every name.
constexpr VniFunctions table = {
    .get_version = vni_get_version,
    .get_vm = vni_get_vm,
    .exception_occurred = vni_exception_occurred,
    .exception_clear = vni_exception_clear,
    .new_global_ref = vni_new_global_ref,
    .delete_global_ref = vni_delete_global_ref,
    .delete_local_ref = vni_delete_local_ref,
    .get_variable = vni_get_variable,
    .set_variable = vni_set_variable,
    .get_function = vni_get_function,
    .get_dynamic = vni_get_dynamic,
    .set_dynamic = vni_set_dynamic,
    .get_class = vni_get_class,
    .new_integer = vni_new_integer,
    .get_integer = vni_get_integer,
    .new_float = vni_new_float,
    .get_float = vni_get_float,
    .new_character = vni_new_character,
    .get_character = vni_get_character,
    .new_string = vni_new_string,
    .get_string_chars = vni_get_string_chars,
    .new_symbol = vni_new_symbol,
    .get_symbol_name = vni_get_symbol_name,
    .new_foreign_object = vni_new_foreign_object,
    .get_foreign_pointer = vni_get_foreign_pointer,
    .call_function = vni_call_function,
    .apply_function = vni_apply_function,
    .throw_to = vni_throw_to,
    .is_instance_of = vni_is_instance_of,
    .convert_to = vni_convert_to,
    .load_file = vni_load_file,
    .eval_ref = vni_eval_ref,
    .in_package = vni_in_package,
    .eval_string = vni_eval_string,
    .new_foreign_object_of_class = vni_new_foreign_object_of_class,
};
static_assert(sizeof(VniFunctions) == 35 * sizeof(void*), "the table has 35 slots");
static_assert(offsetof(VniFunctions, call_function) == 25 * sizeof(void*));
static_assert(offsetof(VniFunctions, new_foreign_object_of_class) == 34 * sizeof(void*));

}  // namespace

const VniFunctions* native_function_table() { return &table; }

}  // namespace vorn
