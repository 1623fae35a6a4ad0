// corvane-bench: a load tool for a running server.
//
//   corvane-bench insert -port P [-conns N] [-ops M]
//       N connections each insert M single-document requests as fast as
//       their replies come back; prints inserts per second.
//   corvane-bench query -port P [-conns N] [-docs D] [-seconds S]
//       loads D documents {"k": i, "pad": …} into a fresh collection (in
//       batches), then N connections send equality queries {"k": random}
//       for S seconds; prints queries per second. -index 1 first creates
//       an index on k (answering the equalities from it). With -coll NAME the
//       documents go to (or, with -load 0, are already in) bench.NAME.
//
// Every run uses its own collection name, so runs do not disturb each other.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 8080;
  int conns = 1;
  int ops = 2000;
  int docs = 100000;
  double seconds = 10;
  std::string coll;  // query: the collection; a fresh one when empty
  bool load = true;  // query: insert the documents first
  bool index = false;  // query: create an index on k first
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "corvane-bench: %s\n", message.c_str());
  std::exit(1);
}

// One blocking connection speaking the protocol.
class Connection {
 public:
  Connection(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
      Die("cannot resolve " + host);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
      Die("cannot connect to " + host + ":" + std::to_string(port));
    }
    freeaddrinfo(res);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Connection() { ::close(fd_); }

  // Dies on a failure reply unless `may_fail`.
  protocol::ReplyResponse Call(int32_t op, std::string body, bool may_fail = false) {
    protocol::SocketStream stream(fd_);
    protocol::Message msg;
    msg.Header.RequestID = ++request_id_;
    msg.Header.OpCode = op;
    msg.Body = std::move(body);
    if (Status s = protocol::WriteMessage(stream, &msg); !s.ok()) Die(s.message());
    Result<protocol::Message> reply = protocol::ReadMessage(stream);
    if (!reply.ok()) Die(reply.status().message());
    Result<protocol::ReplyResponse> decoded = protocol::DecodeReplyResponse(reply->Body);
    if (!decoded.ok()) Die(decoded.status().message());
    if (decoded->OK != 1 && !may_fail) Die("request failed: " + decoded->ErrorMessage);
    return std::move(*decoded);
  }

 private:
  int fd_ = -1;
  int32_t request_id_ = 0;
};

std::string RunName() {
  return "bench_" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

void RunInsert(const Options& o) {
  const std::string coll = RunName();
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < o.conns; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(o.host, o.port);
      for (int i = 0; i < o.ops; ++i) {
        protocol::InsertRequest req;
        req.Database = "bench";
        req.Collection = coll;
        req.Documents = std::vector<std::string>{"{\"c\":" + std::to_string(c) +
                                                 ",\"i\":" + std::to_string(i) +
                                                 ",\"name\":\"user\",\"score\":42.5}"};
        conn.Call(protocol::OpInsert, protocol::EncodeInsertRequest(req));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double total = static_cast<double>(o.conns) * o.ops;
  std::printf("insert: conns=%d inserts=%.0f elapsed=%.2fs rate=%.0f inserts/s\n", o.conns, total,
              elapsed, total / elapsed);
}

void RunQuery(const Options& o) {
  const std::string coll = o.coll.empty() ? RunName() : o.coll;
  if (o.load) {
    Connection loader(o.host, o.port);
    constexpr int kBatch = 1000;
    for (int base = 0; base < o.docs; base += kBatch) {
      protocol::InsertRequest req;
      req.Database = "bench";
      req.Collection = coll;
      std::vector<std::string> docs;
      for (int i = base; i < std::min(o.docs, base + kBatch); ++i) {
        docs.push_back("{\"k\":" + std::to_string(i) + ",\"pad\":\"abcdefghijklmnopqrstuvwxyz\"}");
      }
      req.Documents = std::move(docs);
      loader.Call(protocol::OpInsert, protocol::EncodeInsertRequest(req));
    }
  }
  if (o.index) {
    protocol::CreateIndexRequest req;
    req.Database = "bench";
    req.Collection = coll;
    req.Name = "k_1";
    req.Keys = "{\"k\":1}";
    // An index left by an earlier run on the same collection is fine.
    Connection(o.host, o.port)
        .Call(protocol::OpCreateIndex, protocol::EncodeCreateIndexRequest(req), true);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < o.conns; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(o.host, o.port);
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      while (!stop.load()) {
        protocol::QueryRequest req;
        req.Database = "bench";
        req.Collection = coll;
        req.Filter = "{\"k\":" + std::to_string(rng() % static_cast<unsigned>(o.docs)) + "}";
        protocol::ReplyResponse reply =
            conn.Call(protocol::OpQuery, protocol::EncodeQueryRequest(req));
        if (reply.N != 1) Die("expected one match");
        done.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("query: conns=%d docs=%d queries=%lld elapsed=%.2fs rate=%.0f queries/s\n", o.conns,
              o.docs, static_cast<long long>(done.load()), elapsed,
              static_cast<double>(done.load()) / elapsed);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Die("usage: corvane-bench insert|query [-host H] [-port P] [-conns N] [-ops M] [-docs D] [-seconds S] [-coll NAME] [-load 0|1] [-index 0|1]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "-host") o.host = value;
    else if (flag == "-port") o.port = std::atoi(value.c_str());
    else if (flag == "-conns") o.conns = std::atoi(value.c_str());
    else if (flag == "-ops") o.ops = std::atoi(value.c_str());
    else if (flag == "-docs") o.docs = std::atoi(value.c_str());
    else if (flag == "-seconds") o.seconds = std::atof(value.c_str());
    else if (flag == "-coll") o.coll = value;
    else if (flag == "-load") o.load = value != "0";
    else if (flag == "-index") o.index = value != "0";
    else Die("unknown option " + flag);
  }
  if (o.conns < 1 || o.ops < 1 || o.docs < 1) Die("counts must be positive");
  return o;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  corvane::Options o = corvane::Parse(argc, argv);
  if (o.mode == "insert") {
    corvane::RunInsert(o);
  } else if (o.mode == "query") {
    corvane::RunQuery(o);
  } else {
    corvane::Die("unknown mode " + o.mode);
  }
  return 0;
}
