#include "corvane/recovery/replay_feed.h"

#include <algorithm>

#include "corvane/storage/log_json.h"
#include "corvane/storage/wal_reader.h"

namespace corvane {
namespace {

bool CarriesDocument(const WALRecordView& record) {
  return (record.op == wal::kOpInsert || record.op == wal::kOpUpdate) && !record.new_data.empty();
}

// The item of `record`: replay never reads the old data, and reads a
// document record's new data only as the parsed document (an insert's as
// the prepared one).
ReplayFeed::Item ItemOf(const WALRecordView& record) {
  ReplayFeed::Item item;
  WALRecordView kept = record;
  kept.old_data = {};
  if (CarriesDocument(record)) {
    item.data = LogJSONToDocValue(record.new_data, record.format);
    if (record.op == wal::kOpInsert && item.data.Ok() && *item.data != nullptr) {
      item.prepared = Collection::PreparedData::Of(**item.data);
      item.data = DocumentPtr();
    }
    kept.new_data = {};
  }
  item.entry = kept.ToEntry();
  return item;
}

}  // namespace

int ReplayFeed::DefaultLanes() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
}

ReplayFeed::ReplayFeed(std::string wal_dir, int lanes)
    : wal_dir_(std::move(wal_dir)), lanes_(static_cast<size_t>(std::max(lanes, 1))) {
  for (size_t i = 0; i < lanes_.size(); ++i) threads_.emplace_back([this, i] { ReadAll(i); });
}

ReplayFeed::~ReplayFeed() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  changed_.SignalAll();
  for (std::thread& thread : threads_) thread.join();
}

void ReplayFeed::ReadAll(size_t lane_index) {
  Lane& lane = lanes_[lane_index];
  WALReader reader(wal_dir_);
  Batch batch;  // this lane's batch; stays empty while another lane's is read
  batch.reserve(kBatchSize);
  size_t in_batch = 0;  // records of the current batch read so far
  int64_t batch_number = 0;
  Status status;
  while (true) {
    Result<std::optional<WALRecordView>> next = reader.NextView();
    if (!next.Ok()) {
      status = next.GetStatus();
      break;
    }
    if (!next->has_value()) break;
    if (static_cast<size_t>(batch_number) % lanes_.size() == lane_index) {
      batch.push_back(ItemOf(**next));
    }
    if (++in_batch < kBatchSize) continue;
    if (!batch.empty()) {
      if (!Publish(lane, std::move(batch))) return;
      batch = Batch();
      batch.reserve(kBatchSize);
    }
    in_batch = 0;
    ++batch_number;
  }
  End(lane, std::move(batch), in_batch > 0 ? batch_number + 1 : batch_number, std::move(status));
}

bool ReplayFeed::Publish(Lane& lane, Batch batch) {
  MutexLock lock(&mu_);
  while (!stopping_ && lane.queue.size() >= kMaxQueuedBatches) changed_.Wait(&mu_);
  if (stopping_) return false;
  lane.queue.push_back(std::move(batch));
  changed_.SignalAll();
  return true;
}

void ReplayFeed::End(Lane& lane, Batch last, int64_t end_batch, Status status) {
  MutexLock lock(&mu_);
  // Together with the end, so that the consumer never takes the last batch
  // without seeing where the log ended for this lane.
  if (!last.empty()) lane.queue.push_back(std::move(last));
  lane.ended = true;
  lane.end_batch = end_batch;
  lane.end_status = std::move(status);
  changed_.SignalAll();
}

ReplayFeed::Item* ReplayFeed::Next() {
  if (next_index_ < current_.size()) return &current_[next_index_++];
  if (finished_) return nullptr;
  {
    MutexLock lock(&mu_);
    Lane& owner = lanes_[static_cast<size_t>(next_batch_) % lanes_.size()];
    while (!owner.ended && owner.queue.empty()) changed_.Wait(&mu_);
    // The log ends where the first lane to stop found its end: a lane that
    // met a read error stops there even if another read further.
    const Lane* first_end = nullptr;
    for (const Lane& lane : lanes_) {
      if (!lane.ended || lane.end_batch > next_batch_) continue;
      if (first_end == nullptr || lane.end_batch < first_end->end_batch ||
          (lane.end_batch == first_end->end_batch && !lane.end_status.Ok())) {
        first_end = &lane;
      }
    }
    if (first_end == nullptr && owner.queue.empty()) first_end = &owner;
    if (first_end != nullptr) {
      read_status_ = first_end->end_status;
      finished_ = true;
      current_.clear();
      return nullptr;
    }
    current_ = std::move(owner.queue.front());
    owner.queue.pop_front();
    changed_.SignalAll();
  }
  ++next_batch_;
  next_index_ = 1;
  return &current_[0];
}

}  // namespace corvane
