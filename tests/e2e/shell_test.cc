// corvanecli against a real corvane on 127.0.0.1: lines go in on standard
// input, standard output is compared byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/shell/help_text.h"
#include "support/server_process.h"

namespace corvane::e2e {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// The result of one finished run, filled in by CliProcess::Wait: out and err are the whole
// contents of the files the child wrote, read after it ended or after the 30-second limit passed,
// and status also stays -1 when that limit passed.
struct CliRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed
};

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the directory, which is
  // why the pattern lives in a writable std::string; on failure the constructor throws, so a
  // constructed TempDir always names a directory that was created.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvanecli-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
    // cannot be removed is left behind without a report.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// build/bin/corvanecli running in `cwd`, its standard input a pipe that the
// test writes to, its output going to files there. The destructor kills a
// process still running.
class CliProcess {
 public:
  // Both file paths are fixed before fork so parent and child agree on them; the child opens them
  // before chdir, so a relative cwd is resolved from the test's own working directory, the same
  // place WaitForOutput and Wait read them from.
  CliProcess(const std::vector<std::string>& args, const std::string& cwd)
      : out_path_(cwd + "/cli-stdout.txt"), err_path_(cwd + "/cli-stderr.txt") {
    ::signal(SIGPIPE, SIG_IGN);  // a shell that has left makes writes fail, not kill the test
    // pipe_fds[0] becomes the child's standard input; pipe_fds[1] stays with the test as input_.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::string program = BinDir() + "/corvanecli";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, a failure to open either output file or to enter cwd ends it with status 127
    // before the shell runs. Closing the write end here matters: while the child held a copy, its
    // standard input would never reach end of file when the test closes input_.
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(pipe_fds[0], 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(pipe_fds[1]);
      // execv takes char* rather than const char*, so the const arguments are copied into strings
      // whose data() is writable; argv[0] is the program path and the list ends with the null
      // pointer execv requires.
      std::vector<std::string> copy = args;
      std::vector<char*> argv{program.data()};
      for (std::string& arg : copy) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[0]);
    // The parent drops its read end, so once the shell has exited a write to input_ fails with
    // EPIPE (SIGPIPE is ignored above) rather than blocking.
    input_ = pipe_fds[1];
  }

