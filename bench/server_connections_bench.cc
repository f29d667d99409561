// GET /v1/health beside 2,000 idle connections and 16 clients that send one
// header byte per second: 20 sequential requests, each on its own
// connection, must all be answered quickly (target: p99 below 100 ms), and
// the idle connections may cost the server little memory (target: resident
// set growth of at most 64 MB). Reported as counters:
//   answered (of 20), p50_ms, p99_ms (nearest rank: the slowest of 20),
//   rss_growth_mb (after the idle connections are open, against before).
// The server runs on 127.0.0.1 with rate limiting off and room for 8192
// descriptors; this process raises its own limit for the client side.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef VELORADB_SERVER_PATH
#include "tests/server_process.h"
#include "tests/temp_dir.h"
#endif

namespace velora {
namespace {

#ifdef VELORADB_SERVER_PATH
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 2000;
constexpr int kDripping = 16;
constexpr int kRequests = 20;
constexpr rlim_t kDescriptors = 8192;

// Resident set of a process in kB, from /proc; 0 when unreadable.
uint64_t ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

bool RaiseDescriptorLimit(rlim_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

void BM_HealthBesideIdleAndSlowClients(benchmark::State& state) {
  if (!RaiseDescriptorLimit(kIdle + kDripping + 256)) {
    return state.SkipWithError("cannot raise this process's descriptor limit");
  }
  test_support::TempDir dir;
  test_support::ServerProcess server(dir, {"--rate-limit-rps", "0", "--socket-timeout-seconds", "30"}, nullptr,
                                     kDescriptors);
  if (!server.running()) return state.SkipWithError("server did not start");
  const int port = server.port();
  const uint64_t rss_before = ResidentKb(server.pid());

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = test_support::Connect(port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    std::vector<int> slow;
    for (int i = 0; i < kDripping; ++i) {
      const int fd = test_support::Connect(port);
      if (fd < 0) continue;
      test_support::SendAll(fd, "GET /v1/health HTTP/1.1\r\nX-Slow: ");
      slow.push_back(fd);
    }
    while (dripping.load()) {
      for (int fd : slow) test_support::SendAll(fd, "a");
      for (int i = 0; i < 10 && dripping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : slow) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // all accepted, a byte or two dripped
  const uint64_t rss_idle = ResidentKb(server.pid());

  std::vector<double> ms;
  int answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const Clock::time_point start = Clock::now();
      const std::string answer = test_support::Exchange(port, "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (answer.rfind("HTTP/1.1 200", 0) == 0) ++answered;
    }
  }
  dripping.store(false);
  drip.join();
  for (int fd : idle) ::close(fd);
  server.Stop();

  std::sort(ms.begin(), ms.end());
  const auto rank = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size() + 0.999) - 1)]; };
  state.counters["idle_open"] = static_cast<double>(idle.size());
  state.counters["answered"] = answered;
  state.counters["requests"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = rank(0.50);
  state.counters["p99_ms"] = rank(0.99);
  state.counters["rss_growth_mb"] = (static_cast<double>(rss_idle) - static_cast<double>(rss_before)) / 1024.0;
}
BENCHMARK(BM_HealthBesideIdleAndSlowClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace velora
