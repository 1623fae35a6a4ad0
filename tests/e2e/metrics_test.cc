// The metrics endpoint: a scrape over HTTP after a known set of requests
// reports exactly those requests, bytes, connections and documents.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// "name{labels}" (or "name") → value, from a scrape's sample lines.
std::map<std::string, double> ParseSamples(const std::string& text) {
  // Skips blank lines and '#' lines (HELP and TYPE). The split at the last space keeps any spaces
  // inside label values in the key. A repeated name keeps its last value.
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// `metrics_port_` is declared before `server_` and `http_` because members initialize in
// declaration order and both use the port. Reordering the fields would hand them an uninitialized
// port.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : metrics_port_(FreePort()),
        server_(ServerOptions{.extra_config = "[monitor]\nmetrics_addr = 127.0.0.1:" +
                                              std::to_string(metrics_port_) + "\n"}),
        http_("127.0.0.1", metrics_port_) {
    // Five-second timeouts turn a dead endpoint into a failed scrape instead of a hang.
    http_.set_connection_timeout(5);
    http_.set_read_timeout(5);
  }

  // On failure it records a test failure and returns an empty map. Lookups with operator[] then
  // read every metric as 0.
  std::map<std::string, double> Scrape() {
    httplib::Result res = http_.Get("/metrics");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "scrape failed";
      return {};
    }
    // This is the content type of the Prometheus text exposition format.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    return ParseSamples(res->body);
  }

  uint16_t metrics_port_;
  ServerProcess server_;
  httplib::Client http_;
};

