// Node, fact, bulk and edge routes of the real server over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/lattice_placement.h"
#include "tests/server_instance.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using ::testing::HasSubstr;
using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

// Writes through the node, fact, bulk and edge routes of a running server and compares the replies
// with exact JSON, key order included. Expected cells come from hex_spiral_coord, so most checks
// tie an id to the spiral number its write should have taken. Tests that need a certain starting
// state build it with Prepare before Start, and tests that inspect what was stored stop the server
// and open the same directory with VeloraDB. The engine and the server thus take turns on one
// database: each closes it before the other opens it.
constexpr uint32_t kDimension = test_support::kServerDimension;

// Builds the whole answer to a node write for an exact comparison. `type` is spliced in unquoted
// right after the id, so a caller must bring the leading comma and the quotes, as in
// ,"type":"temporal_fact".
std::string CellBody(uint32_t id, const LatticeCoord& c, const std::string& type = "") {
  return "{\"id\":" + std::to_string(id) + type + ",\"q\":" + std::to_string(c.q) + ",\"r\":" + std::to_string(c.r) +
         ",\"layer\":" + std::to_string(c.layer) + "}";
}

// Prepares a database with the engine before any server runs on it: nodes
// at spiral cells 0 .. count-1, then the deletions.
void Prepare(const std::filesystem::path& dir, uint32_t count, uint32_t delete_first, uint32_t delete_last,
             DBOptions options = {}) {
  // Overrides whatever dimension the caller set. `options` is a copy, so the caller's own object
  // stays unchanged and needs its dimension set again before it is used to reopen the database.
  options.dimension = kDimension;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir, options).ok());
  BatchInput batch;
  for (uint32_t i = 0; i < count; ++i) {
    NodeInput node;
    node.content = "prepared " + std::to_string(i);
    node.vector = std::vector<float>(kDimension, 0.0f);
    // A one-hot vector, so none is all zeros. Nodes whose numbers differ by a multiple of
    // kDimension get the same vector.
    node.vector[i % kDimension] = 1.0f;
    // In a new database the ids also count from 0, so node i sits at spiral cell i. Tests rely on
    // this when they derive expected cells from ids.
    node.lattice = hex_spiral_coord(i, 0);
    batch.nodes.push_back(node);
  }
  BatchResult result;
  ASSERT_TRUE(db.put_batch(batch, &result).ok());
  BatchInput deletions;
  // Both ends are included: 7, 7 deletes one node and 0, 1099 deletes 1100. The check against
  // `count` clips a range that reaches past the last node.
  for (uint32_t id = delete_first; id <= delete_last && id < count; ++id) deletions.deletions.push_back(id);
  if (!deletions.deletions.empty()) {
    ASSERT_TRUE(db.put_batch(deletions, &result).ok());
  }
  // The server opens this directory next, so the engine has to be done with it before Prepare
  // returns.
  ASSERT_TRUE(db.close().ok());
}

// Gives each test its own directory and server. Members are destroyed in reverse order, so
// `server_` goes before the directory it runs on; keep `dir_` declared first.
class NodeRoutesTest : public ::testing::Test {
 protected:
  // May be called again after Stop: the directory is the same, so the second run continues on the
  // database the first one left. It returns void because ASSERT_TRUE leaves the function with a
  // plain return.
  void Start(std::vector<std::string> extra = {}) { ASSERT_TRUE(server_.Start(dir_, extra)); }
  TempDir dir_;
  ServerInstance server_;
};

