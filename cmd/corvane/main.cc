// corvane: the database server.
//
// Console lines go to standard output, failures to standard error, both
// through the logger's ConsoleLine (plain, or JSON with [server]
// log_format = json); every other diagnostic goes through Log. The
// interrupt and termination signals are blocked in every thread and taken
// by the main thread with sigwait, so no handler runs in signal context. A
// server that cannot listen wakes the main thread the same way
// (kListenFailedSignal), which stops storage cleanly and exits with
// kListenFailedStatus: a server that serves nothing must not look like one
// that runs. Nor may a server whose data directory another process holds
// (storage/directory_lock.h): it exits with status 1 after recovery fails.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "corvane/base/logger.h"
#include "corvane/base/memory_release.h"
#include "corvane/base/version.h"
#include "corvane/config/config.h"
#include "corvane/replication/members.h"
#include "corvane/server/server.h"
#include "metrics_endpoint.h"
#include "options.h"

namespace {

constexpr int kListenFailedSignal = SIGUSR1;
constexpr int kListenFailedStatus = 1;

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(signal);
  }
}

// A console line on standard output, and a failure on standard error.
void Say(std::string_view text) {
  corvane::ConsoleLine(STDOUT_FILENO, corvane::LogLevel::kInfo, text);
}
void Fail(std::string_view text) {
  corvane::ConsoleLine(STDERR_FILENO, corvane::LogLevel::kError, text);
}

