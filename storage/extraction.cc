// Extraction ingest: put_extraction.
//
// An extraction names its nodes by the caller's own ids, scoped by a source
// id, and its relations by pairs of those ids. The ingest creates what an
// earlier ingest did not, reuses what an earlier identical ingest created, and
// refuses changed duplicates with an "idempotency conflict". Earlier ingests
// are found only through the reserved `velora_` metadata they stamped on
// their records, so the ingest itself keeps no state between calls.
//
// Everything new commits in one write-ahead-log transaction through the
// common commit sequence of the writes; a failure anywhere leaves the
// database and the caller's result untouched.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/extraction_lookup.h"
#include "storage/limits.h"
#include "storage/numeric.h"

namespace velora {

namespace {

constexpr char kRecordSeparator = '\x1E';

constexpr const char* kExternalIdKey = "velora_external_id";
constexpr const char* kScopedExternalIdKey = "velora_scoped_external_id";
constexpr const char* kSchemaKey = "velora_extraction_schema";
constexpr const char* kSourceUriKey = "velora_source_uri";
constexpr const char* kRunIdKey = "velora_extraction_run_id";
constexpr const char* kRelationKeyKey = "velora_relation_key";
constexpr const char* kEvidenceIdKey = "velora_evidence_id";
constexpr const char* kEvidenceUriKey = "velora_evidence_uri";
constexpr const char* kEvidenceTextKey = "velora_evidence_text";

// The keys the ingest stamps. A caller's own entry under one of them is
// dropped before stamping: otherwise a key the ingest leaves out (an empty
// source URI or evidence field) would keep the caller's value, and every
// identical replay would then be refused because the stored record claims a
// value the request does not have.
constexpr const char* kIngestKeys[] = {
    kExtractionSourceIdKey, kExternalIdKey,  kScopedExternalIdKey, kExtractionIngestKey,
    kSchemaKey,             kSourceUriKey,   kRunIdKey,            kRelationKeyKey,
    kEvidenceIdKey,         kEvidenceUriKey, kEvidenceTextKey,
};

using PlannedItem = VeloraDB::Impl::CommitItem;

Status not_open() { return Status::Error(StatusCode::not_open, "database is not open"); }

Status invalid(std::string message) { return Status::Error(StatusCode::invalid_argument, std::move(message)); }

using numeric::unit_interval;

// Edge confidence and bond strength are stored with six decimals, so two
// values are the same when they store the same. A value a new edge would be
// refused for never counts as equal, so a replay accepts exactly what a first
// ingest would have accepted.
bool same_stored_value(double stored, double requested) {
  return unit_interval(requested) && stored == stored_fixed6(requested);
}

constexpr const char* kReservedPrefix = "velora_";

bool is_reserved_key(const std::string& key) { return key.compare(0, 7, kReservedPrefix) == 0; }

// The stored metadata and the request's agree once every reserved key is set
// aside on both sides: same keys, same values, same count.
bool user_metadata_matches(const Metadata& stored, const Metadata& requested) {
  auto a = stored.begin();
  auto b = requested.begin();
  for (;;) {
    while (a != stored.end() && is_reserved_key(a->first)) ++a;
    while (b != requested.end() && is_reserved_key(b->first)) ++b;
    if (a == stored.end() || b == requested.end()) return a == stored.end() && b == requested.end();
    if (a->first != b->first || a->second != b->second) return false;
    ++a;
    ++b;
  }
}

const std::string* metadata_value(const Metadata& metadata, const char* key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

bool metadata_equals(const Metadata& metadata, const char* key, const std::string& value) {
  const std::string* stored = metadata_value(metadata, key);
  return stored != nullptr && *stored == value;
}

bool row_metadata_equals(const NodeRowMetadata& metadata, const char* key, const std::string& value) {
  const auto stored = metadata.find(key);
  return stored != metadata.end() && stored->second == value;
}

// A reserved key written only for a non-empty value: an absent key matches
// only an empty request value, a present one only the same non-empty value.
bool stored_value_matches(const Metadata& metadata, const char* key, const std::string& value) {
  const std::string* stored = metadata_value(metadata, key);
  if (stored == nullptr) return value.empty();
  return !value.empty() && *stored == value;
}

std::string scoped_external_id(const std::string& source_id, const std::string& external_id) {
  std::string scoped;
  scoped.reserve(source_id.size() + 1 + external_id.size());
  scoped += source_id;
  scoped += kRecordSeparator;
  scoped += external_id;
  return scoped;
}

std::string relation_key(const std::string& source_id, const ExtractionRelation& relation) {
  std::string key = scoped_external_id(source_id, relation.from_external_id);
  key += kRecordSeparator;
  key += relation.to_external_id;
  key += kRecordSeparator;
  key += std::to_string(static_cast<unsigned>(relation.role));
  return key;
}

// The identity of a relation within one request (the source is shared).
// Unlike the stored relation key it cannot confuse two endpoint pairs whose
// joined texts coincide: the first id is length-prefixed and the role is the
// final byte.
std::string request_relation_identity(const ExtractionRelation& relation) {
  std::string identity = std::to_string(relation.from_external_id.size());
  identity += ':';
  identity += relation.from_external_id;
  identity += relation.to_external_id;
  identity += static_cast<char>(relation.role);
  return identity;
}

struct RoleFlags {
  bool is_root = false;
  bool is_symptom = false;
  bool is_impact = false;
};

RoleFlags flags_of(NodeRole role) {
  RoleFlags flags;
  flags.is_root = role == NodeRole::root;
  flags.is_symptom = role == NodeRole::symptom;
  flags.is_impact = role == NodeRole::impact;
  return flags;
}

uint64_t effective_signature(const ExtractionNode& node, const ExtractionInput& input) {
  return node.signature != 0 ? node.signature : input.signature;
}

uint32_t effective_incident(const ExtractionNode& node, const ExtractionInput& input) {
  return node.incident != 0 ? node.incident : input.incident;
}

bool is_ingest_key(const std::string& key) {
  if (!is_reserved_key(key)) return false;
  for (const char* ingest_key : kIngestKeys) {
    if (key == ingest_key) return true;
  }
  return false;
}

// The reserved keys every record of one request carries, built once per
// request: each record's metadata starts as a copy of it.
Metadata request_stamp(const ExtractionInput& input) {
  Metadata stamp;
  stamp[kExtractionSourceIdKey] = input.source_id;
  stamp[kExtractionIngestKey] = kExtractionIngestMarker;
  stamp[kSchemaKey] = std::to_string(input.schema_version);
  if (!input.source_uri.empty()) stamp[kSourceUriKey] = input.source_uri;
  if (!input.extraction_run_id.empty()) stamp[kRunIdKey] = input.extraction_run_id;
  return stamp;
}

// The caller's metadata without the ingest's own keys, plus the request's
// stamp. The caller's map is copied whole, which clones its tree without a
// comparison or a rebalancing per entry (the learning records carry dozens of
// keys); the ingest keys, all under "velora_", are then dropped and the stamp
// is inserted in key order, each entry hinted after the one before it.
Metadata stamped_metadata(const Metadata& user, const Metadata& stamp) {
  Metadata metadata(user);
  for (auto it = metadata.lower_bound(kReservedPrefix); it != metadata.end() && is_reserved_key(it->first);) {
    it = is_ingest_key(it->first) ? metadata.erase(it) : std::next(it);
  }
  auto hint = metadata.begin();
  for (const auto& entry : stamp) hint = std::next(metadata.emplace_hint(hint, entry));
  return metadata;
}

// stored_fixed6 formats and reads back its value; a request usually repeats
// the same few values, so the last answer is kept.
class Fixed6Memo {
 public:
  double operator()(double value) {
    if (!known_ || std::memcmp(&value, &input_, sizeof value) != 0) {
      input_ = value;
      output_ = stored_fixed6(value);
      known_ = true;
    }
    return output_;
  }

 private:
  bool known_ = false;
  double input_ = 0.0;
  double output_ = 0.0;
};

bool node_matches(const Node& stored, const ExtractionNode& node, const ExtractionInput& input) {
  const RoleFlags flags = flags_of(node.role);
  return stored.is_root == flags.is_root && stored.is_symptom == flags.is_symptom &&
         stored.is_impact == flags.is_impact && stored.content == node.content &&
         stored.vector == node.vector && stored.signature == effective_signature(node, input) &&
         stored.incident == effective_incident(node, input) && stored.defect_type == node.defect_type &&
         stored_value_matches(stored.metadata, kSourceUriKey, input.source_uri) &&
         user_metadata_matches(stored.metadata, node.metadata);
}

bool edge_matches(const Edge& stored, const ExtractionRelation& relation, uint32_t from, uint32_t to,
                  const ExtractionInput& input) {
  return stored_value_matches(stored.metadata, kEvidenceIdKey, relation.evidence_id) &&
         stored_value_matches(stored.metadata, kEvidenceUriKey, relation.evidence_uri) &&
         stored_value_matches(stored.metadata, kEvidenceTextKey, relation.evidence_text) &&
         stored.from == from && stored.to == to && stored.origin == relation.origin &&
         stored.role == relation.role && same_stored_value(stored.confidence, relation.confidence) &&
         stored.bond_type == relation.bond_type && stored.defect_type == relation.defect_type &&
         stored.layer_coupling == relation.layer_coupling &&
         same_stored_value(stored.bond_strength, relation.bond_strength) &&
         stored_value_matches(stored.metadata, kSourceUriKey, input.source_uri) &&
         user_metadata_matches(stored.metadata, relation.metadata);
}

// Two relations of one request that share an identity describe the same edge
// when everything an edge keeps of them agrees. Their numbers are compared as
// given: rounding to six decimals is how a request meets what is already
// stored, and would otherwise let one request merge two different values.
bool same_relation(const ExtractionRelation& a, const ExtractionRelation& b) {
  return a.origin == b.origin && a.confidence == b.confidence &&
         a.evidence_id == b.evidence_id && a.evidence_uri == b.evidence_uri &&
         a.evidence_text == b.evidence_text && user_metadata_matches(a.metadata, b.metadata) &&
         a.bond_type == b.bond_type && a.defect_type == b.defect_type &&
         a.layer_coupling == b.layer_coupling && a.bond_strength == b.bond_strength;
}

std::string relation_text(const ExtractionRelation& relation) {
  return "'" + relation.from_external_id + "' -> '" + relation.to_external_id + "'";
}

// The lookups of earlier ingests. Both indexes are keyed by texts joined with
// separator bytes that the ids themselves may contain, so a hit is only a
// candidate until the record's own reserved keys confirm it.
class IngestedRecords {
 public:
  IngestedRecords(const VeloraDB::Impl& db, const std::string& source_id, uint64_t snapshot)
      : db_(db), source_id_(source_id), snapshot_(snapshot) {}

  // The first visible node that an earlier ingest of this source created for
  // `external_id`.
  std::optional<uint32_t> node(const std::string& external_id) const {
    const std::string scoped = scoped_external_id(source_id_, external_id);
    for (uint32_t id : db_.metadata_postings_verified(kScopedExternalIdKey, scoped)) {
      if (!db_.node_visible(id, snapshot_)) continue;
      if (is_node_of(db_.nodes[id], external_id)) return id;
    }
    return std::nullopt;
  }

  // The first visible edge that an earlier ingest of this source created for
  // the relation's endpoints and role.
  std::optional<uint32_t> edge(const std::string& key, const ExtractionRelation& relation) const {
    const auto list = db_.relation_key_index.find(key);
    if (list == db_.relation_key_index.end()) return std::nullopt;
    for (uint32_t id : list->second) {
      if (id >= db_.edges.size()) continue;
      const Edge& edge = db_.edges[id];
      if (!visible_edge(edge, db_.nodes, snapshot_)) continue;
      if (edge.role != relation.role || !metadata_equals(edge.metadata, kExtractionSourceIdKey, source_id_)) continue;
      if (!is_node_of(db_.nodes[edge.from], relation.from_external_id)) continue;
      if (!is_node_of(db_.nodes[edge.to], relation.to_external_id)) continue;
      return id;
    }
    return std::nullopt;
  }

 private:
  bool is_node_of(const NodeRow& node, const std::string& external_id) const {
    const NodeRowMetadata metadata = node.metadata();
    return row_metadata_equals(metadata, kExtractionSourceIdKey, source_id_) &&
           row_metadata_equals(metadata, kExternalIdKey, external_id);
  }

  const VeloraDB::Impl& db_;
  const std::string& source_id_;
  uint64_t snapshot_;
};

Status check_lattice_bond(const ExtractionRelation& relation, const std::optional<LatticeCoord>& from_cell,
                          const std::optional<LatticeCoord>& to_cell) {
  if (!is_lattice_bond(relation.bond_type)) return Status::Ok();
  if (!from_cell || !to_cell) {
    return Status::Error(StatusCode::constraint_violation,
                         "lattice bond requires lattice coordinates on both endpoints");
  }
  if (relation.bond_type == BondType::van_der_waals) {
    if (!are_cross_layer_neighbors(*from_cell, *to_cell, relation.layer_coupling)) {
      return Status::Error(StatusCode::constraint_violation,
                           "VanDerWaals bond requires valid cross-layer neighbor and coupling");
    }
  } else if (relation.bond_type == BondType::sigma || relation.bond_type == BondType::pi) {
    // As in a batch, sigma and pi bonds do not look at the layer coupling.
    if (!are_same_layer_hex_neighbors(*from_cell, *to_cell)) {
      return Status::Error(StatusCode::constraint_violation,
                           "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
    }
  }
  return Status::Ok();
}

}  // namespace

namespace {

// The checks of the request as a whole, before any of its records.
Status check_request(const VeloraDB::Impl& db, const ExtractionInput& input) {
  if (!db.opened) return not_open();
  if (input.schema_version != 1) {
    return Status::Error(StatusCode::unsupported, "unsupported extraction schema version");
  }
  if (input.source_id.empty()) return invalid("source_id is required");
  return Status::Ok();
}

// One request's plan: the records it adds, in commit order, and the answer it
// gives. Nodes are planned first, then relations, one at a time; the first
// refusal ends the ingest before anything is written, and nothing reaches the
// database or the caller until commit.
class ExtractionPlan {
 public:
  ExtractionPlan(VeloraDB::Impl& db, const ExtractionInput& input)
      : db_(db),
        input_(input),
        snapshot_(db.current_snapshot()),
        ingested_(db, input.source_id, snapshot_),
        version_(db.next_version),
        first_new_node_id_(db.next_node_id),
        stamp_(request_stamp(input)) {
    out_.external_to_node_id.reserve(input.nodes.size());
    items_.reserve(input.nodes.size() + input.relations.size());
  }

  Status add_node(const ExtractionNode& node) {
    if (node.external_id.empty()) return invalid("extraction node external_id is required");
    if (out_.external_to_node_id.count(node.external_id) != 0) {
      return invalid("duplicate extraction external_id");
    }
    if (const std::optional<uint32_t> earlier = ingested_.node(node.external_id)) {
      return reuse_node(node, *earlier);
    }
    std::optional<LatticeCoord> cell = node.lattice;
    // A cell the search chose is free in the table and in the request, so the
    // coordinate checks only look up the node's own cell.
    bool placed = false;
    if (!cell && input_.place_missing_lattice) {
      cell = free_row0_cell();
      placed = cell.has_value();
    }
    Status s = check_new_node(node, cell);
    if (s.ok() && cell) s = claim_cell(*cell, placed);
    if (!s.ok()) return s;
    plan_new_node(node, cell);
    return Status::Ok();
  }

  // Ends the nodes: from here a relation's endpoint is found among them by
  // position.
  void begin_relations() {
    new_node_count_ = items_.size();
    if (input_.idempotent) first_relation_with_.reserve(input_.relations.size());
  }

  Status add_relation(size_t index) {
    const ExtractionRelation& relation = input_.relations[index];
    if (relation.from_external_id.empty() || relation.to_external_id.empty()) {
      return invalid("relation endpoints require external IDs");
    }
    const std::optional<uint32_t> from = resolve(relation.from_external_id);
    const std::optional<uint32_t> to = from ? resolve(relation.to_external_id) : std::nullopt;
    if (!from || !to) {
      return Status::Error(StatusCode::constraint_violation, "relation endpoint external_id not found");
    }
    const std::string key = relation_key(input_.source_id, relation);
    if (input_.idempotent) {
      bool repeated = false;
      Status s = match_repeated_relation(index, key, *from, *to, &repeated);
      if (!s.ok() || repeated) return s;
    }
    Status s = check_new_relation(relation, *from, *to);
    if (!s.ok()) return s;
    plan_new_edge(relation, *from, *to, key);
    return Status::Ok();
  }

  // Everything new in one log transaction; the caller's result only after it
  // committed, by a move that cannot fail: a failure once the ingest stands
  // in the log and the tables would tell the caller it did not.
  static_assert(std::is_nothrow_move_assignable_v<ExtractionResult>);
  Status commit(ExtractionResult* result) {
    if (!items_.empty()) {
      Status s = db_.commit_unlocked(items_, VeloraDB::Impl::CommitMaintenance::full);
      if (!s.ok()) return s;
    }
    if (result != nullptr) *result = std::move(out_);
    return Status::Ok();
  }

 private:
  // A node an earlier ingest created: reused when the request repeats it
  // exactly (and asks for that), refused otherwise.
  Status reuse_node(const ExtractionNode& node, uint32_t earlier) {
    if (!input_.idempotent) return invalid("extraction external_id already exists");
    if (!node_matches(db_.nodes[earlier].to_node(), node, input_)) {
      return invalid("extraction node idempotency conflict for external_id '" + node.external_id + "'");
    }
    out_.external_to_node_id.emplace(node.external_id, earlier);
    out_.existing_node_ids.push_back(earlier);
    return Status::Ok();
  }

  // The next free cell along row r = 0, continuing from where the previous
  // placement stopped. The cells below the layer's occupied prefix are all
  // taken, so the search skips them: each request pays for the cells it looks
  // at past the prefix, not for every node placed on the row before it.
  std::optional<LatticeCoord> free_row0_cell() {
    int64_t& prefix = db_.row0_occupied_prefix[input_.layer];
    if (placement_cursor_ < prefix) placement_cursor_ = prefix;
    for (; placement_cursor_ <= std::numeric_limits<int32_t>::max(); ++placement_cursor_) {
      const LatticeCoord candidate{static_cast<int32_t>(placement_cursor_), 0, input_.layer};
      const bool stored = db_.coordinate_map.count(candidate) != 0;
      if (stored && placement_cursor_ == prefix) ++prefix;
      if (!stored && request_cells_.count(candidate) == 0) {
        ++placement_cursor_;
        return candidate;
      }
    }
    return std::nullopt;
  }

  Status check_new_node(const ExtractionNode& node, const std::optional<LatticeCoord>& cell) const {
    std::string message;
    if (!db_.vector_valid(node.vector, &message)) return Status::Error(StatusCode::dimension_mismatch, message);
    if (node.content.size() > kMaxContentBytes) return invalid("content too large");
    if (db_.options.lattice_required && !cell) return invalid("lattice coordinate required");
    return Status::Ok();
  }

  // Takes the cell for a new node of this request. A cell `placed` by the
  // search is known to be free in the table.
  Status claim_cell(const LatticeCoord& cell, bool placed) {
    if (!placed && db_.coordinate_map.count(cell) != 0) return invalid("duplicate lattice coordinate");
    if (!request_cells_.insert(cell).second) return invalid("duplicate lattice coordinate in extraction");
    if (db_.options.physical_lattice_primary) {
      uint64_t offset = 0;
      Status s = db_.physical_record_offset_unlocked(cell, &offset);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  void plan_new_node(const ExtractionNode& node, const std::optional<LatticeCoord>& cell) {
    PlannedItem item;
    item.kind = PlannedItem::Kind::node;
    item.version = version_;
    Node& built = item.node;
    built.id = first_new_node_id_ + static_cast<uint32_t>(items_.size());
    built.content = node.content;
    built.vector = node.vector;
    built.signature = effective_signature(node, input_);
    built.incident = effective_incident(node, input_);
    const RoleFlags flags = flags_of(node.role);
    built.is_root = flags.is_root;
    built.is_symptom = flags.is_symptom;
    built.is_impact = flags.is_impact;
    built.metadata = stamped_metadata(node.metadata, stamp_);
    built.metadata.insert_or_assign(external_id_key_, node.external_id);
    built.metadata.insert_or_assign(scoped_external_id_key_, scoped_external_id(input_.source_id, node.external_id));
    built.lattice = cell;
    built.defect_type = node.defect_type;
    built.created_version = version_;
    built.deleted_version = kNeverDeleted;
    ++version_;
    out_.external_to_node_id.emplace(node.external_id, built.id);
    out_.inserted_node_ids.push_back(built.id);
    items_.push_back(std::move(item));
  }

  // An endpoint named in this request or by an earlier ingest of the source.
  std::optional<uint32_t> resolve(const std::string& external_id) {
    auto& external_ids = out_.external_to_node_id;
    const auto known = external_ids.find(external_id);
    if (known != external_ids.end()) return known->second;
    const std::optional<uint32_t> earlier = ingested_.node(external_id);
    if (earlier) external_ids.emplace(external_id, *earlier);
    return earlier;
  }

  // Sets `repeated` when the relation repeats one earlier in this request or
  // one an earlier ingest stored, which adds nothing; a repeat that differs
  // is refused.
  Status match_repeated_relation(size_t index, const std::string& key, uint32_t from, uint32_t to,
                                 bool* repeated) {
    const ExtractionRelation& relation = input_.relations[index];
    const auto [first, inserted] = first_relation_with_.emplace(request_relation_identity(relation), index);
    if (!inserted) {
      if (same_relation(input_.relations[first->second], relation)) {
        *repeated = true;
        return Status::Ok();
      }
      return invalid("extraction relation idempotency conflict within request for " + relation_text(relation));
    }
    if (const std::optional<uint32_t> earlier = ingested_.edge(key, relation)) {
      if (edge_matches(db_.edges[*earlier], relation, from, to, input_)) {
        *repeated = true;
        return Status::Ok();
      }
      return invalid("extraction relation idempotency conflict for " + relation_text(relation));
    }
    return Status::Ok();
  }

  Status check_new_relation(const ExtractionRelation& relation, uint32_t from, uint32_t to) const {
    if (!unit_interval(relation.confidence)) return invalid("confidence must be between 0 and 1");
    if (!unit_interval(relation.bond_strength)) return invalid("bond_strength must be between 0 and 1");
    const std::optional<LatticeCoord>* from_cell = endpoint_lattice(from);
    const std::optional<LatticeCoord>* to_cell = endpoint_lattice(to);
    if (from_cell == nullptr || to_cell == nullptr) {
      return Status::Error(StatusCode::constraint_violation, "relation endpoint external_id not found");
    }
    return check_lattice_bond(relation, *from_cell, *to_cell);
  }

  // The cell of a resolved endpoint, which is either visible in the table or
  // one of this request's new nodes, found by position.
  const std::optional<LatticeCoord>* endpoint_lattice(uint32_t id) const {
    if (db_.node_visible(id, snapshot_)) return &db_.nodes[id].lattice;
    if (id >= first_new_node_id_ && uint64_t{id} - first_new_node_id_ < new_node_count_) {
      return &items_[id - first_new_node_id_].node.lattice;
    }
    return nullptr;
  }

  void plan_new_edge(const ExtractionRelation& relation, uint32_t from, uint32_t to, const std::string& key) {
    PlannedItem item;
    item.kind = PlannedItem::Kind::edge;
    item.version = version_;
    Edge& edge = item.edge;
    edge.id = next_edge_id_++;
    edge.from = from;
    edge.to = to;
    edge.origin = relation.origin;
    edge.role = relation.role;
    // Kept in memory exactly as a reopen loads them back.
    edge.confidence = stored_confidence_(relation.confidence);
    edge.bond_strength = stored_bond_strength_(relation.bond_strength);
    edge.bond_type = relation.bond_type;
    edge.defect_type = relation.defect_type;
    edge.layer_coupling = relation.layer_coupling;
    edge.metadata = stamped_metadata(relation.metadata, stamp_);
    edge.metadata.insert_or_assign(relation_key_key_, key);
    if (!relation.evidence_id.empty()) edge.metadata.insert_or_assign(evidence_id_key_, relation.evidence_id);
    if (!relation.evidence_uri.empty()) edge.metadata.insert_or_assign(evidence_uri_key_, relation.evidence_uri);
    if (!relation.evidence_text.empty()) edge.metadata.insert_or_assign(evidence_text_key_, relation.evidence_text);
    edge.created_version = version_;
    edge.deleted_version = kNeverDeleted;
    ++version_;
    out_.inserted_edge_ids.push_back(edge.id);
    items_.push_back(std::move(item));
  }

  VeloraDB::Impl& db_;
  const ExtractionInput& input_;
  const uint64_t snapshot_;
  const IngestedRecords ingested_;
  uint64_t version_;
  ExtractionResult out_;

  // New nodes come first in `items_`, in request order, so the new node with
  // id first_new_node_id_ + i sits at items_[i]: endpoint lookups are
  // positional.
  std::vector<PlannedItem> items_;
  const uint32_t first_new_node_id_;
  size_t new_node_count_ = 0;
  uint32_t next_edge_id_ = db_.next_edge_id;

  const Metadata stamp_;
  // The keys each record adds, as strings once rather than once per record.
  const std::string external_id_key_ = kExternalIdKey;
  const std::string scoped_external_id_key_ = kScopedExternalIdKey;
  const std::string relation_key_key_ = kRelationKeyKey;
  const std::string evidence_id_key_ = kEvidenceIdKey;
  const std::string evidence_uri_key_ = kEvidenceUriKey;
  const std::string evidence_text_key_ = kEvidenceTextKey;
  Fixed6Memo stored_confidence_;
  Fixed6Memo stored_bond_strength_;

  std::unordered_set<LatticeCoord, VeloraDB::Impl::LatticeCoordHash> request_cells_;
  int64_t placement_cursor_ = 0;
  // Per relation identity, the first relation of the request that has it.
  std::unordered_map<std::string, size_t> first_relation_with_;
};

// The ingest itself, run under the exclusive lock by run_write.
Status ingest_extraction(VeloraDB::Impl& db, const ExtractionInput& input, ExtractionResult* result) {
  Status s = check_request(db, input);
  if (!s.ok()) return s;
  if (input.nodes.empty() && input.relations.empty()) {
    if (result != nullptr) *result = ExtractionResult{};
    return Status::Ok();
  }
  ExtractionPlan plan(db, input);
  for (const ExtractionNode& node : input.nodes) {
    s = plan.add_node(node);
    if (!s.ok()) return s;
  }
  plan.begin_relations();
  for (size_t index = 0; index < input.relations.size(); ++index) {
    s = plan.add_relation(index);
    if (!s.ok()) return s;
  }
  return plan.commit(result);
}

}  // namespace

Status VeloraDB::put_extraction(const ExtractionInput& input, ExtractionResult* result) {
  return impl_->run_write(LogFlush::before_return, [&] { return ingest_extraction(*impl_, input, result); });
}

std::optional<Node> ingested_extraction_node(const VeloraDB& db, const std::string& source_id,
                                             const std::string& external_id) {
  // The scoped id joins the two with the record separator, which the ids
  // themselves may contain, so a hit counts only once its own keys agree.
  for (const uint32_t id : db.metadata_search(kScopedExternalIdKey, scoped_external_id(source_id, external_id))) {
    std::optional<Node> node = db.get_node(id);
    if (!node) continue;
    const std::string* source = metadata_value(node->metadata, kExtractionSourceIdKey);
    const std::string* external = metadata_value(node->metadata, kExternalIdKey);
    if (source != nullptr && *source == source_id && external != nullptr && *external == external_id) return node;
  }
  return std::nullopt;
}

}  // namespace velora
