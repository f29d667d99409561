// The store as one evidence expansion sees it: every read at the call's
// fixed snapshot, and each made once per call. A node's presence, flags and
// temporal check, a node's incoming edges split into plain edges and
// hyperedge groups, each edge's checks and provenance are looked up the first
// time the walk needs them and reused afterwards. Because the snapshot cannot
// change during the call and every warning is kept only once, answering from
// the cache gives exactly what a fresh read would.
//
// Internal to the dialectic unit; one view per expansion call, used by one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/epistemic.h"
#include "storage/db.h"

// The types live in their own namespace: they are private to the dialectic
// unit, and nothing else may come to define a type of the same name.
namespace velora::expansion {

// The warning list of a bundle, with a set beside it so that the de-duplicated
// warnings cost one hash lookup instead of a scan of the list.
class ExpansionWarnings {
 public:
  explicit ExpansionWarnings(std::vector<std::string>* list) : list_(list) {}

  // Appends `text` unless an equal text is already in the list.
  void add_unique(const std::string& text);
  // Appends `text` unconditionally (for the warnings that can arise once).
  void add(const std::string& text);

 private:
  std::vector<std::string>* list_;
  std::unordered_set<std::string> seen_;
};

// What the walk needs of a node.
struct NodeSummary {
  // Present at the snapshot and passing its temporal check.
  bool usable = false;
  bool is_root = false;
  uint64_t signature = 0;
};

// One plain incoming edge of a node. The checks that do not depend on the
// path of a state run once, the first time the walk reaches the edge.
struct PlainStep {
  // The stored edge; its metadata is released once the checks have run.
  Edge edge;
  bool checked = false;
  // Allowed by the mode, temporally valid, and its `from` node usable.
  bool crossable = false;
  // Filled when crossable.
  double factor = 0.0;
  bool contradicts = false;
  bool hypothetical = false;
  ProvenanceAssessment provenance;
};

// One group of all-sources hyperedge members pointing to the same node.
struct HyperedgeGroup {
  // The stored members in edge order; released once the checks have run.
  std::vector<Edge> members;
  bool checked = false;
  // Every check passes except, possibly, that a source already lies on the
  // path of the state being expanded.
  bool complete_apart_from_path = false;
  // "INCOMPLETE_HYPEREDGE: " and the group's hyperedge id.
  std::string incomplete_warning;
  // Parsed from the first member; empty when it does not parse.
  std::vector<uint32_t> required_sources;

  // Filled when complete_apart_from_path.
  JointRequirement requirement;
  std::vector<uint32_t> member_sources;  // each member's `from`, in group order
  double factor = 0.0;                   // geometric mean of the confidences
  bool contradicts = false;
  bool hypothetical = false;
  std::vector<EvidenceRef> evidence;           // member by member, group order
  std::vector<ProvenanceFinding> findings;     // member by member, group order
};

// A node's incoming edges, in the order the walk visits them.
struct IncomingPlan {
  // Ascending edge id.
  std::vector<PlainStep> plain;
  // Ascending group key (byte-wise).
  std::vector<HyperedgeGroup> groups;
  // Number of plain steps whose checks have run.
  size_t plain_checked = 0;
};

class ExpansionView {
 public:
  // `as_of` absent means no time filter. Warnings go to `warnings`.
  ExpansionView(const VeloraDB& db, uint64_t snapshot, std::optional<Rfc3339Instant> as_of,
                QueryMode mode, ExpansionWarnings* warnings)
      : db_(db), snapshot_(snapshot), as_of_(as_of), mode_(mode), warnings_(warnings) {}

  ExpansionView(const ExpansionView&) = delete;
  ExpansionView& operator=(const ExpansionView&) = delete;

  // The node's summary; on the first lookup reads the node and runs its
  // temporal check (which may add a warning).
  const NodeSummary& node(uint32_t id);

  // Whether the walk may follow `edge` in the view's mode.
  bool edge_allowed(const Edge& edge) const;

  // The temporal check of an edge (may add a warning). Not cached: callers
  // check each edge once and keep the answer.
  bool edge_temporally_valid(const Edge& edge);

  // The node's incoming edges, split and grouped; read on the first call.
  // The reference stays valid for the life of the view.
  IncomingPlan& incoming(uint32_t node);

  // Run the path-independent checks of a step or a group of node `target`
  // the first time; later calls return at once.
  void check(IncomingPlan* plan, PlainStep* step);
  void check(HyperedgeGroup* group, uint32_t target);

  // The visible outgoing edges of a node (not cached; used for seeds only).
  std::vector<Edge> outgoing(uint32_t node) const;

 private:
  bool temporally_valid(const Metadata& metadata, const std::string& label);

  const VeloraDB& db_;
  const uint64_t snapshot_;
  const std::optional<Rfc3339Instant> as_of_;
  const QueryMode mode_;
  ExpansionWarnings* warnings_;
  std::unordered_map<uint32_t, NodeSummary> nodes_;
  // Element references of an unordered_map stay valid across insertions,
  // so walk states may point into the plans.
  std::unordered_map<uint32_t, IncomingPlan> plans_;
};

}  // namespace velora::expansion
