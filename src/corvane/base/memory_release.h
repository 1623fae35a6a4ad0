// How the server keeps the allocator from holding on to freed memory.
//
// The C library's allocator keeps freed memory for reuse, in an arena per
// thread, and its thresholds for mapping and trimming rise as large blocks
// come and go: one large request can leave every thread that served one
// holding its peak, long after the request ended. TuneAllocator fixes the
// thresholds, so that every block of kMapThreshold bytes or more is mapped
// on its own and unmapped when freed; ReleaseFreeMemory hands the free
// memory of every arena back to the system.
#pragma once

#include <cstddef>

namespace corvane {

// Above the reply buffers of ordinary queries: at 1 MiB every reply of a
// few MB was mapped and unmapped, its pages faulted in again on each
// request (an unindexed query with a 2 MB reply ran 35% slower). What
// large requests leave behind is handed back by ReleaseFreeMemory.
inline constexpr size_t kMapThreshold = size_t{4} << 20;

// Call once at start, before other threads exist.
void TuneAllocator();

// Call after work that allocated much and freed it; takes each arena's
// lock in turn, so not after every small request.
void ReleaseFreeMemory();

}  // namespace corvane