TEST_F(NodeRoutesTest, NodesFollowTheSpiralAndReadBack) {
  Start();
  for (uint32_t i = 0; i < 8; ++i) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"n" + std::to_string(i) + "\"}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.body, CellBody(i, hex_spiral_coord(i, 0)));
  }
  // The request named no source, so the stored metadata carries the default "server".
  EXPECT_EQ(server_.Get("/v1/nodes/0").body, "{\"id\":0,\"content\":\"n0\",\"metadata\":{\"source\":\"server\"}}");
  // Of the extra fields, `source` and `valid_from` must reach the metadata, while the unknown
  // field `ignored` must leave no trace in it.
  const HttpReply fact = server_.Post(
      "/v1/facts", "{\"text\":\"disk full\",\"source\":\"ops\",\"valid_from\":\"2024-05-01T00:00:00Z\",\"ignored\":\"x\"}");
  ASSERT_EQ(fact.status, 201);
  // Facts draw on the same ids and spiral numbers as nodes: after nodes 0 to 7 the fact is number
  // 8 in both.
  EXPECT_EQ(fact.body, CellBody(8, hex_spiral_coord(8, 0), ",\"type\":\"temporal_fact\""));
  EXPECT_EQ(server_.Get("/v1/nodes/8").body,
            "{\"id\":8,\"content\":\"disk full\",\"metadata\":{\"source\":\"ops\",\"valid_from\":"
            "\"2024-05-01T00:00:00Z\",\"velora_type\":\"temporal_fact\"}}");
}

TEST_F(NodeRoutesTest, TextRules) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: only the status is checked
  };
  // Exactly the largest text accepted. The cases below send it as it is, which succeeds, and with
  // one more byte, which is refused.
  const std::string max_text(1048576, 'x');
  const std::vector<Case> cases = {
      {"{\"content\":\"from content\"}", 201, ""},
      {"{\"text\":\"\",\"content\":\"empty text\"}", 201, ""},
      {"{\"source\":\"x\"}", 400, "{\"error\":\"text/content is required\"}"},
      {"{\"text\":\"" + max_text + "\"}", 201, ""},
      {"{\"text\":\"" + max_text + "y\"}", 400, "{\"error\":\"text_too_large\",\"max_bytes\":1048576}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post("/v1/nodes", c.body);
    // Only the start of the body is printed, since two of the cases are over a megabyte long.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  // Ids 0 and 1 belong to the first two cases because those are the first writes to succeed.
  // Putting another accepted case before them would shift the ids.
  EXPECT_THAT(server_.Get("/v1/nodes/0").body, HasSubstr("\"content\":\"from content\""));
  EXPECT_THAT(server_.Get("/v1/nodes/1").body, HasSubstr("\"content\":\"empty text\""));
}

TEST_F(NodeRoutesTest, IdempotencyKeys) {
  Start();
  // The longest key accepted; the case that appends one character, making 129, is refused.
  const std::string key(128, 'k');
  const std::vector<std::string> keyed = {"Idempotency-Key: " + key};
  const HttpReply first = server_.Post("/v1/nodes", "{\"text\":\"once\"}", keyed);
  ASSERT_EQ(first.status, 201);
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string answer;
  };
  // The order matters, as the last case replays the fact that the one before it creates. The first
  // case shows that a different source still counts as the same request, while the second shows
  // that a different text is a conflict. The varied spelling of the header name checks that its
  // case is ignored.
  const std::vector<Case> cases = {
      {"/v1/nodes", "{\"text\":\"once\",\"source\":\"other\"}", keyed, 200, "{\"id\":0,\"idempotent_replay\":true}"},
      {"/v1/nodes", "{\"text\":\"changed\"}", keyed, 409, "{\"error\":\"idempotency_conflict\"}"},
      {"/v1/nodes", "{\"text\":\"once\"}", {"idempotency-key: " + key + "x"}, 400,
       "{\"error\":\"idempotency_key_too_long\",\"max_length\":128}"},
      // The key is scoped by the target: on /v1/facts it is a new write.
      {"/v1/facts", "{\"text\":\"once\"}", keyed, 201, CellBody(1, hex_spiral_coord(1, 0), ",\"type\":\"temporal_fact\"")},
      {"/v1/facts", "{\"text\":\"once\"}", {"IDEMPOTENCY-KEY: " + key}, 200,
       "{\"id\":1,\"type\":\"temporal_fact\",\"idempotent_replay\":true}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post(c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(reply.body, c.answer);
  }
  // The stored key is the target, a colon and the client's key, which is what keeps equal keys on
  // two routes apart.
  EXPECT_THAT(server_.Get("/v1/nodes/0").body, HasSubstr("\"_idempotency_key\":\"/v1/nodes:" + key + "\""));
}

TEST_F(NodeRoutesTest, SemanticPlacementIsChosenOnlyByItsExactWord) {
  Start();
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"database disk is full\",\"service\":\"db\"}").status, 201);
  // With the node above, the fillers occupy ids and cells 0 to 10, so the next id and the next
  // spiral number are both 11.
  for (int i = 0; i < 10; ++i) server_.Post("/v1/nodes", "{\"text\":\"filler " + std::to_string(i) + "\"}");
    const HttpReply near = server_.Post(
      "/v1/nodes", "{\"text\":\"database disk is full again\",\"service\":\"db\",\"placement_policy\":\"semantic\"}");
  ASSERT_EQ(near.status, 201);
  EXPECT_THAT(server_.Get("/v1/nodes/11").body, HasSubstr("\"placement_policy\":\"semantic\""));
  // The semantic choice took no spiral number: the next spiral write gets
  // cell 11, unless the semantic choice happened to be that very cell.
  const bool took_cell_11 = near.body == CellBody(11, hex_spiral_coord(11, 0));
  const HttpReply spiral = server_.Post(
      "/v1/nodes", "{\"text\":\"database disk is full again\",\"service\":\"db\",\"placement_policy\":\"Semantic\"}");
  // The id is 12 either way, because ids count every write. Only the cell depends on the semantic
  // choice: 12 if that took cell 11, otherwise 11. The capital S makes this a spiral write, though
  // the word is stored as sent.
  EXPECT_EQ(spiral.body, CellBody(12, hex_spiral_coord(took_cell_11 ? 12 : 11, 0)));
  EXPECT_THAT(server_.Get("/v1/nodes/12").body, HasSubstr("\"placement_policy\":\"Semantic\""));
}

