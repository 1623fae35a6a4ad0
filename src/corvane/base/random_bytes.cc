#include "corvane/base/random_bytes.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

// getrandom(2) fills up to 256 bytes in one call that signals cannot cut short.
constexpr size_t kPoolBytes = 256;

struct Pool {
  uint8_t bytes[kPoolBytes];
  size_t next = kPoolBytes;  // the first byte not yet handed out
};

thread_local Pool pool;

void DropPool() { pool.next = kPoolBytes; }

// Fills the whole pool; false when the source cannot be read.
bool Refill(Pool& p) {
  size_t filled = 0;
  while (filled < kPoolBytes) {
    const ssize_t n = ::getrandom(p.bytes + filled, kPoolBytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  p.next = 0;
  return true;
}

}  // namespace

void FillRandom(uint8_t* out, size_t n) {
  static const bool kForkSafe = ::pthread_atfork(nullptr, nullptr, DropPool) == 0;
  (void)kForkSafe;
  Pool& p = pool;
  while (n > 0) {
    if (p.next == kPoolBytes && !Refill(p)) {
      // Without getrandom(2) (an old kernel, a filter), the library's
      // generator, which draws from the same source, supplies the rest.
      RAND_bytes(out, static_cast<int>(n));
      return;
    }
    const size_t take = std::min(n, kPoolBytes - p.next);
    std::memcpy(out, p.bytes + p.next, take);
    p.next += take;
    out += take;
    n -= take;
  }
}

}  // namespace corvane
