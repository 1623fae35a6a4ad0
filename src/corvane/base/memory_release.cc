#include "corvane/base/memory_release.h"

#include <malloc.h>

namespace corvane {

void TuneAllocator() {
  // Setting either threshold also stops both from rising by themselves.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMapThreshold));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace corvane
