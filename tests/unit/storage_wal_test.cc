#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/storage/checksum.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"
#include "corvane/storage/wal_reader.h"
#include "corvane/storage/wal_writer.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::LSNs;
using test::ReadAll;
using test::ReadLog;
using test::TempDir;
using test::WriteAll;

ObjectID IDFrom(uint8_t first) {
  std::array<uint8_t, 12> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return ObjectID(bytes);
}

WALEntry Entry(uint8_t op, std::string db, std::string coll, std::string old_data,
               std::string new_data, int64_t ts = 0) {
  WALEntry e;
  e.op = op;
  e.db_name = std::move(db);
  e.coll_name = std::move(coll);
  e.doc_id = IDFrom(op);
  e.old_data = std::move(old_data);
  e.new_data = std::move(new_data);
  e.timestamp = ts;
  return e;
}

// A record of exactly `size` bytes (at least 58).
WALEntry EntryOfSize(size_t size) {
  return Entry(wal::kOpInsert, "d", "c", "", std::string(size - kWALRecordOverhead - 2, 'x'));
}

std::unique_ptr<WALWriter> OpenWriter(const std::string& dir, WALWriterOptions options = {}) {
  Result<std::unique_ptr<WALWriter>> writer = NewWALWriter(dir, options);
  EXPECT_TRUE(writer.Ok()) << writer.GetStatus().Message();
  return writer.Ok() ? std::move(*writer) : nullptr;
}

// The LSNs of the records in file `number`, which must end in free room.
std::vector<uint64_t> FileLSNs(const std::string& dir, int64_t number) {
  const std::string data = ReadAll(WALFileName(dir, number));
  std::vector<uint64_t> lsns;
  size_t pos = 0;
  size_t size = 0;
  while (auto entry = DecodeRecord(std::string_view(data).substr(pos), &size)) {
    lsns.push_back(entry->lsn);
    pos += size;
  }
  EXPECT_TRUE(IsFreeTail(std::string_view(data).substr(pos))) << "file " << number;
  return lsns;
}

TEST(WALRecordTest, InsertRecordLayoutByteForByte) {
  WALEntry e = Entry(wal::kOpInsert, "shop", "users", "", "0123456789", 0x1122334455667788);
  std::string rec;
  EncodeRecord(e, 7, &rec);
  ASSERT_EQ(rec.size(), 75u);
  const std::string head(
      "\x43\x00\x00\x00\x01\x04\x00\x05\x00\x00\x00\x00\x00\x0a\x00\x00\x00"
      "\x00\x00\x00",
      20);
  EXPECT_EQ(rec.substr(0, 20), head);
  EXPECT_EQ(rec.substr(20, 9), "shopusers");
  EXPECT_EQ(rec.substr(29, 12),
            std::string(reinterpret_cast<const char*>(e.doc_id.Bytes().data()), 12));
  EXPECT_EQ(rec.substr(41, 10), "0123456789");
  EXPECT_EQ(rec.substr(51, 8), std::string("\x07\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(rec.substr(59, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(rec.substr(67, 4), std::string(4, '\0'));
  const uint32_t crc = Crc32(std::string_view(rec).substr(4, 67));
  EXPECT_EQ(rec.substr(71, 4),
            std::string({static_cast<char>(crc), static_cast<char>(crc >> 8),
                         static_cast<char>(crc >> 16), static_cast<char>(crc >> 24)}));
}

TEST(WALRecordTest, ChecksumIsTheCommonCrc32) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  // The folding path agrees with zlib at every length and alignment around
  // its 64- and 16-byte steps, and on a large input.
  std::string bytes(1 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size <= 300; ++size) {
      const std::string_view input = std::string_view(bytes).substr(offset, size);
      ASSERT_EQ(Crc32(input), Crc32Portable(input)) << offset << "+" << size;
    }
  }
  EXPECT_EQ(Crc32(std::string_view(bytes).substr(3)),
            Crc32Portable(std::string_view(bytes).substr(3)));
}

