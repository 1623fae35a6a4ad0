/*
 * Tests Session::ProcessCommand one line at a time against FakeShellClient, comparing the printed
 * text and the client calls, which the fake records as strings. Command words match without regard
 * to case, while arguments keep their case. The current database and collection persist across
 * lines, and a client error prints as Error: followed by its message. A transaction keeps its txID
 * from begin until a commit or rollback succeeds.
 */
#include <gtest/gtest.h>

#include "corvane/shell/help_text.h"
#include "corvane/shell/session.h"
#include "shell_fake_client.h"

namespace corvane {
namespace {

class ShellSessionTest : public testing::Test {
 protected:
  // Runs the lines in order and returns all they printed.
  std::string Run(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) session_.ProcessCommand(line, &out);
    return out;
  }

  FakeShellClient client_;
  // Declared after client_, so it is constructed after the client it points to.
  Session session_{&client_};
};

using Calls = std::vector<std::string>;

TEST_F(ShellSessionTest, UseSwitchesDatabaseAndClearsCollection) {
  // The find sets users as the collection and use clears it; any words after the database name are
  // ignored.
  EXPECT_EQ(Run({"db.users.find()", "USE Sales extra words"}),
            "No documents found\n"
            "Switched to database 'Sales'\n");
  EXPECT_EQ(session_.DbName(), "Sales");
  EXPECT_EQ(session_.CollName(), "");
  EXPECT_EQ(Run({"use"}), "Usage: use <database>\n");
  EXPECT_EQ(session_.DbName(), "Sales");
}

TEST_F(ShellSessionTest, UnknownCommandHelpAndExit) {
  // Only the first whitespace-separated word is reported, lowercased, so authx('admin', keeps its
  // punctuation.
  EXPECT_EQ(Run({"foo bar"}), "Unknown command: foo (type 'help' for help)\n");
  EXPECT_EQ(Run({"FOO"}), "Unknown command: foo (type 'help' for help)\n");
  EXPECT_EQ(Run({"authx('admin', 'x')"}),
            "Unknown command: authx('admin', (type 'help' for help)\n");
  EXPECT_EQ(Run({"HeLp"}), HelpText());
  std::string out;
  EXPECT_EQ(session_.ProcessCommand("exit", &out), Session::Next::kExit);
  // Trailing words do not stop an exit, and neither help nor exit reaches the client.
  EXPECT_EQ(session_.ProcessCommand("QUIT now", &out), Session::Next::kExit);
  EXPECT_EQ(out, "Goodbye!\nGoodbye!\n");
  EXPECT_TRUE(client_.calls.empty());
}

TEST_F(ShellSessionTest, ShowListsNames) {
  client_.command_data["listDatabases"] = R"({"databases":["admin","test"]})";
  client_.command_data["listCollections"] = R"({"collections":[]})";
  // listDatabases is sent to admin and listCollections to the current database, test, with no
  // arguments; an empty list prints nothing.
  EXPECT_EQ(Run({"SHOW DBS", "show collections"}), "admin\ntest\n");
  EXPECT_EQ(client_.calls,
            (Calls{"Command admin listDatabases none", "Command test listCollections none"}));
}

TEST_F(ShellSessionTest, ShowUsageAndUnreadableReplies) {
  EXPECT_EQ(Run({"show", "show users"}),
            "Usage: show <dbs|collections>\nUsage: show <dbs|collections>\n");
  client_.command_data["listDatabases"] = R"({"databases":"x"})";
  client_.command_data["listCollections"] = "not json";
  // A reply of the wrong shape, a reply that is not JSON, or a missing reply all print nothing;
  // only a client error prints.
  EXPECT_EQ(Run({"show dbs", "show collections"}), "");
  client_.command_data["listDatabases"] = std::nullopt;
  EXPECT_EQ(Run({"show dbs"}), "");
  client_.error = Status::Error("server error: boom");
  EXPECT_EQ(Run({"show dbs"}), "Error: server error: boom\n");
}

TEST_F(ShellSessionTest, ShowIndexesUsesTheCurrentCollection) {
  EXPECT_EQ(Run({"show indexes"}),
            "Error: first select a collection with db.<collection>.find() or similar\n");
  EXPECT_TRUE(client_.calls.empty());
  client_.command_data["listIndexes"] = R"({"indexes":[]})";
  // The collection is the one from the latest find, and its name is the only argument of
  // listIndexes.
  EXPECT_EQ(Run({"db.users.find()", "db.orders.find()", "show INDEXES"}),
            "No documents found\nNo documents found\nNo indexes found\n");
  EXPECT_EQ(client_.calls.back(), R"(Command test listIndexes {"name":"orders"})");
  client_.command_data["listIndexes"] = R"({"indexes":["age_idx"]})";
  EXPECT_EQ(Run({"show indexes"}), "age_idx\n");
}

TEST_F(ShellSessionTest, Auth) {
  EXPECT_EQ(Run({"auth ('admin', 'quill472')"}), "Authenticated as admin (role: admin)\n");
  // Parentheses and quotes are optional, and double quotes let the password hold a space.
  EXPECT_EQ(Run({"auth admin, \"x y\""}), "Authenticated as admin (role: admin)\n");
  // As the help text writes it, with no space before the parenthesis.
  EXPECT_EQ(Run({"auth('admin', 'quill472')"}), "Authenticated as admin (role: admin)\n");
  EXPECT_EQ(client_.calls, (Calls{"Auth admin quill472", "Auth admin x y", "Auth admin quill472"}));
  // A missing password or a third argument gives the usage line.
  EXPECT_EQ(Run({"auth", "auth admin", "auth ('a', 'b', 'c')"}),
            "Usage: auth('username', 'password')\n"
            "Usage: auth('username', 'password')\n"
            "Usage: auth('username', 'password')\n");
  client_.error = Status::Error("server error: authentication failed");
  EXPECT_EQ(Run({"auth admin, wrong"}), "Error: server error: authentication failed\n");
}

TEST_F(ShellSessionTest, Transactions) {
  client_.tx_id = 7;
  // With no transaction, commit and rollback refuse. The second begin reports the open txID and
  // sends nothing, since only one Begin is recorded.
  EXPECT_EQ(Run({"commit", "rollback", "begin", "begin"}),
            "No active transaction\nNo active transaction\n"
            "Transaction started (txID: 7)\nAlready in transaction (txID: 7)\n");
  // The commit goes to the database current at that time.
  EXPECT_EQ(Run({"use other", "commit", "commit"}),
            "Switched to database 'other'\nTransaction committed\nNo active transaction\n");
  EXPECT_EQ(client_.calls, (Calls{"Begin test", "Commit other 7"}));

  client_.calls.clear();
  EXPECT_EQ(Run({"BEGIN", "abort"}), "Transaction started (txID: 7)\nTransaction rolled back\n");
  // abort acts as rollback, and the new begin goes to the database that is current at that time.
  EXPECT_EQ(client_.calls, (Calls{"Begin other", "Abort other 7"}));
}

TEST_F(ShellSessionTest, FailedCommitKeepsTheTransaction) {
  client_.tx_id = 3;
  Run({"begin"});
  client_.error = Status::Error("server error: transaction ID mismatch");
  // After the failed commit the transaction is still open, so begin refuses.
  EXPECT_EQ(Run({"commit", "begin"}),
            "Error: server error: transaction ID mismatch\nAlready in transaction (txID: 3)\n");
  EXPECT_EQ(session_.ActiveTx(), 3u);
  client_.error.reset();
  EXPECT_EQ(Run({"rollback"}), "Transaction rolled back\n");
  EXPECT_EQ(session_.ActiveTx(), 0u);

  client_.error = Status::Error("read error: EOF");
  // A failed begin leaves no transaction open.
  EXPECT_EQ(Run({"begin"}), "Error: read error: EOF\n");
  EXPECT_EQ(session_.ActiveTx(), 0u);
}

TEST_F(ShellSessionTest, ServerStatsPrintsIndentedJson) {
  // The fake's default statistics print indented, with a trailing newline.
  EXPECT_EQ(Run({"serverstats"}), R"({
  "metrics": {
    "op_count": 3
  },
  "qps": 0.5
}
)");
  client_.stats = "{}";
  EXPECT_EQ(Run({"SERVERSTATS"}), "{}\n");
  client_.error = Status::Error("write error: broken pipe");
  EXPECT_EQ(Run({"serverStats"}), "Error: write error: broken pipe\n");
}

TEST_F(ShellSessionTest, DropDatabaseKeepsNames) {
  Run({"use shop", "db.items.find()"});
  EXPECT_EQ(Run({"db.dropDatabase()"}), "Database 'shop' dropped\n");
  // Arguments inside the parentheses are ignored, and the call changes neither the current
  // database nor the current collection.
  EXPECT_EQ(Run({"DB.DROPDATABASE( whatever)"}), "Database 'shop' dropped\n");
  EXPECT_EQ(client_.calls.back(), "Command shop dropDatabase none");
  // A call left open drops nothing.
  const size_t calls = client_.calls.size();
  // The check for the closing parenthesis happens before anything is sent.
  EXPECT_EQ(Run({"DB.DROPDATABASE( whatever"}),
            "Error: the call must end with \")\"; nothing was sent\n");
  EXPECT_EQ(client_.calls.size(), calls);
  EXPECT_EQ(session_.DbName(), "shop");
  EXPECT_EQ(session_.CollName(), "items");
}

}  // namespace
}  // namespace corvane
