// The dialectic engine: convergence on the best-supported causal root
// (thesis), the opposition to that answer (antithesis), bounded widened
// re-expansions seeded by the opposition, and the synthesis of the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/dialectic_internal.h"

namespace velora {

namespace {

// Keeps the order in which values first arrived, which sorting would lose. Each call scans the
// whole list, so it suits short lists.
template <typename T>
void append_unique(std::vector<T>* list, const T& value) {
  if (std::find(list->begin(), list->end(), value) == list->end()) list->push_back(value);
}

// A path score nobody can compare (NaN) ranks as 0, never ahead of a real
// one.
double rankable_score(double score) { return score == score ? score : 0.0; }

// The path order of a convergence: the higher score first; scores within the
// tie tolerance count as equal and the lexicographically smaller edge list
// goes first.
std::vector<size_t> ranked_path_indices(const std::vector<DialecticPath>& paths) {
  // Ranks indices and leaves the paths in place, because a PathReference names a path by its
  // position in the root's list.
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // A comparison with a tolerance is not transitive: of scores lying 0, 0.7 and 1.4 tolerances up,
  // neighbours tie but the outer two do not. std::sort requires a strict weak ordering and must
  // not be given this comparison.
  insertion_rank(&order, [&paths](size_t a, size_t b) {
    const double score_a = rankable_score(paths[a].score);
    const double score_b = rankable_score(paths[b].score);
    if (score_a - score_b > kRankingTieTolerance) return true;
    if (score_b - score_a > kRankingTieTolerance) return false;
    // Between tied scores the edge list {3, 9} goes before {5}, and a list goes before any longer
    // one that begins with it.
    return std::lexicographical_compare(paths[a].edges.begin(), paths[a].edges.end(),
                                        paths[b].edges.begin(), paths[b].edges.end());
  });
  return order;
}

// Grows the limits of a re-expansion round; repeated rounds grow them again.
void widen(DialecticOptions* options) {
  // From the default options one round gives 7 hops, 64 paths, 16 paths per root, 40000 states and
  // 16 candidates. The caps stop the growth over repeated rounds. The thresholds and
  // max_selected_paths stay as they are, so a wider search does not lower the bar for an answer.
  options->max_hops = std::min<uint32_t>(options->max_hops + 1, 16);
  options->max_paths = std::min<uint64_t>(options->max_paths * 2, 256);
  options->max_paths_per_root = std::min<uint64_t>(options->max_paths_per_root * 2, 64);
  options->max_visited_states = std::min<uint64_t>(options->max_visited_states * 2, 200000);
  options->semantic_candidates = std::min<uint64_t>(options->semantic_candidates + 4, 64);
}

// The first matching case wins, so strong opposition makes an answer contested whatever its
// residual uncertainty. A score of 0.40 is provisional and 0.54 is contested. "supported" needs an
// empty residual list and no opposition at all.
std::string epistemic_status(const ConvergedAnswer& answer, const OppositionReport& opposition) {
  if (!answer.has_answer) return "abstain";
  if (opposition.opposition_score >= 0.5) return "contested";
  if (!answer.residual_uncertainty.empty() || opposition.opposition_score > 0.0) {
    return "provisional";
  }
  return "supported";
}

}  // namespace

// Passes the options on as they came, since the expander bounds its own copy.
BundleSet DialecticEngine::expand(const std::vector<float>& query, uint64_t signature,
                                  const DialecticOptions& options, uint64_t snapshot) const {
  return VeloraEvidenceExpander(db_).expand(query, signature, options, snapshot);
}

// Takes the first root of the bundle as the best one and does not rank roots again, so the bundle
// must arrive ranked. Below the threshold the answer still carries that root, its confidence and
// its paths. Callers must therefore test has_answer and not look for a zero primary_node.
ConvergedAnswer DialecticEngine::converge(const BundleSet& bundle,
                                          const DialecticOptions& requested) const {
  const DialecticOptions options = bounded_options(requested);
  ConvergedAnswer answer;
  // Without this return, front() below would read from an empty vector. The answer keeps its
  // defaults: no answer, node 0 and confidence 0.
  if (bundle.roots.empty()) {
    answer.residual_uncertainty.push_back("no causal root reached");
    return answer;
  }

  const RootBundle& top = bundle.roots.front();
  answer.primary_node = top.root_node;
  answer.confidence = top.confidence;
  answer.false_promotion_risk = top.provenance_risk;

  std::vector<uint32_t> evidence;
  const std::vector<size_t> ranking = ranked_path_indices(top.paths);
  for (size_t rank = 0; rank < ranking.size(); ++rank) {
    const size_t index = ranking[rank];
    // With a limit of 4 and six paths, ranks 0 to 3 are selected and the other two are listed as
    // discarded. The reference stores the original index, not the rank.
    if (rank < options.max_selected_paths) {
      answer.selected_paths.push_back(
          PathReference{top.root_node, index, "selected by bounded convergence"});
      const std::vector<uint32_t>& edges = top.paths[index].edges;
      evidence.insert(evidence.end(), edges.begin(), edges.end());
    } else {
      answer.discarded_paths.push_back(
          PathReference{top.root_node, index, "lower-ranked path retained in immutable bundle"});
    }
  }
  // Starts at 1 because the paths of root 0 were divided above. Together the two loops put each
  // path of the bundle in exactly one of the two lists.
  for (size_t r = 1; r < bundle.roots.size(); ++r) {
    const RootBundle& other = bundle.roots[r];
    for (size_t index = 0; index < other.paths.size(); ++index) {
      answer.discarded_paths.push_back(
          PathReference{other.root_node, index, "competing causal root retained for opposition"});
    }
  }
  // Selected paths may share edges, and unique removes only neighbouring duplicates, so the sort
  // must come first: {7, 3, 7} becomes {3, 7}.
  std::sort(evidence.begin(), evidence.end());
  evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());
  answer.evidence_edges = std::move(evidence);

