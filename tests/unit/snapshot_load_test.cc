// Loading a snapshot into a registry: every record back in its collection,
// with its index, and damage anywhere refusing the whole load.
#include "corvane/recovery/snapshot_load.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/engine/stored_form.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::IDOf;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Two collections of 7,000 records each: many batches, on every lane.
Manifest WriteSample(const std::string& path) {
  // The snapshot is written for LSN 77, which the manifest returned below repeats.
  Result<SnapshotWriter> writer = SnapshotWriter::Create(path, 77, 0);
  EXPECT_TRUE(writer.Ok());
  EXPECT_TRUE(writer->AddDatabase("db").Ok());
  auto keys = DocumentValue::Make();
  keys->Put("n", Value::Int32(1));
  std::string stored_keys;
  // The index keys {n: 1} in stored form, shared by the unique n_1 index of both collections.
  AppendStoredForm(*keys, &stored_keys);
  // n runs across both collections, so the records of b start at 7,000 and every id and field
  // value is distinct.
  uint32_t n = 0;
  for (const char* name : {"a", "b"}) {
    SnapshotCollection c;
    c.database = "db";
    c.name = name;
    c.records = 7000;
    c.indexes.push_back(SnapshotIndex{"n_1", stored_keys, true});
    EXPECT_TRUE(writer->AddCollection(c).Ok());
    for (int i = 0; i < 7000; ++i, ++n) {
      auto doc = DocumentValue::Make();
      doc->Put("_id", Value::ObjectId(IDOf(n)));
      doc->Put("n", Value::Int64(n));
      std::string data;
      AppendStoredForm(*doc, &data);
      // Creation time, update time and version are n, n + 1 and n + 2, the values the load test
      // checks.
      EXPECT_TRUE(writer->AddRecord(SnapshotRecord{IDOf(n), n, n + 1, n + 2, data}).Ok());
    }
  }
  Result<SnapshotSummary> summary = writer->Finish();
  EXPECT_TRUE(summary.Ok());
  // The manifest pins the LSN, the file size and the footer checksum taken from the writer's
  // summary.
  return Manifest{77, summary->file_size, summary->footer_crc};
}

TEST(SnapshotLoadTest, EveryRecordComesBackWithItsFieldsAndIndex) {
  TempDir dir;
  const std::string path = SnapshotFileName(dir.Path(), 77);
  const Manifest manifest = WriteSample(path);
  Result<LoadedSnapshot> loaded = LoadSnapshot(path, manifest);
  ASSERT_TRUE(loaded.Ok()) << loaded.GetStatus().Message();
  EXPECT_EQ(loaded->lsn, 77u);
  EXPECT_EQ(loaded->collections, 2u);
  EXPECT_EQ(loaded->documents, 14000u);
  const std::shared_ptr<Database>& db = loaded->databases.at("db");
  uint32_t n = 0;
  for (const char* name : {"a", "b"}) {
    std::shared_ptr<Collection> coll = *db->GetCollection(name);
    EXPECT_EQ(coll->ListIndexes(), std::vector<std::string>{"n_1"});
    const Collection::Records records = coll->CopyRecords();
    ASSERT_EQ(records.Size(), 7000u);
    // Records must come back in file order, with n continuing from a into b.
    for (const Collection::StoredRecord& r : records) {
      ASSERT_EQ(r.id, IDOf(n)) << "out of file order";
      EXPECT_EQ(r.created_at, n);
      EXPECT_EQ(r.updated_at, n + 1);
      EXPECT_EQ(r.version, n + 2);
      ++n;
    }
    // The unique index holds: the same value again is refused.
    auto dup = DocumentValue::Make();
    // n - 1 is the n of the collection's last record: 6,999 for a and 13,999 for b.
    dup->Put("n", Value::Int64(n - 1));
    EXPECT_FALSE(coll->InsertDocument(NewDocument(dup)).Ok());
  }
}

TEST(SnapshotLoadTest, DamageAnywhereRefusesTheWholeLoad) {
  TempDir dir;
  const std::string path = SnapshotFileName(dir.Path(), 77);
  const Manifest manifest = WriteSample(path);
  const std::string good = ReadAll(path);
  // The offsets spread from near the start to 10 bytes before the end, and each one has a single
  // bit flipped.
  for (size_t at : {size_t{20}, good.size() / 3, good.size() / 2, good.size() - 10}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    WriteAll(path, bad);
    Result<LoadedSnapshot> loaded = LoadSnapshot(path, manifest);
    ASSERT_FALSE(loaded.Ok()) << "damage at " << at;
    // The error names the snapshot file.
    EXPECT_NE(loaded.GetStatus().Message().find(path), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
