// SharedServerTest: one server for every test of a suite.
//
// A suite derives from SharedServerTest<Suite> (the suite's own name, so
// that each suite gets its own server): SetUpTestSuite starts the server,
// TearDownTestSuite stops it with SIGTERM and expects a clean exit. Tests
// reach it through server(); they must not depend on what the suite's
// other tests left behind, since the tests run shuffled.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/server_process.h"

namespace corvane::e2e {

template <typename Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>();
    server_->Start();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    server_.reset();
  }
  static ServerProcess& Server() { return *server_; }

 private:
  inline static std::unique_ptr<ServerProcess> server_;
};

}  // namespace corvane::e2e
