// The connection loop: accepting under the connection cap, non-blocking
// reading under a deadline and the memory budget, the answers it gives itself
// (503 for a full queue or budget, 408 for a request whose time ran out, the
// refusal of a header block judged alone), and finishing answers the workers
// handed back. Everything here runs on the loop's own thread except
// finish_answer, wake and halt.
#include "server/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include "server/file_descriptor.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/structured_log.h"

namespace velora::server {
namespace {

// After an error answer the rest of what the client sends is read and
// dropped for at most this long, so closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::milliseconds(250);
constexpr size_t kDrainBytes = 1 << 20;
// A descriptor shortage clears only when connections end: stop accepting
// for a moment instead of spinning on accept().
constexpr auto kDescriptorBackoff = std::chrono::milliseconds(100);
constexpr auto kShortBackoff = std::chrono::milliseconds(10);
// A failing accept is logged at most this often: a descriptor shortage can
// last, and each back-off ends in another failure.
constexpr auto kAcceptLogPeriod = std::chrono::seconds(1);
// The stop flag and the hand-backs are looked at at least this often,
// whatever wakes the loop. A drain handed back without a wake-up is thus
// taken in before its time is up.
constexpr auto kLongestWait = std::chrono::milliseconds(250);
static_assert(kLongestWait <= kDrainTime);
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerTurn = 64;
constexpr int kReadsPerTurn = 16;  // then other connections get their turn
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kReadChunk = 8192;
// Reading and draining watch for one event at a time: a watch that has fired
// stays registered but spent, so that arming it again is one call and
// handing the socket to a worker needs none.
constexpr uint32_t kReadWatch = EPOLLIN | EPOLLONESHOT;

std::system_error system_failure(const char* what) {
  return std::system_error(errno, std::system_category(), what);
}

}  // namespace

ConnectionLoop::ConnectionLoop(ServerContext& context)
    : context_(context),
      timeout_(context.settings.socket_timeout_seconds < 1 ? 1 : context.settings.socket_timeout_seconds),
      answers_(context) {
  // A throw below closes whichever of the two descriptors is already held.
  epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw system_failure("epoll_create1");
  wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_.valid()) throw system_failure("eventfd");
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.fd = wake_fd_.get();
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    throw system_failure("epoll_ctl");
  }
}

ConnectionLoop::~ConnectionLoop() {
  // Every connection's socket, then every one handed back; wake_fd_ and then
  // epoll_fd_ close as members.
  connections_.clear();
  handbacks_.clear();
}

void ConnectionLoop::run(int listen_fd, BoundedWorkerPool& pool, const std::atomic<int>& stop) {
  listen_fd_ = listen_fd;
  pool_ = &pool;
  stop_ = &stop;
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  watch_listener(true);
  while (stop.load() == 0 && !halted_.load() && listen_fd_ >= 0) {
    if (!listening_ && Clock::now() >= listen_again_at_) watch_listener(true);
    turn();
  }
  if (listening_) watch_listener(false);
  listen_fd_ = -1;
  pool_ = nullptr;
  stop_ = nullptr;
  // Requests not yet read are never answered now; answers on their way out
  // are finished by finish().
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.phase != Phase::reading) {
      ++it;
      continue;
    }
    deadlines_.erase({it->second.deadline, it->first});
    it = connections_.erase(it);
    count_unanswered();
  }
}

void ConnectionLoop::finish(const std::atomic<bool>& pool_drained) {
  for (;;) {
    // Looked at before the hand-backs are taken: once the pool is drained no
    // worker hands back any more, so what is taken then is the last.
    const bool drained = pool_drained.load();
    take_handbacks();
    if (drained && connections_.empty()) return;
    turn();
  }
}

void ConnectionLoop::wake() {
  const uint64_t one = 1;
  // Cannot fail short of a full counter, which a pending wake-up makes
  // harmless.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
}

void ConnectionLoop::halt() {
  halted_.store(true);
  wake();
}

void ConnectionLoop::finish_answer(FileDescriptor socket, AllowanceShare slot, MemoryShare memory, std::string answer,
                                   size_t written, bool registered) {
  const Clock::time_point now = Clock::now();
  bool watched = false;
  if (answer.empty()) {
    // Only the client's end is awaited: the socket is watched for it here,
    // while this thread still owns it, so that the loop need not be woken
    // now. Its event may reach the loop before the hand-back does.
    struct epoll_event event {};
    event.events = kReadWatch;
    event.data.fd = socket.get();
    watched = ::epoll_ctl(epoll_fd_.get(), registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket.get(), &event) == 0;
  }
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(handback_mutex_);
    was_empty = handbacks_.empty();
    handbacks_.push_back(
        {std::move(socket), std::move(slot), std::move(memory), std::move(answer), written, watched, registered, now});
    handbacks_waiting_.store(true);
  }
  // A watched drain waits for the loop's next turn, which comes within
  // kLongestWait, before its time is up; anything else needs the loop now.
  if (was_empty && !watched) wake();
}

