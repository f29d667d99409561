// The complete governed run over real databases: the empty store, small
// causal graphs and the G0 projection; the recovery loop's limits, traces and
// stop codes; the status guards driven by stub path verifiers and prior
// states; events, receipt and model-world record. Every run must leave the
// database version where it was.
#include "runtime/tamsel_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/hash.h"
#include "tests/temp_dir.h"

// The loop's file-local helpers must stay private: were one of these
// exported, this definition would clash with it at link time.
namespace velora {
namespace governed_run {
// A clash needs the same name, namespace and parameter types, so when a helper's parameters
// change, its twin here has to change with it. The returned values do not matter, since nothing in
// the tests calls these functions.
bool has_action(const EscapePlan&, EscapeAction) { return false; }
bool has_searchable_action(const EscapePlan&) { return false; }
bool depth_repair_active(const EscapePlan&) { return false; }
uint64_t saturating_add(uint64_t, uint64_t) { return 0; }
}  // namespace governed_run
}  // namespace velora

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using S = GovernedEpistemicStatus;
using Type = EpistemicEventType;
using Source = EpistemicEventSource;

constexpr uint64_t kQuerySignature = 0b1110;
// Refused by the query signature: such a node is never an anchor.
constexpr uint64_t kOffSignature = 0b0001;
// The fixtures' anchors lie close to this vector, such as {1, 0.1, 0, 0}. Roots, fillers and
// effects are orthogonal to it, so neither similarity nor signature makes them candidates.
const std::vector<float> kQuery = {1.0f, 0.0f, 0.0f, 0.0f};

constexpr char kNotVerified[] =
    "semantic correctness of the selected target has not been externally verified";
constexpr char kNonObservedText[] =
    "selected evidence contains a non-observed edge and cannot be silently resolved";

// Gives an edge its source and its evidence family. Two edges count as independent support when
// their families differ; the events later name a family as "family:f1".
Metadata sourced(const std::string& source, const std::string& family) {
  return {{"source_id", source}, {"evidence_family_id", family}};
}

std::vector<Type> event_types(const TamselRuntimeResult& result) {
  std::vector<Type> types;
  for (const NativeEpistemicEvent& event : result.receipt.events) types.push_back(event.type);
  return types;
}

// One code per recovery round. A round after which the loop went on has an empty code, so the last
// entry is the one that tells why the loop ended.
std::vector<std::string> stop_codes(const TamselRuntimeResult& result) {
  std::vector<std::string> codes;
  for (const RecoveryRoundTrace& trace : result.receipt.recovery_rounds) {
    codes.push_back(trace.stop_code);
  }
  return codes;
}

// Marks every path semantically verified.
class VerifyingVerifier : public PathVerifier {
 public:
  // The verdict keeps its default value; semantic verification is the one thing changed, so a test
  // can tell its effect from that of a plain run.
  PathVerification verify(const DialecticPath&, const PathVerificationContext&) const override {
    PathVerification verification;
    verification.semantic_verification = SemanticVerification::verified;
    return verification;
  }
};

// Lets every other call through and calls the rest noise. Over a graph that
// yields exactly one path per expansion this alternates whole expansions
// between clean and quarantined evidence.
class AlternatingVerifier : public PathVerifier {
 public:
  PathVerification verify(const DialecticPath&, const PathVerificationContext&) const override {
    PathVerification verification;
    // The first call leaves the default verdict, the second says noise, the third leaves it again,
    // and so on.
    if (calls_++ % 2 == 1) verification.verdict = PathVerdict::noise;
    return verification;
  }

 private:
  // The count lives as long as the object and carries over from run to run, so a test that expects
  // to begin with clean evidence needs a new verifier.
  mutable int calls_ = 0;
};

// Verifies like VerifyingVerifier, but first deletes a node: an embedding
// application may write while a run reads, and a run pinned to a version
// that is not committed yet then loses edges it has already retrieved.
class DeletingVerifier : public PathVerifier {
 public:
  // The database is borrowed and must outlive the verifier.
  DeletingVerifier(VeloraDB* db, uint32_t node) : db_(db), node_(node) {}
  PathVerification verify(const DialecticPath&, const PathVerificationContext&) const override {
    // The delete happens on the first path alone; the remaining calls of the run verify without
    // writing.
    if (!deleted_) {
      deleted_ = true;
      EXPECT_TRUE(db_->delete_node(node_).ok());
    }
    PathVerification verification;
    verification.semantic_verification = SemanticVerification::verified;
    return verification;
  }

 private:
  VeloraDB* db_;
  uint32_t node_;
  // Mutable because verify is const, yet has to remember that the delete was done.
  mutable bool deleted_ = false;
};

// One temporary database and the small causal graphs the tests build in it.
class Store {
 public:
  // EXPECT is used because a fatal ASSERT returns from the function and cannot stand in a
  // constructor. Syncing the log is off, as a temporary database need not survive a crash.
  Store() {
    DBOptions options;
    options.dimension = 4;
    options.sync_wal = false;
    EXPECT_TRUE(db.open(dir_.path(), options).ok());
  }

  // Creates a node through the public write call and returns its id. Ids count up from 0 in the
  // order of the calls, which the fixtures rely on.
  uint32_t node(std::vector<float> vector, uint64_t signature, bool is_root) {
    NodeInput input;
    input.vector = std::move(vector);
    input.signature = signature;
    input.is_root = is_root;
    uint32_t id = 0;
    EXPECT_TRUE(db.put_node(input, &id).ok());
    return id;
  }

  uint32_t edge(uint32_t from, uint32_t to, Metadata metadata, EdgeRole role = EdgeRole::causal,
                EdgeOrigin origin = EdgeOrigin::observed) {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.role = role;
    input.origin = origin;
    input.metadata = std::move(metadata);
    uint32_t id = 0;
    EXPECT_TRUE(db.put_edge(input, &id).ok());
    return id;
  }

  // A node at id 0 that no query admits, so that no fixture's answer can be
  // node 0, which the records read as "no node".
  void filler() { node({0.0f, 1.0f, 1.0f, 1.0f}, kOffSignature, false); }

  // Root R with two anchors A and B, one sourced edge each, from two
  // evidence families: a stable bundle with two independent families.
  void two_families(EdgeOrigin origin_a = EdgeOrigin::observed) {
    // The filler has to come first to take id 0. The fixture then gets root 1, A 2 and B 3.
    filler();
    // The root is refused by the query signature, so a run can reach it by following an edge back
    // from an anchor but not as a semantic candidate.
    root = node({0.0f, 0.0f, 0.0f, 1.0f}, kOffSignature, true);
    a = node({1.0f, 0.1f, 0.0f, 0.0f}, kQuerySignature, false);
    b = node({1.0f, 0.0f, 0.1f, 0.0f}, kQuerySignature, false);
    Metadata first = sourced("s1", "f1");
    if (origin_a == EdgeOrigin::inferred) first["derived_from"] = "d1";
    edge_a = edge(root, a, first, EdgeRole::causal, origin_a);
    // This edge must stay the last write: ReadsOneSnapshot runs at the version just before it and
    // expects to see the first family alone.
    edge_b = edge(root, b, sourced("s2", "f2"));
  }

  // Root R with one anchor A and one sourced edge: an answer on a single
  // family, with pattern lock, so every stage asks for a wider search.
  void single_path() {
    filler();
    root = node({0.0f, 0.0f, 0.0f, 1.0f}, kOffSignature, true);
    a = node({1.0f, 0.1f, 0.0f, 0.0f}, kQuerySignature, false);
    edge_a = edge(root, a, sourced("s1", "f1"));
  }

  // single_path plus a second root that contradicts A, and an effect X of A
  // outside every path (a frontier a reopen could reach).
  void opposed() {
    single_path();
    // Ids continue after single_path, which gives A 2, this root 3 and the effect 4. The expected
    // reopen nodes are listed in that order.
    rival = node({0.0f, 0.0f, 1.0f, 0.0f}, kOffSignature, true);
    edge(rival, a, sourced("s2", "f2"), EdgeRole::contradicts);
    // The signature keeps this node from being an anchor, so the answer's paths do not touch it
    // and it remains something new for a wider search to find.
    effect = node({0.0f, 1.0f, 0.0f, 0.0f}, kOffSignature, false);
    edge(a, effect, sourced("s3", "f3"));
  }

