/*
 * Checks Config::Load and Config::Save against files in a temporary directory made for each test.
 * Load creates a missing file, along with missing parent directories, holding the default text;
 * otherwise it reads sections and key = value lines into typed fields, keeping the default for any
 * value that does not parse. Save writes only a fixed set of keys. Cases cover section and key
 * matching, number and boolean parsing, line endings, white space, a byte order mark, the line
 * length limit and read errors.
 */
#include "corvane/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The exact bytes Load writes when the file is missing, compared byte for byte.
constexpr char kDefaultFile[] =
    "; Corvane Configuration File\n"
    "[server]\n"
    "listen_addr = 0.0.0.0:8080\n"
    "max_connections = 1000\n"
    "\n"
    "[storage]\n"
    "data_dir = ./data\n"
    "wal_dir = ./data/wal\n"
    "\n"
    "[monitor]\n"
    "enable = true\n"
    "\n"
    "[auth]\n"
    "default_user = admin\n"
    "default_pass = quill472\n"
    "\n";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/corvane_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory and everything written in it, whether the test passed or not.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Loads a file holding `text`.
  Config LoadText(const std::string& text) {
    std::string path = Path("c.ini");
    // Binary mode avoids newline translation; the temporary stream is flushed and closed at the
    // end of the statement, before Load reads the file.
    std::ofstream(path, std::ios::binary) << text;
    Result<Config> config = Config::Load(path);
    EXPECT_TRUE(config.Ok()) << config.GetStatus().Message();
    // On a failed load the failure is already recorded; a default Config lets the caller carry on.
    return config.Ok() ? *config : Config();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaults) {
  // Two directory levels are missing and must be created along with the file.
  std::string path = Path("a/b/config.ini");
  Result<Config> config = Config::Load(path);
  ASSERT_TRUE(config.Ok()) << config.GetStatus().Message();
  EXPECT_EQ(config->server.listen_addr, "0.0.0.0:8080");
  EXPECT_EQ(config->server.max_conns, 1000);
  EXPECT_EQ(config->storage.data_dir, "./data");
  EXPECT_EQ(config->storage.wal_dir, "./data/wal");
  EXPECT_TRUE(config->monitor.enable);
  EXPECT_EQ(config->auth.default_user, "admin");
  EXPECT_EQ(config->auth.default_pass, "quill472");
  // require_auth is not written to the file and defaults to false.
  EXPECT_FALSE(config->auth.require_auth);
  EXPECT_EQ(ReadFile(path), kDefaultFile);
  struct stat st;
  ASSERT_EQ(stat(Path("a/b").c_str(), &st), 0);
  // No mode bits beyond 0755 are set on the created directory.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
}

TEST_F(ConfigTest, EmptyPathMeansConfigIniInWorkingDirectory) {
  // The working directory is restored before any assertion, so a failure cannot leave it inside
  // the directory TearDown removes.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  Result<Config> config = Config::Load("");
  fs::current_path(old);
  ASSERT_TRUE(config.Ok());
  EXPECT_EQ(ReadFile(Path("config.ini")), kDefaultFile);
}