TEST(WALRecordTest, DecodeRefusesDamagedRecords) {
  std::string rec;
  EncodeRecord(Entry(wal::kOpUpdate, "db", "coll", "old", "new"), 1, &rec);
  size_t size = 0;
  ASSERT_TRUE(DecodeRecord(rec, &size).has_value());
  EXPECT_EQ(size, rec.size());

  std::string flipped = rec;
  flipped[30] ^= 0x01;  // inside the document id
  EXPECT_FALSE(DecodeRecord(flipped, &size).has_value());

  // Declared name length running past the payload, checksum made to match.
  std::string lying = rec;
  lying[5] = static_cast<char>(0xFF);
  lying[6] = static_cast<char>(0xFF);
  const uint32_t crc = Crc32(std::string_view(lying).substr(4, lying.size() - 8));
  for (int i = 0; i < 4; ++i) lying[lying.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  EXPECT_FALSE(DecodeRecord(lying, &size).has_value());

  // A payload length below the fixed part.
  std::string tiny("\x10\0\0\0", 4);
  tiny += std::string(20, '\0');
  EXPECT_FALSE(DecodeRecord(tiny, &size).has_value());
}

TEST(WALRecordTest, RefusesNamesThatDoNotFitTheirLengthFields) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path());
  const std::string too_long(65536, 'n');
  for (WALEntry e : {Entry(wal::kOpInsert, too_long, "c", "", "{}"),
                     Entry(wal::kOpInsert, "d", too_long, "", "{}")}) {
    Result<uint64_t> lsn = writer->Append(e);
    ASSERT_FALSE(lsn.Ok());
    EXPECT_NE(lsn.GetStatus().Message().find("too long"), std::string::npos);
  }
  EXPECT_EQ(ReadAll(WALFileName(dir.Path(), 0)), "");
  // The longest allowed names pass, and the refusals used up no LSN.
  Result<uint64_t> lsn =
      writer->Append(Entry(wal::kOpInsert, std::string(65535, 'n'), "c", "", ""));
  ASSERT_TRUE(lsn.Ok()) << lsn.GetStatus().Message();
  EXPECT_EQ(*lsn, 1u);
}

TEST(WALWriterTest, AppendedEntriesReadBackUnchanged) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path());
  std::vector<WALEntry> appended = {
      Entry(wal::kOpInsert, "shop", "users", "", R"({"_id":{"$oid":"0102"},"a":1})", 1),
      Entry(wal::kOpUpdate, "shop", "users", "{\"a\":1}", "{\"a\":2}", -5),
      Entry(wal::kOpDelete, "shop", "users", "{\"a\":2}", "", 3),
      Entry(wal::kOpCreateIndex, "shop", "users", "",
            R"({"keys":{"a":1},"name":"a_1","unique":true})", 4),
      Entry(wal::kOpDropDatabase, "shop", "", "", "", 5),
      Entry(wal::kOpInsert, "bin", "ary", std::string("\0\xff\n", 3), std::string(1000, '\0'), 6),
  };
  appended[3].doc_id = ObjectID();
  appended[0].format = wal::kFormatRecordJSON;  // byte 17, carried as given
  appended[5].format = 0xff;
  for (size_t i = 0; i < appended.size(); ++i) {
    Result<uint64_t> lsn = writer->Append(appended[i]);
    ASSERT_TRUE(lsn.Ok()) << lsn.GetStatus().Message();
    EXPECT_EQ(*lsn, i + 1);
    appended[i].lsn = i + 1;
  }
  EXPECT_EQ(ReadLog(dir.Path()), appended);
}

TEST(WALWriterTest, NumbersFromOneAndNeverGoesBack) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path());
  EXPECT_EQ(*writer->Append(EntryOfSize(60)), 1u);
  writer->SetLSN(41);
  EXPECT_EQ(*writer->Append(EntryOfSize(60)), 42u);
  writer->SetLSN(10);
  EXPECT_EQ(writer->CurrentLSN(), 42u);
  EXPECT_EQ(*writer->Append(EntryOfSize(60)), 43u);
}

TEST(WALWriterTest, RotatesOnlyWhenARecordWouldPassTheThreshold) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 1000});
  // 936 bytes in file 0: 64 below the threshold.
  ASSERT_TRUE(writer->Append(EntryOfSize(936)).Ok());
  ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
  EXPECT_EQ(writer->CurrentFileNumber(), 1);
  EXPECT_EQ(FileLSNs(dir.Path(), 0), std::vector<uint64_t>{1});
  EXPECT_LE(ReadAll(WALFileName(dir.Path(), 0)).size(), 1000u);  // reserved room included

  TempDir exact;
  auto writer2 = OpenWriter(exact.Path(), {.max_file_size = 1000});
  ASSERT_TRUE(writer2->Append(EntryOfSize(936)).Ok());
  ASSERT_TRUE(writer2->Append(EntryOfSize(64)).Ok());  // ends exactly at the threshold
  EXPECT_EQ(writer2->CurrentFileNumber(), 0);
  EXPECT_EQ(ReadAll(WALFileName(exact.Path(), 0)).size(), 1000u);
  ASSERT_TRUE(writer2->Append(EntryOfSize(60)).Ok());
  EXPECT_EQ(writer2->CurrentFileNumber(), 1);
  EXPECT_EQ(FileLSNs(exact.Path(), 0), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(FileLSNs(exact.Path(), 1), std::vector<uint64_t>{3});
}

