/*
 * Restores a dump directory. FindCollections picks collections from their index files, and
 * RunRestore opens the connections and hands each collection in turn to a CollectionRestore. That
 * class drops the collection if asked, then creates it over the first connection. It then streams
 * the data file: the calling thread reads lines into batches and pushes them through a bounded
 * BatchQueue to one inserter thread per connection, which checks and inserts them. The first
 * failure is kept under a mutex and stops the queue, and the indexes are created last, once every
 * document is in.
 */
#include "corvane/tools/restorer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "corvane/base/mutex.h"
#include "corvane/json/json_reader.h"
#include "corvane/tools/dump_files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

struct DumpedCollection {
  DumpCollection names;  // names and indexes
  fs::path data;         // its .jsonl file
};

bool EndsWith(std::string_view text, std::string_view suffix) {
  // True for an empty suffix; a text shorter than the suffix never matches.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IOError(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every collection of the dump the options choose, by file name.
Result<std::vector<DumpedCollection>> FindCollections(const RestoreOptions& options) {
  std::error_code ec;
  // A path that is not a directory, missing or a plain file, reads as "no dump".
  if (!fs::is_directory(options.dir, ec)) {
    return Status::NotFound(fmt::format("no dump in {}", options.dir));
  }
  std::vector<fs::path> index_files;
  for (const fs::directory_entry& db_dir : fs::directory_iterator(options.dir, ec)) {
    // Only one level of subdirectories is searched; files lying directly in the dump directory are
    // ignored.
    if (!db_dir.is_directory()) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(db_dir.path(), ec)) {
      if (EndsWith(file.path().filename().string(), kDumpIndexesSuffix)) {
        index_files.push_back(file.path());
      }
    }
  }
  if (ec) return Status::IOError(fmt::format("read {}: {}", options.dir, ec.message()));
  if (index_files.empty()) return Status::NotFound(fmt::format("no dump in {}", options.dir));
  // Sorted paths give a fixed restore order: by database directory, then by collection file name.
  std::sort(index_files.begin(), index_files.end());

  std::vector<DumpedCollection> chosen;
  for (const fs::path& path : index_files) {
    Result<std::string> text = ReadWholeFile(path);
    if (!text.Ok()) return text.GetStatus();
    Result<DumpCollection> names = DecodeDumpCollection(*text);
    if (!names.Ok()) return names.GetStatus().Wrap(path.string());
    // The choice goes by the names decoded from the file's contents, not by the encoded file
    // names, so a name holding any bytes matches exactly.
    if (options.database && names->database != *options.database) continue;
    if (options.collection && names->collection != *options.collection) continue;
    std::string data = path.string();
    // The data file is the index file's path with the suffix swapped, e.g.
    // <dir>/db/orders.indexes.json becomes <dir>/db/orders.jsonl; whether it exists is learned
    // only when it is opened.
    data.replace(data.size() - kDumpIndexesSuffix.size(), kDumpIndexesSuffix.size(),
                 kDumpDataSuffix);
    chosen.push_back({std::move(*names), data});
  }
  if (chosen.empty()) {
    std::string what = options.database ? *options.database : "";
    if (options.collection) what += "." + *options.collection;
    return Status::NotFound(fmt::format("nothing to restore for {} in {}", what, options.dir));
  }
  return chosen;
}

// The number of lines of a file, for the progress bar.
int64_t CountLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  int64_t lines = 0;
  // Goes on while a full buffer was read, or while a short last read still returned bytes; a file
  // that cannot be opened counts as zero lines.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    lines += std::count(buf.data(), buf.data() + in.gcount(), '\n');
  }
  return lines;
}

// Batches of one collection's lines on their way from the reader to the
// inserters; holds at most `capacity`, so memory stays flat.
struct Batch {
  // Line number, counted from 1, of the batch's first line, used in the message for a bad line.
  int64_t first_line = 0;
  std::vector<std::string> lines;
};

