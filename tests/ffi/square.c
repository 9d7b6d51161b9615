/* square.c: gcc -shared -fPIC $(pkg-config --cflags vorn) square.c -o libsquare.so */
#include "vorn.h"

VNI_EXPORT VniRef VNI_CDECL square(VniEnv* env, int32_t x) {
  return env->functions->new_integer(env, x * x);
}
