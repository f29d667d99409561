// veloradb_server: opens one database, listens on an IPv4 socket, reads
// requests on the connection loops and hands each complete one to the bounded
// worker pool, and on SIGINT or SIGTERM stops accepting, drains the queue,
// checkpoints and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_loop_group.h"
#include "server/file_descriptor.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/log_queue.h"
#include "server/node_placement.h"
#include "server/request_pipeline.h"
#include "server/server_settings.h"
#include "server/structured_log.h"
#include "server/worker_pool.h"
#include "storage/db.h"
#include "storage/platform_posix.h"
#include "storage/version.h"

namespace {

using namespace velora;
using namespace velora::server;

// Lock-free, so the signal handler may write it and any thread read it.
std::atomic<int> g_stop{0};
std::atomic<int> g_listen_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe work here: the flag, and shutdown() of the listener,
// which wakes every connection loop that watches it. The descriptor itself is
// closed by the main thread once the loops have ended; closing it here could hand its number to
// another thread's new descriptor while accept() still uses it.
void on_sig(int) {
  g_stop.store(1);
  const int fd = g_listen_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void install_signals() {
  struct sigaction stop {};
  stop.sa_handler = on_sig;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocked accept() must return
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void write_stderr(const std::string& text) {
  size_t done = 0;
  write_all(STDERR_FILENO, text, &done, WriteTarget::stream);
}

void system_error(const char* prefix, int error) {
  write_stderr(std::string(prefix) + ": " + std::strerror(error) + "\n");
}

// `port` is the one the listener holds: the kernel's choice when port 0 was
// asked for, since the log is an operator's only way to learn it.
std::string started_line(const ServerSettings& s, const DBOptions& o, uint64_t capacity, int port) {
  std::string line;
  JsonWriter w(&line);
  begin_log_line(w, "info", "server_started");
  w.member_string("bind_address", s.bind_address);
  w.member_signed("port", port);
  w.member_unsigned("workers", s.workers);
  w.member_unsigned("queue_capacity", s.queue_capacity);
  w.member_unsigned("max_bulk_nodes", s.max_bulk_nodes);
  w.key("rate_limit_rps");
  w.bare_double(s.rate_limit_rps);
  w.key("rate_limit_burst");
  w.bare_double(s.rate_limit_burst);
  w.member_unsigned("max_request_bytes", s.max_request_bytes);
  w.member_boolean("shutdown_checkpoint", s.shutdown_checkpoint);
  w.member_unsigned("physical_lattice_radius", o.physical_lattice_radius);
  w.member_unsigned("physical_lattice_capacity", capacity);
  w.member_unsigned("max_request_memory_bytes", s.max_request_memory_bytes);
  w.member_unsigned("max_connections", s.max_connections);
  w.member_unsigned("connection_loops", s.connection_loops);
  w.end_object();
  return line;
}

// Raises the soft open-file limit to the hard one, so that connections and
// the database have all the descriptors the system grants, and returns the
// limit in force. `*line` gets the log line that tells of it, or stays empty
// when the limit was the hard one already.
uint64_t raise_open_file_limit(std::string* line) {
  uint64_t before = 0;
  uint64_t after = 0;
  const Status raised = platform::raise_open_file_limit(&before, &after);
  if (raised.ok() && after == before) return after;
  JsonWriter w(line);
  if (raised.ok()) {
    begin_log_line(w, "info", "open_file_limit_raised");
    w.member_unsigned("from", before);
    w.member_unsigned("to", after);
  } else {
    begin_log_line(w, "warn", "open_file_limit_not_raised");
    w.member_unsigned("limit", after);
    w.member_string("error", raised.message);
  }
  w.end_object();
  return after;
}

// The port the listener was bound to when port 0 asked the kernel to choose;
// any other port as given.
int bound_port(int listen_fd, int asked) {
  if (asked != 0) return asked;
  struct sockaddr_in bound {};
  socklen_t size = sizeof(bound);
  if (::getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&bound), &size) != 0) return asked;
  return ntohs(bound.sin_port);
}

int run(int argc, char** argv) {
  install_signals();
  ServerSettings settings;
  DBOptions options;
  const CommandLineResult parsed = parse_server_command_line(
      std::vector<std::string>(argv + 1, argv + argc), std::getenv("VELORADB_API_KEY"), &settings, &options);
  if (parsed.exit_code != 0) {
    write_stderr(parsed.message);
    return parsed.exit_code;
  }

  auto db = std::make_unique<VeloraDB>();
  const Status opened = db->open(settings.db_dir, options);
  if (!opened.ok()) {
    write_stderr(opened.message + "\n");
    return 1;
  }

  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listen_fd = listener.get();
  if (!listener.valid()) {
    system_error("socket", errno);
    return 1;
  }
  const int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings.port));
  if (::inet_pton(AF_INET, settings.bind_address.c_str(), &address.sin_addr) != 1) {
    write_stderr("invalid --bind-address: " + settings.bind_address + "\n");
    return 2;
  }
  if (::bind(listen_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    system_error("bind", errno);
    return 1;
  }
  const uint64_t backlog = settings.queue_capacity < 16 ? 16 : settings.queue_capacity > 4096 ? 4096 : settings.queue_capacity;
  if (::listen(listen_fd, static_cast<int>(backlog)) != 0) {
    system_error("listen", errno);
    return 1;
  }
  g_listen_fd.store(listen_fd);
  // A signal that came before the descriptor was published found nothing
  // to shut down; the loops below then end at once.
  if (g_stop.load() != 0) ::shutdown(listen_fd, SHUT_RDWR);

  std::string limit_line;
  const uint64_t open_file_limit = raise_open_file_limit(&limit_line);
  auto context = std::make_unique<ServerContext>(settings, options, *db, g_stop);

  // Declared first so that it goes last: workers hand connections back to
  // the loops until the pool is gone.
  std::unique_ptr<ConnectionLoopGroup> loops;
  std::unique_ptr<BoundedWorkerPool> pool;
  try {
    loops = std::make_unique<ConnectionLoopGroup>(*context, settings.connection_loops);
    pool = std::make_unique<BoundedWorkerPool>(settings.workers, settings.queue_capacity,
                                               ConnectionHandler(*context), context->metrics);
  } catch (const std::exception& e) {
    write_stderr(std::string("cannot start workers: ") + e.what() + "\n");
    g_listen_fd.store(-1);
    return 1;
  }
  // Counted now that everything the server holds for its whole run is open
  // (the database, the listener, the loops), so that the connections get
  // only what is really left beside the headroom.
  const uint64_t open_descriptors = platform::open_descriptors_below(open_file_limit);
  settings.max_connections = connection_cap(settings.max_connections, open_file_limit, open_descriptors);
  if (settings.max_connections == 0) {
    write_stderr("too few descriptors: the open-file limit of " + std::to_string(open_file_limit) +
                 " leaves none for client connections (" + std::to_string(open_descriptors) + " open, " +
                 std::to_string(kDescriptorHeadroom) + " kept for checkpoints and backups); raise it to at least " +
                 std::to_string(open_descriptors + kDescriptorHeadroom + 1) + "\n");
    g_listen_fd.store(-1);
    return 1;
  }
  context->connection_slots.set_limit(settings.max_connections);

  // Once the server is sure to run, so that a refused start writes only its
  // message.
  LogQueue& log = context->loop_log;
  if (!limit_line.empty()) log.post(std::move(limit_line));
  log.post(started_line(settings, options, context->lattice_capacity, bound_port(listen_fd, settings.port)));
  // Past every spiral cell a live node holds, so that no write starts on a
  // held cell, however many nodes were deleted before.
  context->lattice_cursor.store(placement_cursor_seed(*db));
  try {
    loops->start(listen_fd, *pool, g_stop);
  } catch (const std::exception& e) {
    log.stop();  // what was logged comes before the message
    write_stderr(std::string("cannot start workers: ") + e.what() + "\n");
    g_listen_fd.store(-1);
    return 1;
  }

  loops->wait_until_stopped();

  g_listen_fd.store(-1);
  listener.reset();
  {
    std::string line;
    JsonWriter w(&line);
    begin_log_line(w, "info", "shutdown_started");
    w.member_unsigned("active_requests", context->metrics.active.load());
    w.member_unsigned("queued_requests", context->metrics.queue_depth.load());
    w.end_object();
    log.post(std::move(line));
  }
  pool->shutdown();
  // The loops have been finishing answers all along; now that no worker
  // hands one back any more, they write out the last and end.
  loops->finish();

  int exit_code = 0;
  if (settings.shutdown_checkpoint) {
    const auto started = std::chrono::steady_clock::now();
    const Status compacted = db->compact();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    std::string line;
    JsonWriter w(&line);
    begin_log_line(w, compacted.ok() ? "info" : "error", "shutdown_checkpoint");
    w.member_boolean("ok", compacted.ok());
    w.member_signed("duration_ms", elapsed);
    if (!compacted.ok()) {
      w.member_string("error", compacted.message);
      exit_code = 1;
    }
    w.end_object();
    log.post(std::move(line));
  }
  if (!db->close().ok()) exit_code = 1;
  {
    std::string line;
    JsonWriter w(&line);
    begin_log_line(w, exit_code == 0 ? "info" : "error", "shutdown_complete");
    w.member_signed("exit_code", exit_code);
    w.end_object();
    log.post(std::move(line));
  }
  // Out before the process ends, unless standard error takes nothing for
  // too long: then what is left is dropped, and the process ends anyway.
  log.stop();
  pool.reset();
  loops.reset();
  context.reset();
  db.reset();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard stream would otherwise
  // hand its number to the first file (the database's LOCK), and every log
  // line would be written into it. With no stream to report on, a failure
  // here can only end the program.
  if (!velora::platform::open_missing_standard_streams()) return 1;
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "veloradb_server " << velora::kVersion << "\n";
    return 0;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    write_stderr(std::string("fatal: ") + e.what() + "\n");
    return 1;
  }
}
