/*
 * Loads and saves the INI-style configuration file over built-in defaults. Load creates the file
 * from the defaults when it is absent. Otherwise ParseFile reads it in chunks and cuts it into
 * lines for ParseLine, which tracks the current section and passes key/value pairs to
 * ApplySetting. ApplySetting stores only recognized (section, key) pairs and keeps a field's
 * previous value when a number does not parse. Save writes a fixed subset of the fields back.
 */
#include "corvane/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "corvane/base/text.h"

namespace corvane {
namespace {

Status SystemError(std::string_view op, const std::string& path, int err) {
  return Status::IOError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// "true" in any case, or exactly "1", is true; anything else, "yes" included, is false.
bool ParseBool(std::string_view value) { return AsciiLower(value) == "true" || value == "1"; }

// Decimal, an optional sign, the whole value; false when it does not fit.
bool ParseInt32(std::string_view value, int32_t* out) {
  if (!value.empty() && value[0] == '+') {
    value.remove_prefix(1);
    // from_chars accepts a leading '-' but not '+', so '+' is stripped here; "+5" gives 5, while
    // "+" and "+-5" are refused.
    if (value.empty() || value[0] == '-') return false;  // from_chars would take "+-5"
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // Trailing text or an out-of-range value fails: "12abc" and "99999999999" both return false and
  // leave *out untouched.
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  *out = v;
  return true;
}

// Decimal, an optional sign, the whole value; false when it does not fit.
bool ParseInt64(std::string_view value, int64_t* out) {
  if (!value.empty() && value[0] == '+') {
    value.remove_prefix(1);
    if (value.empty() || value[0] == '-') return false;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  *out = v;
  return true;
}

void ApplySetting(std::string_view section, std::string_view key, std::string_view value,
                  Config* config) {
  if (section == "server") {
    if (key == "listen_addr") config->server.listen_addr = value;
    // A value that does not parse leaves the previous number in place, because the parsers write
    // only on success.
    if (key == "max_connections") ParseInt32(value, &config->server.max_conns);
    if (key == "log_format") config->server.log_format = AsciiLower(value);
    if (key == "tls_cert_file") config->server.tls_cert_file = value;
    if (key == "tls_key_file") config->server.tls_key_file = value;
    if (key == "tls_ca_file") config->server.tls_ca_file = value;
    if (key == "tls_require_client_cert") config->server.tls_require_client_cert = ParseBool(value);
    if (key == "protected_mode") {
      // "FALSE" or "0" turn protected mode off; "no" or an empty value leave it on.
      config->server.protected_mode = !(AsciiLower(value) == "false" || value == "0");
    }
    if (key == "pipeline_memory_limit") {
      int64_t bytes = 0;
      // "0", "-1" or non-numeric text keep the previous limit.
      if (ParseInt64(value, &bytes) && bytes > 0) config->server.pipeline_memory_limit = bytes;
    }
  } else if (section == "storage") {
    if (key == "data_dir") config->storage.data_dir = value;
    if (key == "wal_dir") config->storage.wal_dir = value;
    if (key == "checkpoint_log_bytes") {
      int64_t bytes = 0;
      if (ParseInt64(value, &bytes) && bytes > 0) config->storage.checkpoint_log_bytes = bytes;
    }
    if (key == "checkpoint_interval") {
      int32_t seconds = 0;
      if (ParseInt32(value, &seconds) && seconds > 0) config->storage.checkpoint_interval = seconds;
    }
  } else if (section == "monitor") {
    if (key == "enable") config->monitor.enable = ParseBool(value);
    if (key == "metrics_addr") config->monitor.metrics_addr = value;
  } else if (section == "auth") {
    if (key == "default_user") config->auth.default_user = value;
    if (key == "default_pass") config->auth.default_pass = value;
    if (key == "require_auth") config->auth.require_auth = ParseBool(value);
  } else if (section == "replication") {
    if (key == "node_id") ParseInt32(value, &config->replication.node_id);
    if (key == "members") config->replication.members = value;
    if (key == "election_timeout_ms") ParseInt32(value, &config->replication.election_timeout_ms);
    if (key == "join") config->replication.join = ParseBool(value);
    if (key == "segment_bytes") ParseInt32(value, &config->replication.segment_bytes);
    if (key == "snapshot_threshold") ParseInt32(value, &config->replication.snapshot_threshold);
    if (key == "snapshot_trailing") ParseInt32(value, &config->replication.snapshot_trailing);
  }
}

void ParseLine(std::string_view raw, std::string* section, Config* config) {
  std::string_view line = TrimUnicodeSpace(raw);
  // The test runs on the trimmed line, so "  # note" is a comment too.
  if (line.empty() || line[0] == ';' || line[0] == '#') return;
  if (line.front() == '[' && line.back() == ']') {
    size_t first = line.find_first_not_of("[]");
    size_t last = line.find_last_not_of("[]");
    *section = first == std::string_view::npos ? std::string()
                                               : AsciiLower(line.substr(first, last - first + 1));
    return;
  }
  size_t eq = line.find('=');
  // A line without '=' or with an empty key such as "=x" is ignored; only the first '=' splits, so
  // "k = a=b" sets k to "a=b".
  if (eq == std::string_view::npos || eq == 0) return;
  std::string key = AsciiLower(TrimUnicodeSpace(line.substr(0, eq)));
  ApplySetting(*section, key, TrimUnicodeSpace(line.substr(eq + 1)), config);
}

// Feeds every line of the open file to ParseLine, refusing over-long lines.
Status ParseFile(int fd, const std::string& path, Config* config) {
  std::string section;
  std::string pending;  // the line read so far, without its line break
  size_t line_number = 1;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    std::string_view data(chunk, static_cast<size_t>(n));
    bool at_end = n == 0;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      pending.append(data.substr(0, nl));
      // The check runs before a line break is found, so an over-long line is refused even when it
      // spans chunks or has no break; line_number is 1-based.
      if (pending.size() >= kMaxConfigLine) {
        return Status::InvalidArgument(
            fmt::format("{}: line {} does not fit in {} bytes", path, line_number, kMaxConfigLine));
      }
      if (nl == std::string_view::npos) break;
      // A line split across reads builds up in pending until its '\n' arrives; the '\r' of a CRLF
      // break is removed only then.
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      ParseLine(pending, &section, config);
      pending.clear();
      ++line_number;
      data.remove_prefix(nl + 1);
    }
    if (at_end) {
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      // A last line with no trailing line feed is still parsed.
      if (!pending.empty()) ParseLine(pending, &section, config);
      return Status::OK();
    }
  }
}

// mkdir -p with mode 0755; errors are left for the file creation to report.
void CreateParents(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // For "conf/sub/c.ini" this creates "conf" and then "conf/sub"; for existing directories mkdir
  // fails, and that is ignored.
  if (dir.empty() || dir == ".") return;
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    ::mkdir(prefix.c_str(), 0755);
  }
}

}  // namespace

Result<Config> Config::Load(std::string_view path_arg) {
  std::string path(path_arg.empty() ? kDefaultConfigPath : path_arg);
  Config config = Default();
  struct stat st;
  // Only ENOENT leads to creating the file; any other stat failure falls through to open, which
  // reports it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    CORVANE_RETURN_IF_ERROR(config.Save(path));
    return config;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  Status status = ParseFile(fd, path, &config);
  ::close(fd);
  if (!status.Ok()) return status;
  return config;
}

Status Config::Save(const std::string& path) const {
  CreateParents(path);
  // Mode 0666 is reduced by the process umask; O_TRUNC replaces any earlier content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", path, errno);
  std::string text = fmt::format(
      "; Corvane Configuration File\n"
      "[server]\n"
      "listen_addr = {}\n"
      "max_connections = {}\n"
      "\n"
      "[storage]\n"
      "data_dir = {}\n"
      "wal_dir = {}\n"
      "\n"
      "[monitor]\n"
      "enable = {}\n"
      "\n"
      "[auth]\n"
      "default_user = {}\n"
      "default_pass = {}\n"
      "\n",
      server.listen_addr, server.max_conns, storage.data_dir, storage.wal_dir,
      monitor.enable ? "true" : "false", auth.default_user, auth.default_pass);
  std::string_view rest = text;
  Status status;
  // A partial write advances rest; EINTR retries the same write.
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      status = SystemError("write", path, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // A close failure is reported only when no write error came first.
  if (::close(fd) != 0 && status.Ok()) status = SystemError("close", path, errno);
  return status;
}

}  // namespace corvane