void ConnectionLoop::turn() {
  if (handbacks_waiting_.load()) take_handbacks();
  Clock::time_point now = Clock::now();
  Clock::time_point until = now + kLongestWait;
  if (!deadlines_.empty() && deadlines_.begin()->first < until) until = deadlines_.begin()->first;
  if (listen_fd_ >= 0 && !listening_ && listen_again_at_ < until) until = listen_again_at_;
  int wait_ms = 0;
  if (until > now) {
    // Rounded up, so the loop never wakes just before a deadline.
    wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now + std::chrono::microseconds(999))
            .count());
  }
  struct epoll_event events[kMaxEvents];
  const int ready = ::epoll_wait(epoll_fd_.get(), events, kMaxEvents, wait_ms);
  // Errors and hang-ups show up in the read or write that follows.
  for (int i = 0; i < ready; ++i) dispatch(events[i].data.fd);
  expire(Clock::now());
}

void ConnectionLoop::dispatch(int fd) {
  if (fd == wake_fd_.get()) {
    uint64_t count = 0;
    // Reset before the list is taken, so that a hand-back that comes in
    // between wakes the loop again.
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof(count));
    take_handbacks();
    return;
  }
  if (fd == listen_fd_) {
    try {
      if (listening_) accept_ready();
    } catch (const std::exception&) {
      // No memory to take connections in: those accepted in this turn are
      // closed; the rest wait in the backlog for a moment.
      watch_listener(false);
      listen_again_at_ = Clock::now() + kDescriptorBackoff;
    }
    return;
  }
  auto found = connections_.find(fd);
  if (found == connections_.end()) {
    // A drain watched by its worker whose event came before its hand-back
    // (or a stale event of a socket closed in this turn). Its watch fired
    // once and is spent: the hand-back, when it comes, reads at once.
    try {
      unclaimed_.push_back(fd);
    } catch (const std::exception&) {
      return;  // the drain ends at its deadline instead
    }
    take_handbacks();
    return;
  }
  Connection& c = found->second;
  if ((c.events & EPOLLONESHOT) != 0) c.watch_spent = true;
  try {
    switch (c.phase) {
      case Phase::reading:
        if (!read_ready(fd, c)) watch(fd, c, kReadWatch);
        break;
      case Phase::writing:
        write_ready(fd, c);
        break;
      case Phase::draining:
        drain_ready(fd, c);
        break;
    }
  } catch (const std::exception&) {
    give_up(fd);
  }
}

void ConnectionLoop::watch_listener(bool on) {
  struct epoll_event event {};
  // Every loop watches the one listener; exclusive, so that a connection
  // wakes one waiting loop instead of all of them.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.fd = listen_fd_;
  if (::epoll_ctl(epoll_fd_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &event) == 0 || !on) {
    listening_ = on;
  } else {
    listen_again_at_ = Clock::now() + kDescriptorBackoff;
  }
}

void ConnectionLoop::accept_ready() {
  // Every pending connection is accepted before the first read: the moment
  // that takes is often enough for the request to arrive, which then needs
  // no wait in epoll at all.
  struct Accepted {
    FileDescriptor socket;
    AllowanceShare slot;
    std::string client_ip;
  };
  std::vector<Accepted> accepted;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    AllowanceShare slot;
    if (!slot.grow_to(context_.connection_slots, 1)) {
      // At the cap: further connections wait in the backlog until one ends,
      // so the database keeps the descriptors it needs.
      watch_listener(false);
      listen_again_at_ = Clock::now() + kShortBackoff;
      break;
    }
    struct sockaddr_in peer {};
    socklen_t peer_size = sizeof(peer);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&peer), &peer_size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || stop_->load() != 0) break;
      if (error == EINTR) continue;
      // The server outlives every accept error; only a listener that no
      // longer exists ends the loop.
      log_accept_failure(error);
      if (error == EBADF || error == ENOTSOCK) {
        watch_listener(false);
        listen_fd_ = -1;
        break;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EINVAL) {
        watch_listener(false);
        listen_again_at_ = Clock::now() + (error == EINVAL ? kShortBackoff : kDescriptorBackoff);
        break;
      }
      continue;
    }
    char text[INET_ADDRSTRLEN] = {0};
    std::string client_ip = "unknown";
    if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) != nullptr) client_ip = text;
    FileDescriptor socket(fd);
    accepted.push_back({std::move(socket), std::move(slot), std::move(client_ip)});
  }
  for (Accepted& a : accepted) {
    const int fd = a.socket.get();
    try {
      start_reading(std::move(a.socket), std::move(a.slot), std::move(a.client_ip));
    } catch (const std::exception&) {
      give_up(fd);
    }
  }
}