TEST_F(MetricsTest, CountsWhatWasSent) {
  server_.Start();
  WireClient client(server_.Port());
  size_t bytes_in = 0;
  size_t bytes_out = 0;
  // Each request is counted as its 16-byte header plus body, and each reply by its frame length.
  // The totals must then equal the server's byte counters exactly.
  auto call = [&](int32_t op, const std::string& body) {
    Reply reply = client.Call(op, body);
    bytes_in += 16 + body.size();
    bytes_out += static_cast<size_t>(reply.frame.length);
    return reply;
  };
  ASSERT_EQ(call(kOpInsert, InsertBody("shop", "users", {R"({"a":1})", R"({"a":2})"})).ok, 1);
  ASSERT_EQ(call(kOpInsert, InsertBody("shop", "orders", {R"({"b":1})"})).ok, 1);
  ASSERT_EQ(call(kOpInsert, InsertBody("blog", "posts", {R"({"c":1})", R"({"c":2})"})).ok, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(kOpQuery, QueryBody("shop", "users")).ok, 1);
  // The truncated filter and the unknown operation 7777 are the expected error outcomes: one query
  // error and one "unknown" error.
  EXPECT_EQ(call(kOpQuery, QueryBody("shop", "users", "{\"a\":")).ok, 0);  // bad filter
  EXPECT_EQ(call(7777, "{}").ok, 0);                                       // unknown operation
  ASSERT_EQ(call(kOpDelete, DeleteBody("shop", "orders", "{}", false)).ok, 1);

  std::map<std::string, double> m = Scrape();
  EXPECT_EQ(m[R"(corvane_requests_total{op="insert",outcome="ok"})"], 3);
  EXPECT_EQ(m[R"(corvane_requests_total{op="insert",outcome="error"})"], 0);
  EXPECT_EQ(m[R"(corvane_requests_total{op="query",outcome="ok"})"], 3);
  EXPECT_EQ(m[R"(corvane_requests_total{op="query",outcome="error"})"], 1);
  EXPECT_EQ(m[R"(corvane_requests_total{op="delete",outcome="ok"})"], 1);
  EXPECT_EQ(m[R"(corvane_requests_total{op="unknown",outcome="error"})"], 1);
  EXPECT_EQ(m["corvane_received_bytes_total"], static_cast<double>(bytes_in));
  EXPECT_EQ(m["corvane_sent_bytes_total"], static_cast<double>(bytes_out));
  EXPECT_EQ(m["corvane_open_connections"], 1);
  // Two databases (shop, blog) and three collections: orders still counts after its only document
  // is deleted.
  EXPECT_EQ(m["corvane_databases"], 2);
  EXPECT_EQ(m["corvane_collections"], 3);
  EXPECT_EQ(m["corvane_documents"], 4);  // five inserted, one deleted
  // Every document change is one log record; each batch is synced once.
  EXPECT_GE(m["corvane_log_appends_total"], 6);
  // Every appended record lies in exactly one batch, so the batch-size sum equals the append
  // count: 5 inserts + 1 delete.
  EXPECT_EQ(m["corvane_log_batch_records_sum"], m["corvane_log_appends_total"]);
  EXPECT_GE(m["corvane_log_syncs_total"], 1);
  // The histogram's count and its +Inf bucket each equal the number of syncs.
  EXPECT_EQ(m["corvane_log_sync_duration_seconds_count"], m["corvane_log_syncs_total"]);
  EXPECT_EQ(m[R"(corvane_log_sync_duration_seconds_bucket{le="+Inf"})"],
            m["corvane_log_syncs_total"]);
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(m["corvane_uptime_seconds"], 0);
  EXPECT_EQ(m[R"(corvane_errors_total{kind="read"})"], 0);

  // A malformed frame ends its connection and counts as a read error; the
  // connection gauge follows the close.
  client.SendRaw(std::string("\x03\x00\x00\x00", 4) + std::string(12, '\0'));
  EXPECT_TRUE(client.ClosedByPeer());
  // The server closes the connection on its own schedule, so the gauge is polled for up to about 2
  // s (100 × 20 ms).
  for (int i = 0; i < 100 && Scrape()["corvane_open_connections"] != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m = Scrape();
  EXPECT_EQ(m["corvane_open_connections"], 0);
  EXPECT_EQ(m[R"(corvane_errors_total{kind="read"})"], 1);

  // Any path other than /metrics gets 404.
  httplib::Result other = http_.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

// Checkpoints taken by the periodic task (every second here, once the log
// has grown at all) show in their counter, durations and size.
TEST(MetricsCheckpointTest, CheckpointsAreCountedTimedAndSized) {
  const uint16_t metrics_port = FreePort();
  // An interval of 1 s and a 1-byte log threshold make the first insert enough to trigger a
  // checkpoint.
  ServerProcess server(
      ServerOptions{.extra_config = "[storage]\ncheckpoint_interval = 1\ncheckpoint_log_bytes = 1\n"
                                    "[monitor]\nmetrics_addr = 127.0.0.1:" +
                                    std::to_string(metrics_port) + "\n"});
  server.Start();
  WireClient client(server.Port());
  ASSERT_EQ(client.Call(kOpInsert, InsertBody("shop", "users", {R"({"a":1})"})).n, 1);
  httplib::Client http("127.0.0.1", metrics_port);
  http.set_read_timeout(5);
  std::map<std::string, double> m;
  // 200 attempts × 50 ms gives the checkpoint about 10 s to happen.
  for (int i = 0; i < 200; ++i) {  // at most 10 s
    httplib::Result res = http.Get("/metrics");
    ASSERT_TRUE(res && res->status == 200);
    m = ParseSamples(res->body);
    if (m["corvane_checkpoints_total"] >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(m["corvane_checkpoints_total"], 1);
  EXPECT_GT(m["corvane_checkpoint_duration_seconds_total"], 0);
  EXPECT_GT(m["corvane_last_checkpoint_duration_seconds"], 0);
  EXPECT_GT(m["corvane_checkpoint_size_bytes"], 0);
  // Each of those checkpoints wrote a snapshot, whose capture was timed.
  EXPECT_GE(m["corvane_snapshots_total"], 1);
  EXPECT_EQ(m["corvane_snapshot_failures_total"], 0);
  // count() only checks that the sample exists, because a pause can legitimately be 0.
  EXPECT_EQ(m.count("corvane_last_snapshot_pause_seconds"), 1u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(MetricsTest, UnusableAddressStopsTheServer) {
  // An address without a port cannot be used, so the server must exit 1 and name metrics_addr in
  // its log. The fixture's own server is never started in this test.
  ServerProcess bad(ServerOptions{.extra_config = "[monitor]\nmetrics_addr = 127.0.0.1\n"});
  bad.Launch({"-config", bad.ConfigPath()});
  EXPECT_EQ(bad.WaitExit(), 1);
  EXPECT_NE(bad.Log().find("metrics_addr"), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2e
