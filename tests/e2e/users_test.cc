// Users and roles over the wire: what each role may do with and without
// required authentication, the user commands and their checks, and users
// that outlive restarts, kill -9 included.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// The password of the configured "admin" user, given to the server as default_pass.
constexpr const char* kAdminPass = "s3cret-admin";

// With require_auth on, a connection that has not logged in is refused every operation (see the
// anonymous row of RoleTimesOperationOverTheWire).
std::string RequireAuthConfig() {
  return std::string("[auth]\ndefault_pass = ") + kAdminPass + "\nrequire_auth = true\n";
}

// `args` is sent as raw JSON text, so tests can pass malformed or non-object arguments exactly as
// written.
Reply Command(WireClient& c, std::string_view db, std::string_view command, std::string_view args) {
  return c.Call(kOpCommand, CommandBody(db, command, args));
}

// A failed ASSERT here returns from this helper only; the calling test keeps running, and later
// checks will report their own failures.
void Login(WireClient& c, std::string_view user, std::string_view password) {
  Reply reply = c.Call(kOpAuth, AuthBody(user, password));
  ASSERT_EQ(reply.ok, 1) << user << ": " << reply.error;
}

void AddUser(WireClient& admin, std::string_view name, std::string_view password,
             std::string_view roles) {
  // Name and password are quoted, but roles is inserted as raw JSON, so it can be a list of role
  // names or of {"role","db"} objects.
  Reply reply = Command(admin, "admin", "addUser",
                        "{\"user\":" + Quote(name) + ",\"password\":" + Quote(password) +
                            ",\"roles\":" + std::string(roles) + "}");
  ASSERT_EQ(reply.ok, 1) << name << ": " << reply.error;
}

std::string ListUsers(WireClient& c) {
  // With an empty args object listUsers returns one document holding every user.
  Reply reply = Command(c, "admin", "listUsers", "{}");
  EXPECT_EQ(reply.ok, 1) << reply.error;
  // An empty string when no document came back, so comparisons fail instead of indexing an empty
  // vector.
  return reply.documents.empty() ? "" : reply.documents[0];
}

// One operation of the table: the request and what it needs.
struct Operation {
  std::string name;  // as the refusal names it
  std::string db;    // as the refusal names it
  // The role the refusal message says is needed.
  std::string role;
  // The operation code to send; "scan" uses code 2020 directly, with its body spelled out as JSON.
  int32_t op;
  std::string body;
};

// The order is fixed: the letter strings in RoleTimesOperationOverTheWire have one letter per
// entry, in this order, 20 in all. Later entries rely on earlier ones, as dropIndex removes the
// n_idx index that createIndex made and dropCollection removes "made" from createCollection; the
// delete filter {"n":-1} matches no inserted document.
std::vector<Operation> Operations() {
  return {
      {"query", "shop", "read", kOpQuery, QueryBody("shop", "items")},
      {"aggregate", "shop", "read", kOpAggregate, AggregateBody("shop", "items", "[]")},
      {"collectionStats", "shop", "read", kOpCommand,
       CommandBody("shop", "collectionStats", R"({"name":"items"})")},
      {"listCollections", "shop", "read", kOpCommand, CommandBody("shop", "listCollections")},
      {"listDatabases", "all databases", "read", kOpCommand, CommandBody("admin", "listDatabases")},
      {"stats", "all databases", "read", kOpStats, "{}"},
      {"insert", "shop", "write", kOpInsert, InsertBody("shop", "items", {R"({"n":1})"})},
      {"update", "shop", "write", kOpUpdate,
       UpdateBody("shop", "items", R"({"n":1})", R"({"$set":{"m":2}})", false)},
      {"delete", "shop", "write", kOpDelete, DeleteBody("shop", "items", R"({"n":-1})", false)},
      {"createCollection", "shop", "write", kOpCommand,
       CommandBody("shop", "createCollection", R"({"name":"made"})")},
      {"createIndex", "shop", "write", kOpCreateIndex,
       CreateIndexBody("shop", "items", "n_idx", R"({"n":1})", false)},
      {"beginTx", "shop", "write", kOpBeginTx, TxBody("shop", 0)},
      {"dropIndex", "shop", "manage", kOpDropIndex, DropIndexBody("shop", "items", "n_idx")},
      {"dropCollection", "shop", "manage", kOpCommand,
       CommandBody("shop", "dropCollection", R"({"name":"made"})")},
      {"dropDatabase", "shop", "manage", kOpCommand, CommandBody("shop", "dropDatabase")},
      {"addUser", "all databases", "users", kOpCommand,
       CommandBody("admin", "addUser", R"({"user":"zed","password":"pw-zed","roles":["read"]})")},
      {"listUsers", "all databases", "users", kOpCommand, CommandBody("admin", "listUsers", "{}")},
      {"query", "other", "read", kOpQuery, QueryBody("other", "items")},
      {"scan", "shop", "read", 2020,
       R"({"Database":"shop","Collection":"items","Filter":null,"After":null,"Limit":0})"},
      {"indexDefinitions", "shop", "read", kOpCommand,
       CommandBody("shop", "indexDefinitions", R"({"name":"items"})")},
  };
}

