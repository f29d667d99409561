// The inspect report (exact keys, order and values) and validate: every FAIL
// line from broken in-memory state or damaged lattice files, the stops
// between checks, and "OK" on healthy databases of each lattice mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/file_names.h"
#include "storage/platform_posix.h"
#include "storage/db_test_access.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Drives a database through its public calls, then compares the text that inspect and validate
// return with expected strings. The inspect tests fetch reports through Inspect, which checks this
// key list, and pick out values with Value. The graph tests reach the in-memory tables through
// internal_state, damage them one case at a time and put them back; the lattice tests mostly alter
// files beside an open database. Validate looks at the current tables and files on each call, so a
// restored state passes again without a reopen. A key added to the report or moved within it needs
// the same change here.
const std::vector<std::string> kReportKeys = {
    "path",          "manifest_format",
    "storage_format", "wal_frame_format",
    "lattice_format", "extraction_format",
    "dimension",     "version",
    "nodes_visible", "edges_visible",
    "wal_rotate_bytes", "wal_bytes",
    "data_bytes",    "vector_index_requested",
    "vector_index",  "maintenance_required",
    "maintenance_warning", "planes",
    "lattice_required", "lattice_retrieval",
    "physical_lattice_storage", "physical_lattice_primary",
    "physical_lattice_radius", "physical_lattice_file",
    "physical_lattice_bytes", "physical_lattice_bin_file",
    "physical_lattice_bin_bytes", "lattice_nodes",
    "dense_lattice_cells", "dense_lattice_index",
    "lattice_edge_refs",
};

// The report's key=value lines after the header, in order.
std::vector<std::pair<std::string, std::string>> ReportLines(const std::string& report) {
  std::vector<std::pair<std::string, std::string>> lines;
  EXPECT_THAT(report, StartsWith("VeloraDB v1\n"));
  // If the report has no line feed at all, find returns npos and adding 1 wraps to 0, so parsing
  // starts at the beginning and stays in range.
  size_t at = report.find('\n') + 1;
  while (at < report.size()) {
    const size_t end = report.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "every line ends in a line feed";
    // EXPECT only records the failure and goes on. Without this break, end + 1 would wrap from
    // npos to 0 and the loop would start over forever.
    if (end == std::string::npos) break;
    const std::string line = report.substr(at, end - at);
    const size_t eq = line.find('=');
    // Only the first '=' splits the line, so a value such as a path may contain more of them. A
    // line without '=' becomes a key with an empty value, which then shows up in the key list
    // check.
    lines.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    at = end + 1;
  }
  return lines;
}

// Parses the whole report again on each call and returns the first match. A missing key is
// recorded as a failure before the empty string is returned, so a test that expects an empty value
// cannot pass by accident.
std::string Value(const std::string& report, const std::string& key) {
  for (const auto& [k, v] : ReportLines(report)) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no key " << key;
  return "";
}

// Checks the status and the full key sequence each time a test fetches a report, so the callers
// need only look at values. It returns a string, which rules out ASSERT; after a failure the
// caller still gets whatever text there is.
std::string Inspect(const VeloraDB& db) {
  std::string report;
  const Status s = db.inspect(&report);
  EXPECT_TRUE(s.ok()) << s.message;
  std::vector<std::string> keys;
  for (const auto& line : ReportLines(report)) keys.push_back(line.first);
  EXPECT_THAT(keys, ElementsAreArray(kReportKeys));
  return report;
}

// This overload of fs::file_size throws when the file does not exist, so a missing file fails the
// test instead of comparing as some number.
std::string FileSize(const fs::path& path) { return std::to_string(fs::file_size(path)); }

// The vector has two elements, so a database that takes this input must have dimension 2. Passing
// nullopt for the cell gives a node without a lattice position.
NodeInput At(std::optional<LatticeCoord> cell, uint64_t signature = 0) {
  NodeInput input;
  input.content = "n";
  input.vector = {1, 0};
  input.lattice = cell;
  input.signature = signature;
  return input;
}

// Leaves the bond strength at EdgeInput's default, which validate accepts; the strength cases set
// it in the table afterwards.
EdgeInput Bond(uint32_t from, uint32_t to, BondType bond, LayerCoupling coupling = LayerCoupling::none) {
  EdgeInput input;
  input.from = from;
  input.to = to;
  input.bond_type = bond;
  input.layer_coupling = coupling;
  return input;
}

// ------------------------------------------------------------- inspect ----

