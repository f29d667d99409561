// put_extraction: refusals in the order they are checked, inserts with their
// reserved keys, idempotent replays, conflicts, free-cell placement,
// atomicity, and ids that contain the separator bytes of the lookup keys.
#include <cmath>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::NodeOf;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The two components match the dimension in TestOptions; another length would be refused before
// the behaviour under test is reached.
NodeInput PlainNode(std::string content) { return NodeOf(std::move(content), {1, 0}); }

// Leaves the cell, role, signature and incident unset, so the request's own values and the
// automatic placement apply. Nodes built with the default content and vector are alike apart from
// their ids, which makes identity the thing that tells them apart.
ExtractionNode XNode(std::string external_id, std::string content = "content") {
  ExtractionNode node;
  node.external_id = std::move(external_id);
  node.content = std::move(content);
  node.vector = {1, 0};
  return node;
}

// Leaves the role at its default, whose number is the 6 that ends the relation keys checked below.
// The default bond of none imposes no rule on where the endpoints lie.
ExtractionRelation XRelation(std::string from, std::string to, BondType bond = BondType::none) {
  ExtractionRelation relation;
  relation.from_external_id = std::move(from);
  relation.to_external_id = std::move(to);
  relation.bond_type = bond;
  return relation;
}

// Everything else stays at its default: the request is idempotent, places nodes without a cell and
// uses layer 0. Tests that need otherwise change the returned value.
ExtractionInput XInput(std::string source_id, std::vector<ExtractionNode> nodes = {},
                       std::vector<ExtractionRelation> relations = {}) {
  ExtractionInput input;
  input.source_id = std::move(source_id);
  input.nodes = std::move(nodes);
  input.relations = std::move(relations);
  return input;
}

// Dimension 2 keeps vectors short. Tests that reopen the database close it first, so they do not
// depend on a sync after every write.
DBOptions TestOptions() {
  DBOptions options;
  options.dimension = 2;
  options.sync_wal = false;
  return options;
}

// Holds one database in a temporary directory for the length of a test. The helpers wrap
// put_extraction for its three outcomes: a successful ingest, a replay that must write nothing,
// and a refusal that must change nothing.
class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(TestOptions()); }

  // Remembers the options so that Reopen can use the same ones. A fatal assertion here returns
  // from this helper alone; the calling test goes on.
  void Open(const DBOptions& options) {
    options_ = options;
    db_ = std::make_unique<VeloraDB>();
    const Status s = db_->open(tmp_.path(), options);
    ASSERT_TRUE(s.ok()) << s.message;
  }
  // The handle is closed and destroyed before the directory is opened again, so what the test sees
  // afterwards was rebuilt from disk. References obtained through impl() before this call dangle
  // after it; copy what has to be compared later.
  void Reopen() {
    ASSERT_TRUE(db_->close().ok());
    db_.reset();
    Open(options_);
  }
  // Uses a non-fatal check because the function returns a value. After a failure the test
  // continues with whatever result holds, so a later lookup of an id may fail as well.
  ExtractionResult Ingest(const ExtractionInput& input) {
    ExtractionResult result;
    const Status s = db_->put_extraction(input, &result);
    EXPECT_TRUE(s.ok()) << s.message;
    return result;
  }
  // Ingests and expects an idempotent replay: nothing created, nothing written.
  void ExpectReplay(const ExtractionInput& input) {
    // Empty insert lists alone would not prove that nothing was written. The version, the
    // transaction counter and the size of the log file are therefore taken before the call and
    // compared after it.
    const uint64_t snapshot = db_->snapshot();
    const uint64_t txid = impl().next_txid;
    const auto wal_size = std::filesystem::file_size(impl().wal_path);
    const ExtractionResult result = Ingest(input);
    EXPECT_THAT(result.inserted_node_ids, IsEmpty());
    EXPECT_THAT(result.inserted_edge_ids, IsEmpty());
    EXPECT_EQ(db_->snapshot(), snapshot);
    EXPECT_EQ(impl().next_txid, txid);
    EXPECT_EQ(std::filesystem::file_size(impl().wal_path), wal_size);
  }
  // Expects a failure and hands the status back so the caller can check the message. The value 99
  // is planted in the result beforehand: finding it again shows that a refused request leaves the
  // caller's result as it was.
  Status Refused(const ExtractionInput& input) {
    const uint64_t snapshot = db_->snapshot();
    ExtractionResult result;
    result.existing_node_ids = {99};
    const Status s = db_->put_extraction(input, &result);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(db_->snapshot(), snapshot);
    EXPECT_THAT(result.existing_node_ids, ElementsAre(99u));
    return s;
  }
  // Gives direct access to rows, indexes and counters that the public interface does not show. The
  // reference belongs to the current handle and ends with Reopen.
  VeloraDB::Impl& impl() { return *internal_state(*db_); }

  TempDir tmp_;
  DBOptions options_;
  std::unique_ptr<VeloraDB> db_;
};

// ---- refusals ----

