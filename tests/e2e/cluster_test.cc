// Replicated clusters: three (or four) real server processes on 127.0.0.1
// with a 300 ms election timeout. Writes reach every member, followers
// refuse writes naming the leader, a killed or stopped leader costs no
// acknowledged write, restarted and added members catch up, and every
// member ends with byte-identical documents.

#include "support/cluster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/client/client.h"
#include "corvane/json/json_reader.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> Docs(Cluster& cluster, int id, std::string_view db,
                              std::string_view coll) {
  WireClient client(cluster.Member(id).Port());
  Reply reply = client.Call(kOpQuery, QueryBody(db, coll));
  EXPECT_EQ(reply.ok, 1) << reply.error;
  std::vector<std::string> docs = reply.documents;
  std::sort(docs.begin(), docs.end());
  return docs;
}

std::string Command(Cluster& cluster, int id, std::string_view command,
                    std::optional<std::string_view> args = std::nullopt, Reply* out = nullptr) {
  WireClient client(cluster.Member(id).Port());
  Reply reply = client.Call(kOpCommand, CommandBody("admin", command, args));
  if (out != nullptr) *out = reply;
  return reply.documents.empty() ? reply.error : reply.documents[0];
}

// Waits until every running member has applied what the leader has.
void WaitForCatchUp(Cluster& cluster, int leader, const std::vector<int>& members) {
  std::optional<Cluster::State> state = cluster.StateOf(leader);
  ASSERT_TRUE(state.has_value());
  for (int id : members) {
    ASSERT_TRUE(cluster.WaitForApplied(id, state->applied)) << "member " << id << " lags";
  }
}

// Sends the write to the leader, following "not leader" answers and
// elections for up to ten seconds; the last reply.
Reply WriteToLeader(Cluster& cluster, int32_t op, const std::string& body) {
  const auto deadline = Clock::now() + seconds(10);
  Reply reply;
  while (Clock::now() < deadline) {
    std::optional<int> leader = cluster.WaitForLeader();
    if (!leader) break;
    WireClient client(cluster.Member(*leader).Port());
    reply = client.Call(op, body);
    if (reply.ok == 1 ||
        (reply.error.rfind("not leader", 0) != 0 && reply.error.rfind("leadership lost", 0) != 0)) {
      break;
    }
  }
  return reply;
}

std::string NotLeaderError(Cluster& cluster, int leader) {
  return "not leader: leader is " + cluster.ClientAddress(leader);
}

