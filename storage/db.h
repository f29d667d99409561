// VeloraDB: the embedded graph-and-vector store.
//
// This is the public face of the storage engine: the plain records that every
// operation takes or returns, the open options, and the database handle. An
// application embeds VeloraDB by linking the `veloradb` library and including
// this header. All state of a handle lives behind a private implementation
// object; every public operation takes the handle's reader-writer lock once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/status.h"

namespace velora {

// The snapshot argument that means "the latest committed version".
inline constexpr uint64_t kLatestSnapshot = std::numeric_limits<uint64_t>::max();
// The deleted_version of a live record.
inline constexpr uint64_t kNeverDeleted = std::numeric_limits<uint64_t>::max();

enum class EdgeRole : uint8_t {
  mechanistic = 0,
  compressed = 1,
  analogical = 2,
  predictive = 3,
  causal = 4,
  contradicts = 5,
  supports = 6,
  supersedes = 7,
};

enum class EdgeOrigin : uint8_t {
  observed = 0,
  discovered = 1,
  inferred = 2,
  reinforced = 3,
  hypothetical = 4,
};

enum class DefectType : uint8_t {
  none = 0,
  vacancy = 1,
  substitution = 2,
  stone_wales = 3,
  strain = 4,
  doped = 5,
  boundary = 6,
};

enum class LayerCoupling : uint8_t {
  none = 0,
  same_layer = 1,
  van_der_waals = 2,
  bernal_stacked = 3,
  twisted = 4,
  synthetic = 5,
};

enum class BondType : uint8_t {
  none = 0,
  sigma = 1,
  pi = 2,
  van_der_waals = 3,
  defect = 4,
  synthetic = 5,
};

enum class QueryMode : uint8_t {
  empirical = 0,
  balanced = 1,
  theoretical = 2,
};

enum class VectorIndexKind : uint8_t {
  auto_select = 0,
  flat = 1,
  kdtree = 2,
  faiss = 3,
};

// "auto", "flat", "kdtree", "faiss", or "unknown" for any other value. The
// names of the other enumerations are in enum_names.h.
const char* vector_index_kind_name(VectorIndexKind kind);

using Metadata = std::map<std::string, std::string>;

// An axial hexagonal coordinate within a layer; layers are stacked.
struct LatticeCoord {
  int32_t q = 0;
  int32_t r = 0;
  int32_t layer = 0;