void ConnectionLoop::log_accept_failure(int error) {
  const Clock::time_point now = Clock::now();
  if (now < accept_log_again_at_) return;
  accept_log_again_at_ = now + kAcceptLogPeriod;
  std::string line;
  JsonWriter w(&line);
  begin_log_line(w, "error", "accept_failed");
  w.member_string("error", std::system_category().message(error));
  w.end_object();
  // Queued like every log line: standard error may be a pipe that is not
  // read.
  context_.loop_log.post(std::move(line));
}

void ConnectionLoop::start_reading(FileDescriptor socket, AllowanceShare slot, std::string client_ip) {
  const int fd = socket.get();
  // A stale event of an earlier socket with this number says nothing now.
  if (!unclaimed_.empty()) unclaimed_.erase(std::remove(unclaimed_.begin(), unclaimed_.end(), fd), unclaimed_.end());
  Connection& c = connections_[fd];
  c.socket = std::move(socket);
  c.slot = std::move(slot);
  c.accepted_at = Clock::now();
  c.client_ip = std::move(client_ip);
  c.request = RequestReader(context_.settings.max_request_bytes);
  c.memory = MemoryShare(context_.request_memory, c.client_ip);
  set_deadline(fd, c, c.accepted_at + timeout_);
  // The request has often arrived with the connection: try before waiting.
  if (!read_ready(fd, c)) watch(fd, c, kReadWatch);
}