TEST(ClusterTest, WritesReplicateFollowersRefuseAndApplyIsDeterministic) {
  Cluster cluster(3);
  const int leader = cluster.StartWithLeader();
  const int follower = leader % 3 + 1;
  WireClient w(cluster.Member(leader).Port());

  // A mixed workload with refusals: duplicate identifiers, a unique index
  // refusing a value, a collection created twice, dates from the clock.
  ASSERT_EQ(w.Call(kOpCreateIndex, CreateIndexBody("shop", "items", "k_1", R"({"k":1})", true)).ok,
            1);
  Reply inserted = w.Call(kOpInsert, InsertBody("shop", "items",
                                                {R"({"_id":"a","k":1})", R"({"_id":"a","k":2})",
                                                 R"({"k":3,"no":"id"})", R"({"_id":"b","k":4})"}));
  EXPECT_EQ(inserted.n, 3) << inserted.error;
  Reply unique = w.Call(kOpInsert, InsertBody("shop", "items", {R"({"_id":"c","k":1})"}));
  EXPECT_EQ(unique.ok, 0);
  EXPECT_NE(unique.error.find("duplicate"), std::string::npos) << unique.error;
  EXPECT_EQ(w.Call(kOpUpdate, UpdateBody("shop", "items", R"({"_id":"a"})",
                                         R"({"$inc":{"n":5},"$currentDate":{"at":true}})", false))
                .n,
            1);
  EXPECT_EQ(
      w.Call(kOpUpdate, UpdateBody("shop", "items", R"({})", R"({"$set":{"all":1}})", true)).n, 3);
  EXPECT_EQ(w.Call(kOpDelete, DeleteBody("shop", "items", R"({"_id":"b"})", true)).n, 1);
  EXPECT_EQ(w.Call(kOpCommand, CommandBody("shop", "createCollection", R"({"name":"logs"})")).ok,
            1);
  EXPECT_EQ(w.Call(kOpCommand, CommandBody("shop", "createCollection", R"({"name":"logs"})")).ok,
            0);
  EXPECT_EQ(w.Call(kOpInsert, InsertBody("shop", "logs", {R"({"_id":1})"})).n, 1);
  EXPECT_EQ(w.Call(kOpCommand, CommandBody("shop", "dropCollection", R"({"name":"logs"})")).ok, 1);
  EXPECT_EQ(w.Call(kOpInsert, InsertBody("gone", "x", {R"({"_id":1})"})).n, 1);
  EXPECT_EQ(w.Call(kOpCommand, CommandBody("gone", "dropDatabase")).ok, 1);

  // A retry under the same operation id is answered, not applied again.
  const std::string inc =
      WithField(UpdateBody("shop", "items", R"({"_id":"a"})", R"({"$inc":{"retried":1}})", false),
                "OpID", "\"retry-1\"");
  EXPECT_EQ(w.Call(kOpUpdate, inc).n, 1);
  EXPECT_EQ(w.Call(kOpUpdate, inc).n, 1);

  // Followers refuse every write, naming the leader, and do nothing.
  {
    WireClient f(cluster.Member(follower).Port());
    const std::vector<std::pair<int32_t, std::string>> writes = {
        {kOpInsert, InsertBody("shop", "items", {R"({"_id":"z"})"})},
        {kOpUpdate, UpdateBody("shop", "items", R"({})", R"({"$set":{"z":1}})", true)},
        {kOpDelete, DeleteBody("shop", "items", R"({})", false)},
        {kOpCreateIndex, CreateIndexBody("shop", "items", "z_1", R"({"z":1})", false)},
        {kOpDropIndex, DropIndexBody("shop", "items", "k_1")},
        {kOpCommand, CommandBody("shop", "dropDatabase")},
    };
    for (const auto& [op, body] : writes) {
      Reply refused = f.Call(op, body);
      EXPECT_EQ(refused.ok, 0) << op;
      EXPECT_EQ(refused.error, NotLeaderError(cluster, leader)) << op;
    }
    Reply linear = f.Call(kOpQuery, WithField(QueryBody("shop", "items"), "Linearizable", "true"));
    EXPECT_EQ(linear.error, NotLeaderError(cluster, leader));
    EXPECT_EQ(f.Call(kOpBeginTx, R"({"Database":"shop"})").ok, 0);
  }
  Reply linear = w.Call(kOpQuery, WithField(QueryBody("shop", "items"), "Linearizable", "true"));
  EXPECT_EQ(linear.ok, 1) << linear.error;
  EXPECT_EQ(linear.n, 2);

  WaitForCatchUp(cluster, leader, {1, 2, 3});
  const std::vector<std::string> expected = Docs(cluster, leader, "shop", "items");
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_NE(expected[0].find("\"retried\":1"), std::string::npos) << expected[0];
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(Docs(cluster, id, "shop", "items"), expected) << "member " << id;
    WireClient c(cluster.Member(id).Port());
    Reply indexes = c.Call(kOpCommand, CommandBody("shop", "listIndexes", R"({"name":"items"})"));
    ASSERT_FALSE(indexes.documents.empty()) << indexes.error;
    EXPECT_NE(indexes.documents[0].find("k_1"), std::string::npos);
    EXPECT_TRUE(Docs(cluster, id, "shop", "logs").empty());
    EXPECT_TRUE(Docs(cluster, id, "gone", "x").empty());
  }

  // Every member's account of the cluster names the one leader.
  const std::string status = Command(cluster, follower, "clusterStatus");
  EXPECT_EQ(JSONField(status, "leader"), std::to_string(leader)) << status;
  for (int id = 1; id <= 3; ++id) {
    EXPECT_NE(status.find("\"client\":\"" + cluster.ClientAddress(id) + "\""), std::string::npos)
        << status;
  }
  EXPECT_NE(status.find("\"role\":\"leader\""), std::string::npos) << status;

  // Leadership handed to a chosen member before maintenance.
  const std::string target = std::to_string(follower);
  Reply transferred;
  Command(cluster, leader, "transferLeadership", "{\"id\":\"" + target + "\"}", &transferred);
  EXPECT_EQ(transferred.ok, 1) << transferred.error;
  EXPECT_EQ(cluster.WaitForLeader(), follower);
}

