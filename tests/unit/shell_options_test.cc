/*
 * Checks the shell's command-line parsing, its usage text, and the helpers that build and check
 * server addresses. Options accept one or two dashes and a value joined by "=" or given as the
 * next argument. A later repeat of an option overrides an earlier one, and parsing ends at the
 * first argument that is not an option. Each failure must produce its exact message.
 */
#include <gtest/gtest.h>

#include "corvane/client/server_address.h"
#include "corvane/shell/options.h"

namespace corvane {
namespace {

// The wrapper lets each test pass a braced list directly as the arguments.
Result<ShellOptions> Parse(std::vector<std::string_view> args) { return ParseShellOptions(args); }

TEST(ShellOptionsTest, Defaults) {
  Result<ShellOptions> options = Parse({});
  ASSERT_TRUE(options.Ok());
  // The defaults: an empty host and port 0, which ServerAddress later turns into localhost and
  // 8080.
  EXPECT_EQ(options->config_path, "./config.ini");
  EXPECT_EQ(options->host, "");
  EXPECT_EQ(options->port, 0);
  EXPECT_FALSE(options->help);
}

TEST(ShellOptionsTest, OneOrTwoDashesEqualsOrSeparateValue) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"-port", "9000", "-host", "db1", "-config", "c.ini"},
           {"--port=9000", "--host=db1", "--config=c.ini"},
           {"-port=9000", "--host", "db1", "-config=c.ini"},
           {"-port", "1", "-port", "9000", "-host=db1", "-config", "c.ini"},  // later wins
       }) {
    Result<ShellOptions> options = Parse(args);
    ASSERT_TRUE(options.Ok()) << options.GetStatus().Message();
    EXPECT_EQ(options->port, 9000);
    EXPECT_EQ(options->host, "db1");
    EXPECT_EQ(options->config_path, "c.ini");
  }
  // A separate value is taken as it is, even when it starts with a dash.
  EXPECT_EQ(Parse({"-host", "-x"})->host, "-x");
  // An empty config path is accepted as given, while an empty port is rejected in the Errors test.
  EXPECT_EQ(Parse({"-config="})->config_path, "");
  // A single leading "+" is accepted, but "++1" is an invalid value.
  EXPECT_EQ(Parse({"-port=+7"})->port, 7);
}

TEST(ShellOptionsTest, ParsingStopsAtTheFirstNonOption) {
  // "extra" ends parsing, so the second -port is never read and no error is raised for it.
  EXPECT_EQ(Parse({"-port", "1", "extra", "-port", "2"})->port, 1);
  // Both "--" and "-" end parsing, so the "-bogus" after them is ignored rather than rejected.
  EXPECT_EQ(Parse({"--", "-bogus"})->port, 0);
  EXPECT_EQ(Parse({"-", "-bogus"})->port, 0);
}

TEST(ShellOptionsTest, Help) {
  // "--h" counts as help too, since one or two dashes are treated alike.
  for (std::string_view arg : {"-h", "-help", "--help", "--h"}) {
    Result<ShellOptions> options = Parse({arg});
    ASSERT_TRUE(options.Ok());
    EXPECT_TRUE(options->help) << arg;
  }
  EXPECT_EQ(ShellOptionsUsage(),
            "Usage: corvanecli [options]\n"
            "  -config <path>  config file path (default \"./config.ini\")\n"
            "  -host <host>    server host (overrides config)\n"
            "  -port <port>    server port (overrides config)\n"
            "  -user <name>    authenticate as this user; the password is asked for\n"
            "                  (read without echo on a terminal, else the first input line)\n"
            "  -tls            connect with TLS, checking the server against the system's CAs\n"
            "  -tls-ca <file>  check the server's certificate against this CA (implies -tls)\n"
            "  -tls-cert <file>, -tls-key <file>\n"
            "                  present this client certificate and key (implies -tls)\n"
            "  -tls-insecure   TLS without checking the server's certificate (unsafe)\n"
            "  -h, -help       show this list\n"
            "  -version        print the version\n");
}

TEST(ShellOptionsTest, TlsOptions) {
  Result<ShellOptions> none = Parse({"-port", "1"});
  EXPECT_FALSE(none->tls.enabled);
  // -tls takes no value, so the following "-port" is read as its own option.
  Result<ShellOptions> on = Parse({"-tls", "-port", "1"});
  EXPECT_TRUE(on->tls.enabled);
  EXPECT_FALSE(on->tls.insecure);
  EXPECT_EQ(on->port, 1);
  Result<ShellOptions> files =
      Parse({"-tls-ca", "ca.pem", "--tls-cert=c.pem", "-tls-key", "k.pem", "-user", "ann"});
  ASSERT_TRUE(files.Ok()) << files.GetStatus().Message();
  EXPECT_TRUE(files->tls.enabled);
  EXPECT_EQ(files->tls.ca_file, "ca.pem");
  EXPECT_EQ(files->tls.cert_file, "c.pem");
  EXPECT_EQ(files->tls.key_file, "k.pem");
  EXPECT_EQ(files->user, "ann");
  EXPECT_TRUE(Parse({"-tls-insecure"})->tls.insecure);
  EXPECT_EQ(Parse({"-tls-ca"}).GetStatus().Message(), "option needs a value: -tls-ca");
  // A flag given a value with "=" is reported as an unknown option under its bare name.
  EXPECT_EQ(Parse({"-tls=1"}).GetStatus().Message(), "unknown option: -tls");
}