// Runs every operation on `c`; 'y' where it was allowed, 'n' where it was
// refused with the refusal the operation's needs call for.
std::string Outcomes(WireClient& c, const std::string& who) {
  // One letter per entry of Operations(), in the same order.
  std::string out;
  for (const Operation& op : Operations()) {
    Reply reply = c.Call(op.op, op.body);
    // rfind(prefix, 0) == 0 is a prefix test. Only the two refusal errors count as 'n'; any other
    // error, such as a name that already exists, counts as 'y' because the permission check let
    // the request through.
    const bool refused = reply.ok == 0 && (reply.error.rfind("permission denied", 0) == 0 ||
                                           reply.error == "authentication required");
    out += refused ? 'n' : 'y';
    // "authentication required" names no role, so only permission-denied refusals are checked
    // against the operation's expected message.
    if (refused && reply.error != "authentication required") {
      EXPECT_EQ(reply.error,
                "permission denied: " + op.name + " on " + op.db + " needs role " + op.role)
          << who;
    }
  }
  return out;
}

TEST(UsersTest, RoleTimesOperationOverTheWire) {
  ServerProcess server({RequireAuthConfig(), true});
  server.Start();
  WireClient admin(server.Port());
  Login(admin, "admin", kAdminPass);
  // Rows: the user, its roles, then per operation of Operations() whether
  // it is allowed.
  //                                                       q a s l L S i u d c x b D C B A U o s I
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"reader", R"([{"role":"read","db":"shop"}])", "yyyynnnnnnnnnnnnnnyy"},
      {"writer", R"([{"role":"write","db":"shop"}])", "yyyynnyyyyyynnnnnnyy"},
      {"manager", R"([{"role":"manage","db":"shop"}])", "yyyynnyyyyyyyyynnnyy"},
      {"keeper", R"(["users"])", "nnnnnnnnnnnnnnnyynnn"},
      {"shopadmin", R"([{"role":"admin","db":"shop"}])", "yyyynnyyyyyyyyynnnyy"},
      {"readall", R"(["read"])", "yyyyyynnnnnnnnnnnyyy"},
      {"mixed", R"([{"role":"read","db":"other"},{"role":"write","db":"shop"}])",
       "yyyynnyyyyyynnnnnyyy"},
  };
  // All users are created before any row runs. Example, reader (read on shop): yyyy for the four
  // shop reads, n for listDatabases and stats since they are on all databases, n for every write,
  // manage and users entry and for the query on "other", then yy for scan and indexDefinitions on
  // shop.
  for (const auto& [name, roles, expected] : rows) AddUser(admin, name, "pw-" + name, roles);
  for (const auto& [name, roles, expected] : rows) {
    // One connection per user, since a login holds for the connection it was made on.
    WireClient c(server.Port());
    Login(c, name, "pw-" + name);
    EXPECT_EQ(Outcomes(c, name), expected) << name;
    // The user commands may leave "zed" behind: the next row adds it again.
    (void)Command(admin, "admin", "removeUser", R"({"user":"zed"})");
  }
  WireClient anonymous(server.Port());
  // Never logged in, so every entry gets "authentication required".
  EXPECT_EQ(Outcomes(anonymous, "anonymous"), "nnnnnnnnnnnnnnnnnnnn");
  // The configured administrator may do every operation; its addUser entry recreates "zed" after
  // the last row's cleanup.
  EXPECT_EQ(Outcomes(admin, "admin"), "yyyyyyyyyyyyyyyyyyyy");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A default server: require_auth is off, so even addUser works on a connection that never logged