// Eight writers insert documents named by their operation ids, re-sending
// each until it is acknowledged, through the leader's death.
class Writers {
 public:
  explicit Writers(Cluster& cluster) : cluster_(cluster) {}

  void Start(int count) {
    for (int t = 0; t < count; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  size_t Acknowledged() {
    std::lock_guard lock(mu_);
    return acked_.size();
  }
  std::set<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::set<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Run(int t) {
    int target = 1;
    std::optional<WireClient> client;
    for (int i = 0; !stop_; ++i) {
      const std::string id = fmt::format("w{}-{}", t, i);
      {
        std::lock_guard lock(mu_);
        sent_.insert(id);
      }
      const std::string body =
          WithField(InsertBody("load", "docs", {fmt::format(R"({{"_id":"{}"}})", id)}), "OpID",
                    fmt::format(R"("{}")", id));
      // Re-sent to whichever member leads until acknowledged; a member that
      // is not the leader answers at once, one that is dead fails to connect.
      while (true) {
        try {
          if (!client) client.emplace(cluster_.Member(target).Port());
          client->Send(kOpInsert, body);
          std::optional<Frame> frame = client->Receive(seconds(10));
          if (!frame) throw std::runtime_error("no reply");
          Reply reply = DecodeReply(*frame);
          if (reply.ok == 1) {
            std::lock_guard lock(mu_);
            if (reply.n != 1) failures_.push_back(id + ": n=" + std::to_string(reply.n));
            acked_.insert(id);
            break;
          }
          if (reply.error.rfind("not leader", 0) != 0 &&
              reply.error.rfind("leadership lost", 0) != 0) {
            std::lock_guard lock(mu_);
            failures_.push_back(id + ": " + reply.error);
            break;
          }
          const std::string prefix = "not leader: leader is ";
          int next = 0;
          if (reply.error.rfind(prefix, 0) == 0) {
            for (int m = 1; m <= cluster_.Size(); ++m) {
              if (cluster_.ClientAddress(m) == reply.error.substr(prefix.size())) next = m;
            }
          }
          if (next == 0) std::this_thread::sleep_for(milliseconds(20));
          if (next != target) client.reset();
          target = next != 0 ? next : target % cluster_.Size() + 1;
        } catch (const std::exception&) {
          client.reset();
          target = target % cluster_.Size() + 1;
          std::this_thread::sleep_for(milliseconds(20));
        }
        if (stop_ && i > 0) return;  // this one may or may not be in
      }
    }
  }

  Cluster& cluster_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<std::string> acked_;        // guarded by mu_
  std::set<std::string> sent_;         // guarded by mu_
  std::vector<std::string> failures_;  // guarded by mu_
};

bool WaitForAcks(Writers& writers, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (writers.Acknowledged() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// What a member holds of the load: every acknowledged id, nothing that was
// never sent, and the same on every member.
void ExpectHoldsTheLoad(Cluster& cluster, int id, const std::set<std::string>& acked,
                        const std::set<std::string>& sent,
                        const std::vector<std::string>& expected) {
  std::vector<std::string> docs = Docs(cluster, id, "load", "docs");
  std::set<std::string> held;
  for (const std::string& doc : docs) held.insert(JSONField(doc, "_id"));
  EXPECT_EQ(held.size(), docs.size()) << "member " << id << " holds a document twice";
  for (const std::string& want : acked) {
    EXPECT_TRUE(held.count(want)) << "member " << id << " lost acknowledged " << want;
  }
  for (const std::string& got : held) {
    EXPECT_TRUE(sent.count(got)) << "member " << id << " holds " << got << ", never sent";
  }
  EXPECT_EQ(docs, expected) << "member " << id;
}

TEST(ClusterTest, KilledLeaderAndFullRestartLoseNoAcknowledgedWrite) {
  Cluster cluster(3);
  cluster.StartAll();
  std::optional<int> first = cluster.WaitForLeader();
  ASSERT_TRUE(first.has_value());
  Writers writers(cluster);
  writers.Start(8);
  ASSERT_TRUE(WaitForAcks(writers, 400, seconds(30)));

  cluster.Member(*first).Kill();
  const auto killed_at = Clock::now();
  const size_t before = writers.Acknowledged();
  std::optional<int> second = cluster.WaitForLeader(seconds(3), {*first});
  ASSERT_TRUE(second.has_value()) << "no new leader within 3 s of the kill";
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(WaitForAcks(writers, before + 400, seconds(30)));
  std::printf("new leader %d after %lld ms\n", *second,
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(Clock::now() - killed_at).count()));
  writers.Stop();
  EXPECT_TRUE(writers.Failures().empty()) << writers.Failures().front();

  // The killed member comes back and catches up.
  cluster.Member(*first).Start();
  std::vector<int> all = {1, 2, 3};
  WaitForCatchUp(cluster, *second, all);
  const std::set<std::string> acked = writers.Acked();
  const std::set<std::string> sent = writers.Sent();
  const std::vector<std::string> expected = Docs(cluster, *second, "load", "docs");
  for (int id : all) ExpectHoldsTheLoad(cluster, id, acked, sent, expected);

  // All three die at once and come back with everything.
  for (int id : all) cluster.Member(id).Kill();
  cluster.StartAll();
  std::optional<int> third = cluster.WaitForLeader();
  ASSERT_TRUE(third.has_value());
  // A write in the new term commits everything before it.
  ASSERT_EQ(WriteToLeader(cluster, kOpInsert, InsertBody("load", "after", {R"({"_id":1})"})).n, 1);
  third = cluster.WaitForLeader();
  ASSERT_TRUE(third.has_value());
  WaitForCatchUp(cluster, *third, all);
  for (int id : all) ExpectHoldsTheLoad(cluster, id, acked, sent, expected);
}

TEST(ClusterTest, StoppedMembersMinorityServesMajorityStops) {
  // The first half writes to one fixed leader, so a spurious election on a
  // loaded machine (a heartbeat late by 300 ms) would fail it; a longer
  // timeout keeps the leader, and the cut-off leader still steps down
  // well within the reply wait below.
  Cluster cluster(3, "", 1000);
  const int leader = cluster.StartWithLeader();
  const int a = leader % 3 + 1;
  const int b = a % 3 + 1;
  WireClient w(cluster.Member(leader).Port());

  // One follower stopped: the other makes a majority with the leader.
  ::kill(cluster.Member(a).Pid(), SIGSTOP);
  for (int i = 0; i < 20; ++i) {
    Reply r = w.Call(kOpInsert, InsertBody("p", "d", {"{\"_id\":" + std::to_string(i) + "}"}));
    ASSERT_EQ(r.n, 1) << r.error;
  }
  ::kill(cluster.Member(a).Pid(), SIGCONT);
  WaitForCatchUp(cluster, leader, {a});
  EXPECT_EQ(Docs(cluster, a, "p", "d").size(), 20u);

  // Both stopped: the leader cannot reach a majority, steps down, and the
  // write is never acknowledged.
  ::kill(cluster.Member(a).Pid(), SIGSTOP);
  ::kill(cluster.Member(b).Pid(), SIGSTOP);
  w.Send(kOpInsert, InsertBody("p", "d", {R"({"_id":"cut-off"})"}));
  std::optional<Frame> frame = w.Receive(seconds(10));
  ::kill(cluster.Member(a).Pid(), SIGCONT);
  ::kill(cluster.Member(b).Pid(), SIGCONT);
  ASSERT_TRUE(frame.has_value()) << "the cut-off leader kept the write waiting";
  Reply cut_off = DecodeReply(*frame);
  EXPECT_EQ(cut_off.ok, 0);
  EXPECT_EQ(cut_off.error.rfind("leadership lost", 0), 0u) << cut_off.error;
  // Once they are back, a leader takes writes again.
  EXPECT_EQ(WriteToLeader(cluster, kOpInsert, InsertBody("p", "d", {R"({"_id":"later"})"})).n, 1);
}

TEST(ClusterTest, AddedMemberCatchesUpAndVotes) {
  Cluster cluster(3);
  const int leader = cluster.StartWithLeader();
  WireClient w(cluster.Member(leader).Port());
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<std::string> docs;
    for (int i = 0; i < 50; ++i) {
      docs.push_back("{\"_id\":" + std::to_string(batch * 50 + i) + ",\"pad\":\"" +
                     std::string(200, 'x') + "\"}");
    }
    ASSERT_EQ(w.Call(kOpInsert, InsertBody("grow", "docs", docs)).n, 50);
  }

  const int joiner = cluster.AddJoiner();
  cluster.Member(joiner).Start();
  Reply added;
  Command(cluster, leader, "addMember",
          "{\"id\":\"" + std::to_string(joiner) + "\",\"raft\":\"" + cluster.RaftAddress(joiner) +
              "\",\"client\":\"" + cluster.ClientAddress(joiner) + "\"}",
          &added);
  ASSERT_EQ(added.ok, 1) << added.error;
  WaitForCatchUp(cluster, leader, {joiner});
  EXPECT_EQ(Docs(cluster, joiner, "grow", "docs"), Docs(cluster, leader, "grow", "docs"));

  // A voter now: its status lists four members and it refuses writes
  // naming the leader.
  const std::string status = Command(cluster, joiner, "clusterStatus");
  EXPECT_NE(status.find("\"id\":4,"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"voter\":false"), std::string::npos) << status;
  WireClient j(cluster.Member(joiner).Port());
  EXPECT_EQ(j.Call(kOpInsert, InsertBody("grow", "docs", {R"({"_id":"j"})"})).error,
            NotLeaderError(cluster, leader));

  Reply removed;
  Command(cluster, leader, "removeMember", "{\"id\":\"" + std::to_string(joiner) + "\"}", &removed);
  EXPECT_EQ(removed.ok, 1) << removed.error;
  EXPECT_EQ(Command(cluster, leader, "clusterStatus").find("\"id\":4,"), std::string::npos);
}

// A Raft snapshot every 32 entries, 8 kept in the log behind it.
constexpr char kFrequentSnapshots[] = "snapshot_threshold = 32\nsnapshot_trailing = 8\n";

std::string RaftDir(Cluster& cluster, int id) { return cluster.Member(id).DataDir() + "/raft"; }

// libraft names its snapshots "snapshot-<term>-<index>-<time>" (and a
// ".meta" beside each).
int RaftSnapshots(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("snapshot-", 0) == 0 && !name.ends_with(".meta")) ++count;
  }
  return count;
}

