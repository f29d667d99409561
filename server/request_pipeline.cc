// The connection handler: admit, dispatch, answer, count, log; the request
// has been read by the connection loop. Also the judgement of a header block
// whose client waits for "100 Continue", which the loop asks for.
#include "server/request_pipeline.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "server/connection_loop.h"
#include "server/file_descriptor.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/structured_log.h"
#include "storage/platform_posix.h"

namespace velora::server {
namespace {

bool is_exempt(std::string_view target) {
  return target == "/v1/health" || target == "/v1/ready" || target == "/v1/version";
}

// Routes whose answer is small whatever the data: served even while kept
// answers overdraw the memory budget, so probes and monitoring see the
// server as it is.
bool has_small_answer(std::string_view target) {
  return is_exempt(target) || target == "/v1/metrics" || target == "/v1/metrics/prometheus";
}

// The request is answered 503 server_overloaded in place of what it had.
void make_overloaded(Answer* answer) {
  answer->status = 503;
  answer->body = error_json("server_overloaded");
  answer->content_type = "application/json";
  answer->retry_after = 1;
}

// Answers up to this size are written without being held first: a fresh
// connection's socket takes them whole at once (half of the 16 KiB send
// buffer a TCP socket starts with, the other half being the kernel's
// bookkeeping). Larger ones are held before their first byte goes out.
constexpr size_t kAnswerTakenWhole = 8192;

// A request the loop refuses before it is read whole: its request line, as
// far as it arrived, names it in the access log.
Answer refused_unread(const RequestReader& reader, const std::string& peer) {
  RequestReader line(0);
  const size_t end = reader.received.find("\r\n");
  if (end != std::string::npos) line.received.assign(reader.received, 0, end + 2);
  const ParsedRequest request = parse_request(line);
  Answer answer;
  make_overloaded(&answer);
  answer.method = request.method;
  answer.target = request.target;
  answer.client_key = peer;
  return answer;
}

void count_status(RuntimeMetrics& metrics, int status) {
  if (status < 400) {
    metrics.status_2xx.fetch_add(1);
  } else {
    metrics.errors.fetch_add(1);
    (status < 500 ? metrics.status_4xx : metrics.status_5xx).fetch_add(1);
  }
}

// At most kLoggedRequestTextBytes of a request's text (not ending inside a
// UTF-8 sequence), then "...[cut from N bytes]": a request of megabytes must
// not make a log line of its size, and the reader sees that it was cut.
std::string logged_request_text(std::string_view text) {
  if (text.size() <= kLoggedRequestTextBytes) return std::string(text);
  size_t kept = kLoggedRequestTextBytes;
  for (int back = 0; back < 3 && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80; ++back) {
    --kept;
  }
  return std::string(text.substr(0, kept)) + "...[cut from " + std::to_string(text.size()) + " bytes]";
}

std::string access_log_line(const std::string& request_id, const Answer& answer, uint64_t duration_us,
                            size_t bytes_in, size_t bytes_out) {
  const char* level = answer.status > 499 ? "error" : answer.status >= 400 ? "warn" : "info";
  std::string line;
  JsonWriter w(&line);
  begin_log_line(w, level, "http_request");
  w.member_string("request_id", request_id);
  // Request text may be any bytes: the escaping turns each stray byte into
  // U+FFFD, so every log line stays one valid JSON object.
  w.member_string("client_ip", answer.client_key);
  w.member_string("method", logged_request_text(answer.method));
  w.member_string("path", logged_request_text(answer.target));
  w.member_signed("status", answer.status);
  w.member_unsigned("duration_us", duration_us);
  w.member_unsigned("bytes_in", bytes_in);
  w.member_unsigned("bytes_out", bytes_out);
  w.member_boolean("rate_limited", answer.rate_limited);
  w.end_object();
  return line;
}

// Admission on all three counts. Every non-exempt request is judged on each
// before any rejection is chosen, so each one spends a token whatever its
// fate.
Admission admit(const ParsedRequest& request, const std::string& client, ServerContext& context) {
  Admission admission;
  if (is_exempt(request.target)) return admission;
  const ServerSettings& settings = context.settings;
  admission.key_ok = api_key_accepted(request.headers, settings.api_key);
  if (settings.require_forwarded_https) {
    admission.protocol_ok = lower_copy(header_value(request.headers, "x-forwarded-proto")) == "https";
  }
  admission.rate_ok = context.rate_limiter.allow(client);
  return admission;
}

// The rejections that come before any route, in their order: true, with
// `answer` set, when one applies. It counts nothing, so that a header block
// can be judged alone (`header_alone`: the body not read yet is no fault)
// and judged again by the worker with the same outcome.
bool refuse(const RequestReader& reader, const ParsedRequest& request, const Admission& admission,
            const Route* route, const ServerSettings& settings, bool header_alone, Answer* answer) {
  const bool needs_json_body = request.method == "POST" && route != nullptr && route->body_route;
  if (reader.too_large) {
    answer->status = 413;
    JsonWriter w(&answer->body);
    w.begin_object();
    w.member_string("error", "request_too_large");
    w.member_unsigned("max_request_bytes", settings.max_request_bytes);
    w.end_object();
  } else if (reader.timed_out) {
    answer->status = 408;
    answer->body = error_json("request_timeout");
  } else if (request.request_line.empty() || request.method.empty() || request.target.empty() ||
             request.version.rfind("HTTP/1.", 0) != 0 || request.extra_words || request.headers.empty()) {
    // A header block that never ended (the peer closed its side first)
    // is as malformed as a bad request line.
    answer->status = 400;
    answer->body = error_json("malformed_request_line");
  } else if (reader.malformed_header_line) {
    answer->status = 400;
    answer->body = error_json("malformed_header_line");
  } else if (reader.invalid_content_length) {
    answer->status = 400;
    answer->body = error_json("invalid_content_length");
  } else if (reader.unsupported_transfer_encoding) {
    answer->status = 501;
    JsonWriter w(&answer->body);
    w.begin_object();
    w.member_string("error", "transfer_encoding_not_supported");
    w.member_string("supported", "content-length");
    w.end_object();
  } else if (request.body_incomplete && !header_alone) {
    // The peer stopped before the declared body was complete: a partial
    // body is never handed to a route.
    answer->status = 400;
    answer->body = error_json("incomplete_body");
  } else if (needs_json_body && !reader.content_length_present) {
    answer->status = 411;
    answer->body = error_json("content_length_required");
  } else if (needs_json_body && !application_json_content_type(request.headers)) {
    answer->status = 415;
    answer->body = error_json("application_json_required");
  } else if (!admission.rate_ok) {
    answer->status = 429;
    answer->body = error_json("rate_limited");
    answer->retry_after = 1;
  } else if (!admission.protocol_ok) {
    answer->status = 403;
    answer->body = error_json("https_required_by_proxy_policy");
  } else if (!admission.key_ok) {
    answer->status = 401;
    answer->body = error_json("unauthorized");
  } else if (route == nullptr) {
    answer->status = 404;
    answer->body = error_json("unknown endpoint");
  } else {
    return false;
  }
  return true;
}

}  // namespace

Answer answer_request(const RequestReader& reader, const std::string& peer, ServerContext& context) {
  const ParsedRequest request = parse_request(reader);
  Answer answer;
  answer.method = request.method;
  answer.target = request.target;
  answer.client_key = client_key(request.headers, peer, context.settings.trust_proxy);
  try {
    // Judged by the loop already when the client waited for 100 Continue.
    const Admission admission = reader.admission ? *reader.admission : admit(request, answer.client_key, context);
    answer.rate_limited = !admission.rate_ok;
    const Route* route = find_route(request.method, request.target);
    const bool needs_json_body = request.method == "POST" && route != nullptr && route->body_route;

    if (refuse(reader, request, admission, route, context.settings, reader.header_only, &answer)) {
      if (answer.status == 429) context.metrics.rate_limited.fetch_add(1);
      if (answer.status == 401) context.metrics.auth_failures.fetch_add(1);
    } else if (!has_small_answer(request.target) && context.request_memory.overdrawn(answer.client_key)) {
      // Answers kept for clients that do not read hold the budget, or this
      // client's share of it: building one more would pass it further.
      make_overloaded(&answer);
      context.metrics.queue_rejected.fetch_add(1);
    } else if (needs_json_body && !valid_utf8(request.body)) {
      // JSON text is UTF-8; stored bytes that are not would make every
      // later answer that carries them invalid JSON.
      answer.status = 400;
      answer.body = error_json("invalid_utf8_body");
    } else if (needs_json_body && !valid_utf8(header_value(request.headers, "idempotency-key"))) {
      // The key is stored with the node and shown again when it is read.
      answer.status = 400;
      answer.body = error_json("invalid_idempotency_key");
    } else {
      const RouteRequest route_request{request.method, request.target, request.body,
                                       header_value(request.headers, "idempotency-key")};
      RouteAnswer route_answer;
      route->handler(route_request, context, &route_answer);
      answer.status = route_answer.status;
      answer.body = std::move(route_answer.body);
      answer.content_type = std::move(route_answer.content_type);
      answer.large_work = route_answer.large_work;
    }
  } catch (const std::exception& e) {
    answer.status = 500;
    answer.body = error_json(e.what());
    answer.content_type = "application/json";
    answer.retry_after = 0;
  }
  return answer;
}

Expectation judge_header_block(RequestReader& reader, const std::string& peer, ServerContext& context) {
  const ParsedRequest request = parse_request(reader);
  reader.admission = admit(request, client_key(request.headers, peer, context.settings.trust_proxy), context);
  const Route* route = find_route(request.method, request.target);
  Answer refusal;
  if (refuse(reader, request, *reader.admission, route, context.settings, true, &refusal)) {
    return Expectation::refused;
  }
  // An HTTP/1.0 client knows no interim answer.
  return reader.continue_pending && request.version == "HTTP/1.1" ? Expectation::met : Expectation::ignored;
}

std::string overloaded_response() {
  return response(503, error_json("server_overloaded"), "", "application/json", 1);
}

ConnectionHandler::ConnectionHandler(ServerContext& context)
    : context_(context),
      id_prefix_(std::to_string(::getpid()) + "-"),
      overloaded_(overloaded_response()) {}

void release_memory_after_large_request(ServerContext& context) {
  std::atomic<uint64_t>& pending = context.memory_release_requests;
  if (pending.fetch_add(1) != 0) return;  // the running release goes round again
  for (;;) {
    const uint64_t covered = pending.load();
    platform::release_free_memory();
    if (pending.fetch_sub(covered) == covered) return;
  }
}

void ConnectionHandler::operator()(ConnectionTask task) const {
  // The task, with the request's buffers, is gone before memory is released.
  if (serve(std::move(task), false)) release_memory_after_large_request(context_);
}

bool ConnectionHandler::serve(ConnectionTask task, bool overloaded) const {
  RuntimeMetrics& metrics = context_.metrics;
  bool large = false;
  bool answered = false;  // some of an answer may have gone out
  bool counted = false;   // active lowered and completed raised
  try {
    metrics.requests.fetch_add(1);
    metrics.active.fetch_add(1);
    const uint64_t sequence = context_.request_sequence.fetch_add(1);
    const std::string request_id = id_prefix_ + std::to_string(sequence);
    const RequestReader& reader = task.request;
    const size_t bytes_in = reader.received.size();
    // Counted before dispatch, so a metrics answer includes its own request.
    metrics.request_bytes.fetch_add(bytes_in);

    Answer answer =
        overloaded ? refused_unread(reader, task.client_ip) : answer_request(reader, task.client_ip, context_);
    // The refusal before the queue names no request, as it always has.
    std::string text = overloaded ? overloaded_
                                  : response(answer.status, answer.body, request_id, answer.content_type,
                                             answer.retry_after);
    large = answer.large_work || bytes_in >= kLargeRequestBytes || text.size() >= kLargeRequestBytes;
    // The request is done with: its bytes go back before the answer's are
    // counted.
    task.request = RequestReader(0);
    if (overloaded || text.size() <= kAnswerTakenWhole) {
      task.memory.release();
    } else if (!task.memory.trade_for_answer(text.size()) &&
               !socket_takes_whole(task.socket.get(), text.size())) {
      // Kept, it would take the client past its share beside another answer
      // it keeps: the client learns that instead, and the answer's memory
      // goes at once.
      make_overloaded(&answer);
      text = response(answer.status, answer.body, request_id, answer.content_type, answer.retry_after);
      metrics.queue_rejected.fetch_add(1);
    }
    count_status(metrics, answer.status);
    metrics.response_bytes.fetch_add(text.size());
    answered = true;
    const size_t written = write_answer(task, text);

    const uint64_t duration_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                              task.accepted_at)
            .count());
    metrics.duration_sum_us.fetch_add(duration_us);
    raise_to(metrics.duration_max_us, duration_us);
    metrics.active.fetch_sub(1);
    metrics.completed.fetch_add(1);
    counted = true;
    context_.loop_log.post(access_log_line(request_id, answer, duration_us, bytes_in, text.size()));
    close_after_answer(task, std::move(text), written);
  } catch (...) {
    // Out of memory or a failed lock: the connection ends, with 503 when no
    // answer has begun, and the worker lives on.
    if (!answered && task.socket.valid()) {
      try {
        count_status(metrics, 503);
        close_after_answer(task, overloaded_, write_answer(task, overloaded_));
      } catch (...) {
      }
    }
    task.socket.reset();
    if (!counted) {
      metrics.active.fetch_sub(1);
      metrics.completed.fetch_add(1);
    }
  }
  return large;
}

