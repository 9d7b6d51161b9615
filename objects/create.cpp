// The actions of the system methods: slot reader, writer and bound-p, create,
// initialize-object and report-condition. Each reads its arguments from the value
// stack (first deepest) and leaves them there.
#include "core/class_bits.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "core/interp.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "objects/object_support.h"
#include "reader/printer.h"
#include "vm/call.h"

namespace vorn {

namespace {

int run_create(Interp* in, uint32_t first, Value* out) {
  Value cls = *stack_slot(in, first);
  if (cls.tag != TAG_STANDARD_CLASS) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STANDARD_CLASS, cls);
  // Room first: the new instance is held only here until it is pushed.
  if (stack_reserve(in, 2) != 0) return -1;
  Value instance;
  if (make_instance(in, cls, &instance) != 0) return -1;
  uint32_t base = stack_depth(in);
  stack_push_reserved(in, instance);
  stack_push_reserved(in, *stack_slot(in, first + 1));
  // A generic-function call like any other, so user methods on initialize-object take
  // part.
  GenericFunction* initialize = initialize_object_generic();
  if (!initialize) {
    stack_set_depth(in, base);
    return signal_error(in, ERR_SYSTEM_ERROR);
  }
  if (call_generic_function(in, initialize, 2) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  *out = stack_top(in);
  stack_set_depth(in, base);
  return 0;
}

}  // namespace

int run_create_spread(Interp* in, uint32_t first, uint32_t count, Value* out) {
  Value cls = *stack_slot(in, first);
  if (cls.tag != TAG_STANDARD_CLASS) return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STANDARD_CLASS, cls);
  GenericFunction* initialize = initialize_object_generic();
  if (!initialize) return signal_error(in, ERR_SYSTEM_ERROR);
  // Room first: the new instance is held only here until it is pushed.
  if (stack_reserve(in, 2) != 0) return -1;
  Value instance;
  if (make_instance(in, cls, &instance) != 0) return -1;
  uint32_t base = stack_depth(in);
  stack_push_reserved(in, instance);
  Value classes[2] = {cls, make_built_in_class(count ? CLASS_CONS : CLASS_NULL)};
  int status;
  if (cached_lone_system_method(in, initialize, classes, 2, SYSTEM_INITIALIZE_OBJECT)) {
    // The class stays reachable from slot first.
    status = initialize_slots_spread(in, cls, base + 1, first + 1, count);
    if (status == 0) *out = *stack_slot(in, base + 1);
  } else {
    // Any other initialize-object method sees the initargs as one list.
    status = stack_reserve(in, count + 1);
    for (uint32_t k = 0; status == 0 && k < count; ++k) stack_push_reserved(in, *stack_slot(in, first + 1 + k));
    if (status == 0) status = list_from_stack(in, base + 2, count);
    if (status == 0) status = call_generic_function(in, initialize, 2);
    if (status == 0) *out = stack_top(in);
  }
  stack_set_depth(in, base);
  return status;
}

namespace {

int run_report_condition(Interp* in, uint32_t first, Value* out) {
  Value stream = *stack_slot(in, first + 1);
  if (stream.tag != TAG_STRING_STREAM && stream.tag != TAG_FILE_STREAM)
    return signal_domain_error(in, ERR_DOMAIN_ERROR, CLASS_STREAM, stream);
  if (print_object_locked(in, stream, *stack_slot(in, first)) != 0) return -1;
  *out = NIL_VALUE;
  return 0;
}

}  // namespace

int run_system_method(Interp* in, Method* m, Value* out) {
  uint32_t n = method_parameter_count(m);
  uint32_t first = stack_depth(in) - n + 1;
  auto arg = [&](uint32_t i) { return *stack_slot(in, first + i); };
  switch (m->body) {
    case SYSTEM_READER: {
      // The class name may have come to name a foreign class: only instances have slots.
      Value instance = arg(0);
      if (instance.tag != TAG_INSTANCE) return signal_not_instance(in, instance);
      if (!slot_lookup(record_of<Instance>(instance), accessor_slot_name(m), out)) {
        note_operands(in, instance, symbol_value(accessor_slot_name(m)));
        return signal_error(in, ERR_UNBOUND_SLOT);
      }
      return 0;
    }
    case SYSTEM_WRITER: {
      Value instance = arg(1);
      if (instance.tag != TAG_INSTANCE) return signal_not_instance(in, instance);
      if (set_slot_value(in, instance, accessor_slot_name(m), arg(0)) != 0) return -1;
      *out = arg(0);
      return 0;
    }
    case SYSTEM_BOUNDP: {
      Value instance = arg(0);
      if (instance.tag != TAG_INSTANCE) return signal_not_instance(in, instance);
      Value ignored;
      *out = truth(slot_lookup(record_of<Instance>(instance), accessor_slot_name(m), &ignored));
      return 0;
    }
    case SYSTEM_CREATE:
      return run_create(in, first, out);
    case SYSTEM_INITIALIZE_OBJECT: {
      Value instance = arg(0);
      if (instance.tag != TAG_INSTANCE) return signal_not_instance(in, instance);
      Value cls = standard_class_value(record_of<Instance>(instance)->cls);
      if (initialize_slots(in, cls, instance, arg(1)) != 0) return -1;
      *out = arg(0);
      return 0;
    }
    case SYSTEM_REPORT_CONDITION:
      return run_report_condition(in, first, out);
    default:
      return signal_error(in, ERR_SYSTEM_ERROR);
  }
}

}  // namespace vorn
