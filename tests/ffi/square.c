/* square.c: a native procedure for Lisp code to link with deflink. */
#include "vorn.h"

VNI_EXPORT VniRef VNI_CDECL square(VniEnv* env, int32_t x) {
  return env->functions->new_integer(env, x * x);
}
