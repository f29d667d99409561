// The connection loop: a thread that accepts connections and does all the
// waiting on its clients, so that no worker ever waits for one. Several loops
// run side by side (connection_loop_group.h), each with its own connections
// and deadlines, all taking connections from the one listener. It accepts only
// while the server's connection cap leaves room, so descriptors stay for the
// database. It reads each request without blocking (epoll) until it is
// complete or can be answered from its header block alone, under a deadline
// of the socket time-out from the accept, growing the request's buffer only
// within the server's request memory budget; only then does the request
// enter the worker pool's bounded queue. A header block is judged as soon
// as it is complete: a request refused from it alone is answered at once,
// and a client that waits for "100 Continue" gets it once its header block
// is judged servable. A full queue, an exhausted budget and a request whose
// time ran out are answered here too, counted and logged like any answer. Workers hand every connection back with
// what of the answer did not fit the socket at once; the loop writes it and
// closes in order under a deadline of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/file_descriptor.h"
#include "server/request_pipeline.h"
#include "server/worker_pool.h"

namespace velora::server {

class ConnectionLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the epoll instance and the wake-up descriptor; throws
  // std::system_error when the system refuses them.
  explicit ConnectionLoop(ServerContext& context);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Accepts on `listen_fd` and reads requests until `stop` is set, halt() is
  // called or the listener is gone. Connections whose request is still being
  // read are then closed without an answer; answers being written stay for
  // finish().
  void run(int listen_fd, BoundedWorkerPool& pool, const std::atomic<int>& stop);
  // After run(): writes out every answer handed back, each within its
  // deadline, and closes those connections, until `pool_drained` is set (no
  // worker hands back any more; wake() the loop after setting it) and none
  // is left.
  void finish(const std::atomic<bool>& pool_drained);
  // From any thread: the loop looks at its stop conditions now instead of
  // at its next event.
  void wake();
  // From any thread: run() ends as if the stop flag were set.
  void halt();

  // From any thread: the loop takes over `socket` with its `slot` under the
  // connection cap, writes what of `answer` is past `written` (the answer
  // holds `memory` of the request memory budget until then), ends its side
  // and reads what the client still sends for a moment before closing, so
  // that unread bytes do not turn the close into a reset. An empty `answer`
  // says that the whole answer is out and the caller has ended the sending
  // side already. `registered`: the socket is still registered with this
  // loop (ConnectionTask::registered).
  void finish_answer(FileDescriptor socket, AllowanceShare slot, MemoryShare memory, std::string answer,
                     size_t written, bool registered);

 private:
  enum class Phase { reading, writing, draining };
  // Keyed in connections_ by its descriptor's number; removing it from there
  // closes the socket.
  struct Connection {
    FileDescriptor socket;
    AllowanceShare slot;
    Phase phase = Phase::reading;
    uint32_t events = 0;  // what epoll watches for; 0 = not registered
    bool watch_spent = false;  // a one-shot watch has fired since it was armed
    Clock::time_point deadline;
    Clock::time_point accepted_at;
    std::string client_ip;
    RequestReader request{0};
    bool header_seen = false;  // its header block is complete and was looked at
    // What `request`, or later `answer`, holds of the memory budget.
    MemoryShare memory;
    std::string answer;  // being written, from `written` on
    size_t written = 0;
    size_t drained = 0;
  };
  struct Handback {
    FileDescriptor socket;
    AllowanceShare slot;
    MemoryShare memory;
    std::string answer;
    size_t written = 0;
    // The worker registered the socket for its client's end (one shot).
    bool watched = false;
    bool registered = false;  // as finish_answer's argument
    Clock::time_point handed_back_at;
  };

  void dispatch(int fd);
  void accept_ready();
  // One JSON line per failure, at most one a second.
  void log_accept_failure(int error);
  void start_reading(FileDescriptor socket, AllowanceShare slot, std::string client_ip);
  // Reads what has arrived; true when the connection left the reading phase.
  bool read_ready(int fd, Connection& c);
  // The header block is complete and the body is still to come: a request
  // refused from its header block alone is answered now, without its body;
  // a client that waits for "100 Continue" gets it when the header block
  // will be served. True when the connection left the reading phase.
  bool answer_header_block(int fd, Connection& c);
  // Makes room in the request's buffer for `incoming` more bytes within the
  // memory budget and the client's share of it (the first read may draw on
  // the reserve); false when there is none.
  bool make_room(Connection& c, size_t incoming);
  // Behind a trusted proxy, a request whose header block is complete holds
  // its memory in the name of its client key from then on (the peer held it
  // while the header block was read); false when that client's share, and
  // for a probe that came whole in its first read the reserve, has no room.
  bool charge_client(Connection& c, bool whole_in_first_read);
  // A request that holds reserve bytes and goes on to a body moves them into
  // the budget; false when the budget or the client's share has no room.
  bool settle_reserve(Connection& c, bool finished);
  void end_reading(int fd, Connection& c);
  // Takes a connection whose reading has ended out of the loop's care.
  ConnectionTask take_task(int fd, Connection& c);
  // Answers 503 server_overloaded on a connection whose request is refused
  // before it reaches the queue.
  void refuse_overloaded(int fd, Connection& c);
  // After a failure (out of memory, most likely) while serving `fd`: that
  // connection ends, answered 503 when its request was still being read and
  // the answer can be written; the loop and every other connection go on.
  void give_up(int fd) noexcept;
  void take_handbacks();
  void start_finishing(int fd, Connection& c, std::string answer, size_t written);
  void write_ready(int fd, Connection& c);
  // The answer is out and the sending side shut: what the client still
  // sends is read and dropped until it closes, for a bounded time.
  void start_draining(int fd, Connection& c);
  void drain_ready(int fd, Connection& c);
  void expire(Clock::time_point now);
  void set_deadline(int fd, Connection& c, Clock::time_point deadline);
  void watch(int fd, Connection& c, uint32_t events);
  void watch_listener(bool on);
  void close_connection(int fd, Connection& c);
  // A connection closed without an answer counts as one that entered and
  // left the handler, and uses up a request number.
  void count_unanswered();
  // Waits for events until the next deadline and handles them.
  void turn();

  ServerContext& context_;
  const std::chrono::seconds timeout_;
  // Answers on this thread what the loop answers itself: a request whose
  // time ran out, one refused from its header block alone, one that cannot
  // be taken in.
  const ConnectionHandler answers_;
  FileDescriptor epoll_fd_;
  FileDescriptor wake_fd_;
  int listen_fd_ = -1;
  bool listening_ = false;
  Clock::time_point listen_again_at_{};
  Clock::time_point accept_log_again_at_{};
  BoundedWorkerPool* pool_ = nullptr;  // set while run() accepts
  const std::atomic<int>* stop_ = nullptr;
  std::atomic<bool> halted_{false};
  std::unordered_map<int, Connection> connections_;
  // Every connection's deadline, earliest first.
  std::set<std::pair<Clock::time_point, int>> deadlines_;

  std::mutex handback_mutex_;
  std::vector<Handback> handbacks_;
  std::atomic<bool> handbacks_waiting_{false};  // handbacks_ is not empty
  std::vector<Handback> taken_;  // the loop's side of handbacks_
  // Sockets whose one-shot watch fired before their hand-back came.
  std::vector<int> unclaimed_;
};

}  // namespace velora::server
