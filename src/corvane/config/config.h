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
  std::string ListenAddr = "0.0.0.0:8080";  // listen_addr
  int32_t MaxConns = 1000;                  // max_connections: reported, not enforced
  // log_format: read by Load but never written by Save. "json" writes every
  // console and log line as one JSON object; any other value is the plain
  // format.
  std::string LogFormat = "plain";
  // protected_mode: read by Load but never written by Save. While on and
  // authentication is not enforced, the server serves loopback peers only.
  // Only "false" or "0" turn it off; any other value leaves it on.
  bool ProtectedMode = true;
  // tls_cert_file, tls_key_file, tls_ca_file, tls_require_client_cert: read
  // by Load but never written by Save. With a certificate and its key
  // (PEM) the listener speaks only TLS; with a CA file client certificates
  // are checked, and with tls_require_client_cert = true required.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSCAFile;
  bool TLSRequireClientCert = false;
  // pipeline_memory_limit: read by Load but never written by Save. The
  // bytes one aggregation may hold; 0 (the default, and what a value that
  // is not a positive decimal integer leaves) keeps the server's 256 MiB.
  int64_t PipelineMemoryLimit = 0;
};

struct StorageConfig {
  std::string DataDir = "./data";     // data_dir
  std::string WALDir = "./data/wal";  // wal_dir: read and written, used by nothing
  // checkpoint_log_bytes and checkpoint_interval: read by Load but never
  // written by Save. The periodic checkpoint runs every
  // CheckpointInterval seconds and writes a snapshot once the log has
  // grown by CheckpointLogBytes since the last one. Values that are not
  // positive integers keep the defaults.
  int64_t CheckpointLogBytes = 67108864;
  int32_t CheckpointInterval = 30;
};

struct MonitorConfig {
  bool Enable = true;  // enable: read and written, the monitor always counts
  // metrics_addr: read by Load but never written by Save. "host:port" where
  // the server serves its metrics over HTTP at /metrics; empty: none.
  std::string MetricsAddr;
};

struct AuthConfig {
  std::string DefaultUser = "admin";     // default_user
  std::string DefaultPass = "quill472";  // default_pass
  // require_auth: read by Load but never written by Save. When true the
  // server refuses requests of connections that have not authenticated.
  bool RequireAuth = false;
};

// [replication]: read by Load but never written by Save. Without node_id
// (0) the server runs on its own write-ahead log; with it, as a member of a
// replicated cluster (replication/members.h reads `members`).
struct ReplicationConfig {
  int32_t NodeID = 0;               // node_id
  std::string Members;              // members: id@raft_address/client_address,...
  int32_t ElectionTimeoutMs = 1000; // election_timeout_ms
  // join: start empty and wait to be added by the cluster's addMember,
  // instead of bootstrapping the listed members.
  bool Join = false;
  int32_t SegmentBytes = 0;  // segment_bytes: the Raft log's segment size; 0: the default
  // snapshot_threshold: a Raft snapshot every this many entries;
  // snapshot_trailing: entries the log keeps behind one; 0: the defaults.
  int32_t SnapshotThreshold = 0;
  int32_t SnapshotTrailing = 0;
};

struct Config {
  ServerConfig Server;
  StorageConfig Storage;
  MonitorConfig Monitor;
  AuthConfig Auth;
  ReplicationConfig Replication;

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