TEST(InspectTest, FreshDatabaseReport) {
  TempDir dir;
  VeloraDB db;
  DBOptions options;
  options.dimension = 4;
  ASSERT_TRUE(db.open(dir.path(), options).ok());
  const std::string d = dir.path().string();
  // The whole text is compared, so a changed default shows here as well as a changed key. The
  // lattice paths are reported even though physical storage is off, and the sizes read 0.
  const std::string expected =
      "VeloraDB v1\n"
      "path=" + d + "\n"
      "manifest_format=1\n"
      "storage_format=2\n"
      "wal_frame_format=1\n"
      "lattice_format=1\n"
      "extraction_format=1\n"
      "dimension=4\n"
      "version=0\n"
      "nodes_visible=0\n"
      "edges_visible=0\n"
      "wal_rotate_bytes=0\n"
      "wal_bytes=0\n"
      "data_bytes=0\n"
      "vector_index_requested=auto\n"
      "vector_index=kdtree\n"
      "maintenance_required=false\n"
      "maintenance_warning=\n"
      "planes=0\n"
      "lattice_required=false\n"
      "lattice_retrieval=false\n"
      "physical_lattice_storage=false\n"
      "physical_lattice_primary=false\n"
      "physical_lattice_radius=256\n"
      "physical_lattice_file=" + d + "/velora.lattice\n"
      "physical_lattice_bytes=0\n"
      "physical_lattice_bin_file=" + d + "/velora.lattice.bin\n"
      "physical_lattice_bin_bytes=0\n"
      "lattice_nodes=0\n"
      "dense_lattice_cells=0\n"
      "dense_lattice_index=false\n"
      "lattice_edge_refs=0\n";
  EXPECT_EQ(Inspect(db), expected);

  std::string report;
  EXPECT_EQ(db.validate(&report).code, 0);
  EXPECT_EQ(report, "OK\n");
}

TEST(InspectTest, NullOutputIsRefused) {
  VeloraDB db;
  // The next test shows that inspect accepts a handle that was never opened, so this refusal comes
  // from the null pointer alone.
  const Status s = db.inspect(nullptr);
  EXPECT_TRUE(s.is(StatusCode::invalid_argument));
  EXPECT_EQ(s.message, "out cannot be null");
}

TEST(InspectTest, NeverOpenedHandleReportsDefaults) {
  VeloraDB db;
  const std::string report = Inspect(db);
  EXPECT_EQ(Value(report, "path"), "");
  EXPECT_EQ(Value(report, "dimension"), "0");
  EXPECT_EQ(Value(report, "vector_index"), "none");
  EXPECT_EQ(Value(report, "wal_bytes"), "0");
  EXPECT_EQ(Value(report, "physical_lattice_file"), "");
}

TEST(InspectTest, OptionsAsConfigured) {
  TempDir dir;
  VeloraDB db;
  DBOptions options;
  options.dimension = 40;
  // Open accepts this value; the report then names the request "unknown" and still shows the index
  // really in use, which is flat at dimension 40. The tests with dimensions 2 and 4 and the
  // default request get kdtree.
  options.vector_index = static_cast<VectorIndexKind>(7);
  options.physical_lattice_radius = 0;  // the lattice uses 256, the report shows 0
  options.wal_rotate_bytes = 123456;
  options.lattice_required = true;
  options.lattice_retrieval = true;
  ASSERT_TRUE(db.open(dir.path(), options).ok());
  const std::string report = Inspect(db);
  EXPECT_EQ(Value(report, "dimension"), "40");
  EXPECT_EQ(Value(report, "vector_index_requested"), "unknown");
  EXPECT_EQ(Value(report, "vector_index"), "flat");
  EXPECT_EQ(Value(report, "physical_lattice_radius"), "0");
  EXPECT_EQ(Value(report, "wal_rotate_bytes"), "123456");
  EXPECT_EQ(Value(report, "lattice_required"), "true");
  EXPECT_EQ(Value(report, "lattice_retrieval"), "true");
}

