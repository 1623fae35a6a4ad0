// The user commands and the password check behind "auth".
//
// Stored users are documents of the collection kUsersCollection in the
// server's own database kSystemDatabase (access.h), one per user:
//
//   {"_id": <name>, "password": <stored hash (password_hash.h)>,
//    "roles": <grants (roles.h)>}
//
// They are written through the ordinary insert, update and delete paths,
// so the log, recovery, checkpoints and a rebuild after a log failure carry
// them like any document, and a reply goes out only once its change is
// durable. No request may name that database (Authorize), so these
// commands are the only way in; listUsers never shows a hash or a salt.
// The administrator from the configuration file is not stored: it cannot
// be added, changed or removed here.

#include <fmt/format.h>

#include <algorithm>

#include "corvane/base/logger.h"
#include "corvane/json/document_json.h"
#include "corvane/json/json_writer.h"
#include "corvane/server/password_hash.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;

namespace {

// Both limits are in bytes of the string, not characters: a 129-byte name is refused with its size
// in the message.
constexpr size_t kMaxUserNameBytes = 128;
// The password is measured before MakePasswordHash sees it, so no more than 1024 bytes are ever
// hashed.
constexpr size_t kMaxPasswordBytes = 1024;

// The arguments of a user command, checked.
struct UserArgs {
  // Non-empty and at most kMaxUserNameBytes; it becomes the stored record's "_id".
  std::string user;
  // Set only when the request gave "password"; holds the plain text until the caller hashes it.
  std::optional<std::string> password;
  // Set only when "roles" was given and ParseGrants accepted it.
  std::optional<std::vector<Grant>> grants;
};

// How a command treats "password" or "roles": kNo makes the argument unknown, kMay accepts it when
// present, kMust also refuses its absence. removeUser passes kNo for both, so it accepts "user"
// alone.
enum class Wants { kNo, kMay, kMust };

// Names are checked before values, so removeUser given {"user":"ann","roles":[]} fails with
// unknown argument "roles" before anything else is read.
Result<UserArgs> ReadUserArgs(const DocumentValue& args, Wants password, Wants roles) {
  for (const auto& [name, value] : args.Fields()) {
    const bool known = name == "user" || (name == "password" && password != Wants::kNo) ||
                       (name == "roles" && roles != Wants::kNo);
    if (!known) {
      // The echoed name is cut to 64 bytes so a huge argument name cannot blow up the error text.
      return Status::InvalidArgument(fmt::format("unknown argument \"{}\"", name.substr(0, 64)));
    }
  }
  UserArgs out;
  const Value* user = args.Find("user");
  // A missing, non-string or empty "user" all give the same message.
  if (user == nullptr || !user->IsString() || user->AsString().empty()) {
    return Status::InvalidArgument("\"user\" must be a non-empty string");
  }
  if (user->AsString().size() > kMaxUserNameBytes) {
    return Status::InvalidArgument(fmt::format("\"user\" is {} bytes long (max {})",
                                               user->AsString().size(), kMaxUserNameBytes));
  }
  out.user = user->AsString();
  if (const Value* pw = args.Find("password")) {
    // An empty password is refused here too, so updateUser never reads "" as a new password.
    if (!pw->IsString() || pw->AsString().empty()) {
      return Status::InvalidArgument("\"password\" must be a non-empty string");
    }
    if (pw->AsString().size() > kMaxPasswordBytes) {
      return Status::InvalidArgument(
          fmt::format("\"password\" is longer than {} bytes", kMaxPasswordBytes));
    }
    out.password = pw->AsString();
  } else if (password == Wants::kMust) {
    return Status::InvalidArgument("missing \"password\"");
  }
  if (const Value* r = args.Find("roles")) {
    // A "roles" value ParseGrants rejects returns ParseGrants' own status unchanged.
    Result<std::vector<Grant>> grants = ParseGrants(*r);
    if (!grants.Ok()) return grants.GetStatus();
    out.grants = std::move(*grants);
  } else if (roles == Wants::kMust) {
    return Status::InvalidArgument("missing \"roles\"");
  }
  return out;
}

// Wraps text as a JSON string with AppendJSONString; used both to build stored JSON and to print
// names in messages and logs, so a name holding a quote cannot break the document text.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJSONString(text, &out);
  return out;
}

// {"_id":<name>}
std::string IDFilter(std::string_view user) { return "{\"_id\":" + Quoted(user) + "}"; }

// The user a stored record describes; nothing for a record that does not
// read as one.
std::optional<User> UserOfRecord(const Document& record) {
  // A record passes only with a string "_id" and a "roles" value ParseGrants accepts; the password
  // field is not looked at. user.role gets the GrantsText form, user.grants the parsed list.
  const Value* name = record.data->Find("_id");
  const Value* roles = record.data->Find("roles");
  if (name == nullptr || !name->IsString() || roles == nullptr) return std::nullopt;
  Result<std::vector<Grant>> grants = ParseGrants(*roles);
  if (!grants.Ok()) return std::nullopt;
  User user;
  user.username = name->AsString();
  user.role = GrantsText(*grants);
  user.grants = std::move(*grants);
  return user;
}

}  // namespace

