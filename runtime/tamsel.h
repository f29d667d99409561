// The hypothesis engine: lists the causes that could explain a query without
// committing to any of them. One dialectic run over the store yields a final
// evidence bundle; its causal roots become hypotheses, each with the content
// of its root node, a plausibility and the evidence edges behind it, plus the
// questions that would tell them apart. Every proposal is hypothetical and
// never eligible for truth promotion, and the engine never writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "storage/db.h"

namespace velora {

// The most proposals one set may hold; a larger request is cut down to it.
inline constexpr uint64_t kMaxHypotheses = 16;

// One proposed cause.
struct HypothesisProposal {
  // A causal root, or a semantic candidate when no root could be proposed.
  uint32_t root_node = 0;
  // The node's content at the bundle's snapshot.
  std::string statement;
  // Always hypothetical: a proposal is never evidence in its own right.
  EdgeOrigin origin = EdgeOrigin::hypothetical;
  // The root's confidence clamped to [0, 1]; 0 for a semantic candidate.
  double plausibility = 0.0;
  // Ascending, distinct ids of all edges on the root's paths; empty for a
  // semantic candidate.
  std::vector<uint32_t> evidence_edges;
  // A copy of the set's discriminating tests.
  std::vector<std::string> discriminating_tests;
  // Always false.
  bool eligible_for_truth_promotion = false;
};

// The proposals of one query with what the run said about them.
struct HypothesisSet {
  // The snapshot of the bundle the proposals come from.
  uint64_t snapshot_version = 0;
  // At most the requested limit, in the bundle's root order.
  std::vector<HypothesisProposal> proposals;
  // The falsification questions of the run's final opposition.
  std::vector<std::string> discriminating_tests;
  // The bundle's warnings, then "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY" when no
  // causal root produced a proposal.
  std::vector<std::string> warnings;
  // The run's synthesis status: "abstain", "contested", "provisional" or
  // "supported".
  std::string epistemic_status = "abstain";
  // Always false: proposing never writes to the store.
  bool durable_writes = false;
};

// Read-only; holds only its database reference, so the database must outlive
// the engine. Any number of threads may call `propose` at once.
class TamselEngine {
 public:
  explicit TamselEngine(const VeloraDB& db) : db_(db) {}

  // Runs one dialectic reasoning pass with the query, signature, options and
  // snapshot as given (kLatestSnapshot means the current one) and proposes
  // at most `max_hypotheses` causes from its final bundle; 0 asks for one,
  // and anything above kMaxHypotheses for kMaxHypotheses. Has no error path
  // of its own: what the dialectic run raises passes through.
  HypothesisSet propose(const std::vector<float>& query, uint64_t signature,
                        const DialecticOptions& options, uint64_t max_hypotheses,
                        uint64_t snapshot) const;

 private:
  const VeloraDB& db_;
};

}  // namespace velora