TEST(WALWriterTest, OversizedRecordGoesAloneIntoAFileWithoutLeavingAnEmptyOne) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 1000});
  ASSERT_TRUE(writer->Append(EntryOfSize(2000)).Ok());  // into the fresh file 0
  ASSERT_TRUE(writer->Append(EntryOfSize(60)).Ok());
  ASSERT_TRUE(writer->Append(EntryOfSize(3000)).Ok());
  ASSERT_TRUE(writer->Append(EntryOfSize(60)).Ok());
  ASSERT_TRUE(writer->Close().Ok());  // cuts the last file's reserved room
  // The oversized records fill their files exactly: no room is reserved
  // past the threshold.
  EXPECT_EQ(ReadAll(WALFileName(dir.Path(), 0)).size(), 2000u);
  EXPECT_EQ(FileLSNs(dir.Path(), 1), std::vector<uint64_t>{2});
  EXPECT_EQ(ReadAll(WALFileName(dir.Path(), 2)).size(), 3000u);
  EXPECT_EQ(ReadAll(WALFileName(dir.Path(), 3)).size(), 60u);
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST(WALReaderTest, EmptyDirectoryOrEmptyFirstFileEndsTheLog) {
  TempDir dir;
  EXPECT_TRUE(ReadLog(dir.Path()).empty());
  EXPECT_TRUE(ReadLog(dir / "missing").empty());
  WriteAll(WALFileName(dir.Path(), 0), "");
  EXPECT_TRUE(ReadLog(dir.Path()).empty());
}

TEST(WALReaderTest, TornLastRecordIsDroppedAtEveryCutOffset) {
  TempDir source;
  {
    auto writer = OpenWriter(source.Path());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(80 + i)).Ok());
    ASSERT_TRUE(writer->Close().Ok());
  }
  const std::string whole = ReadAll(WALFileName(source.Path(), 0));
  const size_t last_start = 80 + 81 + 82;
  ASSERT_EQ(whole.size(), last_start + 83);

  for (size_t cut = last_start; cut < whole.size(); ++cut) {
    TempDir dir;
    WriteAll(WALFileName(dir.Path(), 0), whole.substr(0, cut));
    WALReader reader(dir.Path());
    EXPECT_EQ(LSNs(ReadLog(reader)), (std::vector<uint64_t>{1, 2, 3})) << "cut at " << cut;
    if (cut > last_start) {
      ASSERT_EQ(reader.SkippedTails().size(), 1u) << "cut at " << cut;
      EXPECT_EQ(reader.SkippedTails()[0].offset, last_start);
    }
  }
}

