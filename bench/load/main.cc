// corvane-bench: measures a Corvane server under the workloads of
// workload.h and, with --compare-postgres, PostgreSQL on the same
// workloads in the same run.
//
//   corvane-bench [-docs N] [-seconds S] [-runs R] [-restart-docs M]
//                 [-server PATH] [-dir DIR] [-only W3,W4,...] [-conns C]
//                 [--compare-postgres CONNINFO]
//   corvane-bench -h   prints the options with what they mean
//
// With -cluster N the workloads also run, in the same run and taking turns,
// on an N-member replicated cluster of its own (writes and "cluster" reads
// through the leader; "spread" reads on every member in turn), then the
// failover time (leader SIGKILL to the first acknowledged write on the new
// leader, median of 5) and the catch-up time of a member added to a
// cluster holding -catchup-docs documents are measured.
//
// The tool starts its own server (PATH, by default the corvane next to this
// program) on 127.0.0.1 in a temporary directory under DIR and stops it at
// the end. Every workload runs R times for at most S seconds each, the
// targets taking turns, and the medians are printed:
//   W1 durable single-document inserts, 1 connection
//   W2 the same, 16 connections
//   W3 equality on the indexed name, 16 connections
//   W4 age range [a, a+5] on the indexed age, sorted, limit 10, 16 connections
//   W5 equality on the unindexed city, every match returned, 4 connections
//   W6 group all documents by city with $sum and $avg, 1 connection (latency)
//   W7 $set of one field on the document found by name, 16 connections
// Then the restart: M documents are written to the log of a fresh server;
// its first start replays that log alone (a directory without a snapshot)
// and its clean stop writes a snapshot, from which it is then started R
// times; the times until it answers and its resident memory per document
// are printed. With -restart-updates U, U update records of those
// documents are then appended to the log above the snapshot: one start
// replays them onto the snapshot, and after its clean stop (a snapshot
// again) R more starts are timed, to set beside the ones without the
// updates. -server-config TEXT appends lines ("\n" for a line break) to the
// server's configuration, e.g. "[storage]\ncheckpoint_interval = 1\n
// checkpoint_log_bytes = 1" to run the workloads while snapshots are
// written back to back. -compare-server PATH and -compare-server-config
// TEXT start a second server ("compared": another program, or the same
// with other configuration lines) that takes turns with the first on every
// workload, its ratio to the first printed: a before/after of two builds,
// or the workloads with and without snapshots, in one run. The writers'
// pause of every snapshot each server wrote is summed up at the end. The raw sync rate of DIR's
// disk (one small append and fdatasync at a time), probed before each W1 run, is printed beside W1
// with its median. -conns C runs every workload with C connections instead of its own number (-only
// W3 -conns 1: the rate one client gets, as the drivers' loops of find_one are compared with).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cluster_target.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane_target.h"
#include "postgres_target.h"
#include "workload.h"

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int64_t docs = 100000;
  double seconds = 5;
  int runs = 2;
  int64_t restart_docs = 1000000;
  std::string server;
  std::string dir = "/tmp";
  std::string only;
  int conns = 0;  // 0: each workload's own number of connections
  int64_t restart_updates = 0;
  std::string server_config;
  // A second server to set beside the first, taking turns with it: another
  // program, or other configuration lines, or both; empty: none.
  std::string compare_server;
  std::string compare_config;
  bool compare = false;
  std::string postgres;  // conninfo, empty when not comparing
  bool tls = false;      // the server speaks TLS, with a certificate made for the run
  int cluster = 0;       // members of the cluster to compare with; 0: none
  int election_ms = 1000;
  int64_t catchup_docs = 1000000;
};

struct Workload {
  std::string id;
  std::string title;
  int conns;
  bool latency;          // judged by its median latency, not its rate
  bool beside_raw_sync;  // also compared with the disk's raw sync rate
  bool writes;           // changes documents: only the leader takes it
  Operation op;
  Check check;
};

