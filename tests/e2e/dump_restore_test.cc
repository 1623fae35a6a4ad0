// corvane-dump and corvane-restore against real servers: a round trip of
// every value type a client can store, odd names and indexes, choosing
// databases, collections and documents, documents already present, -drop,
// and the progress bar on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/server_process.h"
#include "support/test_certs.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

// Documents of every kind a client can store, "_id"s of several kinds, and
// text that must stay on one line.
const std::vector<std::string> kFixture = {
    R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"n":1,"neg":-0.0,"big":1e300,"tiny":5e-324,)"
    R"("frac":0.1,"int":9007199254740993,"s":"line\nbreak \"quoted\" \u00e9\u4e2d\ud83d\ude00",)"
    R"("t":true,"f":false,"z":null,"at":{"$date":"1969-12-31T23:59:59.999Z"},)"
    R"("bin":{"$binary":"AAEC/f7/"},"empty":{"$binary":""},"ref":{"$oid":"000000000000000000000001"},)"
    R"("nested":{"a":[1,"two",{"$date":"2024-05-01T10:20:30.5Z"},[[]],{}],"b":{"c":{"d":null}}}})",
    R"({"_id":"a string id","n":2,"tags":["x","y"]})",
    R"({"_id":42.5,"n":3})",
    R"({"_id":{"k":1,"j":[2]},"n":4})",
    R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f7"},"n":5,"lookalike":{"$oid":"nothex","x":1}})",
};