// The writer reserves room with zero bytes ahead of its records. Zero bytes
// after the last record are free space wherever the writer stopped; any
// other byte among them is damage, and the writer must not bury it.
TEST(WALWriterTest, ZeroTailIsFreeSpaceAndAnyOtherTailIsDamage) {
  TempDir source;
  {
    auto writer = OpenWriter(source.Path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
    // A live file holds room beyond its records.
    EXPECT_GT(ReadAll(WALFileName(source.Path(), 0)).size(), 300u);
    EXPECT_EQ(LSNs(ReadLog(source.Path())), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(writer->Close().Ok());
  }
  const std::string records = ReadAll(WALFileName(source.Path(), 0));
  ASSERT_EQ(records.size(), 300u);
  struct Case {
    const char* name;
    std::string tail;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"none", "", false},
      {"zeros", std::string(5000, '\0'), false},
      {"one zero", std::string(1, '\0'), false},
      {"torn record", records.substr(0, 60), true},
      {"torn record then zeros", records.substr(0, 60) + std::string(4000, '\0'), true},
      // A record whose first sector never reached the disk.
      {"record with a zero head", std::string(8, '\0') + records.substr(8, 92), true},
      {"byte after zeros", std::string(700, '\0') + "x", true},
      {"record after zeros", std::string(64, '\0') + records.substr(0, 100), true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteAll(WALFileName(dir.Path(), 0), records + c.tail);
    WALReader reader(dir.Path());
    EXPECT_EQ(LSNs(ReadLog(reader)), (std::vector<uint64_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(reader.SkippedTails().size(), c.damaged ? 1u : 0u) << c.name;

    auto writer = OpenWriter(dir.Path());
    EXPECT_EQ(writer->CurrentFileNumber(), c.damaged ? 1 : 0) << c.name;
    EXPECT_EQ(*writer->Append(EntryOfSize(100)), 4u) << c.name;
    EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 3, 4})) << c.name;
  }
}

// A file size limit lets reserving room fail part-way, while records still
// fit below the limit: later reservations must start after the records
// written meanwhile, never zero them.
TEST(WALWriterTest, FailedReservationNeverOverwritesRecords) {
  TempDir dir;
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 70'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  size_t appended = 0;
  {
    auto writer = OpenWriter(dir.Path());
    for (; (appended + 1) * 100 <= limited.rlim_cur; ++appended) {
      if (!writer->Append(EntryOfSize(100)).Ok()) break;
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(appended, 700u);
  EXPECT_EQ(ReadLog(dir.Path()).size(), appended);
}

TEST(WALReaderTest, DamagedRecordSkipsTheRestOfItsFileOnly) {
  TempDir dir;
  {
    auto writer = OpenWriter(dir.Path(), {.max_file_size = 200});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
  }
  // Files 0, 1, 2 hold LSNs {1,2}, {3,4}, {5,6}; damage the first record of file 1.
  std::string file1 = ReadAll(WALFileName(dir.Path(), 1));
  file1[50] ^= 0x40;
  WriteAll(WALFileName(dir.Path(), 1), file1);
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 5, 6}));
}

// Files are read in chunks: records that straddle chunk boundaries, one
// larger than a chunk, a torn tail declaring gigabytes (nothing is read or
// allocated for it), and reserved room longer than a chunk, clean or with a
// stray byte at its end, come out as written.
TEST(WALReaderTest, RecordsAndTailsAcrossChunks) {
  TempDir dir;
  std::vector<WALEntry> written;
  auto append = [&written](WALEntry e, std::string* file) {
    e.lsn = written.size() + 1;
    EncodeRecord(e, e.lsn, file);
    written.push_back(std::move(e));
  };
  std::string file0;
  for (uint64_t i = 0; i < 700; ++i) {
    WALEntry e = Entry(wal::kOpUpdate, "db", "coll", std::string(i % 5, 'o'),
                       std::string(1000 + 37 * (i % 97), static_cast<char>('a' + i % 26)));
    if (i == 300) e.new_data = std::string(2500000, 'L');
    append(e, &file0);
  }
  const uint64_t torn_at = file0.size();
  file0 += std::string("\xF0\xFF\xFF\xFF\x01", 5) + std::string(100, 'x');
  WriteAll(WALFileName(dir.Path(), 0), file0);
  const size_t kLongerThanAChunk = (1 << 20) + 4096;
  std::string file1;
  append(Entry(wal::kOpDelete, "db", "coll", "{}", ""), &file1);
  WriteAll(WALFileName(dir.Path(), 1), file1 + std::string(kLongerThanAChunk, '\0'));
  std::string file2;
  append(Entry(wal::kOpInsert, "db", "coll", "", "{}"), &file2);
  const uint64_t stray_at = file2.size();
  WriteAll(WALFileName(dir.Path(), 2), file2 + std::string(kLongerThanAChunk, '\0') + "x");

  WALReader reader(dir.Path());
  ASSERT_EQ(ReadLog(reader), written);
  ASSERT_EQ(reader.SkippedTails().size(), 2u);
  EXPECT_EQ(reader.SkippedTails()[0].file_number, 0);
  EXPECT_EQ(reader.SkippedTails()[0].offset, torn_at);
  EXPECT_EQ(reader.SkippedTails()[1].file_number, 2);
  EXPECT_EQ(reader.SkippedTails()[1].offset, stray_at);
}

