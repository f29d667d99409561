// The hypothesis engine: one dialectic run, then one proposal per visible
// causal root of its final bundle, falling back to the semantic candidates
// when no root could be proposed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"
#include "runtime/tamsel.h"
#include "runtime/tamsel_engine_internal.h"
#include "storage/db.h"
#include "storage/numeric.h"

namespace velora {

namespace {

constexpr char kNoCausalEvidenceWarning[] = "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY";

using numeric::clamp01;

uint64_t bounded_limit(uint64_t max_hypotheses) {
  if (max_hypotheses == 0) return 1;
  return std::min(max_hypotheses, kMaxHypotheses);
}

// Every edge that lies on one of the root's paths, once, ascending.
std::vector<uint32_t> edges_behind(const RootBundle& root) {
  std::vector<uint32_t> edges;
  for (const DialecticPath& path : root.paths) {
    edges.insert(edges.end(), path.edges.begin(), path.edges.end());
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

// A proposal with everything but the evidence filled in.
HypothesisProposal bare_proposal(uint32_t node, std::string statement,
                                 const std::vector<std::string>& tests) {
  HypothesisProposal proposal;
  proposal.root_node = node;
  proposal.statement = std::move(statement);
  proposal.origin = EdgeOrigin::hypothetical;
  proposal.discriminating_tests = tests;
  proposal.eligible_for_truth_promotion = false;
  return proposal;
}

}  // namespace

namespace tamsel_engine {

HypothesisSet hypotheses_from_run(const VeloraDB& db, const DialecticResult& run,
                                  uint64_t max_hypotheses) {
  const uint64_t limit = bounded_limit(max_hypotheses);
  const BundleSet& bundle = run.has_reopened_bundle ? run.reopened_bundle : run.initial_bundle;
  // Every node read of one set names the bundle's own snapshot, so the
  // statements are the contents the evidence was found under.
  const uint64_t snapshot = bundle.snapshot_version;

  HypothesisSet set;
  set.snapshot_version = snapshot;
  set.epistemic_status = run.synthesis.epistemic_status;
  set.discriminating_tests = run.final_opposition.falsification_questions;
  set.warnings = bundle.warnings;

  // The limit is tested before each read, and a root whose node is not
  // visible does not use up a place.
  for (const RootBundle& root : bundle.roots) {
    if (set.proposals.size() >= limit) break;
    std::optional<Node> node = db.get_node(root.root_node, snapshot);
    if (!node) continue;
    HypothesisProposal proposal =
        bare_proposal(root.root_node, std::move(node->content), set.discriminating_tests);
    proposal.plausibility = clamp01(root.confidence);
    proposal.evidence_edges = edges_behind(root);
    set.proposals.push_back(std::move(proposal));
  }

  // Without a causal root to offer, the nodes the query resembles are still
  // worth naming, but with no plausibility and no evidence: they are only
  // starting points for a search, and the warning says so.
  if (set.proposals.empty()) {
    for (uint32_t candidate : bundle.semantic_candidates) {
      if (set.proposals.size() >= limit) break;
      std::optional<Node> node = db.get_node(candidate, snapshot);
      if (!node) continue;
      HypothesisProposal proposal =
          bare_proposal(candidate, std::move(node->content), set.discriminating_tests);
      proposal.plausibility = 0.0;
      set.proposals.push_back(std::move(proposal));
    }
    if (std::find(set.warnings.begin(), set.warnings.end(), kNoCausalEvidenceWarning) ==
        set.warnings.end()) {
      set.warnings.push_back(kNoCausalEvidenceWarning);
    }
  }

  set.durable_writes = false;
  return set;
}

}  // namespace tamsel_engine

HypothesisSet TamselEngine::propose(const std::vector<float>& query, uint64_t signature,
                                    const DialecticOptions& options, uint64_t max_hypotheses,
                                    uint64_t snapshot) const {
  // The dialectic run bounds the options and resolves the snapshot itself.
  const DialecticResult run = DialecticEngine(db_).reason(query, signature, options, snapshot);
  return tamsel_engine::hypotheses_from_run(db_, run, max_hypotheses);
}

}  // namespace velora
