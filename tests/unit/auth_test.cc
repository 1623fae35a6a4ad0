// Password hashes, roles and the throttle of failed authentications.

#include <gtest/gtest.h>

#include "corvane/json/json_reader.h"
#include "corvane/server/auth_throttle.h"
#include "corvane/server/password_hash.h"
#include "corvane/server/roles.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

TEST(PasswordHashTest, SaltedSlowAndSelfDescribing) {
  const std::string a = MakePasswordHash("correct horse");
  const std::string b = MakePasswordHash("correct horse");
  EXPECT_NE(a, b);  // a salt of each hash's own
  EXPECT_EQ(a.rfind("pbkdf2-sha256$150000$", 0), 0u) << a;
  EXPECT_TRUE(*VerifyPasswordHash(a, "correct horse"));
  EXPECT_FALSE(*VerifyPasswordHash(a, "correct horsE"));
  EXPECT_FALSE(*VerifyPasswordHash(a, ""));
  // The parameters travel with the hash: one made with other ones verifies.
  const std::string fewer = MakePasswordHash("pw", 1000);
  EXPECT_EQ(fewer.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_TRUE(*VerifyPasswordHash(fewer, "pw"));
}

TEST(PasswordHashTest, StoredFormsThatDoNotReadNeverMatch) {
  const std::string good = MakePasswordHash("pw", 1000);
  const std::string key = good.substr(good.rfind('$') + 1);
  for (const std::string& stored :
       {std::string(""), std::string("pw"), "sha256$1000$AAAA$" + key,
        "pbkdf2-sha256$0$AAAA$" + key, "pbkdf2-sha256$99999999999$AAAA$" + key,
        "pbkdf2-sha256$1000x$AAAA$" + key, "pbkdf2-sha256$1000$!!$" + key,
        std::string("pbkdf2-sha256$1000$AAAA$AAAA"), good.substr(0, good.size() - 4),
        std::string("pbkdf2-sha256$1000$AAAA")}) {
    EXPECT_FALSE(VerifyPasswordHash(stored, "pw").Ok()) << stored;
  }
}

Value JSON(std::string_view text) { return *ParseJSON(text); }

TEST(RolesTest, GrantsReadAndWriteBack) {
  Result<std::vector<Grant>> grants =
      ParseGrants(JSON(R"(["read", {"role": "manage", "db": "shop"}, {"role": "users"}])"));
  ASSERT_TRUE(grants.Ok()) << grants.GetStatus().Message();
  EXPECT_EQ(*grants,
            (std::vector<Grant>{{Role::kRead, ""}, {Role::kManage, "shop"}, {Role::kUsers, ""}}));
  EXPECT_EQ(GrantsJSON(*grants),
            R"([{"role":"read"},{"db":"shop","role":"manage"},{"role":"users"}])");
  EXPECT_EQ(GrantsText(*grants), "read, manage@shop, users");
  EXPECT_EQ(*ParseGrants(JSON(GrantsJSON(*grants))), *grants);
}

TEST(RolesTest, MalformedGrantsSayWhatIsWrong) {
  std::string many = "[";
  for (size_t i = 0; i <= kMaxGrants; ++i) many += i ? ",\"read\"" : "\"read\"";
  many += "]";
  const std::pair<std::string, std::string> cases[] = {
      {R"("read")", "\"roles\" must be a list"},
      {"[]", "\"roles\" must hold at least one role"},
      {many, "\"roles\" holds 65 roles (max 64)"},
      {"[1]", "roles[0]: must be a role name or {\"role\": name, \"db\": database}"},
      {R"(["read", "owner"])",
       "roles[1]: unknown role \"owner\" (read, write, manage, users, admin)"},
      {R"([{"db": "shop"}])", "roles[0]: missing \"role\""},
      {R"([{"role": "read", "db": ""}])", "roles[0]: \"db\" must not be empty"},
      {R"([{"role": "read", "db": 3}])", "roles[0]: \"db\" must be a string"},
      {R"([{"role": true}])", "roles[0]: \"role\" must be a string"},
      {R"([{"role": "read", "dbs": "x"}])", "roles[0]: unknown field \"dbs\""},
      {R"([{"role": "users", "db": "shop"}])",
       "roles[0]: role users is given for all databases only"},
  };
  for (const auto& [text, message] : cases) {
    Result<std::vector<Grant>> grants = ParseGrants(JSON(text));
    ASSERT_FALSE(grants.Ok()) << text;
    EXPECT_EQ(grants.GetStatus().Message(), message) << text;
  }
}

TEST(RolesTest, WhatEachRoleAllows) {
  struct Case {
    std::vector<Grant> grants;
    Role needed;
    std::string db;  // empty: the whole server
    bool allowed;
  };
  const Case cases[] = {
      {{{Role::kRead, "shop"}}, Role::kRead, "shop", true},
      {{{Role::kRead, "shop"}}, Role::kRead, "other", false},
      {{{Role::kRead, "shop"}}, Role::kRead, "", false},
      {{{Role::kRead, "shop"}}, Role::kWrite, "shop", false},
      {{{Role::kWrite, "shop"}}, Role::kRead, "shop", true},
      {{{Role::kWrite, "shop"}}, Role::kManage, "shop", false},
      {{{Role::kManage, "shop"}}, Role::kWrite, "shop", true},
      {{{Role::kManage, ""}}, Role::kManage, "any", true},
      {{{Role::kManage, ""}}, Role::kUsers, "", false},
      {{{Role::kUsers, ""}}, Role::kUsers, "", true},
      {{{Role::kUsers, ""}}, Role::kRead, "shop", false},
      {{{Role::kAdmin, "shop"}}, Role::kManage, "shop", true},
      {{{Role::kAdmin, "shop"}}, Role::kRead, "other", false},
      {{{Role::kAdmin, "shop"}}, Role::kUsers, "", false},
      {{{Role::kAdmin, ""}}, Role::kUsers, "", true},
      {{{Role::kRead, ""}}, Role::kRead, "", true},
      {{{Role::kRead, "a"}, {Role::kWrite, "b"}}, Role::kWrite, "b", true},
      {{}, Role::kRead, "shop", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allows(c.grants, c.needed, c.db), c.allowed)
        << GrantsText(c.grants) << " " << RoleName(c.needed) << " on '" << c.db << "'";
  }
}

TEST(AuthThrottleTest, FreeFailuresThenDoublingUpToTheLimit) {
  const milliseconds limit = AuthThrottle::kMaxDelay;
  const std::pair<int, milliseconds> cases[] = {
      {0, milliseconds(0)},     {4, milliseconds(0)},          {5, milliseconds(250)},
      {6, milliseconds(500)},   {7, milliseconds(1000)},       {9, milliseconds(4000)},
      {10, milliseconds(4000)}, {1000000, milliseconds(4000)},
  };
  for (const auto& [failures, wait] : cases) {
    EXPECT_EQ(AuthThrottle::DelayAfter(failures, limit), wait) << failures;
  }
  EXPECT_EQ(AuthThrottle::DelayAfter(8, milliseconds(0)), milliseconds(0));
}

TEST(AuthThrottleTest, AnAddressIsSlowedAcrossConnectionsUntilItsFailuresAreForgotten) {
  AuthThrottle throttle;
  const auto t0 = AuthThrottle::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 6; ++i) throttle.RecordFailure("10.0.0.9", t0);
  // A fresh connection from that address waits; another address does not.
  EXPECT_EQ(throttle.DelayBefore(0, "10.0.0.9", t0), milliseconds(500));
  EXPECT_EQ(throttle.DelayBefore(0, "10.0.0.8", t0), milliseconds(0));
  // The connection's own count counts when it is higher.
  EXPECT_EQ(throttle.DelayBefore(7, "10.0.0.9", t0), milliseconds(1000));
  EXPECT_EQ(throttle.DelayBefore(0, "10.0.0.9", t0 + AuthThrottle::kForgetAfter), milliseconds(0));
  // Counting starts again from one after that.
  throttle.RecordFailure("10.0.0.9", t0 + AuthThrottle::kForgetAfter * 2);
  EXPECT_EQ(throttle.DelayBefore(4, "10.0.0.9", t0 + AuthThrottle::kForgetAfter * 2),
            milliseconds(0));
}

}  // namespace
}  // namespace corvane
