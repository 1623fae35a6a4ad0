// Replay at start through Server::Recover over logs written record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "corvane/storage/checkpoint_manager.h"
#include "corvane/storage/snapshot.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::IDOf;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

struct Record {
  uint8_t op;
  std::string coll;
  uint32_t id = 0;  // documents only
};

// The log of `records` in file 0 of `dir`/wal, numbered from 1 unless
// `lsns` gives the numbers.
void WriteLog(const std::string& dir, const std::vector<Record>& records,
              const std::vector<uint64_t>& lsns = {}) {
  std::string bytes;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    WALEntry e;
    e.op = r.op;
    e.db_name = "db";
    e.coll_name = r.coll;
    if (r.op == wal::kOpInsert || r.op == wal::kOpDelete) e.doc_id = IDOf(r.id);
    if (r.op == wal::kOpInsert) {
      e.new_data =
          "{\"_id\":{\"$oid\":\"" + e.doc_id.Hex() + "\"},\"n\":" + std::to_string(r.id) + "}";
    }
    EncodeRecord(e, lsns.empty() ? i + 1 : lsns[i], &bytes);
  }
  std::filesystem::create_directories(dir + "/wal");
  WriteAll(WALFileName(dir + "/wal", 0), bytes);
}

// The "n" of every document of each collection, sorted, after a recovery.
std::vector<std::vector<double>> Recovered(const std::string& dir,
                                           const std::vector<std::string>& colls) {
  Server server("127.0.0.1:0", dir, "admin", "secret");
  Status recovered = server.Recover();
  EXPECT_TRUE(recovered.Ok()) << recovered.Message();
  std::vector<std::vector<double>> out;
  for (const std::string& name : colls) {
    protocol::QueryRequest request;
    request.database = "db";
    request.collection = name;
    protocol::Message message;
    message.header.op_code = protocol::kOpQuery;
    message.body = protocol::EncodeQueryRequest(request);
    // As a client reads it: the server may hold the documents in wire form.
    Result<protocol::ReplyResponse> reply = protocol::DecodeReplyResponse(
        protocol::EncodeReplyResponse(server.HandleMessage(message, 1)));
    EXPECT_TRUE(reply.Ok() && reply->error_message.empty());
    if (!reply.Ok()) continue;
    std::vector<double> ns;
    for (const std::string& text : reply->documents.value_or(std::vector<std::string>())) {
      Result<DocumentPtr> doc = ParseJSONDocument(text);
      EXPECT_TRUE(doc.Ok()) << text;
      if (doc.Ok()) ns.push_back((*doc)->Find("n")->AsDouble());
    }
    std::sort(ns.begin(), ns.end());
    out.push_back(ns);
  }
  (void)server.Shutdown();
  return out;
}

// Replay keeps the collection of the last document record for the next: a
// drop between two records of one collection, and records alternating
// between collections, must reach the collection that holds at that point.
TEST(RecoveryTest, RecordsReachTheirCollectionAcrossDropsAndAlternation) {
  TempDir dir;
  WriteLog(dir.Path(), {{wal::kOpInsert, "a", 1},
                        {wal::kOpDropCollection, "a"},
                        {wal::kOpInsert, "a", 2},
                        {wal::kOpInsert, "b", 3},
                        {wal::kOpInsert, "a", 4},
                        {wal::kOpDelete, "a", 2},
                        {wal::kOpCreateCollection, "c"},
                        {wal::kOpInsert, "b", 5},
                        {wal::kOpDropDatabase, ""},
                        {wal::kOpInsert, "b", 6},
                        {wal::kOpInsert, "a", 7}});
  EXPECT_EQ(Recovered(dir.Path(), {"a", "b", "c"}),
            (std::vector<std::vector<double>>{{7}, {6}, {}}));
}

