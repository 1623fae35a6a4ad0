/*
 * Works out, for each kind of request, the operation name, the database it touches and the least
 * role it needs. Typed requests each map to a fixed result. A command request is looked up by name
 * in a fixed table; whole-server entries there drop the database, so they are checked against
 * grants for all databases. "ping" and unknown commands need no role. The two predicates match
 * command names by plain comparison.
 */
#include "corvane/server/access.h"

#include <array>

namespace corvane {

namespace {

// whole_server true makes AccessOf return an empty db for that command.
struct CommandAccess {
  std::string_view command;
  Role role;
  bool whole_server;
};

// The size must grow with each entry added; more initializers than the stated count fail to
// compile.
constexpr std::array<CommandAccess, 17> kCommands = {{
    {"listDatabases", Role::kRead, true},
    {"listCollections", Role::kRead, false},
    {"listIndexes", Role::kRead, false},
    {"indexDefinitions", Role::kRead, false},
    {"collectionStats", Role::kRead, false},
    {"createCollection", Role::kWrite, false},
    {"dropCollection", Role::kManage, false},
    {"dropDatabase", Role::kManage, false},
    {"backup", Role::kAdmin, true},
    {"addUser", Role::kUsers, true},
    {"updateUser", Role::kUsers, true},
    {"removeUser", Role::kUsers, true},
    {"listUsers", Role::kUsers, true},
    {"clusterStatus", Role::kRead, true},
    {"addMember", Role::kAdmin, true},
    {"removeMember", Role::kAdmin, true},
    {"transferLeadership", Role::kAdmin, true},
}};

}  // namespace

Access AccessOf(const protocol::QueryRequest& req) { return {"query", req.database, Role::kRead}; }
Access AccessOf(const protocol::InsertRequest& req) {
  return {"insert", req.database, Role::kWrite};
}
Access AccessOf(const protocol::UpdateRequest& req) {
  return {"update", req.database, Role::kWrite};
}
Access AccessOf(const protocol::DeleteRequest& req) {
  return {"delete", req.database, Role::kWrite};
}
Access AccessOf(const protocol::CreateIndexRequest& req) {
  return {"createIndex", req.database, Role::kWrite};
}
Access AccessOf(const protocol::DropIndexRequest& req) {
  return {"dropIndex", req.database, Role::kManage};
}
Access AccessOf(const protocol::AggregateRequest& req) {
  return {"aggregate", req.database, Role::kRead};
}
Access AccessOf(const protocol::BeginTxRequest& req) {
  return {"beginTx", req.database, Role::kWrite};
}
Access AccessOf(const protocol::CommitTxRequest& req) {
  return {"commitTx", req.database, Role::kWrite};
}
Access AccessOf(const protocol::AbortTxRequest& req) {
  return {"abortTx", req.database, Role::kWrite};
}
// Authentication needs no role, since it is how a connection gets one.
Access AccessOf(const protocol::AuthRequest&) { return {"auth", "", std::nullopt}; }
Access AccessOf(const protocol::StatsRequest&) { return {"stats", "", Role::kRead}; }
Access AccessOf(const protocol::ScanRequest& req) { return {"scan", req.database, Role::kRead}; }

Access AccessOf(const protocol::CommandRequest& req) {
  // Checked before the table, so a ping is open to every connection.
  if (req.command == "ping") return {"ping", "", std::nullopt};
  for (const CommandAccess& c : kCommands) {
    if (c.command == req.command) {
      // Example: "backup" gives an empty db and kAdmin, while "createCollection" on database
      // "shop" gives "shop" and kWrite. The db view points into req, so the Access must not
      // outlive it.
      return {c.command, c.whole_server ? std::string_view() : std::string_view(req.database),
              c.role};
    }
  }
  // An unknown command does nothing but say so.
  return {req.command, req.database, std::nullopt};
}

// Matches the kUsers entries of kCommands; keep the two in step.
bool IsUserCommand(std::string_view command) {
  return command == "addUser" || command == "updateUser" || command == "removeUser" ||
         command == "listUsers";
}

bool IsClusterCommand(std::string_view command) {
  return command == "clusterStatus" || command == "replicationState" || command == "addMember" ||
         command == "removeMember" || command == "transferLeadership";
}

}  // namespace corvane