  // Closing the input first lets a shell still reading see end of input. A pid_ above zero means
  // Wait never reaped the child, because it was not called or its limit passed, so the process is
  // killed and reaped here.
  ~CliProcess() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Loops because one write may take only part of text; it returns quietly on an error such as
  // EPIPE after the shell has left, and does nothing once CloseInput has run. A text larger than
  // the pipe's buffer blocks here until the shell reads enough of it.
  void Write(std::string_view text) {
    while (!text.empty() && input_ >= 0) {
      ssize_t n = ::write(input_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Setting input_ to -1 makes a second call, as from Wait and then the destructor, do nothing.
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Waits until standard output holds `text`; false after 10 seconds.
  bool WaitForOutput(std::string_view text) const {
    // The whole output file is reread every 5 milliseconds and searched from its start, so text
    // printed before the call also counts, and the call returns at once when it is already there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(out_path_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Ends the input and waits for the exit; a run that takes longer than 30
  // seconds is killed and fails the test.
  CliRun Wait() {
    // Input is closed before waiting because a shell reading standard input ends only at end of
    // input or on exit; waitpid with WNOHANG is then polled every 5 milliseconds. After a timeout
    // pid_ stays set, so the destructor kills the shell.
    CloseInput();
    CliRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A shell ended by a signal reports -1, the same value a run left unfinished keeps.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "corvanecli did not finish in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The files are read only now, after the child has ended, so they hold everything it wrote;
    // after a timeout they hold what was written so far.
    run.out = ReadFile(out_path_);
    run.err = ReadFile(err_path_);
    return run;
  }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// Runs corvanecli in `cwd` with `input` on standard input, to its end.
CliRun RunCli(const std::vector<std::string>& args, const std::string& input,
              const std::string& cwd) {
  // The whole input is written before Wait closes the pipe, so the shell sees every line and then
  // end of input.
  CliProcess cli(args, cwd);
  cli.Write(input);
  return cli.Wait();
}

// One line typed into the shell and what it prints.
struct Step {
  // Typed without its newline; MakeScript adds it.
  std::string line;
  // Exactly what the shell prints after the prompt for this line, newline included; empty when the
  // line prints nothing.
  std::string output;
};

// The input and the whole expected standard output of a session that runs
// `steps` and then reaches the end of input. The prompt follows `use`.
struct Script {
  std::string input;
  std::string expected;
};

// The expected output starts with the banner; each step adds the prompt for the database in use
// and then that step's output, and after the last step one more prompt follows, the one printed
// before the shell reads end of input. Steps after one whose output is "Goodbye!\n" are neither
// typed nor expected, and no prompt follows Goodbye.
Script MakeScript(const std::string& banner, const std::vector<Step>& steps) {
  Script script{"", banner};
  std::string db = "test";
  for (const Step& step : steps) {
    script.input += step.line + "\n";
    script.expected += "corvane(" + db + ")> " + step.output;
    if (step.output == "Goodbye!\n") return script;
    if (step.output.starts_with("Switched to database '")) {
      // 22 is the length of "Switched to database '" and 2 that of "'\n", so "Switched to database
      // 'shop'\n" (28 bytes) gives substr(22, 4), which is "shop". Only such lines change the
      // prompt.
      db = step.output.substr(22, step.output.size() - 22 - 2);
    }
  }
  script.expected += "corvane(" + db + ")> ";
  return script;
}

// Each test gets its own server, started before the test body runs.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // What the shell prints before its first prompt with -config <server's>.
  std::string Banner() const {
    // The config path and the address both come from the running server, so the banner can be
    // compared byte for byte.
    return "CORVANE CLI Client\nUsing config from " + server_.ConfigPath() + ": " + Address() +
           "\nConnecting to " + Address() + "...\nConnected!\n";
  }

  // Runs the steps in one session and compares the whole output.
  void ExpectSession(const std::vector<Step>& steps) {
    // The shell runs in the server's directory with that server's config; a session passes only
    // with the exact output, an empty standard error and exit status 0.
    Script script = MakeScript(Banner(), steps);
    CliRun run = RunCli({"-config", server_.ConfigPath()}, script.input, server_.Dir());
    EXPECT_EQ(run.out, script.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }

  ServerProcess server_;
};

TEST_F(ShellTest, TopLevelCommands) {
  // The second begin reports the same txID 1 as the first, and the begin after commit gets 2. "use
  // never" follows exit, so MakeScript leaves it out of both input and expected output, and the
  // output ends right after "Goodbye!".
  ExpectSession({
      {"use shop", "Switched to database 'shop'\n"},
      {"show dbs", ""},
      {"show collections", ""},
      {"SHOW DBS", "shop\n"},
      {"show indexes", "Error: first select a collection with db.<collection>.find() or similar\n"},
      {"show users", "Usage: show <dbs|collections>\n"},
      {"show", "Usage: show <dbs|collections>\n"},
      {"foo bar", "Unknown command: foo (type 'help' for help)\n"},
      {"auth('admin', 'x')", "Error: server error: authentication failed\n"},
      {"auth('admin', 'quill472')", "Authenticated as admin (role: admin)\n"},
      {"auth admin", "Usage: auth('username', 'password')\n"},
      {"auth", "Usage: auth('username', 'password')\n"},
      {"auth ('admin', 'quill472')", "Authenticated as admin (role: admin)\n"},
      {"auth admin, wrong", "Error: server error: authentication failed\n"},
      {"commit", "No active transaction\n"},
      {"begin", "Transaction started (txID: 1)\n"},
      {"begin", "Already in transaction (txID: 1)\n"},
      {"commit", "Transaction committed\n"},
      {"commit", "No active transaction\n"},
      {"BEGIN", "Transaction started (txID: 2)\n"},
      {"abort", "Transaction rolled back\n"},
      {"rollback", "No active transaction\n"},
      {"use", "Usage: use <database>\n"},
      {"USE Sales", "Switched to database 'Sales'\n"},
      {"db.dropDatabase()", "Database 'Sales' dropped\n"},
      {"help", HelpText()},
      {"   ", ""},
      {"exit", "Goodbye!\n"},
      {"use never", ""},
  });
}

TEST_F(ShellTest, CollectionMethods) {
  // The find output lists keys in sorted order ("_id" sorts before lower-case letters), not in the
  // order they were inserted, with top-level keys four spaces in and the closing brace two.
  const std::string bob = R"({
    "_id": 1,
    "address": {
      "city": "Oslo"
    },
    "age": 30,
    "name": "Bob",
    "tags": [
      "a",
      {
        "k": [
          1,
          2
        ]
      },
      [],
      {}
    ]
  }
)";
  // Ages traced: updateOne sets Alice to 26, updateMany adds 1 to all three (Bob 31, Alice 27,
  // Carl 18), so deleteOne with age under 19 removes Carl and the aggregate later finds 2
  // documents, Bob first by age descending.
  ExpectSession({
      {R"(db.users.insertOne({"_id": 1, "name": "Bob", "age": 30, "tags": ["a", {"k": [1, 2]}, [], {}], "address": {"city": "Oslo"}}))",
       "Inserted 1 document(s)\n"},
      {R"(db.users.insertMany({"documents": [{"_id": 2, "name": "Alice", "age": 25}, {"_id": 3, "name": "Carl", "age": 17}]}))",
       "Inserted 2 document(s)\n"},
      {R"(db.users.insertMany({"documents": [{"_id": 4}, 5]}))",
       "Error: {documents: [...]} required\n"},
      {"db.users.insertOne()", "Error: document required\n"},
      {R"(db.users.find({"name": "Bob"}))", "[Found 1 document(s)]\n--- Document 1 ---\n" + bob},
      {"db.users.find('Alice')", "No documents found\n"},
      {R"(db.users.updateOne({"filter": {"name": "Alice"}, "update": {"$set": {"age": 26}}}))",
       "Updated 1 document(s)\n"},
      {R"(db.users.updateMany({"filter": {}, "update": {"$inc": {"age": 1}}}))",
       "Updated 3 document(s)\n"},
      {R"(db.users.updateOne({"filter": {"a": 1}, "update": 5}))",
       "Error: filter and update required\n"},
      {R"(db.users.find({"_id": 2}))",
       "[Found 1 document(s)]\n--- Document 1 ---\n"
       "{\n    \"_id\": 2,\n    \"age\": 27,\n    \"name\": \"Alice\"\n  }\n"},
      {R"(db.users.deleteOne({"age": {"$lt": 19}}))", "Deleted 1 document(s)\n"},
      {R"(db.users.deleteMany({"age": {"$gt": 100}}))", "Deleted 0 document(s)\n"},
      {"db.users.deleteMany()", "Error: filter required\n"},
      {R"(db.users.createIndex({"keys": {"age": 1}}))", "Created index 'idx_users'\n"},
      {"show indexes", "idx_users\n"},
      {"db.users.dropIndex('idx_users')", "Dropped index 'idx_users'\n"},
      {"show indexes", "No indexes found\n"},
      {R"(db.users.createIndex({"keys": {"name": 1}, "name": "name_idx", "unique": true}))",
       "Created index 'name_idx'\n"},
      {R"(db.users.dropIndex({"name": "name_idx"}))", "Dropped index 'name_idx'\n"},
      {R"(db.users.dropIndex({"name": "nope"}))", "Error: server error: index not found: nope\n"},
      {"db.users.dropIndex()", "Usage: db.<coll>.dropIndex({name: '...'})\n"},
      {"db.users.createIndex()",
       "Usage: db.<coll>.createIndex({keys: {...}, name: '...', unique: false})\n"},
      {R"(db.users.createIndex({"name": "x"}))", "Error: keys map required\n"},
      // The pipeline's "$project" always keeps "_id".
      {R"(db.users.aggregate({"pipeline": [{"$sort": {"age": -1}}, {"$project": {"name": 1, "_id": 0}}]}))",
       "[Found 2 document(s)]\n"
       "--- Document 1 ---\n{\n    \"_id\": 1,\n    \"name\": \"Bob\"\n  }\n"
       "--- Document 2 ---\n{\n    \"_id\": 2,\n    \"name\": \"Alice\"\n  }\n"},
      {R"(db.users.aggregate({"pipeline": [{"$match": {"age": {"$gt": 100}}}]}))",
       "No documents found\n"},
      {R"(db.users.aggregate({"pipeline": {}}))",
       "Usage: db.<coll>.aggregate({pipeline: [...]})\n"},
      {R"(db.users.aggregate({"pipeline": [5]}))",
       "Error: server error: invalid stage: not a document\n"},
      {R"(db.createCollection("users"))", "Error: server error: duplicate key error\n"},
      {"db.createCollection('empty')", "Created collection 'empty'\n"},
      {"db.empty.stats()",
       R"({"DocumentCount":0,"TotalSize":0,"AvgDocumentSize":0,"IndexCount":0,"StorageSize":0})"
       "\n"},
      {"db.nosuch.stats()", "Error: server error: collection not found\n"},
      {"db.users.create('orders')", "Created collection 'orders'\n"},
      {"show indexes", "No indexes found\n"},
      {"db.orders.drop()", "Dropped collection 'orders'\n"},
      {"show indexes", "Error: first select a collection with db.<collection>.find() or similar\n"},
      {"db.orders.drop()", "Error: server error: collection not found\n"},
      {"db.users.Find()", "Unknown method: Find\n"},
      {"db.users.find", "Usage: db.<collection>.<method>(...)\n"},
      {"db.users", "Usage: db.<collection>.<method>(...)\n"},
      {"DB.createCollection('x')", "Usage: db.createCollection('name')\n"},
      {"use other", "Switched to database 'other'\n"},
      {"db.createCollection('only')", "Created collection 'only'\n"},
      {"show collections", "only\n"},
  });
}

TEST_F(ShellTest, ArgumentsThatDoNotReadSendNothing) {
  // The reader's message is the project's JSON reader's own.
  const std::string parse_error =
      "JSON parse error: invalid JSON: The JSON document has an improper structure: missing or "
      "superfluous commas, braces, missing keys, etc.\n";
  const std::string unclosed = "Error: the call must end with \")\"; nothing was sent\n";
  // The last find shows the one document with n still 1.5, so none of the rejected calls before it
  // inserted, changed or removed anything.
  ExpectSession({
      {R"(db.solo.insertOne({"_id": "only", "n": 1.5}))", "Inserted 1 document(s)\n"},
      // A positional NaN cannot be written as JSON: nothing is sent, so the
      // filter never widens to every document.
      {"db.solo.deleteOne(nan)", "Error: encode error: JSON cannot represent the number NaN\n"},
      // A find that does not read lists nothing rather than everything.
      {R"(db.solo.find({name: }))", parse_error},
      {R"(db.solo.find({"name": "Alice"})", unclosed},
      {R"(db.solo.find({"name": "Alice"});)", unclosed},
      {"db.solo.find({name: 'O'Brien'})",
       "JSON parse error: invalid JSON: A string is opened, but never closed.\n"},
      // Nor does a call left open or ended with ";" delete or drop anything.
      {"db.solo.deleteMany({});", unclosed},
      {"db.solo.deleteMany({}", unclosed},
      {"db.solo.drop(;", unclosed},
      {"db.dropDatabase();", unclosed},
      {R"(db.solo.insertOne({"_id": "two"});)", unclosed},
      {R"(db.solo.updateOne({"filter": {"a": 1}}, {"update": {"$set": }}))",
       parse_error + "Error: filter and update required\n"},
      {"db.solo.deleteOne({bad})", parse_error + "Error: filter required\n"},
      {"db.solo.dropIndex({bad})", parse_error + "Usage: db.<coll>.dropIndex({name: '...'})\n"},
      {"db.solo.find( )", "No documents found\n"},
      // A misspelt update operator is refused and changes nothing.
      {R"(db.solo.updateOne({_id: 'only'}, {$sett: {n: 2}}))",
       "Error: server error: unknown update operator: $sett\n"},
      {R"(db.solo.find({_id: 'only'}))",
       "[Found 1 document(s)]\n--- Document 1 ---\n{\n    \"_id\": \"only\",\n    \"n\": 1.5\n  "
       "}\n"},
  });
}

// A line over the limit is reported and dropped; the script goes on.
TEST_F(ShellTest, OverLongLineIsDroppedAndTheScriptGoesOn) {
  // 2000 entries of about 62 bytes each give a line of roughly 124000 bytes, more than a Linux
  // pipe's default 64 KiB buffer, so CliProcess::Write blocks until the shell reads it.
  std::string documents;
  for (int i = 0; i < 2000; ++i) {
    documents += (i ? ", " : "") + std::string(R"({"n": )") + std::to_string(i) + R"(, "pad": ")" +
                 std::string(40, 'x') + "\"}";
  }
  const std::string long_line = R"(db.big.insertMany({"documents": [)" + documents + "]})";
  // Keeps the line above the shell's 65535-byte limit if the padding is ever shortened.
  ASSERT_GT(long_line.size(), 65535u);
  // The error names the line's exact size without its newline, and the find afterwards lists only
  // the one later document, so nothing of the long line was inserted.
  ExpectSession({
      {long_line,
       "Error: line too long (" + std::to_string(long_line.size()) + " bytes, max 65535)\n"},
      {R"(db.big.insertOne({"n": -1}))", "Inserted 1 document(s)\n"},
      {R"(db.big.find({}, {projection: {n: 1, _id: 0}}))",
       "[Found 1 document(s)]\n--- Document 1 ---\n{\n    \"n\": -1\n  }\n"},
  });
}

// Every line of the help text's examples runs as written.
TEST_F(ShellTest, EveryHelpExampleRuns) {
  const std::string& help = HelpText();
  // "Examples:\n" is 10 characters, so at + 10 is the first example line; the block ends at the
  // first blank line after it.
  size_t at = help.find("Examples:\n");
  ASSERT_NE(at, std::string::npos);
  std::string examples = help.substr(at + 10, help.find("\n\n", at) - at - 10);
  std::vector<std::string> lines;
  for (size_t start = 0; start < examples.size();) {
    size_t end = examples.find('\n', start);
    if (end == std::string::npos) end = examples.size();
    // Each example line carries a two-space indent, which is dropped; a last line without a
    // newline ends at the end of the block.
    lines.push_back(examples.substr(start + 2, end - start - 2));  // two-space indent
    start = end + 1;
  }
  // What each line prints first.
  const std::vector<std::string> expected = {
      "Switched to database 'mydb'\n",
      "Created collection 'users'\n",
      "Transaction started (txID: 1)\n",
      "Inserted 1 document(s)\n",
      "Inserted 1 document(s)\n",
      "Transaction committed\n",
      "[Found 1 document(s)]\n--- Document 1 ---\n",
      "Updated 0 document(s)\n",  // no "_id" is "..."
      "Deleted 0 document(s)\n",
      "Created index 'age_idx'\n",
      "age_idx\n",
      "[Found 2 document(s)]\n--- Document 1 ---\n",
      "{\n  \"metrics\": {\n",
      "Database 'mydb' dropped\n",
  };
  // A help text with more or fewer example lines fails here, before anything runs.
  ASSERT_EQ(lines.size(), expected.size()) << examples;
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  CliRun run = RunCli({"-config", server_.ConfigPath()}, input, server_.Dir());
  ASSERT_EQ(run.status, 0);
  // out is cut to start at each line's prompt: the first is "corvane(test)> " because the first
  // example switches to mydb, and each later cut goes to the next "corvane(mydb)> " after the
  // current prompt, so only the start of each line's output is compared.
  std::string out = run.out.substr(Banner().size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string prompt = i == 0 ? "corvane(test)> " : "corvane(mydb)> ";
    ASSERT_TRUE(out.starts_with(prompt + expected[i])) << lines[i] << "\n" << out;
    size_t next = out.find("corvane(mydb)> ", prompt.size());
    out = next == std::string::npos ? "" : out.substr(next);
  }
  // Alice is found by the find example, and the aggregation lists Alice
  // and Bob by age.
  EXPECT_THAT(run.out, HasSubstr("\"age\": 25,\n    \"name\": \"Alice\"\n  }\n"
                                 "--- Document 2 ---\n"));
}

// Every example of the query language reference runs as the page says:
// lines of a "corvane" block print results (no error, not nothing),
// "corvane-empty" lines find or change nothing, "corvane-error" lines print
// an error. The blocks run in page order in one session.
TEST_F(ShellTest, QueryLanguageReferenceExamplesRun) {
  // The page is read from the source tree. A line starting "```corvane" opens a block whose kind
  // is the text after the backticks, such as "corvane-empty"; any other fence line closes it, so
  // other fenced blocks contribute nothing. Blank lines inside a block are skipped.
  const std::string page = ReadFile(std::string(CORVANE_SOURCE_DIR) + "/docs/query-language.md");
  ASSERT_FALSE(page.empty());
  struct Example {
    std::string line;
    std::string kind;
  };
  std::vector<Example> examples;
  std::string kind;  // empty outside an example block
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (kind.empty() && line.starts_with("```corvane")) {
      kind = line.substr(3);
    } else if (line.starts_with("```")) {
      kind.clear();
    } else if (!kind.empty() && !line.empty()) {
      examples.push_back({line, kind});
    }
  }
  ASSERT_FALSE(examples.empty());
  // Starting with "use docs" makes every later prompt "corvane(docs)> ", which the split below
  // relies on.
  ASSERT_EQ(examples[0].line, "use docs");

  std::string input;
  for (const Example& example : examples) input += example.line + "\n";
  CliRun run = RunCli({"-config", server_.ConfigPath()}, input, server_.Dir());
  ASSERT_EQ(run.status, 0);
  ASSERT_TRUE(run.out.starts_with(Banner() + "corvane(test)> ")) << run.out;
  // After the banner and first prompt, the output is split at each "corvane(docs)> ": the text
  // before it is what the matching example printed, since the shell prints a prompt after every
  // line, the last one included.
  std::string out = run.out.substr(Banner().size() + std::string("corvane(test)> ").size());
  const std::string prompt = "corvane(docs)> ";
  // regex_match must cover all of printed, so a "nothing" result is one of these lines alone.
  const std::regex nothing("No documents found\n|(Inserted|Updated|Deleted) 0 document\\(s\\)\n");
  for (const Example& example : examples) {
    size_t end = out.find(prompt);
    ASSERT_NE(end, std::string::npos) << example.line << "\n" << out;
    const std::string printed = out.substr(0, end);
    out = out.substr(end + prompt.size());
    const bool error = printed.starts_with("Error") || printed.starts_with("JSON parse error") ||
                       printed.starts_with("Usage") || printed.starts_with("Unknown");
    if (example.kind == "corvane") {
      EXPECT_FALSE(error || std::regex_match(printed, nothing)) << example.line << "\n" << printed;
    } else if (example.kind == "corvane-empty") {
      EXPECT_TRUE(std::regex_match(printed, nothing)) << example.line << "\n" << printed;
    } else {
      EXPECT_EQ(example.kind, "corvane-error");
      EXPECT_TRUE(printed.starts_with("Error: ")) << example.line << "\n" << printed;
    }
  }
  // Nothing may follow the final prompt.
  EXPECT_EQ(out, "");
}

// The README's first session, typed line by line into a fresh server,
// prints what the README shows (identifiers aside, which are new each run).
TEST_F(ShellTest, ReadmeFirstSessionRunsAsShown) {
  const std::string readme = ReadFile(std::string(CORVANE_SOURCE_DIR) + "/README.md");
  // The transcript is the four-space-indented block between the README's "Connected!" and
  // "Goodbye!" lines; Goodbye is appended again because the search stopped before it.
  size_t start = readme.find("    $ build/bin/corvanecli\n");
  ASSERT_NE(start, std::string::npos);
  start = readme.find("    Connected!\n", start);
  ASSERT_NE(start, std::string::npos);
  start += std::string_view("    Connected!\n").size();
  const size_t end = readme.find("    Goodbye!\n", start);
  ASSERT_NE(end, std::string::npos);
  std::istringstream transcript(readme.substr(start, end - start) + "    Goodbye!\n");
  const std::regex prompt_line("corvane\\(([^)]*)\\)> (.*)");
  std::string input;
  std::string expected;
  for (std::string line; std::getline(transcript, line);) {
    ASSERT_TRUE(line.starts_with("    ")) << line;
    line = line.substr(4);
    std::smatch typed;
    // A prompt line splits into the database (group 1) and the typed command (group 2): the
    // command goes to input, while the expected output gets only the prompt there.
    if (std::regex_match(line, typed, prompt_line)) {
      input += typed[2].str() + "\n";
      expected += "corvane(" + typed[1].str() + ")> ";
    } else {
      expected += line + "\n";
    }
  }
  // Without exit the shell would print one more prompt at end of input, which the transcript does
  // not show.
  ASSERT_THAT(input, HasSubstr("exit\n"));
  CliRun run = RunCli({"-config", server_.ConfigPath()}, input, server_.Dir());
  ASSERT_EQ(run.status, 0);
  ASSERT_TRUE(run.out.starts_with(Banner())) << run.out;
  // Generated object identifiers, 24 hex digits, differ each run, so both sides have them replaced
  // by OID before comparison.
  const std::regex identifier("\"\\$oid\": \"[0-9a-f]{24}\"");
  EXPECT_EQ(std::regex_replace(run.out.substr(Banner().size()), identifier, "OID"),
            std::regex_replace(expected, identifier, "OID"));
}

TEST_F(ShellTest, IdentifiersAndDatesTypedInExtendedForm) {
  // The $oid form is printed back as an object, while the $date value is printed as a plain
  // string.
  ExpectSession({
      {R"(db.ev.insertOne({"_id": {"$oid": "65f1a2b3c4d5e6f708192a3b"}, "at": {"$date": "2024-05-01T10:20:30Z"}}))",
       "Inserted 1 document(s)\n"},
      {R"(db.ev.find({"_id": {"$oid": "65f1a2b3c4d5e6f708192a3b"}}))",
       "[Found 1 document(s)]\n--- Document 1 ---\n"
       "{\n    \"_id\": {\n      \"$oid\": \"65f1a2b3c4d5e6f708192a3b\"\n    },\n"
       "    \"at\": \"2024-05-01T10:20:30Z\"\n  }\n"},
  });
}

TEST_F(ShellTest, ServerStatsIsIndentedJson) {
  // Unlike documents, the server statistics are indented two spaces per level from the left
  // margin; ends_with checks that the closing brace is followed directly by the next prompt.
  CliRun run = RunCli({"-config", server_.ConfigPath()}, "serverStats\n", server_.Dir());
  EXPECT_THAT(run.out, StartsWith(Banner() + "corvane(test)> {\n  \"metrics\": {\n"
                                             "    \"connection_count\": "));
  EXPECT_THAT(run.out, HasSubstr("\n    \"op_count\": "));
  EXPECT_THAT(run.out, HasSubstr("\n  },\n  \"qps\": "));
  EXPECT_TRUE(run.out.ends_with("\n}\ncorvane(test)> ")) << run.out;
}

TEST_F(ShellTest, ConfigInTheWorkingDirectoryAndPortOption) {
  TempDir cwd;
  // The temporary ofstream closes at the end of the statement, so the file is complete before the
  // shell starts; with no options the shell reads ./config.ini from its working directory.
  std::ofstream(cwd.Path() + "/config.ini") << "[server]\nlisten_addr = " << Address() << "\n";
  CliRun run = RunCli({}, "", cwd.Path());
  EXPECT_EQ(run.out, "CORVANE CLI Client\nUsing config from ./config.ini: " + Address() +
                         "\nConnecting to " + Address() + "...\nConnected!\ncorvane(test)> ");

  // -port overrides the configuration; the host is then localhost.
  std::ofstream(cwd.Path() + "/config.ini") << "[server]\nlisten_addr = 127.0.0.1:1\n";
  // The config now points at port 1, so a working connection shows the port option won; the output
  // then has no "Using config from" line, and the host is localhost unless -host is given, as in
  // the three-argument case.
  std::string port = std::to_string(server_.Port());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-port", port}, {"--port=" + port}, {"-port=" + port, "-host", "127.0.0.1"}}) {
    run = RunCli(args, "use x\n", cwd.Path());
    std::string host = args.size() == 3 ? "127.0.0.1" : "localhost";
    EXPECT_EQ(run.out, "CORVANE CLI Client\nConnecting to " + host + ":" + port +
                           "...\nConnected!\ncorvane(test)> Switched to database 'x'\n"
                           "corvane(x)> ");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ShellTest, ServerGoneMidSession) {
  // Started directly rather than through RunCli so the test can wait until "use shop" has taken
  // effect before killing the server.
  CliProcess cli({"-config", server_.ConfigPath()}, server_.Dir());
  cli.Write("use shop\n");
  ASSERT_TRUE(cli.WaitForOutput("corvane(shop)> "));
  server_.Kill();
  // No reconnection: every later request fails with the client's error.
  cli.Write("show dbs\nbegin\nuse other\n");
  CliRun run = cli.Wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // show dbs and begin each fail with a read or write error, while use still prints its switch,
  // and the shell ends with status 0 and an empty standard error.
  std::string after = run.out.substr(Banner().size());
  EXPECT_THAT(after, MatchesRegex("corvane\\(test\\)> Switched to database 'shop'\n"
                                  "corvane\\(shop\\)> Error: (read|write) error: [^\n]+\n"
                                  "corvane\\(shop\\)> Error: (read|write) error: [^\n]+\n"
                                  "corvane\\(shop\\)> Switched to database 'other'\n"
                                  "corvane\\(other\\)> "));
}

TEST(ShellStartTest, MissingConfigIsCreatedAndConnectionFailureGoesToStandardError) {
  TempDir cwd;
  // The connection failure ends the run before "help" is read: stdout stops at the Connecting
  // line, the error goes to stderr, and the status is still 0. With no -config given, a default
  // config.ini is written into the working directory.
  std::string port = std::to_string(FreePort());  // nothing listens there
  CliRun run = RunCli({"-host", "127.0.0.1", "-port", port}, "help\n", cwd.Path());
  EXPECT_EQ(run.out, "CORVANE CLI Client\nConnecting to 127.0.0.1:" + port + "...\n");
  EXPECT_THAT(run.err,
              StartsWith("Failed to connect: failed to connect to 127.0.0.1:" + port + ": "));
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(ReadFile(cwd.Path() + "/config.ini"),
              StartsWith("; Corvane Configuration File\n[server]\nlisten_addr = 0.0.0.0:8080\n"));
}

TEST(ShellStartTest, PingFailure) {
  // A listener that accepts and closes at once: the ping gets no reply.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Port 0 lets the kernel choose a free loopback port; getsockname then reads back the one
  // chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The thread accepts a single connection and closes it, so the shell's connect succeeds but its
  // ping reads nothing back.
  std::thread closer([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });
  TempDir cwd;
  std::string port = std::to_string(ntohs(addr.sin_port));
  CliRun run = RunCli({"-host", "127.0.0.1", "-port", port}, "help\n", cwd.Path());
  // The listener is closed only after the accepting thread has finished with it.
  closer.join();
  ::close(listener);
  EXPECT_EQ(run.out, "CORVANE CLI Client\nConnecting to 127.0.0.1:" + port + "...\n");
  EXPECT_THAT(run.err, StartsWith("Ping failed: read error: "));
  EXPECT_EQ(run.status, 0);
}

TEST(ShellStartTest, InvalidAddress) {
  TempDir cwd;
  std::ofstream(cwd.Path() + "/c.ini") << "[server]\nlisten_addr = nowhere\n";
  // The relative -config is resolved from the shell's working directory and echoed as given; the
  // address error is printed on standard output and the status is 0.
  CliRun run = RunCli({"-config", "c.ini"}, "", cwd.Path());
  EXPECT_EQ(run.out,
            "CORVANE CLI Client\nUsing config from c.ini: nowhere\n"
            "Invalid address: address nowhere: missing port in address\n");
  EXPECT_EQ(run.status, 0);
}

TEST(ShellStartTest, OptionErrorsAndHelp) {
  TempDir cwd;
  // Each bad option gives status 2, nothing on stdout, and on stderr a message starting
  // "corvanecli: " followed by the option list.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-bogus"}, {"-port", "abc"}, {"-port"}, {"--port=1x"}}) {
    CliRun run = RunCli(args, "", cwd.Path());
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_THAT(run.err, StartsWith("corvanecli: ")) << args[0];
    EXPECT_THAT(run.err, HasSubstr("\n  -port <port>    server port (overrides config)\n"));
  }
  for (std::string help : {"-h", "--help"}) {
    CliRun run = RunCli({help}, "", cwd.Path());
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith("Usage: corvanecli [options]\n"));
    EXPECT_EQ(run.err, "");
  }
  for (std::string version : {"-version", "--version"}) {
    CliRun run = RunCli({version}, "", cwd.Path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "corvanecli version 1.0.0\n");
    EXPECT_EQ(run.err, "");
  }
  // None of the runs above created config.ini, so none of these options made the shell load a
  // configuration.
  EXPECT_FALSE(std::filesystem::exists(cwd.Path() + "/config.ini"))
      << "nothing is loaded before the options are read";
}

