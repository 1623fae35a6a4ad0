/*
 * Drives RunShell end to end with FakeShellClient and input read from a string, checking the text
 * on each stream and the order of client calls. Connect and Ping come first. Close follows when
 * input runs out or the ping fails, but not after an exit command. The prompt names the current
 * database, which starts as test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "corvane/shell/repl.h"
#include "shell_fake_client.h"

namespace corvane {
namespace {

// What the shell wrote to standard output and to standard error.
struct Transcript {
  std::string out;
  std::string err;
};

Transcript RunWithInput(FakeShellClient* client, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  // The reader and the shell write to one stream, so prompts and replies appear in the transcript
  // in the order they were written.
  StreamLineReader reader(in, out);
  RunShell(client, "127.0.0.1:9000", &reader, out, err);
  return {out.str(), err.str()};
}

TEST(ShellReplTest, PromptsRunsCommandsAndClosesAtEndOfInput) {
  FakeShellClient client;
  // The empty line and the line of spaces and \r only bring back the prompt; the padding and \r
  // around foo are trimmed before the command lookup.
  Transcript t = RunWithInput(&client, "use shop\n\n   \r\n  foo  \r\nshow\n");
  EXPECT_EQ(t.out,
            "Connecting to 127.0.0.1:9000...\n"
            "Connected!\n"
            "corvane(test)> Switched to database 'shop'\n"
            "corvane(shop)> corvane(shop)> corvane(shop)> "
            "Unknown command: foo (type 'help' for help)\n"
            "corvane(shop)> Usage: show <dbs|collections>\n"
            "corvane(shop)> ");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(client.calls, (std::vector<std::string>{"Connect", "Ping", "Close"}));
}

TEST(ShellReplTest, LastLineWithoutLineBreakCounts) {
  FakeShellClient client;
  // Lines may end with \n or with \r\n, and the final line without a break still runs.
  EXPECT_EQ(RunWithInput(&client, "use a\r\nuse b").out,
            "Connecting to 127.0.0.1:9000...\nConnected!\n"
            "corvane(test)> Switched to database 'a'\n"
            "corvane(a)> Switched to database 'b'\n"
            "corvane(b)> ");
}

TEST(ShellReplTest, ExitLeavesAtOnce) {
  FakeShellClient client;
  // The quit word matches without regard to case, nothing after it runs, and Close is not called.
  Transcript t = RunWithInput(&client, "QUIT\nuse never\n");
  EXPECT_EQ(t.out, "Connecting to 127.0.0.1:9000...\nConnected!\ncorvane(test)> Goodbye!\n");
  EXPECT_EQ(client.calls, (std::vector<std::string>{"Connect", "Ping"}));
}

TEST(ShellReplTest, LineLimit) {
  // 65,535 bytes and the line break fit; a longer line is dropped with an
  // error, "\r" counted, and the lines after it still run, a last one
  // without a break included.
  std::string fits = "use " + std::string(65531, 'd');
  FakeShellClient client;
  Transcript t = RunWithInput(&client, fits + "\n" + fits + "d\nuse a\n" + fits + "\r\n" +
                                           "db.x.insertOne({\"a\": \"" + std::string(200000, 'x') +
                                           "\"})\nuse b\n" + fits + "dd");
  const std::string prompt = "corvane(" + std::string(65531, 'd') + ")> ";
  EXPECT_EQ(t.out,
            "Connecting to 127.0.0.1:9000...\nConnected!\ncorvane(test)> "
            "Switched to database '" +
                std::string(65531, 'd') + "'\n" + prompt +
                "Error: line too long (65536 bytes, max 65535)\n" + prompt +
                "Switched to database 'a'\n"
                "corvane(a)> Error: line too long (65536 bytes, max 65535)\n"
                "corvane(a)> Error: line too long (200025 bytes, max 65535)\n"
                "corvane(a)> Switched to database 'b'\n"
                "corvane(b)> Error: line too long (65537 bytes, max 65535)\n"
                "corvane(b)> ");
  EXPECT_EQ(client.calls, (std::vector<std::string>{"Connect", "Ping", "Close"}));
}

TEST(ShellReplTest, ConnectionFailuresGoToStandardError) {
  FakeShellClient refused;
  refused.connect_error = Status::Error("failed to connect to 127.0.0.1:9000: Connection refused");
  Transcript t = RunWithInput(&refused, "use x\n");
  // A refused connection prints no Connected line and no prompt follows.
  EXPECT_EQ(t.out, "Connecting to 127.0.0.1:9000...\n");
  EXPECT_EQ(t.err, "Failed to connect: failed to connect to 127.0.0.1:9000: Connection refused\n");

  FakeShellClient silent;
  silent.error = Status::Error("read error: EOF");
  t = RunWithInput(&silent, "use x\n");
  EXPECT_EQ(t.out, "Connecting to 127.0.0.1:9000...\n");
  // Here Connect succeeds and only the ping returns the set error, and Close is still called.
  EXPECT_EQ(t.err, "Ping failed: read error: EOF\n");
  EXPECT_EQ(silent.calls, (std::vector<std::string>{"Connect", "Ping", "Close"}));
}

}  // namespace
}  // namespace corvane