  // Runs at `snapshot` and checks that the run wrote nothing.
  TamselRuntimeResult run(const RuntimeOptions& options, uint64_t snapshot = kLatestSnapshot,
                          ModelWorld* world = nullptr) {
    // The version is read before and after the run, so any write in between fails the test. A run
    // whose verifier writes has to call the runtime directly instead.
    const uint64_t version = db.snapshot();
    TamselRuntimeResult result =
        CompleteTamselRuntime(db, world).reason(kQuery, kQuerySignature, options, snapshot);
    EXPECT_EQ(db.snapshot(), version);
    return result;
  }

 private:
  // Declared before the database on purpose: members are destroyed in reverse order, so the
  // database is closed while its directory still exists.
  test_support::TempDir dir_;

 public:
  VeloraDB db;
  uint32_t root = 0;
  uint32_t rival = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t effect = 0;
  uint32_t edge_a = 0;
  uint32_t edge_b = 0;
};

TEST(TamselRuntimeRecords, NamesAndDefaults) {
  EXPECT_STREQ(governed_status_name(S::resolved), "resolved");
  EXPECT_STREQ(governed_status_name(S::provisionally_resolved), "provisionally_resolved");
  EXPECT_STREQ(governed_status_name(S::contested), "contested");
  EXPECT_STREQ(governed_status_name(S::evidence_required), "evidence_required");
  EXPECT_STREQ(governed_status_name(S::open), "open");
  EXPECT_STREQ(governed_status_name(S::abstain), "abstain");
  EXPECT_STREQ(governed_status_name(S::speculative), "speculative");
  // A value outside the enum falls back to a fixed name instead of reading past a table: abstain
  // for a status, velora_core for a source and decision for an event type.
  EXPECT_STREQ(governed_status_name(static_cast<S>(7)), "abstain");
  EXPECT_STREQ(epistemic_event_source_name(Source::velora_core), "velora_core");
  EXPECT_STREQ(epistemic_event_source_name(Source::tamsel), "tamsel");
  EXPECT_STREQ(epistemic_event_source_name(Source::dwm), "dwm");
  EXPECT_STREQ(epistemic_event_source_name(static_cast<Source>(3)), "velora_core");
  const char* const types[] = {"hypothesis_set", "decision", "challenge",    "corroboration_search",
                               "reopen",         "revision", "decommitment", "recommitment",
                               "resolution",     "terminal"};
  // The array follows the enum's numeric order, so a reordered or inserted event type fails here.
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(epistemic_event_type_name(static_cast<Type>(i)), types[i]);
  }
  EXPECT_STREQ(epistemic_event_type_name(static_cast<Type>(10)), "decision");

  // The runtime's tables equal the components' own defaults.
  const RuntimeOptions options;
  const StabilityWeights weights;
  const StabilityThresholds thresholds;
  const LyapunovWeights lyapunov_weights;
  const LyapunovTargets targets;
  EXPECT_EQ(options.stability_weights.temporal_consistency, weights.temporal_consistency);
  EXPECT_EQ(options.stability_weights.material_contradiction, weights.material_contradiction);
  EXPECT_EQ(options.stability_weights.retrieval_noise, weights.retrieval_noise);
  EXPECT_EQ(options.stability_thresholds.stable_total_min, thresholds.stable_total_min);
  EXPECT_EQ(options.stability_thresholds.noise_max, thresholds.noise_max);
  EXPECT_EQ(options.lyapunov_weights.contradiction, lyapunov_weights.contradiction);
  EXPECT_EQ(options.lyapunov_targets.critical_path_completeness,
            targets.critical_path_completeness);
  EXPECT_EQ(options.lyapunov_targets.equilibrium_dwell, targets.equilibrium_dwell);
  EXPECT_EQ(options.lyapunov_targets.history_window, targets.history_window);
  // Other tests count from these defaults: two cycles give two rounds, and one depth repair takes
  // six hops to seven.
  EXPECT_EQ(options.dialectic.max_hops, 6u);
  EXPECT_EQ(options.max_recursive_cycles, 2u);
  EXPECT_EQ(options.max_depth_repair_rounds, 2u);
  EXPECT_TRUE(options.enable_tamsel && options.enable_dwm && options.record_model_world);
  EXPECT_FALSE(options.enable_dwm_reopen || options.has_prior_state);
  EXPECT_EQ(options.path_verifier, nullptr);

  const ReasoningReceipt receipt;
  EXPECT_TRUE(receipt.verification_required && receipt.no_silent_promotion);
  EXPECT_FALSE(receipt.velora_executed || receipt.tamsel_executed || receipt.model_world_recorded);
  // A trace begins with the code for no opportunity, and a result begins as abstain, so a step
  // that was not reached cannot look like a success.
  EXPECT_EQ(RecoveryRoundTrace().expansion_code, "NO_EXPANSION_OPPORTUNITY");
  EXPECT_EQ(TamselRuntimeResult().status, S::abstain);
}

