// Histogram: counts observations into fixed buckets, lock-free.
//
// The bucket bounds are fixed at construction (ascending upper bounds); an
// observation above the last bound counts only in the total. Observe is one
// relaxed atomic addition per bucket touched plus the count and the sum, so
// concurrent observers never wait for each other. A Snapshot reads the
// counters one by one and may mix values from slightly different moments.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace corvane {

struct HistogramSnapshot {
  std::vector<double> bounds;        // ascending upper bounds
  std::vector<uint64_t> cumulative;  // observations <= bounds[i]
  uint64_t count = 0;
  double sum = 0;
};

class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  HistogramSnapshot Snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

}  // namespace corvane
