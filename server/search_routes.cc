// Lattice and hybrid search.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/json_document.h"
#include "server/request_fields_lenient.h"
#include "server/search_routes.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

// Answers two searches: lattice neighbours of a node named in the query string, and nodes similar
// to a text given in a JSON body. Each handler counts its metric before checking anything, so
// refused requests are counted too. Numbers out of range are pulled into range rather than
// refused, and the JSON is built in a local string that moves into the answer at the end.
constexpr uint32_t kMaxLatticeHops = 16;
constexpr uint64_t kDefaultTopK = 5;
constexpr uint64_t kMaxTopK = 1000;

// "top_k" read like strtoull: leading white space and a sign allowed, the
// rest ignored; no number or one past 64 bits gives the default.
uint64_t top_k_of(const std::string& text) {
  if (text.empty()) return kDefaultTopK;
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would turn
  // a good number into the default.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return kDefaultTopK;
  return static_cast<uint64_t>(value);
}

}  // namespace

void lattice_search_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  context.metrics.lattice_searches.fetch_add(1);
  const uint32_t node = query_u32(request.target, "node_id", 0);
  uint32_t hops = query_u32(request.target, "hops", 2);
  if (!context.db.get_node(node)) {
    answer->status = 404;
    answer->body = error_json("not found");
    return;
  }
  // Brings hops into 1 to 16: 40 becomes 16 and 0 becomes 1. The response reports this adjusted
  // value, so the client sees the depth really used.
  if (hops > kMaxLatticeHops) hops = kMaxLatticeHops;
  if (hops == 0) hops = 1;
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_ids("neighbors", context.db.lattice_neighbors(node, hops));
  w.member_unsigned("hops", hops);
  w.end_object();
  answer->status = 200;
  answer->body = std::move(body);
}

void hybrid_search_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  context.metrics.vector_searches.fetch_add(1);
  if (!lenient_body_accepted(request, answer)) return;
  const std::string query = json_value(request.body, "query");
  if (query.empty()) {
    answer->status = 400;
    answer->body = error_json("query is required");
    return;
  }
  uint64_t k = top_k_of(json_whole_number(request.body, "top_k"));
  // After both steps k lies in 1 to 1000: "5000" gives 1000, "0" gives 1, and a missing value has
  // already become 5.
  if (k > kMaxTopK) k = kMaxTopK;
  if (k == 0) k = 1;
  const std::vector<SearchResult> hits =
      context.db.vector_search(embed_text(query, context.dimension), static_cast<size_t>(k));
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (const SearchResult& hit : hits) {
    w.begin_object();
    w.member_unsigned("id", hit.id);
    w.key("score");
    w.bare_double(hit.score);
    // A hit whose node cannot be read keeps its id and score and goes out without "content", so
    // the number of results still equals the number of hits.
    if (const std::optional<Node> node = context.db.get_node(hit.id)) w.member_string("content", node->content);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  answer->status = 200;
  answer->body = std::move(body);
}

}  // namespace velora::server
