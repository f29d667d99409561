// Writers of the policy object, the dialectic result and the hypothesis set.
#include "server/reasoning_json.h"

#include <cmath>
#include <cstdint>

#include "learning/learning.h"
#include "reasoning/dialectic.h"
#include "runtime/tamsel.h"
#include "server/http_text.h"
#include "server/reasoning_json_internal.h"

namespace velora::server {

namespace json_parts {

void key(std::string* out, const char* name, bool first) {
  if (!first) out->push_back(',');
  out->push_back('"');
  *out += name;
  *out += "\":";
}
void number(std::string* out, const char* name, double value, bool first) {
  key(out, name, first);
  append_json_number(out, value);
}
void unsigned_number(std::string* out, const char* name, uint64_t value, bool first) {
  key(out, name, first);
  *out += std::to_string(value);
}
void boolean(std::string* out, const char* name, bool value, bool first) {
  key(out, name, first);
  *out += value ? "true" : "false";
}
void string(std::string* out, const char* name, const std::string& value, bool first) {
  key(out, name, first);
  append_json_string(out, value);
}
void ids(std::string* out, const char* name, const std::vector<uint32_t>& value, bool first) {
  key(out, name, first);
  append_u32_array(out, value);
}
void strings(std::string* out, const char* name, const std::vector<std::string>& value, bool first) {
  key(out, name, first);
  append_string_array(out, value);
}

}  // namespace json_parts

using namespace json_parts;

void append_retrieval_policy(std::string* out, const RetrievalPolicy& p) {
  out->push_back('{');
  string(out, "version", p.version, true);
  unsigned_number(out, "semantic_candidates", p.semantic_candidates);
  unsigned_number(out, "max_hops", p.max_hops);
  unsigned_number(out, "max_paths", p.max_paths);
  unsigned_number(out, "max_paths_per_root", p.max_paths_per_root);
  unsigned_number(out, "max_visited_states", p.max_visited_states);
  unsigned_number(out, "max_opposition_rounds", p.max_opposition_rounds);
  number(out, "minimum_confidence", p.minimum_confidence);
  number(out, "reexpansion_threshold", p.reexpansion_threshold);
  out->push_back('}');
}

namespace {

void append_path(std::string* out, const DialecticPath& path) {
  out->push_back('{');
  unsigned_number(out, "anchor_node", path.anchor_node, true);
  ids(out, "nodes", path.nodes);
  ids(out, "edges", path.edges);
  number(out, "score", path.score);
  boolean(out, "contains_contradiction", path.contains_contradiction);
  boolean(out, "contains_hypothetical", path.contains_hypothetical);
  key(out, "joint_requirements");
  out->push_back('[');
  for (size_t i = 0; i < path.joint_requirements.size(); ++i) {
    const JointRequirement& j = path.joint_requirements[i];
    if (i > 0) out->push_back(',');
    out->push_back('{');
    string(out, "hyperedge_id", j.hyperedge_id, true);
    unsigned_number(out, "target_node", j.target_node);
    ids(out, "source_nodes", j.source_nodes);
    ids(out, "member_edges", j.member_edges);
    boolean(out, "all_sources_present", j.all_sources_present);
    out->push_back('}');
  }
  out->push_back(']');
  key(out, "provenance_findings");
  out->push_back('[');
  for (size_t i = 0; i < path.provenance_findings.size(); ++i) {
    const ProvenanceFinding& f = path.provenance_findings[i];
    if (i > 0) out->push_back(',');
    out->push_back('{');
    unsigned_number(out, "edge_id", f.edge_id, true);
    string(out, "code", f.code);
    string(out, "detail", f.detail);
    out->push_back('}');
  }
  out->push_back(']');
  out->push_back('}');
}

void append_root(std::string* out, const RootBundle& root) {
  out->push_back('{');
  unsigned_number(out, "root_node", root.root_node, true);
  number(out, "confidence", root.confidence);
  number(out, "degeneracy", root.degeneracy);
  number(out, "diversity", root.diversity);
  number(out, "contradiction_ratio", root.contradiction_ratio);
  number(out, "evidence_coverage", root.evidence_coverage);
  number(out, "provenance_risk", root.provenance_risk);
  key(out, "paths");
  out->push_back('[');
  for (size_t i = 0; i < root.paths.size(); ++i) {
    if (i > 0) out->push_back(',');
    append_path(out, root.paths[i]);
  }
  out->push_back(']');
  out->push_back('}');
}

}  // namespace

void append_dialectic_bundle(std::string* out, const BundleSet& bundle) {
  out->push_back('{');
  unsigned_number(out, "snapshot_version", bundle.snapshot_version, true);
  ids(out, "semantic_candidates", bundle.semantic_candidates);
  unsigned_number(out, "visited_states", bundle.visited_states);
  boolean(out, "truncated", bundle.truncated);
  strings(out, "warnings", bundle.warnings);
  key(out, "roots");
  out->push_back('[');
  for (size_t i = 0; i < bundle.roots.size(); ++i) {
    if (i > 0) out->push_back(',');
    append_root(out, bundle.roots[i]);
  }
  out->push_back(']');
  out->push_back('}');
}

void append_dialectic_convergence(std::string* out, const ConvergedAnswer& a) {
  out->push_back('{');
  boolean(out, "has_answer", a.has_answer, true);
  unsigned_number(out, "primary_node", a.primary_node);
  number(out, "confidence", a.confidence);
  number(out, "false_promotion_risk", a.false_promotion_risk);
  ids(out, "evidence_edges", a.evidence_edges);
  strings(out, "residual_uncertainty", a.residual_uncertainty);
  unsigned_number(out, "selected_path_count", a.selected_paths.size());
  unsigned_number(out, "discarded_path_count", a.discarded_paths.size());
  out->push_back('}');
}

void append_dialectic_opposition(std::string* out, const OppositionReport& r) {
  out->push_back('{');
  number(out, "opposition_score", r.opposition_score, true);
  boolean(out, "requests_reexpansion", r.requests_reexpansion);
  strings(out, "challenged_claims", r.challenged_claims);
  strings(out, "falsification_questions", r.falsification_questions);
  ids(out, "reopen_nodes", r.reopen_nodes);
  out->push_back('}');
}

std::string dialectic_json(const DialecticResult& result) {
  std::string out = "{";
  key(&out, "initial_bundle", true);
  append_dialectic_bundle(&out, result.initial_bundle);
  key(&out, "initial_convergence");
  append_dialectic_convergence(&out, result.initial_convergence);
  key(&out, "initial_opposition");
  append_dialectic_opposition(&out, result.initial_opposition);
  boolean(&out, "has_reopened_bundle", result.has_reopened_bundle);
  if (result.has_reopened_bundle) {
    key(&out, "reopened_bundle");
    append_dialectic_bundle(&out, result.reopened_bundle);
  }
  key(&out, "final_convergence");
  append_dialectic_convergence(&out, result.final_convergence);
  key(&out, "final_opposition");
  append_dialectic_opposition(&out, result.final_opposition);
  const DialecticSynthesis& s = result.synthesis;
  key(&out, "synthesis");
  out.push_back('{');
  boolean(&out, "has_answer", s.has_answer, true);
  unsigned_number(&out, "primary_node", s.primary_node);
  number(&out, "confidence", s.confidence);
  string(&out, "epistemic_status", s.epistemic_status);
  ids(&out, "evidence_edges", s.evidence_edges);
  strings(&out, "residual_uncertainty", s.residual_uncertainty);
  out.push_back('}');
  unsigned_number(&out, "rounds", result.rounds);
  boolean(&out, "durable_writes", result.durable_writes);
  out.push_back('}');
  return out;
}

std::string tamsel_json(const HypothesisSet& set, const PolicyState* active) {
  std::string out = "{";
  unsigned_number(&out, "snapshot_version", set.snapshot_version, true);
  string(&out, "epistemic_status", set.epistemic_status);
  boolean(&out, "durable_writes", set.durable_writes);
  key(&out, "active_policy");
  if (active != nullptr) {
    append_retrieval_policy(&out, active->policy);
  } else {
    out += "null";
  }
  strings(&out, "discriminating_tests", set.discriminating_tests);
  strings(&out, "warnings", set.warnings);
  key(&out, "proposals");
  out.push_back('[');
  for (size_t i = 0; i < set.proposals.size(); ++i) {
    const HypothesisProposal& p = set.proposals[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    unsigned_number(&out, "root_node", p.root_node, true);
    string(&out, "statement", p.statement);
    // A proposal is never evidence, whatever its record says.
    string(&out, "origin", "hypothetical");
    number(&out, "plausibility", p.plausibility);
    ids(&out, "evidence_edges", p.evidence_edges);
    strings(&out, "discriminating_tests", p.discriminating_tests);
    boolean(&out, "eligible_for_truth_promotion", p.eligible_for_truth_promotion);
    out.push_back('}');
  }
  out.push_back(']');
  out.push_back('}');
  return out;
}

}  // namespace velora::server
