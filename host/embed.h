// The embedding handles: VornVm (destroy, attach, detach) and VniEnv (one context and
// the native-interface table), and the building of an interpreter behind create_vni.
#pragma once

#include "../include/vorn.h"
#include "core/interp.h"

namespace vorn {

inline Interp* env_interp(VniEnv* env) { return static_cast<Interp*>(env->context); }
inline VmGlobals* vm_globals(VornVm* vm) { return static_cast<VmGlobals*>(vm->globals); }

// A VniEnv for the context, stored in its vni_env. Null when memory is lacking.
VniEnv* make_vni_env(Interp* in);

}  // namespace vorn
