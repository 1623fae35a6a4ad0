#include "huge_page_heap.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane {

namespace {

constexpr char kTunablesVariable[] = "GLIBC_TUNABLES";

struct Tunable {
  std::string_view name;
  std::string_view value;
};

constexpr std::array<Tunable, 2> kHeapTunables = {{
    {"glibc.malloc.hugetlb", "1"},    // the allocator madvises huge pages
    {"glibc.malloc.arena_max", "1"},  // every thread allocates from the main arena
}};

}  // namespace

void RestartWithHugePageHeap(char** argv) {
  if (::getauxval(AT_SECURE) != 0) return;
  const char* set = std::getenv(kTunablesVariable);
  std::string tunables = set != nullptr ? set : "";
  bool added = false;
  for (const Tunable& t : kHeapTunables) {
    if (tunables.find(t.name) != std::string::npos) continue;
    if (!tunables.empty()) tunables += ':';
    tunables.append(t.name).append("=").append(t.value);
    added = true;
  }
  if (!added || ::setenv(kTunablesVariable, tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // The new start failed: run on as started. The setting left in the
  // environment does no harm.
}

}  // namespace corvane