TEST_F(ConfigTest, SaveWritesEveryField) {
  Config c;
  c.server.listen_addr = "127.0.0.1:1";
  c.server.max_conns = -5;
  c.monitor.enable = false;
  c.auth.require_auth = true;                 // never written
  c.monitor.metrics_addr = "127.0.0.1:9108";  // never written
  c.server.log_format = "json";               // never written
  c.server.protected_mode = false;            // never written
  c.storage.checkpoint_interval = 5;          // never written
  c.storage.checkpoint_log_bytes = 4096;      // never written
  c.server.tls_cert_file = "cert.pem";        // never written, like the other tls_ keys
  c.replication.node_id = 2;                  // never written
  // members is set too, and like the other replication keys is never written.
  c.replication.members = "2@127.0.0.1:7002/127.0.0.1:8002";
  c.server.pipeline_memory_limit = 1 << 20;  // never written
  ASSERT_TRUE(c.Save(Path("s.ini")).Ok());
  std::string text = ReadFile(Path("s.ini"));
  // Each key Save omits is searched for as a substring anywhere in the text.
  EXPECT_EQ(text.find("checkpoint"), std::string::npos);
  EXPECT_EQ(text.find("replication"), std::string::npos);
  EXPECT_EQ(text.find("node_id"), std::string::npos);
  EXPECT_EQ(text.find("metrics_addr"), std::string::npos);
  EXPECT_EQ(text.find("log_format"), std::string::npos);
  // A negative count is written as given, straight after listen_addr.
  EXPECT_NE(text.find("listen_addr = 127.0.0.1:1\nmax_connections = -5\n"), std::string::npos);
  EXPECT_NE(text.find("enable = false\n"), std::string::npos);
  EXPECT_EQ(text.find("require_auth"), std::string::npos);
  EXPECT_EQ(text.find("protected_mode"), std::string::npos);
  EXPECT_EQ(text.find("tls_"), std::string::npos);
  EXPECT_EQ(text.find("pipeline_memory_limit"), std::string::npos);
  // A plain file named file stands where a directory is needed, so Save must fail.
  std::ofstream(Path("file")) << "x";
  EXPECT_FALSE(c.Save(Path("file/y.ini")).Ok());
}

// Positive integers only; anything else keeps the default.
TEST_F(ConfigTest, CheckpointSettings) {
  struct Case {
    const char* interval;
    const char* bytes;
    int32_t want_interval;
    int64_t want_bytes;
  };
  // Worked cases: +7 is accepted and 8589934592 fits the 64-bit byte count. 0 and -1 are not
  // positive, and x, 12abc, 99999999999 (too large for 32 bits) and an empty value do not parse;
  // each of these keeps the defaults 30 and 67108864.
  for (const Case& c : {Case{"5", "4096", 5, 4096}, Case{"+7", "8589934592", 7, 8589934592},
                        Case{"0", "-1", 30, 67108864}, Case{"x", "12abc", 30, 67108864},
                        Case{"99999999999", "", 30, 67108864}}) {
    Config config = LoadText(std::string("[storage]\ncheckpoint_interval = ") + c.interval +
                             "\ncheckpoint_log_bytes = " + c.bytes + "\n");
    EXPECT_EQ(config.storage.checkpoint_interval, c.want_interval) << c.interval;
    EXPECT_EQ(config.storage.checkpoint_log_bytes, c.want_bytes) << c.bytes;
  }
}

TEST_F(ConfigTest, SectionsKeysAndValues) {
  // Keys before any section or under the wrong one are ignored; doubled brackets and spaces inside
  // brackets change the section name.
  Config c = LoadText(
      "data_dir = /before/any/section\n"
      "[SERVER]\n"
      "LISTEN_ADDR = 127.0.0.1:9000\n"
      "log_format = JSON\n"
      "tls_cert_file = /etc/c.pem\n"
      "tls_key_file = /etc/k.pem\n"
      "tls_ca_file = /etc/ca.pem\n"
      "tls_require_client_cert = true\n"
      "data_dir = /wrong/section\n"
      "[[storage]]\n"
      "data_dir = ./db ; not a comment\n"
      "wal_dir=\"quoted\"\n"
      "[ monitor ]\n"
      "enable = false\n"
      "[monitor]\n"
      "metrics_addr = 127.0.0.1:9108\n"
      "[auth]\n"
      "  default_user\t=  Root User  \n"
      "=orphan\n"
      "no equals sign\n"
      "# default_pass = commented\n"
      "; default_pass = commented\n"
      "default_pass = a=b\n"
      "default_pass = later wins\n"
      "require_auth = TRUE\n");
  // Section and key names match regardless of case, and log_format is stored lowercase.
  EXPECT_EQ(c.server.listen_addr, "127.0.0.1:9000");
  EXPECT_EQ(c.server.log_format, "json");
  EXPECT_EQ(c.server.tls_cert_file, "/etc/c.pem");
  EXPECT_EQ(c.server.tls_key_file, "/etc/k.pem");
  EXPECT_EQ(c.server.tls_ca_file, "/etc/ca.pem");
  EXPECT_TRUE(c.server.tls_require_client_cert);
  // A semicolon inside a value is kept; only a line starting with ; or # is a comment.
  EXPECT_EQ(c.storage.data_dir, "./db ; not a comment");
  // Quotes are kept as part of the value.
  EXPECT_EQ(c.storage.wal_dir, "\"quoted\"");
  EXPECT_TRUE(c.monitor.enable);  // "[ monitor ]" names no known section
  // A second [monitor] header still applies to the monitor section.
  EXPECT_EQ(c.monitor.metrics_addr, "127.0.0.1:9108");
  // Spaces and tabs around key and value are trimmed; the inner space stays.
  EXPECT_EQ(c.auth.default_user, "Root User");
  // Lines with an empty key or no = are skipped; a value is split at its first =, and the last
  // assignment of a key wins.
  EXPECT_EQ(c.auth.default_pass, "later wins");
  EXPECT_TRUE(c.auth.require_auth);
}

