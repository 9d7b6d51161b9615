// Argument conversion by declared class and the 42 native call routines, generated from
// one template per (parameter count, void). Relies on the reference boxes for arguments
// passed by reference, on the OutsideLisp guard around the native call itself, and on
// the target's native_invoke for the machine-level call.
#include "ffi/calls.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "ffi/foreign.h"
#include "host/reference.h"
#include "types/cons.h"
#include "types/string.h"
#include "types/symbol.h"
#include "../include/vorn.h"

namespace vorn {

namespace {

NativeWord word_of(const void* address) { return reinterpret_cast<NativeWord>(address); }

// A foreign class: the object must be a foreign object of that class or below it.
[[nodiscard]] int convert_to_foreign_class(Interp* in, Value cls, Value arg, NativeWord* word) {
  if (arg.tag != TAG_FOREIGN_OBJECT) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FOREIGN_OBJECT, arg);
  ForeignObject* object = record_of<ForeignObject>(arg);
  if (object->cls == nullptr) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FOREIGN_OBJECT, arg);
  if (!foreign_class_is_below(object->cls, record_of<ForeignClass>(cls)))
    return signal_domain_error_class(in, ERR_DOMAIN_ERROR, cls, arg);
  *word = word_of(object->pointer.get());
  return 0;
}

// Anything else travels as a local reference, valid until the call returns.
[[nodiscard]] int convert_by_reference(Interp* in, Value arg, NativeWord* word) {
  ReferenceBox* box;
  if (make_local_ref(in, arg, &box) != 0) return -1;
  *word = word_of(box);
  return 0;
}

}  // namespace

int convert_argument(Interp* in, Value declared, uint32_t depth, NativeArgument* out) {
  NativeWord* word = &out->word;
  out->is_float = false;
  Value cls = declared;
  if (declared.tag == TAG_SYMBOL && lookup_in_current_package(in, declared, NS_CLASS, &cls) != 0) return -1;
  // The lookup may have allocated: read the argument from its slot only now.
  Value arg = *stack_slot(in, depth);
  if (cls.tag == TAG_FOREIGN_CLASS) return convert_to_foreign_class(in, cls, arg, word);
  if (cls.tag != TAG_BUILT_IN_CLASS) return convert_by_reference(in, arg, word);
  // Only these four built-in classes convert to native data, compared exactly; any other
  // built-in class (<object>, <list>, <number>...) passes a reference unchecked.
  switch (cls.payload) {
    case CLASS_INTEGER:
      if (arg.tag != TAG_INTEGER) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_INTEGER, arg);
      // Sign-extended, so the whole word is the int32_t the procedure is declared with.
      *word = NativeWord(intptr_t(int32_t(arg.payload)));
      return 0;
    case CLASS_FLOAT:
      if (arg.tag != TAG_FLOAT) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FLOAT, arg);
      *word = arg.payload;
      out->is_float = true;
      return 0;
    case CLASS_STRING:
      if (arg.tag != TAG_STRING) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STRING, arg);
      *word = word_of(string_bytes(record_of<StringObject>(arg)));
      return 0;
    case CLASS_FOREIGN_OBJECT:
      if (arg.tag != TAG_FOREIGN_OBJECT)
        return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_FOREIGN_OBJECT, arg);
      *word = word_of(record_of<ForeignObject>(arg)->pointer.get());
      return 0;
    default:
      return convert_by_reference(in, arg, word);
  }
}

namespace {

template <uint32_t N, bool Void>
int native_call(Interp* in, LibraryFunction* f, uint32_t first, NativeWord* result) {
  // One extra word so that the array is never empty.
  NativeWord words[N + 1] = {};
  uint32_t float_mask = 0;
  // The declared classes walk in step with the arguments. The record is on the value
  // stack (the caller keeps it there), so its class list stays put across conversions.
  Value classes = cons_cdr(f->classes);
  for (uint32_t k = 0; k < N; ++k) {
    if (classes.tag != TAG_CONS) return signal_error(in, ERR_SYSTEM_ERROR);
    ConsCell* cell = record_of<ConsCell>(classes);
    NativeArgument argument;
    if (convert_argument(in, cons_car(cell), first + k, &argument) != 0) return -1;
    words[k] = argument.word;
    if (argument.is_float) float_mask |= 1u << k;
    classes = cons_cdr(cell);
  }
  ::VniEnv* env = in->vni_env;
  void* entry = f->entry.get();
  NativeWord word;
  int status;
  {
    OutsideLisp outside(in);
    status = native_invoke(entry, env, words, N, float_mask, &word);
  }
  if (status != 0) return signal_error(in, ERR_SYSTEM_ERROR);
  *result = Void ? 0 : word;
  return 0;
}

// Row r calls a procedure of r % 21 parameters; rows from 21 on are the void series.
template <std::size_t... R>
constexpr std::array<NativeCallRoutine, sizeof...(R)> make_native_call_table(std::index_sequence<R...>) {
  return {&native_call<R % NATIVE_CALL_VOID_SERIES, (R >= NATIVE_CALL_VOID_SERIES)>...};
}

}  // namespace

// Rows 0..20: the value series by parameter count; rows 21..41: the void series.
const std::array<NativeCallRoutine, NATIVE_CALL_ROUTINES> native_call_table =
    make_native_call_table(std::make_index_sequence<NATIVE_CALL_ROUTINES>{});
static_assert(NATIVE_CALL_ROUTINES == 42, "21 routines per series, 0 to 20 parameters");

}  // namespace vorn
