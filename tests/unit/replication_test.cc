// The member list, the replicated log entry layout, the applied-ids table
// and the Raft snapshot layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/replication/applied_ops.h"
#include "corvane/replication/fsm_snapshot.h"
#include "corvane/replication/log_entry.h"
#include "corvane/replication/members.h"

namespace corvane {
namespace {

// Entries are split on commas, and the spaces around them are ignored. Each entry reads as
// id@raft_address/client_address. The result keeps the listed order, so index 1 holds id 2, and a
// bracketed IPv6 host stays as written in the address.
TEST(MembersTest, ParsesTheListedMembers) {
  Result<std::vector<Member>> members = ParseMembers(
      " 1@127.0.0.1:7001/127.0.0.1:8001, 2@127.0.0.1:7002/localhost:8002 "
      ",3@10.0.0.3:7003/[::1]:8003");
  ASSERT_TRUE(members.Ok()) << members.GetStatus().Message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[1].id, 2u);
  EXPECT_EQ((*members)[1].raft_address, "127.0.0.1:7002");
  EXPECT_EQ((*members)[1].client_address, "localhost:8002");
  EXPECT_EQ((*members)[2].client_address, "[::1]:8003");
  // FindMember looks a member up by id and gives nullptr for an id that was not listed, here 4.
  EXPECT_EQ(FindMember(*members, 3)->raft_address, "10.0.0.3:7003");
  EXPECT_EQ(FindMember(*members, 4), nullptr);
}

TEST(MembersTest, RefusesMalformedLists) {
  // Each text must fail as a whole: ids must be positive numbers, every entry needs @ and both
  // addresses, every address needs a non-empty port, a port of 70000 is refused, and no id may
  // appear twice.
  const char* bad[] = {
      "",                                                                 // nothing listed
      " , ",                                                              // nothing listed
      "0@127.0.0.1:7001/127.0.0.1:8001",                                  // id 0
      "x@127.0.0.1:7001/127.0.0.1:8001",                                  // not a number
      "-1@127.0.0.1:7001/127.0.0.1:8001",                                 // negative
      "1127.0.0.1:7001/127.0.0.1:8001",                                   // no @
      "1@127.0.0.1:7001",                                                 // no client address
      "1@127.0.0.1/127.0.0.1:8001",                                       // no port
      "1@127.0.0.1:70000/127.0.0.1:8001",                                 // port out of range
      "1@127.0.0.1:7001/127.0.0.1:",                                      // empty port
      "1@127.0.0.1:7001/127.0.0.1:8001,1@127.0.0.1:7002/127.0.0.1:8002",  // id twice
  };
  for (const char* text : bad) EXPECT_FALSE(ParseMembers(text).Ok()) << text;
}

// Finish hands back the encoded batch and sets the count back to zero, so one builder can start
// the next batch.
TEST(LogEntryTest, RoundTripsABatchAndRefusesDamage) {
  LogCommand a{"c:client-1", true, 1700000000123, 2002, std::string("{\"x\":1}")};
  // The body holds a zero byte and the time and op are negative, so the encoding must carry
  // lengths and signed numbers rather than stop at a terminator.
  LogCommand b{"m:1:ab:7", false, -5, -1, std::string("1\0/2", 4)};
  // A command with every field empty still counts as one of the three.
  LogCommand empty{"", false, 0, 0, ""};
  EntryBuilder builder;
  builder.Add(a);
  builder.Add(b);
  builder.Add(empty);
  EXPECT_EQ(builder.Count(), 3u);
  std::string entry = builder.Finish();
  EXPECT_EQ(builder.Count(), 0u);

  // Up to seven trailing zero bytes are taken as padding and ignored, while eight are refused
  // below.
  for (size_t padding = 0; padding < 8; ++padding) {
    Result<std::vector<LogCommand>> decoded = DecodeEntry(entry + std::string(padding, '\0'));
    ASSERT_TRUE(decoded.Ok()) << decoded.GetStatus().Message();
    ASSERT_EQ(decoded->size(), 3u);
    const LogCommand& got = (*decoded)[1];
    EXPECT_EQ(got.op_id, b.op_id);
    EXPECT_EQ(got.retryable, false);
    EXPECT_EQ(got.time_ms, -5);
    EXPECT_EQ(got.op, -1);
    EXPECT_EQ(got.body, b.body);
    EXPECT_EQ((*decoded)[0].retryable, true);
    EXPECT_EQ((*decoded)[0].time_ms, a.time_ms);
  }
  // Every cut short of the whole entry is refused, and so are trailing
  // bytes that are not padding, a wrong format and a count past the end.
  for (size_t cut = 0; cut < entry.size(); ++cut) {
    EXPECT_FALSE(DecodeEntry(entry.substr(0, cut)).Ok()) << cut;
  }
  EXPECT_FALSE(DecodeEntry(entry + std::string(8, '\0')).Ok());
  EXPECT_FALSE(DecodeEntry(entry + "x").Ok());
  std::string wrong_format = entry;
  // The first byte holds the format, and a value of 2 there is not accepted.
  wrong_format[0] = 2;
  EXPECT_FALSE(DecodeEntry(wrong_format).Ok());
  std::string huge_count = entry;
  huge_count[4] = static_cast<char>(0x7f);
  EXPECT_FALSE(DecodeEntry(huge_count).Ok());
}

// With capacity 3, ids are forgotten in the order they were first recorded: neither the repeated
// Record of a nor the Find calls keep a from being dropped when d arrives.
TEST(AppliedOpsTest, RemembersTheLatestIdsUpToItsCapacity) {
  AppliedOps ops(3);
  ops.Record("a", {1, 1, ""});
  ops.Record("b", {0, 0, "duplicate key error"});
  ops.Record("a", {1, 5, ""});  // already known: the first result stays
  EXPECT_EQ(ops.Find("a")->n, 1);
  EXPECT_EQ(ops.Find("b")->error, "duplicate key error");
  ops.Record("c", {1, 2, ""});
  ops.Record("d", {1, 3, ""});  // forgets the oldest, "a"
  EXPECT_EQ(ops.Find("a"), nullptr);
  EXPECT_NE(ops.Find("b"), nullptr);
  EXPECT_NE(ops.Find("d"), nullptr);
  EXPECT_EQ(ops.Size(), 3u);
}

// A Raft snapshot of a table that already forgot its oldest id, two
// recorded addresses and a stand-in for the state file.
std::string SampleSnapshot(std::string_view padding = "") {
  // The capacity is 4 and five ids are recorded, so a is dropped; c, recorded with i equal to 2,
  // carries the error text.
  AppliedOps ops(4);
  const char* ids[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) ops.Record(ids[i], {1, i, i == 2 ? "duplicate key error" : ""});
  const std::string meta = EncodeFsmMeta(ops, {{1, "127.0.0.1:8001"}, {7, "10.0.0.7:8007"}});
  const std::string state = "state-file";
  // The snapshot is the head, built from the meta and the manifest, then the meta itself, then the
  // state bytes, then any padding.
  return EncodeFsmHead(meta, Manifest{42, state.size(), 0xabcd1234}) + meta + state +
         std::string(padding);
}

TEST(FsmSnapshotTest, KeepsTheAppliedIdsInOrderAndTheAddresses) {
  // `state` views the decoded bytes: they must outlive `decoded`.
  const std::string bytes = SampleSnapshot(std::string(6, '\0'));
  Result<FsmSnapshot> decoded = DecodeFsmSnapshot(bytes);
  ASSERT_TRUE(decoded.Ok()) << decoded.GetStatus().Message();
  std::vector<std::string> order;
  decoded->applied.ForEach(
      [&](const std::string& id, const AppliedResult&) { order.push_back(id); });
  // The decoded table lists its ids oldest first, as they were recorded.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(decoded->applied.Find("a"), nullptr);
  EXPECT_EQ(decoded->applied.Find("c")->n, 2);
  EXPECT_EQ(decoded->applied.Find("c")->error, "duplicate key error");
  EXPECT_EQ(decoded->directory.at(7), "10.0.0.7:8007");
  EXPECT_EQ(decoded->directory.size(), 2u);
  EXPECT_EQ(decoded->state_manifest.lsn, 42u);
  EXPECT_EQ(decoded->state_manifest.footer_crc, 0xabcd1234u);
  EXPECT_EQ(decoded->state, "state-file");
}

TEST(FsmSnapshotTest, RefusesDamagedSnapshots) {
  const std::string good = SampleSnapshot();
  // The meta begins right after the fixed-size head.
  const size_t meta_at = kFsmSnapshotHeadSize;
  auto changed = [&](size_t at, char to) {
    std::string bytes = good;
    bytes[at] = to;
    return bytes;
  };
  // A single bit flipped inside the meta must be detected, and although six zero bytes of padding
  // decode in the test above, eight are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"wrong magic", changed(0, 'x')},
      {"unknown format", changed(4, 9)},
      {"meta bit flipped", changed(meta_at + 5, static_cast<char>(good[meta_at + 5] ^ 1))},
      {"state cut short", good.substr(0, good.size() - 1)},
      {"head cut short", good.substr(0, kFsmSnapshotHeadSize - 1)},
      {"bytes after the state", good + "x"},
      {"padding too long", good + std::string(8, '\0')},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(DecodeFsmSnapshot(bytes).Ok()) << what;
}

}  // namespace
}  // namespace corvane