std::vector<Workload> Workloads(int64_t docs) {
  auto random_doc = [docs](int worker, int64_t seq) {
    return static_cast<int64_t>(std::hash<int64_t>{}(worker * 1000003 + seq * 7919 + 17) %
                                static_cast<uint64_t>(docs));
  };
  // Inserted documents are numbered past the data set, so no two inserts
  // of any run carry the same name.
  auto insert_number = [docs](int, int64_t) {
    static std::atomic<int64_t> next{0};
    return docs + next.fetch_add(1);
  };
  auto one = [](int64_t n) { return n == 1; };
  return {
      {"W1", "insert, 1 conn", 1, false, true, true,
       [=](Session& s, int w, int64_t q) { return s.Insert(insert_number(w, q)); }, one},
      {"W2", "insert, 16 conns", 16, false, false, true,
       [=](Session& s, int w, int64_t q) { return s.Insert(insert_number(w, q)); }, one},
      {"W3", "name equality, 16 conns", 16, false, false, false,
       [=](Session& s, int w, int64_t q) { return s.FindName(random_doc(w, q)); }, one},
      {"W4", "age range+sort+limit 10, 16 conns", 16, false, false, false,
       [=](Session& s, int w, int64_t q) {
         return s.AgeRange(static_cast<int>(random_doc(w, q) % 95));
       },
       [](int64_t n) { return n == 10; }},
      {"W5", "city equality (unindexed), 4 conns", 4, false, false, false,
       [=](Session& s, int w, int64_t q) {
         return s.FindCity(static_cast<int>(random_doc(w, q) % kCities));
       },
       [docs](int64_t n) { return n >= docs / kCities && n <= docs / kCities + 1; }},
      {"W6", "group by city, $sum+$avg, 1 conn", 1, true, false, false,
       [](Session& s, int, int64_t) { return s.GroupByCity(); },
       [docs](int64_t n) { return n == std::min<int64_t>(docs, kCities); }},
      {"W7", "$set by name, 16 conns", 16, false, false, true,
       [=](Session& s, int w, int64_t q) {
         return s.SetScore(random_doc(w, q), static_cast<double>(q % 1000) / 10.0);
       },
       one},
  };
}

Measurement Median(std::vector<Measurement> runs, bool latency) {
  std::sort(runs.begin(), runs.end(), [latency](const Measurement& a, const Measurement& b) {
    return latency ? a.p50_ms < b.p50_ms : a.OpsPerSecond() < b.OpsPerSecond();
  });
  return runs[(runs.size() - 1) / 2];
}

// Small appends, each followed by fdatasync, for `duration`. The disk's
// rate drifts by a third within minutes here, so a probe runs next to each
// run it is compared with rather than once up front.
double RawSyncRate(const std::string& dir, std::chrono::duration<double> duration) {
  std::string path = dir + "/sync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) Die("cannot create " + path);
  const std::string record(256, 'x');
  int64_t syncs = 0;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < duration) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      Die("write or sync failed on " + path);
    }
    ++syncs;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  return static_cast<double>(syncs) / elapsed;
}

void PrintMeasurement(const char* target, const Measurement& m) {
  std::printf("    %-9s %10.0f ops/s   p50 %8.3f ms   p99 %8.3f ms   (%lld ops in %.1fs)\n", target,
              m.OpsPerSecond(), m.p50_ms, m.p99_ms, static_cast<long long>(m.ops), m.seconds);
}

// The cluster's targets: through the leader, and spread over the members
// (reads only).
struct ClusterTargets {
  Target* leader = nullptr;
  Target* spread = nullptr;
};

