// The per-type operations the collector dispatches by heap tag: the size of a block,
// the references it holds, and what must happen when it is reclaimed.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;

// Size of the block in words (a multiple of 3).
uint32_t size_in_words(const void* block);
// Marks every heap block the given block references (through mark_block/mark_value).
void mark_children(Interp* collector, const void* block);
// Releases what an unreachable block owns outside the heap. Never signals and never
// allocates: there is nobody to report a failure to inside the allocator. Returns
// false when the block must be kept after all: an interned string or symbol that a
// table lookup made live again between the sweep's mark test and its unlinking.
bool finalize_record(Interp* in, void* block);

}  // namespace vorn