TEST(WALWriterTest, ConcurrentAppendsKeepLSNOrderAcrossRotations) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 1000});
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> returned(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Result<uint64_t> lsn = writer->Append(EntryOfSize(100 + t));
        ASSERT_TRUE(lsn.Ok()) << lsn.GetStatus().Message();
        returned[t].push_back(*lsn);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<uint64_t> all;
  for (const auto& lsns : returned) {
    EXPECT_TRUE(std::is_sorted(lsns.begin(), lsns.end()));
    all.insert(all.end(), lsns.begin(), lsns.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<WALEntry> read = ReadLog(dir.Path());
  EXPECT_EQ(LSNs(read), all);  // every appended record, in LSN order
  ASSERT_EQ(read.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(read.back().lsn, read.size());
  // Each record went to the file its LSN order puts it in, and no file
  // passed the threshold.
  Result<std::vector<int64_t>> files = ListWALFiles(dir.Path());
  ASSERT_TRUE(files.Ok());
  for (int64_t n : *files) {
    const size_t size = ReadAll(WALFileName(dir.Path(), n)).size();
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 1000u);
  }
}

// Waiters sleep while another thread leads, and each is woken by whoever
// releases the file: a lost wakeup hangs this test, an early one shows as
// a record missing from the file after its wait returned.
TEST(WALWriterTest, EveryWaiterReturnsOnceItsRecordIsInTheFile) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 4000});
  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<bool> done{false};
  // Sync and CurrentFileNumber claim the file between batches.
  std::thread claimer([&] {
    while (!done.load()) {
      EXPECT_TRUE(writer->Sync().Ok());
      EXPECT_GE(writer->CurrentFileNumber(), 0);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        Result<uint64_t> lsn = writer->Submit(EntryOfSize(120));
        ASSERT_TRUE(lsn.Ok()) << lsn.GetStatus().Message();
        ASSERT_TRUE(writer->WaitDurable(*lsn).Ok());
        // Records only ever follow a written one, so a torn record the
        // reader may meet lies behind this one.
        std::vector<uint64_t> lsns = LSNs(ReadLog(dir.Path()));
        ASSERT_NE(std::find(lsns.begin(), lsns.end(), *lsn), lsns.end()) << *lsn;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  done.store(true);
  claimer.join();
  EXPECT_EQ(ReadLog(dir.Path()).size(), size_t{kThreads * kPerThread});
}

TEST(WALWriterTest, ReopenedWriterContinuesInTheLastFileAboveTheLastLSN) {
  TempDir dir;
  {
    auto writer = OpenWriter(dir.Path(), {.max_file_size = 200});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
    EXPECT_EQ(writer->CurrentFileNumber(), 2);
    ASSERT_TRUE(writer->Close().Ok());
  }
  {
    auto writer = OpenWriter(dir.Path(), {.max_file_size = 200});
    EXPECT_EQ(writer->CurrentFileNumber(), 2);
    EXPECT_EQ(writer->CurrentLSN(), 5u);
    EXPECT_EQ(*writer->Append(EntryOfSize(100)), 6u);  // fills file 2
    EXPECT_EQ(writer->CurrentFileNumber(), 2);
    EXPECT_EQ(*writer->Append(EntryOfSize(100)), 7u);
    EXPECT_EQ(writer->CurrentFileNumber(), 3);
  }
  EXPECT_EQ(ReadAll(WALFileName(dir.Path(), 2)).size(), 200u);
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(WALWriterTest, ReopenedWriterStartsAFreshFileAfterATornTail) {
  TempDir dir;
  {
    auto writer = OpenWriter(dir.Path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
  }
  std::string file0 = ReadAll(WALFileName(dir.Path(), 0));
  WriteAll(WALFileName(dir.Path(), 0), file0.substr(0, 250));  // third record torn

  auto writer = OpenWriter(dir.Path());
  EXPECT_EQ(writer->CurrentFileNumber(), 1);
  EXPECT_EQ(writer->CurrentLSN(), 2u);
  EXPECT_EQ(*writer->Append(EntryOfSize(100)), 3u);
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(WALWriterTest, ReopenedWriterFindsTheLastLSNBehindAnEmptyLastFile) {
  TempDir dir;
  {
    auto writer = OpenWriter(dir.Path(), {.max_file_size = 200});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->Append(EntryOfSize(100)).Ok());
  }
  WriteAll(WALFileName(dir.Path(), 2), "");  // a rotation that wrote nothing
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 200});
  EXPECT_EQ(writer->CurrentFileNumber(), 2);
  EXPECT_EQ(*writer->Append(EntryOfSize(100)), 5u);
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(WALWriterTest, FailedWriteMakesTheWriterRefuseLaterAppends) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", WALFileName(dir.Path(), 0));
  auto writer = OpenWriter(dir.Path());
  Result<uint64_t> first = writer->Append(EntryOfSize(100));
  ASSERT_FALSE(first.Ok());
  EXPECT_NE(first.GetStatus().Message().find("No space left"), std::string::npos)
      << first.GetStatus().Message();
  Result<uint64_t> second = writer->Append(EntryOfSize(100));
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.GetStatus().Message().find("unusable"), std::string::npos)
      << second.GetStatus().Message();
}

TEST(WALWriterTest, SubmittedRecordsReachTheFileWhenWaitedForOrAtClose) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path());
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    Result<uint64_t> lsn = writer->Submit(EntryOfSize(80));
    ASSERT_TRUE(lsn.Ok());
    EXPECT_EQ(*lsn, expected);
  }
  EXPECT_TRUE(ReadLog(dir.Path()).empty());
  EXPECT_EQ(writer->DurableLSN(), 0u);
  // One wait writes the whole queue, not only up to the LSN waited for.
  ASSERT_TRUE(writer->WaitDurable(2).Ok());
  EXPECT_EQ(ReadLog(dir.Path()).size(), 3u);
  EXPECT_EQ(writer->DurableLSN(), 3u);
  EXPECT_TRUE(writer->WaitDurable(3).Ok());

  ASSERT_TRUE(writer->Submit(EntryOfSize(80)).Ok());
  ASSERT_TRUE(writer->Close().Ok());
  std::vector<WALEntry> log = ReadLog(dir.Path());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back().lsn, 4u);
  EXPECT_FALSE(writer->Submit(EntryOfSize(80)).Ok());
}

