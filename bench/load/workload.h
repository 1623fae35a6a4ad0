// The workloads of the load tool, independent of the database they run on.
//
// A Target is one database under test; it loads the data set and opens
// Sessions, one per client connection. Each Session call is one request
// and returns the number of documents it saw or changed, which the driver
// checks, so that both databases are seen to do the same work.
//
// The data set: documents of about 200 bytes, numbered from 0, made by
// DocumentJSON(i) (name "user<i>", age 0..99, city "city<i % 50>", a
// double score, two tags, a flag and a nested address). The read
// workloads run on Collection "docs" with N documents and indexes on name
// and age; inserts go to "docs_insert" (same indexes), so that reads see
// the same N documents in every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::bench {

// The JSON text of document `i` (no "_id").
std::string DocumentJSON(int64_t i);
// The age of document `i`.
int AgeOf(int64_t i);
inline constexpr int kCities = 50;

class Session {
 public:
  virtual ~Session() = default;
  // Inserts document `i` into docs_insert, durably. Returns 1.
  virtual int64_t Insert(int64_t i) = 0;
  // Documents with name "user<i>".
  virtual int64_t FindName(int64_t i) = 0;
  // Documents with age in [a, a+5], sorted by age, at most 10 returned.
  virtual int64_t AgeRange(int a) = 0;
  // Every document with city "city<c>" (no index on city).
  virtual int64_t FindCity(int c) = 0;
  // Groups all documents by city with a sum of score and an average of age;
  // returns the number of groups.
  virtual int64_t GroupByCity() = 0;
  // Sets score on the document with name "user<i>"; returns the count changed.
  virtual int64_t SetScore(int64_t i, double score) = 0;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Name() const = 0;
  // Creates docs (with `docs` documents) and an empty docs_insert, both with
  // the name and age indexes.
  virtual void Load(int64_t docs) = 0;
  virtual std::unique_ptr<Session> Open() = 0;
};

// What one workload measured.
struct Measurement {
  int64_t ops = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double OpsPerSecond() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// One request of a workload: `worker` is the connection's number, `seq` the
// request's number on that connection. Returns the Session's count.
using Operation = std::function<int64_t(Session& session, int worker, int64_t seq)>;
// Checks a request's count; false stops the tool with `what` in the message.
using Check = std::function<bool(int64_t count)>;

// Opens `conns` sessions and runs `op` on each, back to back, until
// `duration` has passed or `max_ops` requests per connection were made.
Measurement RunWorkload(Target& target, int conns, std::chrono::duration<double> duration,
                        int64_t max_ops, const Operation& op, const Check& check,
                        const std::string& what);

[[noreturn]] void Die(const std::string& message);

}  // namespace corvane::bench
