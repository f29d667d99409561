// The request pipeline: one call of the connection handler takes one HTTP/1.1
// request that the connection loop has read under the size and time limits,
// applies admission (API key, forwarded protocol, rate limit), dispatches on
// method and path through the route table, writes one answer (what does not
// fit the socket at once is left to the loop), counts it and writes one
// access-log line.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/log_queue.h"
#include "server/request_reader.h"
#include "server/server_settings.h"
#include "server/shared_allowance.h"
#include "server/worker_pool.h"
#include "storage/db.h"
#include "storage/status.h"

namespace veloradb::server {

// Per-client token buckets. A rate of 0 or less switches limiting off.
class TokenBucketRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucketRateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}

  // Takes one token from the client's bucket when one is available.
  bool allow(const std::string& client_key) { return allow_at(client_key, Clock::now()); }
  // The same decision at a given time (tests drive the clock).
  bool allow_at(const std::string& client_key, Clock::time_point now);
  size_t bucket_count();

 private:
  struct Bucket {
    double tokens = 0.0;
    Clock::time_point last_refill;
    Clock::time_point last_seen;
    bool initialised = false;
  };
  double rate_;
  double burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  uint64_t calls_ = 0;
};

}  // namespace veloradb::server

namespace velora::server {

using veloradb::server::TokenBucketRateLimiter;

// Log lines that may wait for standard error before more are dropped: as
// many lines, and as many bytes together.
inline constexpr size_t kLogQueueLines = 8192;
inline constexpr size_t kLogQueueBytes = size_t{4} << 20;
// An access-log line shows at most this much of the request's target and
// method, then a mark of what was cut.
inline constexpr size_t kLoggedRequestTextBytes = 1024;
// What of the request memory budget one client address may hold: a quarter,
// but never less than one request of the largest size.
inline uint64_t client_memory_limit(const ServerSettings& s) {
  const uint64_t quarter = s.max_request_memory_bytes / 4;
  return quarter > s.max_request_bytes ? quarter : s.max_request_bytes;
}
// Beside the budget, for the first read of requests while it is spent.
inline constexpr uint64_t kRequestMemoryReserve = uint64_t{1} << 20;

// Everything the handler and the routes share for the whole run. `main`
// creates it before the pool starts and destroys it after the pool has
// been joined.
struct ServerContext {
  ServerContext(const ServerSettings& s, const DBOptions& o, VeloraDB& database,
                const std::atomic<int>& stop)
      : settings(s),
        db_options(o),
        db(database),
        stop_flag(stop),
        rate_limiter(s.rate_limit_rps, s.rate_limit_burst < 1.0 ? 1.0 : s.rate_limit_burst),
        lattice_capacity(physical_lattice_capacity(o)),
        dimension(o.dimension),
        connection_slots(s.max_connections),
        request_memory(s.max_request_memory_bytes, client_memory_limit(s), kRequestMemoryReserve) {}

  const ServerSettings& settings;
  const DBOptions& db_options;
  VeloraDB& db;
  const std::atomic<int>& stop_flag;  // set once shutdown has begun
  RuntimeMetrics metrics;
  // Every log line of the server, in the order posted: no thread waits on
  // standard error. `main` stops it after the last line, shutdown_complete.
  LogQueue loop_log{kLogQueueLines, kLogQueueBytes, metrics.log_dropped, STDERR_FILENO};
  std::atomic<uint64_t> request_sequence{1};
  TokenBucketRateLimiter rate_limiter;
  uint64_t lattice_capacity;  // 0: no capacity limit
  uint32_t dimension;
  std::atomic<uint32_t> lattice_cursor{0};
  std::mutex idempotency_mutex;
  // Large requests that ended since the last release of free heap memory
  // began; the request that raises it from 0 releases (see
  // release_memory_after_large_request).
  std::atomic<uint64_t> memory_release_requests{0};
  // Shared by every connection loop and worker: the open client connections
  // under the cap that keeps descriptors back for the database, and the bytes
  // of requests being read or waiting for a worker and of answers waiting to
  // be written under the memory budget.
  SharedAllowance connection_slots;
  RequestMemoryBudget request_memory;
};

// What a route handler sees of its request, and what it answers.
struct RouteRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string idempotency_key;
};
struct RouteAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // The route built and dropped large transient data (a big batch, a
  // checkpoint) though its body and answer are small.
  bool large_work = false;
};
using RouteHandler = void (*)(const RouteRequest&, ServerContext&, RouteAnswer*);

enum class RouteMatch {
  exact,
  exact_or_query,  // the path alone, or the path directly followed by "?"
  prefix,
};
struct Route {
  const char* method;
  const char* path;
  RouteMatch match;
  bool body_route;  // a POST here needs a Content-Length and a JSON type
  RouteHandler handler;
};

// The route table in dispatch order: exact routes are tried before the
// prefix routes, which are tried in the order listed. Each route family adds
// its rows in request_pipeline_routes.cc.
const std::vector<Route>& route_table();
// The route for a method and target, or null (404 "unknown endpoint").
const Route* find_route(std::string_view method, std::string_view target);

