/*
 * Checks that a stored password is its hash, that logging in needs the exact name and password,
 * and that a later AddUser replaces the account. Also checks that Monitor counts operations by
 * kind and keeps a count of open connections.
 */
#include <gtest/gtest.h>

#include "corvane/server/monitor.h"
#include "corvane/server/user_manager.h"

namespace corvane {
namespace {

TEST(UserManagerTest, HashIsLowerCaseHexSHA256) {
  EXPECT_EQ(HashPassword(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(HashPassword("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UserManagerTest, AuthenticateChecksNameExactlyAndPassword) {
  UserManager users;
  users.AddUser("admin", "quill472", kRoleAdmin);
  std::optional<User> user = users.Authenticate("admin", "quill472");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "admin");
  EXPECT_EQ(user->role, "admin");
  EXPECT_EQ(user->password_hash, HashPassword("quill472"));
  // Names compare case-sensitively, and a password that is only a prefix of the right one fails.
  EXPECT_FALSE(users.Authenticate("Admin", "quill472"));
  EXPECT_FALSE(users.Authenticate("admin", "quill47"));
  EXPECT_FALSE(users.Authenticate("nobody", ""));
  // A later AddUser replaces the account.
  users.AddUser("admin", "new", kRoleAdmin);
  EXPECT_FALSE(users.Authenticate("admin", "quill472"));
  EXPECT_TRUE(users.Authenticate("admin", "new"));
}

TEST(MonitorTest, CountsByKindAndConnections) {
  Monitor monitor;
  // The total counts all six calls, while other matches none of the four kinds checked below, so
  // the kinds add up to five.
  for (const char* kind : {"insert", "query", "query", "update", "delete", "other"}) {
    monitor.RecordOp(kind);
  }
  monitor.ConnectionOpened();
  monitor.ConnectionOpened();
  // Two opens and one close leave one connection counted.
  monitor.ConnectionClosed();
  Metrics m = monitor.GetMetrics();
  EXPECT_EQ(m.op_count, 6);
  EXPECT_EQ(m.op_count_insert, 1);
  EXPECT_EQ(m.op_count_query, 2);
  EXPECT_EQ(m.op_count_update, 1);
  EXPECT_EQ(m.op_count_delete, 1);
  EXPECT_EQ(m.connection_count, 1);
  EXPECT_GT(m.start_time, 1600000000);
  EXPECT_GE(monitor.GetQPS(), 0.0);
}

}  // namespace
}  // namespace corvane