void RunWorkloads(const Options& o, const std::string& dir, Target& corvane, Target* compared,
                  Target* postgres, ClusterTargets cluster) {
  const auto duration = std::chrono::duration<double>(o.seconds);
  constexpr int64_t kMaxOpsPerConnection = 10'000'000;
  for (const Workload& w : Workloads(o.docs)) {
    if (!o.only.empty() && ("," + o.only + ",").find("," + w.id + ",") == std::string::npos)
      continue;
    const int conns = o.conns > 0 ? o.conns : w.conns;
    std::vector<Measurement> ours, other, theirs, replicated, spread;
    std::vector<double> sync_rates;
    Target* spread_target = w.writes ? nullptr : cluster.spread;
    for (int r = 0; r < o.runs; ++r) {
      if (w.beside_raw_sync) sync_rates.push_back(RawSyncRate(dir, duration));
      ours.push_back(
          RunWorkload(corvane, conns, duration, kMaxOpsPerConnection, w.op, w.check, w.id));
      if (compared) {
        other.push_back(
            RunWorkload(*compared, conns, duration, kMaxOpsPerConnection, w.op, w.check, w.id));
      }
      if (postgres) {
        theirs.push_back(
            RunWorkload(*postgres, conns, duration, kMaxOpsPerConnection, w.op, w.check, w.id));
      }
      if (cluster.leader) {
        replicated.push_back(RunWorkload(*cluster.leader, conns, duration, kMaxOpsPerConnection,
                                         w.op, w.check, w.id));
      }
      if (spread_target) {
        spread.push_back(RunWorkload(*spread_target, conns, duration, kMaxOpsPerConnection, w.op,
                                     w.check, w.id));
      }
    }
    std::printf("%s %s%s (median of %d)\n", w.id.c_str(), w.title.c_str(),
                o.conns > 0 ? (", run with " + std::to_string(conns) + " conns").c_str() : "",
                o.runs);
    Measurement a = Median(ours, w.latency);
    PrintMeasurement("corvane", a);
    if (!sync_rates.empty()) {
      std::sort(sync_rates.begin(), sync_rates.end());
      const double raw = sync_rates[(sync_rates.size() - 1) / 2];
      std::printf("    raw sync  %10.0f syncs/s (one small append and fdatasync at a time)\n", raw);
      std::printf("    ratio     %.2fx the raw sync rate\n", a.OpsPerSecond() / raw);
    }
    if (compared) {
      Measurement c = Median(other, w.latency);
      PrintMeasurement(compared->Name().c_str(), c);
      if (w.latency) {
        std::printf("    ratio     %.3fx corvane's median latency\n", c.p50_ms / a.p50_ms);
      } else {
        std::printf("    ratio     %.2fx corvane's rate\n", c.OpsPerSecond() / a.OpsPerSecond());
      }
    }
    for (auto [target, runs] :
         {std::pair{cluster.leader, &replicated}, std::pair{spread_target, &spread}}) {
      if (target == nullptr) continue;
      Measurement c = Median(*runs, w.latency);
      PrintMeasurement(target->Name().c_str(), c);
      if (w.latency) {
        std::printf("    ratio     %.3fx the single server's median latency\n",
                    c.p50_ms / a.p50_ms);
      } else {
        std::printf("    ratio     %.2fx the single server's rate\n",
                    c.OpsPerSecond() / a.OpsPerSecond());
      }
    }
    if (postgres) {
      Measurement b = Median(theirs, w.latency);
      PrintMeasurement("postgres", b);
      if (w.latency) {
        std::printf("    ratio     %.3fx postgres's median latency\n", a.p50_ms / b.p50_ms);
      } else {
        std::printf("    ratio     %.2fx postgres's rate\n", a.OpsPerSecond() / b.OpsPerSecond());
      }
    }
    std::fflush(stdout);
  }
}

double MedianStart(CorvaneServer& server, int runs, int64_t* rss) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    times.push_back(server.Start());
    *rss = server.ResidentBytes();
    server.Stop();
  }
  std::sort(times.begin(), times.end());
  return times[(times.size() - 1) / 2];
}