// The HTTP status of a failed store Status; codes above 12 give 500.
int http_status_for(const Status& status);
// The messages a write route gives statuses of their own: "capacity" or
// "physical lattice" gives 507 when `capacity` is set, "idempotency
// conflict" gives 409 when `idempotency` is set.
struct WriteStatusChecks {
  bool capacity = false;
  bool idempotency = false;
};
// Write routes look at the message first, as `checks` asks; otherwise the
// table above.
int http_status_for_write(const Status& status, WriteStatusChecks checks);
// A write the store refused for lack of disk space answers 507
// {"error":"insufficient_storage","detail":"<message>"}, whatever the route's
// own failure answer; true when `status` was such a failure and `answer` is
// set, false (and `answer` untouched) otherwise.
bool answer_insufficient_storage(const Status& status, RouteAnswer* answer);

// ---- Pieces of the pipeline, exposed for tests and the fuzz target ----

// A request as far as it was received.
struct ParsedRequest {
  std::string request_line;
  std::string method;
  std::string target;
  std::string version;
  // The request line holds more than method, target and version.
  bool extra_words = false;
  std::string headers;  // up to and including "\r\n\r\n"; empty without one
  std::string body;
  bool body_incomplete = false;  // fewer bytes than Content-Length arrived
};
ParsedRequest parse_request(const RequestReader& reader);

// Constant-time comparison over the longer of the two texts; a length
// difference is folded into the result.
bool api_key_matches(std::string_view presented, std::string_view key);
// True when the headers carry the key in X-API-Key or "Bearer <key>".
bool api_key_accepted(std::string_view headers, std::string_view key);
// The rate-limit key: the peer address, or with `trust_proxy` the right-most
// entry of the last X-Forwarded-For line (the one the trusted proxy
// appended) when it is a valid IPv4 or IPv6 address.
std::string client_key(std::string_view headers, const std::string& peer, bool trust_proxy);

// One request's outcome before it is written: used by the handler and, with
// no socket at all, by the fuzz target.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int retry_after = 0;
  bool rate_limited = false;
  std::string client_key;
  std::string method;
  std::string target;
  bool large_work = false;  // as RouteAnswer::large_work
};
// Admission, rejections and dispatch for one read request.
Answer answer_request(const RequestReader& reader, const std::string& peer, ServerContext& context);

// How the header block of a request whose body has not all arrived yet is
// met. The connection loop asks as soon as the header block is complete.
enum class Expectation {
  ignored,  // served as far as the header block tells; no interim answer
  met,      // served, and the client waits for "100 Continue" before its body
  refused,  // refused whatever the body: the answer at once, no interim line
};
// Judges the header block at once: admission is decided now, and kept in
// the reader so that the worker neither judges nor spends a token again.
// "100 Continue" is met only for an HTTP/1.1 client that asked for it.
Expectation judge_header_block(RequestReader& reader, const std::string& peer, ServerContext& context);

// The answer to a connection refused before it reached a route: 503
// {"error":"server_overloaded"} with Retry-After: 1 and no request identifier.
std::string overloaded_response();

// The per-connection function the pool calls. It writes what of the answer
// the socket takes at once and hands the connection back to the connection
// loop that read it (the task's owner), which writes the rest and closes in
// order; it never waits on the client.
class ConnectionHandler {
 public:
  explicit ConnectionHandler(ServerContext& context);
  void operator()(ConnectionTask task) const;
  // The same on the connection loop's own thread, for a request that needs
  // no route (its time ran out, or its header block alone refuses it): the
  // answer, counters and log line of a worker, without taking a worker or a
  // place in the queue.
  void answer_on_loop(ConnectionTask task) const { (void)serve(std::move(task), false); }
  // The same for a request the loop cannot take in (the queue is full, or
  // the memory budget or the client's share of it is spent): 503
  // server_overloaded with Retry-After: 1 and no request identifier,
  // counted and logged like any answer.
  void refuse_on_loop(ConnectionTask task) const { (void)serve(std::move(task), true); }

 private:
  // Serves the task (`overloaded`: refuses it with 503 unread); true when
  // its request, answer or work was large.
  bool serve(ConnectionTask task, bool overloaded) const;
  // Writes what of `text` the socket takes now, ending the sending side once
  // all of it is out, and returns how much went; a vanished client's socket
  // is closed here.
  size_t write_answer(ConnectionTask& task, const std::string& text) const;
  // Closes the connection at once when the client has closed too, else hands
  // it to its loop, which writes what of `text` is past `written` and closes
  // in order. The answer moves along whole; until it is out it counts
  // against the request memory budget in the client's name.
  void close_after_answer(ConnectionTask& task, std::string text, size_t written) const;

  ServerContext& context_;
  std::string id_prefix_;  // "<pid>-"
  std::string overloaded_;  // built at start, for when memory is short
};

// Request bodies or answers of at least this size, and large route work,
// are followed by a release of free heap memory.
inline constexpr size_t kLargeRequestBytes = size_t{1} << 20;

// Hands the heap memory that large requests freed back to the system. Only
// one thread releases at a time: a call while a release runs is counted and
// makes that thread release once more when it is done, so a burst of large
// requests ending together costs at most two releases.
void release_memory_after_large_request(ServerContext& context);

}  // namespace velora::server