TEST(InspectTest, PopulatedDatabaseWithLatticeFiles) {
  TempDir dir;
  VeloraDB db;
  DBOptions options;
  options.dimension = 2;
  options.sync_wal = false;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 3;
  ASSERT_TRUE(db.open(dir.path(), options).ok());
  // Overwritten by each call. The edges and the delete below rely on ids being handed out from 0
  // in the order of the calls, separately for nodes and edges.
  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(At(LatticeCoord{0, 0, 0}, 1), &id).ok());  // node 0
  ASSERT_TRUE(db.put_node(At(LatticeCoord{1, 0, 0}, 2), &id).ok());  // node 1
  ASSERT_TRUE(db.put_node(At(std::nullopt, 1), &id).ok());           // node 2, unplaced
  ASSERT_TRUE(db.put_node(At(LatticeCoord{0, 1, 0}, 9), &id).ok());  // node 3
  ASSERT_TRUE(db.put_edge(Bond(0, 1, BondType::sigma), &id).ok());
  ASSERT_TRUE(db.put_edge(Bond(0, 0, BondType::defect), &id).ok());  // a self-loop bond counts twice
  ASSERT_TRUE(db.put_edge(Bond(1, 2, BondType::none), &id).ok());
  ASSERT_TRUE(db.delete_node(3).ok());

  const std::string report = Inspect(db);
  // Each successful write raises the version by one: four nodes, three edges and one delete make
  // 8.
  EXPECT_EQ(Value(report, "version"), "8");
  EXPECT_EQ(Value(report, "nodes_visible"), "3");
  // The deleted node 3 is an endpoint of none of the edges, so all three stay visible.
  EXPECT_EQ(Value(report, "edges_visible"), "3");
  EXPECT_EQ(Value(report, "wal_bytes"), FileSize(dir / kWalFileName));
  EXPECT_NE(Value(report, "wal_bytes"), "0");
  EXPECT_EQ(Value(report, "data_bytes"), "0");
  EXPECT_EQ(Value(report, "vector_index"), "kdtree");
  EXPECT_EQ(Value(report, "planes"), "3");  // 1, 2 and the deleted node's 9
  EXPECT_EQ(Value(report, "physical_lattice_storage"), "true");
  EXPECT_EQ(Value(report, "physical_lattice_primary"), "true");
  EXPECT_EQ(Value(report, "physical_lattice_radius"), "3");
  EXPECT_EQ(Value(report, "physical_lattice_bytes"), FileSize(dir / kLatticeFileName));
  EXPECT_EQ(Value(report, "physical_lattice_bin_bytes"), FileSize(dir / kLatticeBinFileName));
  // Only nodes 0 and 1 are both visible and placed: node 2 has no cell and node 3 is deleted.
  EXPECT_EQ(Value(report, "lattice_nodes"), "2");
  EXPECT_EQ(Value(report, "dense_lattice_cells"), "2");
  EXPECT_EQ(Value(report, "dense_lattice_index"), "true");
  // A bond counts once for each endpoint: the sigma bond gives 2, the self-loop gives 2 and the
  // edge with no bond gives 0, so the total is 4.
  EXPECT_EQ(Value(report, "lattice_edge_refs"), "4");

  // Compact moves the state from the log to the data file: before it the log has bytes and the
  // data file none, after it the reverse.
  ASSERT_TRUE(db.compact().ok());
  const std::string after = Inspect(db);
  EXPECT_EQ(Value(after, "wal_bytes"), "0");
  EXPECT_EQ(Value(after, "data_bytes"), FileSize(dir / kDataFileName));
  EXPECT_NE(Value(after, "data_bytes"), "0");

  std::string validation;
  EXPECT_TRUE(db.validate(&validation).ok());
  EXPECT_EQ(validation, "OK\n");
}

TEST(InspectTest, MaintenanceWarningUntilACheckpointClearsIt) {
  TempDir dir;
  VeloraDB db;
  DBOptions options;
  options.dimension = 2;
  options.sync_wal = false;
  options.physical_lattice_storage = true;
  ASSERT_TRUE(db.open(dir.path(), options).ok());
  // A directory where the lattice writer wants its temporary file.
  fs::create_directory(dir / "velora.lattice.tmp");
  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(At(LatticeCoord{0, 0, 0}), &id).ok());
  std::string report = Inspect(db);
  // The put above succeeded although the lattice file could not be refreshed. Such a failure
  // appears as maintenance state in the report, not in the status of the write, and the node is
  // visible all the same.
  EXPECT_EQ(Value(report, "maintenance_required"), "true");
  EXPECT_EQ(Value(report, "maintenance_warning"),
            "physical lattice maintenance: cannot write physical lattice tmp: " + platform::error_text(EISDIR));
  EXPECT_EQ(Value(report, "nodes_visible"), "1");

  fs::remove(dir / "velora.lattice.tmp");
  // With the obstacle gone, the checkpoint can write the lattice files, and this clears both the
  // flag and the warning text.
  ASSERT_TRUE(db.compact().ok());
  report = Inspect(db);
  EXPECT_EQ(Value(report, "maintenance_required"), "false");
  EXPECT_EQ(Value(report, "maintenance_warning"), "");
}

// ------------------------------------------------------------ validate ----

TEST(ValidateTest, NeverOpenedHandleHasNoDimension) {
  VeloraDB db;
  // The old text must be gone afterwards, which shows that validate replaces the contents of its
  // output and does not append to them.
  std::string report = "stale";
  const Status s = db.validate(&report);
  EXPECT_TRUE(s.is(StatusCode::corruption));
  EXPECT_EQ(s.message, "validation failed");
  EXPECT_EQ(report, "FAIL dimension zero\n");
  // Unlike inspect, validate accepts a null output; the status alone then carries the result.
  EXPECT_TRUE(db.validate(nullptr).is(StatusCode::corruption));
}

