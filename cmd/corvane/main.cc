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
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
  if (loaded.Ok() && loaded->server.log_format == "json") SetLogFormat(LogFormat::kJSON);
  Say("CORVANE Server Starting...");
  Say(fmt::format("Version: {}", kVersion));
  Say(fmt::format("Loading config from: {}...", options.config_path));
  if (!loaded.Ok()) {
    Fail(fmt::format("Config load failed: {}", loaded.GetStatus().Message()));
    ExitNow(1);
  }
  const Config& config = *loaded;
  Say(fmt::format("  Server: listen={}, max_conns={}", config.server.listen_addr,
                  config.server.max_conns));
  Say(fmt::format("  Storage: data_dir={}", config.storage.data_dir));

  // Lives until the process ends: connection threads may still use it.
  auto* server = new Server(config.server.listen_addr, config.storage.data_dir,
                            config.auth.default_user, config.auth.default_pass);
  Server::SetMaxConns(config.server.max_conns);
  server->SetRequireAuth(config.auth.require_auth);
  server->SetProtectedMode(config.server.protected_mode);
  const ServerConfig& sc = config.server;
  if (!sc.tls_cert_file.empty() || !sc.tls_key_file.empty() || !sc.tls_ca_file.empty() ||
      sc.tls_require_client_cert) {
    if (sc.tls_cert_file.empty() || sc.tls_key_file.empty()) {
      Fail("TLS setup failed: tls_cert_file and tls_key_file are needed together");
      ExitNow(1);
    }
    Result<std::unique_ptr<TlsServer>> tls = TlsServer::Make(
        {sc.tls_cert_file, sc.tls_key_file, sc.tls_ca_file, sc.tls_require_client_cert});
    if (!tls.Ok()) {
      Fail(fmt::format("TLS setup failed: {}", tls.GetStatus().Message()));
      ExitNow(1);
    }
    server->SetTls(std::move(*tls));
    Log("[Server] TLS on: certificate {}{}", sc.tls_cert_file,
        sc.tls_require_client_cert ? ", client certificates required"
        : sc.tls_ca_file.empty()   ? ""
                                   : ", client certificates checked when sent");
  }
  if (config.auth.require_auth && config.auth.default_pass == AuthConfig().default_pass) {
    Log("[Server] Warning: require_auth is on but default_pass is still the built-in password; "
        "anyone who read the documentation can log in: set a password of your own under [auth]");
  }
  StorageEngineOptions engine_options;
  engine_options.checkpoint_interval = std::chrono::seconds(config.storage.checkpoint_interval);
  engine_options.checkpoint_log_bytes = static_cast<uint64_t>(config.storage.checkpoint_log_bytes);
  server->SetEngineOptions(engine_options);
  if (config.server.pipeline_memory_limit > 0) {
    server->SetPipelineMemoryLimit(config.server.pipeline_memory_limit);
  }

  const ReplicationConfig& replication = config.replication;
  if (replication.node_id != 0) {
    Result<std::vector<Member>> members = ParseMembers(replication.members);
    if (!members.Ok()) {
      Fail(fmt::format("Config: [replication] members: {}", members.GetStatus().Message()));
      ExitNow(1);
    }
    if (replication.node_id < 0 || FindMember(*members, replication.node_id) == nullptr) {
      Fail(fmt::format("Config: [replication] node_id {} is not among the members",
                       replication.node_id));
      ExitNow(1);
    }
    // A member that dies mid-write must not take its peers with it.
    std::signal(SIGPIPE, SIG_IGN);
    ReplicationOptions options;
    options.node_id = static_cast<uint64_t>(replication.node_id);
    options.members = std::move(*members);
    options.election_timeout_ms = static_cast<unsigned>(
        replication.election_timeout_ms > 0 ? replication.election_timeout_ms : 1000);
    options.segment_bytes = static_cast<size_t>(std::max(replication.segment_bytes, 0));
    if (replication.snapshot_threshold > 0) {
      options.snapshot_threshold = static_cast<unsigned>(replication.snapshot_threshold);
    }
    if (replication.snapshot_trailing > 0) {
      options.snapshot_trailing = static_cast<unsigned>(replication.snapshot_trailing);
    }
    options.bootstrap = !replication.join;
    Say(fmt::format("  Replication: node_id={}, members={}, election_timeout_ms={}{}",
                    replication.node_id, options.members.size(), options.election_timeout_ms,
                    replication.join ? ", join" : ""));
    server->SetReplication(std::move(options));
    Say("Joining the replicated cluster...");
    if (Status joined = server->Recover(); !joined.Ok()) {
      Fail(fmt::format("Replication failed: {}", joined.Message()));
      ExitNow(1);
    }
    Say("Replication started.");
  } else {
    Say("Recovering from WAL...");
    if (Status recovered = server->Recover(); !recovered.Ok()) {
      Fail(fmt::format("Recovery failed: {}", recovered.Message()));
      // Another server owns the directory: running beside it, even without
      // storage, would answer for data this process does not hold.
      if (recovered.Code() == ErrorCode::kDirectoryInUse) ExitNow(1);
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

  if (!config.monitor.metrics_addr.empty()) {
    // Lives until the process ends, like the server it reports on.
    auto* metrics = new MetricsEndpoint();
    Status listening =
        metrics->Start(config.monitor.metrics_addr, [server] { return server->MetricsText(); });
    if (!listening.Ok()) {
      Fail(fmt::format("Metrics failed: {}", listening.Message()));
      ExitNow(1);
    }
    Log("[Monitor] Metrics at http://{}/metrics", config.monitor.metrics_addr);
  }

  static std::atomic<bool> listen_failed{false};
  const pthread_t main_thread = pthread_self();
  std::thread([server, main_thread] {
    if (Status started = server->Start(); !started.Ok()) {
      Fail(fmt::format("Server error: {}", started.Message()));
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
