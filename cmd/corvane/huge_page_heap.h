// Huge pages for the allocator's heap.
//
// The server keeps every document on the heap. Where the kernel hands out
// transparent huge pages only to memory that asks for them, glibc's
// allocator asks only when its "glibc.malloc.hugetlb" tunable is set when
// the process starts, and then only for its main arena: memory of the
// per-thread arenas keeps 4 KiB pages. With those, a restart spends much of
// its time in page faults (1,000,000 documents fault in ~85,000 pages, and
// a fault is expensive on virtual machines). So the server asks for huge
// pages and keeps all threads on the main arena; each thread's allocation
// cache takes most of the traffic off the arena's lock.
#pragma once

namespace corvane {

// Starts this program again, with the same arguments and descriptors, with
// the two tunables added to GLIBC_TUNABLES, unless both are set there
// already (by an earlier start, or by whoever started the server: their
// values are kept) or the process runs with elevated rights (where glibc
// ignores tunables). Returns only when nothing was done or the new start
// failed; the caller then goes on as it is. Call it first thing in main,
// before any thread starts or any file opens.
void RestartWithHugePageHeap(char** argv);

}  // namespace corvane
