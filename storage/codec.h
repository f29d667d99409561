// The text forms of the engine's files: frame lines, hex and metadata
// encodings, and the node and edge payloads with their decoders.
//
// Every record of the write-ahead log and the data file is one line
//   <payload length>|<fnv1a64 of payload>|<payload>\n
// whose payload is tab-separated. Free-form bytes (content, metadata keys and
// values) are hex-encoded, so a payload never holds a line feed, a carriage
// return or a tab of its own.
//
// Internal header. Everything here is a pure function: no state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/number_scan.h"
#include "storage/status.h"

namespace velora {

class NodeRow;

// --- frames ---

// The frame line of `payload`, line feed included.
std::string make_frame(std::string_view payload);
// The same line appended to `*out`.
void append_frame(std::string* out, std::string_view payload);
// The same, for a payload whose fnv1a64 the caller has already computed.
void append_frame(std::string* out, std::string_view payload, uint64_t checksum);

// `line` is one line without its line feed. On success stores the payload and
// returns true; on any defect returns false and leaves `*payload_out` alone.
bool parse_frame_line(std::string_view line, std::string* payload_out);
// The same check; `*payload_out` views the payload inside `line`.
bool parse_frame_view(std::string_view line, std::string_view* payload_out);
// parse_frame_view without the checksum comparison: the payload and the
// checksum the line declares for it. The frame is sound when the two match.
bool parse_frame_header(std::string_view line, std::string_view* payload_out,
                        uint64_t* checksum_out);

// --- byte encodings ---

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);

// Accepts upper- and lower-case digits. An odd-length text fails without
// touching `*bytes_out`; a bad digit fails leaving the bytes decoded so far.
bool hex_decode(std::string_view text, std::string* bytes_out);

// hex(key)=hex(value) per entry in key order, joined by ';'.
std::string serialize_metadata(const Metadata& metadata);

// The inverse of serialize_metadata. A single trailing ';' is tolerated; any
// other empty item, an item without '=' or a bad hex half fails. On failure
// the entries read before the bad item stay in `*metadata_out`.
bool parse_metadata(std::string_view text, Metadata* metadata_out);

// --- payloads ---

// The 14-field node payload; `prefix` is its first field ("DATA_NODE",
// "PUT_NODE").
std::string node_payload(const Node& node, std::string_view prefix);
void append_node_payload(std::string* out, const Node& node, std::string_view prefix);
// The payload of the node `input` becomes when committed with `id` at
// `created_version`: the same bytes as for that stored row.
void append_node_payload(std::string* out, const NodeInput& input, uint32_t id, uint64_t created_version,
                         std::string_view prefix);
// The payload of a row under its own id and versions.
void append_node_payload(std::string* out, const NodeRow& row, std::string_view prefix);

// The 14-field edge payload; `prefix` is its first field ("DATA_EDGE",
// "PUT_EDGE").
std::string edge_payload(const Edge& edge, std::string_view prefix);
void append_edge_payload(std::string* out, const Edge& edge, std::string_view prefix);

// The payload's tab-separated fields; an empty payload is one empty field.
std::vector<std::string> split_tabs(std::string_view payload);
// The same fields as views into `payload`, replacing `*fields`' contents. A
// vector reused from record to record splits without allocating.
using FieldViews = std::vector<std::string_view>;
void split_tab_views(std::string_view payload, FieldViews* fields);

// Decoders of direct-mode records, given their tab-separated fields (field 0
// is the record kind and is not examined). They read the 14-field layouts and
// the older 12-field node and 10-field edge layouts. Errors are code 5
// (corruption). The node is not checked against the database's dimension:
// that is the caller's job.
Status parse_node_record(const FieldViews& fields, Node* out);
Status parse_edge_record(const FieldViews& fields, Edge* out);
Status parse_delete_record(const FieldViews& fields, uint32_t* node_id, uint64_t* version);
Status parse_node_record(const std::vector<std::string>& fields, Node* out);
Status parse_edge_record(const std::vector<std::string>& fields, Edge* out);
Status parse_delete_record(const std::vector<std::string>& fields, uint32_t* node_id,
                           uint64_t* version);

// One vector component as the decoders read it: true when strtof, in the
// classic locale, reads all of `text` and the value is finite (an underflow
// to a subnormal or zero is accepted).
bool decode_float_component(std::string_view text, float* out);
// The reference form of decode_float_component: always strtof. Kept for the
// differential test of the fast path.
bool decode_float_component_strtof(std::string_view text, float* out);

// The error a record decoder returns when a number does not convert:
// code 5, "parse error: " followed by `conversion` ("stoul", "stoull", ...).
Status number_parse_error(std::string_view conversion);

}  // namespace velora
