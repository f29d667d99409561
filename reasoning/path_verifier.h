// The path verifier hook: an optional second opinion on every causal path of
// an evidence expansion. An embedding application implements PathVerifier;
// apply_path_verifier runs it over a bundle and folds its results into the
// paths' verifier fields. The system itself ships no verifier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "storage/db.h"

namespace velora {

// What a verifier knows about the expansion a path came from.
struct PathVerificationContext {
  // The query embedding of the expansion; borrowed, not owned.
  const std::vector<float>& query;
  // The query's bit signature.
  uint64_t signature = 0;
  // The bundle's snapshot.
  uint64_t snapshot_version = 0;
  // The root whose path is being verified.
  uint32_t root_node = 0;
  // The query mode of the expansion.
  QueryMode mode = QueryMode::balanced;
};

// A verifier's judgement of one path. The defaults change nothing when
// merged: scores can only lower a path's scores, `none`, `unverified` and an
// empty version keep the path's values.
struct PathVerification {
  // Relevance of the path to the query, expected in [0, 1].
  double query_relevance = 1.0;
  // Relevance of the path to its target, expected in [0, 1].
  double target_relevance = 1.0;
  // Completeness of the path's critical chain, expected in [0, 1].
  double completeness = 1.0;
  // `none` keeps the path's verdict.
  PathVerdict verdict = PathVerdict::none;
  // `unverified` keeps the path's state.
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  // Empty keeps the path's version.
  std::string version;
  // Coded findings to add to the path.
  std::vector<std::string> findings;
};

// The extension point. `verify` is called once per path, synchronously, in
// root order and path order; it may throw, and the exception reaches the
// caller of apply_path_verifier.
class PathVerifier {
 public:
  virtual ~PathVerifier() = default;
  virtual PathVerification verify(const DialecticPath& path,
                                  const PathVerificationContext& context) const = 0;
};

// Runs `verifier` over every path of `*set` and merges its results into the
// paths: scores take the minimum of the old and the clamped new value (a NaN
// counts as 0), a verdict other than none replaces the old one, semantic
// states combine with contradiction winning, a non-empty version replaces the
// old one, and findings are added (sorted, distinct). Then one warning
// "PATH_VERIFIER_VERSION:<version>" per distinct version seen is added and the
// set's warnings are sorted and de-duplicated. A null `set` does nothing.
//
// When `verify` throws, the exception propagates: the paths already done keep
// their merged values, the rest stay untouched, and no warning is added.
void apply_path_verifier(BundleSet* set, const PathVerifier& verifier,
                         const std::vector<float>& query, uint64_t signature, QueryMode mode);

}  // namespace velora
