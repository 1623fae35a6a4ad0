/*
 * Counts each observation into the first bucket whose bound is not below it, using relaxed atomic
 * counters, and turns the per-bucket counts into running totals when a snapshot is taken.
 */
#include "corvane/base/histogram.h"

#include <algorithm>

namespace corvane {

Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds_.size()]) {
  for (size_t i = 0; i < bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // lower_bound picks the first bound that is >= value, which needs ascending bounds: with bounds
  // {1, 5}, a value of 5 counts in the second bucket and 6 counts in none, only in count and sum.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  if (bucket != bounds_.end()) {
    buckets_[bucket - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot snapshot;
  snapshot.bounds = bounds_;
  snapshot.cumulative.reserve(bounds_.size());
  uint64_t running = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = count_.load(std::memory_order_relaxed);
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  // Read after the buckets, the count may include observations they miss;
  // keep the +Inf bucket no smaller than the last bound's.
  snapshot.count = std::max(snapshot.count, running);
  return snapshot;
}

}  // namespace corvane