  // Any entry here keeps the final status from being "supported", even when the confidence meets
  // the threshold.
  std::vector<std::string>& residual = answer.residual_uncertainty;
  if (top.contradiction_ratio > 0.0) residual.push_back("selected root contains contradictory paths");
  if (top.provenance_risk > 0.0) residual.push_back("selected root contains provenance risks");
  if (bundle.roots.size() > 1) residual.push_back("competing causal roots remain");
  if (bundle.truncated) residual.push_back("expansion stopped at a configured budget");
  // A confidence equal to the threshold is enough. A NaN confidence fails the comparison and gives
  // no answer.
  answer.has_answer = answer.confidence >= options.minimum_confidence;
  if (!answer.has_answer) residual.push_back("confidence is below the convergence threshold");
  return answer;
}

// Gathers claims and nodes first and scores them last, because the score depends on how many
// distinct ones were raised. The answer should come from the same bundle, since its primary node
// is looked up among the bundle's roots.
OppositionReport DialecticEngine::oppose(const BundleSet& bundle, const ConvergedAnswer& answer,
                                         const DialecticOptions& requested) const {
  const DialecticOptions options = bounded_options(requested);
  OppositionReport report;
  // Claims and questions always come as a pair.
  const auto challenge = [&report](const std::string& claim, const std::string& question) {
    append_unique(&report.challenged_claims, claim);
    append_unique(&report.falsification_questions, question);
  };
  // A node named by several claims is listed once, so it adds to the score once: a root with a
  // contradiction, weak provenance and a single path raises three claims but reopens one node.
  const auto reopen = [&report](uint32_t node) { append_unique(&report.reopen_nodes, node); };

  // An empty bundle raises this claim but has no node to reopen, so it can never request a
  // re-expansion, however low the threshold.
  if (!answer.has_answer) {
    challenge("no answer satisfies the convergence threshold",
              "What additional evidence would establish a stable causal root?");
    for (const RootBundle& root : bundle.roots) reopen(root.root_node);
  }

  // Stays null when no root matches, as with an empty bundle. The root is looked up even without
  // an answer, so a root below the threshold is challenged too.
  const RootBundle* selected = nullptr;
  for (const RootBundle& root : bundle.roots) {
    if (root.root_node == answer.primary_node) {
      selected = &root;
      break;
    }
  }

  if (selected != nullptr) {
    if (selected->contradiction_ratio > 0.0) {
      challenge("the converged answer contains a contradiction path",
                "Which observation resolves the contradiction affecting the selected root?");
      reopen(selected->root_node);
    }
    // Coverage is a share of edges, so a single edge without evidence is enough to raise this
    // claim.
    if (selected->provenance_risk > 0.0 || selected->evidence_coverage < 1.0) {
      challenge("the converged answer relies on incomplete or unsafe provenance",
                "Can each selected causal edge be tied to evidence or a derivation chain?");
      reopen(selected->root_node);
    }
    // degeneracy is the number of paths held as a double, so this means fewer than two paths.
    if (selected->degeneracy < 2.0) {
      challenge("the selected root is supported by only one retrieved path",
                "Is there an independent path that supports or contradicts this root?");
      reopen(selected->root_node);
    }
  }

  if (bundle.roots.size() > 1) {
    challenge("convergence selected one root while competing roots remain",
              "What evidence discriminates the selected root from its strongest alternative?");
    // Skips the first root because converge selected it. Without an answer these nodes are already
    // listed, and the duplicates are dropped.
    for (size_t r = 1; r < bundle.roots.size(); ++r) reopen(bundle.roots[r].root_node);
  }

  if (bundle.truncated) {
    challenge("the expansion budget may have hidden additional paths",
              "Does a bounded re-expansion reveal a materially different explanation?");
    if (selected != nullptr) reopen(selected->root_node);
  }

  // Two roots with complete evidence, the selected one having a single path, give two claims and
  // two nodes: 2 * 0.18 + 2 * 0.04 = 0.44. The sum is capped at 1.
  report.opposition_score =
      std::min(1.0, 0.18 * static_cast<double>(report.challenged_claims.size()) +
                        0.04 * static_cast<double>(report.reopen_nodes.size()));
  // At the default threshold of 0.25, one claim with one node scores 0.22 and asks for nothing,
  // while two claims with one node score 0.40 and do.
  report.requests_reexpansion = !report.reopen_nodes.empty() &&
                                report.opposition_score >= options.reexpansion_threshold;
  return report;
}

