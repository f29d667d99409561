// Requests to a real veloradb_server in the form the route tests want: one
// call per request, the status code and the body apart. The process itself
// is the shared ServerProcess (database in <dir>/db, dimension 8), started
// here with rate limiting off so that long request tables are not throttled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora::test_support {

inline constexpr uint32_t kServerDimension = 8;

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

class ServerInstance {
 public:
  bool Start(const TempDir& dir, std::vector<std::string> options = {}, uint32_t dimension = kServerDimension) {
    options.insert(options.begin(), {"--rate-limit-rps", "0"});
    process_ = std::make_unique<ServerProcess>(dir, options, nullptr, 0, dimension);
    return process_->running();
  }
  // SIGTERM and the exit code; -1 when not started.
  int Stop() { return process_ ? process_->Stop() : -1; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  HttpReply Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& headers = {}) const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const std::string& h : headers) request += h + "\r\n";
    request += "\r\n" + body;
    const std::string answer = Exchange(process_->port(), request);
    HttpReply reply;
    const std::string status_line = StatusLine(answer);
    if (status_line.compare(0, 9, "HTTP/1.1 ") == 0 && status_line.size() >= 12) {
      reply.status = std::stoi(status_line.substr(9, 3));
    }
    reply.body = Body(answer);
    return reply;
  }
  HttpReply Post(const std::string& target, const std::string& body,
                 const std::vector<std::string>& headers = {}) const {
    return Request("POST", target, body, headers);
  }
  HttpReply Get(const std::string& target) const { return Request("GET", target); }

 private:
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace velora::test_support