// Nodes:                                 Edges (all visible unless noted):
//   0 (0,0,0)     4 (1,-1,1)               0: 0 -> 1 sigma
//   1 (1,0,0)     5 (2,0,0), deleted       1: 0 -> 2 van der Waals, coupling van_der_waals
//   2 (0,0,1)     6 unplaced, deleted      2: 0 -> 4 van der Waals, coupling van_der_waals
//   3 unplaced                             3: 0 -> 3 no bond
//                                          4: 1 -> 2 defect
//                                          5: 1 -> 5 sigma, invisible with node 5
class ValidateGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    ASSERT_TRUE(db_.open(dir_.path(), options).ok());
    for (const std::optional<LatticeCoord>& cell :
         std::vector<std::optional<LatticeCoord>>{LatticeCoord{0, 0, 0}, LatticeCoord{1, 0, 0}, LatticeCoord{0, 0, 1},
                                                  std::nullopt, LatticeCoord{1, -1, 1}, LatticeCoord{2, 0, 0},
                                                  std::nullopt}) {
      uint32_t id = 0;
      ASSERT_TRUE(db_.put_node(At(cell), &id).ok());
    }
    // Several cases lean on this geometry. Edge 2 goes one layer up and aside by (1,-1) and is
    // accepted, while a target of (2,0,1) is too far. Edge 4, a defect bond, may span any distance
    // but still needs a coordinate at both ends: clearing node 2's cell reports edges 1 and 4,
    // moving it to (9,9,9) reports edge 1 only.
    for (const EdgeInput& edge : {Bond(0, 1, BondType::sigma),
                                  Bond(0, 2, BondType::van_der_waals, LayerCoupling::van_der_waals),
                                  Bond(0, 4, BondType::van_der_waals, LayerCoupling::van_der_waals),
                                  Bond(0, 3, BondType::none), Bond(1, 2, BondType::defect),
                                  Bond(1, 5, BondType::sigma)}) {
      uint32_t id = 0;
      const Status s = db_.put_edge(edge, &id);
      ASSERT_TRUE(s.ok()) << s.message;
    }
    // The deletes come after the edges, so that edge 5 is already in the table and turns invisible
    // together with its endpoint.
    ASSERT_TRUE(db_.delete_node(5).ok());
    ASSERT_TRUE(db_.delete_node(6).ok());
  }

  // Members are destroyed in reverse order, so the database goes before its directory object. Keep
  // dir_ declared first.
  TempDir dir_;
  VeloraDB db_;
};

// Replaces the vector of row `id` by what `change` makes of it.
template <typename Change>
void edit_vector(VeloraDB::Impl& db, uint32_t id, Change change) {
  // Unpacks the row into a Node, changes the vector and builds a new row from it. This goes around
  // put_node, so a vector of the wrong length or with NaN can get into the table.
  Node node = db.nodes[id].to_node();
  change(node.vector);
  db.nodes[id] = NodeRow(node);
}

