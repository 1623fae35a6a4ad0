// ShellClient: what the shell asks of its connection to the server.
//
// The program uses ClientConnection (client_connection.h), which forwards to
// the client library's Client; tests put a scripted fake in its place. Every call
// sends one request and waits for its reply; errors carry the client
// library's texts ("server error: collection not found", ...). A nullptr
// map argument is sent as "none" (absent or the JSON text null, as the
// client library defines per request).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/client/client.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The optional second argument of find, sent as the query request's fields.
struct FindOptions {
  DocumentPtr projection;  // nullptr: none
  DocumentPtr sort;        // nullptr: none
  int32_t skip = 0;
  int32_t limit = 0;  // 0: no limit
};

class ShellClient {
 public:
  virtual ~ShellClient() = default;

  virtual Status Connect() = 0;
  virtual Status Close() = 0;
  virtual Status Ping() = 0;

  virtual Result<QueryResult> Query(std::string_view db, std::string_view coll,
                                    const DocumentPtr& filter, const FindOptions& options) = 0;
  // The reply's count of inserted, updated or deleted documents.
  virtual Result<int32_t> Insert(std::string_view db, std::string_view coll,
                                 const std::vector<DocumentPtr>& documents) = 0;
  virtual Result<int32_t> Update(std::string_view db, std::string_view coll,
                                 const DocumentPtr& filter, const DocumentPtr& update,
                                 bool multi) = 0;
  virtual Result<int32_t> Delete(std::string_view db, std::string_view coll,
                                 const DocumentPtr& filter, bool just_one) = 0;
  virtual Result<CommandResult> SendCommand(std::string_view db, std::string_view command,
                                            const DocumentPtr& args) = 0;
  virtual Status CreateIndex(std::string_view db, std::string_view coll, std::string_view name,
                             const DocumentPtr& keys, bool unique) = 0;
  virtual Status DropIndex(std::string_view db, std::string_view coll, std::string_view name) = 0;
  virtual Result<QueryResult> Aggregate(std::string_view db, std::string_view coll,
                                        const ArrayPtr& pipeline) = 0;
  virtual Result<uint64_t> BeginTransaction(std::string_view db) = 0;
  virtual Status CommitTransaction(std::string_view db, uint64_t tx_id) = 0;
  virtual Status AbortTransaction(std::string_view db, uint64_t tx_id) = 0;
  // The reply document ({"role": ..., "username": ...}).
  virtual Result<DocumentPtr> Authenticate(std::string_view user, std::string_view password) = 0;
  virtual Result<DocumentPtr> GetStats() = 0;
};

}  // namespace corvane
