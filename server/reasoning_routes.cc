// Dialectic and governed-runtime routes: lenient bodies whose limits are
// clamped to the governed bounds.
#include "server/reasoning_routes.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "reasoning/dialectic.h"
#include "runtime/model_world.h"
#include "runtime/tamsel_runtime.h"
#include "server/json_document.h"
#include "server/json_writer.h"
#include "server/reasoning_json.h"
#include "server/reasoning_routes_internal.h"
#include "server/request_fields.h"
#include "server/request_fields_lenient.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

// Answers the two lenient reasoning routes. Each reads query and mode first and stops if that
// fails, then fills its options with limits forced into fixed ranges, embeds the query, runs an
// engine built for this request and serializes the result. A number out of range is pulled to the
// nearest bound instead of being refused: max_hops of 40 becomes 16, and 0 becomes 1. A missing
// query, an oversized one or an unknown mode does end in a 400.
uint32_t clamped_u32(const std::string& body, const char* key, uint32_t fallback, uint32_t low, uint32_t high) {
  const uint32_t value = json_u32(body, key, fallback);
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// An unreadable or NaN value takes the default; the rest is clamped to [0, 1].
double clamped_unit(const std::string& body, const char* key, double fallback) {
  const double value = json_double(body, key, fallback);
  // NaN has to be caught before the range tests: it compares false with both bounds and would
  // otherwise be returned as it is. Infinities need no such step, since they fall to 0 or 1 below.
  if (std::isnan(value)) return fallback;
  if (value < 0.0) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

}  // namespace

// When this returns false the answer is already filled and the caller just returns. *query may
// have been overwritten by then, so its content counts only after true.
bool read_reasoning_query(const RouteRequest& request, std::string* query, QueryMode* mode, RouteAnswer* answer) {
  if (!lenient_body_accepted(request, answer)) return false;
  *query = json_value(request.body, "query");
  if (query->empty()) {
    answer->status = 400;
    answer->body = error_json("query is required");
    return false;
  }
  // The limit is in bytes and inclusive: a query of exactly kMaxQueryBytes passes. The answer
  // carries the limit so that a client can shorten its text.
  if (query->size() > kMaxQueryBytes) {
    answer->status = 400;
    JsonWriter w(&answer->body);
    w.begin_object();
    w.member_string("error", "query_too_large");
    w.member_unsigned("max_bytes", kMaxQueryBytes);
    w.end_object();
    return false;
  }
  if (!parse_query_mode(json_value(request.body, "mode"), mode)) {
    answer->status = 400;
    answer->body = error_json("mode must be empirical, balanced, or theoretical");
    return false;
  }
  return true;
}

// Sets the limits both routes share and leaves the mode alone, which read_reasoning_query has
// already stored in the same options. The fallbacks lie within their ranges, so an omitted field
// gets its default unchanged.
void read_lenient_options(const std::string& body, DialecticOptions* o) {
  o->semantic_candidates = clamped_u32(body, "semantic_candidates", 12, 1, 64);
  o->max_hops = clamped_u32(body, "max_hops", 6, 1, 16);
  o->max_paths = clamped_u32(body, "max_paths", 32, 1, 256);
  o->max_paths_per_root = clamped_u32(body, "max_paths_per_root", 8, 1, 64);
  o->max_visited_states = clamped_u32(body, "max_visited_states", 20000, 1, 200000);
  o->minimum_confidence = clamped_unit(body, "minimum_confidence", 0.45);
  o->reexpansion_threshold = clamped_unit(body, "reexpansion_threshold", 0.25);
  o->as_of = json_value(body, "as_of");
}

void dialectic_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  std::string query;
  DialecticOptions options;
  if (!read_reasoning_query(request, &query, &options.mode, answer)) return;
  read_lenient_options(request.body, &options);
  // The lower bound is 0 here, unlike the counts above, so a client may ask for no opposition
  // round at all. A 5 becomes 2.
  options.max_opposition_rounds = clamped_u32(request.body, "max_opposition_rounds", 1, 0, 2);
  const uint64_t signature = json_u64(request.body, "signature", 0);
  const DialecticEngine engine(context.db);
  const DialecticResult result =
      engine.reason(embed_text(query, context.dimension), signature, options, kLatestSnapshot);
  answer->status = 200;
  answer->body = dialectic_json(result);
}

void runtime_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  std::string query;
  RuntimeOptions options;
  if (!read_reasoning_query(request, &query, &options.dialectic.mode, answer)) return;
  read_lenient_options(request.body, &options.dialectic);
  options.max_recursive_cycles = clamped_u32(request.body, "max_recursive_cycles", 2, 0, 3);
  const uint64_t signature = json_u64(request.body, "signature", 0);
  // The model world lives and dies with this request.
  ModelWorld world;
  // The runtime is handed the address of the world, so the world is declared first and, as locals
  // are destroyed in reverse order, outlives it.
  const CompleteTamselRuntime runtime(context.db, &world);
  const TamselRuntimeResult result =
      runtime.reason(embed_text(query, context.dimension), signature, options, kLatestSnapshot);
  answer->status = 200;
  answer->body = tamsel_runtime_json(result);
}

}  // namespace velora::server