void RunRestart(const Options& o, const std::string& dir) {
  CorvaneServer server(o.server, dir + "/restart", o.tls, o.server_config);
  server.Start();
  const int64_t empty_rss = server.ResidentBytes();
  server.Stop();
  server.WriteLog("docs", 0, o.restart_docs);
  const uint64_t log_bytes = server.DataBytes();
  const double from_log = server.Start();
  server.Stop();
  const uint64_t snapshot_bytes = server.DataBytes();
  int64_t rss = 0;
  const double from_snapshot = MedianStart(server, o.runs, &rss);
  double json_bytes = 0;
  for (int64_t i = 0; i < 1000; ++i) json_bytes += static_cast<double>(DocumentJSON(i).size() + 37);
  json_bytes /= 1000;  // with the "_id" member as stored
  const double live_json = json_bytes * static_cast<double>(o.restart_docs);
  double per_doc = static_cast<double>(rss - empty_rss) / static_cast<double>(o.restart_docs);
  std::printf("restart with %lld documents, from the log alone (no snapshot, %.0f MB): %.2f s\n",
              static_cast<long long>(o.restart_docs), static_cast<double>(log_bytes) / 1e6,
              from_log);
  std::printf("restart with %lld documents, from the snapshot (median of %d): %.2f s (%.2fx)\n",
              static_cast<long long>(o.restart_docs), o.runs, from_snapshot,
              from_snapshot / from_log);
  std::printf("data directory after a clean stop: %.0f MB, %.2fx the documents' JSON (%.0f MB)\n",
              static_cast<double>(snapshot_bytes) / 1e6,
              static_cast<double>(snapshot_bytes) / live_json, live_json / 1e6);
  std::printf(
      "resident memory: %.0f bytes per document, %.2fx the documents' JSON size (%.0f bytes)\n",
      per_doc, per_doc / json_bytes, json_bytes);
  if (o.restart_updates > 0) {
    server.WriteUpdates("docs", o.restart_docs, o.restart_updates);
    const uint64_t tail_bytes = server.DataBytes();
    const double with_tail = server.Start();
    server.Stop();
    const double after = MedianStart(server, o.runs, &rss);
    std::printf(
        "restart from the snapshot and %lld updates in the log above it (%.0f MB on disk): "
        "%.2f s\n",
        static_cast<long long>(o.restart_updates), static_cast<double>(tail_bytes) / 1e6,
        with_tail);
    std::printf(
        "restart after those updates, from the snapshot (median of %d): %.2f s (%.2fx the "
        "restart without them); data directory %.0f MB\n",
        o.runs, after, after / from_snapshot, static_cast<double>(server.DataBytes()) / 1e6);
  }
  std::fflush(stdout);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string InsertOne(const std::string& coll, int64_t i) {
  protocol::InsertRequest req{"bench", coll, std::vector<std::string>{DocumentJSON(i)}};
  return protocol::EncodeInsertRequest(req);
}

// Kills the leader five times; each time the seconds until a write is
// acknowledged by a member that leads then. The killed member is restarted
// and caught up before the next run.
void RunFailover(const Options& o, const std::string& dir) {
  CorvaneCluster cluster(o.server, dir + "/failover", o.cluster, o.election_ms, o.server_config);
  cluster.StartAll();
  std::vector<double> times;
  int64_t next = 0;
  for (int run = 0; run < 5; ++run) {
    const int leader = cluster.WaitForLeader();
    std::optional<CorvaneCluster::Answer> warm = cluster.Ask(
        leader, protocol::kOpInsert, InsertOne("failover", next++), std::chrono::seconds(10));
    if (!warm || !warm->ok) Die("no write before the failover");
    const Clock::time_point killed = Clock::now();
    cluster.Kill(leader);
    bool acked = false;
    while (!acked && SecondsSince(killed) < 60) {
      for (int id = 1; id <= cluster.Size() && !acked; ++id) {
        if (id == leader) continue;
        std::optional<CorvaneCluster::Answer> answer = cluster.Ask(
            id, protocol::kOpInsert, InsertOne("failover", next), std::chrono::seconds(5));
        acked = answer && answer->ok;
      }
    }
    if (!acked) Die("no write acknowledged within 60 s of the leader's death");
    times.push_back(SecondsSince(killed));
    ++next;
    cluster.Start(leader);
    const int now_leading = cluster.WaitForLeader();
    cluster.WaitForApplied(leader, cluster.Applied(now_leading).value_or(0));
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "failover, %d members, election timeout %d ms (leader SIGKILL to the first "
      "acknowledged write; median of 5): %.3f s (min %.3f, max %.3f)\n",
      o.cluster, o.election_ms, times[2], times.front(), times.back());
  std::fflush(stdout);
}

// A member added to a cluster holding -catchup-docs documents: seconds from
// addMember until it has applied everything.
void RunCatchUp(const Options& o, const std::string& dir) {
  CorvaneCluster cluster(o.server, dir + "/catchup", o.cluster, o.election_ms, o.server_config);
  cluster.StartAll();
  const Clock::time_point load_start = Clock::now();
  cluster.Load("docs", 0, o.catchup_docs);
  const double load_seconds = SecondsSince(load_start);
  const int leader = cluster.WaitForLeader();
  const uint64_t applied = cluster.Applied(leader).value_or(0);
  const int joiner = cluster.StartJoiner();
  const Clock::time_point start = Clock::now();
  cluster.AddMember(joiner);
  const double voter_seconds = SecondsSince(start);
  cluster.WaitForApplied(joiner, applied);
  std::printf(
      "catch-up of an added member, %lld documents (%llu log entries; loaded in %.1f s "
      "through the leader): %.2f s (a voter after %.2f s)\n",
      static_cast<long long>(o.catchup_docs), static_cast<unsigned long long>(applied),
      load_seconds, SecondsSince(start), voter_seconds);
  std::fflush(stdout);
}

std::string DefaultServer(const char* argv0) {
  std::filesystem::path self = std::filesystem::absolute(argv0);
  return (self.parent_path() / "corvane").string();
}

bool LoopbackOnly(const std::string& conninfo) {
  for (const char* allowed : {"host=127.0.0.1", "hostaddr=127.0.0.1", "host=localhost"}) {
    if (conninfo.find(allowed) != std::string::npos) return true;
  }
  return false;
}

constexpr char kUsage[] =
    "Usage: corvane-bench [-docs N] [-seconds S] [-runs R] [-restart-docs M]\n"
    "                     [-server PATH] [-dir DIR] [-only W1,W3,...] [-conns C]\n"
    "                     [-restart-updates U] [-server-config TEXT]\n"
    "                     [-compare-server PATH] [-compare-server-config TEXT]\n"
    "                     [--compare-postgres CONNINFO] [-cluster N [-election-ms E]\n"
    "                     [-catchup-docs M]]\n"
    "  -docs N           documents loaded before the workloads (default 100000)\n"
    "  -seconds S        time of each run of a workload (default 5, at most 600)\n"
    "  -runs R           runs of each workload; medians are printed (default 2)\n"
    "  -restart-docs M   documents written before the restart is timed (default 1000000)\n"
    "  -server PATH      the server program (default: the corvane beside this tool)\n"
    "  -dir DIR          where the temporary data directories go (default /tmp)\n"
    "  -only LIST        only these workloads: W1..W7, restart\n"
    "  -conns C          every workload with C connections instead of its own number\n"
    "  -tls              the server speaks TLS (a certificate made for the run); the\n"
    "                    sessions check it\n"
    "  -restart-updates U  update records appended above the snapshot before a last restart\n"
    "  -server-config TEXT  lines appended to the server's configuration, and to every\n"
    "                    cluster member's after its [replication] section (\\n: line break)\n"
    "  -compare-server PATH  also run the workloads, taking turns, on a second server\n"
    "                    started from PATH (\"compared\"; default: the same program)\n"
    "  -compare-server-config TEXT  the second server's configuration lines instead\n"
    "                    of -server-config's (either flag starts the second server)\n"
    "  --compare-postgres CONNINFO  also run the workloads on PostgreSQL at 127.0.0.1\n"
    "  -cluster N        also run them on an N-member replicated cluster, then time\n"
    "                    failovers and the catch-up of an added member\n"
    "  -election-ms E    the cluster's election timeout (default 1000)\n"
    "  -catchup-docs M   documents the cluster holds when a member is added\n"
    "                    (default 1000000; 0: no catch-up)\n"
    "  -h, -help         print this text\n";

// `value` with each "\n" (backslash, n) turned into a line break.
std::string ConfigLines(const std::string& value) {
  std::string lines;
  for (size_t at = 0; at < value.size(); ++at) {
    const bool escape = value[at] == '\\' && at + 1 < value.size() && value[at + 1] == 'n';
    lines.push_back(escape ? '\n' : value[at]);
    if (escape) ++at;
  }
  return lines;
}

// The writers' pauses of a server's snapshots so far: count, median, most.
void PrintSnapshotPauses(const char* target, const CorvaneServer& server) {
  std::vector<double> pauses = server.SnapshotPauses();
  if (pauses.empty()) return;
  std::sort(pauses.begin(), pauses.end());
  std::printf("%s: %zu snapshots written, writers held %.2f ms (median), %.2f ms (most)\n", target,
              pauses.size(), pauses[(pauses.size() - 1) / 2], pauses.back());
}

Options Parse(int argc, char** argv) {
  Options o;
  o.server = DefaultServer(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "-help" || flag == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "-tls") {
      o.tls = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + flag);
    std::string value = argv[++i];
    if (flag == "-docs")
      o.docs = std::atoll(value.c_str());
    else if (flag == "-seconds")
      o.seconds = std::atof(value.c_str());
    else if (flag == "-runs")
      o.runs = std::atoi(value.c_str());
    else if (flag == "-restart-docs")
      o.restart_docs = std::atoll(value.c_str());
    else if (flag == "-server")
      o.server =
          std::filesystem::absolute(value).string();  // the server starts in its own directory
    else if (flag == "-dir")
      o.dir = value;
    else if (flag == "-only")
      o.only = value;
    else if (flag == "-conns")
      o.conns = std::atoi(value.c_str());
    else if (flag == "-restart-updates")
      o.restart_updates = std::atoll(value.c_str());
    else if (flag == "-server-config")
      o.server_config = ConfigLines(value);
    else if (flag == "-compare-server") {
      o.compare_server = std::filesystem::absolute(value).string();
      o.compare = true;
    } else if (flag == "-compare-server-config") {
      o.compare_config = ConfigLines(value);
      o.compare = true;
    } else if (flag == "--compare-postgres" || flag == "-compare-postgres")
      o.postgres = value;
    else if (flag == "-cluster")
      o.cluster = std::atoi(value.c_str());
    else if (flag == "-election-ms")
      o.election_ms = std::atoi(value.c_str());
    else if (flag == "-catchup-docs")
      o.catchup_docs = std::atoll(value.c_str());
    else
      Die("unknown option " + flag);
  }
  if (o.docs < kCities || o.runs < 1 || o.restart_docs < 0 || o.restart_updates < 0 ||
      o.seconds <= 0 || o.seconds > 600 || o.conns < 0 || o.conns > 1000) {
    Die("need -docs >= 50, -runs >= 1, -restart-docs >= 0, 0 < -seconds <= 600 and 0 <= -conns <= "
        "1000");
  }
  if (o.cluster < 0 || o.cluster > 9 || (o.cluster > 0 && o.cluster < 2) || o.election_ms < 10 ||
      o.catchup_docs < 0) {
    Die("need 2 <= -cluster <= 9 (or 0), -election-ms >= 10 and -catchup-docs >= 0");
  }
  if (o.compare && o.compare_server.empty()) o.compare_server = o.server;
  if (o.compare && o.compare_config.empty()) o.compare_config = o.server_config;
  if (!o.postgres.empty() && !LoopbackOnly(o.postgres)) {
    Die("--compare-postgres must name host=127.0.0.1 (this tool talks to the loopback only)");
  }
  return o;
}