uint64_t DirectoryBytes(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

TEST(ClusterTest, RestartFromRaftSnapshotsKeepsAcknowledgedWritesAndRefusesRepeats) {
  Cluster cluster(3, kFrequentSnapshots);
  cluster.StartAll();
  std::optional<int> first = cluster.WaitForLeader();
  ASSERT_TRUE(first.has_value());
  // Applied long before the last snapshot: after a restart its entry is
  // not applied again, only the applied-ids table can know it.
  const std::string early =
      WithField(UpdateBody("snap", "counter", R"({"_id":1})", R"({"$inc":{"n":1}})", false), "OpID",
                "\"early\"");
  {
    WireClient w(cluster.Member(*first).Port());
    ASSERT_EQ(w.Call(kOpInsert, InsertBody("snap", "counter", {R"({"_id":1,"n":0})"})).n, 1);
    ASSERT_EQ(w.Call(kOpUpdate, early).n, 1);
  }
  Writers writers(cluster);
  writers.Start(8);
  ASSERT_TRUE(WaitForAcks(writers, 1500, seconds(60)));
  writers.Stop();
  EXPECT_TRUE(writers.Failures().empty()) << writers.Failures().front();
  WaitForCatchUp(cluster, *first, {1, 2, 3});
  const std::vector<int> all = {1, 2, 3};
  for (int id : all) EXPECT_GE(RaftSnapshots(RaftDir(cluster, id)), 1) << "member " << id;

  std::vector<size_t> log_sizes;
  for (int id : all) {
    log_sizes.push_back(cluster.Member(id).Log().size());
    cluster.Member(id).Kill();
  }
  cluster.StartAll();
  for (int id : all) {
    EXPECT_TRUE(cluster.Member(id).WaitForLog("Restored the snapshot at index", log_sizes[id - 1]))
        << "member " << id << " did not start from its snapshot";
  }
  ASSERT_EQ(WriteToLeader(cluster, kOpInsert, InsertBody("load", "after", {R"({"_id":1})"})).n, 1);
  std::optional<int> leader = cluster.WaitForLeader();
  ASSERT_TRUE(leader.has_value());
  WaitForCatchUp(cluster, *leader, all);
  const std::vector<std::string> expected = Docs(cluster, *leader, "load", "docs");
  for (int id : all) ExpectHoldsTheLoad(cluster, id, writers.Acked(), writers.Sent(), expected);

  // The early operation, retried, is answered as before and not applied.
  Reply retried = WriteToLeader(cluster, kOpUpdate, early);
  EXPECT_EQ(retried.ok, 1) << retried.error;
  EXPECT_EQ(retried.n, 1);
  leader = cluster.WaitForLeader();
  ASSERT_TRUE(leader.has_value());
  WaitForCatchUp(cluster, *leader, all);
  for (int id : all) {
    const std::vector<std::string> counter = Docs(cluster, id, "snap", "counter");
    ASSERT_EQ(counter.size(), 1u);
    EXPECT_EQ(JSONField(counter[0], "n"), "1") << "member " << id << " applied a repeat";
  }
}

TEST(ClusterTest, RaftLogStaysBoundedUnderWrites) {
  Cluster cluster(3, kFrequentSnapshots);
  cluster.StartAll();
  std::optional<int> found = cluster.WaitForLeader();
  ASSERT_TRUE(found.has_value());
  WireClient w(cluster.Member(*found).Port());
  // The same ten documents rewritten: the state stays small while the log
  // takes about 6.5 MB of updates, 25 of its 256 KiB segments.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(w.Call(kOpInsert, InsertBody("churn", "docs", {fmt::format(R"({{"_id":{}}})", i)})).n,
              1);
  }
  const std::string pad(8192, 'x');
  for (int i = 0; i < 800; ++i) {
    const std::string update = fmt::format(R"({{"$set":{{"i":{},"pad":"{}"}}}})", i, pad);
    ASSERT_EQ(w.Call(kOpUpdate, UpdateBody("churn", "docs", fmt::format(R"({{"_id":{}}})", i % 10),
                                           update, false))
                  .n,
              1);
  }
  WaitForCatchUp(cluster, *found, {1, 2, 3});
  for (int id = 1; id <= 3; ++id) {
    // Three preallocated segments, a few closed ones behind the last
    // snapshot and two small snapshots.
    EXPECT_LT(DirectoryBytes(RaftDir(cluster, id)), 2u << 20) << "member " << id;
  }
}

