// The hypothesis engine. Hand-made dialectic runs over a real store drive
// the step that turns a run into proposals (the limit, the root order, the
// evidence union, roots that are not visible at the bundle's snapshot, the
// fallback to semantic candidates and its warning, the reopened bundle);
// live proposals over small causal graphs are checked against an independent
// dialectic run, for their epistemic status and for never writing.
#include "runtime/tamsel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "runtime/tamsel_engine_internal.h"
#include "storage/db.h"
#include "storage/file_names.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::TempDir;
using tamsel_engine::hypotheses_from_run;

// Two routes lead to a HypothesisSet here. Hand-made DialecticResult values go straight into
// hypotheses_from_run, after their nodes have been written to the fixture's store so that
// statements can be read back. Live graphs go through Propose, which runs TamselEngine and
// compares store version and log size before and after, while Reason makes a separate run over the
// same store to supply expected values. The order of writes matters: a snapshot taken between two
// writes decides which nodes a later call can see.
constexpr char kFallbackWarning[] = "NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY";

// The query's signature; nodes carrying only kOtherBit are never admitted as
// anchors, so the causal roots are reached only by walking back from the
// anchors that carry kQueryBit.
constexpr uint64_t kQueryBit = 0b01;
constexpr uint64_t kOtherBit = 0b10;
// Has two components because FreshStore opens the store with dimension 2. Anchor's default vector
// equals it, whereas Root and Middle use {0, 1}, which is orthogonal to it.
const std::vector<float> kQuery = {1.0f, 0.0f};

// Keeps the order of the proposals, so comparing the result with a list checks ranking as well as
// membership.
std::vector<uint32_t> ProposedNodes(const HypothesisSet& set) {
  std::vector<uint32_t> nodes;
  for (const HypothesisProposal& proposal : set.proposals) nodes.push_back(proposal.root_node);
  return nodes;
}

// The bundle's counterpart of ProposedNodes, also in order, so the two lists can be compared
// directly.
std::vector<uint32_t> RootIds(const BundleSet& bundle) {
  std::vector<uint32_t> ids;
  for (const RootBundle& root : bundle.roots) ids.push_back(root.root_node);
  return ids;
}

// What holds for every set, whatever the run: nothing is ever written,
// promoted, or anything but hypothetical, and every proposal carries the
// set's tests.
void ExpectInvariants(const HypothesisSet& set) {
  EXPECT_FALSE(set.durable_writes);
  for (const HypothesisProposal& proposal : set.proposals) {
    // Adds the node id to failure messages, since the expectations below would otherwise not tell
    // which proposal broke them.
    SCOPED_TRACE(proposal.root_node);
    EXPECT_EQ(proposal.origin, EdgeOrigin::hypothetical);
    EXPECT_FALSE(proposal.eligible_for_truth_promotion);
    EXPECT_EQ(proposal.discriminating_tests, set.discriminating_tests);
  }
}

// Public members, so that a table of graph builders can use them.
class TamselTest : public ::testing::Test {
 public:
  void SetUp() override { FreshStore(); }

  // An empty database in a directory of its own, replacing any earlier one.
  void FreshStore() {
    // The database has to go before its directory. Assigning dir_ destroys the earlier TempDir,
    // which deletes the files that an open database would still be using.
    db_.reset();
    dir_ = std::make_unique<TempDir>();
    db_ = std::make_unique<VeloraDB>();
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;  // durability is not what these tests are about
    const Status s = db_->open(dir_->path(), options);
    // A fatal failure leaves just this function. Reached through SetUp it makes gtest skip the
    // test body, but a test that calls FreshStore itself carries on.
    ASSERT_TRUE(s.ok()) << s.message;
  }