TEST_F(ValidateGraphTest, EachProblemGivesItsLine) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  using Impl = VeloraDB::Impl;
  // The expected report is the complete text, so a case also proves which lines must not appear.
  // It decides the expected status too: "OK\n" means success, any other text means corruption.
  struct Case {
    const char* what;
    std::function<void(Impl&)> damage;
    std::string report;
  };
  // Node lines come in id order, and a wrong size does not stop the look at the elements: {0, 0,
  // inf} on node 2 gives a mismatch line and then a non-finite line. With dimension 0 no
  // two-element vector fits, so all seven nodes are listed, the deleted 5 and 6 included.
  const Case cases[] = {
      {"healthy", [](Impl&) {}, "OK\n"},
      {"dimension zero", [](Impl& db) { db.options.dimension = 0; },
       "FAIL dimension zero\n"
       "FAIL node 0 dimension mismatch\nFAIL node 1 dimension mismatch\nFAIL node 2 dimension mismatch\n"
       "FAIL node 3 dimension mismatch\nFAIL node 4 dimension mismatch\nFAIL node 5 dimension mismatch\n"
       "FAIL node 6 dimension mismatch\n"},
      {"vector too long", [](Impl& db) { edit_vector(db, 1, [](std::vector<float>& v) { v.push_back(0); }); }, "FAIL node 1 dimension mismatch\n"},
      {"deleted nodes are checked too", [](Impl& db) { edit_vector(db, 5, [](std::vector<float>& v) { v.clear(); }); },
       "FAIL node 5 dimension mismatch\n"},
      {"one line per non-finite element", [](Impl& db) { edit_vector(db, 0, [](std::vector<float>& v) { v = {nan, nan}; }); },
       "FAIL node 0 non-finite vector\nFAIL node 0 non-finite vector\n"},
      {"size before elements", [](Impl& db) { edit_vector(db, 2, [](std::vector<float>& v) { v = {0, 0, inf}; }); },
       "FAIL node 2 dimension mismatch\nFAIL node 2 non-finite vector\n"},
      {"lattice required: visible unplaced nodes only", [](Impl& db) { db.options.lattice_required = true; },
       "FAIL node 3 missing lattice coordinate\n"},
      {"duplicate coordinate names the lower id first",
       [](Impl& db) {
         // This is node 1's cell, so the pair is 1 and 3. Edge 3 ends at node 3 but carries no
         // bond, so the move adds no geometry line.
         db.nodes[3].lattice = LatticeCoord{1, 0, 0};
         db.nodes[6].lattice = LatticeCoord{1, 0, 0};  // deleted: not counted
       },
       "FAIL duplicate lattice coordinate on nodes 1 and 3\n"},
      {"placeholders are skipped",
       [](Impl& db) {
         // Both tables grow past the seven nodes and six edges by rows that no put has filled.
         // Validate must pass over them without a dimension or endpoint line.
         db.ensure_node_slot(12);
         db.ensure_edge_slot(12);
       },
       "OK\n"},
      {"edge endpoint beyond the node table", [](Impl& db) { db.edges[3].to = 99; },
       "FAIL edge 3 missing endpoint\n"},
      {"bond strength", [](Impl& db) {
         db.edges[0].bond_strength = 1.5;
         // NaN makes every ordered comparison false, so a check that only asks whether the value
         // is too small or too large would let it through. Edge 4 also shows that defect bonds
         // have their strength checked.
         db.edges[4].bond_strength = std::nan("");
       },
       "FAIL edge 0 invalid bond strength\nFAIL edge 4 invalid bond strength\n"},
      {"bond endpoint without a coordinate", [](Impl& db) { db.nodes[2].lattice.reset(); },
       "FAIL edge 1 lattice bond missing endpoint coordinate\nFAIL edge 4 lattice bond missing endpoint coordinate\n"},
      {"sigma across two steps", [](Impl& db) { db.nodes[1].lattice = LatticeCoord{1, 1, 0}; },
       "FAIL edge 0 invalid same-layer lattice bond\n"},
      {"van der Waals with same-layer coupling", [](Impl& db) { db.edges[2].layer_coupling = LayerCoupling::same_layer; },
       "FAIL edge 2 invalid cross-layer lattice bond\n"},
      {"van der Waals too far", [](Impl& db) { db.nodes[4].lattice = LatticeCoord{2, 0, 1}; },
       "FAIL edge 2 invalid cross-layer lattice bond\n"},
      {"defect bonds have no geometry", [](Impl& db) { db.nodes[2].lattice = LatticeCoord{9, 9, 9}; },
       "FAIL edge 1 invalid cross-layer lattice bond\n"},
      {"bond types beyond synthetic are not examined",
       [](Impl& db) {
         db.edges[0].bond_type = static_cast<BondType>(9);
         // The strength 1.5 already fails on a sigma bond, so 5 would as well; the OK shows that
         // an edge of this type is skipped altogether.
         db.edges[0].bond_strength = 5;
       },
       "OK\n"},
      {"invisible edges are not examined", [](Impl& db) { db.edges[5].bond_strength = -1; }, "OK\n"},
      {"checks in order",
       [](Impl& db) {
         // The damage is applied in an order unlike that of the report: edge 3 before edge 0,
         // edges before nodes. The expected text shows validate's own order, which is vectors,
         // then duplicate cells, then edges by id.
         db.edges[3].from = 1000;
         db.edges[0].bond_strength = -0.5;
         edit_vector(db, 4, [](std::vector<float>& v) { v = {inf, 1}; });
         db.nodes[3].lattice = LatticeCoord{0, 0, 0};
       },
       "FAIL node 4 non-finite vector\n"
       "FAIL duplicate lattice coordinate on nodes 0 and 3\n"
       "FAIL edge 0 invalid bond strength\n"
       "FAIL edge 3 missing endpoint\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A reference to the live state of the open database, so the damage takes effect at once and
    // no file is touched.
    Impl& impl = *internal_state(db_);
    // Each case damages a fresh copy of the same state.
    const std::vector<NodeRow> nodes = impl.nodes;
    const std::vector<Edge> edges = impl.edges;
    const DBOptions options = impl.options;
    c.damage(impl);
    std::string report;
    const Status s = db_.validate(&report);
    EXPECT_EQ(report, c.report);
    if (c.report == "OK\n") {
      EXPECT_TRUE(s.ok()) << s.message;
    } else {
      EXPECT_TRUE(s.is(StatusCode::corruption));
      EXPECT_EQ(s.message, "validation failed");
      EXPECT_TRUE(db_.validate(nullptr).is(StatusCode::corruption));
    }
    // Whole tables are assigned back, which also drops rows a case has added. Only nodes, edges
    // and options are restored, so a new case that changes other state would leak into the cases
    // after it.
    impl.nodes = nodes;
    impl.edges = edges;
    impl.options = options;
  }
}

