// Writers of the policy object, the dialectic result and the hypothesis set.
#include "server/reasoning_json.h"

#include <cmath>
#include <cstdint>

#include "learning/learning.h"
#include "reasoning/dialectic.h"
#include "runtime/tamsel.h"
#include "server/http_text.h"
#include "server/json_writer.h"

namespace velora::server {

// Turns reasoning results into JSON by walking each struct in a fixed order over one shared
// JsonWriter. The object writers nest: a bundle writes its roots and each root writes its paths,
// all appending to the same string. A nested writer emits exactly one value, so its caller must
// have written a key or opened an array just before. The two string-returning functions at the end
// own the buffer, open the outermost object and call the others for its parts.
void write_retrieval_policy(JsonWriter& w, const RetrievalPolicy& p) {
  w.begin_object();
  w.member_string("version", p.version);
  w.member_unsigned("semantic_candidates", p.semantic_candidates);
  w.member_unsigned("max_hops", p.max_hops);
  w.member_unsigned("max_paths", p.max_paths);
  w.member_unsigned("max_paths_per_root", p.max_paths_per_root);
  w.member_unsigned("max_visited_states", p.max_visited_states);
  w.member_unsigned("max_opposition_rounds", p.max_opposition_rounds);
  w.member_number("minimum_confidence", p.minimum_confidence);
  w.member_number("reexpansion_threshold", p.reexpansion_threshold);
  w.end_object();
}

// Binds a writer to the caller's string, so the object lands after whatever *out already holds. A
// comma or key that must come before it is the caller's job.
void append_retrieval_policy(std::string* out, const RetrievalPolicy& policy) {
  JsonWriter w(out);
  write_retrieval_policy(w, policy);
}

namespace {

// Called from write_root inside its open "paths" array, which is why no key is written here. The
// two nested lists are built by hand because their elements are objects, while plain id lists go
// through member_ids.
void write_path(JsonWriter& w, const DialecticPath& path) {
  w.begin_object();
  w.member_unsigned("anchor_node", path.anchor_node);
  w.member_ids("nodes", path.nodes);
  w.member_ids("edges", path.edges);
  w.member_number("score", path.score);
  w.member_boolean("contains_contradiction", path.contains_contradiction);
  w.member_boolean("contains_hypothetical", path.contains_hypothetical);
  // The array is opened even when the path has no joint requirements, so a client finds an empty
  // list instead of a missing key. The same holds for the findings below.
  w.key("joint_requirements");
  w.begin_array();
  for (const JointRequirement& j : path.joint_requirements) {
    w.begin_object();
    w.member_string("hyperedge_id", j.hyperedge_id);
    w.member_unsigned("target_node", j.target_node);
    w.member_ids("source_nodes", j.source_nodes);
    w.member_ids("member_edges", j.member_edges);
    w.member_boolean("all_sources_present", j.all_sources_present);
    w.end_object();
  }
  w.end_array();
  w.key("provenance_findings");
  w.begin_array();
  for (const ProvenanceFinding& f : path.provenance_findings) {
    w.begin_object();
    w.member_unsigned("edge_id", f.edge_id);
    w.member_string("code", f.code);
    w.member_string("detail", f.detail);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The ratios and scores are copied as the engine left them; nothing is recomputed from the paths
// written underneath. A root without paths still gets "paths" as an empty array.
void write_root(JsonWriter& w, const RootBundle& root) {
  w.begin_object();
  w.member_unsigned("root_node", root.root_node);
  w.member_number("confidence", root.confidence);
  w.member_number("degeneracy", root.degeneracy);
  w.member_number("diversity", root.diversity);
  w.member_number("contradiction_ratio", root.contradiction_ratio);
  w.member_number("evidence_coverage", root.evidence_coverage);
  w.member_number("provenance_risk", root.provenance_risk);
  w.key("paths");
  w.begin_array();
  for (const DialecticPath& path : root.paths) write_path(w, path);
  w.end_array();
  w.end_object();
}

}  // namespace

// Used for both the initial and the reopened bundle, so the two have the same shape in the answer.
// A key added here shows up in both places.
void write_dialectic_bundle(JsonWriter& w, const BundleSet& bundle) {
  w.begin_object();
  w.member_unsigned("snapshot_version", bundle.snapshot_version);
  w.member_ids("semantic_candidates", bundle.semantic_candidates);
  w.member_unsigned("visited_states", bundle.visited_states);
  w.member_boolean("truncated", bundle.truncated);
  w.member_strings("warnings", bundle.warnings);
  w.key("roots");
  w.begin_array();
  for (const RootBundle& root : bundle.roots) write_root(w, root);
  w.end_array();
  w.end_object();
}

// Written twice per dialectic answer, for the initial and the final convergence. The primary node
// and confidence go out even when has_answer is false, so a reader must test that flag before
// using them.
void write_dialectic_convergence(JsonWriter& w, const ConvergedAnswer& a) {
  w.begin_object();
  w.member_boolean("has_answer", a.has_answer);
  w.member_unsigned("primary_node", a.primary_node);
  w.member_number("confidence", a.confidence);
  w.member_number("false_promotion_risk", a.false_promotion_risk);
  w.member_ids("evidence_edges", a.evidence_edges);
  w.member_strings("residual_uncertainty", a.residual_uncertainty);
  // Selected and discarded paths are reduced to their counts. With 3 selected and 5 discarded, the
  // object carries 3 and 5 and none of the paths; the paths in full belong to the bundle.
  w.member_unsigned("selected_path_count", a.selected_paths.size());
  w.member_unsigned("discarded_path_count", a.discarded_paths.size());
  w.end_object();
}

// Shared by the initial and final opposition. The runtime answer has its own shorter opposition
// object with other key names, so a change here does not reach it.
void write_dialectic_opposition(JsonWriter& w, const OppositionReport& r) {
  w.begin_object();
  w.member_number("opposition_score", r.opposition_score);
  w.member_boolean("requests_reexpansion", r.requests_reexpansion);
  w.member_strings("challenged_claims", r.challenged_claims);
  w.member_strings("falsification_questions", r.falsification_questions);
  w.member_ids("reopen_nodes", r.reopen_nodes);
  w.end_object();
}

// Lays the run out in the order it happened: first bundle, convergence and opposition, then the
// reopened bundle if there is one, the final pair and the synthesis. The writer holds a pointer to
// the local string, so the string has to be declared first and returned after the last end_object.
std::string dialectic_json(const DialecticResult& result) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.key("initial_bundle");
  write_dialectic_bundle(w, result.initial_bundle);
  w.key("initial_convergence");
  write_dialectic_convergence(w, result.initial_convergence);
  w.key("initial_opposition");
  write_dialectic_opposition(w, result.initial_opposition);
  w.member_boolean("has_reopened_bundle", result.has_reopened_bundle);
  // The flag above is written in either case, while the bundle's key is left out entirely when
  // nothing was reopened. Clients should branch on has_reopened_bundle and not expect a null here.
  if (result.has_reopened_bundle) {
    w.key("reopened_bundle");
    write_dialectic_bundle(w, result.reopened_bundle);
  }
  w.key("final_convergence");
  write_dialectic_convergence(w, result.final_convergence);
  w.key("final_opposition");
  write_dialectic_opposition(w, result.final_opposition);
  // The synthesis is written inline because this is the one place it appears. It resembles a
  // convergence object but carries an epistemic status in place of the risk and the path counts.
  const DialecticSynthesis& s = result.synthesis;
  w.key("synthesis");
  w.begin_object();
  w.member_boolean("has_answer", s.has_answer);
  w.member_unsigned("primary_node", s.primary_node);
  w.member_number("confidence", s.confidence);
  w.member_string("epistemic_status", s.epistemic_status);
  w.member_ids("evidence_edges", s.evidence_edges);
  w.member_strings("residual_uncertainty", s.residual_uncertainty);
  w.end_object();
  w.member_unsigned("rounds", result.rounds);
  w.member_boolean("durable_writes", result.durable_writes);
  w.end_object();
  return out;
}

// Writes the fields of the whole set first and then one object per proposal. The policy is
// borrowed for the length of the call and may be null.
std::string tamsel_json(const HypothesisSet& set, const PolicyState* active) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.member_unsigned("snapshot_version", set.snapshot_version);
  w.member_string("epistemic_status", set.epistemic_status);
  w.member_boolean("durable_writes", set.durable_writes);
  // The key is present in both cases and null stands for a run without an active policy. Since the
  // key is already out, one of the two branches has to write a value or the JSON would break.
  w.key("active_policy");
  if (active != nullptr) {
    write_retrieval_policy(w, active->policy);
  } else {
    w.null();
  }
  w.member_strings("discriminating_tests", set.discriminating_tests);
  w.member_strings("warnings", set.warnings);
  w.key("proposals");
  w.begin_array();
  for (const HypothesisProposal& p : set.proposals) {
    w.begin_object();
    w.member_unsigned("root_node", p.root_node);
    w.member_string("statement", p.statement);
    // A proposal is never evidence, whatever its record says.
    w.member_string("origin", "hypothetical");
    w.member_number("plausibility", p.plausibility);
    w.member_ids("evidence_edges", p.evidence_edges);
    w.member_strings("discriminating_tests", p.discriminating_tests);
    // Copied from the proposal, unlike the origin above, which is a fixed text for each proposal.
    w.member_boolean("eligible_for_truth_promotion", p.eligible_for_truth_promotion);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace velora::server