// Nothing to retrieve: the first stage finds no fiber and plans a depth
// repair, so both default rounds deepen the search and make frontier
// progress without ever changing the (empty) bundle.
TEST(TamselRuntime, DefaultRunOnEmptyDatabase) {
  Store store;
  const TamselRuntimeResult result = store.run(RuntimeOptions());

  EXPECT_EQ(result.status, S::evidence_required);
  EXPECT_EQ(result.receipt.projection_code, "no_answer_missing_evidence");
  // 0 stands for no node here, since the database holds none.
  EXPECT_EQ(result.primary_node, 0u);
  EXPECT_THAT(result.evidence_edges, IsEmpty());
  // The match covers order as well as content; the expected texts stand in alphabetical order.
  EXPECT_THAT(
      result.residual_uncertainty,
      ElementsAre("critical-path completeness remains weak", "no causal fibers were produced",
                  "no independent support candidate is available",
                  "no support-eligible FiberBundle path exists", kNotVerified,
                  "the selected target has fewer than two independent evidence families"));
  EXPECT_THAT(result.initial_bundle.warnings, ElementsAre("NO_SEMANTIC_CANDIDATES"));

  const ReasoningReceipt& receipt = result.receipt;
  EXPECT_EQ(receipt.snapshot_version, 0u);
  EXPECT_EQ(receipt.expansion_rounds, 2u);
  // Both counters reach two without contradiction: each round searched deeper, which is frontier
  // progress, and each found the same empty bundle, which leaves the hash unchanged. Because of
  // the progress, no_progress stays false and the cycle limit ends the loop.
  EXPECT_EQ(receipt.frontier_progress_rounds, 2u);
  EXPECT_EQ(receipt.unchanged_hash_rounds, 2u);
  EXPECT_FALSE(receipt.no_progress);
  EXPECT_EQ(receipt.recovery_stop_code, "max_recursive_cycles_exhausted");
  ASSERT_EQ(receipt.recovery_rounds.size(), 2u);
  for (uint32_t r = 0; r < 2; ++r) {
    const RecoveryRoundTrace& trace = receipt.recovery_rounds[r];
    SCOPED_TRACE(r);
    EXPECT_EQ(trace.round, r);
    EXPECT_EQ(trace.expansion_rounds_before, r);
    EXPECT_TRUE(trace.rerun_required && trace.searchable_action && trace.search_requested);
    EXPECT_TRUE(trace.depth_repair && trace.options_changed && trace.frontier_progress);
    EXPECT_FALSE(trace.bundle_changed || trace.dwm_reopen_requested || trace.no_escape);
    EXPECT_EQ(trace.expansion_code, "NO_EXPANSION_OPPORTUNITY");
    // Round 0 goes from 6 to 7 hops and round 1 from 7 to 8. The visit budget doubles beside it,
    // from 20000 to 40000 to 80000, while the candidate count is left alone, because a depth
    // repair makes the search deeper and not wider.
    EXPECT_EQ(trace.max_hops_before, 6 + r);
    EXPECT_EQ(trace.max_hops_after, 7 + r);
    EXPECT_EQ(trace.max_visited_states_after, 2 * trace.max_visited_states_before);
    EXPECT_EQ(trace.semantic_candidates_after, trace.semantic_candidates_before);
    EXPECT_EQ(trace.unchanged_hash_rounds, r + 1);
    EXPECT_EQ(trace.status_before, S::evidence_required);
    EXPECT_EQ(trace.status_after, S::evidence_required);
  }
  EXPECT_THAT(stop_codes(result), ElementsAre("", "max_recursive_cycles_exhausted"));

  EXPECT_THAT(event_types(result),
              ElementsAre(Type::hypothesis_set, Type::decision, Type::terminal));
  // Sequence numbers start at 1, so an event's number is its index plus one.
  for (size_t i = 0; i < receipt.events.size(); ++i) EXPECT_EQ(receipt.events[i].sequence, i + 1);
  // The decision event reports what the first convergence chose, here nothing, while the terminal
  // event carries the status left after recovery and the guards. That is why one says abstain and
  // the other evidence_required.
  EXPECT_EQ(receipt.events[1].status, "abstain");
  EXPECT_EQ(receipt.events[1].detail, "initial governed convergence emitted no answer");
  EXPECT_EQ(receipt.events[2].source, Source::velora_core);
  EXPECT_EQ(receipt.events[2].status, "evidence_required");
  EXPECT_EQ(receipt.events[2].detail, "no_answer_missing_evidence");

  // Three samples of the same empty bundle under deepening limits: distinct
  // state hashes, one energy, no cycle and no goal.
  ASSERT_EQ(result.lyapunov.observations.size(), 3u);
  // Despite its name, the field holds a hash that also covers the search limits, so going from 6
  // to 7 hops changes it although the bundle is the same.
  EXPECT_NE(result.lyapunov.observations[0].bundle_hash,
            result.lyapunov.observations[1].bundle_hash);
  EXPECT_FALSE(result.lyapunov.limit_cycle_detected || result.lyapunov.oscillation_detected);
  EXPECT_FALSE(result.lyapunov.practical_stability_observed);
  EXPECT_DOUBLE_EQ(result.lyapunov.final_energy, 0.68);

  EXPECT_TRUE(receipt.tamsel_executed && receipt.dwm_executed && receipt.velora_executed);
  EXPECT_TRUE(receipt.fiber_bundle_built && receipt.evidence_projection_executed);
  EXPECT_TRUE(receipt.stability_critic_executed && receipt.epistemic_control_executed);
  EXPECT_TRUE(receipt.lyapunov_trajectory_executed && receipt.lyapunov_certificate_valid);
  EXPECT_TRUE(receipt.escape_considered && receipt.convergence_executed);
  EXPECT_TRUE(receipt.opposition_executed && receipt.recursive_cycle_executed);
  EXPECT_TRUE(receipt.governed_projection_executed && receipt.verification_required);
  EXPECT_TRUE(receipt.no_silent_promotion);
  EXPECT_FALSE(receipt.lyapunov_goal_reached || receipt.path_verifier_executed);
  EXPECT_FALSE(receipt.dwm_reopen_enabled || receipt.model_world_recorded);
  // The hash stays 0 when no model world was passed to record in.
  EXPECT_EQ(receipt.model_world_event_hash, 0u);
  EXPECT_EQ(receipt.initial_bundle_hash, result.initial_bundle.bundle_hash);
  EXPECT_EQ(receipt.final_bundle_hash, result.final_bundle.bundle_hash);
}

TEST(TamselRuntime, RecoveryRoundsAreCappedAtThree) {
  Store store;
  struct Case {
    uint32_t cycles;
    size_t traces;
    const char* stop;
  };
  // The requested cycles are capped, so 9 gives three rounds. With 0 the loop is not entered at
  // all: no trace, no stop code and just the initial sample.
  for (const Case& c : {Case{0, 0, ""}, Case{1, 1, "max_recursive_cycles_exhausted"},
                        Case{9, 3, "max_recursive_cycles_exhausted"}}) {
    SCOPED_TRACE(c.cycles);
    RuntimeOptions options;
    options.max_recursive_cycles = c.cycles;
    const TamselRuntimeResult result = store.run(options);
    EXPECT_EQ(result.receipt.recovery_rounds.size(), c.traces);
    EXPECT_EQ(result.receipt.recovery_stop_code, c.stop);
    EXPECT_EQ(result.receipt.expansion_rounds, c.traces);
    EXPECT_EQ(result.receipt.recursive_cycle_executed, c.traces > 0);
    EXPECT_EQ(result.lyapunov.observations.size(), 1 + c.traces);
  }
}