int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::string pattern = o.dir + "/corvane-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot create a directory under " + o.dir);
  const std::string dir = pattern;

  {
    CorvaneServer server(o.server, dir + "/workloads", o.tls, o.server_config);
    CorvaneTarget corvane(&server);
    corvane.Load(o.docs);
    std::unique_ptr<CorvaneServer> compared_server;
    std::unique_ptr<CorvaneTarget> compared;
    if (o.compare) {
      compared_server = std::make_unique<CorvaneServer>(o.compare_server, dir + "/compared", o.tls,
                                                        o.compare_config);
      compared = std::make_unique<CorvaneTarget>(compared_server.get(), "compared");
      compared->Load(o.docs);
    }
    std::unique_ptr<PostgresTarget> postgres;
    if (!o.postgres.empty()) {
      postgres = std::make_unique<PostgresTarget>(o.postgres);
      postgres->Load(o.docs);
    }
    std::unique_ptr<CorvaneCluster> cluster;
    std::unique_ptr<ClusterTarget> leader, spread;
    if (o.cluster > 0) {
      cluster = std::make_unique<CorvaneCluster>(o.server, dir + "/cluster", o.cluster,
                                                 o.election_ms, o.server_config);
      cluster->StartAll();
      leader = std::make_unique<ClusterTarget>(cluster.get(), false);
      spread = std::make_unique<ClusterTarget>(cluster.get(), true);
      leader->Load(o.docs);
    }
    std::printf("%lld documents loaded; %.0f s per workload and run\n",
                static_cast<long long>(o.docs), o.seconds);
    RunWorkloads(o, dir, corvane, compared.get(), postgres.get(), {leader.get(), spread.get()});
    PrintSnapshotPauses("corvane", server);
    if (compared_server) PrintSnapshotPauses("compared", *compared_server);
  }
  if (o.cluster > 0) {
    RunFailover(o, dir);
    if (o.catchup_docs > 0) RunCatchUp(o, dir);
  }
  if (o.only.empty() || o.only.find("restart") != std::string::npos) {
    if (o.restart_docs > 0) RunRestart(o, dir);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::Main(argc, argv); }