// Damage to the lattice files, in the primary (binary) mode and the text
// mode. Three placed nodes, 0 (0,0,0), 1 (1,0,0),
// 2 (0,1,0), and an unplaced node 3, on a lattice of radius 2.
class LatticeFilesFixture : public ::testing::Test {
 protected:
  // Sets primary_ first, because the options below read it through primary() and the tests later
  // use it to pick files and expected lines. The options are kept in options_ for a test that
  // closes and reopens the database.
  void OpenWith(bool primary_mode) {
    primary_ = primary_mode;
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    options.physical_lattice_storage = true;
    options.physical_lattice_primary = primary();
    options.physical_lattice_radius = 2;
    options_ = options;
    ASSERT_TRUE(db_.open(dir_.path(), options).ok());
    for (const std::optional<LatticeCoord>& cell : std::vector<std::optional<LatticeCoord>>{
             LatticeCoord{0, 0, 0}, LatticeCoord{1, 0, 0}, LatticeCoord{0, 1, 0}, std::nullopt}) {
      uint32_t id = 0;
      ASSERT_TRUE(db_.put_node(At(cell), &id).ok());
    }
    // An edge write refreshes every lattice file.
    uint32_t id = 0;
    ASSERT_TRUE(db_.put_edge(Bond(0, 1, BondType::sigma), &id).ok());
  }
  bool primary() const { return primary_; }

  // Checks the status code and hands back the text, so one comparison at the call site covers
  // both. The overload without an argument expects corruption, the usual outcome in these tests.
  std::string Validate(StatusCode expected_code) {
    std::string report;
    const Status s = db_.validate(&report);
    EXPECT_EQ(s.code, static_cast<int32_t>(expected_code)) << s.message;
    return report;
  }
  std::string Validate() { return Validate(StatusCode::corruption); }

  fs::path bin() const { return dir_ / kLatticeBinFileName; }
  fs::path text() const { return dir_ / kLatticeFileName; }

  // Overwrites bytes of the binary file in place.
  void Patch(uint64_t offset, const std::string& bytes) {
    std::string file = ReadFile(bin());
    // Stops a patch from running past the end, where replace would lengthen the file or throw. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_LE(offset + bytes.size(), file.size());
    file.replace(offset, bytes.size(), bytes);
    WriteFile(bin(), file);
  }
  // Byte offset of a node's record: 40 + absolute ordinal * 64.
  uint64_t RecordOffset(const LatticeCoord& cell) {
    // Asks the database for the ordinal, so the test holds no second copy of the cell numbering.
    // With a 40-byte header and 64-byte records, ordinal 2 starts at 40 + 2 * 64 = 168.
    uint64_t ordinal = 0;
    EXPECT_TRUE(internal_state(db_)->physical_absolute_ordinal_unlocked(cell, &ordinal).ok());
    return 40 + ordinal * 64;
  }

  bool primary_ = false;
  DBOptions options_;
  TempDir dir_;
  VeloraDB db_;
};

class PrimaryFilesTest : public LatticeFilesFixture {
 protected:
  void SetUp() override { OpenWith(true); }
};

class TextFilesTest : public LatticeFilesFixture {
 protected:
  void SetUp() override { OpenWith(false); }
};

// Each TEST_P of this fixture runs twice, and GetParam tells whether the database is opened in
// primary mode.
class BothModesTest : public LatticeFilesFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { OpenWith(GetParam()); }
};

TEST_P(BothModesTest, HealthyFilesPass) {
  EXPECT_EQ(Validate(StatusCode::ok), "OK\n");
  // Files that other modes write are not looked at.
  fs::remove(primary() ? text() : bin());
  // Primary mode accepts the absence of the text file, although it reports a damaged one. In text
  // mode the binary file may be absent; fs::remove returns false for a path that does not exist,
  // so the removal works either way.
  EXPECT_EQ(Validate(StatusCode::ok), "OK\n");
}