TEST_F(NodeRoutesTest, NodeReadIdForms) {
  Prepare(dir_ / "db", 50, 7, 7);
  Start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The value decides, not the number of digits: leading zeros are accepted even at twenty digits.
  // 4294967295 still fits 32 bits and is merely not found, while one more is an invalid id. A
  // deleted node reads like one that never existed, and a query string counts as part of the id.
  const std::vector<Case> cases = {
      {"/v1/nodes/00042", 200, "{\"id\":42,\"content\":\"prepared 42\",\"metadata\":{}}"},
      {"/v1/nodes/7", 404, "{\"error\":\"not found\"}"},
      {"/v1/nodes/4294967295", 404, "{\"error\":\"not found\"}"},
      {"/v1/nodes/4294967296", 400, "{\"error\":\"invalid_node_id\"}"},
      {"/v1/nodes/-1", 400, "{\"error\":\"invalid_node_id\"}"},
      {"/v1/nodes/", 400, "{\"error\":\"invalid_node_id\"}"},
      {"/v1/nodes/1?x", 400, "{\"error\":\"invalid_node_id\"}"},
      {"/v1/nodes/00000000000000000042", 200, "{\"id\":42,\"content\":\"prepared 42\",\"metadata\":{}}"},
      {"/v1/nodes/12345678901234567890", 400, "{\"error\":\"invalid_node_id\"}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

// Deleted nodes leave their spiral cells behind the live node count. After a
// restart the server must neither hand out a held cell nor run out of
// retries: 1100 cells ahead of the count are held here.
TEST_F(NodeRoutesTest, WritesKeepWorkingAfterDeletionsAndRestart) {
  // Leaves nodes 1100 to 1199, a live count of 100. A cursor started from that count would meet
  // the held cells 100 to 1199 before the first free one, 1200.
  Prepare(dir_ / "db", 1200, 0, 1099);
  Start();
  for (uint32_t i = 0; i < 5; ++i) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"after restart " + std::to_string(i) + "\"}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.body, CellBody(1200 + i, hex_spiral_coord(1200 + i, 0)));
  }
  // After the five single writes, ids 1200 to 1204, this batch takes 1205 to 1207.
  const HttpReply bulk = server_.Post("/v1/nodes/bulk", "{\"count\":3}");
  ASSERT_EQ(bulk.status, 201) << bulk.body;
  ASSERT_EQ(server_.Stop(), 0);
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  ASSERT_TRUE(db.open(dir_ / "db", options).ok());
  // Node 1207 is the last of the bulk batch. A bulk answer lists no cells, so its placement has to
  // be read from the database.
  EXPECT_EQ(db.get_node(1207)->lattice, hex_spiral_coord(1207, 0));
  std::string report;
  EXPECT_TRUE(db.validate(&report).ok()) << report;
}

TEST_F(NodeRoutesTest, BulkBatches) {
  // Lowers the limit so that a count of 51 is just past it; the refusal must report this
  // configured maximum.
  Start({"--max-bulk-nodes", "50"});
  const HttpReply reply = server_.Post("/v1/nodes/bulk", "{\"count\":3}");
  ASSERT_EQ(reply.status, 201);
  // The elapsed time varies from run to run, so it is matched as digits. MatchesRegex has to match
  // the whole body, which still fixes everything around it.
  EXPECT_THAT(reply.body, ::testing::MatchesRegex(
                              "\\{\"inserted\":3,\"first_id\":0,\"last_id\":2,\"elapsed_ms\":[0-9]+,\"atomic\":true\\}"));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(server_.Get("/v1/nodes/" + std::to_string(i)).body,
              "{\"id\":" + std::to_string(i) + ",\"content\":\"bulk node " + std::to_string(i) +
                  "\",\"metadata\":{\"source\":\"bulk\"}}");
  }
  // A batch advances the same counters as single writes, so the next node is number 3.
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"next\"}").body, CellBody(3, hex_spiral_coord(3, 0)));
  const std::string range = "{\"error\":\"count_out_of_range\",\"minimum\":1,\"maximum\":50}";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A missing count is answered like a count of 0. The last case has a valid count, so only its
  // prefix, one byte over the limit, can cause the refusal.
  const std::vector<Case> cases = {
      {"{}", 400, range},
      {"{\"count\":0}", 400, range},
      {"{\"count\":51}", 400, range},
      {"{\"count\":1,\"prefix\":\"" + std::string(4097, 'p') + "\"}", 400,
       "{\"error\":\"bulk_prefix_too_large\",\"max_bytes\":4096}"},
  };
  for (const Case& c : cases) {
    const HttpReply r = server_.Post("/v1/nodes/bulk", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  const HttpReply named = server_.Post("/v1/nodes/bulk", "{\"count\":1,\"prefix\":\"p\",\"source\":\"s\"}");
  ASSERT_EQ(named.status, 201);
  // Id 4 shows that the refused batches used no ids. The number after the prefix is the position
  // within the batch, not the node id.
  EXPECT_EQ(server_.Get("/v1/nodes/4").body, "{\"id\":4,\"content\":\"p 0\",\"metadata\":{\"source\":\"s\"}}");
}

// In primary mode the lattice is the node store: capacity is checked before
// writing, and a batch whose run passes the last cell goes on from the free
// cells at the start of the spiral.
TEST_F(NodeRoutesTest, PrimaryLatticeCapacity) {
  DBOptions options;
  options.lattice_required = true;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 2;  // 19 cells
  Prepare(dir_ / "db", 18, 0, 9, options);  // 8 live; the cursor starts at 18
  // The mode and radius have to agree with the options that Prepare used to create the database.
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "2"});
  const HttpReply wrapped = server_.Post("/v1/nodes/bulk", "{\"count\":5}");
  EXPECT_EQ(wrapped.status, 201) << wrapped.body;
  EXPECT_THAT(server_.Get("/v1/ready").body, HasSubstr("\"node_count\":13"));
  // 13 of the 19 cells are now in use, so 6 remain and a batch of 7 is refused as a whole.
  const HttpReply over = server_.Post("/v1/nodes/bulk", "{\"count\":7}");
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "{\"error\":\"physical_lattice_capacity_exceeded\",\"remaining\":6}");
  ASSERT_EQ(server_.Stop(), 0);
  VeloraDB db;
  options.dimension = kDimension;
  ASSERT_TRUE(db.open(dir_ / "db", options).ok());
  const std::vector<uint32_t> cells = {18, 0, 1, 2, 3};  // the run 18..22, then the first free cells
  // Ids go on from 18 although the cells of deleted nodes are used again: a freed cell is reused,
  // a freed id is not.
  for (uint32_t i = 0; i < cells.size(); ++i) EXPECT_EQ(db.get_node(18 + i)->lattice, hex_spiral_coord(cells[i], 0));
}