TEST(ClusterTest, MemberAddedAfterCompactionCatchesUpFromASnapshotAndVotes) {
  Cluster cluster(3, kFrequentSnapshots);
  const int leader = cluster.StartWithLeader();
  WireClient w(cluster.Member(leader).Port());
  // 300 entries of 2 KiB: the first segments are behind the snapshots and
  // gone, so the new member can only start from a snapshot.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(
        w.Call(kOpInsert,
               InsertBody("grow", "docs",
                          {fmt::format(R"({{"_id":{},"pad":"{}"}})", i, std::string(2048, 'x'))}))
            .n,
        1);
  }
  const int joiner = cluster.AddJoiner();
  cluster.Member(joiner).Start();
  Reply added;
  Command(cluster, leader, "addMember",
          fmt::format(R"({{"id":{},"raft":"{}","client":"{}"}})", joiner,
                      cluster.RaftAddress(joiner), cluster.ClientAddress(joiner)),
          &added);
  ASSERT_EQ(added.ok, 1) << added.error;
  EXPECT_TRUE(cluster.Member(joiner).WaitForLog("Restored the snapshot at index"));
  WaitForCatchUp(cluster, leader, {joiner});
  EXPECT_EQ(Docs(cluster, joiner, "grow", "docs"), Docs(cluster, leader, "grow", "docs"));

  // It votes: with one of the first followers removed and the other
  // stopped, only the new member can make a majority with the leader.
  const int removed = leader % 3 + 1;
  const int stopped = removed % 3 + 1;
  Reply gone;
  Command(cluster, leader, "removeMember", fmt::format(R"({{"id":{}}})", removed), &gone);
  ASSERT_EQ(gone.ok, 1) << gone.error;
  ::kill(cluster.Member(stopped).Pid(), SIGSTOP);
  w.Send(kOpInsert, InsertBody("grow", "docs", {R"({"_id":"with-the-new-member"})"}));
  std::optional<Frame> frame = w.Receive(seconds(10));
  ::kill(cluster.Member(stopped).Pid(), SIGCONT);
  ASSERT_TRUE(frame.has_value());
  Reply write = DecodeReply(*frame);
  EXPECT_EQ(write.n, 1) << write.error;
}

