// Health, version, readiness and the counters.
#include "server/service_routes.h"

#include <string>

#include "server/http_text.h"
#include "server/json_writer.h"

namespace velora::server {
namespace {

// Reads the steady clock, so a change of the system's wall clock neither shifts the result nor
// makes it negative. The integer division drops the fraction: 1.9 seconds after the start this is
// still 1.
int64_t uptime_seconds(const RuntimeMetrics& metrics) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              metrics.started_at)
             .count() /
         1000000000;
}

// A capacity of 0 means that there is no lattice limit, so it yields 0.0 instead of a division by
// zero. Both counts become doubles before dividing; otherwise 50 nodes in 200 cells would give 0
// rather than 0.25. The result is not clamped to 1.
double utilization(uint64_t nodes, uint64_t capacity) {
  return capacity == 0 ? 0.0 : static_cast<double>(nodes) / static_cast<double>(capacity);
}

}  // namespace

// Uses neither the request nor the context, so it answers the same while the store is failing or
// the server is stopping. It shows that the process responds; ready_route is the one that looks at
// the store.
void health_route(const RouteRequest&, ServerContext&, RouteAnswer* answer) {
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_string("status", "ok");
  w.member_string("engine", "physical-hex-lattice");
  w.member_string("server_version", kServerVersion);
  w.member_signed("api_version", kApiVersion);
  w.end_object();
}

void version_route(const RouteRequest&, ServerContext&, RouteAnswer* answer) {
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_string("server_version", kServerVersion);
  w.member_signed("api_version", kApiVersion);
  // The format numbers below are literals, not constants taken from the storage code, so a change
  // of format has to be repeated here by hand.
  w.key("storage_formats");
  w.begin_object();
  w.member_unsigned("manifest", 1);
  w.member_unsigned("storage", 2);
  w.member_unsigned("wal_frame", 1);
  w.member_unsigned("lattice", 1);
  w.member_unsigned("extraction", 1);
  w.end_object();
  w.member_strings("features", {"physical_lattice_primary", "vector_search", "lattice_search", "checkpoint",
                                "backup", "validation", "idempotent_node_writes", "atomic_extraction_ingest",
                                "bounded_dialectic_reasoning", "read_only_tamsel", "governed_outcome_learning"});
  w.end_object();
}

// Tells whether the server can take new work now. The tests run from shutdown through storage to
// capacity, and the first that applies supplies the single reason sent with the 503.
void ready_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  std::string scratch;
  // Only the status of the inspection counts here; the report it fills is thrown away.
  const Status inspected = context.db.inspect(&scratch);
  const uint64_t n = context.db.node_count();
  const uint64_t capacity = context.lattice_capacity;
  // Without the test for 0, a store with no lattice limit would count as full at once, since n >=
  // 0 always holds. With 7 cells, 6 nodes still leave room and the 7th exhausts the lattice.
  const bool exhausted = capacity != 0 && n >= capacity;
  JsonWriter w(&answer->body);
  // Writes a complete JSON object, so a path through the function may call it only once and must
  // add nothing afterwards.
  auto not_ready = [&](const char* reason) {
    answer->status = 503;
    w.begin_object();
    w.member_string("status", "not_ready");
    w.member_string("reason", reason);
    w.end_object();
  };
  // Tested first so that a stopping server says so even when its store has also stopped accepting
  // writes.
  if (context.stop_flag.load() != 0) {
    not_ready("shutting_down");
  } else if (!inspected.ok() || !context.db.is_open() || context.db.writes_refused()) {
    // A handle that refuses every write after a failed fsync serves reads,
    // but takes nothing until the server is restarted.
    not_ready(exhausted ? "physical_lattice_capacity_exhausted" : "storage_not_ready");
  } else if (exhausted) {
    // The store passed its inspection and accepts writes, but the lattice has no free cell for
    // another node, so the answer is still 503.
    not_ready("physical_lattice_capacity_exhausted");
  } else {
    w.begin_object();
    w.member_string("status", "ready");
    w.member_unsigned("node_count", n);
    w.member_unsigned("physical_lattice_capacity", capacity);
    w.key("physical_lattice_utilization");
    w.bare_double(utilization(n, capacity));
    w.end_object();
  }
}

// Each counter is loaded by itself with no common lock, so under traffic the figures may belong to
// slightly different moments and need not add up exactly.
void metrics_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  const RuntimeMetrics& m = context.metrics;
  // Loaded once, so that the zero check, the divisor and the reported count use the same value. A
  // sum of 3000000 microseconds over 1500 requests gives 2000 microseconds, reported as 2.0 ms;
  // before the first completion the average is 0.
  const uint64_t completed = m.completed.load();
  const double average_ms =
      completed == 0 ? 0.0 : static_cast<double>(m.duration_sum_us.load()) / static_cast<double>(completed) / 1000.0;
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_signed("uptime_seconds", uptime_seconds(m));
  w.member_unsigned("requests", m.requests.load());
  w.member_unsigned("completed", completed);
  w.member_unsigned("active", m.active.load());
  w.member_unsigned("queue_depth", m.queue_depth.load());
  w.member_unsigned("queue_rejected", m.queue_rejected.load());
  w.member_unsigned("rate_limited", m.rate_limited.load());
  w.member_unsigned("auth_failures", m.auth_failures.load());
  w.member_unsigned("request_bytes", m.request_bytes.load());
  w.member_unsigned("response_bytes", m.response_bytes.load());
  w.key("request_duration_avg_ms");
  w.bare_double(average_ms);
  w.key("request_duration_max_ms");
  w.bare_double(static_cast<double>(m.duration_max_us.load()) / 1000.0);
  w.member_unsigned("status_2xx", m.status_2xx.load());
  w.member_unsigned("status_4xx", m.status_4xx.load());
  w.member_unsigned("status_5xx", m.status_5xx.load());
  w.member_unsigned("node_inserts", m.node_inserts.load());
  w.member_unsigned("edge_inserts", m.edge_inserts.load());
  w.member_unsigned("vector_searches", m.vector_searches.load());
  w.member_unsigned("lattice_searches", m.lattice_searches.load());
  w.member_unsigned("validation_calls", m.validation_calls.load());
  w.member_unsigned("checkpoint_calls", m.checkpoint_calls.load());
  w.member_unsigned("backup_calls", m.backup_calls.load());
  w.member_unsigned("errors", m.errors.load());
  w.member_unsigned("log_dropped", m.log_dropped.load());
  // These two counts come from the database itself rather than from the request counters above.
  w.member_unsigned("node_count", context.db.node_count());
  w.member_unsigned("edge_count", context.db.edge_count());
  w.member_unsigned("physical_lattice_capacity", context.lattice_capacity);
  w.end_object();
}

