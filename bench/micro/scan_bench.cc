// The server's side of the load tool's scan workloads, without the socket:
// a request body goes through Server::HandleMessage and the reply is
// encoded, over 100,000 documents shaped like the load tool's.
//   BM_QueryUnindexedEquality  W5: equality on the unindexed city, every
//                              match (2,000) returned
//   BM_AggregateGroupByCity    W6: "$group" by city with "$sum" and "$avg"
// The data set is loaded once through the insert handler, so records are
// laid out in memory as a running server lays them out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"

namespace corvane {
namespace {

constexpr int kDocuments = 100000;
constexpr int kCities = 50;
constexpr int kInsertBatch = 1000;
constexpr const char* kDatabase = "bench";
constexpr const char* kCollection = "docs";

std::string DocumentJSON(int i) {
  const uint64_t h = (static_cast<uint64_t>(i) + 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "{\"name\":\"user%d\",\"age\":%d,\"city\":\"city%d\",\"score\":%.2f,"
                "\"tags\":[\"t%d\",\"t%d\"],\"active\":%s,"
                "\"address\":{\"zip\":\"%05llu\",\"street\":\"%llu Long Meadow Lane\"}}",
                i, static_cast<int>((h >> 40) % 100), i % kCities,
                static_cast<double>(h % 1000000) / 100.0, i % 7, i % 11, (h & 1) ? "true" : "false",
                static_cast<unsigned long long>((h >> 8) % 100000),
                static_cast<unsigned long long>((h >> 24) % 9000 + 1000));
  return buf;
}

protocol::Message Request(int32_t op, std::string body) {
  protocol::Message msg;
  msg.header.op_code = op;
  msg.body = std::move(body);
  return msg;
}

// One server with the data set loaded, shared by every benchmark of the run.
Server& LoadedServer() {
  static Server* server = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvane-scan-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto* s = new Server("127.0.0.1:0", dir.string(), "admin", "admin");
    if (!s->Recover().Ok()) std::abort();
    for (int first = 0; first < kDocuments; first += kInsertBatch) {
      protocol::InsertRequest req;
      req.database = kDatabase;
      req.collection = kCollection;
      req.documents.emplace();
      for (int i = first; i < first + kInsertBatch; ++i) req.documents->push_back(DocumentJSON(i));
      protocol::ReplyResponse reply =
          s->HandleMessage(Request(protocol::kOpInsert, protocol::EncodeInsertRequest(req)), 1);
      if (reply.ok != 1) std::abort();
    }
    static const std::filesystem::path kKept = dir;
    std::atexit([] { std::filesystem::remove_all(kKept); });
    return s;
  }();
  return *server;
}

// Answers `msg` and encodes the reply, as a connection does; returns the
// number of documents in the reply.
size_t Answer(Server& server, const protocol::Message& msg, size_t* bytes) {
  protocol::ReplyResponse reply = server.HandleMessage(msg, 1);
  std::string body = protocol::EncodeReplyResponse(reply);
  *bytes += body.size();
  if (reply.rendered) return reply.rendered->Size();
  return reply.documents ? reply.documents->size() : 0;
}

void BM_QueryUnindexedEquality(benchmark::State& state) {
  Server& server = LoadedServer();
  std::vector<protocol::Message> requests;
  for (int c = 0; c < kCities; ++c) {
    protocol::QueryRequest req;
    req.database = kDatabase;
    req.collection = kCollection;
    req.filter = "{\"city\":\"city" + std::to_string(c) + "\"}";
    requests.push_back(Request(protocol::kOpQuery, protocol::EncodeQueryRequest(req)));
  }
  size_t next = 0, documents = 0, bytes = 0;
  for (auto _ : state) {
    documents = Answer(server, requests[next++ % requests.size()], &bytes);
  }
  state.counters["docs"] = static_cast<double>(documents);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_QueryUnindexedEquality)->Unit(benchmark::kMillisecond);

void BM_AggregateGroupByCity(benchmark::State& state) {
  Server& server = LoadedServer();
  protocol::AggregateRequest req;
  req.database = kDatabase;
  req.collection = kCollection;
  req.pipeline =
      "[{\"$group\":{\"_id\":\"city\",\"total\":{\"$sum\":\"score\"},"
      "\"avgAge\":{\"$avg\":\"age\"}}}]";
  const protocol::Message msg =
      Request(protocol::kOpAggregate, protocol::EncodeAggregateRequest(req));
  size_t groups = 0, bytes = 0;
  for (auto _ : state) groups = Answer(server, msg, &bytes);
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_AggregateGroupByCity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