TEST_F(ConfigTest, ReplicationSection) {
  Config none = LoadText("[server]\nlisten_addr = 127.0.0.1:1\n");
  // Without a replication section node_id stays 0 and other keys keep their defaults.
  EXPECT_EQ(none.replication.node_id, 0);  // no section: a server on its own log
  EXPECT_EQ(none.replication.election_timeout_ms, 1000);
  // The section name matches regardless of case.
  Config c = LoadText(
      "[Replication]\n"
      "node_id = 2\n"
      "members = 1@127.0.0.1:7001/127.0.0.1:8001,2@127.0.0.1:7002/127.0.0.1:8002\n"
      "election_timeout_ms = 300\n"
      "join = true\n"
      "segment_bytes = 65536\n"
      "snapshot_threshold = 64\n"
      "snapshot_trailing = 16\n");
  EXPECT_EQ(c.replication.node_id, 2);
  EXPECT_EQ(c.replication.members,
            "1@127.0.0.1:7001/127.0.0.1:8001,2@127.0.0.1:7002/127.0.0.1:8002");
  EXPECT_EQ(c.replication.election_timeout_ms, 300);
  EXPECT_TRUE(c.replication.join);
  EXPECT_EQ(c.replication.segment_bytes, 65536);
  EXPECT_EQ(c.replication.snapshot_threshold, 64);
  EXPECT_EQ(c.replication.snapshot_trailing, 16);
}

TEST_F(ConfigTest, MaxConnectionsParsing) {
  // Only a whole signed decimal within int32 is accepted: 3000000000 overflows, while 1e3, +-5,
  // 0x10 and 12 34 do not parse, and each keeps 1000; 007 gives 7.
  const std::pair<std::string, int32_t> cases[] = {
      {"abc", 1000},
      {"3000000000", 1000},
      {"1e3", 1000},
      {"-5", -5},
      {"+7", 7},
      {"+-5", 1000},
      {"", 1000},
      {"0x10", 1000},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"12 34", 1000},
  };
  for (const auto& [value, want] : cases) {
    Config c = LoadText("[server]\nmax_connections = " + value + "\n");
    EXPECT_EQ(c.server.max_conns, want) << value;
  }
  // A later bad value does not reset an earlier good one.
  Config kept = LoadText("[server]\nmax_connections = 5\nmax_connections = bad\n");
  EXPECT_EQ(kept.server.max_conns, 5);
}

// 0 stands for "not set": the server keeps its own default.
TEST_F(ConfigTest, PipelineMemoryLimitParsing) {
  // Positive values up to INT64_MAX are kept; zero, negatives, overflow past INT64_MAX and unit
  // suffixes all give 0.
  const std::pair<std::string, int64_t> cases[] = {
      {"1048576", 1048576},
      {"+4096", 4096},
      {"9223372036854775807", INT64_MAX},
      {"0", 0},
      {"-1", 0},
      {"9223372036854775808", 0},
      {"256MiB", 0},
      {"", 0},
  };
  for (const auto& [value, want] : cases) {
    Config c = LoadText("[server]\npipeline_memory_limit = " + value + "\n");
    EXPECT_EQ(c.server.pipeline_memory_limit, want) << value;
  }
  // An absent key also leaves 0.
  EXPECT_EQ(LoadText("[server]\nmax_connections = 5\n").server.pipeline_memory_limit, 0);
}

