// ServerProcess: runs the real build/bin/corvane for an end-to-end test.
//
// Each instance owns a fresh temporary directory holding a generated
// config.ini and the data directory. Start launches the program with that
// directory as its working directory, standard output and standard error
// going to files there, and returns once the server logged that it listens.
// The generated config asks for port 0, so the server takes a port from the
// system (no other process can take it first); Start reads the port from
// the listening line and writes it into config.ini, so that a restart and
// a shell given the config use the same address. The process can be
// stopped with a signal, killed with SIGKILL and started again on the same
// directory. The destructor kills a process still running and removes the
// directory (kept when the environment variable CORVANE_E2E_KEEP is set).
//
// Every wait is bounded (a few seconds); a server that does not come up or
// does not stop in time fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::e2e {

// The directory of the built programs: CORVANE_E2E_BIN_DIR when set (to run
// the tests against another build), else this build's.
std::string BinDir();

inline constexpr int64_t kMiB = 1 << 20;

// The memory bounds the tests set are for a plain build. Under
// ThreadSanitizer (`make test-tsan`) shadow memory multiplies the server's
// footprint several times over, so the bounds scale with this.
#if defined(__SANITIZE_THREAD__)
inline constexpr int64_t kMemoryBoundScale = 8;
#else
inline constexpr int64_t kMemoryBoundScale = 1;
#endif

// A figure of /proc/<pid>/status ("VmRSS", "VmHWM", "Threads") as a
// number, kB figures in bytes; 0 when absent.
int64_t ProcStatus(pid_t pid, std::string_view key);
// Starts a new "VmHWM" (peak RSS) measurement at the current RSS; false
// when the kernel does not allow it.
bool ResetPeakRss(pid_t pid);

struct ServerOptions {
  // Extra lines appended to the generated config.ini (e.g. "[auth]\n...").
  std::string extra_config;
  // When false, Start does not write config.ini (the test writes its own,
  // naming port()).
  bool write_config = true;
  // When true (or when write_config is false), port() is a free port chosen
  // up front and named in the config, for a test that needs the port before
  // the server listens.
  bool port_before_start = false;
};

// Where the server runs: by default on this machine's loopback address.
struct ServerPlace {
  // The host of the generated listen_addr.
  std::string listen_host = "127.0.0.1";
  // Words put before the program, e.g. {"ip", "netns", "exec", NAME}.
  std::vector<std::string> command_prefix;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {}, ServerPlace place = {});
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Launches the server (with `-config <dir>/config.ini` unless `args` are
  // given) and waits until it listens. Output files are appended to, so a
  // restart keeps the earlier output; Log() returns everything so far.
  void Start();
  // Launches with these arguments and does not wait for the listener.
  void Launch(const std::vector<std::string>& args);
  // Waits until the server has written `text` to standard error after
  // `from` bytes of it; false on timeout.
  bool WaitForLog(std::string_view text, size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends `signal` and waits for the exit; returns the exit status, or -1
  // when the process ended by a signal or did not end in time.
  int Stop(int signal);
  // SIGKILL, then reap.
  void Kill();
  // Waits for the process to end by itself; returns its exit status.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The port the server listens on; known once Start returned (or from
  // the start with port_before_start).
  uint16_t Port() const;
  const std::string& Dir() const { return dir_; }
  std::string DataDir() const { return dir_ + "/data"; }
  std::string ConfigPath() const { return dir_ + "/config.ini"; }

  std::string Stdout() const;
  std::string Log() const;  // standard error

 private:
  // Reads the port from the listening line logged after `from` bytes and
  // puts it in config.ini in place of port 0.
  void LearnPort(size_t from);

  std::string dir_;
  std::vector<std::string> command_prefix_;
  std::string listen_host_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);
// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

}  // namespace corvane::e2e
