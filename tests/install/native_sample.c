/* A native library for deflink, built against the installed vorn.h. */
#include <vorn.h>

VniRef twice(VniEnv* env, int32_t n) { return env->functions->new_integer(env, 2 * n); }
