// Generated node batches and the node read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/json_writer.h"
#include "server/node_placement.h"
#include "server/node_routes.h"
#include "server/request_fields_lenient.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

// Writes a generated batch of nodes as one unit and reads single nodes back by id. The batch path
// checks the count against the lattice and the configured maximum, takes a run of spiral cells,
// builds one node per cell and hands them all to the store together. The cells are chosen before
// the store sees the batch, so the write goes through the retry helper, which replaces cells that
// other writers took in between. The read path shares only the database with it.
constexpr size_t kMaxPrefixBytes = 4096;
// Stands for "no node" in first_id and last_id, and is also the largest value the node read
// accepts as an id.
constexpr uint32_t kNoId = 4294967295u;

// {"error":word,...}: a refusal and the members `more` writes.
template <typename Members>
std::string refusal_json(std::string_view word, Members more) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("error", word);
  more(w);
  w.end_object();
  return body;
}

// Nothing of a batch is written when any of it fails.
void nothing_inserted(JsonWriter& w) {
  w.member_unsigned("inserted", 0);
  w.member_boolean("atomic", true);
}

}  // namespace

void bulk_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  if (!lenient_body_accepted(request, answer)) return;
  // A missing count becomes 0, which passes the capacity test and is refused by the range test
  // below.
  const uint32_t count = json_u32(request.body, "count", 0);
  const uint64_t capacity = context.lattice_capacity;
  const uint64_t n = context.db.node_count();
  // The comparison keeps the unsigned subtraction from wrapping: with capacity 100 and 103 nodes,
  // remaining is 0 and not a huge number.
  const uint64_t remaining = n < capacity ? capacity - n : 0;
  // Tested before the range, so a count too large for both limits is answered with 507. With
  // capacity 100 and 98 nodes, a count of 3 is refused with remaining 2. An unbounded lattice also
  // has remaining 0, hence the test for capacity 0.
  if (capacity != 0 && remaining < count) {
    answer->status = 507;
    answer->body = refusal_json("physical_lattice_capacity_exceeded",
                                [&](JsonWriter& w) { w.member_unsigned("remaining", remaining); });
    return;
  }
  const uint64_t maximum = context.settings.max_bulk_nodes;
  if (count == 0 || count > maximum) {
    answer->status = 400;
    answer->body = refusal_json("count_out_of_range", [&](JsonWriter& w) {
      w.member_unsigned("minimum", 1);
      w.member_unsigned("maximum", maximum);
    });
    return;
  }
  std::string prefix = json_value(request.body, "prefix");
  if (prefix.empty()) prefix = "bulk node";
  if (prefix.size() > kMaxPrefixBytes) {
    answer->status = 400;
    answer->body =
        refusal_json("bulk_prefix_too_large", [](JsonWriter& w) { w.member_unsigned("max_bytes", kMaxPrefixBytes); });
    return;
  }
  std::string source = json_value(request.body, "source");
  if (source.empty()) source = "bulk";

  // Consecutive spiral cells, passing over any a live node holds.
  const std::vector<LatticeCoord> cells =
      free_spiral_cells(context.db, context.lattice_cursor, context.lattice_capacity, count);
  // free_spiral_cells returns all the cells or none, so a short result is an empty one. Spiral
  // numbers it took from the cursor on the way are not given back.
  if (cells.size() < count) {
    // Fewer cells are free than the count of live nodes promised: concurrent
    // writers took them, or nodes on other layers fill the count.
    answer->status = 507;
    answer->body = refusal_json("physical_lattice_capacity_exhausted", nothing_inserted);
    return;
  }
  BatchInput batch;
  batch.nodes.reserve(count);
  // Node i gets cell i and the prefix followed by its number: a count of 3 with the default prefix
  // stores "bulk node 0" to "bulk node 2".
  for (uint32_t i = 0; i < count; ++i) {
    NodeInput node;
    node.content = prefix + " " + std::to_string(i);
    node.vector = embed_text(node.content, context.dimension);
    node.metadata["source"] = source;
    node.lattice = cells[i];
    batch.nodes.push_back(std::move(node));
  }
  // The batch, its log frames and its index updates are transient copies of
  // every text: worth handing back to the system once the request ends.
  answer->large_work = uint64_t{count} * (prefix.size() + source.size() + 64) >= kLargeRequestBytes;
  BatchResult result;
  // The time covers the store's work and any retries, but not the embedding or the first choice of
  // cells.
  const auto started = std::chrono::steady_clock::now();
  const Status status =
      put_batch_with_lattice_retry(context.db, batch, &result, context.lattice_cursor, context.lattice_capacity);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    // The status is read from the message text, so rewording a message can change it.
    // kLatticeExhausted contains "capacity" and therefore gives 507; a message with neither phrase
    // gives 500.
    const bool capacity_problem = status.message.find("capacity") != std::string::npos ||
                                  status.message.find("physical lattice") != std::string::npos;
    answer->status = capacity_problem ? 507 : 500;
    answer->body = refusal_json(status.message, nothing_inserted);
    return;
  }
  const size_t inserted = result.node_ids.size();
  context.metrics.node_inserts.fetch_add(inserted);
  const uint32_t first = inserted == 0 ? kNoId : result.node_ids.front();
  const uint32_t last = inserted == 0 ? kNoId : result.node_ids.back();
  // Integer division drops the fraction: 2900000 nanoseconds are reported as 2 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  answer->status = 201;
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_unsigned("inserted", inserted);
  w.member_unsigned("first_id", first);
  w.member_unsigned("last_id", last);
  w.member_signed("elapsed_ms", ms);
  w.member_boolean("atomic", true);
  w.end_object();
}

void node_read_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  static const std::string kPrefix = "/v1/nodes/";
  // substr throws when its start lies past the end, so the start is capped at the target's length.
  // A target with nothing after the prefix leaves an empty id, which is refused below.
  const std::string id_text = request.target.substr(std::min(request.target.size(), kPrefix.size()));
  // Leading zeros are allowed, so the value is checked, not the length.
  uint64_t value = 0;
  bool valid = !id_text.empty() && all_digits(id_text);
  // Checking the bound after each digit stops the loop long before 64 bits could overflow, however
  // many digits are sent. "007" reads as 7, while "4294967296" is refused at its last digit.
  for (size_t i = 0; valid && i < id_text.size(); ++i) {
    value = value * 10 + static_cast<uint64_t>(id_text[i] - '0');
    if (value > kNoId) valid = false;
  }
  if (!valid) {
    answer->status = 400;
    answer->body = error_json("invalid_node_id");
    return;
  }
  // The bound above guarantees that the value fits in 32 bits, so the cast loses nothing.
  const std::optional<Node> node = context.db.get_node(static_cast<uint32_t>(value));
  if (!node) {
    answer->status = 404;
    answer->body = error_json("not found");
    return;
  }
  answer->status = 200;
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_unsigned("id", node->id);
  w.member_string("content", node->content);
  w.key("metadata");
  // metadata_json has already produced JSON text, so it goes in raw; written as a string member it
  // would be quoted and escaped.
  w.raw(metadata_json(node->metadata));
  w.end_object();
}

}  // namespace velora::server