  // Returns the id that put_node wrote. Because the function returns a value, it can't use ASSERT,
  // so a failed write is recorded with EXPECT and the caller still gets an id, 0 if put_node left
  // it alone.
  uint32_t Node(const std::string& content, std::vector<float> vector, uint64_t signature,
                bool is_root = false) {
    NodeInput input;
    input.content = content;
    input.vector = std::move(vector);
    input.signature = signature;
    input.is_root = is_root;
    uint32_t id = 0;
    const Status s = db_->put_node(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // A node the query finds and walks back from.
  uint32_t Anchor(const std::string& content, std::vector<float> vector = {1.0f, 0.0f}) {
    return Node(content, std::move(vector), kQueryBit);
  }
  // A causal root, never an anchor itself.
  uint32_t Root(const std::string& content) { return Node(content, {0.0f, 1.0f}, kOtherBit, true); }
  // A node between a root and an anchor, never an anchor itself.
  uint32_t Middle(const std::string& content) { return Node(content, {0.0f, 1.0f}, kOtherBit); }

  // A causal edge; with `sourced` it carries its evidence, else it is an
  // observation without a source (a provenance gap).
  uint32_t Cause(uint32_t from, uint32_t to, double confidence, bool sourced = true) {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.confidence = confidence;
    // The source is named after the cause: an edge from node 3 gets "doc-3". Edges leaving
    // different nodes thus name different sources, while those leaving one node share theirs.
    if (sourced) input.metadata["source_id"] = "doc-" + std::to_string(from);
    uint32_t id = 0;
    const Status s = db_->put_edge(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }

  // Proposes and checks that the run left the store as it was: the same
  // version and not one byte more in the write-ahead log.
  HypothesisSet Propose(const DialecticOptions& options, uint64_t max_hypotheses,
                        uint64_t snapshot = kLatestSnapshot) {
    // Both readings must be taken before the engine runs. The log size is checked beside the
    // version because an appended record need not show in the version number.
    const uint64_t version = db_->snapshot();
    const auto wal_size = WalSize();
    const HypothesisSet set =
        TamselEngine(*db_).propose(kQuery, kQueryBit, options, max_hypotheses, snapshot);
    EXPECT_EQ(db_->snapshot(), version);
    EXPECT_EQ(WalSize(), wal_size);
    // Run here so that the live tests get the general checks without repeating them.
    ExpectInvariants(set);
    return set;
  }

  // The run the engine is expected to have made.
  DialecticResult Reason(const DialecticOptions& options, uint64_t snapshot = kLatestSnapshot) {
    // Uses the same query, signature and options as Propose. Comparing the two relies on the
    // dialectic giving equal results for an unchanged store and the same snapshot.
    return DialecticEngine(*db_).reason(kQuery, kQueryBit, options, snapshot);
  }

  // A log that does not exist yet counts as 0 bytes. Without the check, file_size would throw for
  // the missing file.
  std::uintmax_t WalSize() const {
    const std::filesystem::path wal = dir_->path() / kWalFileName;
    return std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0;
  }

  // Declared before db_ because members are destroyed in reverse order: the database goes first,
  // and then its directory is removed.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<VeloraDB> db_;
};

// ---- from a finished run to proposals ----

// A root of a hand-made bundle, with one path per edge list.
RootBundle MadeRoot(uint32_t node, double confidence,
                    const std::vector<std::vector<uint32_t>>& path_edges = {}) {
  // Fills in just the node, the confidence and the paths. Edge ids are plain numbers that need no
  // edge in the store, and {{5, 3}, {7}} gives two paths, the first with two edges. Without edge
  // lists the root has no path.
  RootBundle root;
  root.root_node = node;
  root.confidence = confidence;
  for (const std::vector<uint32_t>& edges : path_edges) {
    DialecticPath path;
    path.root_node = node;
    path.edges = edges;
    root.paths.push_back(path);
  }
  return root;
}

TEST_F(TamselTest, LimitIsBoundedToOneThroughSixteen) {
  std::vector<uint32_t> nodes;
  // Twenty nodes are more than the upper bound of 16, so a list of 16 comes from the limit and not
  // from running out of roots.
  for (int i = 0; i < 20; ++i) nodes.push_back(Root("cause " + std::to_string(i)));
  DialecticResult with_roots;
  with_roots.initial_bundle.snapshot_version = db_->snapshot();
  for (uint32_t node : nodes) with_roots.initial_bundle.roots.push_back(MadeRoot(node, 0.5));
  DialecticResult candidates_only;
  candidates_only.initial_bundle.snapshot_version = db_->snapshot();
  // The same ids without any root send the second run through the fallback, which has to obey the
  // same limit.
  candidates_only.initial_bundle.semantic_candidates = nodes;

  // A request of 0 is raised to 1, while 17 and the largest uint64_t are lowered to 16. The
  // largest value would also expose a conversion to a narrower or signed type before the bound is
  // applied.
  const struct {
    uint64_t requested;
    size_t proposed;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {16, 16}, {17, 16},
               {std::numeric_limits<uint64_t>::max(), 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // The limit cuts from the end: for 3 the first three nodes are expected, in the order given.
    const std::vector<uint32_t> expected(nodes.begin(), nodes.begin() + c.proposed);
    EXPECT_EQ(ProposedNodes(hypotheses_from_run(*db_, with_roots, c.requested)), expected);
    EXPECT_EQ(ProposedNodes(hypotheses_from_run(*db_, candidates_only, c.requested)), expected);
  }
}

TEST_F(TamselTest, ProposalsFollowTheRootsOfTheFinalRecords) {
  const uint32_t a = Root("cooling pump failed");
  const uint32_t b = Root("sensor drifted");
  const uint32_t c = Root("firmware rolled back");
  DialecticResult run;
  run.initial_bundle.snapshot_version = db_->snapshot();
  // Bundle order, not id order; confidences outside [0, 1] are clamped.
  run.initial_bundle.roots = {MadeRoot(c, 1.7, {{9, 4}}),
                              MadeRoot(a, 0.625, {{5, 3, 9}, {3, 7}, {9}}),
                              MadeRoot(b, -0.2)};
  run.initial_bundle.warnings = {"PATH_BUDGET_EXHAUSTED"};
  // Both oppositions hold questions so that a mix-up shows. Just the final ones may reach the set.
  run.initial_opposition.falsification_questions = {"stale question"};
  run.final_opposition.falsification_questions = {"Which observation resolves it?",
                                                  "Is there an independent path?"};
  run.synthesis.epistemic_status = "contested";

  const HypothesisSet set = hypotheses_from_run(*db_, run, 16);
  ExpectInvariants(set);
  EXPECT_EQ(set.snapshot_version, db_->snapshot());
  EXPECT_EQ(set.epistemic_status, "contested");
  EXPECT_EQ(set.discriminating_tests, run.final_opposition.falsification_questions);
  EXPECT_THAT(set.warnings, ElementsAre("PATH_BUDGET_EXHAUSTED"));
  // The list follows the bundle even though b's confidence is the lowest and c's is out of range.
  // Nothing is sorted again by id.
  ASSERT_EQ(ProposedNodes(set), (std::vector<uint32_t>{c, a, b}));

  EXPECT_EQ(set.proposals[0].statement, "firmware rolled back");
  // 1.7 is lowered to 1.0. The exact comparisons here work because 1.0, 0.625 and 0.0 have exact
  // binary forms.
  EXPECT_EQ(set.proposals[0].plausibility, 1.0);
  // The path lists its edges as {9, 4}, but evidence comes out in ascending order.
  EXPECT_THAT(set.proposals[0].evidence_edges, ElementsAre(4, 9));
  EXPECT_EQ(set.proposals[1].statement, "cooling pump failed");
  EXPECT_EQ(set.proposals[1].plausibility, 0.625);
  // The union of {5, 3, 9}, {3, 7} and {9}: 3 and 9 each occur in two paths and are listed once.
  EXPECT_THAT(set.proposals[1].evidence_edges, ElementsAre(3, 5, 7, 9));
  EXPECT_EQ(set.proposals[2].statement, "sensor drifted");
  // -0.2 is raised to 0.0. A low value does not remove the root from the proposals.
  EXPECT_EQ(set.proposals[2].plausibility, 0.0);
  EXPECT_THAT(set.proposals[2].evidence_edges, IsEmpty());
}

TEST_F(TamselTest, RootsAreReadAtTheBundleSnapshotAndInvisibleOnesSkipped) {
  const uint32_t kept = Root("kept");
  const uint32_t deleted_before = Root("deleted before the snapshot");
  const uint32_t deleted_after = Root("deleted after the snapshot");
  ASSERT_TRUE(db_->delete_node(deleted_before).ok());
  // Divides the history. One deletion lies before this version, and a creation and another
  // deletion follow it, so the two later changes must not affect what is read.
  const uint64_t snapshot = db_->snapshot();
  const uint32_t created_after = Root("created after the snapshot");
  ASSERT_TRUE(db_->delete_node(deleted_after).ok());
  // An id that was never stored. The test counts on put_node not handing out 4000 for its four
  // nodes.
  const uint32_t unknown = 4000;

  DialecticResult run;
  run.initial_bundle.snapshot_version = snapshot;
  // The three roots that can't be read stand first. If the limit of 2 were applied before the
  // visibility check, it would take unknown and deleted_before, and no root would be left.
  run.initial_bundle.roots = {MadeRoot(unknown, 0.9), MadeRoot(deleted_before, 0.9),
                              MadeRoot(created_after, 0.8), MadeRoot(deleted_after, 0.7),
                              MadeRoot(kept, 0.6)};

  // Skipped roots take no place: a limit of 2 still reaches the last root.
  const HypothesisSet set = hypotheses_from_run(*db_, run, 2);
  ASSERT_EQ(ProposedNodes(set), (std::vector<uint32_t>{deleted_after, kept}));
  // The node is gone from the current state by now, so its content can come only from a read at
  // the bundle's snapshot.
  EXPECT_EQ(set.proposals[0].statement, "deleted after the snapshot");
  // Skipped roots are passed over silently, and as two roots were proposed, the fallback and its
  // warning stay out as well.
  EXPECT_THAT(set.warnings, IsEmpty());

  EXPECT_EQ(ProposedNodes(hypotheses_from_run(*db_, run, 1)),
            (std::vector<uint32_t>{deleted_after}));
}

TEST_F(TamselTest, WithoutAProposedRootTheSemanticCandidatesStandIn) {
  const uint32_t first = Anchor("latency rose");
  const uint32_t second = Anchor("queue grew");
  const uint32_t gone = Anchor("retired alert");
  const uint32_t root = Root("root deleted since");
  ASSERT_TRUE(db_->delete_node(gone).ok());
  ASSERT_TRUE(db_->delete_node(root).ok());
  // The bundle's snapshot: what changes after it must not show.
  const uint64_t snapshot = db_->snapshot();
  const uint32_t late = Anchor("alert added later");
  ASSERT_TRUE(db_->delete_node(second).ok());

  // Of the candidates, late was created after the snapshot and gone was deleted before it, so both
  // drop out. second was deleted afterwards and stays. The first row therefore turns {late,
  // second, gone, first} into {second, first}, keeping candidate order. With a limit of 1, {gone,
  // second, first} gives second, since gone takes no place.
  const struct {
    const char* name;
    std::vector<RootBundle> roots;
    std::vector<std::string> bundle_warnings;
    std::vector<uint32_t> candidates;
    uint64_t limit;
    std::vector<uint32_t> proposed;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no root", {}, {"NO_CAUSAL_ROOT"}, {late, second, gone, first}, 16, {second, first},
       {"NO_CAUSAL_ROOT", kFallbackWarning}},
      {"limited", {}, {}, {gone, second, first}, 1, {second}, {kFallbackWarning}},
      {"no root visible", {MadeRoot(root, 0.9, {{1, 2}})}, {}, {first}, 16, {first},
       {kFallbackWarning}},
      {"warning already listed", {}, {kFallbackWarning, "NO_CAUSAL_ROOT"}, {first}, 16, {first},
       {kFallbackWarning, "NO_CAUSAL_ROOT"}},
      {"nothing visible at all", {}, {"NO_SEMANTIC_CANDIDATES"}, {gone, 4000}, 16, {},
       {"NO_SEMANTIC_CANDIDATES", kFallbackWarning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialecticResult run;
    run.initial_bundle.snapshot_version = snapshot;
    run.initial_bundle.roots = c.roots;
    run.initial_bundle.warnings = c.bundle_warnings;
    run.initial_bundle.semantic_candidates = c.candidates;
    run.final_opposition.falsification_questions = {"What evidence would establish a root?"};
    const HypothesisSet set = hypotheses_from_run(*db_, run, c.limit);
    ExpectInvariants(set);
    EXPECT_EQ(ProposedNodes(set), c.proposed);
    // Order counts: the bundle's warnings come first and the fallback warning is appended. If the
    // bundle already lists it, the list stays as it was, without a duplicate.
    EXPECT_EQ(set.warnings, c.warnings);
    for (const HypothesisProposal& proposal : set.proposals) {
      // A candidate was found by similarity and has no causal path behind it, so neither
      // plausibility nor edges may be claimed. The row with an invisible root shows that its 0.9
      // and its edges {1, 2} don't carry over.
      EXPECT_EQ(proposal.plausibility, 0.0);
      EXPECT_THAT(proposal.evidence_edges, IsEmpty());
      EXPECT_THAT(proposal.discriminating_tests,
                  ElementsAre("What evidence would establish a root?"));
    }
  }
  // A default run has neither roots nor candidates. The result is an empty set that still carries
  // the warning, and the status is "abstain" although nothing here sets one.
  const HypothesisSet empty = hypotheses_from_run(*db_, DialecticResult{}, 3);
  EXPECT_THAT(empty.proposals, IsEmpty());
  EXPECT_THAT(empty.warnings, ElementsAre(kFallbackWarning));
  EXPECT_EQ(empty.epistemic_status, "abstain");
}

TEST_F(TamselTest, AReopenedBundleReplacesTheInitialOne) {
  const uint32_t old_root = Root("initial cause");
  const uint32_t new_root = Root("cause found on re-expansion");
  const uint64_t reopened_snapshot = db_->snapshot();
  const uint32_t late = Root("written after the run's snapshot");

  DialecticResult run;
  // One version past the reopened snapshot, because writing late advances the version by one. late
  // is therefore visible to the initial bundle and invisible to the reopened one.
  run.initial_bundle.snapshot_version = reopened_snapshot + 1;
  run.initial_bundle.roots = {MadeRoot(late, 0.9), MadeRoot(old_root, 0.8)};
  run.initial_bundle.warnings = {"VISIT_BUDGET_EXHAUSTED"};
  run.reopened_bundle.snapshot_version = reopened_snapshot;
  // late stands between two visible roots, so skipping it must leave their order intact.
  run.reopened_bundle.roots = {MadeRoot(new_root, 0.7, {{2}}), MadeRoot(late, 0.6),
                               MadeRoot(old_root, 0.5, {{1}})};
  run.reopened_bundle.warnings = {"PATH_BUDGET_EXHAUSTED"};

  // Both bundles are filled in, and this flag alone decides which one is used for snapshot, roots
  // and warnings.
  run.has_reopened_bundle = true;
  HypothesisSet set = hypotheses_from_run(*db_, run, 16);
  EXPECT_EQ(set.snapshot_version, reopened_snapshot);
  ASSERT_EQ(ProposedNodes(set), (std::vector<uint32_t>{new_root, old_root}));
  // old_root has 0.8 in the initial bundle and 0.5 in the reopened one, so the value tells which
  // bundle was read.
  EXPECT_EQ(set.proposals[1].plausibility, 0.5);
  EXPECT_THAT(set.warnings, ElementsAre("PATH_BUDGET_EXHAUSTED"));

  // With the flag cleared, the reopened bundle is ignored although it still holds roots.
  run.has_reopened_bundle = false;
  set = hypotheses_from_run(*db_, run, 16);
  EXPECT_EQ(set.snapshot_version, reopened_snapshot + 1);
  EXPECT_EQ(ProposedNodes(set), (std::vector<uint32_t>{late, old_root}));
  EXPECT_THAT(set.warnings, ElementsAre("VISIT_BUDGET_EXHAUSTED"));
}

// ---- live proposals ----

TEST_F(TamselTest, ProposesTheFirstRootsOfTheDialecticBundle) {
  const uint32_t symptom = Anchor("disk latency spiked");
  // Ids and edge confidences in different orders, so that the bundle's
  // ranking is not the id order.
  const double confidences[] = {0.5, 0.9, 0.6, 0.8, 0.7};
  std::vector<uint32_t> roots;
  for (int i = 0; i < 5; ++i) {
    roots.push_back(Root("cause " + std::to_string(i)));
    Cause(roots.back(), symptom, confidences[i]);
  }
  DialecticOptions options;
  // Without opposition rounds the bundle isn't reopened, so the proposals have to match
  // initial_bundle.
  options.max_opposition_rounds = 0;
  const DialecticResult run = Reason(options);
  // By falling confidence, 0.9, 0.8, 0.7, 0.6 and 0.5 belong to indices 1, 3, 4, 2 and 0. The
  // checks below index into this list, so a different ranking stops the test here.
  ASSERT_EQ(RootIds(run.initial_bundle),
            (std::vector<uint32_t>{roots[1], roots[3], roots[4], roots[2], roots[0]}));

  // 17 is bounded to 16, but the graph has five roots, so five proposals come back.
  const struct {
    uint64_t requested;
    size_t proposed;
  } cases[] = {{0, 1}, {3, 3}, {17, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const HypothesisSet set = Propose(options, c.requested);
    ASSERT_EQ(set.proposals.size(), c.proposed);
    EXPECT_EQ(set.snapshot_version, db_->snapshot());
    EXPECT_EQ(set.epistemic_status, run.synthesis.epistemic_status);
    EXPECT_EQ(set.discriminating_tests, run.final_opposition.falsification_questions);
    // Two empty lists would pass the comparison above, so this makes sure that there were
    // questions to carry over.
    EXPECT_THAT(set.discriminating_tests, ::testing::Not(IsEmpty()));
    EXPECT_EQ(set.warnings, run.initial_bundle.warnings);
    for (size_t i = 0; i < c.proposed; ++i) {
      const RootBundle& root = run.initial_bundle.roots[i];
      SCOPED_TRACE(root.root_node);
      EXPECT_EQ(set.proposals[i].root_node, root.root_node);
      EXPECT_EQ(set.proposals[i].statement, db_->get_node(root.root_node)->content);
      EXPECT_EQ(set.proposals[i].plausibility, root.confidence);
      // Each cause has one direct edge to the symptom. With a single path its edge list equals the
      // evidence union, which is what the next comparison relies on.
      ASSERT_EQ(root.paths.size(), 1u);
      EXPECT_EQ(set.proposals[i].evidence_edges, root.paths[0].edges);
    }
  }
}

TEST_F(TamselTest, ProposesFromTheReopenedBundleAfterAReexpansion) {
  // Only the best anchor is admitted at first; its root is answered on one
  // unsourced path, which the opposition reopens with one more anchor, and
  // the second anchor's root comes into view.
  const uint32_t first = Anchor("checkout errors", {1.0f, 0.0f});
  // Slightly off the query's direction, so it ranks behind the first anchor and is left out while
  // one candidate is admitted.
  const uint32_t second = Anchor("payment timeouts", {0.9f, 0.1f});
  const uint32_t first_root = Root("expired certificate");
  const uint32_t second_root = Root("exhausted connection pool");
  const uint32_t middle = Middle("gateway restarts");
  // The missing source is what gives the opposition a reason to reopen the bundle.
  Cause(first_root, first, 0.9, /*sourced=*/false);
  Cause(second_root, middle, 0.9);
  Cause(middle, second, 0.8);

  DialecticOptions options;
  options.semantic_candidates = 1;
  const DialecticResult run = Reason(options);
  // These assertions establish the situation the test is about. Without a reopened bundle that
  // holds a second root, the later comparisons would say nothing about which bundle was used.
  ASSERT_TRUE(run.has_reopened_bundle);
  ASSERT_EQ(RootIds(run.initial_bundle), (std::vector<uint32_t>{first_root}));
  ASSERT_EQ(run.reopened_bundle.roots.size(), 2u);

  const HypothesisSet set = Propose(options, 16);
  ASSERT_EQ(ProposedNodes(set), RootIds(run.reopened_bundle));
  EXPECT_EQ(set.warnings, run.reopened_bundle.warnings);
  EXPECT_EQ(set.epistemic_status, run.synthesis.epistemic_status);
  EXPECT_EQ(set.discriminating_tests, run.final_opposition.falsification_questions);
  for (size_t i = 0; i < set.proposals.size(); ++i) {
    EXPECT_EQ(set.proposals[i].plausibility, run.reopened_bundle.roots[i].confidence);
  }
  // Finds the proposal by its node, since the ranking of the two roots is not assumed. Indices 0
  // and 1 exist because the list was asserted equal to two reopened roots.
  const HypothesisProposal& two_hops =
      set.proposals[0].root_node == second_root ? set.proposals[0] : set.proposals[1];
  EXPECT_EQ(two_hops.statement, "exhausted connection pool");
  // The edges second_root to middle and middle to second.
  EXPECT_EQ(two_hops.evidence_edges.size(), 2u);
}

TEST_F(TamselTest, FallsBackToTheSemanticCandidatesWhenNoRootIsReached) {
  const uint32_t best = Anchor("alarm A", {1.0f, 0.0f});
  const uint32_t next = Anchor("alarm B", {0.8f, 0.2f});
  // A third match beyond the limit of 2, so the expected list also shows the cut in the fallback.
  Anchor("alarm C", {0.5f, 0.5f});
  const uint32_t middle = Middle("no root behind this");
  // The best anchor does have a cause, but middle isn't a root, so the walk back ends without
  // finding one.
  Cause(middle, best, 0.9);

  const DialecticResult run = Reason(DialecticOptions{});
  ASSERT_THAT(run.initial_bundle.roots, IsEmpty());
  const HypothesisSet set = Propose(DialecticOptions{}, 2);
  ASSERT_EQ(ProposedNodes(set), (std::vector<uint32_t>{best, next}));
  EXPECT_EQ(set.proposals[0].statement, "alarm A");
  EXPECT_EQ(set.proposals[1].plausibility, 0.0);
  EXPECT_THAT(set.warnings, ElementsAre("NO_CAUSAL_ROOT", kFallbackWarning));
  EXPECT_EQ(set.epistemic_status, "abstain");
  EXPECT_THAT(set.discriminating_tests,
              ElementsAre("What additional evidence would establish a stable causal root?"));
}

TEST_F(TamselTest, AnEmptyStoreGivesNoProposals) {
  const HypothesisSet set = Propose(DialecticOptions{}, 5);
  EXPECT_THAT(set.proposals, IsEmpty());
  // Nothing has been written, so the version is still 0.
  EXPECT_EQ(set.snapshot_version, 0u);
  EXPECT_THAT(set.warnings, ElementsAre("NO_SEMANTIC_CANDIDATES", kFallbackWarning));
  EXPECT_EQ(set.epistemic_status, "abstain");
}

TEST_F(TamselTest, AnOlderSnapshotStillSeesARootDeletedSince) {
  const uint32_t symptom = Anchor("replica lag");
  const uint32_t kept = Root("network partition");
  const uint32_t removed = Root("slow disk");
  Cause(kept, symptom, 0.9);
  Cause(removed, symptom, 0.8);
  // Has to be read before the deletion, since this version is the one at which removed still
  // exists.
  const uint64_t before = db_->snapshot();
  ASSERT_TRUE(db_->delete_node(removed).ok());

  HypothesisSet set = Propose(DialecticOptions{}, 16, before);
  EXPECT_EQ(set.snapshot_version, before);
  ASSERT_EQ(ProposedNodes(set), (std::vector<uint32_t>{kept, removed}));
  EXPECT_EQ(set.proposals[1].statement, "slow disk");

  // The same question at the latest version, where the deleted root no longer appears.
  set = Propose(DialecticOptions{}, 16);
  EXPECT_EQ(set.snapshot_version, db_->snapshot());
  EXPECT_EQ(ProposedNodes(set), (std::vector<uint32_t>{kept}));
}

TEST_F(TamselTest, TheStatusIsTheSynthesisOfTheRun) {
  const struct {
    const char* status;
    std::function<void(TamselTest*)> build;
  } cases[] = {
      {"abstain", [](TamselTest* t) { t->Anchor("nothing causes this"); }},
      // One sourced path: a single-path claim too weak to reopen.
      {"provisional",
       [](TamselTest* t) { t->Cause(t->Root("cause"), t->Anchor("effect"), 0.9); }},
      // Two sourced paths to the only root: nothing left to oppose.
      {"supported",
       [](TamselTest* t) {
         const uint32_t effect = t->Anchor("effect");
         const uint32_t cause = t->Root("cause");
         const uint32_t step = t->Middle("step");
         // Together with the next two edges this makes two routes from cause to effect, one direct
         // and one through step. step is a Middle node and so doesn't count as a second root.
         t->Cause(cause, effect, 0.9);
         t->Cause(cause, step, 0.9);
         t->Cause(step, effect, 0.9);
       }},
      // Two unsourced single-path roots compete.
      {"contested",
       [](TamselTest* t) {
         const uint32_t effect = t->Anchor("effect");
         t->Cause(t->Root("cause 1"), effect, 0.9, false);
         t->Cause(t->Root("cause 2"), effect, 0.8, false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs a store of its own, or the graph of the case before would add roots and
    // paths and change the status.
    FreshStore();
    c.build(this);
    const HypothesisSet set = Propose(DialecticOptions{}, 16);
    EXPECT_EQ(set.epistemic_status, c.status);
    // The line above pins the expected word, and this one ties it to what an independent run over
    // the same graph concludes.
    EXPECT_EQ(set.epistemic_status, Reason(DialecticOptions{}).synthesis.epistemic_status);
  }
}

}  // namespace
}  // namespace velora