// With max_hops at its ceiling a depth repair can only double the visit
// budget; over an empty store that changes nothing, so the rounds count
// toward max_depth_repair_rounds, and a budget at its ceiling too leaves
// nothing to change at all.
TEST(TamselRuntime, DepthRepairStops) {
  Store store;
  struct Case {
    uint64_t visited;
    uint32_t repair_rounds;
    std::vector<std::string> stops;
    uint32_t expansions;
    bool no_progress;
  };
  // Take a budget of 1000, which grows to 2000, 4000 and 8000. With two repair rounds allowed, the
  // first two fruitless rounds pass and the third stops for lack of progress; with none allowed
  // the first one stops. With nine allowed the three cycles run out first, so no_progress stays
  // false. At 200000 neither limit can grow, and the loop stops before it searches.
  const Case cases[] = {
      {1000, 2, {"", "", "no_progress_after_expansion"}, 3, true},
      {1000, 0, {"no_progress_after_expansion"}, 1, true},
      {1000, 9, {"", "", "max_recursive_cycles_exhausted"}, 3, false},
      {200000, 2, {"options_unchanged_before_expansion"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visited << " " << c.repair_rounds);
    RuntimeOptions options;
    // Three cycles leave room for the repair limit of two to be the one that ends the loop.
    options.max_recursive_cycles = 3;
    options.max_depth_repair_rounds = c.repair_rounds;
    // At 16 hops the depth cannot grow, which removes the frontier progress that a deeper search
    // would otherwise be credited with.
    options.dialectic.max_hops = 16;
    options.dialectic.max_visited_states = c.visited;
    const TamselRuntimeResult result = store.run(options);
    EXPECT_EQ(stop_codes(result), c.stops);
    EXPECT_EQ(result.receipt.expansion_rounds, c.expansions);
    EXPECT_EQ(result.receipt.no_progress, c.no_progress);
    // A larger visit budget alone is not frontier progress.
    EXPECT_EQ(result.receipt.frontier_progress_rounds, 0u);
    for (const RecoveryRoundTrace& trace : result.receipt.recovery_rounds) {
      EXPECT_TRUE(trace.depth_repair);
      EXPECT_EQ(trace.max_hops_after, 16u);
      EXPECT_FALSE(trace.frontier_progress);
      EXPECT_EQ(trace.options_changed, c.visited != 200000);
      EXPECT_EQ(trace.max_visited_states_after,
                std::min<uint64_t>(2 * trace.max_visited_states_before, 200000));
    }
  }
}

// Limit changes saturate: a huge caller value must end at its ceiling, never
// wrap around to a tiny limit.
TEST(TamselRuntime, HugeLimitsSaturateAtTheirCeilings) {
  Store store;
  constexpr uint64_t kHalf = uint64_t{1} << 63;  // doubled, it wraps to 0
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

  // Depth repair over the empty store.
  RuntimeOptions depth;
  depth.max_recursive_cycles = 1;
  // The caller's value is already above the ceiling, so the repair has to bring it down to 16
  // rather than add one, which would wrap to 0.
  depth.dialectic.max_hops = kMax32;
  depth.dialectic.max_visited_states = kHalf;
  const TamselRuntimeResult deep = store.run(depth);
  ASSERT_EQ(deep.receipt.recovery_rounds.size(), 1u);
  EXPECT_TRUE(deep.receipt.recovery_rounds[0].depth_repair);
  EXPECT_EQ(deep.receipt.recovery_rounds[0].max_hops_after, 16u);
  EXPECT_EQ(deep.receipt.recovery_rounds[0].max_visited_states_after, 200000u);

  // A single family with pattern lock: a new evidence family and a reopened
  // minority widen the search (no depth repair).
  store.single_path();
  RuntimeOptions wide;
  wide.max_recursive_cycles = 1;
  wide.dialectic.semantic_candidates = kMax64;
  wide.dialectic.max_paths = kHalf;
  // Widening adds 4 to this limit; without saturation, 2^64 - 2 plus 4 would wrap to 2. The
  // candidate limit above would wrap to 3 in the same way, and the doubled path limit to 0.
  wide.dialectic.max_paths_per_root = kMax64 - 1;
  wide.dialectic.max_visited_states = kHalf;
  const TamselRuntimeResult widened = store.run(wide);
  ASSERT_EQ(widened.receipt.recovery_rounds.size(), 1u);
  const RecoveryRoundTrace& trace = widened.receipt.recovery_rounds[0];
  EXPECT_FALSE(trace.depth_repair);
  EXPECT_TRUE(trace.options_changed);
  EXPECT_EQ(trace.semantic_candidates_after, 64u);
  EXPECT_EQ(trace.max_paths_after, 256u);
  EXPECT_EQ(trace.max_paths_per_root_after, 64u);
  // The visit budget is brought down to its ceiling although this round makes no depth repair.
  EXPECT_EQ(trace.max_visited_states_after, 200000u);

  // Ordinary values: both widening rows double max_paths, up to 256.
  RuntimeOptions usual;
  usual.max_recursive_cycles = 1;
  // Doubling 200 gives 400, which is cut to 256. The two other limits start from their defaults
  // and grow by 4: candidates from 12 to 16, and paths per root from 8 to 12.
  usual.dialectic.max_paths = 200;
  const TamselRuntimeResult doubled = store.run(usual);
  ASSERT_EQ(doubled.receipt.recovery_rounds.size(), 1u);
  EXPECT_EQ(doubled.receipt.recovery_rounds[0].max_paths_after, 256u);
  EXPECT_EQ(doubled.receipt.recovery_rounds[0].semantic_candidates_after, 16u);
  EXPECT_EQ(doubled.receipt.recovery_rounds[0].max_paths_per_root_after, 12u);
}

// The first sample's state hash: the bundle hash continued over the visit
// count, the truncation flag and the retrieval limits.
TEST(TamselRuntime, StateHashCoversTheRetrievalLimits) {
  Store store;
  // Takes the options by value so that it can switch recovery off, which leaves the initial sample
  // as the single observation.
  auto first_sample_hash = [&store](RuntimeOptions options) {
    options.max_recursive_cycles = 0;
    const TamselRuntimeResult result = store.run(options);
    EXPECT_EQ(result.lyapunov.observations.size(), 1u);
    return result.lyapunov.observations.at(0).bundle_hash;
  };
  auto with_confidence = [&](double confidence) {
    RuntimeOptions options;
    options.dialectic.minimum_confidence = confidence;
    return first_sample_hash(options);
  };

  RuntimeOptions defaults;
  defaults.max_recursive_cycles = 0;
  const TamselRuntimeResult result = store.run(defaults);
  // visited_states, truncated, semantic_candidates, max_hops, max_paths,
  // max_paths_per_root, max_visited_states, minimum_confidence in millionths.
  auto expected_hash = [&result](uint64_t millionths) {
    // The hash continues from the bundle hash instead of the usual starting value, so it depends
    // on the evidence as well as on the limits.
    uint64_t expected = result.initial_bundle.bundle_hash;
    // The order is part of the result, because each value is fed into a hash that already holds
    // the earlier ones.
    for (uint64_t value :
         {result.initial_bundle.visited_states, uint64_t{0}, uint64_t{12}, uint64_t{6},
          uint64_t{32}, uint64_t{8}, uint64_t{20000}, millionths}) {
      unsigned char bytes[8];
      // Each value goes in as eight bytes, lowest first, whatever the host's byte order.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
      expected = fnv1a64(bytes, sizeof bytes, expected);
    }
    return expected;
  };
  // The default confidence of 0.45 is 450000 millionths.
  const uint64_t expected = expected_hash(450000);
  // A second, separate run gives the same hash, so the state hash depends on nothing that changes
  // between runs.
  EXPECT_EQ(first_sample_hash(defaults), expected);

  // Limits that do not shape the search leave the hash alone.
  RuntimeOptions unshaped;
  unshaped.dialectic.max_selected_paths = 1;
  unshaped.dialectic.reexpansion_threshold = 0.9;
  unshaped.dialectic.as_of = "2024-01-01T00:00:00Z";
  EXPECT_EQ(first_sample_hash(unshaped), expected);
  EXPECT_NE(with_confidence(0.5), expected);

  // The confidence converts as it is, truncated; values above 1 stay apart
  // (1.0 and 1.5 are different states). Only what has no defined conversion
  // is bounded: NaN and negatives read as 0, values past 2^64 saturate.
  const double inf = std::numeric_limits<double>::infinity();
  // 1e13 becomes 1e19 millionths, which exceeds the signed 64-bit range but still fits the
  // unsigned one, so it must convert exactly. 1e300 is far past 2^64 and gives the largest value.
  const struct {
    double confidence;
    uint64_t millionths;
  } cases[] = {
      {0.0, 0},
      {0.5, 500000},
      {1.0, 1000000},
      {1.5, 1500000},
      {7.5, 7500000},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-3.0, 0},
      {-inf, 0},
      {1e13, 10000000000000000000ull},
      {1e300, UINT64_MAX},
      {inf, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The expected hash can reuse the default run's bundle, because over an empty store the
    // confidence alters nothing but the last hashed value.
    EXPECT_EQ(with_confidence(c.confidence), expected_hash(c.millionths)) << c.confidence;
  }
  EXPECT_NE(with_confidence(1.0), with_confidence(1.5));
}

TEST(TamselRuntime, DwmWithoutTamselIsRefused) {
  Store store;
  RuntimeOptions options;
  // enable_dwm is on by default, so switching off Tamsel alone produces the refused combination.
  options.enable_tamsel = false;
  ModelWorld world;
  // A try block is used because the text of the exception is checked too.
  try {
    CompleteTamselRuntime(store.db, &world).reason(kQuery, 0, options, kLatestSnapshot);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DWM requires Tamsel; disable enable_dwm before requesting G0");
  }
  // The refusal comes before anything is recorded.
  EXPECT_THAT(world.events, IsEmpty());
}

TEST(TamselRuntime, G0ProjectsEvidenceWithoutSelection) {
  Store store;
  store.two_families();
  RuntimeOptions options;
  // Both switches have to be off for the G0 projection; leaving the other one on is refused.
  options.enable_tamsel = false;
  options.enable_dwm = false;
  const VerifyingVerifier verifier;
  // The verifier does run in this mode, yet even verified paths must not lead to a selected
  // answer.
  options.path_verifier = &verifier;
  ModelWorld world;
  const TamselRuntimeResult result = store.run(options, kLatestSnapshot, &world);

  EXPECT_EQ(result.status, S::abstain);
  EXPECT_EQ(result.primary_node, 0u);
  EXPECT_EQ(result.confidence, 0.0);
  // The evidence of both anchors is listed, though no hypothesis is chosen.
  EXPECT_THAT(result.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
  EXPECT_THAT(result.residual_uncertainty,
              ElementsAre("G0 exposes persistent evidence/provenance state without hypothesis "
                          "selection"));
  ASSERT_EQ(result.receipt.events.size(), 1u);
  const NativeEpistemicEvent& terminal = result.receipt.events[0];
  EXPECT_EQ(terminal.sequence, 1u);
  EXPECT_EQ(terminal.type, Type::terminal);
  EXPECT_EQ(terminal.source, Source::velora_core);
  EXPECT_THAT(terminal.hypothesis_nodes, IsEmpty());
  EXPECT_THAT(terminal.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
  EXPECT_THAT(terminal.evidence_families, ElementsAre("family:f1", "family:f2"));
  EXPECT_EQ(terminal.status, "abstain");
  EXPECT_EQ(terminal.detail,
            "G0 evidence-state projection completed without Tamsel or DWM execution");

  const ReasoningReceipt& receipt = result.receipt;
  EXPECT_EQ(receipt.projection_code, "g0_evidence_projection_no_hypothesis_selection");
  EXPECT_EQ(receipt.snapshot_version, store.db.snapshot());
  EXPECT_EQ(receipt.initial_bundle_hash, result.initial_bundle.bundle_hash);
  // Without recovery rounds the final bundle is the initial one, and its hash appears in both
  // places.
  EXPECT_EQ(receipt.final_bundle_hash, result.initial_bundle.bundle_hash);
  EXPECT_EQ(result.final_bundle.bundle_hash, result.initial_bundle.bundle_hash);
  EXPECT_TRUE(receipt.velora_executed && receipt.fiber_bundle_built);
  EXPECT_TRUE(receipt.evidence_projection_executed && receipt.governed_projection_executed);
  EXPECT_TRUE(receipt.path_verifier_executed);
  EXPECT_FALSE(receipt.tamsel_executed || receipt.dwm_executed ||
               receipt.stability_critic_executed);
  EXPECT_FALSE(receipt.epistemic_control_executed || receipt.lyapunov_trajectory_executed);
  EXPECT_FALSE(receipt.escape_considered || receipt.convergence_executed);
  EXPECT_FALSE(receipt.opposition_executed || receipt.recursive_cycle_executed);
  EXPECT_FALSE(receipt.model_world_recorded);
  EXPECT_TRUE(receipt.verification_required && receipt.no_silent_promotion);
  EXPECT_THAT(receipt.recovery_rounds, IsEmpty());
  EXPECT_THAT(result.lyapunov.observations, IsEmpty());
  EXPECT_THAT(result.escape_plan.tasks, IsEmpty());
  // Recording is on by default and a world was passed, but without an answer there is nothing to
  // record.
  EXPECT_THAT(world.nodes, IsEmpty());
}

// A stable bundle with two independent families still lacks external
// verification; verified, it is resolved only once practical stability has
// been observed over the trajectory.
TEST(TamselRuntime, ResolutionNeedsVerificationAndPracticalStability) {
  Store store;
  store.two_families();
  const VerifyingVerifier verifier;
  struct Case {
    bool verify;
    uint64_t dwell;
    S status;
    const char* code;
  };
  // The first row lacks both verification and dwell, and the code reports the general reason. The
  // second is verified, but a run that stops at once has a single sample at the goal where two are
  // needed. With a dwell of 1 that one sample is enough, and the answer is resolved.
  const Case cases[] = {
      {false, 2, S::provisionally_resolved, "resolution_conditions_not_fully_earned"},
      {true, 2, S::provisionally_resolved, "practical_stability_not_observed"},
      {true, 1, S::resolved, "earned_resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RuntimeOptions options;
    if (c.verify) options.path_verifier = &verifier;
    options.lyapunov_targets.equilibrium_dwell = c.dwell;
    const TamselRuntimeResult result = store.run(options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.receipt.projection_code, c.code);
    // The answer is the root that the paths lead back to, not the anchors that matched the query.
    EXPECT_EQ(result.primary_node, store.root);
    EXPECT_THAT(result.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
    EXPECT_TRUE(result.initial_stability.stable);
    EXPECT_TRUE(result.receipt.no_silent_promotion);
    EXPECT_EQ(result.receipt.path_verifier_executed, c.verify);
    EXPECT_EQ(result.receipt.verification_required, !c.verify);
    // Reaching the goal and holding it are separate: the goal flag is set in all three cases,
    // practical stability just where the dwell is 1.
    EXPECT_EQ(result.receipt.lyapunov_goal_reached, true);
    EXPECT_EQ(result.lyapunov.practical_stability_observed, c.dwell == 1);

    // A stable first stage asks for nothing: one round that stops at once.
    EXPECT_THAT(stop_codes(result), ElementsAre("no_search_requested"));
    EXPECT_EQ(result.receipt.expansion_rounds, 0u);
    EXPECT_EQ(result.final_bundle.bundle_hash, result.initial_bundle.bundle_hash);
    // The round that stops at once still leaves a trace, with the same node committed before and
    // after.
    const RecoveryRoundTrace& trace = result.receipt.recovery_rounds[0];
    EXPECT_FALSE(trace.rerun_required);
    EXPECT_EQ(trace.primary_node_before, store.root);
    EXPECT_EQ(trace.committed_node_before, store.root);
    EXPECT_EQ(trace.committed_node_after, store.root);
    ASSERT_EQ(trace.targets_before.size(), 1u);
    EXPECT_EQ(trace.targets_before[0].target, store.root);
    // The two edges support one target and come from different families, so the target counts two.
    EXPECT_EQ(trace.targets_before[0].independent_families, 2u);

    ASSERT_THAT(event_types(result),
                ElementsAre(Type::hypothesis_set, Type::decision, Type::terminal));
    // The hypothesis set is labelled competing even when it holds a single hypothesis.
    const NativeEpistemicEvent& competing = result.receipt.events[0];
    EXPECT_THAT(competing.hypothesis_nodes, ElementsAre(store.root));
    EXPECT_THAT(competing.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
    EXPECT_THAT(competing.evidence_families, ElementsAre("family:f1", "family:f2"));
    EXPECT_EQ(competing.status, "competing");
    const NativeEpistemicEvent& decision = result.receipt.events[1];
    EXPECT_EQ(decision.to_node, store.root);
    EXPECT_EQ(decision.status, "selected");
    EXPECT_EQ(decision.detail, "initial governed convergence selected a hypothesis");
    EXPECT_THAT(decision.evidence_families, ElementsAre("family:f1", "family:f2"));
    const NativeEpistemicEvent& terminal = result.receipt.events[2];
    EXPECT_EQ(terminal.to_node, store.root);
    EXPECT_EQ(terminal.status, governed_status_name(c.status));
    EXPECT_EQ(terminal.detail, c.code);
    EXPECT_THAT(terminal.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
  }
}

// A resolution that rests on an inferred or reinforced edge is lowered and
// says so; observed and discovered evidence may resolve.
TEST(TamselRuntime, NonObservedEvidenceCannotResolveSilently) {
  struct Case {
    EdgeOrigin origin;
    bool lowered;
  };
  for (const Case& c : {Case{EdgeOrigin::observed, false}, Case{EdgeOrigin::discovered, false},
                        Case{EdgeOrigin::inferred, true}, Case{EdgeOrigin::reinforced, true}}) {
    SCOPED_TRACE(static_cast<int>(c.origin));
    // A new store for each origin, as the origin is fixed when the edge is written.
    Store store;
    store.two_families(c.origin);
    const VerifyingVerifier verifier;
    RuntimeOptions options;
    options.path_verifier = &verifier;
    // Verification and a dwell of 1 meet the other conditions, so the edge's origin alone decides
    // between resolved and provisionally resolved.
    options.lyapunov_targets.equilibrium_dwell = 1;
    const TamselRuntimeResult result = store.run(options);
    EXPECT_EQ(result.status, c.lowered ? S::provisionally_resolved : S::resolved);
    // The flag turns false exactly when the guard had to lower the status.
    EXPECT_EQ(result.receipt.no_silent_promotion, !c.lowered);
    EXPECT_EQ(
        result.receipt.projection_code,
        c.lowered ? "non_observed_evidence_prevented_silent_resolution" : "earned_resolution");
    // Counted rather than searched for, so that a repeated warning would fail too.
    EXPECT_EQ(std::count(result.residual_uncertainty.begin(), result.residual_uncertainty.end(),
                         kNonObservedText),
              c.lowered ? 1 : 0);
    EXPECT_EQ(result.receipt.events.back().status, governed_status_name(result.status));
  }
}

// The guard fails closed: an evidence edge it cannot read at the run's
// snapshot is not known to be observed. Here the run is pinned to a version
// past the current one and the verifier deletes an anchor mid-run, so the
// answer's edge to it is gone when the guard looks.
TEST(TamselRuntime, UnreadableEvidenceCountsAsNonObserved) {
  Store store;
  store.two_families();
  const DeletingVerifier verifier(&store.db, store.a);
  RuntimeOptions options;
  options.path_verifier = &verifier;
  options.lyapunov_targets.equilibrium_dwell = 1;
  // The delete gets a version above the current one. Five versions of headroom keep it at or below
  // the pinned snapshot, so the run sees the loss; pinned to the current version, it would still
  // read the edge.
  const uint64_t pinned = store.db.snapshot() + 5;
  // Called directly because Store::run insists on an unchanged version, and here the verifier
  // writes.
  const TamselRuntimeResult result =
      CompleteTamselRuntime(store.db, nullptr).reason(kQuery, kQuerySignature, options, pinned);

  // Checks the setup: if the edge were still readable at the pinned version, the expectations
  // below would test nothing.
  ASSERT_FALSE(store.db.get_edge(store.edge_a, pinned).has_value());
  // The answer keeps naming the lost edge, since it was retrieved before the verifier deleted the
  // node.
  EXPECT_THAT(result.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
  EXPECT_EQ(result.receipt.snapshot_version, pinned);
  EXPECT_EQ(result.status, S::provisionally_resolved);
  EXPECT_EQ(result.receipt.projection_code, "non_observed_evidence_prevented_silent_resolution");
  EXPECT_FALSE(result.receipt.no_silent_promotion);
  EXPECT_THAT(result.residual_uncertainty, testing::Contains(kNonObservedText));
}

// A prior result of the same question opens the trajectory: with its stable
// assessment as the first sample, two samples at the goal show practical
// stability. Against the prior commitments the run raises its revision,
// decommitment, recommitment and resolution events, once each.
TEST(TamselRuntime, PriorStateEvents) {
  Store store;
  store.two_families();
  const VerifyingVerifier verifier;
  RuntimeOptions base;
  base.path_verifier = &verifier;
  // Supplies a stable assessment to use as the prior state. It is provisional because one sample
  // falls short of the default dwell of two.
  const TamselRuntimeResult first = store.run(base);
  ASSERT_EQ(first.status, S::provisionally_resolved);
  const uint32_t r = store.root;
  // No node in this store has this id, the fixture's ids being 0 to 3. It serves merely as the
  // name of an earlier answer.
  constexpr uint32_t kOther = 7;

  struct Event {
    Type type;
    uint32_t from;
    uint32_t to;
    std::string status;
  };
  // The prior operative node has a flag of its own, and the two committed fields use 0 for none.
  struct Case {
    const char* name;
    bool has_operative;
    uint32_t operative;
    uint32_t committed;
    uint32_t last_committed;
    S prior_status;
    std::vector<Event> expected;
  };
  // In the second case the earlier commitment is taken up again, from r to r, but no resolution is
  // raised because the prior status was already resolved. In the third there was no commitment to
  // return to, so the step from provisional to resolved is the one event. In the last the answer
  // moved from 7 to r, which raises all four in the order listed.
  const Case cases[] = {
      {.name = "same commitment",
       .has_operative = true, .operative = r, .committed = r, .last_committed = 0, .prior_status = S::resolved,
       .expected = {}},
      {.name = "earlier commitment",
       .has_operative = false, .operative = 0, .committed = 0, .last_committed = r, .prior_status = S::resolved,
       .expected = {{Type::recommitment, r, r, "recommitted"}}},
      {.name = "first resolution",
       .has_operative = false, .operative = 0, .committed = 0, .last_committed = 0,
       .prior_status = S::provisionally_resolved,
       .expected = {{Type::resolution, 0, r, "resolved"}}},
      {.name = "moved",
       .has_operative = true, .operative = kOther, .committed = kOther, .last_committed = 0,
       .prior_status = S::provisionally_resolved,
       .expected = {{Type::revision, kOther, r, "revised_across_evidence_update"},
                    {Type::decommitment, kOther, 0, "decommitted"},
                    {Type::recommitment, kOther, r, "recommitted"},
                    {Type::resolution, 0, r, "resolved"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOptions options = base;
    options.has_prior_state = true;
    // An arbitrary mark that lets the first observation be recognized as the prior state.
    options.prior_bundle_hash = 0x5eed;
    // This stable assessment is the first sample and the new run adds the second, which meets the
    // default dwell of two.
    options.prior_stability = first.final_stability;
    options.prior_has_operative = c.has_operative;
    options.prior_operative_node = c.operative;
    options.prior_committed_node = c.committed;
    options.prior_last_committed_node = c.last_committed;
    options.prior_status = c.prior_status;
    const TamselRuntimeResult result = store.run(options);

    EXPECT_EQ(result.status, S::resolved);
    EXPECT_EQ(result.receipt.projection_code, "earned_resolution");
    ASSERT_EQ(result.lyapunov.observations.size(), 2u);
    EXPECT_EQ(result.lyapunov.observations[0].bundle_hash, 0x5eedu);
    EXPECT_TRUE(result.lyapunov.practical_stability_observed);

    const std::vector<NativeEpistemicEvent>& events = result.receipt.events;
    // The hypothesis set, the decision and the terminal event occur in every case, and the
    // expected ones sit between the decision and the terminal event.
    ASSERT_EQ(events.size(), 3 + c.expected.size());
    EXPECT_EQ(events.front().type, Type::hypothesis_set);
    EXPECT_EQ(events[1].type, Type::decision);
    EXPECT_EQ(events.back().type, Type::terminal);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const NativeEpistemicEvent& event = events[2 + i];
      SCOPED_TRACE(i);
      // The expected events start at index 2, and numbering starts at 1, so the first of them has
      // sequence 3.
      EXPECT_EQ(event.sequence, 3 + i);
      EXPECT_EQ(event.type, c.expected[i].type);
      EXPECT_EQ(event.source, Source::tamsel);
      EXPECT_EQ(event.round, result.receipt.expansion_rounds);
      EXPECT_EQ(event.from_node, c.expected[i].from);
      EXPECT_EQ(event.to_node, c.expected[i].to);
      EXPECT_EQ(event.status, c.expected[i].status);
      EXPECT_THAT(event.hypothesis_nodes, ElementsAre(r));
      EXPECT_THAT(event.evidence_edges, ElementsAre(store.edge_a, store.edge_b));
      EXPECT_THAT(event.evidence_families, ElementsAre("family:f1", "family:f2"));
    }
  }
}

// Energies that swing down, up and down again: the trajectory oscillates,
// the loop stops, and the answer that stands is contested rather than
// committed.
TEST(TamselRuntime, OscillationContestsTheAnswer) {
  Store store;
  store.single_path();
  const AlternatingVerifier verifier;  // clean, noise, clean, ...
  RuntimeOptions options;
  options.path_verifier = &verifier;
  // Allows one round more than the two that run, so the oscillation ends the loop and not the
  // cycle limit.
  options.max_recursive_cycles = 3;
  options.has_prior_state = true;
  options.prior_bundle_hash = 42;  // a default assessment: energy 0.30
  const TamselRuntimeResult result = store.run(options);

  // The prior state, the initial stage and two expansions.
  ASSERT_EQ(result.lyapunov.observations.size(), 4u);
  EXPECT_TRUE(result.lyapunov.oscillation_detected);
  // The clean evidence returns, but the widened limits are part of the hashed state, so the last
  // sample is a new state and not a repeat.
  EXPECT_FALSE(result.lyapunov.limit_cycle_detected);
  EXPECT_EQ(result.status, S::contested);
  EXPECT_EQ(result.receipt.projection_code, "lyapunov_limit_cycle_or_oscillation");
  // An answer exists at the end; the trajectory lowers its status, not the evidence.
  EXPECT_TRUE(result.final_convergence.has_answer);
  EXPECT_THAT(result.residual_uncertainty, testing::Contains("Lyapunov energy oscillated"));

  EXPECT_THAT(stop_codes(result), ElementsAre("", "lyapunov_oscillation"));
  EXPECT_EQ(result.receipt.expansion_rounds, 2u);
  const RecoveryRoundTrace& lost = result.receipt.recovery_rounds[0];
  EXPECT_EQ(lost.committed_node_before, store.root);
  // Losing the answer also withdraws the commitment, shown as node 0.
  EXPECT_EQ(lost.committed_node_after, 0u);
  EXPECT_FALSE(lost.has_answer_after);
  EXPECT_TRUE(lost.bundle_changed);
  const RecoveryRoundTrace& regained = result.receipt.recovery_rounds[1];
  EXPECT_TRUE(regained.oscillation_detected);
  EXPECT_TRUE(regained.has_answer_after);
  EXPECT_EQ(regained.status_after, S::contested);
  // A contested answer is not committed, so the node stays 0 although the round found an answer
  // again.
  EXPECT_EQ(regained.committed_node_after, 0u);

  // Round 0 loses the answer (revision to abstain, then the commitment is
  // withdrawn); round 1 regains it but commits to nothing.
  const std::vector<NativeEpistemicEvent>& events = result.receipt.events;
  ASSERT_THAT(event_types(result),
              ElementsAre(Type::hypothesis_set, Type::decision, Type::corroboration_search,
                          Type::revision, Type::decommitment, Type::revision, Type::terminal));
  EXPECT_EQ(events[2].round, 0u);
  EXPECT_EQ(events[3].status, "abstain");
  EXPECT_EQ(events[3].from_node, store.root);
  // 0 means that the operative hypothesis was replaced by none; the filler keeps a real answer
  // from having that id.
  EXPECT_EQ(events[3].to_node, 0u);
  EXPECT_EQ(events[3].detail, "bounded recovery changed the operative hypothesis");
  EXPECT_EQ(events[4].from_node, store.root);
  EXPECT_EQ(events[4].status, "decommitted");
  EXPECT_EQ(events[5].round, 1u);
  EXPECT_EQ(events[5].status, "revised");
  EXPECT_EQ(events[5].to_node, store.root);
  EXPECT_EQ(events[6].status, "contested");
  // The terminal event still names the answer, and its status says that the answer is contested.
  EXPECT_EQ(events[6].to_node, store.root);
}

// Material opposition is challenged in every round; without reopen the
// frontier counts as exhausted, with it the search reopens at the
// opposition's nodes.
TEST(TamselRuntime, OppositionChallengesAndReopens) {
  Store store;
  store.opposed();
  // Both modes can share one store because a run writes nothing.
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen);
    RuntimeOptions options;
    options.enable_dwm_reopen = reopen;
    const TamselRuntimeResult result = store.run(options);
    ASSERT_TRUE(result.initial_opposition.material_opposition);
    ASSERT_THAT(result.initial_opposition.reopen_nodes, ElementsAre(store.a, store.rival));
    EXPECT_EQ(result.receipt.dwm_reopen_enabled, reopen);

    ASSERT_FALSE(result.receipt.recovery_rounds.empty());
    const RecoveryRoundTrace& trace = result.receipt.recovery_rounds[0];
    EXPECT_TRUE(trace.material_opposition);
    EXPECT_TRUE(trace.expansion_available);
    // The effect X is the new node. It is reported in both modes; what differs is whether the run
    // may go there.
    EXPECT_EQ(trace.expansion_code, "NEW_ELIGIBLE_NODE_AVAILABLE");
    EXPECT_EQ(trace.dwm_reopen_requested, reopen);
    EXPECT_EQ(trace.seed_count_after, reopen ? 2u : 0u);
    // Escape widening (+4 candidates, 32 -> 64 -> 128 paths), then two
    // reopen nodes (+2, -> 256).
    EXPECT_EQ(trace.semantic_candidates_after, reopen ? 18u : 16u);
    EXPECT_EQ(trace.max_paths_after, reopen ? 256u : 128u);
    // From the default of 8, escape widening adds 4 and the two reopen nodes add 2.
    EXPECT_EQ(trace.max_paths_per_root_after, reopen ? 14u : 12u);

    const std::vector<NativeEpistemicEvent>& events = result.receipt.events;
    ASSERT_GE(events.size(), 4u);
    const NativeEpistemicEvent& challenge = events[2];
    EXPECT_EQ(challenge.type, Type::challenge);
    EXPECT_EQ(challenge.source, Source::dwm);
    // The event points at the opposing root, whereas the corroboration search and the reopen below
    // point at the current answer.
    EXPECT_EQ(challenge.to_node, store.rival);
    EXPECT_THAT(challenge.hypothesis_nodes, ElementsAre(store.root, store.rival));
    EXPECT_THAT(challenge.evidence_families, ElementsAre("family:f2"));
    EXPECT_EQ(challenge.detail,
              "material opposition challenges target " + std::to_string(store.rival));
    // Without reopening, the status says exhausted even though the trace reports an available
    // expansion, because this run is not allowed to use it.
    EXPECT_EQ(challenge.status, reopen ? "challenged_expandable" : "challenged_frontier_exhausted");
    if (reopen) {
      EXPECT_THAT(challenge.focus_nodes, ElementsAre(store.a, store.rival));
    } else {
      EXPECT_THAT(challenge.focus_nodes, IsEmpty());
    }
    EXPECT_EQ(events[3].type, Type::corroboration_search);
    EXPECT_EQ(events[3].to_node, store.root);
    EXPECT_EQ(events[3].detail,
              "Which new evidence family could independently corroborate the selected answer?");
    // Looks through the whole event list, so a reopen in a later round would be noticed as well.
    const bool reopened =
        std::any_of(events.begin(), events.end(),
                    [](const NativeEpistemicEvent& e) { return e.type == Type::reopen; });
    EXPECT_EQ(reopened, reopen);
    if (reopen) {
      const NativeEpistemicEvent& event = events[4];
      EXPECT_EQ(event.type, Type::reopen);
      EXPECT_EQ(event.from_node, store.root);
      EXPECT_EQ(event.to_node, store.root);
      EXPECT_THAT(event.focus_nodes, ElementsAre(store.a, store.rival));
      EXPECT_EQ(event.status, "reopened");
    }
  }
}

TEST(TamselRuntime, WithoutDwmNothingOpposes) {
  Store store;
  store.opposed();
  RuntimeOptions options;
  options.enable_dwm = false;
  // Reopening is requested on purpose: with DWM off the request has no effect, and the receipt
  // reports it as disabled.
  options.enable_dwm_reopen = true;
  ModelWorld world;
  const TamselRuntimeResult result = store.run(options, kLatestSnapshot, &world);
  // The store holds the same contradicting edge that raises a challenge when DWM is on, so the
  // empty list is due to the switch and not to the graph.
  EXPECT_THAT(result.initial_opposition.challenged_claims, IsEmpty());
  EXPECT_THAT(result.final_opposition.reopen_nodes, IsEmpty());
  EXPECT_FALSE(result.receipt.opposition_executed || result.receipt.dwm_executed);
  EXPECT_FALSE(result.receipt.dwm_reopen_enabled);
  for (const RecoveryRoundTrace& trace : result.receipt.recovery_rounds) {
    EXPECT_FALSE(trace.material_opposition || trace.dwm_reopen_requested);
    EXPECT_FALSE(trace.corroboration_required);
  }
  for (const NativeEpistemicEvent& event : result.receipt.events) {
    EXPECT_NE(event.source, Source::dwm);
  }
  // Recording depends on Tamsel's answer and not on DWM, so the world is written, just without an
  // opposition node.
  ASSERT_TRUE(result.receipt.model_world_recorded);
  for (const ModelWorldNode& node : world.nodes) {
    EXPECT_NE(node.kind, ModelWorldNodeKind::opposition);
  }
}

TEST(TamselRuntime, RecordsTheAnswerInTheModelWorld) {
  Store store;
  store.opposed();
  ModelWorld world;
  const TamselRuntimeResult result = store.run(RuntimeOptions(), kLatestSnapshot, &world);
  ASSERT_TRUE(result.final_convergence.has_answer);
  const std::vector<SafeRepairStep>& steps = result.final_self_healing.steps;
  ASSERT_FALSE(steps.empty());
  // The nodes come in a fixed order: the hypothesis, the opposition, then one proposal for each
  // repair step. The indexes below rely on it.
  ASSERT_EQ(world.nodes.size(), 2 + steps.size());

  const ModelWorldNode& hypothesis = world.nodes[0];
  EXPECT_EQ(hypothesis.kind, ModelWorldNodeKind::hypothesis);
  EXPECT_EQ(hypothesis.status, ModelWorldStatus::active);
  EXPECT_EQ(hypothesis.origin, EdgeOrigin::hypothetical);
  EXPECT_EQ(hypothesis.statement, "Reasoning result for Velora node " + std::to_string(store.root));
  EXPECT_EQ(hypothesis.evidence_edges, result.evidence_edges);
  char energy[64];
  // The energy is stored as text with six decimals, so 0.68 would read "0.680000". The same format
  // is needed here for the strings to match.
  std::snprintf(energy, sizeof energy, "%f", result.lyapunov.final_energy);
  const Metadata expected = {
      {"bundle_hash", std::to_string(result.final_bundle.bundle_hash)},
      {"epistemic_status", governed_status_name(result.status)},
      {"evidence_admissible", result.final_admissibility.admissible ? "true" : "false"},
      {"frontier_progress_rounds", std::to_string(result.receipt.frontier_progress_rounds)},
      {"lyapunov_energy", energy},
      {"path_verifier_executed", "false"},
      {"semantic_verification", "0"},
  };
  // The whole map is compared, so an added or missing key fails too.
  EXPECT_EQ(hypothesis.metadata, expected);

  EXPECT_EQ(world.nodes[1].kind, ModelWorldNodeKind::opposition);
  EXPECT_EQ(world.nodes[1].status, ModelWorldStatus::active);
  // The node's statement is the first challenged claim.
  EXPECT_EQ(world.nodes[1].statement, result.final_opposition.challenged_claims.front());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(world.nodes[2 + i].kind, ModelWorldNodeKind::self_healing_proposal);
    EXPECT_EQ(world.nodes[2 + i].status, ModelWorldStatus::proposed);
    EXPECT_EQ(world.nodes[2 + i].statement, steps[i].instruction);
    EXPECT_TRUE(world.nodes[2 + i].metadata.empty());
  }
  // Each recorded node has one event, in the same order.
  ASSERT_EQ(world.events.size(), world.nodes.size());
  EXPECT_EQ(world.events[0].reason, "record governed reasoning result");
  EXPECT_EQ(world.events[1].reason, "record dialectic opposition");
  EXPECT_EQ(world.events[2].reason, "record bounded self-healing proposal");
  EXPECT_TRUE(result.receipt.model_world_recorded);
  // The receipt's hash equals that of the complete log, so it was taken after the last record.
  EXPECT_EQ(result.receipt.model_world_event_hash, world.event_log_hash());

  // Nothing is recorded without an answer, or when recording is off.
  Store empty;
  // One world serves both runs below, and neither may add to it: the first has no answer, and the
  // second has one but recording is off.
  ModelWorld untouched;
  empty.run(RuntimeOptions(), kLatestSnapshot, &untouched);
  RuntimeOptions quiet;
  quiet.record_model_world = false;
  const TamselRuntimeResult unrecorded = store.run(quiet, kLatestSnapshot, &untouched);
  EXPECT_THAT(untouched.nodes, IsEmpty());
  EXPECT_FALSE(unrecorded.receipt.model_world_recorded);
  EXPECT_EQ(unrecorded.receipt.model_world_event_hash, 0u);
}

// A root two steps away is out of reach at one hop: the depth repair of
// round 0 finds it and revises the (missing) answer; round 1 widens without
// changing the bundle and stops for lack of progress.
TEST(TamselRuntime, DepthRepairFindsAnAnswer) {
  Store store;
  store.filler();
  const uint32_t root = store.node({0.0f, 0.0f, 0.0f, 1.0f}, kOffSignature, true);
  const uint32_t middle = store.node({0.0f, 1.0f, 0.0f, 0.0f}, kOffSignature, false);
  const uint32_t anchor = store.node({1.0f, 0.1f, 0.0f, 0.0f}, kQuerySignature, false);
  // The path runs from the root over the middle node to the anchor, two edges from different
  // families. The default of two cycles allows the one round that finds it and one more.
  const uint32_t first = store.edge(root, middle, sourced("s1", "f1"));
  const uint32_t second = store.edge(middle, anchor, sourced("s2", "f2"));
  RuntimeOptions options;
  // One hop reaches the middle node, which is no root, so the initial stage has a candidate but
  // nothing to trace it to.
  options.dialectic.max_hops = 1;
  const TamselRuntimeResult result = store.run(options);

  EXPECT_FALSE(result.initial_convergence.has_answer);
  EXPECT_THAT(result.initial_bundle.warnings, testing::Contains("NO_CAUSAL_ROOT"));
  // The answer is not verified, so the status can rise no further than this.
  EXPECT_EQ(result.status, S::provisionally_resolved);
  EXPECT_EQ(result.primary_node, root);
  EXPECT_THAT(result.evidence_edges, ElementsAre(first, second));
  EXPECT_NE(result.receipt.final_bundle_hash, result.receipt.initial_bundle_hash);
  EXPECT_EQ(result.receipt.final_bundle_hash, result.final_bundle.bundle_hash);

  // Round 1 is also the last one that the default allows, but the code reported is the lack of
  // progress.
  EXPECT_THAT(stop_codes(result), ElementsAre("", "no_progress_after_expansion"));
  EXPECT_TRUE(result.receipt.no_progress);
  EXPECT_EQ(result.receipt.expansion_rounds, 2u);
  EXPECT_EQ(result.receipt.frontier_progress_rounds, 1u);
  EXPECT_EQ(result.receipt.unchanged_hash_rounds, 1u);
  const RecoveryRoundTrace& found = result.receipt.recovery_rounds[0];
  EXPECT_TRUE(found.depth_repair && found.bundle_changed && found.frontier_progress);
  // One repair adds one hop, which is just enough here.
  EXPECT_EQ(found.max_hops_after, 2u);
  EXPECT_FALSE(found.has_answer_before);
  EXPECT_TRUE(found.has_answer_after);
  EXPECT_EQ(found.primary_node_after, root);
  // Without an answer the status asks for evidence; in the same round it rises to provisional and
  // the root becomes committed.
  EXPECT_EQ(found.status_before, S::evidence_required);
  EXPECT_EQ(found.status_after, S::provisionally_resolved);
  EXPECT_EQ(found.committed_node_after, root);
  EXPECT_THAT(found.targets_before, IsEmpty());
  ASSERT_EQ(found.targets_after.size(), 1u);
  EXPECT_EQ(found.targets_after[0].target, root);
  const RecoveryRoundTrace& widened = result.receipt.recovery_rounds[1];
  EXPECT_FALSE(widened.depth_repair || widened.bundle_changed || widened.frontier_progress);
  EXPECT_EQ(widened.expansion_rounds_before, 1u);

  const NativeEpistemicEvent& revision = result.receipt.events[2];
  EXPECT_EQ(revision.type, Type::revision);
  EXPECT_EQ(revision.source, Source::tamsel);
  EXPECT_EQ(revision.round, 0u);
  // 0 means that no hypothesis was operative before this round. The filler holds that id, so it
  // cannot be mistaken for the new answer.
  EXPECT_EQ(revision.from_node, 0u);
  EXPECT_EQ(revision.to_node, root);
  EXPECT_EQ(revision.status, "revised");
  EXPECT_THAT(revision.evidence_edges, ElementsAre(first, second));
  EXPECT_EQ(revision.detail, "bounded recovery changed the operative hypothesis");
  EXPECT_EQ(result.receipt.events.back().type, Type::terminal);
}

// Every read of a run uses its one snapshot: all ones is recorded as the
// current version, and an older version sees the graph as it was then.
TEST(TamselRuntime, ReadsOneSnapshot) {
  Store store;
  store.two_families();
  // The version just before the second edge was written: both anchors and the first edge exist,
  // the second edge does not.
  const uint64_t before_b = store.db.get_edge(store.edge_b)->created_version - 1;
  const TamselRuntimeResult now = store.run(RuntimeOptions());
  EXPECT_EQ(now.receipt.snapshot_version, store.db.snapshot());
  EXPECT_EQ(now.initial_bundle.snapshot_version, store.db.snapshot());
  EXPECT_TRUE(now.initial_admissibility.multiple_families);

  // The later writes stay in the database and are merely outside this snapshot, so the same store
  // can answer for both versions.
  const TamselRuntimeResult then = store.run(RuntimeOptions(), before_b);
  EXPECT_EQ(then.receipt.snapshot_version, before_b);
  EXPECT_EQ(then.final_bundle.snapshot_version, before_b);
  EXPECT_FALSE(then.initial_admissibility.multiple_families);
  // With the second edge out of sight one family is left, and the evidence shrinks to the first
  // edge.
  EXPECT_THAT(then.evidence_edges, ElementsAre(store.edge_a));
}

}  // namespace
}  // namespace velora