  friend bool operator==(const LatticeCoord&, const LatticeCoord&) = default;
};

struct Node {
  uint32_t id = 0;
  std::string content;
  std::vector<float> vector;
  uint64_t signature = 0;
  uint32_t incident = 0;
  bool is_root = false;
  bool is_symptom = false;
  bool is_impact = false;
  Metadata metadata;
  std::optional<LatticeCoord> lattice;
  DefectType defect_type = DefectType::none;
  uint64_t created_version = 0;
  uint64_t deleted_version = kNeverDeleted;
};

struct Edge {
  uint32_t id = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  EdgeOrigin origin = EdgeOrigin::observed;
  EdgeRole role = EdgeRole::causal;
  double confidence = 0.9;
  Metadata metadata;
  BondType bond_type = BondType::none;
  DefectType defect_type = DefectType::none;
  LayerCoupling layer_coupling = LayerCoupling::none;
  double bond_strength = 1.0;
  uint64_t created_version = 0;
  uint64_t deleted_version = kNeverDeleted;
};

struct NodeInput {
  std::string content;
  std::vector<float> vector;
  uint64_t signature = 0;
  uint32_t incident = 0;
  bool is_root = false;
  bool is_symptom = false;
  bool is_impact = false;
  Metadata metadata;
  std::optional<LatticeCoord> lattice;
  DefectType defect_type = DefectType::none;
};

struct EdgeInput {
  uint32_t from = 0;
  uint32_t to = 0;
  EdgeOrigin origin = EdgeOrigin::observed;
  EdgeRole role = EdgeRole::causal;
  double confidence = 0.9;
  Metadata metadata;
  BondType bond_type = BondType::none;
  DefectType defect_type = DefectType::none;
  LayerCoupling layer_coupling = LayerCoupling::none;
  double bond_strength = 1.0;
};

struct BatchInput {
  std::vector<NodeInput> nodes;
  std::vector<EdgeInput> edges;
  std::vector<uint32_t> deletions;
};

struct BatchResult {
  std::vector<uint32_t> node_ids;
  std::vector<uint32_t> edge_ids;
};

struct SearchResult {
  uint32_t id = 0;
  double score = 0.0;
};

// How `VeloraDB::open` opens a database; a handle keeps a copy. Every field
// is read by the engine at open unless said otherwise. The causal-search and
// activation values are read by `causal_search` on every call.
struct DBOptions {
  // Vector length of every node, in floats; default 0, which open refuses. Kept in the MANIFEST.
  uint32_t dimension = 0;
  // Open creates a missing database directory; default true.
  bool create_if_missing = true;
  // Each write flushes the write-ahead log to disk (fsync) before it returns; default true.
  bool sync_wal = true;
  // Log size in bytes at which a write checkpoints and empties the log; default 0 (never).
  uint64_t wal_rotate_bytes = 0;
  // Open removes a LOCK file whose owner process no longer exists; default true.
  bool recover_stale_lock = true;
  // Writes refuse a node without a lattice coordinate; default false.
  bool lattice_required = false;
  // Keeps the dense lattice index and writes the lattice files; default false.
  bool physical_lattice_storage = false;
  // The lattice binary file is primary (cells written in place, coordinates within the radius); default false.
  bool physical_lattice_primary = false;
  // Hexagonal radius of every lattice layer, in cells; default 256 (0 also means 256).
  uint32_t physical_lattice_radius = 256;
  // Which vector index open builds; default auto_select (faiss makes open fail as unsupported).
  VectorIndexKind vector_index = VectorIndexKind::auto_select;
  // Causal search: lowest best-anchor cosine score that still answers; default 0.42.
  double min_anchor_score = 0.42;
  // Causal search: a best anchor score from which incident ambiguity is ignored; default 0.97.
  double decisive_anchor_score = 0.97;
  // Causal search: lowest share (0 to 1) of anchors in one incident before abstaining "AMBIGUOUS"; default 0.34.
  double min_incident_dominance = 0.34;
  // Causal search: lowest answer confidence before abstaining "LOW_STABILITY"; default 0.45.
  double min_stability = 0.45;
  // Causal search: score added to symptom and impact candidates; default 0.15.
  double symptom_impact_boost = 0.15;
  // Causal search: most queue positions one root walk examines; default 20000.
  uint64_t max_visited_states = 20000;
  // Causal search: fewer signature candidates than this adds the best nodes by cosine; default 64.
  uint64_t min_candidates = 64;
  // Causal search: most anchors (and root walks) per search; default 12.
  uint64_t max_anchors = 12;
  // Causal search spreads activation over lattice bonds from its anchors; default false.
  bool lattice_retrieval = false;
  // Lattice activation: most steps from an anchor; default 3.
  uint32_t lattice_activation_hops = 3;
  // Lattice activation: factor kept per step; default 0.65.
  double lattice_activation_decay = 0.65;
  // Lattice activation: factor for a defect bond or a bond with a defect type; default 0.4.
  double lattice_defect_factor = 0.4;
  // Lattice activation: factor for a step between layers; default 0.25.
  double lattice_cross_layer_factor = 0.25;
  // Lattice activation: weight of a path group's activation in its score; default 0.25.
  double lattice_activation_weight = 0.25;

