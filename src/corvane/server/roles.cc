/*
 * Parses a "roles" argument into grants, checks whether grants cover a needed role on a database,
 * and prints grants. ParseGrants checks the list's bounds and passes each element to ParseGrant,
 * whose errors name the element's index. Allows matches each grant's database and then asks
 * Includes about the role. RoleName, RoleNamed and both printers go through the kRoleNames table.
 */
#include "corvane/server/roles.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "corvane/json/json_writer.h"
#include "corvane/server/reply.h"
#include "corvane/types/document_value.h"

namespace corvane {

namespace {

// Both lookup directions scan this table linearly, so its order does not matter.
constexpr std::array<std::pair<Role, std::string_view>, 5> kRoleNames = {{
    {Role::kRead, "read"},
    {Role::kWrite, "write"},
    {Role::kManage, "manage"},
    {Role::kUsers, "users"},
    {Role::kAdmin, "admin"},
}};

// Whether a grant of `granted` includes the rights of `needed`.
bool Includes(Role granted, Role needed) {
  // Admin covers every role, and each role covers itself.
  if (granted == Role::kAdmin || granted == needed) return true;
  // Users stands apart: it covers no other role, and only admin covers it. Past this test both
  // roles are read, write or manage, so the comparison below uses their declaration order. For
  // example, manage (2) over read (0) gives true, and write (1) over manage (2) gives false.
  if (granted == Role::kUsers || needed == Role::kUsers || needed == Role::kAdmin) return false;
  // read < write < manage
  return static_cast<int>(granted) > static_cast<int>(needed);
}

Result<Grant> ParseGrant(const Value& element, size_t index) {
  auto wrong = [index](std::string_view why) {
    return Status::InvalidArgument(fmt::format("roles[{}]: {}", index, why));
  };
  Grant grant;
  const Value* role = &element;
  if (element.IsDocument()) {
    const DocumentValue& doc = *element.AsDocument();
    for (const auto& [name, value] : doc.Fields()) {
      // Any other field fails the element, even when role and db are valid.
      if (name != "role" && name != "db") return wrong(fmt::format("unknown field \"{}\"", name));
    }
    role = doc.Find("role");
    if (role == nullptr) return wrong("missing \"role\"");
    if (const Value* db = doc.Find("db")) {
      if (!db->IsString()) return wrong("\"db\" must be a string");
      // An empty db would read back as a grant on every database, so it is refused.
      if (db->AsString().empty()) return wrong("\"db\" must not be empty");
      if (Status ok = CheckName("database", db->AsString()); !ok.Ok()) return wrong(ok.Message());
      grant.db = db->AsString();
    }
  } else if (!element.IsString()) {
    return wrong("must be a role name or {\"role\": name, \"db\": database}");
  }
  if (!role->IsString()) return wrong("\"role\" must be a string");
  std::optional<Role> named = RoleNamed(role->AsString());
  if (!named) {
    // The echoed name is cut to 64 bytes to keep the error short.
    return wrong(fmt::format("unknown role \"{}\" (read, write, manage, users, admin)",
                             role->AsString().substr(0, 64)));
  }
  grant.role = *named;
  // Users can be granted for all databases only, so "users" with a db is refused.
  if (grant.role == Role::kUsers && !grant.db.empty()) {
    return wrong("role users is given for all databases only");
  }
  return grant;
}

}  // namespace

std::string_view RoleName(Role role) {
  for (const auto& [r, name] : kRoleNames) {
    if (r == role) return name;
  }
  return "";
}

std::optional<Role> RoleNamed(std::string_view name) {
  for (const auto& [r, n] : kRoleNames) {
    if (n == name) return r;
  }
  return std::nullopt;
}

// A grant applies when it covers every database, or when `db` is named and equals its own. Any one
// matching grant suffices. With [read@shop], read on "shop" is allowed, but read on ""
// (server-wide) is not.
bool Allows(const std::vector<Grant>& grants, Role needed, std::string_view db) {
  for (const Grant& grant : grants) {
    if ((grant.db.empty() || (!db.empty() && grant.db == db)) && Includes(grant.role, needed)) {
      return true;
    }
  }
  return false;
}

Result<std::vector<Grant>> ParseGrants(const Value& roles) {
  if (!roles.IsArray()) return Status::InvalidArgument("\"roles\" must be a list");
  const std::vector<Value>& elements = roles.AsArray()->Elements();
  if (elements.empty()) return Status::InvalidArgument("\"roles\" must hold at least one role");
  if (elements.size() > kMaxGrants) {
    return Status::InvalidArgument(
        fmt::format("\"roles\" holds {} roles (max {})", elements.size(), kMaxGrants));
  }
  std::vector<Grant> grants;
  grants.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    Result<Grant> grant = ParseGrant(elements[i], i);
    // The first bad element stops parsing. Duplicate grants are kept as given.
    if (!grant.Ok()) return grant.GetStatus();
    grants.push_back(std::move(*grant));
  }
  return grants;
}

std::string GrantsJSON(const std::vector<Grant>& grants) {
  std::string out = "[";
  for (size_t i = 0; i < grants.size(); ++i) {
    if (i > 0) out += ",";
    out += "{";
    // A grant on every database omits "db", the form ParseGrants reads back. An empty list gives
    // "[]".
    if (!grants[i].db.empty()) {
      out += "\"db\":";
      AppendJSONString(grants[i].db, &out);
      out += ",";
    }
    out += "\"role\":";
    AppendJSONString(RoleName(grants[i].role), &out);
    out += "}";
  }
  out += "]";
  return out;
}

std::string GrantsText(const std::vector<Grant>& grants) {
  std::string out;
  for (const Grant& grant : grants) {
    if (!out.empty()) out += ", ";
    out += RoleName(grant.role);
    // An empty list yields an empty string.
    if (!grant.db.empty()) out += "@" + grant.db;
  }
  return out;
}

}  // namespace corvane
