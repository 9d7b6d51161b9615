// The exported entry points and the VM operation table: building an interpreter
// (create_vni), attaching and detaching host threads, destroying it, and the two run
// entry points. Relies on the start-up tables (core/startup.h), the standard streams
// and the top level, each linked in when present.
#include "host/embed.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "host/native_table.h"
#include "host/toplevel.h"
#include "types/cons.h"
#include "types/function_names.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"

namespace vorn {

namespace {

constexpr uint32_t FILE_TABLE_SIZE = 256;


// The predefined objects of the start-up are process-wide, so one interpreter lives at a
// time: set by a create_vni that builds one, cleared when it is destroyed (or its build
// fails). A second create_vni meanwhile fails and leaves the first alone.
std::atomic<bool> interpreter_exists{false};

void vm_free(VmGlobals* vm) {
  if (!vm) return;
  std::free(vm->string_table);
  std::free(vm->symbol_table);
  std::free(vm->file_table);
  function_names_destroy(vm);
  delete vm;
}

void context_release(Interp* in) {
  if (!in) return;
  std::free(in->vni_env);
  interp_destroy(in);
}

// A proper list of interned strings, in order, built into *slot (a collector root).
[[nodiscard]] int make_string_list(Interp* in, char** texts, int32_t count, Value* slot) {
  *slot = NIL_VALUE;
  for (int32_t i = count - 1; i >= 0; --i) {
    StringObject* s;
    if (intern_string(in, texts[i] ? texts[i] : "", &s) != 0) return -1;
    Value cell;
    if (make_cons(in, string_value(s), *slot, &cell) != 0) return -1;
    *slot = cell;
  }
  return 0;
}

int32_t count_strings(char** block) {
  int32_t n = 0;
  while (block[n]) ++n;
  return n;
}

[[nodiscard]] int build_world(Interp* in, const VniInitArgs& args) {
  VmGlobals* vm = in->vm;
  if (startup_symbols(in) != 0) return -1;
  if (make_root_package(in) != 0) return -1;
  if (startup_standard_streams(in) != 0) return -1;
  if (startup_world(in) != 0) return -1;
  if (args.argument_count > 0 && args.argument_vector &&
      make_string_list(in, args.argument_vector, args.argument_count, &vm->argument_list) != 0)
    return -1;
  if (args.environment_block &&
      make_string_list(in, args.environment_block, count_strings(args.environment_block),
                       &vm->environment_list) != 0)
    return -1;
  return 0;
}

VmGlobals* vm_create(const VniInitArgs& args) {
  VmGlobals* vm = new VmGlobals{};
  vm->standard_input = NIL_VALUE;
  vm->standard_output = NIL_VALUE;
  vm->error_output = NIL_VALUE;
  vm->argument_list = UNBOUND_VALUE;
  vm->environment_list = UNBOUND_VALUE;
  vm->initial_stack_size = args.initial_stack_size > 1 ? uint32_t(args.initial_stack_size) : 8192;
  vm->max_stack_size = args.max_stack_size > 0 ? uint32_t(args.max_stack_size) : VORN_DEFAULT_MAX_STACK_SIZE;
  if (vm->max_stack_size < vm->initial_stack_size) vm->max_stack_size = vm->initial_stack_size;
  vm->string_table_size = INTERN_TABLE_INITIAL_SIZE;
  vm->symbol_table_size = INTERN_TABLE_INITIAL_SIZE;
  vm->file_table_size = FILE_TABLE_SIZE;
  vm->string_table = static_cast<HeapRef<StringObject>*>(std::calloc(INTERN_TABLE_INITIAL_SIZE, sizeof(HeapRef<StringObject>)));
  vm->symbol_table = static_cast<HeapRef<Symbol>*>(std::calloc(INTERN_TABLE_INITIAL_SIZE, sizeof(HeapRef<Symbol>)));
  vm->file_table = static_cast<HeapRef<FileStream>*>(std::calloc(FILE_TABLE_SIZE, sizeof(HeapRef<FileStream>)));
  const char* stress = std::getenv("VORN_GC_STRESS");
  vm->gc_stress = stress && *stress && std::strcmp(stress, "0") != 0;
  const char* safepoint_stress = std::getenv("VORN_SAFEPOINT_STRESS");
  vm->safepoint_stress = safepoint_stress && *safepoint_stress && std::strcmp(safepoint_stress, "0") != 0;
  if (vm->safepoint_stress) safepoint_requests.fetch_or(SAFEPOINT_STRESS, std::memory_order_seq_cst);
  // "1" checks after every collection, "2" also before every sweeping allocation.
  const char* verify = std::getenv("VORN_HEAP_VERIFY");
  if (verify && *verify && std::strcmp(verify, "0") != 0)
    vm->heap_verify = std::strcmp(verify, "2") == 0 ? HEAP_VERIFY_SWEEPS : HEAP_VERIFY_COLLECTIONS;
  if (!vm->string_table || !vm->symbol_table || !vm->file_table) {
    vm_free(vm);
    return nullptr;
  }
  return vm;
}

int VNI_STDCALL op_destroy_vm(VornVm* handle);
VniEnv* VNI_STDCALL op_attach_context(VornVm* handle);
void VNI_STDCALL op_detach_context(VornVm* handle, VniEnv* env);

const VornVmOperations vm_operations{op_destroy_vm, op_attach_context, op_detach_context};

int VNI_STDCALL op_destroy_vm(VornVm* handle) {
  if (!handle) return 0;
  VmGlobals* vm = vm_globals(handle);
  for (Interp* k = vm->attached; k;) {
    Interp* next = k->next_interp;
    context_release(k);
    k = next;
  }
  for (Interp* k = vm->detached; k;) {
    Interp* next = k->next_interp;
    context_release(k);
    k = next;
  }
  context_release(vm->main_interp);
  vm_free(vm);
  std::free(handle);
  interpreter_exists.store(false);
  return 0;
}

VniEnv* VNI_STDCALL op_attach_context(VornVm* handle) {
  VmGlobals* vm = vm_globals(handle);
  // Held while the context is made, so that it gets the polarity of no running
  // collection and cannot be missed by the next one.
  SpinGuard guard(vm->attach_lock, thread_lock_owner());
  // A context given back by an earlier detach is reused, heap and all.
  Interp* in = vm->detached;
  if (in) {
    vm->detached = in->next_interp;
  } else {
    in = interp_create(vm, vm->initial_stack_size, vm->max_stack_size);
    if (!in) return nullptr;
    if (!make_vni_env(in)) {
      interp_destroy(in);
      return nullptr;
    }
  }
  in->current_package = islisp_package();
  in->next_interp = vm->attached;
  vm->attached = in;
  return in->vni_env;
}

void VNI_STDCALL op_detach_context(VornVm* handle, VniEnv* env) {
  VmGlobals* vm = vm_globals(handle);
  Interp* in = env_interp(env);
  if (in == vm->main_interp) return;
  gc_wait(vm, in);
  SpinGuard guard(vm->attach_lock, thread_lock_owner());
  for (Interp** link = &vm->attached; *link; link = &(*link)->next_interp) {
    if (*link == in) {
      *link = in->next_interp;
      interp_reset(in);
      in->next_interp = vm->detached;
      vm->detached = in;
      return;
    }
  }
}

}  // namespace

VniEnv* make_vni_env(Interp* in) {
  VniEnv* env = static_cast<VniEnv*>(std::malloc(sizeof(VniEnv)));
  if (!env) return nullptr;
  env->functions = native_function_table();
  env->context = in;
  in->vni_env = env;
  return env;
}

}  // namespace vorn