TEST(ShellOptionsTest, VersionAndWhetherConfigWasGiven) {
  for (std::string_view arg : {"-version", "--version"}) EXPECT_TRUE(Parse({arg})->version);
  EXPECT_FALSE(Parse({"-version=1"}).Ok());
  EXPECT_FALSE(Parse({})->config_given);
  // config_given records that -config appeared, even when its value equals the default.
  EXPECT_TRUE(Parse({"-config", "./config.ini"})->config_given);
}

TEST(ShellOptionsTest, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  // Messages name the option with a single dash however many were typed, and names are
  // case-sensitive, so "--Port=1" becomes "unknown option: -Port". A port too large to fit is an
  // invalid value. Three dashes, or "=" with no name, is bad syntax.
  for (const Case& c : std::vector<Case>{
           {{"-bogus"}, "unknown option: -bogus"},
           {{"--Port=1"}, "unknown option: -Port"},
           {{"-port"}, "option needs a value: -port"},
           {{"-host", "h", "-config"}, "option needs a value: -config"},
           {{"-port", "abc"}, "invalid value \"abc\" for option -port"},
           {{"-port=80x"}, "invalid value \"80x\" for option -port"},
           {{"-port="}, "invalid value \"\" for option -port"},
           {{"-port=++1"}, "invalid value \"++1\" for option -port"},
           {{"-port=99999999999999999999"},
            "invalid value \"99999999999999999999\" for option -port"},
           {{"---port=1"}, "bad option syntax: ---port=1"},
           {{"-=1"}, "bad option syntax: -=1"},
       }) {
    Result<ShellOptions> options = Parse(c.args);
    ASSERT_FALSE(options.Ok()) << c.message;
    EXPECT_EQ(options.GetStatus().Message(), c.message);
  }
}

TEST(ServerAddressTest, FromHostAndPort) {
  // An empty host becomes localhost, port 0 becomes 8080, and an IPv6 host is bracketed exactly
  // once.
  EXPECT_EQ(ServerAddress("", 9000), "localhost:9000");
  EXPECT_EQ(ServerAddress("db1", 0), "db1:8080");
  EXPECT_EQ(ServerAddress("::1", 0), "[::1]:8080");
  EXPECT_EQ(ServerAddress("[::1]", 0), "[::1]:8080");
  // The members of a cluster: each with its own port, or the -port.
  EXPECT_EQ(ServerAddress("db1:8001,db2,,[::1]:8003", 9000), "db1:8001,db2:9000,[::1]:8003");
  EXPECT_TRUE(CheckAddressList("db1:8001,db2:9000,[::1]:8003").Ok());
  // Every member must carry a port, and a trailing comma leaves an empty member, which also fails.
  EXPECT_FALSE(CheckAddressList("db1:8001,db2").Ok());
  EXPECT_FALSE(CheckAddressList("db1:8001,").Ok());
}

TEST(ServerAddressTest, CheckHostPort) {
  // Only the shape is checked: an empty host, an empty port, or empty brackets all pass.
  for (std::string_view good :
       {"0.0.0.0:8080", "localhost:1", "[::1]:80", ":80", "host:", "[]:1"}) {
    EXPECT_TRUE(CheckHostPort(good).Ok()) << good;
  }
  struct Case {
    std::string_view address;
    const char* message;
  };
  // Each message has the form "address <input>: <reason>", with the input repeated even when it is
  // empty.
  for (const Case& c : std::vector<Case>{
           {"localhost", "address localhost: missing port in address"},
           {"", "address : missing port in address"},
           {"::1:80", "address ::1:80: too many colons in address"},
           {"[::1]", "address [::1]: missing port in address"},
           {"[::1]x:80", "address [::1]x:80: missing port in address"},
           {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
           {"[::1:80", "address [::1:80: missing ']' in address"},
           {"a]:80", "address a]:80: unexpected bracket in address"},
           {"a:8]0", "address a:8]0: unexpected bracket in address"},
       }) {
    Status status = CheckHostPort(c.address);
    ASSERT_FALSE(status.Ok()) << c.address;
    EXPECT_EQ(status.Message(), c.message);
  }
}

}  // namespace
}  // namespace corvane
