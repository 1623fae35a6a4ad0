// The snapshot file and its manifest: exact round trips, and damage that
// is always detected.
#include "corvane/storage/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corvane/engine/stored_form.h"
#include "corvane/storage/snapshot_format.h"
#include "random_document.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

std::string Stored(const DocumentValue& doc) {
  std::string out;
  AppendStoredForm(doc, &out);
  return out;
}

// The first four bytes hold n, least significant byte first, the last byte is 0xFF and the bytes
// between are zero. For example, 258 gives 02 01 00 ... 00 FF, so every uint32_t value of n has
// its own id.
ObjectID IDOf(uint32_t n) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[11] = 0xFF;
  return ObjectID(bytes);
}

// A collection's header with its records; each record's data is set from the matching string in
// data.
struct CollectionContents {
  SnapshotCollection info;
  std::vector<SnapshotRecord> records;
  std::vector<std::string> data;  // owns the records' bytes
};

struct Contents {
  std::vector<std::string> databases;
  std::vector<CollectionContents> collections;  // grouped by database, in order
};

// Writes each database, then its collections from contents.collections in order, each followed by
// its records. So a record always comes after its collection, and a collection after its database.
Result<SnapshotSummary> Write(const std::string& path, uint64_t lsn, const Contents& contents) {
  Result<SnapshotWriter> writer = SnapshotWriter::Create(path, lsn, 123456789);
  if (!writer.Ok()) return writer.GetStatus();
  for (const std::string& db : contents.databases) {
    CORVANE_RETURN_IF_ERROR(writer->AddDatabase(db));
    for (const CollectionContents& c : contents.collections) {
      if (c.info.database != db) continue;
      CORVANE_RETURN_IF_ERROR(writer->AddCollection(c.info));
      for (const SnapshotRecord& r : c.records) CORVANE_RETURN_IF_ERROR(writer->AddRecord(r));
    }
  }
  return writer->Finish();
}

// Everything a snapshot holds, read back; an error when any of it is
// refused.
Result<Contents> Read(const std::string& path, const std::optional<Manifest>& expected = {}) {
  // Without an expected manifest, only the file's own checks apply.
  Result<SnapshotReader> reader = SnapshotReader::Open(path, expected);
  if (!reader.Ok()) return reader.GetStatus();
  Contents out;
  for (;;) {
    Result<SnapshotReader::Item> item = reader->Next();
    // Any error from Next ends the read with that status, so a partly read file returns no
    // contents.
    if (!item.Ok()) return item.GetStatus();
    switch (item->kind) {
      case SnapshotReader::Item::Kind::kDatabase:
        out.databases.emplace_back(item->database);
        break;
      case SnapshotReader::Item::Kind::kCollection:
        out.collections.push_back(CollectionContents{*item->collection, {}, {}});
        break;
      case SnapshotReader::Item::Kind::kRecord: {
        // A record belongs to the most recent collection read.
        CollectionContents& c = out.collections.back();
        // The bytes are copied into c.data, so the returned contents own them.
        c.data.emplace_back(item->record.data);
        c.records.push_back(item->record);
        break;
      }
      case SnapshotReader::Item::Kind::kEnd:
        // Only now, with every data vector complete, is each record pointed at its copy, since
        // growing a vector can move the strings it holds.
        for (CollectionContents& c : out.collections) {
          for (size_t i = 0; i < c.records.size(); ++i) c.records[i].data = c.data[i];
        }
        return out;
    }
  }
}

// The record's data is left for the caller to set once the data vector stops growing.
void AddRecord(CollectionContents& c, SnapshotRecord r, std::string data) {
  c.data.push_back(std::move(data));
  c.records.push_back(r);
}

