/*
 * Runs the server binary as a child process in its own temporary directory and watches it through
 * the files its output goes to. The constructor fixes the directory, the listen host and possibly
 * the port, then writes config.ini. Launch forks and execs with output appended to files there.
 * Start adds a wait on the log for the listening line, then LearnPort reads the chosen port back.
 * Stop, WaitExit and Kill all reap the child and clear pid_, which Running() and the destructor
 * rely on.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-e2e-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the returned pattern is the created
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

std::string BinDir() {
  const char* dir = std::getenv("CORVANE_E2E_BIN_DIR");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : CORVANE_BIN_DIR;
}

int64_t ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    // atoll skips the spaces after the colon. "VmRSS:   1234 kB" gives 1234, scaled to 1263616
    // bytes, while "Threads:  9" stays 9.
    const int64_t value = std::atoll(line.c_str() + prefix.size());
    return line.ends_with(" kB") ? value * 1024 : value;
  }
  return 0;
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // The kernel reads "5" written to clear_refs as a request to reset the peak RSS. The flush makes
  // a refused write show in good().
  out << "5";
  out.flush();
  return out.good();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. Closing the
  // socket frees the port again, so another process can still take it before the server binds.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(ServerOptions options, ServerPlace place)
    : dir_(MakeTempDir()),
      command_prefix_(std::move(place.command_prefix)),
      listen_host_(std::move(place.listen_host)),
      port_(options.port_before_start || !options.write_config ? FreePort() : 0) {
  if (!options.write_config) return;
  std::ofstream config(ConfigPath());
  // LearnPort looks for this exact "listen_addr = HOST:0" line, so the format here and the one
  // there must change together.
  config << "[server]\nlisten_addr = " << listen_host_ << ":" << port_
         << "\nmax_connections = 1000\n"
         << "[storage]\ndata_dir = " << DataDir() << "\n"
         << options.extra_config;
}

ServerProcess::~ServerProcess() {
  if (Running()) Kill();
  if (std::getenv("CORVANE_E2E_KEEP") != nullptr) return;  // for post-mortems
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ServerProcess::Launch(const std::vector<std::string>& args) {
  std::string program = BinDir() + "/corvane";
  std::string out_path = dir_ + "/stdout.txt";
  std::string err_path = dir_ + "/stderr.txt";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // O_APPEND keeps the output of earlier runs in the same directory, which is why Start
    // remembers the log size before launching.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // Exit code 127 marks a child that could not set up its files or working directory; WaitExit
    // and Stop return it.
    if (out < 0 || err < 0 || in < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The command prefix comes first. When one is set, execvp runs its first word and the server
    // path becomes just an argument to it.
    std::vector<std::string> copy = command_prefix_;
    copy.push_back(program);
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
}

void ServerProcess::Start() {
  // Searching only the log written after this offset keeps a restart from matching the listening
  // line of an earlier run.
  size_t from = Log().size();
  Launch({"-config", ConfigPath()});
  if (!WaitForLog("[Server] Listening on", from)) {
    ADD_FAILURE() << "server did not start; stderr:\n" << Log() << "\nstdout:\n" << Stdout();
    // ADD_FAILURE records the failure along with the output; the throw stops the caller from using
    // a server that is not there.
    throw std::runtime_error("server did not start");
  }
  if (port_ == 0) LearnPort(from);
}

void ServerProcess::LearnPort(size_t from) {
  // "[Server] Listening on HOST:PORT (max connections: N)", maybe inside a
  // JSON log record: the port is the digits after the last colon.
  const std::string log = Log();
  const size_t line = log.find("[Server] Listening on ", from);
  const size_t end = line == std::string::npos ? line : log.find(" (", line);
  const size_t colon = end == std::string::npos ? end : log.rfind(':', end);
  const int port = colon == std::string::npos || colon < line
                       ? 0
                       : std::atoi(log.substr(colon + 1, end - colon - 1).c_str());
  if (port <= 0 || port > 65535) {
    ADD_FAILURE() << "no port in the listening line; stderr:\n" << log;
    throw std::runtime_error("no port in the listening line");
  }
  port_ = static_cast<uint16_t>(port);
  std::string config = ReadFile(ConfigPath());
  const std::string asked = "listen_addr = " + listen_host_ + ":0\n";
  // Only a config still holding port 0 is rewritten; a config written by the test is left as it
  // is.
  if (size_t at = config.find(asked); at != std::string::npos) {
    config.replace(at, asked.size(),
                   "listen_addr = " + listen_host_ + ":" + std::to_string(port_) + "\n");
    std::ofstream(ConfigPath(), std::ios::trunc) << config;
  }
}

uint16_t ServerProcess::Port() const {
  // ADD_FAILURE does not stop the test, so the caller still gets 0.
  if (port_ == 0) ADD_FAILURE() << "port() before the server listened: Start it first";
  return port_;
}

bool ServerProcess::WaitForLog(std::string_view text, size_t from,
                               std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::string log = Log();
    // The whole file is read again on every poll. One last check runs after the deadline passes
    // before giving up.
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Clearing pid_ after reaping makes Running() false, and later Stop or Kill calls return at
      // once.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > deadline) {
      // A process that outlives the timeout is killed and reaped, so it is not left running.
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return WaitExit(std::chrono::seconds(20));
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::Log() const { return ReadFile(dir_ + "/stderr.txt"); }

}  // namespace corvane::e2e
