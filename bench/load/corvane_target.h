// The load tool's Corvane side: a server process it starts itself on
// 127.0.0.1 in a data directory of its own, and sessions that speak the
// wire protocol to it.
//
// The data set is not sent over the wire: writing N documents one durable
// insert at a time would measure the log's sync rate for minutes. Instead
// the tool writes the insert records straight into the server's log before
// starting it, so the server loads them by replaying its log at start, the
// path a restart takes. Indexes are then created over the wire.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "workload.h"

namespace corvane {
struct WALEntry;
}  // namespace corvane

namespace corvane::bench {

class CorvaneServer {
 public:
  // `binary` is the corvane executable; `dir` an empty directory it owns.
  // With `tls`, a self-signed certificate for 127.0.0.1 is made there (with
  // the openssl program) and the server speaks only TLS.
  // `extra_config`: lines appended to the server's configuration file.
  CorvaneServer(std::string binary, std::string dir, bool tls = false,
                const std::string& extra_config = "");
  ~CorvaneServer();  // stops the server if it runs

  // Appends insert records of documents [first, first + count) of the data
  // set for db "bench", collection `coll` to the log. Only while stopped.
  void WriteLog(const std::string& coll, int64_t first, int64_t count);
  // Appends `count` update records to the log, each setting a new age on
  // document i % `docs` of the data set (written with WriteLog before).
  // Only while stopped.
  void WriteUpdates(const std::string& coll, int64_t docs, int64_t count);
  // Bytes of every file in the server's data directory.
  uint64_t DataBytes() const;
  // Starts the server and returns the seconds until it answered a ping.
  double Start();
  // SIGTERM, then waits for the exit.
  void Stop();
  // The server's resident set size in bytes.
  int64_t ResidentBytes() const;
  // The writers' pause (milliseconds) of every snapshot the server has
  // written so far, from its "writes held" log lines, in order.
  std::vector<double> SnapshotPauses() const;
  int Port() const { return port_; }
  // The certificate sessions check the server against; empty: plain TCP.
  const std::string& TlsCert() const { return tls_cert_; }

 private:
  // Appends `count` records of kind `op` for `coll` to the last log file;
  // `fill(k, entry)` sets the k-th record's DocID and NewData.
  void AppendRecords(uint8_t op, const std::string& coll, int64_t count,
                     const std::function<void(int64_t, WALEntry*)>& fill);

  std::string binary_;
  std::string dir_;
  int port_ = 0;
  std::string tls_cert_;
  pid_t pid_ = -1;
  int64_t next_lsn_ = 1;
};

// A Session over one new connection to 127.0.0.1:port; dies on any failed
// request.
std::unique_ptr<Session> OpenWireSession(int port);
// The identifier of document `i` of the data set: the same in every run.
std::string DocumentIDHex(int64_t i);
// Document `i` of the data set with that identifier as its _id.
std::string DocumentWithID(int64_t i);
// The body of a createIndex request for an ascending index "<field>_1"
// on `field` of `coll` in the bench database.
std::string CreateIndexBody(const std::string& coll, const std::string& field);

class CorvaneTarget : public Target {
 public:
  explicit CorvaneTarget(CorvaneServer* server, std::string name = "corvane")
      : server_(server), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void Load(int64_t docs) override;
  std::unique_ptr<Session> Open() override;

 private:
  CorvaneServer* server_;
  std::string name_;
};

}  // namespace corvane::bench