// Ends the process at once with `code`, after flushing the console. Open
// connections end with the process; running no static destructors keeps
// their threads from racing with the teardown of shared state.
[[noreturn]] void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Every connection holds a descriptor: take all the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;

  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine options;
  switch (ParseCommandLine(args, argv[0], &options)) {
    case ParseOutcome::kRun:
      break;
    case ParseOutcome::kHelp:
      return 0;
    case ParseOutcome::kVersion:
      std::printf("corvane version %s\n", kVersion);
      return 0;
    case ParseOutcome::kFailure:
      return 2;
  }

  TuneAllocator();
  RaiseDescriptorLimit();

  // Block the signals before any thread starts, so every thread inherits the
  // mask and only sigwait below receives them.
  // A parent may have set them to be ignored; they must reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kListenFailedSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Read first, so that every console line is already in the chosen format.
  Result<Config> loaded = Config::Load(options.config_path);
  if (loaded.ok() && loaded->Server.LogFormat == "json") SetLogFormat(LogFormat::kJSON);
  Say("CORVANE Server Starting...");
  Say(fmt::format("Version: {}", kVersion));
  Say(fmt::format("Loading config from: {}...", options.config_path));
  if (!loaded.ok()) {
    Fail(fmt::format("Config load failed: {}", loaded.status().message()));
    ExitNow(1);
  }
  const Config& config = *loaded;
  Say(fmt::format("  Server: listen={}, max_conns={}", config.Server.ListenAddr,
                  config.Server.MaxConns));
  Say(fmt::format("  Storage: data_dir={}", config.Storage.DataDir));

  // Lives until the process ends: connection threads may still use it.
  auto* server = new Server(config.Server.ListenAddr, config.Storage.DataDir,
                            config.Auth.DefaultUser, config.Auth.DefaultPass);
  Server::SetMaxConns(config.Server.MaxConns);
  server->SetRequireAuth(config.Auth.RequireAuth);
  server->SetProtectedMode(config.Server.ProtectedMode);
  const ServerConfig& sc = config.Server;
  if (!sc.TLSCertFile.empty() || !sc.TLSKeyFile.empty() || !sc.TLSCAFile.empty() ||
      sc.TLSRequireClientCert) {
    if (sc.TLSCertFile.empty() || sc.TLSKeyFile.empty()) {
      Fail("TLS setup failed: tls_cert_file and tls_key_file are needed together");
      ExitNow(1);
    }
    Result<std::unique_ptr<TlsServer>> tls = TlsServer::Make(
        {sc.TLSCertFile, sc.TLSKeyFile, sc.TLSCAFile, sc.TLSRequireClientCert});
    if (!tls.ok()) {
      Fail(fmt::format("TLS setup failed: {}", tls.status().message()));
      ExitNow(1);
    }
    server->SetTls(std::move(*tls));
    Log("[Server] TLS on: certificate {}{}", sc.TLSCertFile,
        sc.TLSRequireClientCert ? ", client certificates required"
        : sc.TLSCAFile.empty()  ? ""
                                : ", client certificates checked when sent");
  }
  if (config.Auth.RequireAuth && config.Auth.DefaultPass == AuthConfig().DefaultPass) {
    Log("[Server] Warning: require_auth is on but default_pass is still the built-in password; "
        "anyone who read the documentation can log in: set a password of your own under [auth]");
  }
  StorageEngineOptions engine_options;
  engine_options.checkpoint_interval = std::chrono::seconds(config.Storage.CheckpointInterval);
  engine_options.checkpoint_log_bytes = static_cast<uint64_t>(config.Storage.CheckpointLogBytes);
  server->SetEngineOptions(engine_options);
  if (config.Server.PipelineMemoryLimit > 0) {
    server->SetPipelineMemoryLimit(config.Server.PipelineMemoryLimit);
  }

  const ReplicationConfig& replication = config.Replication;
  if (replication.NodeID != 0) {
    Result<std::vector<Member>> members = ParseMembers(replication.Members);
    if (!members.ok()) {
      Fail(fmt::format("Config: [replication] members: {}", members.status().message()));
      ExitNow(1);
    }
    if (replication.NodeID < 0 || FindMember(*members, replication.NodeID) == nullptr) {
      Fail(fmt::format("Config: [replication] node_id {} is not among the members",
                       replication.NodeID));
      ExitNow(1);
    }
    // A member that dies mid-write must not take its peers with it.
    std::signal(SIGPIPE, SIG_IGN);
    ReplicationOptions options;
    options.node_id = static_cast<uint64_t>(replication.NodeID);
    options.members = std::move(*members);
    options.election_timeout_ms =
        static_cast<unsigned>(replication.ElectionTimeoutMs > 0 ? replication.ElectionTimeoutMs : 1000);
    options.segment_bytes = static_cast<size_t>(std::max(replication.SegmentBytes, 0));
    if (replication.SnapshotThreshold > 0) {
      options.snapshot_threshold = static_cast<unsigned>(replication.SnapshotThreshold);
    }
    if (replication.SnapshotTrailing > 0) {
      options.snapshot_trailing = static_cast<unsigned>(replication.SnapshotTrailing);
    }
    options.bootstrap = !replication.Join;
    Say(fmt::format("  Replication: node_id={}, members={}, election_timeout_ms={}{}",
                    replication.NodeID, options.members.size(), options.election_timeout_ms,
                    replication.Join ? ", join" : ""));
    server->SetReplication(std::move(options));
    Say("Joining the replicated cluster...");
    if (Status joined = server->Recover(); !joined.ok()) {
      Fail(fmt::format("Replication failed: {}", joined.message()));
      ExitNow(1);
    }
    Say("Replication started.");
  } else {
    Say("Recovering from WAL...");
    if (Status recovered = server->Recover(); !recovered.ok()) {
      Fail(fmt::format("Recovery failed: {}", recovered.message()));
      // Another server owns the directory: running beside it, even without
      // storage, would answer for data this process does not hold.
      if (recovered.code() == ErrorCode::kDirectoryInUse) ExitNow(1);
      // The data directory is there but could not be read whole: serving
      // part of it, and checkpointing that part, would lose the rest.
      if (server->StorageOpen()) {
        Fail("Refusing to start: repair or restore the data directory first");
        ExitNow(1);
      }
      Say("Starting with empty state...");
    }
    Say("Recovery complete.");
  }

  if (!config.Monitor.MetricsAddr.empty()) {
    // Lives until the process ends, like the server it reports on.
    auto* metrics = new MetricsEndpoint();
    Status listening =
        metrics->Start(config.Monitor.MetricsAddr, [server] { return server->MetricsText(); });
    if (!listening.ok()) {
      Fail(fmt::format("Metrics failed: {}", listening.message()));
      ExitNow(1);
    }
    Log("[Monitor] Metrics at http://{}/metrics", config.Monitor.MetricsAddr);
  }

  static std::atomic<bool> listen_failed{false};
  const pthread_t main_thread = pthread_self();
  std::thread([server, main_thread] {
    if (Status started = server->Start(); !started.ok()) {
      Fail(fmt::format("Server error: {}", started.message()));
      listen_failed.store(true);
      pthread_kill(main_thread, kListenFailedSignal);
    }
  }).detach();

  int signal = 0;
  for (;;) {
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != kListenFailedSignal) break;
    if (listen_failed.load()) break;  // else sent from outside: not ours
  }
  if (signal != kListenFailedSignal) {
    Say(fmt::format("\nReceived signal: {}, shutting down...", SignalName(signal)));
  }

  (void)server->Shutdown();
  Say("CORVANE Server stopped.");
  ExitNow(signal == kListenFailedSignal ? kListenFailedStatus : 0);
}