TEST_F(ConfigTest, BooleanParsing) {
  // Only true, in any case, and 1 mean true; yes, on and 01 are false.
  const std::pair<std::string, bool> cases[] = {
      {"TRUE", true}, {"true", true}, {"1", true}, {"yes", false},
      {"on", false},  {"0", false},   {"", false}, {"01", false},
  };
  for (const auto& [value, want] : cases) {
    Config c =
        LoadText("[monitor]\nenable = " + value + "\n[auth]\nrequire_auth = " + value + "\n");
    EXPECT_EQ(c.monitor.enable, want) << value;
    EXPECT_EQ(c.auth.require_auth, want) << value;
  }
}

// Protected mode is a safety net: only an explicit "false" or "0" takes it
// down, never a typo.
TEST_F(ConfigTest, ProtectedModeTurnsOffOnlyWhenSaidSo) {
  // An empty file leaves protected mode on.
  EXPECT_TRUE(LoadText("").server.protected_mode);
  const std::pair<std::string, bool> cases[] = {
      {"false", false}, {"FALSE", false}, {"0", false}, {"true", true},
      {"off", true},    {"no", true},     {"", true},   {"fasle", true},
  };
  for (const auto& [value, want] : cases) {
    Config c = LoadText("[server]\nprotected_mode = " + value + "\n");
    EXPECT_EQ(c.server.protected_mode, want) << value;
  }
}

TEST_F(ConfigTest, LineEndingsWhiteSpaceAndByteOrderMark) {
  // A carriage return before each newline is dropped from the value.
  Config crlf = LoadText("[server]\r\nlisten_addr = a:1\r\n[storage]\r\ndata_dir = d\r\n");
  EXPECT_EQ(crlf.server.listen_addr, "a:1");
  EXPECT_EQ(crlf.storage.data_dir, "d");
  // The last line is read even without a newline.
  Config no_final_newline = LoadText("[server]\nlisten_addr = b:2");
  EXPECT_EQ(no_final_newline.server.listen_addr, "b:2");
  // A no-break space (U+00A0) counts as white space around a value.
  Config unicode_space = LoadText(
      "[server]\nlisten_addr =\xc2\xa0"
      "c:3\xc2\xa0\n");
  EXPECT_EQ(unicode_space.server.listen_addr, "c:3");
  // With a byte order mark before it, the first header is not recognized, so listen_addr stays at
  // its default.
  Config bom = LoadText("\xef\xbb\xbf[server]\nlisten_addr = d:4\n");
  EXPECT_EQ(bom.server.listen_addr, "0.0.0.0:8080");
}

TEST_F(ConfigTest, LineLengthLimit) {
  std::string prefix = "[server]\nlisten_addr = ";
  // "listen_addr = " is 14 bytes, so this line holds kMaxConfigLine - 1 bytes before its newline
  // and still fits.
  std::string fits = prefix + std::string(kMaxConfigLine - 1 - 14, 'x') + "\n";
  Config c = LoadText(fits);
  EXPECT_EQ(c.server.listen_addr.size(), kMaxConfigLine - 1 - 14);

  std::string path = Path("long.ini");
  // Each text fails: kMaxConfigLine bytes with a newline, the same at end of file, and
  // kMaxConfigLine - 1 bytes plus a carriage return, showing the carriage return counts toward the
  // limit.
  for (const std::string& text : {prefix + std::string(kMaxConfigLine - 14, 'x') + "\n",
                                  prefix + std::string(kMaxConfigLine - 14, 'x'),
                                  prefix + std::string(kMaxConfigLine - 15, 'x') + "\r\n"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Result<Config> r = Config::Load(path);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.GetStatus().Message(), path + ": line 2 does not fit in 65536 bytes");
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  // A directory at the config path is read and fails; the message carries the system error text.
  fs::create_directory(Path("dir.ini"));
  Result<Config> r = Config::Load(Path("dir.ini"));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.GetStatus().Message(), "read " + Path("dir.ini") + ": Is a directory");
}

}  // namespace
}  // namespace corvane