// Records keep the data format they were written in: those from before the
// escape existed read as they always did (a {"$oid"} object is an
// identifier wherever it is), escaped ones exactly; the definition records
// too. A format no writer produced is refused, not guessed at.
TEST(RecoveryTest, EachRecordIsReadInItsOwnDataFormat) {
  TempDir dir;
  const std::string hex = "65f0000000000000000000aa";
  struct Case {
    uint8_t op;
    uint8_t format;
    uint32_t id;
    std::string data;
  };
  const std::vector<Case> cases = {
      {wal::kOpInsert, wal::kFormatPlainJSON, 1, R"({"n":1,"a":{"$oid":")" + hex + R"("}})"},
      {wal::kOpInsert, wal::kFormatRecordJSON, 2,
       R"({"n":2,"a":{"$doc":{"$oid":")" + hex + R"("}}})"},
      {wal::kOpInsert, wal::kFormatRecordJSON, 3, R"({"n":3,"a":{"$oid":")" + hex + R"("}})"},
      {wal::kOpInsert, 9, 4, R"({"n":4})"},
      {wal::kOpCreateIndex, wal::kFormatRecordJSON, 0,
       R"({"keys":{"$doc":{"$date":"2020-01-01T00:00:00Z"}},"name":"odd","unique":false})"},
  };
  std::string bytes;
  for (size_t i = 0; i < cases.size(); ++i) {
    WALEntry e;
    e.op = cases[i].op;
    e.format = cases[i].format;
    e.db_name = "db";
    e.coll_name = "a";
    if (cases[i].id != 0) e.doc_id = IDOf(cases[i].id);
    e.new_data = cases[i].data;
    EncodeRecord(e, i + 1, &bytes);
  }
  std::filesystem::create_directories(dir.Path() + "/wal");
  WriteAll(WALFileName(dir.Path() + "/wal", 0), bytes);

  Server server("127.0.0.1:0", dir.Path(), "admin", "secret");
  ASSERT_TRUE(server.Recover().Ok());
  auto count = [&](const std::string& filter) {
    protocol::QueryRequest request;
    request.database = "db";
    request.collection = "a";
    request.filter = filter;
    protocol::Message message;
    message.header.op_code = protocol::kOpQuery;
    message.body = protocol::EncodeQueryRequest(request);
    return server.HandleMessage(message, 1).n;
  };
  EXPECT_EQ(count(R"({"a":{"$oid":")" + hex + R"("}})"), 2);  // n 1 and 3
  EXPECT_EQ(count(R"({"a.$oid":")" + hex + R"("})"), 1);      // n 2
  EXPECT_EQ(count(R"({"n":4})"), 0);
  protocol::CommandRequest list;
  list.database = "db";
  list.command = "listIndexes";
  list.args = R"({"name":"a"})";
  protocol::Message message;
  message.header.op_code = protocol::kOpCommand;
  message.body = protocol::EncodeCommandRequest(list);
  protocol::ReplyResponse indexes = server.HandleMessage(message, 1);
  ASSERT_TRUE(indexes.documents.has_value());
  EXPECT_EQ((*indexes.documents)[0], R"({"indexes":["odd"]})");
  (void)server.Shutdown();
}

// Replay sizes a growing collection by how far the LSNs say the log goes; a
// last LSN far above the records the log's bytes can hold (as after a gap)
// must not size it by the LSNs alone.
TEST(RecoveryTest, AnLSNFarAheadDoesNotSizeACollectionBeyondTheLog) {
  TempDir dir;
  constexpr uint32_t kDocuments = 40000;
  std::vector<Record> records;
  std::vector<uint64_t> lsns;
  for (uint32_t i = 0; i < kDocuments; ++i) {
    records.push_back({wal::kOpInsert, "a", i});
    lsns.push_back(i + 1);
  }
  lsns.back() = uint64_t{1} << 50;
  WriteLog(dir.Path(), records, lsns);
  const std::vector<std::vector<double>> recovered = Recovered(dir.Path(), {"a"});
  ASSERT_EQ(recovered[0].size(), kDocuments);
  EXPECT_EQ(recovered[0].back(), kDocuments - 1);
}

// A data directory of a server without snapshots: the whole log, a
// checkpoint file that records an LSN, data files that were never read.
// Everything comes back, and the first checkpoint (at the clean stop)
// trims the log behind a snapshot.
TEST(RecoveryTest, ADirectoryWithoutSnapshotsIsReplayedWholeThenTrimmed) {
  TempDir dir;
  WriteLog(dir.Path(), {{wal::kOpInsert, "a", 1},
                        {wal::kOpInsert, "a", 2},
                        {wal::kOpInsert, "b", 3},
                        {wal::kOpDelete, "a", 1}});
  std::filesystem::create_directories(dir / "checkpoint");
  Checkpoint old;
  old.lsn = 4;
  WriteAll(dir / "checkpoint/checkpoint.bin", EncodeCheckpoint(old));
  std::filesystem::create_directories(dir / "data");
  WriteAll(dir / "data/db_a.dat", std::string(4096, 'x'));

  EXPECT_EQ(Recovered(dir.Path(), {"a", "b"}), (std::vector<std::vector<double>>{{2}, {3}}));
  EXPECT_TRUE(ListWALFiles(dir / "wal")->empty());
  EXPECT_EQ(ListSnapshots(dir / "snapshot")->size(), 1u);
  EXPECT_EQ(Recovered(dir.Path(), {"a", "b"}), (std::vector<std::vector<double>>{{2}, {3}}));
}