  bool operator==(const DBOptions&) const = default;
};

// ---- extraction ingest records ----

// The role an extracted node plays; it sets the node's role flags. Any other
// value sets none of them.
enum class NodeRole : uint8_t {
  node = 0,
  root = 1,
  symptom = 2,
  impact = 3,
};

// One node of an extraction, named by the caller's own id.
struct ExtractionNode {
  std::string external_id;  // required, unique within the request
  std::string content;
  std::vector<float> vector;
  uint64_t signature = 0;  // 0 takes ExtractionInput.signature
  uint32_t incident = 0;   // 0 takes ExtractionInput.incident
  NodeRole role = NodeRole::node;
  Metadata metadata;
  std::optional<LatticeCoord> lattice;
  DefectType defect_type = DefectType::none;
};

// A relation between two external ids of the same source.
struct ExtractionRelation {
  std::string from_external_id;
  std::string to_external_id;
  EdgeOrigin origin = EdgeOrigin::observed;
  EdgeRole role = EdgeRole::supports;  // part of the relation's identity
  double confidence = 0.9;
  std::string evidence_id;
  std::string evidence_uri;
  std::string evidence_text;
  Metadata metadata;
  BondType bond_type = BondType::none;  // producers always set it
  DefectType defect_type = DefectType::none;
  LayerCoupling layer_coupling = LayerCoupling::same_layer;
  double bond_strength = 0.85;
};

// One extraction to ingest as a single idempotent transaction.
struct ExtractionInput {
  uint32_t schema_version = 1;
  std::string source_id;  // required; scopes every external id
  std::string source_uri;
  std::string extraction_run_id;
  int32_t layer = 0;       // layer of the cells chosen for nodes without one
  uint32_t incident = 0;   // for nodes whose own incident is 0
  uint64_t signature = 0;  // for nodes whose own signature is 0
  bool place_missing_lattice = true;
  bool idempotent = true;  // reuse identical earlier items instead of refusing them
  std::vector<ExtractionNode> nodes;
  std::vector<ExtractionRelation> relations;
};

struct ExtractionResult {
  // Every external id of the request's nodes, and every relation endpoint
  // resolved from an earlier ingest, to its node id.
  std::unordered_map<std::string, uint32_t> external_to_node_id;
  std::vector<uint32_t> inserted_node_ids;  // request order
  std::vector<uint32_t> existing_node_ids;  // reused nodes, request order
  std::vector<uint32_t> inserted_edge_ids;  // relation order
};

// ---- causal search records ----

// One causal path found by walking incoming edges back from an anchor to a
// root: `nodes` runs root first, anchor last; `edges` in the same order (the
// edge leaving the root first), empty when the anchor is itself a root.
struct MemoryPath {
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> edges;
  // Product of the edges' confidences (each clamped to [0, 1]); causal search
  // multiplies in the anchor's score.
  double score = 0.0;
  bool contains_hypothetical = false;   // some edge has origin hypothetical
  bool contains_contradiction = false;  // some edge has role contradicts
};

// The answer of a causal search: the best group of paths leading to one
// root, or an abstention with its reason code.
struct MemoryBundle {
  bool abstain = false;
  // "NO_STABLE_ANCHOR", "AMBIGUOUS", "NO_PATH", "LOW_STABILITY", or
  // "VECTOR_DIMENSION_MISMATCH: " and the vector check's message; empty when
  // answering.
  std::string reason;
  uint32_t root_node = 0;
  uint64_t snapshot = 0;
  std::vector<MemoryPath> paths;  // in anchor rank order
  std::vector<uint32_t> anchors;  // the anchor of each path, parallel to `paths`
  std::vector<std::string> why;   // explanation lines of an answer
  double confidence = 0.0;        // the group's score clamped to [0, 1]
  double degeneracy = 0.0;        // number of paths
  double diversity = 0.0;         // distinct edge ids over all paths / paths
  double contradiction_ratio = 0.0;
  double lattice_activation = 0.0;     // highest activation on the group's paths
  std::vector<uint32_t> activated_nodes;  // path nodes holding an activation
  std::vector<std::string> lattice_notes;
};

// The visibility rule shared by every read: a record is visible at snapshot s
// when created_version <= s < deleted_version.
inline bool visible_at(uint64_t created_version, uint64_t deleted_version, uint64_t snapshot) {
  return created_version <= snapshot && snapshot < deleted_version;
}

// When a write forces the log to disk (see VeloraDB::put_node).
enum class LogFlush { before_return, deferred };

struct RowBatch;  // storage/row_batch.h

class VeloraDB {
 public:
  struct Impl;

  VeloraDB();
  ~VeloraDB();
  VeloraDB(const VeloraDB&) = delete;
  VeloraDB& operator=(const VeloraDB&) = delete;

  // Lifecycle. `open` claims `dir` under its LOCK (creating it when allowed),
  // loads the data file, replays the write-ahead log and rebuilds every index.
  // An open that runs out of memory fails like any other, with a Status
  // (mostly io_error, "cannot open database: " and what the exception says),
  // and gives the directory back.
  Status open(const std::filesystem::path& dir, const DBOptions& options);
  // Writes the MANIFEST and gives the directory back; no checkpoint is made.
  // The directory is given back even when writing the MANIFEST fails or runs
  // out of memory; the Status tells of that. The destructor closes an open
  // handle too, and never throws: only close() reports a failure.
  Status close();
  // Checkpoint: folds the log into a fresh data file and empties the log.
  Status compact();
  // Copies the data file, the log, the MANIFEST and the lattice files to `dest`.
  // Each copy is a new file renamed into place, so a file or link already
  // under one of those names is replaced, never written through. A `dest`
  // over the system's path limits gives invalid_argument and creates nothing.
  Status backup(const std::filesystem::path& dest) const;
  // Whether a backup into `dest` stays within the system's limits on the
  // length of a path and of each name in it, the files it writes included.
  static bool backup_destination_within_limits(const std::filesystem::path& dest);

  // Writes. Each validates its input against the current snapshot, commits one
  // write-ahead-log transaction and applies it; all or nothing.
  //
  // With `sync_wal` set a write forces the log to disk before it returns. A
  // caller that acknowledges nothing until a whole series of writes is done
  // may pass LogFlush::deferred and call flush_wal() once at the end instead:
  // the log bytes are the same, only the flush moves.
  //
  // Once a flush of the log has failed, every write, flush_wal() and
  // compact() is refused with an io_error naming that failure until the
  // handle is closed and opened again; reads go on.
  Status put_node(const NodeInput& input, uint32_t* id, LogFlush flush = LogFlush::before_return);
  Status put_edge(const EdgeInput& input, uint32_t* id, LogFlush flush = LogFlush::before_return);
  Status delete_node(uint32_t id);
  Status put_batch(const BatchInput& input, BatchResult* result);