// A file named with -config that does not exist is reported, not created;
// the shell goes on with the -host/-port defaults.
TEST(ShellStartTest, MissingNamedConfigIsReportedNotCreated) {
  TempDir cwd;
  std::string port = std::to_string(FreePort());  // nothing listens there
  // Nothing listens on the port, so the output stops at the Connecting line; the message names the
  // fallback address, localhost unless -host is given.
  CliRun run = RunCli({"-config", "typo.ini", "-port", port}, "", cwd.Path());
  EXPECT_EQ(run.out,
            "CORVANE CLI Client\nConfig file typo.ini not found (not created); using "
            "localhost:" +
                port + "\nConnecting to localhost:" + port + "...\n");
  // A missing file named by -config is not created, unlike the default config.ini.
  EXPECT_FALSE(std::filesystem::exists(cwd.Path() + "/typo.ini"));
  run = RunCli({"-config", "typo.ini", "-host", "127.0.0.1", "-port", port}, "", cwd.Path());
  EXPECT_EQ(run.out,
            "CORVANE CLI Client\nConfig file typo.ini not found (not created); using "
            "127.0.0.1:" +
                port + "\nConnecting to 127.0.0.1:" + port + "...\n");
  EXPECT_FALSE(std::filesystem::exists(cwd.Path() + "/typo.ini"));
}

}  // namespace
}  // namespace corvane::e2e
