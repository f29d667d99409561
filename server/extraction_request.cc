// The extraction body: request scalars, count limits before any element is
// read, then each node and relation with its own context in messages.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/extraction_request.h"
#include "server/http_text.h"
#include "server/request_fields.h"
#include "server/text_embedding.h"
#include "storage/db.h"
#include "storage/enum_names.h"

namespace velora::server {

namespace {

// The key the keyed node writes put on their own nodes; a client extraction
// carrying it could forge a replay. The learning_ keys are the client's to
// use: learning records are read only from the learning sources, which a
// client extraction cannot name.
bool reserved_metadata_key(const std::string& key) { return key == "_idempotency_key"; }

// Reads the object's metadata into `out` and refuses the whole object when one key is reserved,
// instead of dropping that key. On failure `out` may already hold entries; the callers then give
// up the entire request, so these go no further.
bool read_metadata(const JsonDocumentValue& object, const std::string& context, Metadata* out,
                   std::string* error) {
  std::string message;
  if (!extraction_metadata(object, out, &message)) return refuse(error, context + ": " + message);
  for (const auto& entry : *out) {
    if (reserved_metadata_key(entry.first)) {
      return refuse(error, context + ": metadata key '" + entry.first + "' is reserved for the server");
    }
  }
  return true;
}

// Matches without regard to case, since the word is lowered first. An empty word, which is what
// the caller's variable starts as, means a plain node; anything else must be a name the enum table
// knows, or false is returned and the caller words the error.
bool node_role_from(const std::string& word, NodeRole* out) {
  const std::string w = lower_copy(word);
  if (w.empty()) {
    *out = NodeRole::node;
    return true;
  }
  return node_role_from_name(w, out);
}

// Same scheme as node_role_from: an empty word becomes observed, and other words go to the enum
// table in lower case.
bool origin_from(const std::string& word, EdgeOrigin* out) {
  const std::string w = lower_copy(word);
  if (w.empty()) {
    *out = EdgeOrigin::observed;
    return true;
  }
  return edge_origin_from_name(w, out);
}

// Accepts three noun forms besides the enum's own names: "Contradiction" is lowered to
// "contradiction" and gives contradicts, as "supersession" gives supersedes. An empty word counts
// as "support". Only words outside these go to edge_role_from_name, whose result then decides.
bool edge_role_from(const std::string& word, EdgeRole* out) {
  const std::string w = lower_copy(word);
  if (w.empty() || w == "support") *out = EdgeRole::supports;
  else if (w == "contradiction") *out = EdgeRole::contradicts;
  else if (w == "supersession") *out = EdgeRole::supersedes;
  else return edge_role_from_name(w, out);
  return true;
}

// Takes the spelling without underscores as well: "VanDerWaals" is lowered to "vanderwaals" and
// gives van_der_waals. An empty word means no bond type, which is a valid outcome and not an
// error.
bool bond_type_from(const std::string& word, BondType* out) {
  const std::string w = lower_copy(word);
  if (w.empty()) *out = BondType::none;
  else if (w == "vanderwaals") *out = BondType::van_der_waals;
  else return bond_type_from_name(w, out);
  return true;
}

// Like bond_type_from, with the same extra spelling, but an empty word stands for same_layer.
bool coupling_from(const std::string& word, LayerCoupling* out) {
  const std::string w = lower_copy(word);
  if (w.empty()) *out = LayerCoupling::same_layer;
  else if (w == "vanderwaals") *out = LayerCoupling::van_der_waals;
  else return layer_coupling_from_name(w, out);
  return true;
}

// Fills `node` from one element of the nodes array. It writes into `node` as it goes, so after a
// false return the node is only partly filled and must be dropped, as parse_extraction_request
// does. `request_layer` serves a lattice cell that names no layer of its own, and `dimension` is
// the size asked of the embedding.
bool parse_node(const JsonDocumentValue& value, const std::string& context, int32_t request_layer,
                uint32_t dimension, ExtractionNode* node, std::string* error) {
  if (value.kind != JsonKind::json_object) return refuse(error, context + " must be an object");
  static const std::vector<std::string> kAllowed = {"external_id", "content",  "signature", "incident",
                                                    "role",        "metadata", "lattice",   "defect_type"};
  // A misspelt field is refused here instead of being ignored with its fallback silently in force.
  // A new field must therefore be added to kAllowed as well as read below.
  if (!reject_unknown_json_fields(value, kAllowed, context, error)) return false;
  std::string role;
  std::string defect;
  std::string message;
  // The chain stops at the first field that fails, so `message` describes that one. It is kept
  // apart from `error` so that the element's place can be put in front, as in "nodes[2]: "
  // followed by the message. The role and defect words are only collected here and turned into
  // enum values further down.
  const bool read = extraction_string_field(value, "external_id", 4096, true, &node->external_id, &message) &&
                    extraction_string_field(value, "content", 1048576, true, &node->content, &message) &&
                    extraction_integer_field<uint64_t>(value, "signature", 0, &node->signature, &message) &&
                    extraction_integer_field<uint32_t>(value, "incident", 0, &node->incident, &message) &&
                    extraction_string_field(value, "role", 32, false, &role, &message) &&
                    extraction_string_field(value, "defect_type", 32, false, &defect, &message);
  if (!read) return refuse(error, context + ": " + message);
  if (!read_metadata(value, context, &node->metadata, error)) return false;
  if (!node_role_from(role, &node->role)) {
    return refuse(error, context + ": role must be node, root, symptom, or impact");
  }
  if (!parse_defect_type(defect, &node->defect_type)) return refuse(error, context + ": unsupported defect_type");
  // The lattice is optional: without it, node->lattice keeps its initial state.
  if (const JsonDocumentValue* lattice = object_member(value, "lattice")) {
    if (lattice->kind != JsonKind::json_object) return refuse(error, context + ": lattice must be an object");
    const std::string lattice_context = context + ".lattice";
    if (!reject_unknown_json_fields(*lattice, {"q", "r", "layer"}, lattice_context, error)) return false;
    // Presence is checked separately because the reads below pass 0 as the fallback for q and r;
    // without this check a forgotten coordinate could pass for a real 0.
    if (object_member(*lattice, "q") == nullptr || object_member(*lattice, "r") == nullptr) {
      return refuse(error, lattice_context + ": q and r are required");
    }
    // The cell is built on the side and assigned only once all three numbers have been read, so
    // node->lattice never holds half a position.
    LatticeCoord cell;
    // A cell without a layer takes the request's: with "layer": 2 on the request, a lattice of q 1
    // and r -1 lands on layer 2, while a lattice that gives layer 5 itself stays on 5.
    if (!extraction_integer_field<int32_t>(*lattice, "q", 0, &cell.q, &message) ||
        !extraction_integer_field<int32_t>(*lattice, "r", 0, &cell.r, &message) ||
        !extraction_integer_field<int32_t>(*lattice, "layer", request_layer, &cell.layer, &message)) {
      return refuse(error, lattice_context + ": " + message);
    }
    node->lattice = cell;
  }
  // The vector is computed from the content here and cannot be sent by the client, as "vector" is
  // not among the allowed fields. It comes last so that a node refused by an earlier check costs
  // no embedding.
  node->vector = embed_text(node->content, dimension);
  return true;
}

// Fills `relation` from one element of the relations array, under the same terms as parse_node:
// unknown fields are refused, and a false return leaves it partly filled. The two external ids are
// not looked up among the request's nodes here, so a relation may name nodes that this body does
// not contain.
bool parse_relation(const JsonDocumentValue& value, const std::string& context, ExtractionRelation* relation,
                    std::string* error) {
  if (value.kind != JsonKind::json_object) return refuse(error, context + " must be an object");
  static const std::vector<std::string> kAllowed = {
      "from_external_id", "to_external_id", "origin",    "role",        "confidence",     "evidence_id",  "evidence_uri",
      "evidence_text",    "metadata",       "bond_type", "defect_type", "layer_coupling", "bond_strength"};
  if (!reject_unknown_json_fields(value, kAllowed, context, error)) return false;
  // The enum words land in these strings first and are converted after the whole read has
  // succeeded, so a field that cannot be read is reported before an unsupported word.
  std::string origin, role, bond, defect, coupling, message;
  ExtractionRelation& r = *relation;
  // Confidence and bond_strength have fallbacks of 0.9 and 0.85, both inside the range checked at
  // the end.
  const bool read = extraction_string_field(value, "from_external_id", 4096, true, &r.from_external_id, &message) &&
                    extraction_string_field(value, "to_external_id", 4096, true, &r.to_external_id, &message) &&
                    extraction_string_field(value, "origin", 32, false, &origin, &message) &&
                    extraction_string_field(value, "role", 32, false, &role, &message) &&
                    extraction_double_field(value, "confidence", 0.9, &r.confidence, &message) &&
                    extraction_string_field(value, "evidence_id", 4096, false, &r.evidence_id, &message) &&
                    extraction_string_field(value, "evidence_uri", 65536, false, &r.evidence_uri, &message) &&
                    extraction_string_field(value, "evidence_text", 1048576, false, &r.evidence_text, &message) &&
                    extraction_string_field(value, "bond_type", 32, false, &bond, &message) &&
                    extraction_string_field(value, "defect_type", 32, false, &defect, &message) &&
                    extraction_string_field(value, "layer_coupling", 32, false, &coupling, &message) &&
                    extraction_double_field(value, "bond_strength", 0.85, &r.bond_strength, &message);
  if (!read) return refuse(error, context + ": " + message);
  if (!read_metadata(value, context, &r.metadata, error)) return false;
  if (!origin_from(origin, &r.origin)) return refuse(error, context + ": unsupported origin");
  if (!edge_role_from(role, &r.role)) return refuse(error, context + ": unsupported role");
  if (!bond_type_from(bond, &r.bond_type)) return refuse(error, context + ": unsupported bond_type");
  if (!parse_defect_type(defect, &r.defect_type)) return refuse(error, context + ": unsupported defect_type");
  if (!coupling_from(coupling, &r.layer_coupling)) return refuse(error, context + ": unsupported layer_coupling");
  // Written so that a NaN fails too.
  if (!(r.confidence >= 0.0 && r.confidence <= 1.0)) {
    return refuse(error, context + ": confidence must be between 0 and 1");
  }
  if (!(r.bond_strength >= 0.0 && r.bond_strength <= 1.0)) {
    return refuse(error, context + ": bond_strength must be between 0 and 1");
  }
  return true;
}

}  // namespace

// Works from cheap checks to costly ones: the JSON and its top-level fields, then the kinds and
// counts of the two arrays, then the elements one by one, with an embedding for each node.
// Everything is gathered in a local `input` and moved to `out` at the very end, so a refused
// request leaves `out` untouched. The first failure ends the parse, with its message in `error`.
bool parse_extraction_request(const std::string& body, uint32_t dimension, uint64_t max_nodes, ExtractionInput* out,
                              std::string* error) {
  JsonDocument request;
  if (!parse_json_object(body, &request, error)) return false;
  static const std::vector<std::string> kAllowed = {
      "schema_version", "source_id", "source_uri", "extraction_run_id", "layer",    "incident",
      "signature",      "place_missing_lattice", "idempotent", "nodes", "relations"};
  if (!reject_unknown_json_fields(request, kAllowed, "request", error)) return false;

  ExtractionInput input;
  // These fields belong to no element, so their messages go to `error` directly, without a prefix.
  // The layer has to be read before the nodes, whose lattice cells fall back to it.
  const bool read =
      extraction_integer_field<uint32_t>(request, "schema_version", 1, &input.schema_version, error) &&
      extraction_string_field(request, "source_id", 4096, true, &input.source_id, error) &&
      extraction_string_field(request, "source_uri", 65536, false, &input.source_uri, error) &&
      extraction_string_field(request, "extraction_run_id", 4096, false, &input.extraction_run_id, error) &&
      extraction_integer_field<int32_t>(request, "layer", 0, &input.layer, error) &&
      extraction_integer_field<uint32_t>(request, "incident", 0, &input.incident, error) &&
      extraction_integer_field<uint64_t>(request, "signature", 0, &input.signature, error) &&
      extraction_bool_field(request, "place_missing_lattice", true, &input.place_missing_lattice, error) &&
      extraction_bool_field(request, "idempotent", true, &input.idempotent, error);
  if (!read) return false;
  // A body without a schema_version falls back to 1 and passes; another number is refused before
  // any element is looked at.
  if (input.schema_version != 1) return refuse(error, "unsupported extraction schema_version");
  // The learning records live under these sources; only the server's own
  // learning writers may put nodes there.
  if (input.source_id.starts_with("velora-learning-")) {
    return refuse(error, "source_id '" + input.source_id + "' is reserved for the server");
  }

  const JsonDocumentValue* nodes = object_member(request, "nodes");
  const JsonDocumentValue* relations = object_member(request, "relations");
  // A missing array is allowed and counts as empty below; a member that is present but of another
  // kind is an error.
  if (nodes != nullptr && nodes->kind != JsonKind::json_array) return refuse(error, "nodes must be an array");
  if (relations != nullptr && relations->kind != JsonKind::json_array) {
    return refuse(error, "relations must be an array");
  }
  const size_t node_count = nodes == nullptr ? 0 : nodes->elements().size();
  const size_t relation_count = relations == nullptr ? 0 : relations->elements().size();
  // Either array alone is enough, so a request may add relations without sending a node.
  if (node_count == 0 && relation_count == 0) return refuse(error, "at least one node or relation is required");
  // The limit itself is allowed: with max_nodes at 100, 100 nodes pass and 101 are refused. The
  // check stands before the reserve and the loop, so an oversized array causes neither the
  // allocation nor the embeddings.
  if (node_count > max_nodes) {
    return refuse(error, "nodes exceeds configured maximum of " + std::to_string(max_nodes));
  }
  if (relation_count > kMaxExtractionRelations) {
    return refuse(error, "relations exceeds maximum of " + std::to_string(kMaxExtractionRelations));
  }

  input.nodes.reserve(node_count);
  // The index goes into the context, counted from 0, so an error in the third node's lattice
  // begins with "nodes[2].lattice". One bad node refuses the whole request; the nodes already
  // parsed are discarded with `input`.
  for (size_t i = 0; i < node_count; ++i) {
    ExtractionNode node;
    if (!parse_node(nodes->elements()[i], "nodes[" + std::to_string(i) + "]", input.layer, dimension, &node, error)) {
      return false;
    }
    input.nodes.push_back(std::move(node));
  }
  input.relations.reserve(relation_count);
  // With no relations the count is 0 and the loop body never runs, so the null `relations` pointer
  // is not dereferenced; the node loop relies on the same.
  for (size_t i = 0; i < relation_count; ++i) {
    ExtractionRelation relation;
    if (!parse_relation(relations->elements()[i], "relations[" + std::to_string(i) + "]", &relation, error)) {
      return false;
    }
    input.relations.push_back(std::move(relation));
  }
  *out = std::move(input);
  return true;
}

}  // namespace velora::server