// After a snapshot at X, only the records above X are replayed onto it.
TEST(RecoveryTest, TheLogAboveTheSnapshotIsReplayedOntoIt) {
  TempDir dir;
  WriteLog(dir.Path(), {{wal::kOpInsert, "a", 1}, {wal::kOpInsert, "a", 2}});
  ASSERT_EQ(Recovered(dir.Path(), {"a"}), (std::vector<std::vector<double>>{{1, 2}}));
  const std::vector<uint64_t> snapshots = *ListSnapshots(dir / "snapshot");
  ASSERT_EQ(snapshots, std::vector<uint64_t>{2});
  // LSN 2 is in the snapshot already (replaying it would fail as a
  // duplicate and the delete at 1 would remove a live document); 3 and 4
  // are new.
  WriteLog(dir.Path(),
           {{wal::kOpDelete, "a", 1},
            {wal::kOpInsert, "a", 2},
            {wal::kOpInsert, "a", 5},
            {wal::kOpDelete, "a", 2}},
           {1, 2, 3, 4});
  EXPECT_EQ(Recovered(dir.Path(), {"a"}), (std::vector<std::vector<double>>{{1, 5}}));
}

Status RecoverOnly(const std::string& dir) {
  Server server("127.0.0.1:0", dir, "admin", "secret");
  return server.Recover();
}

// A log file missing, emptied or zeroed while later files exist refuses
// the recovery with a corruption error naming the file; a torn record at the end of the last file
// is cut and the rest recovered.
TEST(RecoveryTest, AGapInTheLogIsRefusedAndATornTailIsNot) {
  TempDir source;
  WriteLog(source.Path(), {{wal::kOpInsert, "a", 1}, {wal::kOpInsert, "a", 2}});
  const std::string log = ReadAll(WALFileName(source / "wal", 0));
  struct Case {
    const char* name;
    std::vector<std::string> files;  // contents of wal_000000, 1, ...; "-" for none
    std::string refused_file;        // empty: recovers
  };
  const std::vector<Case> cases = {
      {"missing", {log, "-", log}, "wal_000001.log"},
      {"emptied", {log, "", log}, "wal_000001.log"},
      {"zeroed", {log, std::string(log.size(), '\0'), log}, "wal_000001.log"},
      {"torn last", {log, log.substr(0, log.size() - 3)}, ""},
      {"empty last", {log, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "wal");
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (c.files[i] != "-")
        WriteAll(WALFileName(dir / "wal", static_cast<int64_t>(i)), c.files[i]);
    }
    Status recovered = RecoverOnly(dir.Path());
    if (c.refused_file.empty()) {
      EXPECT_TRUE(recovered.Ok()) << recovered.Message();
    } else {
      ASSERT_FALSE(recovered.Ok());
      EXPECT_NE(recovered.Message().find(c.refused_file), std::string::npos) << recovered.Message();
      EXPECT_TRUE(recovered.IsCorruption()) << recovered.Message();
    }
  }
}

// A damaged snapshot refuses the recovery instead of starting without it.
TEST(RecoveryTest, ADamagedSnapshotIsRefused) {
  TempDir dir;
  WriteLog(dir.Path(), {{wal::kOpInsert, "a", 1}});
  ASSERT_EQ(Recovered(dir.Path(), {"a"}), (std::vector<std::vector<double>>{{1}}));
  const std::string path = SnapshotFileName(dir / "snapshot", 1);
  std::string bytes = ReadAll(path);
  bytes[bytes.size() - 6] ^= 1;
  WriteAll(path, bytes);
  Status recovered = RecoverOnly(dir.Path());
  ASSERT_FALSE(recovered.Ok());
  EXPECT_NE(recovered.Message().find(path), std::string::npos) << recovered.Message();
  EXPECT_TRUE(recovered.IsCorruption()) << recovered.Message();
  std::filesystem::remove(path);
  recovered = RecoverOnly(dir.Path());
  ASSERT_FALSE(recovered.Ok());
  EXPECT_NE(recovered.Message().find(path), std::string::npos) << recovered.Message();
  EXPECT_TRUE(recovered.IsCorruption()) << recovered.Message();
}

}  // namespace
}  // namespace corvane