// Any command other than the three named is answered with ListUsers.
ReplyResponse Server::HandleUserCommand(const protocol::CommandRequest& req) {
  // No arguments read as none at all: listUsers needs none.
  const std::string_view text = req.args ? std::string_view(*req.args) : "null";
  // Absent arguments become the text "null", which parses; a parse error is replied with the
  // parser's message.
  Result<DocumentPtr> args = JSONToDocValue(text);
  ReplyResponse reply;
  if (!args.Ok()) {
    reply = ErrorReply(args.GetStatus().Message());
  } else if (req.command == "addUser") {
    reply = AddStoredUser(**args);
  } else if (req.command == "updateUser") {
    reply = UpdateStoredUser(**args);
  } else if (req.command == "removeUser") {
    reply = RemoveStoredUser(**args);
  } else {
    reply = ListUsers();
  }
  // Every error, including those passed up from the insert, update and delete handlers, is
  // prefixed with the command name, e.g. "addUser: missing \"password\"".
  if (reply.ok == 0) reply.error_message = req.command + ": " + reply.error_message;
  return reply;
}

ReplyResponse Server::AddStoredUser(const DocumentValue& args) {
  Result<UserArgs> user = ReadUserArgs(args, Wants::kMust, Wants::kMust);
  if (!user.Ok()) return ErrorReply(user.GetStatus().Message());
  // A name held by user_manager_ is refused before any write; CheckPassword also asks
  // user_manager_ first, so a stored record could never stand in for that name.
  if (user_manager_.Has(user->user)) {
    return ErrorReply(fmt::format("user {} is the administrator from the configuration file",
                                  Quoted(user->user)));
  }
  protocol::InsertRequest insert;
  insert.database = kSystemDatabase;
  insert.collection = kUsersCollection;
  // Only MakePasswordHash's output is stored; the plain password goes no further than this format
  // call.
  insert.documents = std::vector<std::string>{
      fmt::format("{{\"_id\":{},\"password\":{},\"roles\":{}}}", Quoted(user->user),
                  Quoted(MakePasswordHash(*user->password)), GrantsJSON(*user->grants))};
  // Going through HandleInsert gives the record the same logging and durability as any document.
  ReplyResponse inserted = HandleInsert(insert);
  if (inserted.ok == 0) return inserted;
  // An "_id" that is there already is passed over.
  if (inserted.n == 0) return ErrorReply(fmt::format("user {} already exists", Quoted(user->user)));
  Log("[Auth] Added user {} with roles {}", Quoted(user->user), GrantsText(*user->grants));
  return OkReply(1);
}

ReplyResponse Server::UpdateStoredUser(const DocumentValue& args) {
  Result<UserArgs> user = ReadUserArgs(args, Wants::kMay, Wants::kMay);
  if (!user.Ok()) return ErrorReply(user.GetStatus().Message());
  // Both arguments are optional, but at least one must be given.
  if (!user->password && !user->grants) return ErrorReply("give \"password\", \"roles\" or both");
  if (user_manager_.Has(user->user)) {
    return ErrorReply(
        fmt::format("user {} is the administrator from the configuration file; change it there",
                    Quoted(user->user)));
  }
  // Only the given fields go into $set; roles alone yields {"$set":{"roles":...}} and leaves the
  // stored hash as it was.
  std::string set;
  if (user->password) set += "\"password\":" + Quoted(MakePasswordHash(*user->password));
  // The comma is added only when the password part is already in the set.
  if (user->grants) set += (set.empty() ? "" : ",") + ("\"roles\":" + GrantsJSON(*user->grants));
  protocol::UpdateRequest update;
  update.database = kSystemDatabase;
  update.collection = kUsersCollection;
  update.filter = IDFilter(user->user);
  update.update = "{\"$set\":{" + set + "}}";
  ReplyResponse updated = HandleUpdate(update);
  if (updated.ok == 0) return updated;
  // n is 0 when no record has this "_id"; reported as an unknown user.
  if (updated.n == 0) return ErrorReply(fmt::format("no user {}", Quoted(user->user)));
  // Called after the update returned, so FindStoredUser reads the changed record and open sessions
  // take the new roles.
  RefreshSessions(user->user);
  // With both given the text reads "(password, roles ...)"; with one, only that part.
  Log("[Auth] Updated user {} ({}{}{})", Quoted(user->user), user->password ? "password" : "",
      user->password && user->grants ? ", " : "",
      user->grants ? "roles " + GrantsText(*user->grants) : "");
  return OkReply(1);
}

