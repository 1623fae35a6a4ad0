// Config: the settings both programs read from one INI-style file.
//
// File format: lines end at a line feed (a carriage return before it is
// dropped); white space around lines, keys and values is trimmed; lines
// starting with ";" or "#" are comments; "[name]" opens a section (every
// leading "[" and trailing "]" is stripped, the name is lower-cased);
// "key = value" sets a key of the current section (the key is lower-cased,
// the value kept as written: no quotes removed, no inline comments). Keys
// outside the known (section, key) pairs are ignored. A line longer than
// 65,535 bytes (65,536 with its line break) is an error.
//
// Load and Save run at program start, before other threads exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

inline constexpr std::string_view kDefaultConfigPath = "./config.ini";
inline constexpr size_t kMaxConfigLine = 65536;  // bytes, line break included

struct ServerConfig {
  std::string listen_addr = "0.0.0.0:8080";  // listen_addr
  int32_t max_conns = 1000;                  // max_connections: reported, not enforced
  // log_format: read by Load but never written by Save. "json" writes every
  // console and log line as one JSON object; any other value is the plain
  // format.
  std::string log_format = "plain";
  // protected_mode: read by Load but never written by Save. While on and
  // authentication is not enforced, the server serves loopback peers only.
  // Only "false" or "0" turn it off; any other value leaves it on.
  bool protected_mode = true;
  // tls_cert_file, tls_key_file, tls_ca_file, tls_require_client_cert: read
  // by Load but never written by Save. With a certificate and its key
  // (PEM) the listener speaks only TLS; with a CA file client certificates
  // are checked, and with tls_require_client_cert = true required.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
  bool tls_require_client_cert = false;
  // pipeline_memory_limit: read by Load but never written by Save. The
  // bytes one aggregation may hold; 0 (the default, and what a value that
  // is not a positive decimal integer leaves) keeps the server's 256 MiB.
  int64_t pipeline_memory_limit = 0;
};

struct StorageConfig {
  std::string data_dir = "./data";     // data_dir
  std::string wal_dir = "./data/wal";  // wal_dir: read and written, used by nothing
  // checkpoint_log_bytes and checkpoint_interval: read by Load but never
  // written by Save. The periodic checkpoint runs every
  // CheckpointInterval seconds and writes a snapshot once the log has
  // grown by CheckpointLogBytes since the last one. Values that are not
  // positive integers keep the defaults.
  int64_t checkpoint_log_bytes = 67108864;
  int32_t checkpoint_interval = 30;
};

struct MonitorConfig {
  bool enable = true;  // enable: read and written, the monitor always counts
  // metrics_addr: read by Load but never written by Save. "host:port" where
  // the server serves its metrics over HTTP at /metrics; empty: none.
  std::string metrics_addr;
};

struct AuthConfig {
  std::string default_user = "admin";     // default_user
  std::string default_pass = "quill472";  // default_pass
  // require_auth: read by Load but never written by Save. When true the
  // server refuses requests of connections that have not authenticated.
  bool require_auth = false;
};

// [replication]: read by Load but never written by Save. Without node_id
// (0) the server runs on its own write-ahead log; with it, as a member of a
// replicated cluster (replication/members.h reads `members`).
struct ReplicationConfig {
  int32_t node_id = 0;                 // node_id
  std::string members;                 // members: id@raft_address/client_address,...
  int32_t election_timeout_ms = 1000;  // election_timeout_ms
  // join: start empty and wait to be added by the cluster's addMember,
  // instead of bootstrapping the listed members.
  bool join = false;
  int32_t segment_bytes = 0;  // segment_bytes: the Raft log's segment size; 0: the default
  // snapshot_threshold: a Raft snapshot every this many entries;
  // snapshot_trailing: entries the log keeps behind one; 0: the defaults.
  int32_t snapshot_threshold = 0;
  int32_t snapshot_trailing = 0;
};

struct Config {
  ServerConfig server;
  StorageConfig storage;
  MonitorConfig monitor;
  AuthConfig auth;
  ReplicationConfig replication;

  // The defaults (getDefault).
  static Config Default() { return Config(); }

  // Reads the file at `path` ("" means kDefaultConfigPath) over the
  // defaults. A missing file is created holding the defaults (Save) and the
  // defaults are returned. Errors opening or reading an existing file, or
  // creating a missing one, are returned with the system's message.
  static Result<Config> Load(std::string_view path);

  // Writes the sixteen-line file, creating missing parent directories
  // (failures there are ignored). Only a failure to create the file is an
  // error; write errors are ignored.
  Status Save(const std::string& path) const;
};

}  // namespace corvane
