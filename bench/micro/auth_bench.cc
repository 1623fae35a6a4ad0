// The cost of one password check of a stored user (what one "auth" spends
// on hashing), and of the roles check every request pays under
// require_auth.

#include <benchmark/benchmark.h>

#include "corvane/server/password_hash.h"
#include "corvane/server/roles.h"

namespace corvane {
namespace {

void BM_VerifyPassword(benchmark::State& state) {
  const std::string stored = MakePasswordHash("a password of some length");
  for (auto _ : state) {
    Result<bool> match = VerifyPasswordHash(stored, "a password of some length");
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_AllowsPerDatabaseGrant(benchmark::State& state) {
  const std::vector<Grant> grants = {{Role::kRead, "analytics"}, {Role::kWrite, "shop"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Allows(grants, Role::kWrite, "shop"));
  }
}
BENCHMARK(BM_AllowsPerDatabaseGrant);

}  // namespace
}  // namespace corvane