ReplyResponse Server::RemoveStoredUser(const DocumentValue& args) {
  Result<UserArgs> user = ReadUserArgs(args, Wants::kNo, Wants::kNo);
  if (!user.Ok()) return ErrorReply(user.GetStatus().Message());
  if (user_manager_.Has(user->user)) {
    return ErrorReply(
        fmt::format("user {} is the administrator from the configuration file; change it there",
                    Quoted(user->user)));
  }
  protocol::DeleteRequest remove;
  remove.database = kSystemDatabase;
  remove.collection = kUsersCollection;
  remove.filter = IDFilter(user->user);
  // "_id" is unique, so at most one record can match; just_one makes the delete stop there.
  remove.just_one = true;
  ReplyResponse removed = HandleDelete(remove);
  if (removed.ok == 0) return removed;
  if (removed.n == 0) return ErrorReply(fmt::format("no user {}", Quoted(user->user)));
  // The record is gone now, so RefreshSessions finds nothing and drops every session of this user.
  RefreshSessions(user->user);
  Log("[Auth] Removed user {}", Quoted(user->user));
  return OkReply(1);
}

// Administrators from the configuration file are listed with one kAdmin grant; stored records
// UserOfRecord rejects are skipped without error.
ReplyResponse Server::ListUsers() {
  // {"config":true,...} marks the administrator from the configuration file.
  std::vector<std::pair<std::string, std::string>> users;  // name, listed object
  for (const std::string& admin : user_manager_.Names()) {
    users.emplace_back(admin,
                       "{\"config\":true,\"roles\":" + GrantsJSON({Grant{Role::kAdmin, ""}}) +
                           ",\"user\":" + Quoted(admin) + "}");
  }
  if (std::shared_ptr<Collection> stored = StoredUsers()) {
    for (const DocumentRef& record : stored->FindDocuments()) {
      std::optional<User> user = UserOfRecord(*record);
      if (!user) continue;
      users.emplace_back(user->username, "{\"roles\":" + GrantsJSON(user->grants) +
                                             ",\"user\":" + Quoted(user->username) + "}");
    }
  }
  // Pairs sort by name first, then by the listed object, so the reply is ordered by name bytes.
  std::sort(users.begin(), users.end());
  std::string out = "{\"users\":[";
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += ",";
    out += users[i].second;
  }
  out += "]}";
  // A count of 0 with the JSON list as the only reply text.
  return OkReply(0, {std::move(out)});
}

// The database pointer is copied under a read lock on mu_, released before GetCollection. The
// result is null when the system database is absent or the collection lookup fails.
std::shared_ptr<Collection> Server::StoredUsers() {
  std::shared_ptr<Database> db;
  {
    ReaderLock lock(&mu_);
    if (auto it = databases_.find(std::string(kSystemDatabase)); it != databases_.end()) {
      db = it->second;
    }
  }
  if (db == nullptr) return nullptr;
  Result<std::shared_ptr<Collection>> coll = db->GetCollection(std::string(kUsersCollection));
  return coll.Ok() ? *coll : nullptr;
}

// Asks the collection for records whose "_id" is the string username and returns the first; null
// when there is none or no collection.
DocumentRef Server::FindStoredUser(std::string_view username) {
  std::shared_ptr<Collection> stored = StoredUsers();
  if (stored == nullptr) return nullptr;
  std::vector<DocumentRef> found = stored->FindDocuments([&](const Document& record) {
    const Value* id = record.data->Find("_id");
    return id != nullptr && id->IsString() && id->AsString() == username;
  });
  return found.empty() ? nullptr : found.front();
}

std::optional<User> Server::CheckPassword(const std::string& username,
                                          const std::string& password) {
  // A configuration administrator is checked by user_manager_ alone; stored records are never
  // consulted for that name.
  if (user_manager_.Has(username)) return user_manager_.Authenticate(username, password);
  DocumentRef record = FindStoredUser(username);
  const Value* hash = record ? record->data->Find("password") : nullptr;
  // No record, no "password" field or a non-string one: SpendVerificationTime makes the failure
  // cost as much as a wrong password.
  if (hash == nullptr || !hash->IsString()) {
    // An unknown name takes as long as a wrong password.
    SpendVerificationTime(password);
    return std::nullopt;
  }
  Result<bool> match = VerifyPasswordHash(hash->AsString(), password);
  // A stored hash VerifyPasswordHash cannot read fails like a wrong password.
  if (!match.Ok() || !*match) return std::nullopt;
  // Even with a matching password the result is empty when the record's roles do not parse.
  return UserOfRecord(*record);
}

// The new User is built outside the lock; then, under a writer lock on mu_, every client_auth_
// entry for the name either shares that one object or is erased when the record is gone or
// unreadable.
void Server::RefreshSessions(const std::string& username) {
  std::shared_ptr<const User> refreshed;
  if (DocumentRef record = FindStoredUser(username)) {
    if (std::optional<User> user = UserOfRecord(*record)) {
      refreshed = std::make_shared<const User>(std::move(*user));
    }
  }
  WriterLock lock(&mu_);
  for (auto it = client_auth_.begin(); it != client_auth_.end();) {
    if (it->second->username != username) {
      ++it;
    } else if (refreshed) {
      (it++)->second = refreshed;
    } else {
      it = client_auth_.erase(it);
    }
  }
}

}  // namespace corvane