bool ConnectionLoop::read_ready(int fd, Connection& c) {
  char buffer[kReadChunk];
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      const bool first_read = c.request.received.empty();
      if (!make_room(c, static_cast<size_t>(n))) {
        if (c.request.received.empty()) {
          // Refused on its first read: its request line, a few bytes beyond
          // the budget for a moment, names it in the access log.
          const std::string_view chunk(buffer, static_cast<size_t>(n));
          const size_t line_end = chunk.find("\r\n");
          if (line_end != std::string_view::npos) c.request.received.assign(chunk.substr(0, line_end + 2));
        }
        refuse_overloaded(fd, c);
        return true;
      }
      const bool finished = c.request.feed(buffer, static_cast<size_t>(n));
      if (!c.header_seen && c.request.header_end != std::string::npos) {
        c.header_seen = true;
        // Judged before anything is said of memory: a request refused
        // anyway gets its own answer, not the 503.
        if (!finished && answer_header_block(fd, c)) return true;
        if (!charge_client(c, first_read && finished)) {
          refuse_overloaded(fd, c);
          return true;
        }
      }
      if (!settle_reserve(c, finished)) {
        refuse_overloaded(fd, c);
        return true;
      }
      if (finished) {
        end_reading(fd, c);
        return true;
      }
      if (c.request.continue_pending) {
        // Twenty-five bytes on a connection that has sent nothing yet: the
        // socket takes them whole unless the peer is gone.
        c.request.continue_pending = false;
        size_t written = 0;
        if (write_all(fd, kContinue, &written, WriteTarget::socket) != WriteOutcome::complete) {
          close_connection(fd, c);
          count_unanswered();
          return true;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The peer closed its side, or the read failed: reading ends as it is.
    end_reading(fd, c);
    return true;
  }
  return false;
}

bool ConnectionLoop::answer_header_block(int fd, Connection& c) {
  Expectation expectation = Expectation::ignored;
  try {
    expectation = judge_header_block(c.request, c.client_ip, context_);
  } catch (...) {
    // No memory to judge it with: the request is read and judged whole as
    // any other (a client waiting for "100 Continue" sends its body after
    // its own wait).
    c.request.admission.reset();
    c.request.continue_pending = false;
    return false;
  }
  if (expectation == Expectation::refused) {
    // Answered from the header block, here and now; the drain after the
    // error answer takes whatever of the body the client sends anyway.
    c.request.end_after_header_block();
    answers_.answer_on_loop(take_task(fd, c));
    return true;
  }
  if (expectation == Expectation::ignored) c.request.continue_pending = false;
  return false;
}

bool ConnectionLoop::make_room(Connection& c, size_t incoming) {
  std::string& buffer = c.request.received;
  const size_t needed = buffer.size() + incoming;
  if (needed <= buffer.capacity()) return true;
  // Doubling, but never past what the size limit lets a request hold (plus
  // one read), so the buffer follows what arrived, not what a Content-Length
  // announced, and a request of the largest size costs no more than its size.
  const uint64_t limit = std::min<uint64_t>(context_.settings.max_request_bytes, SIZE_MAX / 4);
  const size_t ceiling = static_cast<size_t>(limit) + kReadChunk;
  size_t grown = std::max(needed, std::min(buffer.capacity() * 2, ceiling));
  // The first read of a request may draw on the reserve: a header block
  // that asks for no body is then served while the budget, or the client's
  // share of it, is spent.
  const bool first_read = buffer.empty();
  if (!c.memory.grow_to(grown, first_read)) {
    // Too little left for the doubling: only what arrived, if that fits.
    grown = needed;
    if (!c.memory.grow_to(grown, first_read)) return false;
  }
  // A fresh buffer takes exactly the size asked for, where growing one in
  // place may round up to twice its capacity.
  std::string larger;
  larger.reserve(grown);
  larger.append(buffer);
  buffer.swap(larger);
  return true;
}

bool ConnectionLoop::charge_client(Connection& c, bool whole_in_first_read) {
  if (!context_.settings.trust_proxy) return true;
  const std::string_view headers(c.request.received.data(), c.request.header_end);
  // A probe that came whole in its first read may be served from the
  // reserve, as it would be for a client at its share without a proxy.
  return c.memory.move_to(client_key(headers, c.client_ip, true),
                          whole_in_first_read && c.request.content_length == 0);
}

bool ConnectionLoop::settle_reserve(Connection& c, bool finished) {
  if (c.memory.reserve_amount() == 0) return true;
  // Still reading, or carrying a body: this request is no probe.
  if (!finished || c.request.content_length > 0) return c.memory.leave_reserve();
  return true;
}

void ConnectionLoop::end_reading(int fd, Connection& c) {
  if (c.request.received.empty() && !c.request.timed_out) {
    // Connected and closed without a byte: nothing to answer or log.
    close_connection(fd, c);
    count_unanswered();
    return;
  }
  ConnectionTask task = take_task(fd, c);
  if (pool_ != nullptr && pool_->submit(task)) return;
  // The queue is full and the task, socket included, is still ours: the
  // client learns it at once, and the answer is finished here like any other.
  answers_.refuse_on_loop(std::move(task));
}

ConnectionTask ConnectionLoop::take_task(int fd, Connection& c) {
  // A read watch that has fired is spent and stays registered, so that the
  // hand-back can arm it again without a registration of its own; closing
  // the socket ends it. One that may still fire is removed.
  if (c.events != 0 && !c.watch_spent) watch(fd, c, 0);
  ConnectionTask task;
  task.registered = c.events != 0;
  task.socket = std::move(c.socket);
  task.client_ip = std::move(c.client_ip);
  task.accepted_at = c.accepted_at;
  task.request = std::move(c.request);
  task.slot = std::move(c.slot);
  task.memory = std::move(c.memory);
  task.owner = this;
  close_connection(fd, c);  // the socket has left it
  return task;
}

void ConnectionLoop::refuse_overloaded(int fd, Connection& c) {
  context_.metrics.queue_rejected.fetch_add(1);
  // What the request held goes back once it is answered, not after the
  // answer's drain.
  answers_.refuse_on_loop(take_task(fd, c));
}

void ConnectionLoop::give_up(int fd) noexcept {
  auto found = connections_.find(fd);
  if (found == connections_.end()) return;  // the connection is gone already
  Connection& c = found->second;
  if (c.phase == Phase::reading) {
    try {
      refuse_overloaded(fd, c);
      return;
    } catch (const std::exception&) {
      count_unanswered();
    }
  }
  close_connection(fd, c);
}

void ConnectionLoop::take_handbacks() {
  {
    std::lock_guard<std::mutex> lock(handback_mutex_);
    // Swapped, so that both lists keep their room between turns.
    taken_.swap(handbacks_);
    handbacks_waiting_.store(false);
  }
  for (Handback& h : taken_) {
    const int fd = h.socket.get();
    try {
      Connection& c = connections_[fd];
      c.socket = std::move(h.socket);
      c.slot = std::move(h.slot);
      // A spent read watch, or the worker's armed one.
      c.events = h.watched || h.registered ? kReadWatch : 0;
      c.watch_spent = !h.watched;
      if (!h.answer.empty()) {
        c.memory = std::move(h.memory);
        start_finishing(fd, c, std::move(h.answer), h.written);
        continue;
      }
      // The worker wrote the whole answer and shut its side: only the
      // client's end is awaited, which epoll reports.
      c.phase = Phase::draining;
      set_deadline(fd, c, h.handed_back_at + kDrainTime);
      if (!h.watched) {
        watch(fd, c, kReadWatch);
        continue;
      }
      const auto early = std::find(unclaimed_.begin(), unclaimed_.end(), fd);
      if (early != unclaimed_.end()) {
        // Its one event came already.
        unclaimed_.erase(early);
        c.watch_spent = true;
        drain_ready(fd, c);
      }
    } catch (const std::exception&) {
      give_up(fd);  // a socket not yet taken over closes with the list
    }
  }
  taken_.clear();
}

void ConnectionLoop::start_finishing(int fd, Connection& c, std::string answer, size_t written) {
  c.phase = Phase::writing;
  c.answer = std::move(answer);
  c.written = written;
  // Writing the answer is bounded as a whole, so a client that reads slowly
  // holds nothing past the time-out.
  set_deadline(fd, c, Clock::now() + timeout_);
  write_ready(fd, c);
}

void ConnectionLoop::write_ready(int fd, Connection& c) {
  const WriteOutcome outcome = write_all(fd, c.answer, &c.written, WriteTarget::socket);
  if (outcome == WriteOutcome::would_block) {
    watch(fd, c, EPOLLOUT);
    return;
  }
  if (outcome == WriteOutcome::failed) {
    close_connection(fd, c);  // peer gone, or a zero-byte write
    return;
  }
  std::string().swap(c.answer);
  c.memory.release();
  ::shutdown(fd, SHUT_WR);
  start_draining(fd, c);
  drain_ready(fd, c);
}

void ConnectionLoop::start_draining(int fd, Connection& c) {
  c.phase = Phase::draining;
  set_deadline(fd, c, Clock::now() + kDrainTime);
}

void ConnectionLoop::drain_ready(int fd, Connection& c) {
  char buffer[8192];
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      c.drained += static_cast<size_t>(n);
      if (c.drained < kDrainBytes) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(fd, c, kReadWatch);
      return;
    }
    // Enough dropped, or the client closed too, or it is gone.
    close_connection(fd, c);
    return;
  }
  watch(fd, c, kReadWatch);
}

