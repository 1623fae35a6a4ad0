// Roles: what an authenticated user may do, per database or everywhere.
//
//   read    queries, aggregations, counts, listings and statistics
//   write   read, plus inserts, updates, deletes, collection and index
//           creation, transactions
//   manage  write, plus drops of indexes, collections and databases
//   users   the user commands (addUser, updateUser, removeUser, listUsers);
//           given for all databases only
//   admin   everything
//
// A grant gives one role on one database, or on all of them. Operations
// that concern the whole server (listing databases, statistics, the user
// commands) need a grant for all databases. Roles are only enforced when
// the server requires authentication.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/types/value.h"

namespace corvane {

enum class Role { kRead, kWrite, kManage, kUsers, kAdmin };

inline constexpr size_t kMaxGrants = 64;

std::string_view RoleName(Role role);
std::optional<Role> RoleNamed(std::string_view name);

struct Grant {
  Role role = Role::kRead;
  std::string db;  // empty: every database
  bool operator==(const Grant&) const = default;
};

// Whether the grants allow `needed` on `db`; an empty `db` asks for a grant
// on all databases.
bool Allows(const std::vector<Grant>& grants, Role needed, std::string_view db);

// Reads a "roles" argument: a list (1 to kMaxGrants elements) whose elements
// are a role name (for all databases) or {"role": name, "db": database}.
// Errors say which element is wrong and why.
Result<std::vector<Grant>> ParseGrants(const Value& roles);

// [{"role":"read","db":"shop"},{"role":"admin"}]: the stored form, also
// listed by listUsers, which ParseGrants reads back.
std::string GrantsJSON(const std::vector<Grant>& grants);

// "read@shop, admin": the grants in one line, for the auth reply.
std::string GrantsText(const std::vector<Grant>& grants);

}  // namespace corvane
