// (apropos text) of package system and the name completion of the terminal loop: the
// names visible in a package, with what each names.
#pragma once

#include <cstdint>

namespace vorn {

struct Interp;
struct Package;

// Binds system:apropos (public): a native procedure of the library taking one string.
// May allocate.
[[nodiscard]] int bind_apropos(Interp* in, Package* system);

// The names visible in p (its own and the public ones of the packages it uses) that
// start with prefix, ignoring ASCII case, sorted: a malloc'd, null-terminated array of
// malloc'd strings, or null when memory is lacking. Allocates nothing in the heap; walks
// the bind tables under the binding lock.
char** visible_names_with_prefix(Interp* in, Package* p, const char* prefix);

}  // namespace vorn
