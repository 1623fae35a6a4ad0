// Access: what one request needs before it may run.
//
// Every request names an operation ("query", "insert", a command's name),
// the database it touches, and the least role that allows it (roles.h);
// "ping", "auth" and requests that do nothing (an unknown command) need no
// role. Operations on the whole server are checked against grants for all
// databases.
#pragma once

#include <optional>
#include <string_view>

#include "corvane/protocol/records.h"
#include "corvane/server/roles.h"

namespace corvane {

// The database the server keeps its users in. No listing shows it and no
// request may name it; the user commands are the only way to change it.
inline constexpr std::string_view kSystemDatabase = "$system";
inline constexpr std::string_view kUsersCollection = "users";

struct Access {
  std::string_view operation;
  std::string_view db;       // empty for operations on the whole server
  std::optional<Role> role;  // none: open to every connection
};

Access AccessOf(const protocol::QueryRequest& req);
Access AccessOf(const protocol::InsertRequest& req);
Access AccessOf(const protocol::UpdateRequest& req);
Access AccessOf(const protocol::DeleteRequest& req);
Access AccessOf(const protocol::CommandRequest& req);
Access AccessOf(const protocol::CreateIndexRequest& req);
Access AccessOf(const protocol::DropIndexRequest& req);
Access AccessOf(const protocol::AggregateRequest& req);
Access AccessOf(const protocol::BeginTxRequest& req);
Access AccessOf(const protocol::CommitTxRequest& req);
Access AccessOf(const protocol::AbortTxRequest& req);
Access AccessOf(const protocol::AuthRequest& req);
Access AccessOf(const protocol::StatsRequest& req);
Access AccessOf(const protocol::ScanRequest& req);

// True for the user commands (addUser, updateUser, removeUser, listUsers).
bool IsUserCommand(std::string_view command);
// True for the commands of a replicated cluster (clusterStatus,
// replicationState, addMember, removeMember, transferLeadership), which a
// member answers itself and a single server refuses.
bool IsClusterCommand(std::string_view command);

}  // namespace corvane