// Each pass runs expand, converge and oppose in that order, since each step needs the result of
// the one before. The path indices in final_convergence refer to reopened_bundle when
// has_reopened_bundle is set, and to initial_bundle otherwise.
DialecticResult DialecticEngine::reason(const std::vector<float>& query, uint64_t signature,
                                        const DialecticOptions& options,
                                        uint64_t snapshot) const {
  const DialecticOptions bounded = bounded_options(options);
  DialecticResult result;
  // One snapshot for every expansion of the run, so that rounds compare the
  // same store.
  if (snapshot == kLatestSnapshot) snapshot = db_.snapshot();

  result.initial_bundle = expand(query, signature, bounded, snapshot);
  result.initial_convergence = converge(result.initial_bundle, bounded);
  result.initial_opposition = oppose(result.initial_bundle, result.initial_convergence, bounded);
  // Copied before the loop so that the final records are complete when no round runs, and because
  // the loop condition reads final_opposition.
  result.final_convergence = result.initial_convergence;
  result.final_opposition = result.initial_opposition;

  // Kept outside the loop so that the growth adds up from round to round. The round limit is still
  // read from the original bounded options.
  DialecticOptions widened = bounded;
  while (result.rounds < bounded.max_opposition_rounds) {
    // Ends the run early once the latest opposition has nothing to reopen or scores below the
    // threshold.
    if (!result.final_opposition.requests_reexpansion) break;
    widen(&widened);
    // Replaces the seeds of the previous pass instead of adding to them, so each round starts from
    // what the last opposition named.
    widened.seed_nodes = result.final_opposition.reopen_nodes;
    // Overwrites the bundle of an earlier round. Only the first and the last expansion remain in
    // the result.
    result.reopened_bundle = expand(query, signature, widened, snapshot);
    result.has_reopened_bundle = true;
    result.final_convergence = converge(result.reopened_bundle, widened);
    result.final_opposition = oppose(result.reopened_bundle, result.final_convergence, widened);
    ++result.rounds;
  }

  DialecticSynthesis& synthesis = result.synthesis;
  synthesis.has_answer = result.final_convergence.has_answer;
  synthesis.primary_node = result.final_convergence.primary_node;
  synthesis.confidence = result.final_convergence.confidence;
  synthesis.evidence_edges = result.final_convergence.evidence_edges;
  synthesis.residual_uncertainty = result.final_convergence.residual_uncertainty;
  // Both arguments come from the same last pass. Mixing in an initial record would judge the
  // answer by an opposition raised against a different one.
  synthesis.epistemic_status = epistemic_status(result.final_convergence, result.final_opposition);
  result.durable_writes = false;
  return result;
}

}  // namespace velora
