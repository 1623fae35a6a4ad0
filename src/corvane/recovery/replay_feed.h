// ReplayFeed: the records of the write-ahead log in log order, each insert
// and update with its document already parsed.
//
// Checking records and parsing their JSON texts take most of a replay,
// while applying the results must happen one by one in log order. The feed
// cuts the log into batches of kBatchSize records and parses them on lane
// threads, a few batches ahead of its consumer: every lane reads the whole
// log (reading and checking are cheap next to parsing, and copy nothing)
// but parses and hands out only its share, batch b going to lane b % lanes. The consumer takes
// the batches lane after lane, which is log order again.
//
// One consumer calls Next. The lanes end at the end of the log, at a read
// error, or when the feed is destroyed (which waits for them).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/engine/collection.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/types/document_value.h"

namespace corvane {

class ReplayFeed {
 public:
  struct Item {
    // The record without its old data, and without its new data where
    // `data` holds it parsed.
    WALEntry entry;
    // Updates that carry data: the parsed document or the reader's error.
    // Inserts that carry data: the reader's error, else null with the
    // document in `prepared`. Null for every other record.
    Result<DocumentPtr> data = DocumentPtr();
    // An insert's document made ready for storing, on the lane: the tree
    // the parse built is let go on the thread that built it.
    std::optional<Collection::PreparedData> prepared;
  };

  // Starts reading the log in `wal_dir` from its first file on `lanes`
  // threads (at least one).
  explicit ReplayFeed(std::string wal_dir, int lanes = DefaultLanes());
  ReplayFeed(const ReplayFeed&) = delete;
  ReplayFeed& operator=(const ReplayFeed&) = delete;
  ~ReplayFeed();

  // One lane per core, at most two: the consumer needs a core of its own
  // about half of the time.
  static int DefaultLanes();

  // The next record, valid until the next call; nullptr once the log has
  // ended or could not be read further (then read_status() says why).
  Item* Next();
  // OK, or the error that stopped the reading; final once Next returned
  // nullptr.
  const Status& ReadStatus() const { return read_status_; }
  const std::string& WalDir() const { return wal_dir_; }

 private:
  using Batch = std::vector<Item>;
  static constexpr size_t kBatchSize = 256;
  static constexpr size_t kMaxQueuedBatches = 16;  // per lane

  struct Lane {
    std::deque<Batch> queue;  // this lane's next batches, in log order
    bool ended = false;       // no batch will follow those queued
    int64_t end_batch = 0;    // once ended: the number of batches in the log as read
    Status end_status;        // once ended: why
  };

  void ReadAll(size_t lane_index);
  // Queues `batch` on `lane`, waiting while its queue is full; false when
  // the feed is being destroyed.
  bool Publish(Lane& lane, Batch batch);
  void End(Lane& lane, Batch last, int64_t end_batch, Status status);

  const std::string wal_dir_;

  Mutex mu_;
  CondVar changed_;
  std::vector<Lane> lanes_;  // fixed; the fields of each Lane are guarded by mu_
  bool stopping_ GUARDED_BY(mu_) = false;

  // The consumer's side.
  Batch current_;
  size_t next_index_ = 0;
  int64_t next_batch_ = 0;
  Status read_status_;
  bool finished_ = false;

  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace corvane