// The cell part of a node write's answer: ,"q":..,"r":..,"layer":..}
std::string CellOf(const HttpReply& reply) {
  // Drops the id, so two writes to the same cell give equal strings. An answer without a cell,
  // such as an error, gives an empty one.
  const size_t at = reply.body.find(",\"q\":");
  return at == std::string::npos ? "" : reply.body.substr(at);
}

// Radius 2 (19 cells). A semantic write lands at spiral cell 12 (the other
// at 14), so after a restart the cursor starts at 15, past six free cells.
// Once the cursor has passed the last cell the writes go on from the first
// free one, until every cell is used: only then is a write refused.
TEST_F(NodeRoutesTest, PrimaryLatticeFillsEveryCellAcrossARestart) {
  const std::vector<std::string> primary = {"--physical-lattice-primary", "--physical-lattice-radius", "2"};
  Start(primary);
  std::set<std::string> cells;
  for (uint32_t i = 0; i < 7; ++i) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"n" + std::to_string(i) + "\"}");
    ASSERT_EQ(reply.body, CellBody(i, hex_spiral_coord(i, 0)));
    cells.insert(CellOf(reply));
  }
  const HttpReply near = server_.Post("/v1/nodes", "{\"text\":\"n3\",\"placement_policy\":\"semantic\"}");
  ASSERT_EQ(near.body, CellBody(7, hex_spiral_coord(12, 0)));
  const HttpReply other = server_.Post("/v1/nodes", "{\"text\":\"n3 again\",\"placement_policy\":\"semantic\"}");
  ASSERT_EQ(other.body, CellBody(8, hex_spiral_coord(14, 0)));
  cells.insert(CellOf(near));
  cells.insert(CellOf(other));
  ASSERT_EQ(server_.Stop(), 0);

  Start(primary);
  // Exactly the ten cells still free: 15 to 18 ahead of the cursor, then 7 to 11 and 13, which the
  // semantic writes had skipped.
  for (uint32_t i = 0; i < 10; ++i) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"after restart " + std::to_string(i) + "\"}");
    ASSERT_EQ(reply.status, 201) << "write " << i << ": " << reply.body;
    // insert reports false for a cell already in the set, so a cell handed out twice fails here,
    // including one used before the restart.
    EXPECT_TRUE(cells.insert(CellOf(reply)).second) << reply.body;
  }
  EXPECT_EQ(cells.size(), 19u);
  EXPECT_THAT(server_.Get("/v1/admin/capacity").body, HasSubstr("\"remaining\":0"));
  const std::string exhausted = "{\"error\":\"physical_lattice_capacity_exhausted\"}";
  const HttpReply full = server_.Post("/v1/nodes", "{\"text\":\"one too many\"}");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, exhausted);
  // Semantic placement is bound by the same capacity and gives the same answer as a spiral write.
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"n3\",\"placement_policy\":\"semantic\"}").body, exhausted);
  ASSERT_EQ(server_.Stop(), 0);
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  options.lattice_required = options.physical_lattice_storage = options.physical_lattice_primary = true;
  options.physical_lattice_radius = 2;
  ASSERT_TRUE(db.open(dir_ / "db", options).ok());
  std::string report;
  EXPECT_TRUE(db.validate(&report).ok()) << report;
}