// in.
TEST(UsersTest, WithoutRequiredAuthenticationNothingIsEnforced) {
  ServerProcess server;
  server.Start();
  WireClient admin(server.Port());
  AddUser(admin, "reader", "pw-reader", R"([{"role":"read","db":"shop"}])");
  WireClient anonymous(server.Port());
  EXPECT_EQ(Outcomes(anonymous, "anonymous"), "yyyyyyyyyyyyyyyyyyyy");
  (void)Command(admin, "admin", "removeUser", R"({"user":"zed"})");
  WireClient reader(server.Port());
  Login(reader, "reader", "pw-reader");
  // Logged in with only read on shop, yet every entry is still allowed, because roles are not
  // checked when authentication is not required.
  EXPECT_EQ(Outcomes(reader, "reader"), "yyyyyyyyyyyyyyyyyyyy");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(UsersTest, RefusedRequestsChangeNothingAndNewRolesApplyAtOnce) {
  ServerProcess server({RequireAuthConfig(), true});
  server.Start();
  WireClient admin(server.Port());
  Login(admin, "admin", kAdminPass);
  ASSERT_EQ(admin.Call(kOpInsert, InsertBody("shop", "items", {R"({"n":1})"})).n, 1);
  AddUser(admin, "carol", "pw-carol", R"([{"role":"read","db":"shop"}])");

  WireClient carol(server.Port());
  Login(carol, "carol", "pw-carol");
  // A second login on an already authenticated connection returns one document with the role
  // written as role@db and the user name.
  Reply auth = carol.Call(kOpAuth, AuthBody("carol", "pw-carol"));
  EXPECT_EQ(auth.documents, std::vector<std::string>{R"({"role":"read@shop","username":"carol"})"});
  EXPECT_EQ(carol.Call(kOpDelete, DeleteBody("shop", "items", "{}", false)).error,
            "permission denied: delete on shop needs role write");
  // The refused delete left the one document in place, as the admin's query shows.
  EXPECT_EQ(admin.Call(kOpQuery, QueryBody("shop", "items")).n, 1);

  // Roles changed by updateUser hold for her open connection at once.
  ASSERT_EQ(Command(admin, "admin", "updateUser",
                    R"({"user":"carol","roles":[{"role":"write","db":"shop"}]})")
                .ok,
            1);
  // The same open connection, with no new login, may now delete; n is the one document removed.
  EXPECT_EQ(carol.Call(kOpDelete, DeleteBody("shop", "items", "{}", false)).n, 1);
  // A removed user's connections are no longer authenticated.
  ASSERT_EQ(Command(admin, "admin", "removeUser", R"({"user":"carol"})").ok, 1);
  // After removeUser her connection is treated as never authenticated, and logging in again fails.
  EXPECT_EQ(carol.Call(kOpQuery, QueryBody("shop", "items")).error, "authentication required");
  EXPECT_EQ(carol.Call(kOpAuth, AuthBody("carol", "pw-carol")).error, "authentication failed");

  // Failures are logged with the address and the name, never the password.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The failed login from above is logged with the user name and the client address; the password
  // appears nowhere in the log.
  EXPECT_NE(server.Log().find("[Auth] Authentication failed for user \"carol\" from 127.0.0.1"),
            std::string::npos);
  EXPECT_EQ(server.Log().find("pw-carol"), std::string::npos);
}

// A default server without require_auth, so `c` works without logging in.
TEST(UsersTest, TheUsersDatabaseIsOutOfReach) {
  ServerProcess server;
  server.Start();
  WireClient c(server.Port());
  AddUser(c, "dave", "pw-dave", R"(["read"])");
  // Every kind of access to $system (query, aggregate, insert, update, commands, transactions)
  // gets this same error.
  const std::string reserved = "database $system is reserved for the server's users";
  EXPECT_EQ(c.Call(kOpQuery, QueryBody("$system", "users")).error, reserved);
  EXPECT_EQ(c.Call(kOpAggregate, AggregateBody("$system", "users", "[]")).error, reserved);
  EXPECT_EQ(c.Call(kOpInsert, InsertBody("$system", "users", {R"({"_id":"eve"})"})).error,
            reserved);
  EXPECT_EQ(c.Call(kOpUpdate,
                   UpdateBody("$system", "users", "{}", R"({"$set":{"roles":["admin"]}})", true))
                .error,
            reserved);
  EXPECT_EQ(Command(c, "$system", "dropDatabase", "null").error, reserved);
  EXPECT_EQ(Command(c, "$system", "listCollections", "null").error, reserved);
  EXPECT_EQ(c.Call(kOpBeginTx, TxBody("$system", 0)).error, reserved);
  // The user database is left out of listDatabases; no other database has data here, so the list
  // is empty.
  EXPECT_EQ(Command(c, "admin", "listDatabases", "null").documents,
            std::vector<std::string>{R"({"databases":[]})"});
  // listUsers shows names and roles, never a hash or a salt.
  EXPECT_EQ(ListUsers(c), R"({"users":[{"config":true,"roles":[{"role":"admin"}],"user":"admin"},)"
                          R"({"roles":[{"role":"read"}],"user":"dave"}]})");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(UsersTest, MalformedUserCommandsGetClearErrorsAndChangeNothing) {
  ServerProcess server;
  server.Start();
  WireClient c(server.Port());
  AddUser(c, "frank", "pw-frank", R"(["read"])");
  // A snapshot of the user list, compared at the end to show that no malformed command changed it.
  const std::string before = ListUsers(c);
  std::string many = "[";
  // A list of 1000 "read" entries, over the 64 roles the server accepts.
  for (int i = 0; i < 1000; ++i) many += i ? ",\"read\"" : "\"read\"";
  many += "]";
  // Each pair is an addUser argument text and the exact error it must get; every message starts
  // with the command name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"user":"g","password":"p","roles":["read"],"role":"x"})",
       "addUser: unknown argument \"role\""},
      {R"({"password":"p","roles":["read"]})", "addUser: \"user\" must be a non-empty string"},
      {R"({"user":"","password":"p","roles":["read"]})",
       "addUser: \"user\" must be a non-empty string"},
      {R"({"user":7,"password":"p","roles":["read"]})",
       "addUser: \"user\" must be a non-empty string"},
      {"{\"user\":\"" + std::string(129, 'u') + "\",\"password\":\"p\",\"roles\":[\"read\"]}",
       "addUser: \"user\" is 129 bytes long (max 128)"},
      {R"({"user":"g","roles":["read"]})", "addUser: missing \"password\""},
      {R"({"user":"g","password":"","roles":["read"]})",
       "addUser: \"password\" must be a non-empty string"},
      {R"({"user":"g","password":["p"],"roles":["read"]})",
       "addUser: \"password\" must be a non-empty string"},
      {R"({"user":"g","password":"p"})", "addUser: missing \"roles\""},
      {R"({"user":"g","password":"p","roles":"read"})", "addUser: \"roles\" must be a list"},
      {R"({"user":"g","password":"p","roles":[]})",
       "addUser: \"roles\" must hold at least one role"},
      {R"({"user":"g","password":"p","roles":["root"]})",
       "addUser: roles[0]: unknown role \"root\" (read, write, manage, users, admin)"},
      {"{\"user\":\"g\",\"password\":\"p\",\"roles\":" + many + "}",
       "addUser: \"roles\" holds 1000 roles (max 64)"},
      {R"({"user":"frank","password":"p","roles":["read"]})",
       "addUser: user \"frank\" already exists"},
      {R"({"user":"admin","password":"p","roles":["read"]})",
       "addUser: user \"admin\" is the administrator from the configuration file"},
      {"[1]", "addUser: json: cannot read array into a document"},
  };
  // Each case stops at its first problem, as the "roles" cases show by differing in that field
  // only.
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(Command(c, "admin", "addUser", args).error, message) << args;
  }
  EXPECT_EQ(Command(c, "admin", "updateUser", R"({"user":"frank"})").error,
            "updateUser: give \"password\", \"roles\" or both");
  EXPECT_EQ(Command(c, "admin", "updateUser", R"({"user":"nobody","password":"x"})").error,
            "updateUser: no user \"nobody\"");
  EXPECT_EQ(Command(c, "admin", "removeUser", R"({"user":"frank","password":"x"})").error,
            "removeUser: unknown argument \"password\"");
  EXPECT_EQ(Command(c, "admin", "removeUser", R"({"user":"admin"})").error,
            "removeUser: user \"admin\" is the administrator from the configuration file; change "
            "it there");
  // Neither the addUser cases nor the updateUser and removeUser errors above changed the users.
  EXPECT_EQ(ListUsers(c), before);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(UsersTest, UsersSurviveKillAndRestart) {
  ServerProcess server({RequireAuthConfig(), true});
  server.Start();
  {
    WireClient admin(server.Port());
    Login(admin, "admin", kAdminPass);
    // alice gets read on shop only; bob gets write on every database.
    AddUser(admin, "alice", "pw-alice", R"([{"role":"read","db":"shop"}])");
    AddUser(admin, "bob", "pw-bob", R"(["write"])");
  }
  server.Kill();  // kill -9 right after the acknowledged writes
  server.Start();
  {
    WireClient alice(server.Port());
    Login(alice, "alice", "pw-alice");
    EXPECT_EQ(alice.Call(kOpInsert, InsertBody("shop", "items", {"{}"})).error,
              "permission denied: insert on shop needs role write");
    WireClient admin(server.Port());
    Login(admin, "admin", kAdminPass);
    // Changed after the kill and restart, so the rounds below check that a change made after
    // recovery also survives.
    ASSERT_EQ(Command(admin, "admin", "updateUser", R"({"user":"bob","password":"pw-bob-2"})").ok,
              1);
    ASSERT_EQ(Command(admin, "admin", "removeUser", R"({"user":"alice"})").ok, 1);
  }
  // Round 0 stops cleanly and round 1 kills; both must show the same users: alice gone, bob with
  // his new password.
  for (int round = 0; round < 2; ++round) {
    // A clean stop the first time (the data files and the checkpoint),
    // kill -9 the second.
    if (round == 0) {
      ASSERT_EQ(server.Stop(SIGTERM), 0);
    } else {
      server.Kill();
    }
    server.Start();
    WireClient c(server.Port());
    // Removed users cannot log in, and bob's old password no longer works.
    EXPECT_EQ(c.Call(kOpAuth, AuthBody("alice", "pw-alice")).error, "authentication failed");
    EXPECT_EQ(c.Call(kOpAuth, AuthBody("bob", "pw-bob")).error, "authentication failed");
    Login(c, "bob", "pw-bob-2");
    EXPECT_EQ(c.Call(kOpInsert, InsertBody("shop", "items", {"{}"})).ok, 1);
    WireClient admin(server.Port());
    Login(admin, "admin", kAdminPass);
    // The configured administrator is listed with "config": true next to the one user left.
    EXPECT_EQ(ListUsers(admin),
              R"({"users":[{"config":true,"roles":[{"role":"admin"}],"user":"admin"},)"
              R"({"roles":[{"role":"write"}],"user":"bob"}]})");
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// corvanecli -user NAME reads the password from the first input line when
// the input is not a terminal (the terminal case: shell_terminal_test).
TEST(UsersTest, ShellUserOption) {
  ServerProcess server({RequireAuthConfig(), true});
  server.Start();
  {
    WireClient admin(server.Port());
    Login(admin, "admin", kAdminPass);
    AddUser(admin, "gina", "pw-gina", R"([{"role":"read","db":"shop"}])");
  }
  // Runs the shell with -user against the server's config; the first line of `input` is read as
  // the password.
  auto shell = [&](const std::string& user, const std::string& input) {
    return RunProgram({BinDir() + "/corvanecli", "-config", server.ConfigPath(), "-user", user},
                      input);
  };
  ProgramRun ok = shell("gina", "pw-gina\nuse shop\ndb.items.insertOne({\"a\": 1})\n");
  // Connecting, the confirmed login with the role, and the first prompt appear in this order with
  // nothing between them.
  EXPECT_NE(ok.out.find("Connected!\nAuthenticated as gina (role: read@shop)\ncorvane(test)> "),
            std::string::npos)
      << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Error: server error: permission denied: insert on shop needs role write"),
            std::string::npos)
      << ok.out;
  // The user commands from the shell: db.runCommand({name: {arguments}}).
  ProgramRun admin = shell("admin", std::string(kAdminPass) +
                                        "\ndb.runCommand({addUser: {user: 'hank', password: "
                                        "'pw-hank', roles: ['read']}})\n"
                                        "db.runCommand({listUsers: {}})\n"
                                        "db.runCommand({addUser: {user: 'hank'}})\n"
                                        "db.runCommand('x')\n");
  // The addUser command prints OK, and the next prompt prints the listUsers result as indented
  // JSON.
  EXPECT_NE(admin.out.find("corvane(test)> OK\ncorvane(test)> {\n  \"users\": ["),
            std::string::npos)
      << admin.out;
  EXPECT_NE(admin.out.find("\"user\": \"hank\""), std::string::npos) << admin.out;
  EXPECT_NE(admin.out.find("Error: server error: addUser: missing \"password\""), std::string::npos)
      << admin.out;
  // A plain string instead of a {command: arguments} object gets the usage text.
  EXPECT_NE(admin.out.find("Usage: db.runCommand({<command>: {arguments}})"), std::string::npos)
      << admin.out;
  ProgramRun wrong = shell("gina", "not-it\nshow dbs\n");
  // A wrong password ends the shell: the error goes to stderr and no prompt is ever printed.
  EXPECT_EQ(wrong.err, "Error: server error: authentication failed\n");
  EXPECT_EQ(wrong.out.find("corvane(test)>"), std::string::npos) << wrong.out;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
