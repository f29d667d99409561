// The server's runtime pieces: the bounded worker pool that runs one
// connection per task and the atomic counters every request updates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/file_descriptor.h"
#include "server/request_reader.h"
#include "server/shared_allowance.h"

namespace velora::server {
class ConnectionLoop;
}  // namespace velora::server

// The runtime classes have a namespace of their own; the rest of the
// server program (namespace velora::server) uses them by their short names
// through the declarations at the end of this file.
namespace veloradb::server {

// An accepted connection whose request has been read (completely, or as far
// as its header block allows an answer). The task owns the socket: it moves
// from the acceptor to the pool to a worker, and whoever holds it last
// closes the socket by letting it go.
struct ConnectionTask {
  velora::server::FileDescriptor socket;
  std::string client_ip;
  // When the connection was accepted: the request's clock starts here.
  std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  velora::server::RequestReader request{0};
  // The connection's place under the server's connection cap: it goes
  // wherever the socket goes.
  velora::server::AllowanceShare slot;
  // What the request's buffer holds of the server's request memory budget,
  // in the name of the client's address.
  velora::server::MemoryShare memory;
  // The connection loop that read the request and closes the connection in
  // order once the answer is written.
  velora::server::ConnectionLoop* owner = nullptr;
  // The socket is still registered, spent, with the owner's epoll.
  bool registered = false;
};

// The server's counters, all lock-free. Readers read each on its own, so a
// report is not one consistent snapshot.
struct RuntimeMetrics {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> active{0};
  std::atomic<uint64_t> queue_depth{0};
  std::atomic<uint64_t> queue_rejected{0};
  std::atomic<uint64_t> rate_limited{0};
  std::atomic<uint64_t> auth_failures{0};
  std::atomic<uint64_t> request_bytes{0};
  std::atomic<uint64_t> response_bytes{0};
  std::atomic<uint64_t> duration_sum_us{0};
  std::atomic<uint64_t> duration_max_us{0};
  std::atomic<uint64_t> status_2xx{0};
  std::atomic<uint64_t> status_4xx{0};
  std::atomic<uint64_t> status_5xx{0};
  std::atomic<uint64_t> node_inserts{0};
  std::atomic<uint64_t> edge_inserts{0};
  std::atomic<uint64_t> vector_searches{0};
  std::atomic<uint64_t> lattice_searches{0};
  std::atomic<uint64_t> validation_calls{0};
  std::atomic<uint64_t> checkpoint_calls{0};
  std::atomic<uint64_t> backup_calls{0};
  std::atomic<uint64_t> errors{0};
  // Log lines of the connection loop dropped because standard error was not
  // taking them fast enough.
  std::atomic<uint64_t> log_dropped{0};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

// Raises `target` to `value` unless it already holds more; concurrent
// raisers never lower it.
void raise_to(std::atomic<uint64_t>& target, uint64_t value);

using ConnectionHandlerFn = std::function<void(ConnectionTask)>;

// A FIFO queue with a hard capacity and a fixed set of workers. A full or
// stopping pool refuses a task at once instead of blocking the acceptor.
class BoundedWorkerPool {
 public:
  // Starts max(workers, 1) threads; a capacity of 0 is taken as 1. When a
  // thread cannot be started, the ones already running are stopped and
  // joined before the system_error propagates.
  BoundedWorkerPool(uint64_t workers, uint64_t capacity, ConnectionHandlerFn handler,
                    RuntimeMetrics& metrics);
  ~BoundedWorkerPool();
  BoundedWorkerPool(const BoundedWorkerPool&) = delete;
  BoundedWorkerPool& operator=(const BoundedWorkerPool&) = delete;

  // True when queued: the pool has taken `task`, leaving it empty. False when
  // refused (queue full or pool stopping): `task` is untouched, so the caller
  // still holds the socket and can answer on it.
  bool submit(ConnectionTask& task);
  // Stops taking tasks, lets the workers drain the queue, joins them. A
  // second call does nothing.
  void shutdown();

 private:
  void work();

  uint64_t capacity_;
  ConnectionHandlerFn handler_;
  RuntimeMetrics& metrics_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ConnectionTask> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace veloradb::server

namespace velora::server {

using veloradb::server::BoundedWorkerPool;
using veloradb::server::ConnectionHandlerFn;
using veloradb::server::ConnectionTask;
using veloradb::server::raise_to;
using veloradb::server::RuntimeMetrics;

}  // namespace velora::server
