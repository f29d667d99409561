// Cached reads of one evidence expansion: node summaries, incoming edges
// split into plain steps and all-sources hyperedge groups, and the checks of
// each that do not depend on the path being walked.
#include "reasoning/dialectic_expansion_view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/dialectic_internal.h"

namespace velora::expansion {

namespace {

const std::string& metadata_value(const Metadata& metadata, const std::string& key) {
  static const std::string kEmpty;
  auto it = metadata.find(key);
  return it == metadata.end() ? kEmpty : it->second;
}

// An unusable confidence (NaN) counts as 0: a step nobody can score must not
// carry a path's score along.
double step_factor(double confidence) {
  if (!(confidence >= 0.0)) return 0.0;
  return confidence > 1.0 ? 1.0 : confidence;
}

void append_provenance(const ProvenanceAssessment& assessment,
                       std::vector<EvidenceRef>* evidence,
                       std::vector<ProvenanceFinding>* findings) {
  evidence->insert(evidence->end(), assessment.evidence.begin(), assessment.evidence.end());
  findings->insert(findings->end(), assessment.findings.begin(), assessment.findings.end());
}

// The group a hyperedge member belongs to: its group id, or else its
// hyperedge id with its creation version, so that members written apart
// without a group id never join.
std::string group_key(const Edge& edge, const std::string& hyperedge_id) {
  const std::string& group_id = metadata_value(edge.metadata, "hyperedge_group_id");
  if (!group_id.empty()) return group_id;
  return hyperedge_id + ":" + std::to_string(edge.created_version);
}

// Which edges a query mode lets the walk follow: theoretical every edge,
// balanced no hypothetical one, empirical only observed or discovered edges
// that are not analogies and, when compressed, name their derivation.
//
// The engine's walks use `mode_admits` (storage/causal_search.cc), which
// agrees in balanced and theoretical mode but has no derivation test:
// expansion collects evidence, so in empirical mode a compressed edge counts
// only when "derived_from" says what it compresses, the provenance the
// expansion's findings are built on; the engine's root walks read only an
// edge's fixed fields.
bool edge_allowed(const Edge& edge, QueryMode mode) {
  switch (mode) {
    case QueryMode::theoretical:
      return true;
    case QueryMode::balanced:
      return edge.origin != EdgeOrigin::hypothetical;
    case QueryMode::empirical:
      if (edge.origin != EdgeOrigin::observed && edge.origin != EdgeOrigin::discovered) {
        return false;
      }
      if (edge.role == EdgeRole::analogical) return false;
      if (edge.role == EdgeRole::compressed) {
        return !metadata_value(edge.metadata, "derived_from").empty();
      }
      return true;
  }
  // A mode this system does not know follows nothing.
  return false;
}

}  // namespace

void ExpansionWarnings::add_unique(const std::string& text) {
  if (seen_.insert(text).second) list_->push_back(text);
}

void ExpansionWarnings::add(const std::string& text) {
  seen_.insert(text);
  list_->push_back(text);
}

bool ExpansionView::temporally_valid(const Metadata& metadata, const std::string& label) {
  TemporalValidity validity;
  Status s = parse_temporal_validity(metadata, &validity);
  if (!s.ok()) {
    warnings_->add_unique("INVALID_TEMPORAL_METADATA: " + label + ": " + s.message);
    return false;
  }
  return !as_of_.has_value() || valid_at(validity, *as_of_);
}

const NodeSummary& ExpansionView::node(uint32_t id) {
  auto found = nodes_.find(id);
  if (found != nodes_.end()) return found->second;

  NodeSummary summary;
  if (std::optional<Node> stored = db_.get_node(id, snapshot_)) {
    summary.usable = temporally_valid(stored->metadata, "node " + std::to_string(id));
    summary.is_root = stored->is_root;
    summary.signature = stored->signature;
  }
  return nodes_.emplace(id, summary).first->second;
}

bool ExpansionView::edge_allowed(const Edge& edge) const {
  return expansion::edge_allowed(edge, mode_);
}

bool ExpansionView::edge_temporally_valid(const Edge& edge) {
  return temporally_valid(edge.metadata, "edge " + std::to_string(edge.id));
}

std::vector<Edge> ExpansionView::outgoing(uint32_t node) const {
  return db_.outgoing_edges(node, snapshot_);
}

IncomingPlan& ExpansionView::incoming(uint32_t node) {
  auto found = plans_.find(node);
  if (found != plans_.end()) return found->second;

  IncomingPlan plan;
  std::map<std::string, std::vector<Edge>> groups;
  for (Edge& edge : db_.incoming_edges(node, snapshot_)) {
    const std::string& hyperedge_id = metadata_value(edge.metadata, "hyperedge_id");
    if (!hyperedge_id.empty() &&
        metadata_value(edge.metadata, "hyperedge_semantics") == "all_sources") {
      groups[group_key(edge, hyperedge_id)].push_back(std::move(edge));
    } else {
      PlainStep step;
      step.edge = std::move(edge);
      plan.plain.push_back(std::move(step));
    }
  }
  plan.groups.reserve(groups.size());
  for (auto& entry : groups) {
    HyperedgeGroup group;
    group.members = std::move(entry.second);
    plan.groups.push_back(std::move(group));
  }
  return plans_.emplace(node, std::move(plan)).first->second;
}

void ExpansionView::check(IncomingPlan* plan, PlainStep* step) {
  if (step->checked) return;
  step->checked = true;
  ++plan->plain_checked;

  const Edge& edge = step->edge;
  step->crossable =
      edge_allowed(edge) && edge_temporally_valid(edge) && node(edge.from).usable;
  if (step->crossable) {
    step->factor = step_factor(edge.confidence);
    step->contradicts = edge.role == EdgeRole::contradicts;
    step->hypothetical = edge.origin == EdgeOrigin::hypothetical;
    step->provenance = assess_edge_provenance(edge);
  }
  // Only the id, the endpoints and the factor are needed from here on.
  Metadata().swap(step->edge.metadata);
}

void ExpansionView::check(HyperedgeGroup* group, uint32_t target) {
  if (group->checked) return;
  group->checked = true;

  const std::vector<Edge>& members = group->members;
  const Edge& first = members.front();
  const std::string& hyperedge_id = metadata_value(first.metadata, "hyperedge_id");
  const std::string& sources_text = metadata_value(first.metadata, "hyperedge_sources");
  group->incomplete_warning = "INCOMPLETE_HYPEREDGE: " + hyperedge_id;

  // Every check runs even after one has failed, so that the temporal checks
  // and node lookups (and their warnings) happen whatever the outcome.
  bool complete = members.size() >= 2;
  if (!parse_hyperedge_sources(sources_text, &group->required_sources)) complete = false;

  std::vector<uint32_t> sources;
  sources.reserve(members.size());
  for (const Edge& member : members) {
    sources.push_back(member.from);
    // Per member the checks stop at the first failure: the temporal check
    // runs only for members that passed the others.
    const bool member_ok = metadata_value(member.metadata, "hyperedge_id") == hyperedge_id &&
                           metadata_value(member.metadata, "hyperedge_sources") == sources_text &&
                           edge_allowed(member) && edge_temporally_valid(member);
    if (!member_ok) complete = false;
  }
  std::sort(sources.begin(), sources.end());
  if (sources != group->required_sources) complete = false;
  if (!hyperedge_arity_equals(metadata_value(first.metadata, "hyperedge_arity"),
                              group->required_sources.size())) {
    complete = false;
  }
  for (uint32_t source : group->required_sources) {
    if (!node(source).usable) complete = false;
  }
  group->complete_apart_from_path = complete;

  if (complete) {
    JointRequirement& requirement = group->requirement;
    requirement.hyperedge_id = hyperedge_id;
    requirement.target_node = target;
    requirement.source_nodes = group->required_sources;
    requirement.all_sources_present = true;
    std::vector<double> factors;
    factors.reserve(members.size());
    for (const Edge& member : members) {
      requirement.member_edges.push_back(member.id);
      group->member_sources.push_back(member.from);
      factors.push_back(step_factor(member.confidence));
      if (member.role == EdgeRole::contradicts) group->contradicts = true;
      if (member.origin == EdgeOrigin::hypothetical) group->hypothetical = true;
      append_provenance(assess_edge_provenance(member), &group->evidence, &group->findings);
    }
    std::sort(requirement.member_edges.begin(), requirement.member_edges.end());
    group->factor = hyperedge_step_factor(factors);
  }
  // Only the parsed results are needed from here on.
  std::vector<Edge>().swap(group->members);
}

}  // namespace velora::expansion