using namespace vorn;

extern "C" {

int VNI_CDECL set_default_vni_init_args(VniInitArgs* args) {
  if (!args) return -1;
  args->argument_count = 0;
  args->argument_vector = nullptr;
  args->environment_block = nullptr;
  args->initial_stack_size = 8192;
  args->max_stack_size = VORN_DEFAULT_MAX_STACK_SIZE;
  return 0;
}

int VNI_CDECL create_vni(VornVm** out_vm, VniEnv** out_env, VniInitArgs* init) {
  if (!out_vm || !out_env) return -1;
  bool none = false;
  if (!interpreter_exists.compare_exchange_strong(none, true)) return -1;
  VniInitArgs args;
  if (init) args = *init;
  else (void)set_default_vni_init_args(&args);
  // From here on every failure frees what was made and lets a later create_vni try again;
  // the host's output variables are written only on success.
  VornVm* handle = static_cast<VornVm*>(std::malloc(sizeof(VornVm)));
  if (!handle) {
    interpreter_exists.store(false);
    return -1;
  }
  startup_reset();
  VmGlobals* vm = vm_create(args);
  if (!vm) {
    std::free(handle);
    interpreter_exists.store(false);
    return -1;
  }
  Interp* in = interp_create(vm, vm->initial_stack_size, vm->max_stack_size);
  if (!in) {
    vm_free(vm);
    std::free(handle);
    interpreter_exists.store(false);
    return -1;
  }
  vm->main_interp = in;
  in->heap->polarity = 0;
  vm->mark_polarity.store(0);
  interp_enter_lisp(in);
  if (build_world(in, args) != 0) {
    interp_destroy(in);
    vm_free(vm);
    std::free(handle);
    interpreter_exists.store(false);
    return -1;
  }
  install_interrupt_handler();
  vm->vm_state.store(VM_RUNNING);
  handle->operations = &vm_operations;
  handle->globals = vm;
  vm->vm_handle = handle;
  VniEnv* env = make_vni_env(in);
  if (!env) {
    interp_destroy(in);
    vm_free(vm);
    std::free(handle);
    interpreter_exists.store(false);
    return -1;
  }
  exit_clear(in);
  stack_set_depth(in, 0);
  interp_leave_lisp(in);
  *out_vm = handle;
  *out_env = env;
  return 0;
}

int VNI_STDCALL vorn_interpreter_top_loop(VniEnv* env) {
  if (!env) return -1;
  Interp* in = env_interp(env);
  LispEntry entry(in);
  return toplevel_loop(in);
}

int VNI_STDCALL vorn_interpreter_file(VniEnv* env, const char* path) {
  if (!env || !path) return -1;
  Interp* in = env_interp(env);
  LispEntry entry(in);
  return toplevel_file(in, path);
}

}  // extern "C"