TEST(ClusterTest, MembersCheckAccessBeforeReplicating) {
  Cluster cluster(3, "[auth]\nrequire_auth = true\ndefault_pass = cluster-test-pass\n");
  const int leader = cluster.StartWithLeader();  // replicationState is open
  WireClient w(cluster.Member(leader).Port());
  EXPECT_EQ(w.Call(kOpInsert, InsertBody("app", "t", {R"({"_id":1})"})).error,
            "authentication required");
  ASSERT_EQ(w.Call(kOpAuth, AuthBody("admin", "cluster-test-pass")).ok, 1);
  EXPECT_EQ(w.Call(kOpInsert, InsertBody("app", "t", {R"({"_id":1})"})).n, 1);
  Reply reserved = w.Call(kOpInsert, InsertBody("$system", "users", {R"({"_id":"x"})"}));
  EXPECT_EQ(reserved.ok, 0);
  EXPECT_NE(reserved.error.find("reserved"), std::string::npos) << reserved.error;
  Reply user = w.Call(
      kOpCommand, CommandBody("admin", "addUser", R"({"user":"u","pwd":"p","roles":["read"]})"));
  EXPECT_EQ(user.ok, 0);
  EXPECT_NE(user.error.find("not available on a replicated cluster"), std::string::npos)
      << user.error;
  Reply status = w.Call(kOpCommand, CommandBody("admin", "clusterStatus"));
  EXPECT_EQ(status.ok, 1) << status.error;

  WireClient f(cluster.Member(leader % 3 + 1).Port());
  EXPECT_EQ(f.Call(kOpCommand, CommandBody("admin", "clusterStatus")).error,
            "authentication required");
  ASSERT_EQ(f.Call(kOpAuth, AuthBody("admin", "cluster-test-pass")).ok, 1);
  EXPECT_EQ(f.Call(kOpInsert, InsertBody("app", "t", {R"({"_id":2})"})).error,
            NotLeaderError(cluster, leader));
}