// Builds the text page by hand, without JsonWriter. Each sample must directly follow the family
// call bearing its metric's name.
void prometheus_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  const RuntimeMetrics& m = context.metrics;
  std::string& out = answer->body;
  auto line = [&out](const char* name, const std::string& value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
  };
  // Every family says what it measures and what kind it is, so that scrapers
  // and `promtool check metrics` accept the page.
  auto family = [&out](const char* name, const char* type, const char* help) {
    // The help text goes out unescaped, so it must contain no backslash or line feed, which the
    // text format would require to be escaped.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  };
  // The helpers only append, so anything already in the body would end up in front of the first
  // family.
  out.clear();
  family("veloradb_uptime_seconds", "gauge", "Seconds since the server started.");
  line("veloradb_uptime_seconds", std::to_string(uptime_seconds(m)));
  family("veloradb_http_requests_total", "counter", "HTTP requests received.");
  line("veloradb_http_requests_total", std::to_string(m.requests.load()));
  family("veloradb_http_requests_completed_total", "counter", "HTTP requests answered.");
  line("veloradb_http_requests_completed_total", std::to_string(m.completed.load()));
  family("veloradb_http_active_requests", "gauge", "HTTP requests being handled now.");
  line("veloradb_http_active_requests", std::to_string(m.active.load()));
  family("veloradb_http_queue_depth", "gauge", "Connections waiting for a worker.");
  line("veloradb_http_queue_depth", std::to_string(m.queue_depth.load()));
  family("veloradb_http_queue_rejected_total", "counter", "Connections refused because the queue was full.");
  line("veloradb_http_queue_rejected_total", std::to_string(m.queue_rejected.load()));
  family("veloradb_http_rate_limited_total", "counter", "Requests refused by the per-client rate limit.");
  line("veloradb_http_rate_limited_total", std::to_string(m.rate_limited.load()));
  family("veloradb_http_auth_failures_total", "counter", "Requests refused for a missing or wrong API key.");
  line("veloradb_http_auth_failures_total", std::to_string(m.auth_failures.load()));
  // A summary may leave out its quantiles; the _sum and _count samples are enough for a scraper to
  // work out the mean over any interval.
  family("veloradb_http_request_duration_seconds", "summary", "Time spent handling answered HTTP requests.");
  // Prometheus durations are in seconds, hence the division by a million: 2500000 microseconds
  // become 2.5. The JSON route reports milliseconds from the same sum.
  line("veloradb_http_request_duration_seconds_sum",
       format_double(static_cast<double>(m.duration_sum_us.load()) / 1000000.0));
  line("veloradb_http_request_duration_seconds_count", std::to_string(m.completed.load()));
  family("veloradb_nodes", "gauge", "Live nodes in the database.");
  line("veloradb_nodes", std::to_string(context.db.node_count()));
  family("veloradb_edges", "gauge", "Live edges in the database.");
  line("veloradb_edges", std::to_string(context.db.edge_count()));
  family("veloradb_physical_lattice_capacity", "gauge", "Cells of the primary physical lattice (0 when not primary).");
  line("veloradb_physical_lattice_capacity", std::to_string(context.lattice_capacity));
  // The version here is that of the Prometheus text format, not of the server.
  answer->content_type = "text/plain; version=0.0.4";
}

void capacity_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  const uint64_t n = context.db.node_count();
  const uint64_t capacity = context.lattice_capacity;
  const uint64_t expected = context.settings.expected_max_nodes;
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_boolean("physical_lattice_primary", context.db_options.physical_lattice_primary);
  w.member_unsigned("radius", context.db_options.physical_lattice_radius);
  w.member_unsigned("capacity", capacity);
  w.member_unsigned("nodes", n);
  // The comparison keeps the unsigned subtraction from wrapping. With 19 cells, 12 nodes leave 7,
  // and 19 or more leave 0. Without a lattice limit this is 0 too, so it has to be read together
  // with the capacity.
  w.member_unsigned("remaining", n < capacity ? capacity - n : 0);
  w.key("utilization");
  w.bare_double(utilization(n, capacity));
  // An expected maximum of 0 means none was set, and the present node count takes its place. For 8
  // nodes the answer is radius 2, because radius 1 has 7 cells and radius 2 has 19.
  w.member_unsigned("recommended_radius_for_expected_max_nodes", minimum_radius_for_nodes(expected != 0 ? expected : n));
  w.end_object();
}

}  // namespace velora::server
