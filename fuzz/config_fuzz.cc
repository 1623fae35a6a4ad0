// Configuration loading over arbitrary file contents.
//
// The file lives in memory (memfd) and is loaded through its /proc path.
// A configuration that loads must survive Save and Load unchanged, apart
// from require_auth, which Save does not write.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/config/config.h"
#include "fuzz_check.h"

using namespace corvane;

namespace {

// Save writes "key = value" lines; values near the line limit may not fit
// once the separator is added, so the round trip is checked below that.
constexpr size_t kRoundTripValueLimit = kMaxConfigLine - 64;

int MemoryFile() {
  static const int kFd = memfd_create("corvane-config-fuzz", 0);
  return kFd;
}

bool WriteWhole(int fd, const uint8_t* data, size_t size) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Fits(const Config& c) {
  for (const std::string* s : {&c.server.listen_addr, &c.storage.data_dir, &c.storage.wal_dir,
                               &c.auth.default_user, &c.auth.default_pass}) {
    if (s->size() > kRoundTripValueLimit) return false;
  }
  return true;
}

bool SameSaved(const Config& a, const Config& b) {
  return a.server.listen_addr == b.server.listen_addr && a.server.max_conns == b.server.max_conns &&
         a.storage.data_dir == b.storage.data_dir && a.storage.wal_dir == b.storage.wal_dir &&
         a.monitor.enable == b.monitor.enable && a.auth.default_user == b.auth.default_user &&
         a.auth.default_pass == b.auth.default_pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFile();
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(WriteWhole(fd, data, size), "write the memory file");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Result<Config> config = Config::Load(path);
  if (!config.Ok() || !Fits(*config)) return 0;

  FUZZ_CHECK(config->Save(path).Ok(), "save");
  Result<Config> again = Config::Load(path);
  FUZZ_CHECK(again.Ok(), again.GetStatus().Message().c_str());
  FUZZ_CHECK(SameSaved(*config, *again), "changed by Save and Load");
  return 0;
}