// `ready_` wakes threads waiting to pop and `room_` wakes threads waiting to push; Finish lets
// poppers drain what is left, while Stop throws it away.
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was stopped: the batch is dropped.
  bool Push(Batch batch) {
    MutexLock lock(&mu_);
    while (!stopped_ && batches_.size() >= capacity_) room_.Wait(&mu_);
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    ready_.Signal();
    return true;
  }
  // The next batch; none once the queue is finished and empty, or stopped.
  std::optional<Batch> Pop() {
    MutexLock lock(&mu_);
    while (!stopped_ && !finished_ && batches_.empty()) ready_.Wait(&mu_);
    // After Finish, queued batches are still handed out; after Stop, none are.
    if (stopped_ || batches_.empty()) return std::nullopt;
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    room_.Signal();
    return batch;
  }
  // No more batches will come.
  void Finish() {
    MutexLock lock(&mu_);
    finished_ = true;
    ready_.SignalAll();
  }
  // Drops what is queued and wakes everybody: a batch failed.
  void Stop() {
    MutexLock lock(&mu_);
    stopped_ = true;
    batches_.clear();
    ready_.SignalAll();
    room_.SignalAll();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar ready_;
  CondVar room_;
  std::deque<Batch> batches_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class CollectionRestore {
 public:
  CollectionRestore(const std::vector<std::unique_ptr<Client>>& clients, const DumpedCollection& c,
                    RestoreSummary& summary, Progress& progress)
      : clients_(clients),
        c_(c),
        db_(c.names.database),
        coll_(c.names.collection),
        summary_(summary),
        progress_(progress) {}

  // Creating the collection explicitly brings back collections with no documents; a duplicate-key
  // answer from createCollection is accepted, so the restore carries on into a collection that is
  // already there.
  Status Run(bool drop) {
    if (drop) {
      Status dropped = Command("dropCollection");
      // A collection that did not exist before the drop is not an error.
      if (!dropped.Ok() && !dropped.Is(kErrCollectionNotFound)) return dropped;
    }
    Status created = Command("createCollection");
    if (!created.Ok() && !created.Is(kErrDuplicateKey)) return created;
    CORVANE_RETURN_IF_ERROR(InsertDocuments());
    return CreateIndexes();
  }

 private:
  Status Command(const std::string& command) {
    auto args = DocumentValue::Make();
    args->Put("name", Value::String(coll_));
    // Drop, create and index creation all use the first connection, and only while no inserter
    // thread is running.
    return clients_.front()->SendCommand(db_, command, args).GetStatus();
  }

  // One reader (this thread) cuts the file into batches; one inserter per
  // connection checks and sends them, so reading, checking and the
  // server's work on several batches overlap.
  Status InsertDocuments() {
    std::ifstream in(c_.data, std::ios::binary);
    if (!in) return Status::IOError(fmt::format("cannot read {}", c_.data.string()));
    // Only this thread calls the Progress, which is not thread-safe; the inserters report through
    // the atomic sent_ instead.
    progress_.Begin(fmt::format("{}.{}", db_, coll_), CountLines(c_.data));
    // Two queued batches per connection keep each inserter busy while the reader cuts the next
    // batch.
    BatchQueue queue(2 * clients_.size());
    std::vector<std::thread> inserters;
    for (const std::unique_ptr<Client>& client : clients_) {
      // Each inserter owns one client; on failure it records the error and stops the queue, which
      // ends the other inserters and makes the reader's next Push fail.
      inserters.emplace_back([this, &queue, &client] {
        while (std::optional<Batch> batch = queue.Pop()) {
          Status sent = Send(*client, std::move(*batch));
          if (!sent.Ok()) {
            Fail(sent);
            queue.Stop();
          }
        }
      });
    }
    Batch batch;
    size_t batch_bytes = 0;
    int64_t line_no = 0;
    int64_t shown = 0;  // documents the bar shows as sent
    std::string line;
    auto flush = [&] {
      const bool queued = queue.Push(std::move(batch));
      batch = Batch{line_no + 1, {}};
      batch_bytes = 0;
      const int64_t sent = sent_.load();
      // The bar moves by the documents the inserters have confirmed since the last flush, not by
      // lines read, so it trails the reader by the queued batches.
      progress_.Advance(sent - shown);
      shown = sent;
      return queued;
    };
    batch.first_line = 1;
    bool queued = true;
    // A refused Push ends reading at once, and the last partial batch is sent only while the queue
    // still takes batches.
    while (queued && std::getline(in, line)) {
      ++line_no;
      batch_bytes += line.size();
      batch.lines.push_back(std::move(line));
      line = std::string();
      // A batch closes at 1000 lines or once its lines reach 4 MiB, newlines not counted,
      // whichever comes first; a single long line ends the batch it lands in.
      if (batch.lines.size() >= kRestoreBatchDocuments || batch_bytes >= kRestoreBatchBytes) {
        queued = flush();
      }
    }
    if (queued && !batch.lines.empty()) flush();
    // Finish lets the inserters drain the queue and return, so the joins below cannot wait
    // forever.
    queue.Finish();
    for (std::thread& t : inserters) t.join();
    // Recorded after the inserters are done, so an inserter's failure, if any, is the one
    // reported.
    if (in.bad()) Fail(Status::IOError(fmt::format("read error in {}", c_.data.string())));
    // On failure this returns without End, leaving the bar's line open and adding nothing to the
    // summary for this collection.
    if (Status failed = FirstError(); !failed.Ok()) return failed;
    progress_.Advance(sent_.load() - shown);
    progress_.End();
    summary_.documents += inserted_.load();
    // Over all batches, present is sent minus inserted: the documents the server passed over.
    const int64_t present = present_.load();
    if (present > 0) {
      summary_.present += present;
      summary_.notes.push_back(
          fmt::format("{}.{}: {} document(s) already present (same _id), not overwritten", db_,
                      coll_, GroupedNumber(present)));
    }
    return Status::OK();
  }

  // Checks every line of `batch`, then inserts them in one request.
  Status Send(Client& client, Batch batch) {
    for (size_t i = 0; i < batch.lines.size(); ++i) {
      // Every line is checked before any is sent, so a batch with a bad line never reaches the
      // server, though earlier batches may already be inserted.
      if (!ParseJSONDocument(batch.lines[i]).Ok()) {
        const std::string& line = batch.lines[i];
        // At most 60 characters of the line are shown, followed by "...".
        const std::string shown = line.size() > 60 ? line.substr(0, 60) + "..." : line;
        return Status::Corruption(fmt::format("{}:{}: not a JSON object: {}", c_.data.string(),
                                              batch.first_line + static_cast<int64_t>(i), shown));
      }
    }
    const auto count = static_cast<int64_t>(batch.lines.size());
    Result<int32_t> inserted = client.InsertTexts(db_, coll_, std::move(batch.lines));
    if (!inserted.Ok()) return inserted.GetStatus();
    inserted_ += *inserted;
    // E.g. a batch of 1000 lines with 997 inserted adds 3 to present_.
    present_ += count - *inserted;
    // Raised only when the insert succeeded, so sent_ counts confirmed batches only.
    sent_ += count;
    return Status::OK();
  }

  Status FirstError() {
    MutexLock lock(&error_mu_);
    return error_;
  }

  void Fail(const Status& status) {
    MutexLock lock(&error_mu_);
    // Only the first failure is kept; later ones are dropped.
    if (error_.Ok()) error_ = status;
  }

  Status CreateIndexes() {
    Client& client = *clients_.front();
    for (const DumpIndex& index : c_.names.indexes) {
      // Indexes are created one at a time in the index file's order, and the first error other
      // than an existing index stops the rest.
      Status created = client.CreateIndex(db_, coll_, index.name, index.keys, index.unique);
      if (created.Ok()) {
        ++summary_.indexes;
      } else if (created.IsAlreadyExists()) {
        summary_.notes.push_back(
            fmt::format("{}.{}: index {} already exists, kept as it is", db_, coll_, index.name));
      } else {
        return created.Wrap(fmt::format("index {}", index.name));
      }
    }
    return Status::OK();
  }

  // Held by reference, so a CollectionRestore must not outlive the clients, the collection or the
  // summary it was given; db_ and coll_ point into c_.
  const std::vector<std::unique_ptr<Client>>& clients_;
  const DumpedCollection& c_;
  const std::string& db_;
  const std::string& coll_;
  RestoreSummary& summary_;
  Progress& progress_;
  // Written by the inserter threads and read by the reader thread, hence atomics.
  std::atomic<int64_t> inserted_{0};
  std::atomic<int64_t> present_{0};
  std::atomic<int64_t> sent_{0};
  Mutex error_mu_;
  Status error_ GUARDED_BY(error_mu_);  // the first failure
};

}  // namespace