void ConnectionLoop::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const int fd = deadlines_.begin()->second;
    Connection& c = connections_.at(fd);
    if (c.phase == Phase::reading && pool_ != nullptr) {
      // Answered here, not by a worker: idle connections expiring together
      // would otherwise fill the queue that real requests need.
      c.request.time_out();
      answers_.answer_on_loop(take_task(fd, c));
    } else {
      // A write past its deadline is given up; a drain simply ends.
      const bool unanswered = c.phase == Phase::reading;
      close_connection(fd, c);
      if (unanswered) count_unanswered();
    }
  }
}

void ConnectionLoop::set_deadline(int fd, Connection& c, Clock::time_point deadline) {
  if (c.deadline != Clock::time_point{}) deadlines_.erase({c.deadline, fd});
  c.deadline = deadline;
  deadlines_.insert({deadline, fd});
}

void ConnectionLoop::watch(int fd, Connection& c, uint32_t events) {
  if (c.events == events && !c.watch_spent) return;
  struct epoll_event event {};
  event.events = events;
  event.data.fd = fd;
  const int op = events == 0 ? EPOLL_CTL_DEL : c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  // A refused registration leaves the connection to its deadline.
  if (::epoll_ctl(epoll_fd_.get(), op, fd, &event) == 0 || events == 0) {
    c.events = events;
    c.watch_spent = false;
  }
}

void ConnectionLoop::close_connection(int fd, Connection& c) {
  // Closing the descriptor, which dropping the connection does, also ends
  // its epoll registration.
  deadlines_.erase({c.deadline, fd});
  connections_.erase(fd);
}

void ConnectionLoop::count_unanswered() {
  RuntimeMetrics& metrics = context_.metrics;
  metrics.requests.fetch_add(1);
  context_.request_sequence.fetch_add(1);
  metrics.completed.fetch_add(1);
}

}  // namespace velora::server