TEST_F(PrimaryFilesTest, BinaryFile) {
  const std::string good = ReadFile(bin());
  const uint64_t offset0 = RecordOffset({0, 0, 0});
  const uint64_t offset1 = RecordOffset({1, 0, 0});
  const uint64_t offset2 = RecordOffset({0, 1, 0});
  ASSERT_LT(offset2, offset1);  // node 1 holds the highest ordinal and ends the file
  // The file has to end exactly with node 1's record, so that cutting one byte, at offset1 + 63,
  // harms that record and no other.
  ASSERT_EQ(good.size(), offset1 + 64);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string report;
  };
  const Case cases[] = {
      {"missing, and the node index with it",
       [&] {
         fs::remove(bin());
         fs::remove(dir_ / kNodeIndexFileName);
       },
       "FAIL physical lattice binary file missing\nFAIL nodeidx file missing\n"},
      {"missing", [&] { fs::remove(bin()); }, "FAIL physical lattice binary file missing\n"},
      {"short header", [&] { WriteFile(bin(), good.substr(0, 39)); }, "FAIL physical lattice binary header corrupt\n"},
      {"bad magic", [&] { Patch(5, "Z"); }, "FAIL physical lattice binary header corrupt\n"},
      {"header cell count", [&] { Patch(24, std::string("\x07", 1)); },
       "FAIL physical lattice binary visible cells 7 != lattice node count 3\n"},
      {"record names another node", [&] { Patch(offset2 + 12, std::string("\x01", 1)); },
       "FAIL physical lattice binary cell mismatch for node 2\n"},
      {"the first bad record stops the cell checks",
       [&] {
         Patch(offset0 + 48, std::string("\x09", 1));  // checksum of node 0
         // The same patch alone gives a line for node 2 in the case before. Here node 0 fails
         // first and node 2 is not mentioned, so a bad record ends the loop over the cells.
         Patch(offset2 + 12, std::string("\x01", 1));
       },
       "FAIL physical lattice binary checksum for node 0\n"},
      {"record cut short", [&] { WriteFile(bin(), good.substr(0, offset1 + 63)); },
       "FAIL physical lattice binary cell mismatch for node 1\n"},
      {"node index missing", [&] { fs::remove(dir_ / kNodeIndexFileName); }, "FAIL nodeidx file missing\n"},
  };
  const std::string nodeidx = ReadFile(dir_ / kNodeIndexFileName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are put back before each case, since a case may remove either one. The OK check
    // after it makes sure that the next report stems from this case's damage alone.
    WriteFile(bin(), good);
    WriteFile(dir_ / kNodeIndexFileName, nodeidx);
    ASSERT_EQ(Validate(StatusCode::ok), "OK\n");
    c.damage();
    EXPECT_EQ(Validate(), c.report);
  }
}

TEST_F(PrimaryFilesTest, CoordinateOutsideTheRadius) {
  VeloraDB::Impl& impl = *internal_state(db_);
  impl.nodes[0].lattice = LatticeCoord{3, 0, 0};   // ring 3 on a radius-2 lattice
  impl.nodes[2].lattice = LatticeCoord{0, 1, -1};  // negative layer
  // Both are reported and the remaining cell is still checked; the moved
  // node no longer sits next to its sigma partner either.
  EXPECT_EQ(Validate(),
            "FAIL physical lattice coord outside radius for node 0\n"
            "FAIL physical lattice coord outside radius for node 2\n"
            "FAIL edge 0 invalid same-layer lattice bond\n");
  impl.nodes[1].lattice = LatticeCoord{-1, 0, 0};  // inside, but its record was never written
  // Nodes are checked in id order. Node 0 is outside the radius, which is reported without
  // stopping; node 1 has no matching record, which does stop the loop, so the line for node 2 from
  // the first report is missing here.
  EXPECT_EQ(Validate(),
            "FAIL physical lattice coord outside radius for node 0\n"
            "FAIL physical lattice binary cell mismatch for node 1\n"
            "FAIL edge 0 invalid same-layer lattice bond\n");
}

