// Folding a path verifier's results into the paths of an expansion.
#include "reasoning/path_verifier.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace velora {

namespace {

// Clamps to [0, 1]. A NaN counts as 0: a verifier that cannot produce a
// number must not leave a path looking fully relevant or complete.
double verifier_score(double value) {
  // The negated test is what catches NaN: every comparison with NaN is false, so `value < 0.0`
  // would let it through. Negative scores also become 0.
  if (!(value >= 0.0)) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

// Both sides are clamped, so a stored score outside [0, 1] is brought into range as well. An old
// 0.8 with a reported 1.7 gives min(1.0, 0.8) = 0.8.
double merged_score(double old_value, double reported) {
  return std::min(verifier_score(reported), verifier_score(old_value));
}

// Contradiction wins; two different definite states cancel out to
// unverified; otherwise whichever side says something.
SemanticVerification merged_semantic(SemanticVerification path_state,
                                     SemanticVerification reported) {
  const auto p = static_cast<uint8_t>(path_state);
  const auto v = static_cast<uint8_t>(reported);
  constexpr auto kContradicted = static_cast<uint8_t>(SemanticVerification::contradicted);
  if (p == kContradicted || v == kContradicted) return SemanticVerification::contradicted;
  // State 0 counts as having nothing to say, so only two differing nonzero states cancel.
  // Contradiction has already returned above.
  if (p != 0 && v != 0 && p != v) return SemanticVerification::unverified;
  return v == 0 ? path_state : reported;
}

// std::unique drops only adjacent repeats, so the sort must come first.
void sort_distinct(std::vector<std::string>* texts) {
  std::sort(texts->begin(), texts->end());
  texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
}

}  // namespace

void apply_path_verifier(BundleSet* set, const PathVerifier& verifier,
                         const std::vector<float>& query, uint64_t signature, QueryMode mode) {
  if (set == nullptr) return;

  std::set<std::string> seen_versions;
  for (RootBundle& root : set->roots) {
    for (DialecticPath& path : root.paths) {
      const PathVerificationContext context{query, signature, set->snapshot_version,
                                            root.root_node, mode};
      PathVerification result = verifier.verify(path, context);

      // Results are merged in place, so a second run starts from the lowered scores and can only
      // keep or reduce them.
      path.verifier_query_relevance =
          merged_score(path.verifier_query_relevance, result.query_relevance);
      path.verifier_target_relevance =
          merged_score(path.verifier_target_relevance, result.target_relevance);
      path.verifier_completeness = merged_score(path.verifier_completeness, result.completeness);

      if (result.verdict != PathVerdict::none) path.verifier_verdict = result.verdict;
      path.semantic_verification =
          merged_semantic(path.semantic_verification, result.semantic_verification);

      if (!result.version.empty()) {
        // This copy must precede the move below, which leaves result.version with unspecified
        // contents.
        path.verifier_version = result.version;
        seen_versions.insert(std::move(result.version));
      }

      path.verifier_findings.insert(path.verifier_findings.end(),
                                    std::make_move_iterator(result.findings.begin()),
                                    std::make_move_iterator(result.findings.end()));
      sort_distinct(&path.verifier_findings);
    }
  }

  // Runs after every path is done, so a version reported for many paths gives one warning.
  for (const std::string& version : seen_versions) {
    set->warnings.push_back("PATH_VERIFIER_VERSION:" + version);
  }
  // Covers warnings that were already in the set too, so applying the same verifier version again
  // adds no duplicate.
  sort_distinct(&set->warnings);
}

}  // namespace velora
