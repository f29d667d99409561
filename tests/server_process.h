// Starts the built veloradb_server on 127.0.0.1 with a free port and speaks
// raw HTTP to it over a socket. Every wait is bounded in count and time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/temp_dir.h"

namespace velora::test_support {

// A port that was free a moment ago (the kernel's choice for port 0).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connected socket to 127.0.0.1:port with a receive time-out, or -1;
// from the loopback address `source` (127.0.0.2 and so on) when it is not
// null, so that the server sees another client address. `receive_buffer`,
// when not 0, is the socket's receive buffer size.
inline int ConnectFrom(int port, const char* source, int timeout_seconds = 10, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (source != nullptr) {
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  struct timeval tv {};
  tv.tv_sec = timeout_seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

inline int Connect(int port, int timeout_seconds = 10) { return ConnectFrom(port, nullptr, timeout_seconds); }

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the server closes (or the receive time-out).
inline std::string ReadAll(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Sends one raw request from `source` (null: 127.0.0.1) and returns the raw
// answer.
inline std::string ExchangeFrom(int port, const char* source, const std::string& request, int timeout_seconds = 10) {
  const int fd = ConnectFrom(port, source, timeout_seconds);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

inline std::string Exchange(int port, const std::string& request) { return ExchangeFrom(port, nullptr, request); }

// `count` control bytes as JSON escapes: a node text that every answer
// showing it sends escaped again, so a small store gives large answers.
inline std::string EscapedControlBytes(int count) {
  std::string text;
  text.reserve(static_cast<size_t>(count) * 6);
  for (int i = 0; i < count; ++i) text += "\\u0001";
  return text;
}

inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}
// A header line's value from an answer, or "" when absent.
inline std::string AnswerHeader(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// A counter of a GET /v1/metrics body, or UINT64_MAX when it is missing.
inline uint64_t MetricField(const std::string& metrics, const std::string& key) {
  const size_t at = metrics.find("\"" + key + "\":");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(metrics.substr(at + key.size() + 3));
}

// Bytes sent to the server at `port` that it has not read yet: those waiting
// in its sockets and those the clients' sockets still hold, from
// /proc/net/tcp (listening sockets aside). Scanned with sscanf: the table
// may hold many thousands of closed connections.
inline uint64_t UnreadBytesAt(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  uint64_t unread = 0;
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long long sending = 0, receiving = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %llx:%llx", &local, &remote, &state, &sending,
                    &receiving) != 5 ||
        state == 0x0A) {
      continue;
    }
    if (static_cast<int>(local) == port) unread += receiving;
    if (static_cast<int>(remote) == port) unread += sending;
  }
  return unread;
}

// VmRSS of `pid` in KiB, or 0 when it cannot be read.
inline uint64_t ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}


// Resource limits the child sets before it starts the program; 0 leaves a
// limit as it was.
struct ProcessLimits {
  rlim_t open_files = 0;       // RLIMIT_NOFILE, soft and hard
  rlim_t open_files_soft = 0;  // a lower soft RLIMIT_NOFILE under that hard one
  rlim_t address_space = 0;    // RLIMIT_AS, soft and hard
};

// In the child, just before the program starts: standard error is already
// in place. Closes every other descriptor this process inherited, so that
// the program holds only what it opens itself (a test of descriptor limits
// counts on that), and sets the limits.
inline void PrepareChild(const ProcessLimits& limits) {
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  if (limits.open_files != 0) {
    const rlim_t soft = limits.open_files_soft != 0 ? limits.open_files_soft : limits.open_files;
    const struct rlimit limit {soft, limits.open_files};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limits.address_space != 0) {
    const struct rlimit limit {limits.address_space, limits.address_space};
    ::setrlimit(RLIMIT_AS, &limit);
  }
}


struct Exit {
  int code = -1;
  std::string err;
};

// Runs the program to its end with the given arguments (no server expected).
inline Exit RunServerProgram(const std::vector<std::string>& args, const TempDir& dir,
                             const char* api_key_env = nullptr, const ProcessLimits& limits = {}) {
  const std::filesystem::path err = dir / "run.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    if (api_key_env) ::setenv("VELORADB_API_KEY", api_key_env, 1);
    else ::unsetenv("VELORADB_API_KEY");
    PrepareChild(limits);
    std::vector<char*> argv;
    std::string program = VELORADB_SERVER_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // A program that runs instead of ending is stopped after a minute: the
  // caller sees it as exit code -1.
  int status = 0;
  for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i == 5999) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, ReadFile(err)};
    }
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(err)};
}

// The options of a test's server, with `--connection-loops N` added when the
// environment variable VELORADB_TEST_CONNECTION_LOOPS holds N and the test
// chose no count of its own: so the server tests run once more with one loop,
// or with many on a machine whose default is one.
inline std::vector<std::string> WithTestConnectionLoops(std::vector<std::string> options) {
  const char* loops = std::getenv("VELORADB_TEST_CONNECTION_LOOPS");
  if (loops == nullptr || *loops == '\0') return options;
  for (const std::string& option : options) {
    if (option == "--connection-loops") return options;
  }
  options.insert(options.end(), {"--connection-loops", loops});
  return options;
}

// The server running for one test; stopped with SIGTERM at the end.
class ServerProcess {
 public:
  // `open_files`, when not 0, caps the program's descriptors (RLIMIT_NOFILE).
  // `dimension` is the vector width the database in <dir>/db was made with.
  ServerProcess(const TempDir& dir, std::vector<std::string> options, const char* api_key_env = nullptr,
                rlim_t open_files = 0, uint32_t dimension = 8)
      : ServerProcess(dir, std::move(options), ProcessLimits{open_files, 0, 0}, api_key_env, dimension) {}
  ServerProcess(const TempDir& dir, std::vector<std::string> options, ProcessLimits limits,
                const char* api_key_env = nullptr, uint32_t dimension = 8)
      : err_(dir / ("server-" + std::to_string(counter_++) + ".err")), limits_(limits) {
    // A free port can be taken between the probe and the bind; try again.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> args = {(dir / "db").string(), std::to_string(dimension), std::to_string(port_)};
      const std::vector<std::string> chosen = WithTestConnectionLoops(options);
      args.insert(args.end(), chosen.begin(), chosen.end());
      Start(args, api_key_env);
      if (WaitReady()) break;
      Stop();
      pid_ = -1;
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) Stop();
  }

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // SIGTERM and the exit code; the log stays readable afterwards.
  int Stop() {
    if (pid_ <= 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  // SIGKILL: the process ends at once, nothing of its shutdown runs.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A signal, without waiting for the end (see Stop and Kill for that).
  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  std::string Log() const { return ReadFile(err_); }

 private:
  void Start(const std::vector<std::string>& args, const char* api_key_env) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      if (api_key_env) ::setenv("VELORADB_API_KEY", api_key_env, 1);
      else ::unsetenv("VELORADB_API_KEY");
      PrepareChild(limits_);
      std::string program = VELORADB_SERVER_PATH;
      std::vector<std::string> copy = args;
      std::vector<char*> argv = {program.data()};
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Waits (at most ~10 s) for the log's server_started line and a health
  // answer; false when the program ended first.
  bool WaitReady() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Log().find("\"server_started\"") != std::string::npos) {
        const std::string answer = Exchange(port_, "GET /v1/health HTTP/1.1\r\n\r\n");
        if (answer.rfind("HTTP/1.1 200", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static inline int counter_ = 0;
  std::filesystem::path err_;
  ProcessLimits limits_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exit_code_ = -1;
};

}  // namespace velora::test_support