TEST(WALWriterTest, FailedWriteFailsEveryWaitForAnUnsyncedRecord) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", WALFileName(dir.Path(), 0));
  auto writer = OpenWriter(dir.Path());
  EXPECT_TRUE(writer->WaitDurable(0).Ok());
  Result<uint64_t> first = writer->Submit(EntryOfSize(100));
  Result<uint64_t> second = writer->Submit(EntryOfSize(100));
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_FALSE(writer->WaitDurable(*first).Ok());
  Status later = writer->WaitDurable(*second);
  EXPECT_NE(later.Message().find("unusable"), std::string::npos) << later.Message();
  EXPECT_FALSE(writer->Submit(EntryOfSize(100)).Ok());
  EXPECT_TRUE(writer->WaitDurable(0).Ok());  // nothing was pending up to 0
  EXPECT_EQ(writer->DurableLSN(), 0u);       // the failed records never count
}

// A batch that crosses a rotation goes out a file at a time. When the
// rotation fails after the first file's part was synced, that part is
// durable and a restart replays it: its waiters succeed, and only the
// records after it fail.
TEST(WALWriterTest, BatchFailingAtARotationKeepsThePartAlreadySynced) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path(), {.max_file_size = 1000});
  // The next file cannot be created: its name is taken by a directory.
  std::filesystem::create_directory(WALFileName(dir.Path(), 1));
  std::vector<uint64_t> lsns;
  for (int i = 0; i < 5; ++i) lsns.push_back(*writer->Submit(EntryOfSize(300)));
  Status last = writer->WaitDurable(lsns.back());  // leads the whole batch
  EXPECT_FALSE(last.Ok());
  EXPECT_EQ(writer->DurableLSN(), lsns[2]);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer->WaitDurable(lsns[i]).Ok()) << i;
  EXPECT_FALSE(writer->WaitDurable(lsns[3]).Ok());
  std::filesystem::remove(WALFileName(dir.Path(), 1));
  EXPECT_EQ(LSNs(ReadLog(dir.Path())), std::vector<uint64_t>(lsns.begin(), lsns.begin() + 3));
}

TEST(WALWriterTest, CloseTwiceAndAppendAfterClose) {
  TempDir dir;
  auto writer = OpenWriter(dir.Path());
  ASSERT_TRUE(writer->Close().Ok());
  EXPECT_EQ(writer->Close().Message(), "invalid argument");
  EXPECT_FALSE(writer->Append(EntryOfSize(60)).Ok());
}

TEST(WALFilesTest, NamesAndListing) {
  TempDir dir;
  EXPECT_EQ(WALFileName("d", 7), "d/wal_000007.log");
  EXPECT_EQ(WALFileName("d", 1234567), "d/wal_1234567.log");
  for (const char* name : {"wal_000003.log", "wal_1000000.log", "wal_000001.log", "wal_3.log",
                           "wal_00000x.log", "other.log", "wal_0000001.log"}) {
    WriteAll(dir / name, "");
  }
  Result<std::vector<int64_t>> numbers = ListWALFiles(dir.Path());
  ASSERT_TRUE(numbers.Ok());
  EXPECT_EQ(*numbers, (std::vector<int64_t>{1, 3, 1000000}));
}

}  // namespace
}  // namespace corvane