Result<RestoreSummary> RunRestore(const ConnectFunction& connect, const RestoreOptions& options,
                                  Progress& progress) {
  Result<std::vector<DumpedCollection>> collections = FindCollections(options);
  if (!collections.Ok()) return collections.GetStatus();
  std::vector<std::unique_ptr<Client>> clients;
  // At least one connection, even when options.connections is zero or negative; all are opened
  // before the first collection, and any failed connect ends the restore.
  for (int i = 0; i < std::max(options.connections, 1); ++i) {
    Result<std::unique_ptr<Client>> client = connect();
    if (!client.Ok()) return client.GetStatus();
    clients.push_back(std::move(*client));
  }
  RestoreSummary summary;
  std::set<std::string> databases;
  for (const DumpedCollection& c : *collections) {
    // Collections are restored one after another over the shared connections; the first failure
    // ends the restore and leaves the collections already restored in place.
    Status restored = CollectionRestore(clients, c, summary, progress).Run(options.drop);
    if (!restored.Ok()) {
      return restored.Wrap(fmt::format("{}.{}", c.names.database, c.names.collection));
    }
    ++summary.collections;
    databases.insert(c.names.database);
  }
  // The set counts each database once, however many collections it held.
  summary.databases = static_cast<int64_t>(databases.size());
  return summary;
}

}  // namespace corvane