  // Forces every log write made so far to disk; nothing to do when
  // `sync_wal` is off. Runs alone, like a write.
  Status flush_wal();

  // Extraction ingest. Scopes the caller's external ids by its source id,
  // creates the nodes and edges not ingested before, reuses identical earlier
  // ones, refuses changed ones with an "idempotency conflict", and commits
  // everything new in one transaction. `result` is written only on success.
  Status put_extraction(const ExtractionInput& input, ExtractionResult* result);

  // Reads, searches and diagnostics. Each takes the shared lock for its own
  // duration; `snapshot` kLatestSnapshot means the current snapshot.
  //
  // Reads never fail: an id outside the table or an item that is not visible
  // at the snapshot gives an empty result. They do not check whether the
  // handle is open; after `close` they answer from the state of the last open.
  uint64_t node_count(uint64_t snapshot = kLatestSnapshot) const;
  // Edges whose own interval and both endpoints are visible at the snapshot.
  uint64_t edge_count(uint64_t snapshot = kLatestSnapshot) const;
  std::optional<Node> get_node(uint32_t id, uint64_t snapshot = kLatestSnapshot) const;
  // Whether get_node would find the node, without copying it.
  bool node_exists(uint32_t id, uint64_t snapshot = kLatestSnapshot) const;
  std::optional<Edge> get_edge(uint32_t id, uint64_t snapshot = kLatestSnapshot) const;
  // The visible edges leaving (entering) `node`, by ascending edge id; empty
  // when `node` itself is not visible. A self-loop is in both lists.
  std::vector<Edge> outgoing_edges(uint32_t node, uint64_t snapshot = kLatestSnapshot) const;
  std::vector<Edge> incoming_edges(uint32_t node, uint64_t snapshot = kLatestSnapshot) const;
  // Ids of the visible nodes whose metadata maps `key` to exactly `value`,
  // ascending.
  std::vector<uint32_t> metadata_search(const std::string& key, const std::string& value,
                                        uint64_t snapshot = kLatestSnapshot) const;
  // The k nodes most similar to `query` by cosine, best first. A query of the
  // wrong size or with a NaN or infinite element, or k = 0, gives an empty
  // list. The current snapshot asks the vector index; an older one scans the
  // nodes visible then and drops scores below -0.5.
  std::vector<SearchResult> vector_search(const std::vector<float>& query, size_t k,
                                          uint64_t snapshot = kLatestSnapshot) const;

  // Causal search.
  // Which root cause explains the situation given by `query` and
  // `signature`, from the store alone, at one snapshot. Never fails: every
  // problem (a bad query, no anchor, ambiguity, no path, low stability) is
  // an abstention carrying its reason code.
  MemoryBundle causal_search(const std::vector<float>& query, uint64_t signature, QueryMode mode,
                             uint64_t snapshot = kLatestSnapshot) const;

  // Inspect and validate.
  // Replaces `*out` with the status report: "VeloraDB v1", then one
  // key=value line per item in a fixed order. Fails only for a null `out`.
  Status inspect(std::string* out) const;
  // Checks vectors, lattice coordinates, lattice bonds and the lattice files.
  // The report (written when `out` is not null) is one "FAIL ..." line per
  // problem, or "OK"; the Status is corruption "validation failed" when any
  // check failed.
  Status validate(std::string* out) const;

  bool is_open() const;
  // Whether the open handle refuses every write, flush and checkpoint until
  // it is closed and opened again: an fsync of its log failed.
  bool writes_refused() const;
  // The current snapshot: the last committed version (0 before any write).
  uint64_t snapshot() const;
  uint32_t dimension() const;
  // The id the next stored node will receive.
  uint32_t next_node_id() const;
  // The id the next stored edge will receive. Ids below it have been handed
  // out; deleted records leave gaps, so a scan over ids goes up to this bound.
  uint32_t next_edge_id() const;

  // Ids of the nodes within `max_hops` lattice steps of `node`, ascending,
  // without `node` itself. `snapshot` kLatestSnapshot means the current one.
  std::vector<uint32_t> lattice_neighbors(uint32_t node, uint32_t max_hops,
                                          uint64_t snapshot = kLatestSnapshot) const;
  // The id of the live node stored in `cell` at the latest version, if any.
  // Writers that choose cells themselves use it to pass over taken cells.
  std::optional<uint32_t> node_at_cell(const LatticeCoord& cell) const;

 private:
  // White-box tests reach the private state through it
  // (storage/db_test_access.h); nothing else does.
  friend struct VeloraDBTestAccess;
  // The bulk loaders' batch of ready rows (storage/row_batch.h).
  friend Status put_row_batch(VeloraDB& db, RowBatch* batch, BatchResult* result);

  // Owned; a plain pointer keeps <memory> out of the header every unit
  // includes.
  Impl* const impl_;
};

}  // namespace velora
