// Bundle and temporal retrieval.
#include <cstdint>
#include <optional>
#include <string>

#include "server/bundle_retrieval.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/json_document.h"
#include "server/request_fields_lenient.h"
#include "server/search_routes.h"

namespace velora::server {

namespace {

// Answers two retrievals that take a JSON body. The bundle route only settles its parameters and
// leaves the work to build_bundle_json, while the temporal route walks the node table by id,
// filters by time and metadata, and writes one page of matches. Both read their time through
// as_of_of and pull numbers into range instead of refusing them.
constexpr uint32_t kMaxBundleHops = 8;
constexpr uint32_t kDefaultTemporalLimit = 100;
constexpr uint32_t kMaxTemporalLimit = 1000;

// "as_of" wins over "at", which is read only when the first is empty. With neither, the empty text
// is passed on as it is.
std::string as_of_of(const std::string& body) {
  std::string as_of = json_value(body, "as_of");
  if (as_of.empty()) as_of = json_value(body, "at");
  return as_of;
}

}  // namespace

void bundle_retrieval_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  if (!lenient_body_accepted(request, answer)) return;
  uint32_t anchor = json_u32(request.body, "anchor_node_id", 0);
  // The value read under the first name serves as the fallback for the second, so "anchor"
  // overrides "anchor_node_id" when both are sent. The hops below work alike: "max_hops" beats
  // "hops", and 3 applies when neither is given.
  anchor = json_u32(request.body, "anchor", anchor);
  uint32_t hops = json_u32(request.body, "hops", 3);
  hops = json_u32(request.body, "max_hops", hops);
  if (hops > kMaxBundleHops) hops = kMaxBundleHops;
  if (hops == 0) hops = 1;
  std::string mode = json_value(request.body, "mode");
  if (mode.empty()) mode = "balanced";
  answer->status = 200;
  answer->body = build_bundle_json(context.db, anchor, hops, mode, as_of_of(request.body));
}

void temporal_retrieval_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  if (!lenient_body_accepted(request, answer)) return;
  const std::string as_of = as_of_of(request.body);
  const std::string key = json_value(request.body, "metadata_key");
  const std::string value = json_value(request.body, "metadata_value");
  uint32_t limit = json_u32(request.body, "limit", kDefaultTemporalLimit);
  if (limit > kMaxTemporalLimit) limit = kMaxTemporalLimit;
  if (limit == 0) limit = 1;
  const uint32_t offset = json_u32(request.body, "offset", 0);

  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("as_of", as_of);
  w.member_unsigned("limit", limit);
  w.member_unsigned("offset", offset);
  w.key("results");
  w.begin_array();
  // Every slot of the node table is looked at: deleted nodes leave gaps of any
  // length, and a gap says nothing about the ids after it.
  const uint32_t slots = context.db.next_node_id();
  // matched counts the matches passed so far and returned those written. With offset 2 and limit
  // 3, the first two matches only raise matched, the next three are written, and the loop stops
  // with next_offset 5.
  uint32_t matched = 0, returned = 0;
  for (uint32_t id = 0; id < slots && returned < limit; ++id) {
    const std::optional<Node> node = context.db.get_node(id);
    if (!node || !metadata_valid_at(node->metadata, as_of)) continue;
    // Without a key the metadata filter is off and metadata_value has no effect; with one, the
    // entry must exist and equal the value exactly.
    if (!key.empty()) {
      const auto entry = node->metadata.find(key);
      if (entry == node->metadata.end() || entry->second != value) continue;
    }
    if (matched < offset) {
      ++matched;
      continue;
    }
    w.begin_object();
    w.member_unsigned("id", node->id);
    w.member_string("content", node->content);
    w.key("metadata");
    w.raw(metadata_json(node->metadata));
    w.end_object();
    ++returned;
    ++matched;
  }
  w.end_array();
  w.member_unsigned("returned", returned);
  // Counts matches, not ids, so it can be sent back as the next "offset". When returned is below
  // limit, the scan has reached the end of the table; a full page does not tell whether more
  // follow.
  w.member_unsigned("next_offset", static_cast<uint32_t>(offset + returned));
  w.end_object();
  answer->status = 200;
  answer->body = std::move(body);
}

}  // namespace velora::server