void ExpectSame(const Contents& want, const Contents& got) {
  EXPECT_EQ(want.databases, got.databases);
  // Sizes are asserted before indexing, so a mismatch stops the comparison instead of reading past
  // an end.
  ASSERT_EQ(want.collections.size(), got.collections.size());
  for (size_t i = 0; i < want.collections.size(); ++i) {
    const CollectionContents& w = want.collections[i];
    const CollectionContents& g = got.collections[i];
    EXPECT_EQ(w.info.database, g.info.database);
    EXPECT_EQ(w.info.name, g.info.name);
    EXPECT_EQ(w.info.capped, g.info.capped);
    EXPECT_EQ(w.info.max_documents, g.info.max_documents);
    EXPECT_EQ(w.info.max_size, g.info.max_size);
    EXPECT_EQ(w.info.records, g.info.records);
    ASSERT_EQ(w.info.indexes.size(), g.info.indexes.size());
    for (size_t k = 0; k < w.info.indexes.size(); ++k) {
      EXPECT_EQ(w.info.indexes[k].name, g.info.indexes[k].name);
      EXPECT_EQ(w.info.indexes[k].keys, g.info.indexes[k].keys);
      EXPECT_EQ(w.info.indexes[k].unique, g.info.indexes[k].unique);
    }
    ASSERT_EQ(w.records.size(), g.records.size()) << w.info.name;
    for (size_t k = 0; k < w.records.size(); ++k) {
      EXPECT_EQ(w.records[k].id, g.records[k].id);
      EXPECT_EQ(w.records[k].created_at, g.records[k].created_at);
      EXPECT_EQ(w.records[k].updated_at, g.records[k].updated_at);
      EXPECT_EQ(w.records[k].version, g.records[k].version);
      // Byte-equal stored forms: every value's kind and bits, -0.0 and NaN
      // payloads included.
      EXPECT_EQ(w.records[k].data, g.records[k].data);
    }
  }
}