TEST_F(TextFilesTest, TextFile) {
  const std::string good = ReadFile(text());
  std::vector<std::string> lines;
  for (size_t at = 0; at < good.size();) {
    // Each piece keeps its line feed, so joining all pieces gives the original bytes. The loop
    // needs a file that ends in a line feed: then the last step sets at to the file size and the
    // loop ends.
    const size_t end = good.find('\n', at);
    lines.push_back(good.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u);  // begin, three cells, end
  ASSERT_THAT(lines[1], ::testing::HasSubstr("CELL\t"));
  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part;
    return text;
  };
  std::string altered = lines[2];
  // The tag keeps its length, but the line no longer matches its frame. This is the third line of
  // the file, counted from 1, and by then one cell has been read, hence the count of 1 in the
  // expected report.
  altered.replace(altered.find("CELL"), 4, "CELX");

  struct Case {
    const char* what;
    std::string content;  // empty: the file is removed
    std::string report;
  };
  // The count goes up per CELL line, without regard to repeats, so the same cell twice gives 4.
  // Damage in the last line comes after all three cells, so that case has no count line, while a
  // missing file counts as 0 cells.
  const Case cases[] = {
      {"blank lines are skipped", "\n" + lines[0] + "\n" + lines[1] + lines[2] + "\n\n" + lines[3] + lines[4] + "\n",
       "OK\n"},
      {"missing", "",
       "FAIL physical lattice file missing\nFAIL physical lattice cell count 0 != lattice node count 3\n"},
      {"one cell fewer", join({lines[0], lines[1], lines[3], lines[4]}),
       "FAIL physical lattice cell count 2 != lattice node count 3\n"},
      {"one cell more", join({lines[0], lines[1], lines[1], lines[2], lines[3], lines[4]}),
       "FAIL physical lattice cell count 4 != lattice node count 3\n"},
      {"a bad frame stops the reading", join({lines[0], lines[1], altered, lines[3], lines[4]}),
       "FAIL physical lattice corrupt frame: velora.lattice line 3\n"
       "FAIL physical lattice cell count 1 != lattice node count 3\n"},
      {"a torn last line", join({lines[0], lines[1], lines[2], lines[3], lines[4].substr(0, 10)}),
       "FAIL physical lattice corrupt frame: velora.lattice line 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(text(), good);
    ASSERT_EQ(Validate(StatusCode::ok), "OK\n");
    if (c.content.empty()) {
      fs::remove(text());
    } else {
      WriteFile(text(), c.content);
    }
    EXPECT_EQ(Validate(c.report == "OK\n" ? StatusCode::ok : StatusCode::corruption), c.report);
  }
}

// One flipped digit in a CELL record of the text file: validate names the
// file and line in both modes. Primary mode's open leaves the text file as it
// is, so the damage is still reported after a reopen; a full write (here the
// checkpoint) rebuilds the file from the tables and replaces the damaged one.
TEST_P(BothModesTest, FlippedDigitInTheTextFileIsReported) {
  const std::string good = ReadFile(text());
  const size_t cell = good.find("CELL\t");
  ASSERT_NE(cell, std::string::npos);
  const size_t digit = good.find_first_of("0123456789", cell);
  std::string damaged = good;
  // Picks a digit that surely differs: '1' becomes '2', any other becomes '1'. The length of the
  // file stays the same.
  damaged[digit] = damaged[digit] == '1' ? '2' : '1';
  WriteFile(text(), damaged);
  const std::string report = primary() ? "FAIL physical lattice corrupt frame: velora.lattice line 2\n"
                                       : "FAIL physical lattice corrupt frame: velora.lattice line 2\n"
                                         "FAIL physical lattice cell count 0 != lattice node count 3\n";
  EXPECT_EQ(Validate(), report);

  ASSERT_TRUE(db_.close().ok());
  ASSERT_TRUE(db_.open(dir_.path(), options_).ok());
  // In text mode the reopen alone leaves a good file behind, so only primary mode needs the
  // compact.
  if (primary()) {
    EXPECT_EQ(Validate(), report);
    EXPECT_EQ(ReadFile(text()), damaged);
    ASSERT_TRUE(db_.compact().ok());
  }
  EXPECT_EQ(Validate(StatusCode::ok), "OK\n");
  // Searches for up to 40 characters of the damaged record and does not compare the file with the
  // saved copy, so the rewritten file may differ elsewhere.
  EXPECT_EQ(ReadFile(text()).find(damaged.substr(cell, 40)), std::string::npos);
}

TEST_F(PrimaryFilesTest, TextFileMustBeWhole) {
  const std::string good = ReadFile(text());
  // Starting at size - 2 skips the line feed that ends the file, so rfind stops at the one before
  // the last line, and adding 1 gives the start of that line.
  const size_t last_line = good.rfind('\n', good.size() - 2) + 1;
  const size_t second_line = good.find('\n') + 1;
  const std::string cases[] = {
      good.substr(0, last_line),                        // no end record
      good.substr(second_line),                         // no begin record
      good.substr(0, second_line) + good.substr(good.find('\n', second_line) + 1),  // a cell fewer than declared
  };
  for (const std::string& content : cases) {
    WriteFile(text(), content);
    // In primary mode a text file with a cell too few is reported as incomplete, where text mode
    // gives a line with the two counts.
    EXPECT_EQ(Validate(), "FAIL physical lattice file incomplete: velora.lattice\n");
  }
}

TEST_P(BothModesTest, DeletedNodesLeaveTheCount) {
  // Deletion refreshes the files; a node visible at the current snapshot
  // counts, a deleted one does not, and an unchanged file then disagrees.
  const std::string before = ReadFile(primary() ? bin() : text());
  ASSERT_TRUE(db_.delete_node(2).ok());
  EXPECT_EQ(Validate(StatusCode::ok), "OK\n");
  // The saved file still lists three cells while the tables now have two. Nodes 0 and 1 match
  // their old records, and edge 0 joins just these two, so the count is the only line.
  WriteFile(primary() ? bin() : text(), before);
  EXPECT_EQ(Validate(), primary() ? "FAIL physical lattice binary visible cells 3 != lattice node count 2\n"
                                  : "FAIL physical lattice cell count 3 != lattice node count 2\n");
}

// The name function makes the runs end in /text and /primary. gtest requires such names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, BothModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "primary" : "text"); });

}  // namespace
}  // namespace velora