size_t ConnectionHandler::write_answer(ConnectionTask& task, const std::string& text) const {
  size_t written = 0;
  const WriteOutcome outcome = write_all(task.socket.get(), text, &written, WriteTarget::socket);
  if (outcome == WriteOutcome::failed) {
    task.socket.reset();
    return text.size();
  }
  // The client sees the end of a whole answer at once.
  if (outcome == WriteOutcome::complete) ::shutdown(task.socket.get(), SHUT_WR);
  return written;
}

void ConnectionHandler::close_after_answer(ConnectionTask& task, std::string text, size_t written) const {
  if (!task.socket.valid()) return;
  // Every answer ends the same way: what did not fit is written by the loop
  // (so a slow reader never holds this worker), then what the client still
  // sends is read and dropped until it closes too. Bytes left unread at the
  // close (a CRLF after the body, a pipelined request) would make it a reset
  // that cuts off the answer still on its way. A client that has read the
  // whole answer and closed already, as most have by now, needs no more.
  if (written >= text.size()) {
    // Out at once after all: whatever was held for the answer goes back.
    task.memory.release();
    char buffer[4096];
    ssize_t n = 0;
    do {
      n = ::recv(task.socket.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      task.socket.reset();
      return;
    }
    text.clear();
    written = 0;
  } else if (task.memory.amount() == 0) {
    // Built already, so it is kept whole; while a client that does not read
    // holds it, it keeps new work of that client, or of all when the budget
    // is spent, from starting. A large answer was held before it was
    // written; one the socket was to take whole is held now.
    task.memory.hold_anyway(text.size());
  }
  task.owner->finish_answer(std::move(task.socket), std::move(task.slot), std::move(task.memory), std::move(text),
                            written, task.registered);
}

}  // namespace velora::server