// Databases and collections whose names a file name could not hold or
// would confuse, records with every kind of value, and one document of
// the largest size.
Contents Sample(bool with_large) {
  Contents c;
  // coll pushes six collections, fewer than reserved, so no reallocation invalidates abc or a_bc.
  c.collections.reserve(8);  // the references below stay valid
  // The names include the empty string, an embedded NUL, a slash, a backslash and a colon;
  // back\slash, co:lon and empty get no collections. The collections below are created in this
  // same database order, which Write and Read keep and ExpectSame compares by position.
  c.databases = {"a_b",    "a",           "",       std::string("n\0l", 3),
                 "sl/ash", "back\\slash", "co:lon", "empty"};
  auto coll = [&](std::string db, std::string name) -> CollectionContents& {
    CollectionContents cc;
    cc.info.database = std::move(db);
    cc.info.name = std::move(name);
    c.collections.push_back(std::move(cc));
    return c.collections.back();
  };
  // "a_b"+"c" and "a"+"b_c" made the same data-file name.
  CollectionContents& abc = coll("a_b", "c");
  auto keys = DocumentValue::Make();
  keys->Put("z", Value::Int32(-1));
  keys->Put("a", Value::Int32(1));
  // The two indexes have the same keys but differ in uniqueness, and the second one's name holds a
  // NUL byte.
  abc.info.indexes.push_back(SnapshotIndex{"z_-1_a_1", Stored(*keys), true});
  abc.info.indexes.push_back(SnapshotIndex{std::string("i\0x", 3), Stored(*keys), false});
  coll("a_b", "");  // a collection without records
  CollectionContents& a_bc = coll("a", "b_c");
  a_bc.info.capped = true;
  a_bc.info.max_documents = 7;
  // 1 << 20 is 1,048,576.
  a_bc.info.max_size = 1 << 20;
  // A collection named by one NUL byte, in the database whose name is empty.
  coll("", std::string("\0", 1));
  coll(std::string("n\0l", 3), "x/y\\z:w");
  coll("sl/ash", "..");

  test::RandomDocuments random(7);
  uint32_t n = 0;
  // collections[3] and [4] are the NUL-named collection and x/y\z:w. Each of the four gets 300
  // records, so n runs from 0 to 1,199, while the a_b collection with the empty name and the ..
  // collection stay empty.
  for (CollectionContents* cc : {&abc, &a_bc, &c.collections[3], &c.collections[4]}) {
    for (int i = 0; i < 300; ++i, ++n) {
      DocumentPtr doc = random.Document();
      doc->Put("_id", Value::ObjectId(IDOf(n)));
      // Negative zero and a NaN with nonzero payload bits check that doubles keep their exact
      // bits.
      doc->Put("neg_zero", Value::Double(-0.0));
      doc->Put("nan", Value::Double(std::bit_cast<double>(uint64_t{0x7FF8'0000'0000'1234})));
      doc->Put("when", Value::DateTime(-62135596800000));
      // A field name with a NUL inside it, holding binary bytes that themselves include NUL.
      doc->Put(std::string("nul\0name", 8), Value::Binary(0x80, std::string("\0\1\2", 3)));
      doc->Put("oid_shape", Value::Document(DocumentValue::Make()));
      AddRecord(*cc,
                SnapshotRecord{IDOf(n), int64_t{1} << 62, -int64_t{n}, int64_t{n} * 1000 + 1, {}},
                Stored(*doc));
    }
  }
  if (with_large) {
    // One document at the size limit: a records block of its own.
    auto big = DocumentValue::Make();
    // (16 << 20) - 64 is 16,777,152 bytes of blob.
    big->Put("blob", Value::Binary(0, std::string((16 << 20) - 64, 'b')));
    AddRecord(abc, SnapshotRecord{IDOf(n++), 1, 2, 3, {}}, Stored(*big));
    // An empty document right after the large one checks that records continue past its block.
    AddRecord(abc, SnapshotRecord{IDOf(n++), 4, 5, 6, {}}, Stored(*DocumentValue::Make()));
  }
  for (CollectionContents& cc : c.collections) {
    for (size_t i = 0; i < cc.records.size(); ++i) cc.records[i].data = cc.data[i];
    // records is set to the count actually added: 302 for abc with the large pair, 300 for the
    // other filled collections and 0 for the empty ones.
    cc.info.records = cc.records.size();
  }
  return c;
}

TEST(SnapshotTest, RoundTripsEveryNameValueAndRecordFieldExactly) {
  TempDir dir;
  const Contents want = Sample(/*with_large=*/true);
  const std::string path = SnapshotFileName(dir.Path(), 42);
  Result<SnapshotSummary> written = Write(path, 42, want);
  ASSERT_TRUE(written.Ok()) << written.GetStatus().Message();
  EXPECT_EQ(written->lsn, 42u);
  EXPECT_EQ(written->databases, want.databases.size());
  EXPECT_EQ(written->collections, want.collections.size());
  // The summary's file size matches the bytes on disk.
  EXPECT_EQ(written->file_size, std::filesystem::file_size(path));

  const Manifest manifest{written->lsn, written->file_size, written->footer_crc};
  // Reading with the manifest also checks the LSN, the size and the footer.
  Result<Contents> got = Read(path, manifest);
  ASSERT_TRUE(got.Ok()) << got.GetStatus().Message();
  ExpectSame(want, *got);
}

TEST(SnapshotTest, AnEmptyStateRoundTrips) {
  TempDir dir;
  const std::string path = SnapshotFileName(dir.Path(), 0);
  // A state with no databases at LSN 0 still makes a readable file, read here without a manifest.
  ASSERT_TRUE(Write(path, 0, Contents{}).Ok());
  Result<Contents> got = Read(path);
  ASSERT_TRUE(got.Ok()) << got.GetStatus().Message();
  EXPECT_TRUE(got->databases.empty());
}

// Every single flipped byte and every cut is refused, with the file named:
// a damaged snapshot is never taken for a smaller valid one.
TEST(SnapshotTest, EveryFlippedByteAndEveryCutIsRefused) {
  TempDir dir;
  // One database and one collection with an index and three records keep the file small enough to
  // try every offset.
  Contents small;
  small.databases = {"db"};
  CollectionContents c;
  c.info.database = "db";
  c.info.name = "c";
  auto keys = DocumentValue::Make();
  keys->Put("k", Value::Int32(1));
  c.info.indexes.push_back(SnapshotIndex{"k_1", Stored(*keys), false});
  for (uint32_t i = 0; i < 3; ++i) {
    auto doc = DocumentValue::Make();
    doc->Put("_id", Value::ObjectId(IDOf(i)));
    doc->Put("k", Value::Double(-0.0));
    AddRecord(c, SnapshotRecord{IDOf(i), 1, 2, 3, {}}, Stored(*doc));
  }
  for (size_t i = 0; i < c.records.size(); ++i) c.records[i].data = c.data[i];
  c.info.records = c.records.size();
  small.collections.push_back(c);

  const std::string path = SnapshotFileName(dir.Path(), 9);
  ASSERT_TRUE(Write(path, 9, small).Ok());
  const std::string good = ReadAll(path);
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // Each pass flips the lowest bit of one byte and takes every other byte from good.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    WriteAll(path, bad);
    Result<Contents> got = Read(path);
    ASSERT_FALSE(got.Ok()) << "flipped byte " << at << " went unnoticed";
    EXPECT_NE(got.GetStatus().Message().find(path), std::string::npos) << got.GetStatus().Message();
  }
  // Every proper prefix, the empty file included, is refused.
  for (size_t length = 0; length < good.size(); ++length) {
    WriteAll(path, good.substr(0, length));
    ASSERT_FALSE(Read(path).Ok()) << "cut at " << length << " went unnoticed";
  }
  // One extra byte at the end is refused too.
  WriteAll(path, good + std::string(1, '\0'));
  EXPECT_FALSE(Read(path).Ok());
  // The intact file reads again, so the failures above came from the damage.
  WriteAll(path, good);
  EXPECT_TRUE(Read(path).Ok());
}

// A valid snapshot is still refused when it is not the one the manifest
// names.
TEST(SnapshotTest, TheManifestPinsSizeLSNAndFooter) {
  TempDir dir;
  const std::string path = SnapshotFileName(dir.Path(), 5);
  Result<SnapshotSummary> written = Write(path, 5, Sample(false));
  ASSERT_TRUE(written.Ok());
  const Manifest right{5, written->file_size, written->footer_crc};
  EXPECT_TRUE(Read(path, right).Ok());
  // Each wrong manifest differs from the right one in a single field: LSN + 1, size + 1, or one
  // flipped checksum bit.
  for (Manifest wrong : {Manifest{6, right.file_size, right.footer_crc},
                         Manifest{5, right.file_size + 1, right.footer_crc},
                         Manifest{5, right.file_size, right.footer_crc ^ 1}}) {
    EXPECT_FALSE(Read(path, wrong).Ok());
  }
}

TEST(SnapshotTest, ManifestIsReplacedWholeAndDamageIsReported) {
  TempDir dir;
  // An absent manifest is not an error: the result is Ok and holds no value.
  Result<std::optional<Manifest>> none = ReadManifest(dir.Path());
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(InstallManifest(dir.Path(), Manifest{7, 100, 0xABCD}).Ok());
  // The second install replaces the first, and the temporary file is gone afterward.
  ASSERT_TRUE(InstallManifest(dir.Path(), Manifest{9, 200, 0x1234}).Ok());
  Result<std::optional<Manifest>> current = ReadManifest(dir.Path());
  ASSERT_TRUE(current.Ok() && current->has_value());
  EXPECT_EQ((*current)->lsn, 9u);
  EXPECT_EQ((*current)->file_size, 200u);
  EXPECT_EQ((*current)->footer_crc, 0x1234u);
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(kManifestTempName)));

  const std::string path = dir / std::string(kManifestName);
  const std::string good = ReadAll(path);
  // Flipping bit 0x40 of any byte is refused, with the manifest path in the message.
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    WriteAll(path, bad);
    Result<std::optional<Manifest>> read = ReadManifest(dir.Path());
    ASSERT_FALSE(read.Ok()) << at;
    EXPECT_NE(read.GetStatus().Message().find(path), std::string::npos);
  }
  // An empty manifest file counts as damage, not as absence.
  WriteAll(path, "");
  EXPECT_FALSE(ReadManifest(dir.Path()).Ok());
}

