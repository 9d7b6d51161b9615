// The native-interface function table handed to native code in every VniEnv: 35 entries
// in slot order, stdcall except call_function (slot 25, cdecl and variadic).
#pragma once

#include "../include/vorn.h"

namespace vorn {

struct Interp;

// The one table shared by every VniEnv of the process.
const VniFunctions* native_function_table();

// The context a VniEnv stands for.
inline Interp* interp_of(const VniEnv* env) { return static_cast<Interp*>(env->context); }

}  // namespace vorn