TEST(ExtractionRefusals, FirstFailingCheckDecides) {
  // The options hook runs before the database is opened and the setup hook after it. When open is
  // false both the opening and the setup are skipped, so the request meets a closed handle.
  struct Case {
    const char* name;
    std::function<void(DBOptions&)> options;
    std::function<void(VeloraDB&)> setup;  // runs on the open database
    ExtractionInput input;
    StatusCode code;
    std::string message;
    bool open = true;
  };
  auto no_options = [](DBOptions&) {};
  auto no_setup = [](VeloraDB&) {};
  // The earlier request is captured by value because the returned function runs later, in the
  // loop, when the argument is gone. Passing nullptr shows that a caller may do without the
  // result.
  auto ingested = [](ExtractionInput earlier) {
    return [earlier](VeloraDB& db) { ASSERT_TRUE(db.put_extraction(earlier, nullptr).ok()); };
  };
  // Takes the cell through put_node, so the conflict is with a stored node that no extraction
  // made.
  auto node_at = [](LatticeCoord cell) {
    return [cell](VeloraDB& db) {
      NodeInput node = PlainNode("occupant");
      node.lattice = cell;
      ASSERT_TRUE(db.put_node(node, nullptr).ok());
    };
  };
  // With a radius of 1 the cells at q = 0 and q = 1 are still accepted. Three nodes placed
  // automatically get q = 0, 1 and 2, so the third one falls outside.
  auto primary = [](DBOptions& o) {
    o.physical_lattice_storage = true;
    o.physical_lattice_primary = true;
    o.physical_lattice_radius = 1;
  };
  // Works on its own copy and returns it, which lets the table vary a shared request in place
  // without altering it for the later rows.
  auto with = [](ExtractionInput input, const std::function<void(ExtractionInput&)>& change) {
    change(input);
    return input;
  };

  const ExtractionInput one = XInput("s", {XNode("a")});
  // The length is 2^24 + 1 bytes, enough to be refused as too large.
  ExtractionNode wide = XNode("a", std::string(16777217, 'c'));
  // Carries two faults, an oversized content and a vector of three components. The message that
  // comes back tells which check runs first; here it is the vector.
  ExtractionNode wide_and_bad_vector = wide;
  wide_and_bad_vector.vector = {1, 0, 0};
  ExtractionNode nan_vector = XNode("a");
  nan_vector.vector = {NAN, 0};
  ExtractionNode at_origin = XNode("b");
  at_origin.lattice = LatticeCoord{0, 0, 0};
  // Pairs the oversized content with a cell that a stored node occupies. The content message has
  // to win.
  ExtractionNode wide_at_origin = wide;
  wide_at_origin.lattice = LatticeCoord{0, 0, 0};
  ExtractionNode changed = XNode("a", "changed");
  // Both relations share endpoints and role, hence the same key, and differ in confidence alone.
  // Listing them together, or one after the other in separate requests, must be a conflict and not
  // a silent choice of one.
  ExtractionRelation confident = XRelation("a", "b");
  confident.confidence = 0.5;
  ExtractionRelation unsure = XRelation("a", "b");
  unsure.confidence = 0.25;
  // NaN makes every ordered comparison false, so a range check that just looks for values below 0
  // or above 1 would let it through.
  ExtractionRelation nan_confidence = XRelation("a", "b");
  nan_confidence.confidence = NAN;
  ExtractionRelation strong = XRelation("a", "b");
  strong.bond_strength = 1.5;
  ExtractionRelation vdw = XRelation("a", "b", BondType::van_der_waals);
  vdw.layer_coupling = LayerCoupling::same_layer;

  // Rows follow the order of the checks, and several break two rules to pin that order: the schema
  // row also has an empty source id. In the last row a, m and b are placed at q = 0, 1 and 2, so a
  // and b are two steps apart and a sigma bond between them is refused. Where the second request
  // lists no nodes, its endpoints come from the earlier ingest.
  const Case cases[] = {
      {"closed database", no_options, no_setup, one, StatusCode::not_open, "database is not open", false},
      {"schema version before source id", no_options, no_setup,
       with(XInput(""), [](ExtractionInput& i) { i.schema_version = 2; }), StatusCode::unsupported,
       "unsupported extraction schema version"},
      {"source id", no_options, no_setup, XInput("", {XNode("a")}), StatusCode::invalid_argument,
       "source_id is required"},
      {"empty external id", no_options, no_setup, XInput("s", {XNode("")}), StatusCode::invalid_argument,
       "extraction node external_id is required"},
      {"external id twice", no_options, no_setup, XInput("s", {XNode("a"), XNode("a")}),
       StatusCode::invalid_argument, "duplicate extraction external_id"},
      {"existing id without idempotency", no_options, ingested(one),
       with(one, [](ExtractionInput& i) { i.idempotent = false; }), StatusCode::invalid_argument,
       "extraction external_id already exists"},
      {"existing id changed", no_options, ingested(one), XInput("s", {changed}), StatusCode::invalid_argument,
       "extraction node idempotency conflict for external_id 'a'"},
      {"vector before content size", no_options, no_setup, XInput("s", {wide_and_bad_vector}),
       StatusCode::dimension_mismatch, "expected dimension 2, got 3"},
      {"non-finite vector", no_options, no_setup, XInput("s", {nan_vector}), StatusCode::dimension_mismatch,
       "vector contains NaN or infinity"},
      {"content before lattice", [](DBOptions& o) { o.lattice_required = true; }, no_setup,
       with(XInput("s", {wide}), [](ExtractionInput& i) { i.place_missing_lattice = false; }),
       StatusCode::invalid_argument, "content too large"},
      {"lattice required", [](DBOptions& o) { o.lattice_required = true; }, no_setup,
       with(one, [](ExtractionInput& i) { i.place_missing_lattice = false; }), StatusCode::invalid_argument,
       "lattice coordinate required"},
      {"occupied cell", no_options, node_at({0, 0, 0}), XInput("s", {at_origin}), StatusCode::invalid_argument,
       "duplicate lattice coordinate"},
      {"content before an occupied cell", no_options, node_at({0, 0, 0}), XInput("s", {wide_at_origin}),
       StatusCode::invalid_argument, "content too large"},
      {"cell placed earlier in the request", no_options, no_setup, XInput("s", {XNode("a"), at_origin}),
       StatusCode::invalid_argument, "duplicate lattice coordinate in extraction"},
      {"primary mode, negative layer", primary, no_setup,
       with(one, [](ExtractionInput& i) { i.layer = -1; }), StatusCode::invalid_argument,
       "physical lattice primary requires a non-negative layer"},
      {"primary mode, placed beyond the radius", primary, no_setup,
       XInput("s", {XNode("a"), XNode("b"), XNode("c")}), StatusCode::invalid_argument,
       "lattice coord outside physical lattice radius"},
      {"relation without endpoint", no_options, no_setup, XInput("s", {XNode("a")}, {XRelation("a", "")}),
       StatusCode::invalid_argument, "relation endpoints require external IDs"},
      {"relation to an unknown id", no_options, no_setup, XInput("s", {XNode("a")}, {XRelation("a", "zz")}),
       StatusCode::constraint_violation, "relation endpoint external_id not found"},
      {"unknown id of another source", no_options, ingested(XInput("other", {XNode("b")})),
       XInput("s", {XNode("a")}, {XRelation("a", "b")}), StatusCode::constraint_violation,
       "relation endpoint external_id not found"},
      {"same relation twice, changed", no_options, no_setup,
       XInput("s", {XNode("a"), XNode("b")}, {confident, unsure}), StatusCode::invalid_argument,
       "extraction relation idempotency conflict within request for 'a' -> 'b'"},
      {"relation changed since an earlier ingest", no_options,
       ingested(XInput("s", {XNode("a"), XNode("b")}, {confident})), XInput("s", {}, {unsure}),
       StatusCode::invalid_argument, "extraction relation idempotency conflict for 'a' -> 'b'"},
      {"confidence", no_options, no_setup, XInput("s", {XNode("a"), XNode("b")}, {nan_confidence}),
       StatusCode::invalid_argument, "confidence must be between 0 and 1"},
      {"bond strength", no_options, no_setup, XInput("s", {XNode("a"), XNode("b")}, {strong}),
       StatusCode::invalid_argument, "bond_strength must be between 0 and 1"},
      {"bond without cells", no_options, no_setup,
       with(XInput("s", {XNode("a"), XNode("b")}, {XRelation("a", "b", BondType::defect)}),
            [](ExtractionInput& i) { i.place_missing_lattice = false; }),
       StatusCode::constraint_violation, "lattice bond requires lattice coordinates on both endpoints"},
      {"van der Waals without coupling", no_options, no_setup, XInput("s", {XNode("a"), XNode("b")}, {vdw}),
       StatusCode::constraint_violation, "VanDerWaals bond requires valid cross-layer neighbor and coupling"},
      {"sigma between non-neighbours", no_options, no_setup,
       XInput("s", {XNode("a"), XNode("m"), XNode("b")}, {XRelation("a", "b", BondType::sigma)}),
       StatusCode::constraint_violation, "Sigma/Pi bond requires same-layer hex-neighbor coordinates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and database per row keep cells, ids and earlier ingests of one case out of
    // the next.
    TempDir tmp;
    DBOptions options = TestOptions();
    c.options(options);
    VeloraDB db;
    if (c.open) {
      ASSERT_TRUE(db.open(tmp.path(), options).ok());
      c.setup(db);
    }
    // Taken after the setup, so writes made there do not count as a change. It is also read on the
    // closed handle, where it must stay the same across the refused call.
    const uint64_t snapshot = db.snapshot();
    ExtractionResult result;
    // A marker that must survive: the result may not be cleared or partly filled when the request
    // is refused.
    result.inserted_node_ids = {99};
    const Status s = db.put_extraction(c.input, &result);
    EXPECT_TRUE(s.is(c.code)) << s.code << " " << s.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_THAT(result.inserted_node_ids, ElementsAre(99u));
    EXPECT_EQ(db.snapshot(), snapshot);
  }
}

TEST_F(ExtractionTest, EmptyRequestWritesNothingAndClearsTheResult) {
  // An accepted request replaces the caller's result even when it has nothing to do, unlike a
  // refused one. It must still use up no transaction number and no version.
  const uint64_t txid = impl().next_txid;
  ExtractionResult result;
  result.inserted_node_ids = {1};
  result.external_to_node_id["x"] = 1;
  ASSERT_TRUE(db_->put_extraction(XInput("s"), &result).ok());
  EXPECT_THAT(result.inserted_node_ids, IsEmpty());
  EXPECT_THAT(result.external_to_node_id, IsEmpty());
  EXPECT_EQ(impl().next_txid, txid);
  EXPECT_EQ(db_->snapshot(), 0u);
}

// ---- inserts ----

TEST_F(ExtractionTest, InsertBuildsNodesThenEdgesWithReservedKeys) {
  // Takes node id 0, so the ingested nodes get 1 to 3 and a mapping that wrongly yields 0 would
  // show. Edge ids count separately and still start at 0.
  ASSERT_TRUE(db_->put_node(PlainNode("before"), nullptr).ok());
  // The three nodes take versions v, v + 1 and v + 2 and the edge takes v + 3, which is then the
  // snapshot. The whole request uses one transaction number.
  const uint64_t v = impl().next_version;
  const uint64_t txid = impl().next_txid;

  ExtractionInput input = XInput("src");
  input.source_uri = "file:///doc";
  input.extraction_run_id = "run-7";
  // The request's signature and incident are fallbacks for nodes that set none. The root keeps its
  // own 42 and inherits incident 5; the impact node inherits signature 11 and keeps its own 9.
  input.signature = 11;
  input.incident = 5;
  input.layer = 3;
  ExtractionNode root = XNode("r", "root cause");
  root.role = NodeRole::root;
  root.signature = 42;
  // The caller's value for a key owned by the ingest must be overwritten with "src", while the
  // ordinary key k is kept.
  root.metadata = {{"k", "v"}, {"velora_source_id", "spoofed"}};
  ExtractionNode impact = XNode("i", "impact");
  impact.role = NodeRole::impact;
  impact.incident = 9;
  impact.defect_type = DefectType::vacancy;
  ExtractionNode odd_role = XNode("o");
  // A role number that maps to none of the three role flags. The node is accepted and stored with
  // all of them false.
  odd_role.role = static_cast<NodeRole>(7);
  input.nodes = {root, impact, odd_role};
  // The sigma bond needs neighbouring cells in one layer. Placement gives r (0, 0, 3) and i (1, 0,
  // 3), so the bond rule has to be applied with the cells chosen in this same request.
  ExtractionRelation relation = XRelation("r", "i", BondType::sigma);
  relation.role = EdgeRole::causal;
  relation.origin = EdgeOrigin::inferred;
  relation.confidence = 0.75;
  relation.evidence_id = "ev1";
  relation.evidence_text = "because";
  relation.metadata = {{"note", "n"}};
  input.relations = {relation};

  const ExtractionResult result = Ingest(input);
  EXPECT_THAT(result.inserted_node_ids, ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(result.existing_node_ids, IsEmpty());
  EXPECT_THAT(result.inserted_edge_ids, ElementsAre(0u));
  EXPECT_THAT(result.external_to_node_id, UnorderedElementsAre(Pair("r", 1u), Pair("i", 2u), Pair("o", 3u)));
  EXPECT_EQ(db_->snapshot(), v + 3);
  EXPECT_EQ(impl().next_txid, txid + 1);

  // A copy, not a reference, because its metadata is compared again after Reopen has destroyed the
  // rows.
  const Node r = impl().nodes[1].to_node();
  EXPECT_EQ(r.created_version, v);
  EXPECT_EQ(impl().nodes[3].created_version, v + 2);
  EXPECT_EQ(impl().edges[0].created_version, v + 3);
  EXPECT_TRUE(r.is_root);
  EXPECT_FALSE(r.is_impact);
  EXPECT_EQ(r.signature, 42u);
  EXPECT_EQ(r.incident, 5u);
  EXPECT_EQ(r.lattice, (LatticeCoord{0, 0, 3}));
  // The scoped id joins the source and the external id with the byte 1E. Both parts are also
  // stored separately, which is what allows ids containing that byte to be told apart.
  EXPECT_EQ(r.metadata, (Metadata{{"k", "v"},
                                  {"velora_external_id", "r"},
                                  {"velora_extraction_run_id", "run-7"},
                                  {"velora_extraction_schema", "1"},
                                  {"velora_ingest", "extraction-v1"},
                                  {"velora_scoped_external_id", "src\x1Er"},
                                  {"velora_source_id", "src"},
                                  {"velora_source_uri", "file:///doc"}}));
  const NodeRow& i = impl().nodes[2];
  EXPECT_TRUE(i.is_impact);
  EXPECT_EQ(i.signature, 11u);
  EXPECT_EQ(i.incident, 9u);
  EXPECT_EQ(i.defect_type, DefectType::vacancy);
  EXPECT_EQ(i.lattice, (LatticeCoord{1, 0, 3}));
  const NodeRow& o = impl().nodes[3];
  EXPECT_FALSE(o.is_root || o.is_symptom || o.is_impact);

  const Edge& e = impl().edges[0];
  EXPECT_EQ(e.from, 1u);
  EXPECT_EQ(e.to, 2u);
  EXPECT_EQ(e.role, EdgeRole::causal);
  EXPECT_EQ(e.origin, EdgeOrigin::inferred);
  EXPECT_EQ(e.bond_type, BondType::sigma);
  // The request set neither the coupling nor the strength; same_layer and 0.85 are what the edge
  // holds when they are left alone.
  EXPECT_EQ(e.layer_coupling, LayerCoupling::same_layer);
  EXPECT_EQ(e.bond_strength, 0.85);
  // The relation key joins source, from, to and the role number, here 4 for causal. The literal is
  // split before the 4 because a hex escape takes in every hex digit that follows, so the unsplit
  // form would be read as one larger escape.
  EXPECT_EQ(e.metadata, (Metadata{{"note", "n"},
                                  {"velora_evidence_id", "ev1"},
                                  {"velora_evidence_text", "because"},
                                  {"velora_extraction_run_id", "run-7"},
                                  {"velora_extraction_schema", "1"},
                                  {"velora_ingest", "extraction-v1"},
                                  {"velora_relation_key", "src\x1Er\x1Ei\x1E" "4"},
                                  {"velora_source_id", "src"},
                                  {"velora_source_uri", "file:///doc"}}));
  EXPECT_THAT(impl().relation_key_index["src\x1Er\x1Ei\x1E" "4"], ElementsAre(0u));

  Reopen();
  // From here on the rows come from disk. The final replay also needs the lookup by scoped id and
  // by relation key to have been rebuilt, otherwise it would insert duplicates.
  EXPECT_EQ(impl().nodes[1].metadata().to_metadata(), r.metadata);
  EXPECT_EQ(impl().edges[0].metadata.at("velora_relation_key"), "src\x1Er\x1Ei\x1E" "4");
  ExpectReplay(input);
}

// The log of an extraction holds exactly the records a batch of the same
// nodes and edges writes, with the reserved keys stamped by the rule written
// out here: the caller's metadata, the ingest's own keys dropped, then the
// request's keys set. Keys sort around the reserved ones on both sides.
TEST_F(ExtractionTest, LogBytesMatchABatchOfTheSameRecords) {
  // The spoofed entries must vanish or be replaced, while velora_a and velora_zz show that the
  // prefix alone does not get a key dropped. The empty key and the one ending in byte FF sort at
  // the two ends.
  const Metadata user = {{"", "empty key"},
                         {"a", "1"},
                         {"velora_a", "kept: not an ingest key"},
                         {"velora_source_id", "spoofed"},
                         {"velora_ingest", "spoofed"},
                         {"velora_relation_key", "spoofed"},
                         {"velora_zz", "kept"},
                         {"vel", "x"},
                         {"z\xff", "high"}};
  ExtractionInput input = XInput("src");
  input.source_uri = "file:///doc";
  input.extraction_run_id = "run-7";
  input.layer = 1;
  for (int i = 0; i < 4; ++i) {
    ExtractionNode node = XNode("n" + std::to_string(i), "content " + std::to_string(i));
    node.metadata = user;
    node.metadata["own"] = std::to_string(i);
    // An explicit cell in the middle of the request. It must not move the placement cursor: the
    // next node gets q = 2, not 8.
    if (i == 2) node.lattice = LatticeCoord{7, 0, 1};
    input.nodes.push_back(node);
  }
  for (int i = 1; i < 4; ++i) {
    ExtractionRelation relation = XRelation("n" + std::to_string(i - 1), "n" + std::to_string(i));
    // One third and 0.1234567 have more digits than the stored form keeps, so both write paths
    // must round them alike for the logs to match.
    relation.confidence = i == 2 ? 1.0 / 3.0 : 0.75;
    relation.bond_strength = 0.1234567;
    // The first relation has no evidence id, and the log must then hold no such key instead of an
    // empty value.
    relation.evidence_id = i == 1 ? "" : "ev";
    relation.evidence_text = "because";
    relation.metadata = user;
    input.relations.push_back(relation);
  }
  const ExtractionResult result = Ingest(input);
  ASSERT_THAT(result.inserted_edge_ids, ElementsAre(0u, 1u, 2u));

  // Takes its argument by value and erases before it sets; the other way round would remove the
  // values just stamped. The evidence keys and the ids are erased here but added by the callers,
  // because they differ from record to record.
  const auto stamped = [&input](Metadata metadata) {
    for (const char* key : {"velora_source_id", "velora_external_id", "velora_scoped_external_id", "velora_ingest",
                            "velora_extraction_schema", "velora_source_uri", "velora_extraction_run_id",
                            "velora_relation_key", "velora_evidence_id", "velora_evidence_uri",
                            "velora_evidence_text"}) {
      metadata.erase(key);
    }
    metadata["velora_source_id"] = input.source_id;
    metadata["velora_ingest"] = "extraction-v1";
    metadata["velora_extraction_schema"] = "1";
    metadata["velora_source_uri"] = input.source_uri;
    metadata["velora_extraction_run_id"] = input.extraction_run_id;
    return metadata;
  };
  BatchInput batch;
  // The cells that placement should have chosen, spelled out: q = 0, 1, the explicit 7, then 2. A
  // batch is given them directly, so a wrong placement appears as a difference in the log.
  const LatticeCoord cells[] = {{0, 0, 1}, {1, 0, 1}, {7, 0, 1}, {2, 0, 1}};
  for (int i = 0; i < 4; ++i) {
    const ExtractionNode& node = input.nodes[i];
    NodeInput row;
    row.content = node.content;
    row.vector = node.vector;
    row.metadata = stamped(node.metadata);
    row.metadata["velora_external_id"] = node.external_id;
    row.metadata["velora_scoped_external_id"] = "src\x1E" + node.external_id;
    row.lattice = cells[i];
    batch.nodes.push_back(row);
  }
  for (const ExtractionRelation& relation : input.relations) {
    EdgeInput edge;
    // Reads the digit in names such as n2 as the node id. That works because both databases are
    // empty, ids start at 0 in request order and there are fewer than ten nodes.
    edge.from = static_cast<uint32_t>(relation.from_external_id[1] - '0');
    edge.to = static_cast<uint32_t>(relation.to_external_id[1] - '0');
    edge.origin = relation.origin;
    edge.role = relation.role;
    edge.confidence = relation.confidence;
    edge.bond_type = relation.bond_type;
    edge.layer_coupling = relation.layer_coupling;
    edge.bond_strength = relation.bond_strength;
    edge.metadata = stamped(relation.metadata);
    // The trailing 6 is the number of the default relation role, which these relations do not
    // change.
    edge.metadata["velora_relation_key"] =
        "src\x1E" + relation.from_external_id + "\x1E" + relation.to_external_id + "\x1E" + "6";
    if (!relation.evidence_id.empty()) edge.metadata["velora_evidence_id"] = relation.evidence_id;
    edge.metadata["velora_evidence_text"] = relation.evidence_text;
    batch.edges.push_back(edge);
  }
  TempDir other;
  VeloraDB mirror;
  // Uses the same options as the first database, so the one difference between them is whether the
  // records came through put_extraction or put_batch.
  ASSERT_TRUE(mirror.open(other.path(), options_).ok());
  ASSERT_TRUE(mirror.put_batch(batch, nullptr).ok());
  // Both databases are closed before their files are read, so the comparison covers finished logs.
  ASSERT_TRUE(mirror.close().ok());
  ASSERT_TRUE(db_->close().ok());
  const std::string log = test_support::ReadFile(tmp_.path() / kWalFileName);
  // Two empty logs would compare equal and prove nothing.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log, test_support::ReadFile(other.path() / kWalFileName));
}

TEST_F(ExtractionTest, OptionalReservedKeysAreAbsentWhenEmpty) {
  ExtractionNode node = XNode("a");
  // A caller's copy of a key the ingest owns must not stand in for a value
  // the request leaves empty.
  node.metadata = {{"velora_source_uri", "claimed"}, {"velora_extraction_run_id", "claimed"}};
  // A relation from a node to itself is accepted, which keeps the request to a single node.
  ExtractionRelation relation = XRelation("a", "a");
  relation.metadata = {{"velora_evidence_id", "claimed"}, {"velora_evidence_text", "claimed"}};
  const ExtractionInput input = XInput("s", {node}, {relation});
  Ingest(input);
  const Metadata stored = impl().nodes[0].metadata().to_metadata();
  EXPECT_EQ(stored.count("velora_source_uri"), 0u);
  EXPECT_EQ(stored.count("velora_extraction_run_id"), 0u);
  EXPECT_EQ(stored.at("velora_ingest"), "extraction-v1");
  EXPECT_EQ(impl().edges[0].metadata.count("velora_evidence_id"), 0u);
  EXPECT_EQ(impl().edges[0].metadata.count("velora_evidence_text"), 0u);
  // The same claimed keys are sent again. They were never stored, so the comparison must disregard
  // them or every such replay would be refused.
  ExpectReplay(input);
}

// ---- replays and conflicts ----

TEST_F(ExtractionTest, IdenticalReplayReusesEverythingAndWritesNothing) {
  // The source uri set below has to stay the same in both requests because it does take part in
  // the comparison.
  ExtractionInput input = XInput("s", {XNode("a", "A"), XNode("b", "B")}, {XRelation("a", "b")});
  input.source_uri = "uri";
  const ExtractionResult first = Ingest(input);

  // The lattice cell, the run id and the schema are not compared.
  input.nodes[1].lattice = LatticeCoord{40, 40, 0};
  // Provenance of the run is recorded at the first insert and not updated by a replay, so a new
  // run id is neither a conflict nor a write.
  input.extraction_run_id = "another run";
  input.relations.push_back(input.relations[0]);  // listed twice: one edge
  ExpectReplay(input);
  const ExtractionResult again = Ingest(input);
  // Reused ids are reported in the order of the request. No edge id is listed for the relation
  // that already exists.
  EXPECT_THAT(again.existing_node_ids, ElementsAre(first.inserted_node_ids[0], first.inserted_node_ids[1]));
  EXPECT_EQ(again.external_to_node_id, first.external_to_node_id);
  EXPECT_EQ(impl().live_edge_count, 1u);
}

// Starts from one stored node and changes a single property at a time, so that a field dropped
// from the comparison makes its own row fail. A conflict is refused outright; the stored node is
// never updated.
TEST_F(ExtractionTest, EveryComparedNodeFieldConflicts) {
  ExtractionNode base = XNode("n", "text");
  base.metadata = {{"k", "v"}};
  ExtractionInput earlier = XInput("s", {base});
  earlier.source_uri = "uri";
  earlier.signature = 3;
  earlier.incident = 4;
  Ingest(earlier);

  // The hook gets the request as well as the node because signature, incident and source uri can
  // come from either level or from the request alone.
  struct Case {
    const char* name;
    std::function<void(ExtractionInput&, ExtractionNode&)> change;
  };
  const Case cases[] = {
      {"content", [](ExtractionInput&, ExtractionNode& n) { n.content = "other"; }},
      {"vector", [](ExtractionInput&, ExtractionNode& n) { n.vector = {0, 1}; }},
      {"signature", [](ExtractionInput&, ExtractionNode& n) { n.signature = 5; }},
      {"input signature", [](ExtractionInput& i, ExtractionNode&) { i.signature = 5; }},
      {"incident", [](ExtractionInput& i, ExtractionNode&) { i.incident = 6; }},
      {"role", [](ExtractionInput&, ExtractionNode& n) { n.role = NodeRole::symptom; }},
      {"defect", [](ExtractionInput&, ExtractionNode& n) { n.defect_type = DefectType::strain; }},
      {"source uri", [](ExtractionInput& i, ExtractionNode&) { i.source_uri = "other"; }},
      {"no source uri", [](ExtractionInput& i, ExtractionNode&) { i.source_uri.clear(); }},
      {"metadata value", [](ExtractionInput&, ExtractionNode& n) { n.metadata["k"] = "w"; }},
      {"metadata entry added", [](ExtractionInput&, ExtractionNode& n) { n.metadata["k2"] = "v"; }},
      {"metadata entry removed", [](ExtractionInput&, ExtractionNode& n) { n.metadata.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractionInput input = earlier;
    input.nodes.insert(input.nodes.begin(), XNode("fresh"));  // not written either
    // Index 1 is the stored node n, since the fresh one was put in front of it. The refusal
    // therefore arrives after a valid new node has already been looked at.
    c.change(input, input.nodes[1]);
    const Status s = Refused(input);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    EXPECT_EQ(s.message, "extraction node idempotency conflict for external_id 'n'");
  }
  // The signature and incident compared are the effective ones.
  ExtractionInput same = earlier;
  // Moves signature 3 from the request to the node and repeats incident 4 on the node. What counts
  // for the node is 3 and 4 as before, so this is a replay.
  same.signature = 0;
  same.nodes[0].signature = 3;
  same.nodes[0].incident = 4;
  ExpectReplay(same);
}

// Both evidence fields and a metadata entry are filled so that rows can empty or alter them, while
// the evidence text starts empty so that a row can add one.
TEST_F(ExtractionTest, EveryComparedRelationFieldConflicts) {
  ExtractionRelation base = XRelation("a", "b");
  base.evidence_id = "id";
  base.evidence_uri = "u";
  base.metadata = {{"k", "v"}};
  ExtractionInput earlier = XInput("s", {XNode("a"), XNode("b")}, {base});
  Ingest(earlier);

  struct Case {
    const char* name;
    std::function<void(ExtractionInput&, ExtractionRelation&)> change;
  };
  const Case cases[] = {
      {"origin", [](ExtractionInput&, ExtractionRelation& r) { r.origin = EdgeOrigin::hypothetical; }},
      {"confidence", [](ExtractionInput&, ExtractionRelation& r) { r.confidence = 0.8; }},
      {"evidence id", [](ExtractionInput&, ExtractionRelation& r) { r.evidence_id = "other"; }},
      {"evidence id emptied", [](ExtractionInput&, ExtractionRelation& r) { r.evidence_id.clear(); }},
      {"evidence uri", [](ExtractionInput&, ExtractionRelation& r) { r.evidence_uri = "other"; }},
      {"evidence text added", [](ExtractionInput&, ExtractionRelation& r) { r.evidence_text = "t"; }},
      {"metadata", [](ExtractionInput&, ExtractionRelation& r) { r.metadata["k"] = "w"; }},
      {"bond type", [](ExtractionInput&, ExtractionRelation& r) { r.bond_type = BondType::synthetic; }},
      {"defect", [](ExtractionInput&, ExtractionRelation& r) { r.defect_type = DefectType::doped; }},
      {"coupling", [](ExtractionInput&, ExtractionRelation& r) { r.layer_coupling = LayerCoupling::none; }},
      {"bond strength", [](ExtractionInput&, ExtractionRelation& r) { r.bond_strength = 0.5; }},
      {"source uri", [](ExtractionInput& i, ExtractionRelation&) { i.source_uri = "new"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new node and relation before the changed one are not written either.
    ExtractionInput input = XInput("s", {XNode("c")}, {XRelation("a", "c"), base});
    // Index 1 is the stored relation. Changing the request's source uri also affects the new node
    // and relation listed before it, but those have nothing stored to conflict with, so the
    // message still names a and b.
    c.change(input, input.relations[1]);
    const Status s = Refused(input);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    EXPECT_EQ(s.message, "extraction relation idempotency conflict for 'a' -> 'b'");
  }
  // Another role is another relation.
  ExtractionInput other_role = earlier;
  // The role is part of the relation key, so the lookup finds nothing and a second edge between
  // the same nodes is made.
  other_role.relations[0].role = EdgeRole::contradicts;
  EXPECT_THAT(Ingest(other_role).inserted_edge_ids, ElementsAre(1u));
}

TEST_F(ExtractionTest, ReplayAfterDeletionCreatesNewRecords) {
  const ExtractionInput input = XInput("s", {XNode("a"), XNode("b")}, {XRelation("a", "b")});
  const ExtractionResult first = Ingest(input);
  // Deleting a also ends the reuse of its relation. The second ingest gives a the new id 2, keeps
  // b, and adds edge 1 between them; the old ids are not handed out again.
  ASSERT_TRUE(db_->delete_node(first.external_to_node_id.at("a")).ok());
  const ExtractionResult second = Ingest(input);
  EXPECT_THAT(second.inserted_node_ids, ElementsAre(2u));
  EXPECT_THAT(second.existing_node_ids, ElementsAre(first.external_to_node_id.at("b")));
  EXPECT_THAT(second.inserted_edge_ids, ElementsAre(1u));
}

TEST_F(ExtractionTest, WithoutIdempotencyEveryRelationIsAnEdge) {
  ExtractionInput input = XInput("s", {XNode("a"), XNode("b")}, {XRelation("a", "b"), XRelation("a", "b")});
  // With the flag off, equal relations are not merged even inside one request. Repeated node ids
  // are still refused, which is why the follow-up request lists no nodes.
  input.idempotent = false;
  EXPECT_THAT(Ingest(input).inserted_edge_ids, ElementsAre(0u, 1u));

  // A relation whose key an earlier ingest used makes another edge too.
  ExtractionInput again = XInput("s", {}, {XRelation("a", "b")});
  again.idempotent = false;
  const ExtractionResult result = Ingest(again);
  EXPECT_THAT(result.inserted_edge_ids, ElementsAre(2u));
  // Endpoints known from the earlier ingest appear in the mapping even though the request listed
  // no nodes.
  EXPECT_THAT(result.external_to_node_id, UnorderedElementsAre(Pair("a", 0u), Pair("b", 1u)));
  // All three edges stay under one key, in insertion order. The literals are split because a and b
  // are hex digits and would otherwise be drawn into the escape before them.
  EXPECT_THAT(impl().relation_key_index["s\x1E" "a\x1E" "b\x1E" "6"], ElementsAre(0u, 1u, 2u));
}

TEST_F(ExtractionTest, EndpointsResolveAmongEarlierIngestsOfTheSameSource) {
  // The same external id is ingested under two sources. The relation below belongs to s and must
  // reach node 0, not node 1 of source t.
  Ingest(XInput("s", {XNode("old")}));
  const ExtractionResult other_source = Ingest(XInput("t", {XNode("old")}));
  EXPECT_THAT(other_source.inserted_node_ids, ElementsAre(1u));  // same id, other source: new node

  const ExtractionResult result = Ingest(XInput("s", {XNode("new")}, {XRelation("new", "old")}));
  EXPECT_THAT(result.external_to_node_id, UnorderedElementsAre(Pair("new", 2u), Pair("old", 0u)));
  // This list covers nodes the request itself names. An earlier node that is merely an endpoint
  // shows up in the mapping alone.
  EXPECT_THAT(result.existing_node_ids, IsEmpty());
  EXPECT_EQ(impl().edges[result.inserted_edge_ids.at(0)].to, 0u);
}

// ---- placement ----

TEST_F(ExtractionTest, MissingCellsAreTakenAlongTheRowAcrossTheRequest) {
  // Each node takes the first free q of row 0 in the request's layer, so three nodes without cells
  // get q = 0, 1 and 2.
  ExtractionInput input = XInput("s", {XNode("a"), XNode("b"), XNode("c")});
  input.layer = 2;
  Ingest(input);
  EXPECT_EQ(impl().nodes[0].lattice, (LatticeCoord{0, 0, 2}));
  EXPECT_EQ(impl().nodes[1].lattice, (LatticeCoord{1, 0, 2}));
  EXPECT_EQ(impl().nodes[2].lattice, (LatticeCoord{2, 0, 2}));

  // An occupied cell, a reused node and an explicit cell of the request are
  // all skipped; the cursor never goes back.
  ExtractionNode explicit_cell = XNode("e");
  // Traced through the request: x takes 3, a is reused and takes nothing, e holds 4, y finds 4
  // taken and gets 5, and z gets 6.
  explicit_cell.lattice = LatticeCoord{4, 0, 2};
  ExtractionInput more = XInput("s", {XNode("x"), XNode("a"), explicit_cell, XNode("y"), XNode("z")});
  more.layer = 2;
  Ingest(more);
  EXPECT_EQ(impl().nodes[3].lattice, (LatticeCoord{3, 0, 2}));
  EXPECT_EQ(impl().nodes[4].lattice, (LatticeCoord{4, 0, 2}));
  EXPECT_EQ(impl().nodes[5].lattice, (LatticeCoord{5, 0, 2}));
  EXPECT_EQ(impl().nodes[6].lattice, (LatticeCoord{6, 0, 2}));

  // Another source, so a is a new node here with id 7 and not a reuse of the one stored under s.
  ExtractionInput unplaced = XInput("t", {XNode("a")});
  unplaced.place_missing_lattice = false;
  Ingest(unplaced);
  EXPECT_FALSE(impl().nodes[7].lattice.has_value());
}

TEST_F(ExtractionTest, PlacementSkipsAnOccupiedCell) {
  NodeInput blocker = PlainNode("blocker");
  // Occupies q = 1 in the target layer before the ingest, so the three nodes must land on 0, 2 and
  // 3.
  blocker.lattice = LatticeCoord{1, 0, 2};
  ASSERT_TRUE(db_->put_node(blocker, nullptr).ok());
  ExtractionInput input = XInput("s", {XNode("a"), XNode("b"), XNode("c")});
  input.layer = 2;
  const ExtractionResult result = Ingest(input);
  std::vector<LatticeCoord> cells;
  for (uint32_t id : result.inserted_node_ids) cells.push_back(*impl().nodes[id].lattice);
  EXPECT_THAT(cells, ElementsAre(LatticeCoord{0, 0, 2}, LatticeCoord{2, 0, 2}, LatticeCoord{3, 0, 2}));
}

// The free-cell search starts past the cells of row 0 it knows to be taken;
// every placement must still be the one a search from q = 0 gives, while
// cells are taken by other writes, freed by deletions, refused requests leave
// nothing and a reopen rebuilds the tables.
TEST_F(ExtractionTest, PlacementMatchesASearchFromTheRowStart) {
  // A fixed seed makes the run repeatable, and the standard defines the engine's output exactly.
  // The helper uses a plain remainder because the results of the library's distributions may
  // differ between implementations.
  std::mt19937 random(24);
  const auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  std::vector<uint32_t> placed;  // live nodes that hold a row-0 cell
  int counter = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Every third round works in layer 3 and the rest in layer 0, so the search state of one row
    // must not affect the other.
    const int32_t layer = round % 3 == 0 ? 3 : 0;
    const uint32_t op = pick(10);
    // Freeing a cell is the hard case for a remembered starting point: the next placement has to
    // go back to the freed q if it lies lower. With nothing placed yet this falls through to an
    // ingest.
    if (op == 0 && !placed.empty()) {
      const size_t victim = pick(static_cast<uint32_t>(placed.size()));
      ASSERT_TRUE(db_->delete_node(placed[victim]).ok());
      placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(victim));
      continue;
    }
    if (op == 1) {
      NodeInput blocker = PlainNode("blocker");
      // The q range of 0 to 79 overlaps the cells that placement fills, so blockers land both
      // inside the filled stretch and ahead of it.
      blocker.lattice = LatticeCoord{static_cast<int32_t>(pick(80)), 0, layer};
      uint32_t id = 0;
      // A refusal is fine here, as the random cell may be taken. The node is tracked only when it
      // was stored.
      if (db_->put_node(blocker, &id).ok()) placed.push_back(id);
      continue;
    }
    // Does not skip the round: the ingest that follows is the first one after the tables were
    // rebuilt.
    if (op == 2) Reopen();

    ExtractionInput input = XInput("s");
    input.layer = layer;
    const uint32_t count = 1 + pick(8);
    for (uint32_t i = 0; i < count; ++i) {
      // The counter never repeats an id, so no node is reused and every accepted node has to
      // receive a cell.
      ExtractionNode node = XNode("n" + std::to_string(counter++));
      if (pick(6) == 0) node.lattice = LatticeCoord{static_cast<int32_t>(pick(80)), 0, layer};
      input.nodes.push_back(node);
    }
    // The old rule: from q = 0, the next cell neither stored nor taken by
    // this request, the cursor only moving forward.
    std::set<int32_t> request;
    // Explicit cells are collected before any placement, so the model steps around one that is
    // listed later. The database refuses a request when placement reaches such a cell first; those
    // rounds leave through the failure branch and the expected list is not used.
    for (const ExtractionNode& node : input.nodes) {
      if (node.lattice) request.insert(node.lattice->q);
    }
    std::vector<LatticeCoord> expected;
    int32_t cursor = 0;
    for (const ExtractionNode& node : input.nodes) {
      if (node.lattice) {
        expected.push_back(*node.lattice);
        continue;
      }
      while (db_->node_at_cell({cursor, 0, layer}) || request.count(cursor) != 0) ++cursor;
      expected.push_back({cursor, 0, layer});
      // Records the chosen cell and then moves on, so the next node starts one further along and
      // never looks back within the request.
      request.insert(cursor++);
    }
    ExtractionResult result;
    // Runs after the model has finished, because the model asks node_at_cell about the state
    // before this request.
    const Status s = db_->put_extraction(input, &result);
    if (!s.ok()) {
      // An explicit cell that is stored or chosen earlier in the request.
      EXPECT_TRUE(s.message.find("duplicate lattice coordinate") == 0) << s.message;
      // Nothing is added to placed. If a refused request had left a cell taken, the later rounds
      // would see nodes that deletions can never remove.
      continue;
    }
    ASSERT_EQ(result.inserted_node_ids.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(db_->get_node(result.inserted_node_ids[i])->lattice, expected[i]) << i;
      placed.push_back(result.inserted_node_ids[i]);
    }
  }
  // Guards against a run in which most requests were refused or deleted and the comparison hardly
  // took place.
  EXPECT_GT(placed.size(), 100u);

  // The same handle opened on another, empty directory starts from q = 0.
  TempDir other;
  ASSERT_TRUE(db_->close().ok());
  // Reuses the same object on purpose: search positions remembered for the first directory must be
  // dropped on open, or the first node here would be placed far along the row.
  ASSERT_TRUE(db_->open(other.path(), options_).ok());
  const ExtractionResult fresh = Ingest(XInput("s", {XNode("first")}));
  ASSERT_EQ(fresh.inserted_node_ids.size(), 1u);
  EXPECT_EQ(db_->get_node(fresh.inserted_node_ids[0])->lattice, (LatticeCoord{0, 0, 0}));
}

TEST_F(ExtractionTest, BondRulesSeeNewAndEarlierNodes) {
  Ingest(XInput("s", {XNode("a")}));  // (0,0,0)
  // b lands on (1,0,0), c on (2,0,0): a-b and b-c are neighbours.
  const ExtractionResult result = Ingest(XInput(
      "s", {XNode("b"), XNode("c")},
      {XRelation("a", "b", BondType::sigma), XRelation("b", "c", BondType::pi), XRelation("c", "b", BondType::sigma)}));
  // The last relation runs from c back to b, so being neighbours has to count in both directions.
  EXPECT_THAT(result.inserted_edge_ids, ElementsAre(0u, 1u, 2u));

  // By now a, b and c are all stored, at q = 0, 1 and 2. The request brings no nodes, and a and c
  // are two steps apart, so the rule must read the cells of earlier nodes.
  const Status s = Refused(XInput("s", {}, {XRelation("a", "c", BondType::sigma)}));
  EXPECT_EQ(s.message, "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
}

// ---- atomicity ----

TEST_F(ExtractionTest, FailingRelationLeavesNothingAlsoAfterReopen) {
  const uint32_t next_node = impl().next_node_id;
  const uint64_t txid = impl().next_txid;
  // The first relation is valid and the second is not, so the failure comes after two nodes and an
  // edge have been worked out. None of that may reach the counters, the cell map or the log.
  const Status s = Refused(XInput("s", {XNode("a"), XNode("b")}, {XRelation("a", "b"), XRelation("b", "gone")}));
  EXPECT_EQ(s.message, "relation endpoint external_id not found");
  EXPECT_EQ(impl().next_node_id, next_node);
  EXPECT_EQ(impl().next_txid, txid);
  EXPECT_TRUE(impl().coordinate_map.empty());
  Reopen();
  EXPECT_EQ(impl().next_node_id, next_node);
  EXPECT_EQ(impl().live_node_count, 0u);
  // Looks the scoped id up directly. A leftover posting would make a later ingest take the refused
  // node for an existing one.
  EXPECT_TRUE(impl().metadata_postings_verified("velora_scoped_external_id", "s\x1E" "a").empty());
}

TEST_F(ExtractionTest, FailedLogAppendChangesNothing) {
  const ExtractionInput input = XInput("s", {XNode("a"), XNode("b")}, {XRelation("a", "b")});
  {
    // The inner scope limits the failure to this one call. The variable must be restored before
    // the retry below, which has to write to the log.
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_WRITE", "1");
    const Status s = Refused(input);
    EXPECT_TRUE(s.is(StatusCode::io_error)) << s.message;
  }
  // The append fails after the request has passed its checks, and the ids it would have used must
  // still be free. The retry accordingly gets nodes 0 and 1 and edge 0.
  EXPECT_EQ(impl().next_node_id, 0u);
  Reopen();
  EXPECT_EQ(impl().live_node_count, 0u);
  const ExtractionResult result = Ingest(input);
  EXPECT_THAT(result.inserted_node_ids, ElementsAre(0u, 1u));
  EXPECT_THAT(result.inserted_edge_ids, ElementsAre(0u));
}

// ---- stored values, separator bytes, reserved keys, scale ----

TEST_F(ExtractionTest, ReplayComparesValuesAsStoredWithSixDecimals) {
  ExtractionRelation relation = XRelation("a", "b");
  // Stored with six decimals as 0.123457, and one third as 0.333333. A comparison of the raw
  // incoming value with the stored one would turn every replay into a conflict, so the incoming
  // value has to be rounded the same way first.
  relation.confidence = 0.1234567891;
  relation.bond_strength = 1.0 / 3.0;
  const ExtractionInput input = XInput("s", {XNode("a"), XNode("b")}, {relation});
  Ingest(input);
  ExpectReplay(input);
  Reopen();
  ExpectReplay(input);

  ExtractionInput close = input;
  // 0.12345671 also rounds to 0.123457, so against the stored edge it is the same confidence.
  close.relations[0].confidence = 0.12345671;  // stores the same
  ExpectReplay(close);

  struct Case {
    const char* name;
    double confidence;
    double bond_strength;
  };
  // Both values differ from the stored ones in the last digit that is kept: 0.123458 against
  // 0.123457, and 0.333334 against 0.333333.
  const Case cases[] = {
      {"confidence in the sixth decimal", 0.123458, 1.0 / 3.0},
      {"bond strength in the sixth decimal", 0.1234567891, 0.333334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractionInput changed = input;
    changed.relations[0].confidence = c.confidence;
    changed.relations[0].bond_strength = c.bond_strength;
    EXPECT_EQ(Refused(changed).message, "extraction relation idempotency conflict for 'a' -> 'b'");
  }

  // Within one request the values are compared as given: an exact twin
  // merges, a twin that differs only past the sixth decimal is a conflict.
  EXPECT_THAT(Ingest(XInput("s", {XNode("c")}, {XRelation("a", "c"), XRelation("a", "c")})).inserted_edge_ids,
              ElementsAre(1u));
  // Another source, so nothing stored is involved. The two identical relations merge and yield one
  // edge, number 2; the refused requests in between used up no edge ids.
  EXPECT_THAT(Ingest(XInput("t", {XNode("a"), XNode("b")}, {relation, relation})).inserted_edge_ids,
              ElementsAre(2u));
  const Case twins[] = {
      {"confidence past the sixth decimal", 0.12345671, 1.0 / 3.0},
      {"bond strength past the sixth decimal", 0.1234567891, 0.3333334},
  };
  for (const Case& c : twins) {
    SCOPED_TRACE(c.name);
    ExtractionRelation twin = relation;
    twin.confidence = c.confidence;
    twin.bond_strength = c.bond_strength;
    // Source u has nothing stored, so the conflict can come only from comparing the two relations
    // with each other. Both confidences would be stored as 0.123457, yet unrounded they differ.
    EXPECT_EQ(Refused(XInput("u", {XNode("a"), XNode("b")}, {relation, twin})).message,
              "extraction relation idempotency conflict within request for 'a' -> 'b'");
  }
}

TEST_F(ExtractionTest, ValueOutsideTheRangeNeverMatchesAStoredOne) {
  ExtractionRelation relation = XRelation("a", "b");
  relation.confidence = 1.0;
  const ExtractionInput input = XInput("s", {XNode("a"), XNode("b")}, {relation});
  Ingest(input);
  ExtractionInput above = input;
  // Rounding alone would make this equal to the stored 1.0. The message is the conflict and not
  // the range error, because an existing relation is compared before its values are checked for
  // range.
  above.relations[0].confidence = 1.0000001;  // prints as 1.000000
  EXPECT_EQ(Refused(above).message, "extraction relation idempotency conflict for 'a' -> 'b'");
}

TEST_F(ExtractionTest, SeparatorBytesInIdsNeverReuseAnotherRecord) {
  // "a" + RS + "b\x1Ec" and "a\x1Eb" + RS + "c" join to the same scoped id.
  const ExtractionResult first = Ingest(XInput("a", {XNode("b\x1E" "c", "same")}));
  // Source "a" with id "b, 1E, c" and source "a, 1E, b" with id "c" share one scoped id. Content
  // and vector are equal too, so the separately stored source and external id are all that can
  // keep the nodes apart.
  const ExtractionResult second = Ingest(XInput("a\x1E" "b", {XNode("c", "same")}));
  ASSERT_THAT(second.inserted_node_ids, ElementsAre(1u));
  ExpectReplay(XInput("a", {XNode("b\x1E" "c", "same")}));
  EXPECT_THAT(Ingest(XInput("a\x1E" "b", {XNode("c", "same")})).existing_node_ids, ElementsAre(1u));
  EXPECT_THAT(Ingest(XInput("a", {XNode("b\x1E" "c", "same")})).existing_node_ids,
              ElementsAre(first.inserted_node_ids[0]));

  // A metadata key ending in US + text joins into the same posting key as a
  // source id containing US.
  ExtractionNode decoy = XNode("d", "same");
  // A posting key is the metadata key, the byte 1F and the value. This key ends in "1F, s" and its
  // value starts with x, so it joins to the same bytes as the real scoped key with the source "s,
  // 1F, x".
  decoy.metadata = {{"velora_scoped_external_id\x1F" "s", "x\x1E" "ext"}};
  Ingest(XInput("decoys", {decoy}));
  // A hand-written node that names the source and external id but is found
  // only through such a joined posting key is not an earlier ingest either.
  NodeInput forged = PlainNode("same");
  // Here the plain source and external id match the later request as well. What is missing is the
  // scoped id under its own key, so a lookup must check that the node really carries it and not
  // rely on the posting.
  forged.metadata = {{"velora_scoped_external_id\x1F" "s", "x\x1E" "ext"},
                     {"velora_source_id", "s\x1F" "x"},
                     {"velora_external_id", "ext"}};
  ASSERT_TRUE(db_->put_node(forged, nullptr).ok());
  // Ids 0 to 3 belong to the two lookalikes, the decoy and the forged node, so a new node must be
  // number 4. The second call then has to find that one among all the candidates sharing the
  // posting key.
  EXPECT_THAT(Ingest(XInput("s\x1F" "x", {XNode("ext", "same")})).inserted_node_ids, ElementsAre(4u));
  EXPECT_THAT(Ingest(XInput("s\x1F" "x", {XNode("ext", "same")})).existing_node_ids, ElementsAre(4u));
}

TEST_F(ExtractionTest, SeparatorBytesInIdsNeverReuseAnotherRelation) {
  // Two endpoint pairs whose relation keys coincide, in one request.
  ExtractionInput input = XInput("s", {XNode("a"), XNode("a\x1E" "b"), XNode("c"), XNode("b\x1E" "c")},
                                 {XRelation("a\x1E" "b", "c"), XRelation("a", "b\x1E" "c")});
  // Both relations join to s, a, b, c and 6 with 1E between them. They must still become two
  // edges, so a match has to compare the endpoints and not just the key.
  const ExtractionResult first = Ingest(input);
  ASSERT_THAT(first.inserted_edge_ids, ElementsAre(0u, 1u));
  // Edge 1 starts at node 0, the plain a, which shows that the second relation was not bound to
  // the first one's endpoints.
  EXPECT_EQ(impl().edges[1].from, 0u);
  ExpectReplay(input);

  // Each relation is compared with its own edge only.
  for (size_t i = 0; i < 2; ++i) {
    // Sends one relation at a time with a changed confidence. The lookup must pass over the other
    // edge under the same key and still report the conflict with its own.
    ExtractionInput changed = XInput("s", {}, {input.relations[i]});
    changed.relations[0].confidence = 0.5;
    EXPECT_THAT(Refused(changed).message, ::testing::HasSubstr("idempotency conflict for '"));
  }

  // Another source whose id carries the separator joins to the same key too.
  ExtractionRelation other = XRelation("b", "c");
  // The confidence differs from the stored edges, so matching one of them by mistake would appear
  // as a conflict instead of a new edge.
  other.confidence = 0.5;
  const ExtractionResult third = Ingest(XInput("s\x1E" "a", {XNode("b"), XNode("c")}, {other}));
  EXPECT_THAT(third.inserted_edge_ids, ElementsAre(2u));
  EXPECT_EQ(impl().edges[2].metadata.at("velora_relation_key"), impl().edges[0].metadata.at("velora_relation_key"));
}

TEST_F(ExtractionTest, ReservedKeysAreIgnoredOnBothSidesOfTheComparison) {
  ExtractionNode node = XNode("a");
  // The key velora_note is not one the ingest sets, so it is stored as given. It is nevertheless
  // left out when a replay is compared.
  node.metadata = {{"k", "v"}, {"velora_note", "stored"}};
  ExtractionRelation relation = XRelation("a", "a");
  relation.metadata = {{"k", "v"}, {"velora_note", "stored"}};
  Ingest(XInput("s", {node}, {relation}));

  node.metadata = {{"k", "v"}};
  relation.metadata = {{"k", "v"}};
  // The stored side has an extra velora_note that the request lacks. The next replay covers the
  // opposite direction, with prefixed keys in the request that were never stored.
  ExpectReplay(XInput("s", {node}, {relation}));
  node.metadata = {{"k", "v"}, {"velora_other", "requested"}, {"velora_source_id", "x"}};
  relation.metadata = {{"k", "v"}, {"velora_other", "requested"}};
  ExpectReplay(XInput("s", {node}, {relation}));

  // Drops the ordinary key k, which does count, so the prefixed key in its place does not save the
  // request from a conflict.
  node.metadata = {{"velora_other", "requested"}};
  EXPECT_EQ(Refused(XInput("s", {node})).message, "extraction node idempotency conflict for external_id 'a'");
}

TEST_F(ExtractionTest, LargeIngestCommitsEveryNodeAndRelation) {
  // Endpoints and cells are looked up by hash, never by scanning the
  // request; the 100k-node run lives in bench/extraction_bench.cc.
  constexpr int kNodes = 5000;
  // All nodes go to layer 0 without cells, so placement has to fill one row with 5000 consecutive
  // cells in a single request.
  ExtractionInput input = XInput("bulk");
  input.nodes.reserve(kNodes);
  input.relations.reserve(kNodes);
  auto name = [](int i) { return std::string("n").append(std::to_string(i)); };
  for (int i = 0; i < kNodes; ++i) {
    input.nodes.push_back(XNode(name(i)));
    // Links each node to the one before it, which gives one relation fewer than there are nodes.
    // The sigma bond makes the relations check placement as well: nodes i - 1 and i are neighbours
    // only if the row was filled without gaps.
    if (i > 0) input.relations.push_back(XRelation(name(i - 1), name(i), BondType::sigma));
  }
  const ExtractionResult result = Ingest(input);
  EXPECT_EQ(result.inserted_node_ids.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(result.inserted_edge_ids.size(), static_cast<size_t>(kNodes - 1));
  // The last node sits at q = 4999, so no cell was skipped on the way.
  EXPECT_EQ(impl().nodes[kNodes - 1].lattice, (LatticeCoord{kNodes - 1, 0, 0}));
}

}  // namespace
}  // namespace velora