TEST_F(NodeRoutesTest, FullLatticeAnswersCapacityButStillReplays) {
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "1"});  // 7 cells
  const std::vector<std::string> keyed = {"Idempotency-Key: k1"};
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"first\"}", keyed).status, 201);
  // The keyed write took one of the seven cells; these six take the rest.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"fill\"}").status, 201);
  const std::string exhausted = "{\"error\":\"physical_lattice_capacity_exhausted\"}";
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"more\"}").body, exhausted);
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"\"}").body, exhausted) << "capacity is answered first";
  // A replay writes nothing and needs no cell, so it must be recognised before capacity is
  // checked. The unused key below gets no such exception.
  const HttpReply replay = server_.Post("/v1/nodes", "{\"text\":\"first\"}", keyed);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, "{\"id\":0,\"idempotent_replay\":true}");
  const HttpReply keyed_new = server_.Post("/v1/nodes", "{\"text\":\"new\"}", {"Idempotency-Key: k2"});
  EXPECT_EQ(keyed_new.status, 507);
  EXPECT_EQ(keyed_new.body, exhausted);
}

TEST_F(NodeRoutesTest, EdgesAndTheirRefusals) {
  Start();
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"a\"}").status, 201);
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"b\"}").status, 201);
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The refusals come first and must use up no edge id, so the first accepted edge is 0. An
  // unknown role is not refused but stored as causal, and a missing origin becomes observed.
  const std::vector<Case> cases = {
      {"/v1/edges", "{\"to\":1}", 400, "{\"error\":\"edge endpoints must exist and be visible\"}"},
      {"/v1/edges", "{\"from\":0,\"to\":9}", 400, "{\"error\":\"edge endpoints must exist and be visible\"}"},
      {"/v1/edges", "{\"from\":0,\"to\":1,\"confidence\":1.5}", 400, "{\"error\":\"confidence must be between 0 and 1\"}"},
      {"/v1/edges", "{\"from\":0,\"to\":1}", 201, "{\"id\":0}"},
      {"/v1/edges/provenance", "{\"from\":1,\"to\":0,\"role\":\"supports\",\"origin\":\"inferred\",\"evidence_ref\":\"doc\"}",
       201, "{\"id\":1,\"origin\":\"inferred\",\"role\":\"supports\"}"},
      {"/v1/edges/provenance", "{\"from\":1,\"to\":0,\"role\":\"nonsense\"}", 201,
       "{\"id\":2,\"origin\":\"observed\",\"role\":\"causal\"}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  ASSERT_EQ(server_.Stop(), 0);
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  ASSERT_TRUE(db.open(dir_ / "db", options).ok());
  const std::optional<Edge> plain = db.get_edge(0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->role, EdgeRole::causal);
  EXPECT_EQ(plain->origin, EdgeOrigin::observed);
  // An exact comparison: a confidence that had been narrowed to float on its way to storage would
  // not equal 0.9.
  EXPECT_EQ(plain->confidence, 0.9);
  EXPECT_EQ(plain->layer_coupling, LayerCoupling::none);
  EXPECT_EQ(plain->bond_strength, 1.0);
  // Role and origin have fields of their own, so the evidence reference is the only metadata
  // entry. The extra parentheses keep the macro from splitting the argument at the comma inside
  // the braces.
  EXPECT_EQ(db.get_edge(1)->metadata, (Metadata{{"evidence_ref", "doc"}}));
}

}  // namespace
}  // namespace velora
