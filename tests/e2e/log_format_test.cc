// [server] log_format = json: every console and log line of the server is
// one JSON object with time, level and message. (The plain default is held
// byte for byte by server_process_test.)

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/json/json_reader.h"
#include "support/server_process.h"

namespace corvane::e2e {
namespace {

struct LogRecord {
  std::string level;
  std::string message;
};

// Every line of `text` as a record; a line that is not an object with
// exactly a well-formed "time", a "level" and a "message" fails the test.
std::vector<LogRecord> ParseLines(const std::string& text) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::vector<LogRecord> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Result<DocumentPtr> doc = ParseJSONDocument(line);
    if (!doc.Ok()) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    const Value* time = (*doc)->Find("time");
    const Value* level = (*doc)->Find("level");
    const Value* message = (*doc)->Find("message");
    if ((*doc)->FieldCount() != 3 || time == nullptr || !time->IsString() ||
        !std::regex_match(time->AsString(), kTime) || level == nullptr || !level->IsString() ||
        message == nullptr || !message->IsString()) {
      ADD_FAILURE() << "not a log record: " << line;
      continue;
    }
    records.push_back({level->AsString(), message->AsString()});
  }
  return records;
}

TEST(LogFormatTest, JSONLinesOnBothStreams) {
  ServerProcess server(ServerOptions{.extra_config = "[server]\nlog_format = json\n"});
  server.Start();
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  std::vector<LogRecord> out = ParseLines(server.Stdout());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front().message, "CORVANE Server Starting...");
  EXPECT_EQ(out[out.size() - 2].message, "Received signal: terminated, shutting down...");
  EXPECT_EQ(out.back().message, "CORVANE Server stopped.");
  for (const LogRecord& r : out) EXPECT_EQ(r.level, "info") << r.message;

  std::vector<LogRecord> log = ParseLines(server.Log());
  bool listening = false;
  for (const LogRecord& r : log) listening |= r.message.starts_with("[Server] Listening on ");
  EXPECT_TRUE(listening) << server.Log();
}

TEST(LogFormatTest, FailuresAreErrors) {
  ServerProcess server(ServerOptions{
      .extra_config = "[server]\nlog_format = json\n[monitor]\nmetrics_addr = \"quoted\"\n"});
  server.Launch({"-config", server.ConfigPath()});
  EXPECT_EQ(server.WaitExit(), 1);
  std::vector<LogRecord> errors;
  for (const LogRecord& r : ParseLines(server.Log())) {
    if (r.level != "info") errors.push_back(r);
  }
  ASSERT_EQ(errors.size(), 1u) << server.Log();
  EXPECT_EQ(errors[0].level, "error");
  // The quotes of the value come back through the JSON escapes.
  EXPECT_EQ(errors[0].message, "Metrics failed: metrics_addr: want host:port, got \"\"quoted\"\"");
}

}  // namespace
}  // namespace corvane::e2e