TEST(SnapshotTest, ListsOnlySnapshotFiles) {
  TempDir dir;
  // These files are named by SnapshotFileName for LSNs 30, 4 and 1,000,000; the hand-named
  // snapshot-12.snap and CURRENT are not listed.
  for (uint64_t lsn : {30u, 4u, 1000000u}) WriteAll(SnapshotFileName(dir.Path(), lsn), "");
  WriteAll(dir / "snapshot-12.snap", "");
  WriteAll(dir / "CURRENT", "");
  Result<std::vector<uint64_t>> lsns = ListSnapshots(dir.Path());
  ASSERT_TRUE(lsns.Ok());
  // The LSNs come back in numeric order, 4, 30, 1,000,000, not in the text order of their digits.
  EXPECT_EQ(*lsns, (std::vector<uint64_t>{4, 30, 1000000}));
}

TEST(StoredFormCheckTest, AcceptsWhatIsWrittenAndRefusesDamage) {
  test::RandomDocuments random(11);
  for (int i = 0; i < 200; ++i) {
    const std::string good = Stored(*random.Document());
    ASSERT_TRUE(IsValidStoredForm(good));
    // Every proper prefix of a valid stored form is refused, and so is one extra byte.
    for (size_t cut = 0; cut < good.size(); ++cut) {
      EXPECT_FALSE(IsValidStoredForm(good.substr(0, cut))) << i << " cut at " << cut;
    }
    EXPECT_FALSE(IsValidStoredForm(good + "x"));
  }
  auto doc = DocumentValue::Make();
  // Two fields, a and b, so the damage below can fall on a kind byte, on the last value or on the
  // order of the names.
  doc->Put("a", Value::Int32(1));
  doc->Put("b", Value::Boolean(true));
  std::string bad = Stored(*doc);
  bad[1] = 0x7F;  // an unknown kind
  EXPECT_FALSE(IsValidStoredForm(bad));
  bad = Stored(*doc);
  bad.back() = 2;  // a boolean that is neither 0 nor 1
  EXPECT_FALSE(IsValidStoredForm(bad));
  // Names out of order.
  std::string swapped = Stored(*doc);
  std::swap(swapped[3], swapped[10]);
  EXPECT_FALSE(IsValidStoredForm(swapped));
}

}  // namespace
}  // namespace corvane
