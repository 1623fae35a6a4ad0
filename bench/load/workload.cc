/*
 * Runs timed workloads against a Target and builds the documents every target loads. RunWorkload
 * opens one session per connection before the clock starts. It runs one thread per session until
 * max_ops, the deadline or a failed count check, then merges the threads' latencies into
 * throughput and percentiles. DocumentJSON and AgeOf derive each field from the document index, so
 * an index always yields the same document.
 */
#include "workload.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "corvane/base/mix64.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Picks by truncated rank: 200 samples at p 0.99 give index 197, since 0.99 × 199 = 197.01.
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

void Die(const std::string& message) {
  std::fprintf(stderr, "corvane-bench: %s\n", message.c_str());
  std::exit(1);
}

int AgeOf(int64_t i) { return static_cast<int>(Mix64(static_cast<uint64_t>(i)) % 100); }

std::string DocumentJSON(int64_t i) {
  // The index is offset before hashing, so these fields use a different hash value than AgeOf's
  // age.
  uint64_t h = Mix64(static_cast<uint64_t>(i) + 0x9e3779b97f4a7c15ull);
  char buf[512];
  // For i = 12 the tags are t5 and t1 (12 % 7 and 12 % 11). The score spans 0.00 to 9999.99, the
  // zip is five zero-padded digits, and the street number lies between 1000 and 9999.
  std::snprintf(buf, sizeof(buf),
                "{\"name\":\"user%lld\",\"age\":%d,\"city\":\"city%lld\",\"score\":%.2f,"
                "\"tags\":[\"t%lld\",\"t%lld\"],\"active\":%s,"
                "\"address\":{\"zip\":\"%05llu\",\"street\":\"%llu Long Meadow Lane\"}}",
                static_cast<long long>(i), AgeOf(i), static_cast<long long>(i % kCities),
                static_cast<double>(h % 1000000) / 100.0, static_cast<long long>(i % 7),
                static_cast<long long>(i % 11), (h & 1) ? "true" : "false",
                static_cast<unsigned long long>((h >> 8) % 100000),
                static_cast<unsigned long long>((h >> 24) % 9000 + 1000));
  return buf;
}

Measurement RunWorkload(Target& target, int conns, std::chrono::duration<double> duration,
                        int64_t max_ops, const Operation& op, const Check& check,
                        const std::string& what) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int c = 0; c < conns; ++c) sessions.push_back(target.Open());

  std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      // Each thread writes only its own latency vector, so no locking is needed. The vectors are
      // read only after every thread has joined.
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      for (int64_t seq = 0; seq < max_ops && !failed.load(std::memory_order_relaxed); ++seq) {
        Clock::time_point before = Clock::now();
        // The deadline is checked before each operation, so an operation started just before it
        // may finish after it, and seconds includes that tail.
        if (before >= deadline) break;
        int64_t count = op(*sessions[static_cast<size_t>(c)], c, seq);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        if (!check(count)) {
          std::fprintf(stderr, "corvane-bench: %s: %s: unexpected count %lld\n",
                       target.Name().c_str(), what.c_str(), static_cast<long long>(count));
          // The relaxed flag stops the other threads at their next iteration, and the process
          // exits once all of them have joined.
          failed.store(true);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed.load()) std::exit(1);

  Measurement m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const std::vector<double>& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  m.ops = static_cast<int64_t>(all.size());
  m.p50_ms = Percentile(all, 0.50);
  m.p99_ms = Percentile(all, 0.99);
  return m;
}

}  // namespace corvane::bench
