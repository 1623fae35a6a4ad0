// The .deb: built with CPack from this build, unpacked with dpkg-deb into a
// temporary directory (never installed), its layout and control data
// checked, and its programs run from there: the server on a free port with
// the packaged sample configuration, the shell answering a query.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "corvane/base/version.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

// Runs `argv` through RunProgram with `input` fed to its standard input; the empty default lets
// most calls name only the command.
ProgramRun Exec(std::vector<std::string> argv, const std::string& input = "") {
  return RunProgram(argv, input);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Each search resumes just past the inserted text, so a replacement that contains `from` is not
  // scanned again; Replace("a:8080 b:8080", "8080", "9") gives "a:9 b:9".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The package is built and unpacked once for the whole suite, and every test reads from the same
// temporary directory through the static `dir_` and `deb_`.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the XXXXXX in place, so after the call `pattern` holds the name of the
    // directory it created.
    char pattern[] = "/tmp/corvane-package-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // CPack runs with this build's own CPackConfig.cmake, and -B sends its output into the
    // temporary directory rather than the build tree.
    ProgramRun built = Exec({CORVANE_CPACK, "-G", "DEB", "--config",
                             std::string(CORVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B", *dir_});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    // Whichever .deb file the iteration reaches last is the one kept.
    for (const auto& entry : fs::directory_iterator(*dir_)) {
      if (entry.path().extension() == ".deb") deb_ = new std::string(entry.path().string());
    }
    // A failed ASSERT here only returns from SetUpTestSuite, which leaves `deb_` null; each test's
    // SetUp then fails on that instead of dereferencing it.
    ASSERT_NE(deb_, nullptr) << built.out;
    // dpkg-deb -x only extracts the files; nothing is installed and no maintainer script runs.
    ProgramRun unpacked = Exec({"dpkg-deb", "-x", *deb_, *dir_ + "/root"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // Setting CORVANE_E2E_KEEP keeps the directory for inspection, and any error from removing it
    // is ignored through `ignored`.
    if (dir_ != nullptr && std::getenv("CORVANE_E2E_KEEP") == nullptr) {
      fs::remove_all(*dir_, ignored);
    }
    delete dir_;
    delete deb_;
  }
  void SetUp() override { ASSERT_NE(deb_, nullptr); }

  // The tree the .deb was extracted into, which stands in for / in the paths below.
  static std::string Root() { return *dir_ + "/root"; }

  static std::string* dir_;
  static std::string* deb_;
};

std::string* PackageTest::dir_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, FollowsDebiansLayout) {
  // The listing has one tar-style line per entry giving mode, owner, size, date, time and path.
  ProgramRun listed = Exec({"dpkg-deb", "-c", *deb_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  struct Entry {
    std::string path;
    std::string mode;
  };
  for (const Entry& e : std::vector<Entry>{
           {"./usr/bin/corvane", "-rwxr-xr-x"},
           {"./usr/bin/corvanecli", "-rwxr-xr-x"},
           {"./usr/bin/corvane-dump", "-rwxr-xr-x"},
           {"./usr/bin/corvane-restore", "-rwxr-xr-x"},
           {"./etc/corvane/config.ini", "-rw-r-----"},
           {"./lib/systemd/system/corvane.service", "-rw-r--r--"},
           {"./usr/lib/sysusers.d/corvane.conf", "-rw-r--r--"},
           {"./usr/share/man/man1/corvane.1.gz", "-rw-r--r--"},
           {"./usr/share/man/man1/corvanecli.1.gz", "-rw-r--r--"},
           {"./usr/share/man/man1/corvane-dump.1.gz", "-rw-r--r--"},
           {"./usr/share/man/man1/corvane-restore.1.gz", "-rw-r--r--"},
           {"./usr/share/doc/corvane/copyright", "-rw-r--r--"},
           {"./usr/share/doc/corvane/changelog.Debian.gz", "-rw-r--r--"},
       }) {
    // Dots in the path are escaped and a newline is required after it, so "./usr/bin/corvane"
    // cannot match the line for "./usr/bin/corvane-dump"; the leading (^|\n) puts the mode at the
    // start of a line.
    const std::regex line("(^|\n)" + e.mode + " root/root +[0-9]+ [-0-9]+ [0-9:]+ " +
                          std::regex_replace(e.path, std::regex("\\."), "\\.") + "\n");
    EXPECT_TRUE(std::regex_search(listed.out, line)) << e.path << "\n" << listed.out;
  }
  EXPECT_EQ(listed.out.find("/usr/local"), std::string::npos) << listed.out;

  ProgramRun fields = Exec({"dpkg-deb", "-f", *deb_, "Package", "Section", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: corvane\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Section: database\n"), std::string::npos) << fields.out;
  // Only the library names are looked for; their versions are not checked.
  for (const char* library : {"libsimdjson", "libre2", "libssl3", "libedit2"}) {
    EXPECT_NE(fields.out.find(library), std::string::npos) << fields.out;
  }
  ProgramRun control = Exec({"dpkg-deb", "-e", *deb_, *dir_ + "/control"});
  ASSERT_EQ(control.status, 0) << control.err;
  // The configuration has to be the only conffile, so dpkg keeps a locally edited copy on upgrade.
  EXPECT_EQ(ReadFile(*dir_ + "/control/conffiles"), "/etc/corvane/config.ini\n");
  EXPECT_TRUE(fs::exists(*dir_ + "/control/postinst"));

  // The unit runs the packaged server as its own user, with its state in
  // /var/lib/corvane, restarts it on failure and confines it.
  const std::string unit = ReadFile(Root() + "/lib/systemd/system/corvane.service");
  // Each expected line ends in a newline, so "CapabilityBoundingSet=\n" demands an empty value and
  // not merely the key.
  for (const char* line :
       {"ExecStart=/usr/bin/corvane -config /etc/corvane/config.ini\n", "User=corvane\n",
        "Group=corvane\n", "StateDirectory=corvane\n", "WorkingDirectory=/var/lib/corvane\n",
        "Restart=on-failure\n", "ReadWritePaths=-/var/backups/corvane\n", "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
        "CapabilityBoundingSet=\n", "SystemCallFilter=@system-service\n",
        "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  const std::string sysusers = ReadFile(Root() + "/usr/lib/sysusers.d/corvane.conf");
  // The leading newline puts the user entry at the start of a line after at least one earlier
  // line.
  EXPECT_NE(sysusers.find("\nu corvane - \"Corvane database server\" /var/lib/corvane\n"),
            std::string::npos)
      << sysusers;

  ProgramRun man = Exec({"gzip", "-dc", Root() + "/usr/share/man/man1/corvane-dump.1.gz"});
  ASSERT_EQ(man.status, 0) << man.err;
  // rfind(…, 0) is a prefix test, so the page has to start with its .TH header.
  EXPECT_EQ(man.out.rfind(".TH CORVANE\\-DUMP 1 ", 0), 0u) << man.out.substr(0, 80);
  EXPECT_EQ(man.out.find("@CORVANE_VERSION@"), std::string::npos);
}

TEST_F(PackageTest, UnpackedProgramsServeAQuery) {
  const std::string bin = Root() + "/usr/bin";
  // The variable is set only around constructing and starting the server, so that only this server
  // uses the unpacked binaries.
  ASSERT_EQ(::setenv("CORVANE_E2E_BIN_DIR", bin.c_str(), 1), 0);
  // write_config is false because the test writes the configuration itself, from the packaged
  // sample.
  ServerProcess server(ServerOptions{.extra_config = "", .write_config = false});
  // The packaged sample configuration, moved to a free port and a
  // temporary data directory.
  std::string config = ReadFile(Root() + "/etc/corvane/config.ini");
  // Both the substitution below and the port depend on this exact address, so a changed sample
  // fails here instead of starting a server on 8080.
  ASSERT_NE(config.find("127.0.0.1:8080"), std::string::npos) << config;
  config = Replace(config, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(server.Port()));
  config = Replace(config, "/var/lib/corvane", server.DataDir());
  // The temporary stream is flushed and closed at the end of this statement, before Start reads
  // the file.
  std::ofstream(server.ConfigPath()) << config;
  server.Start();
  ::unsetenv("CORVANE_E2E_BIN_DIR");

  ProgramRun shell =
      Exec({bin + "/corvanecli", "-host", "127.0.0.1", "-port", std::to_string(server.Port())},
           "use shop\n"
           "db.users.insertOne({\"name\": \"Bob\", \"age\": 30})\n"
           "db.users.find({\"age\": {\"$gt\": 20}})\n");
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_NE(shell.out.find("Inserted 1 document(s)"), std::string::npos) << shell.out;
  EXPECT_NE(shell.out.find("[Found 1 document(s)]"), std::string::npos) << shell.out;
  EXPECT_NE(shell.out.find("\"name\": \"Bob\""), std::string::npos) << shell.out;

  // The dump goes into the server's own directory, and its summary is read from standard error.
  ProgramRun dumped = Exec({bin + "/corvane-dump", "-host", "127.0.0.1", "-port",
                            std::to_string(server.Port()), "-out", server.Dir() + "/dump"});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.err.find("1 documents of 1 collection(s)"), std::string::npos) << dumped.err;
  EXPECT_EQ(Exec({bin + "/corvane-restore", "-version"}).out,
            std::string("corvane-restore version ") + kVersion + "\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// make install: everything under the prefix given, and a configuration
// already there is kept.
TEST_F(PackageTest, InstallHonoursThePrefix) {
  const std::string prefix = *dir_ + "/prefix";
  // The prefix lies inside the suite's temporary directory, so it is removed at teardown.
  ProgramRun installed = Exec({CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const char* file : {"/bin/corvane", "/bin/corvanecli", "/bin/corvane-dump",
                           "/bin/corvane-restore", "/etc/corvane/config.ini",
                           "/lib/systemd/system/corvane.service", "/lib/sysusers.d/corvane.conf",
                           "/share/man/man1/corvane.1.gz", "/share/doc/corvane/copyright"}) {
    EXPECT_TRUE(fs::exists(prefix + file)) << file;
  }
  EXPECT_NE(ReadFile(prefix + "/lib/systemd/system/corvane.service")
                .find("ExecStart=" + prefix + "/bin/corvane -config " + prefix +
                      "/etc/corvane/config.ini\n"),
            std::string::npos);
  // The installed configuration is overwritten so that the second install can show it is left
  // untouched.
  std::ofstream(prefix + "/etc/corvane/config.ini") << "[server]\nlisten_addr = 127.0.0.1:1\n";
  installed = Exec({CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(ReadFile(prefix + "/etc/corvane/config.ini"), "[server]\nlisten_addr = 127.0.0.1:1\n");
}

}  // namespace
}  // namespace corvane::e2e