// Builds argv with the full binary path and the server's -port and -host first, then appends the
// test's own flags, so every call aims at that server. `input` goes to the tool's standard input;
// the auth test uses it to pass the password line.
ProgramRun Tool(const std::string& name, const ServerProcess& server, std::vector<std::string> args,
                const std::string& input = "") {
  std::vector<std::string> argv = {BinDir() + "/" + name, "-port", std::to_string(server.Port()),
                                   "-host", "127.0.0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

// Every line of every file of a dump, by file name: the dump as a value.
std::map<std::string, std::string> DumpFiles(const std::string& dir) {
  // Keys are paths relative to `dir`, so two dumps in different directories compare equal when
  // their contents match. A std::map keeps the comparison at the round-trip check independent of
  // directory iteration order.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are skipped, but empty regular files are kept with an empty value, as the empty
    // collection's .jsonl is.
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

// Two servers per test: `source_` is seeded in SetUp and `target_` starts empty, ready for
// restores. The seed is 5 + 2500 documents in shop, an empty collection in an oddly named
// database, and one document in other. That makes the 2,506 documents, 4 collections and 3
// databases the summaries check.
class DumpRestoreTest : public ::testing::Test {
 protected:
  // Both servers must be running before the seeding calls, which all go to `source_` only.
  void SetUp() override {
    source_.Start();
    target_.Start();
    WireClient client(source_.Port());
    ASSERT_EQ(client.Call(kOpInsert, InsertBody("shop", "all kinds", kFixture)).n,
              static_cast<int>(kFixture.size()));
    std::vector<std::string> many;
    // Even i get "even":true, so i = 0, 2, …, 98 are the 50 documents the filtered dump below
    // expects.
    for (int i = 0; i < 2500; ++i) {
      many.push_back(R"({"i":)" + std::to_string(i) + R"(,"even":)" + (i % 2 ? "false" : "true") +
                     "}");
    }
    ASSERT_EQ(client.Call(kOpInsert, InsertBody("shop", "many", many)).n, 2500);
    // The last argument marks i_desc as unique; the dump shows it as "unique":true and pair as
    // false. The round trip's duplicate-key check depends on this.
    ASSERT_EQ(
        client.Call(kOpCreateIndex, CreateIndexBody("shop", "many", "i_desc", R"({"i":-1})", true))
            .ok,
        1);
    ASSERT_EQ(client
                  .Call(kOpCreateIndex,
                        CreateIndexBody("shop", "many", "pair", R"({"i":1,"even":1})", false))
                  .ok,
              1);
    // A database name with '/', '.', ' ' and '%' and a collection with an empty name exercise the
    // dump's file-name escaping. The round-trip test expects "we%2Fird%2Edb%20%25" and "%" for
    // them.
    ASSERT_EQ(
        client.Call(kOpCommand, CommandBody("we/ird.db %", "createCollection", R"({"name":""})"))
            .ok,
        1);
    // This lone database lets the selective-restore test check that `-database other` brings back
    // only it.
    ASSERT_EQ(client.Call(kOpInsert, InsertBody("other", "c", {R"({"x":1})"})).n, 1);
  }
  // Both servers must exit 0 on SIGTERM, so a crash caused by any test shows up here as well.
  void TearDown() override {
    EXPECT_EQ(source_.Stop(SIGTERM), 0);
    EXPECT_EQ(target_.Stop(SIGTERM), 0);
  }

  // Dump directories live under the source server's directory.
  std::string Dir(const std::string& name) const { return source_.Dir() + "/" + name; }

  ServerProcess source_;
  ServerProcess target_;
};

TEST_F(DumpRestoreTest, RoundTripKeepsEveryTypeNameAndIndex) {
  // A restart first: the dump must see what replaying the log gives back.
  ASSERT_EQ(source_.Stop(SIGTERM), 0);
  // Restarting reloads the server's state from disk. The fixture data the dump sees therefore
  // comes from replay, not memory.
  source_.Start();

  // Stdout must stay empty, and stderr must hold exactly the one summary line. No progress bar
  // appears here, unlike the terminal test.
  ProgramRun dumped = Tool("corvane-dump", source_, {"-out", Dir("one")});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.out, "");
  EXPECT_NE(dumped.err.find("corvane-dump: 2,506 documents of 4 collection(s) in 3 database(s)"),
            std::string::npos)
      << dumped.err;
  EXPECT_EQ(std::count(dumped.err.begin(), dumped.err.end(), '\n'), 1) << dumped.err;

  // Documents in the typed form, in record order, one per line.
  const std::map<std::string, std::string> one = DumpFiles(Dir("one"));
  ASSERT_TRUE(one.contains("shop/all%20kinds.jsonl"));
  const std::string& kinds = one.at("shop/all%20kinds.jsonl");
  // Five newlines for five documents means the "\n" inside the fixture's string was written
  // escaped, not raw.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), '\n'), 5);
  EXPECT_NE(kinds.find(R"("bin":{"$binary":"AAEC/f7/"})"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find(R"("at":{"$date":"1969-12-31T23:59:59.999Z"})"), std::string::npos);
  EXPECT_NE(kinds.find(R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},)"), std::string::npos);
  // The empty collection still gets an index file with an empty list and an empty .jsonl, so
  // restore can recreate it.
  EXPECT_EQ(one.at("we%2Fird%2Edb%20%25/%.indexes.json"),
            R"({"collection":"","database":"we/ird.db %","indexes":[]})"
            "\n");
  EXPECT_EQ(one.at("we%2Fird%2Edb%20%25/%.jsonl"), "");
  // The pair index was created as {"i":1,"even":1} but is expected as {"even":1,"i":1}. Every
  // object in this file is expected with its fields in alphabetical order.
  EXPECT_EQ(one.at("shop/many.indexes.json"),
            R"({"collection":"many","database":"shop","indexes":[)"
            R"({"keys":{"i":-1},"name":"i_desc","unique":true},)"
            R"({"keys":{"even":1,"i":1},"name":"pair","unique":false}]})"
            "\n");

  // "2 index(es)" counts only i_desc and pair.
  ProgramRun restored = Tool("corvane-restore", target_, {"-dir", Dir("one")});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("corvane-restore: 2,506 documents (0 already present) and 2 "
                              "index(es) into 4 collection(s) in 3 database(s)"),
            std::string::npos)
      << restored.err;

  // The restored server dumps exactly the same files.
  ProgramRun again = Tool("corvane-dump", target_, {"-out", Dir("two")});
  ASSERT_EQ(again.status, 0) << again.err;
  // Comparing the whole map requires every file name and every byte to match after dump → restore
  // → dump.
  EXPECT_EQ(DumpFiles(Dir("two")), one);

  // The unique index came back: a duplicate value is refused.
  WireClient client(target_.Port());
  // i = 7 already exists in many, so only a restored unique i_desc can reject this insert.
  Reply refused = client.Call(kOpInsert, InsertBody("shop", "many", {R"({"i":7})"}));
  EXPECT_EQ(refused.ok, 0);
  EXPECT_NE(refused.error.find("duplicate key"), std::string::npos) << refused.error;
}

TEST_F(DumpRestoreTest, ChoosingWhatToDumpAndRestore) {
  // The filter is relaxed JSON with unquoted keys. Even and i < 100 selects i = 0, 2, …, 98, which
  // is 50 lines.
  ProgramRun evens = Tool("corvane-dump", source_,
                          {"-out", Dir("evens"), "-database", "shop", "-collection", "many",
                           "-filter", "{even: true, i: {$lt: 100}}"});
  ASSERT_EQ(evens.status, 0) << evens.err;
  const std::map<std::string, std::string> files = DumpFiles(Dir("evens"));
  // Two files: many.jsonl and many.indexes.json; no other collection or database is written.
  ASSERT_EQ(files.size(), 2u);
  const std::string& lines = files.at("shop/many.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 50);

  ProgramRun all = Tool("corvane-dump", source_, {"-out", Dir("all")});
  ASSERT_EQ(all.status, 0) << all.err;
  // Restoring only "other" from a full dump must leave the target listing that database alone.
  ProgramRun other = Tool("corvane-restore", target_, {"-dir", Dir("all"), "-database", "other"});
  ASSERT_EQ(other.status, 0) << other.err;
  WireClient client(target_.Port());
  EXPECT_EQ(client.Call(kOpCommand, CommandBody("admin", "listDatabases")).documents,
            std::vector<std::string>{R"({"databases":["other"]})"});

  // Runtime failures are expected to exit 1 and usage errors 2. `message` only has to appear
  // somewhere in stderr.
  struct Failure {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Dir("all") was filled by the dump above, hence "not empty". Every case runs against `source_`,
  // including the restore cases, which must fail before writing anything.
  for (const Failure& f : std::vector<Failure>{
           {"corvane-dump",
            {"-out", Dir("all")},
            1,
            "output directory " + Dir("all") + " is not empty"},
           {"corvane-dump", {"-out", Dir("x"), "-database", "nope"}, 1, "database nope not found"},
           {"corvane-dump",
            {"-out", Dir("x"), "-database", "shop", "-collection", "nope"},
            1,
            "collection shop.nope not found"},
           {"corvane-dump", {"-out", Dir("x"), "-filter", "{a:"}, 1, "-filter: invalid JSON"},
           {"corvane-dump", {"-collection", "many"}, 2, "-collection needs -database"},
           {"corvane-dump", {"stray"}, 2, "unexpected argument: stray"},
           {"corvane-restore", {"-dir", Dir("none")}, 1, "no dump in " + Dir("none")},
           {"corvane-restore",
            {"-dir", Dir("all"), "-database", "nope"},
            1,
            "nothing to restore for nope in " + Dir("all")},
           {"corvane-restore", {"-drop=yes"}, 2, "-drop takes no value"},
       }) {
    ProgramRun run = Tool(f.tool, source_, f.args);
    // args.back() only labels which case failed.
    EXPECT_EQ(run.status, f.status) << f.tool << " " << f.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(f.message), std::string::npos) << run.err;
  }
  // Nothing a failed dump looked for was created on the server.
  const Reply listed =
      WireClient(source_.Port()).Call(kOpCommand, CommandBody("admin", "listDatabases"));
  ASSERT_EQ(listed.documents.size(), 1u);
  EXPECT_EQ(listed.documents[0].find("nope"), std::string::npos) << listed.documents[0];
}

TEST_F(DumpRestoreTest, PresentDocumentsAreCountedNotOverwrittenUnlessDrop) {
  // Only shop is dumped: 2,505 documents and two indexes.
  ProgramRun dumped = Tool("corvane-dump", source_, {"-out", Dir("d"), "-database", "shop"});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  ASSERT_EQ(Tool("corvane-restore", target_, {"-dir", Dir("d")}).status, 0);

  // Change one restored document, then restore again: it stays changed.
  WireClient client(target_.Port());
  ASSERT_EQ(client
                .Call(kOpUpdate, UpdateBody("shop", "many", R"({"i":5})",
                                            R"({"$set":{"changed":true}})", false))
                .n,
            1);
  // Documents are matched by _id, so all 2,505 count as present and none are written. The document
  // changed above keeps its "changed" field, as the query at the end checks.
  ProgramRun second = Tool("corvane-restore", target_, {"-dir", Dir("d"), "-parallel", "2"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("shop.many: 2,500 document(s) already present (same _id), not "
                            "overwritten"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("shop.many: index i_desc already exists, kept as it is"),
            std::string::npos);
  // 2,505 = 2,500 in many + 5 in "all kinds".
  EXPECT_NE(second.err.find("0 documents (2,505 already present)"), std::string::npos);
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("shop", "many", R"({"changed":true})")).n, 1);

  // -drop replaces the collections with the dump's.
  ProgramRun dropped = Tool("corvane-restore", target_, {"-dir", Dir("d"), "-drop"});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  // With -drop, every document is inserted again and both indexes are recreated. The changed
  // document is replaced by its dumped form.
  EXPECT_NE(dropped.err.find("2,505 documents (0 already present) and 2 index(es)"),
            std::string::npos)
      << dropped.err;
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("shop", "many", R"({"changed":true})")).n, 0);

  // A line that is not a document stops the restore and names its place.
  {
    std::ofstream out(Dir("d") + "/shop/many.jsonl", std::ios::app);
    out << "{\"i\": 1e9}\nnot json\n";
  }
  ProgramRun bad = Tool("corvane-restore", target_, {"-dir", Dir("d")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("shop/many.jsonl:2502: not a JSON object: not json"), std::string::npos)
      << bad.err;
}

// With require_auth, -user authenticates with the password read from the
// first input line, as the shell does.
TEST(DumpRestoreAuthTest, UserAndPasswordFromInput) {
  // require_auth makes every tool connection authenticate first; the test's own client
  // authenticates before inserting.
  ServerProcess server(ServerOptions{.extra_config = "[auth]\nrequire_auth = true\n"});
  server.Start();
  WireClient client(server.Port());
  ASSERT_EQ(client.Call(kOpAuth, AuthBody("admin", "quill472")).ok, 1);
  ASSERT_EQ(client.Call(kOpInsert, InsertBody("shop", "users", {R"({"a":1})"})).n, 1);
  const std::string out = server.Dir() + "/dump";
  // Without -user the dump gets no further than the server's refusal and exits 1.
  ProgramRun refused = Tool("corvane-dump", server, {"-out", out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("authentication required"), std::string::npos) << refused.err;
  // The tool reads the password from the first input line; a wrong one fails with the server's
  // message.
  ProgramRun wrong = Tool("corvane-dump", server, {"-out", out, "-user", "admin"}, "nope\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("authenticate: server error: authentication failed"), std::string::npos)
      << wrong.err;
  ProgramRun dumped = Tool("corvane-dump", server, {"-out", out, "-user", "admin"}, "quill472\n");
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  // Restoring into the server it was dumped from finds its only document already present.
  ProgramRun restored = Tool("corvane-restore", server,
                             {"-dir", out, "-user", "admin", "-parallel", "3"}, "quill472\n");
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("0 documents (1 already present)"), std::string::npos)
      << restored.err;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Over TLS, with the shell's options.
TEST(DumpRestoreTlsTest, TheShellsTlsOptions) {
  // mkdtemp replaces the XXXXXX in `pattern` in place, so `pattern` then holds the created
  // directory's name.
  char pattern[] = "/tmp/corvane-dump-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  TestCA ca(dir, "ca");
  CertFiles cert = ca.Issue("server", {"localhost", "IP:127.0.0.1"});
  ServerProcess server(ServerOptions{
      "[server]\ntls_cert_file = " + cert.cert + "\ntls_key_file = " + cert.key + "\n", true});
  server.Start();
  // Without -tls-ca the dump cannot talk to the TLS server and exits 1.
  ProgramRun plain = Tool("corvane-dump", server, {"-out", dir + "/plain"});
  EXPECT_EQ(plain.status, 1) << plain.err;
  // The shell inserts the document over TLS with the same -tls-ca option the tools then use.
  ProgramRun inserted = RunProgram({BinDir() + "/corvanecli", "-host", "127.0.0.1", "-port",
                                    std::to_string(server.Port()), "-tls-ca", ca.CertPath()},
                                   "db.items.insertOne({\"a\": 1})\n");
  ASSERT_NE(inserted.out.find("Inserted 1 document(s)"), std::string::npos) << inserted.err;
  ProgramRun dumped =
      Tool("corvane-dump", server, {"-out", dir + "/dump", "-tls-ca", ca.CertPath()});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  ProgramRun restored =
      Tool("corvane-restore", server, {"-dir", dir + "/dump", "-tls-ca", ca.CertPath()});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("0 documents (1 already present)"), std::string::npos)
      << restored.err;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(DumpRestoreTest, ProgressBarOnATerminal) {
  int master = -1;
  // forkpty gives the child a pseudo-terminal as its standard streams, so the dump sees a
  // terminal. The parent reads everything it writes from `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The child execs the dump; if exec fails, _exit(127) leaves without running the test process's
  // exit handlers.
  if (pid == 0) {
    const std::string program = BinDir() + "/corvane-dump";
    const std::string port = std::to_string(source_.Port());
    const std::string out = Dir("tty");
    ::execl(program.c_str(), program.c_str(), "-port", port.c_str(), "-database", "shop",
            "-collection", "many", "-out", out.c_str(), nullptr);
    ::_exit(127);
  }
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = -1;
  // Output is drained every 50 ms while waiting, so the child cannot block writing to a full
  // terminal. The loop ends on exit or after 20 s.
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) screen.append(buffer, static_cast<size_t>(n));
    }
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      // Death by a signal, like a timeout, leaves `status` at -1, which fails the check below.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
  }
  // Output written just before the exit may still be buffered. Reading stops at the first 50 ms
  // without data or on a failed read.
  for (char buffer[4096];;) {  // what is left after the exit
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  EXPECT_EQ(status, 0) << screen;
  // '\r' redraws the bar on one line. At 100%, all 30 cells are filled, and the count uses
  // thousands separators.
  EXPECT_NE(screen.find("\rshop.many [##############################] 100%  2,500/2,500  "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("corvane-dump: 2,500 documents"), std::string::npos) << screen;
}

}  // namespace
}  // namespace corvane::e2e
