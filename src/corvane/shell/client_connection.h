// ClientConnection: the shell's connection through the client library.
#pragma once

#include <string>

#include "corvane/client/client.h"
#include "corvane/shell/shell_client.h"

namespace corvane {

// Forwards every call to one Client for `address`.
class ClientConnection : public ShellClient {
 public:
  // Moves the address and TLS options into the Client it wraps. When no options are given, a
  // default-constructed TlsOptions is used.
  explicit ClientConnection(std::string address, TlsOptions tls = {})
      : client_(std::move(address), std::move(tls)) {}

  // Connect, Close, Ping and GetStats forward inline. The other overrides are defined in
  // client_connection.cc.
  Status Connect() override { return client_.Connect(); }
  Status Close() override { return client_.Close(); }
  Status Ping() override { return client_.Ping(); }
  // The definition unpacks FindOptions into the Client's separate sort, projection, skip and limit
  // arguments.
  Result<QueryResult> Query(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                            const FindOptions& options) override;
  Result<int32_t> Insert(std::string_view db, std::string_view coll,
                         const std::vector<DocumentPtr>& documents) override;
  Result<int32_t> Update(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                         const DocumentPtr& update, bool multi) override;
  Result<int32_t> Delete(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                         bool just_one) override;
  Result<CommandResult> SendCommand(std::string_view db, std::string_view command,
                                    const DocumentPtr& args) override;
  Status CreateIndex(std::string_view db, std::string_view coll, std::string_view name,
                     const DocumentPtr& keys, bool unique) override;
  Status DropIndex(std::string_view db, std::string_view coll, std::string_view name) override;
  Result<QueryResult> Aggregate(std::string_view db, std::string_view coll,
                                const ArrayPtr& pipeline) override;
  Result<uint64_t> BeginTransaction(std::string_view db) override;
  Status CommitTransaction(std::string_view db, uint64_t tx_id) override;
  Status AbortTransaction(std::string_view db, uint64_t tx_id) override;
  // Returns the Client's reply document or its error, unchanged.
  Result<DocumentPtr> Authenticate(std::string_view user, std::string_view password) override;
  Result<DocumentPtr> GetStats() override { return client_.GetStats(); }

 private:
  // The one Client that every override forwards to. It is held by value, so it lives and dies with
  // this connection.
  Client client_;
};

}  // namespace corvane
