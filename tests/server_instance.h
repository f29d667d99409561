// A real veloradb_server for end-to-end tests: started on 127.0.0.1 with a
// database directory and its options, spoken to with raw HTTP over a socket,
// and stopped with SIGTERM (a clean shutdown, like an operator's).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velora::test_support {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

class ServerInstance {
 public:
  ServerInstance() = default;
  ~ServerInstance() { Stop(); }
  ServerInstance(const ServerInstance&) = delete;
  ServerInstance& operator=(const ServerInstance&) = delete;

  // Starts the program on a free loopback port and waits (bounded) until it
  // answers /v1/health. Rate limiting is off unless `extra` sets it.
  bool Start(const std::filesystem::path& dir, uint32_t dimension, std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> args = {VELORADB_SERVER_PATH, dir.string(), std::to_string(dimension),
                                       std::to_string(port_), "--rate-limit-rps", "0", "--workers", "4"};
      args.insert(args.end(), extra.begin(), extra.end());
      pid_ = ::fork();
      if (pid_ == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The access log would only clutter the test output.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      for (int poll = 0; poll < 500; ++poll) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // exited: the port may have been taken meanwhile
        }
        if (Request("GET", "/v1/health").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Stop();
    }
    return false;
  }

  // SIGTERM and wait; returns the exit status (-1 when not running).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  HttpReply Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& headers = {}) const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const std::string& h : headers) request += h + "\r\n";
    request += "\r\n" + body;
    return Exchange(request);
  }

  HttpReply Post(const std::string& target, const std::string& body,
                 const std::vector<std::string>& headers = {}) const {
    return Request("POST", target, body, headers);
  }
  HttpReply Get(const std::string& target) const { return Request("GET", target); }

  uint16_t port() const { return port_; }

 private:
  static uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  HttpReply Exchange(const std::string& request) const {
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return reply;
    }
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string received;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = received.find("\r\n\r\n");
    if (received.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
    reply.status = std::stoi(received.substr(9, 3));
    reply.headers = received.substr(0, end + 4);
    reply.body = received.substr(end + 4);
    return reply;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace velora::test_support