TEST(ClusterTest, ClientsFindTheLeaderAndResendAfterItDies) {
  Cluster cluster(3);
  const int leader = cluster.StartWithLeader();
  const int follower = leader % 3 + 1;
  const int other = follower % 3 + 1;

  // The client library, pointed at a follower first, is sent on to the
  // leader.
  Client client(cluster.ClientAddress(follower) + "," + cluster.ClientAddress(other) + "," +
                cluster.ClientAddress(leader));
  ASSERT_TRUE(client.Connect().Ok());
  auto doc = [](std::string_view json) { return *ParseJSONDocument(json); };
  Result<int32_t> first = client.Insert("app", "t", {doc(R"({"_id":1})")});
  ASSERT_TRUE(first.Ok()) << first.GetStatus().Message();
  EXPECT_EQ(*first, 1);

  // So is the shell with -host listing the members.
  const std::string shell = BinDir() + "/corvanecli -host " + cluster.ClientAddress(follower) +
                            "," + cluster.ClientAddress(leader) + " -port 1";
  FILE* pipe =
      ::popen(("printf 'use app\\ndb.t.insertOne({_id:2})\\ndb.t.find({})\\n' | timeout 20 " +
               shell + " 2>&1")
                  .c_str(),
              "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ::pclose(pipe);
  EXPECT_EQ(output.find("not leader"), std::string::npos) << output;
  EXPECT_NE(output.find("\"_id\": 2"), std::string::npos) << output;

  // The leader dies: the client's next writes fail at most while there is
  // no leader, then reach the new one, each applied once.
  cluster.Member(leader).Kill();
  const auto deadline = Clock::now() + seconds(10);
  Result<int32_t> after = Status::Error("not tried");
  while (Clock::now() < deadline) {
    after = client.Insert("app", "t", {doc(R"({"_id":3})")});
    if (after.Ok()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(after.Ok()) << after.GetStatus().Message();
  std::optional<int> next = cluster.WaitForLeader(seconds(10), {leader});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Docs(cluster, *next, "app", "t").size(), 3u);
}

}  // namespace
}  // namespace corvane::e2e
