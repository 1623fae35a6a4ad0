// Server recovery over an arbitrary log: every record (checksums repaired)
// is replayed into databases, collections and indexes, whatever its
// operation code, names and JSON texts hold.
//
// Checked besides the absence of crashes: recovery succeeds (damaged
// records are passed over, never fatal), and a second recovery of the same
// directory after a shutdown rebuilds exactly the same documents in every
// collection the log names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"
#include "fuzz_check.h"
#include "scratch_dir.h"
#include "wal_repair.h"

using namespace corvane;

namespace {

using Namespace = std::pair<std::string, std::string>;

// The database and collection names of the records in the log.
std::set<Namespace> NamesInLog(std::string_view log) {
  std::set<Namespace> names;
  size_t size = 0;
  for (size_t pos = 0; pos < log.size(); pos += size) {
    std::optional<WALEntry> entry = DecodeRecord(log.substr(pos), &size);
    if (!entry) break;
    names.emplace(entry->db_name, entry->coll_name);
  }
  return names;
}

// Every collection's documents as sorted JSON texts, or the error text.
std::vector<std::string> Snapshot(Server& server, const std::set<Namespace>& names) {
  std::vector<std::string> out;
  for (const auto& [db, coll] : names) {
    protocol::QueryRequest request;
    request.database = db;
    request.collection = coll;
    protocol::Message msg;
    msg.header.op_code = protocol::kOpQuery;
    msg.body = protocol::EncodeQueryRequest(request);
    // As a client reads it: the server may hold the documents in wire form.
    Result<protocol::ReplyResponse> reply =
        protocol::DecodeReplyResponse(protocol::EncodeReplyResponse(server.HandleMessage(msg, 1)));
    FUZZ_CHECK(reply.Ok(), "a reply that does not decode");
    out.push_back(db + "." + coll + ": " + reply->error_message);
    std::vector<std::string> docs = reply->documents.value_or(std::vector<std::string>());
    std::sort(docs.begin(), docs.end());
    out.insert(out.end(), docs.begin(), docs.end());
  }
  return out;
}

std::vector<std::string> RecoverAndShutdown(const std::string& dir,
                                            const std::set<Namespace>& names) {
  Server server("127.0.0.1:0", dir, "admin", "secret");
  Status recovered = server.Recover();
  FUZZ_CHECK(recovered.Ok(), recovered.Message().c_str());
  std::vector<std::string> snapshot = Snapshot(server, names);
  (void)server.Shutdown();
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir kScratch;
  std::string log(reinterpret_cast<const char*>(data), size);
  RepairWALChecksums(&log);
  // Snapshots query by name; an empty name gets its own error.
  const std::set<Namespace> names = NamesInLog(log);

  kScratch.Reset();
  const std::string wal_dir = kScratch.Path() + "/wal";
  std::filesystem::create_directories(wal_dir);
  {
    std::ofstream out(WALFileName(wal_dir, 0), std::ios::binary);
    out.write(log.data(), static_cast<std::streamsize>(log.size()));
    FUZZ_CHECK(out.good(), "write the log");
  }

  const std::vector<std::string> first = RecoverAndShutdown(kScratch.Path(), names);
  const std::vector<std::string> second = RecoverAndShutdown(kScratch.Path(), names);
  FUZZ_CHECK(first == second, "a second recovery rebuilt different documents");
  return 0;
}
