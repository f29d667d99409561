// Extraction and learning routes of the real server over loopback HTTP:
// atomic idempotent ingest, refusals, placement on free cells, capacity,
// and every learning operation end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/lattice_placement.h"
#include "tests/server_instance.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

// The fragment starts with a comma so it can be passed as the extra argument of NodeJson and land
// right after the content field. No layer is sent, only q and r.
std::string Cell(uint32_t spiral) {
  const LatticeCoord c = hex_spiral_coord(spiral, 0);
  return ",\"lattice\":{\"q\":" + std::to_string(c.q) + ",\"r\":" + std::to_string(c.r) + "}";
}

// Nothing is escaped, so id and content must be free of quotes and backslashes. A non-empty extra
// must begin with a comma, because it is put straight before the closing brace.
std::string NodeJson(const std::string& id, const std::string& content, const std::string& extra = "") {
  return "{\"external_id\":\"" + id + "\",\"content\":\"" + content + "\"" + extra + "}";
}

// The order of nodes is kept, and the tests rely on it: ids and spiral numbers follow the position
// in the request. Tests that replay a request or provoke a conflict leave source at its default,
// so both requests name the same source.
std::string ExtractionBody(const std::vector<std::string>& nodes, const std::string& relations = "",
                           const std::string& source = "doc-1") {
  std::string body = "{\"source_id\":\"" + source + "\",\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) body += (i ? "," : "") + nodes[i];
  body += "]";
  if (!relations.empty()) body += ",\"relations\":[" + relations + "]";
  return body + "}";
}

// Finds the counter by plain text search. The offset skips two quotes and the colon: for
// node_inserts, 12 characters plus 3 lands on the first digit, and stoull stops at the first
// character after the number. An absent counter gives UINT64_MAX, so a comparison with a small
// expected count fails instead of passing as zero.
uint64_t Counter(const ServerInstance& server, const std::string& name) {
  const std::string body = server.Get("/v1/metrics").body;
  const size_t at = body.find("\"" + name + "\":");
  return at == std::string::npos ? UINT64_MAX : std::stoull(body.substr(at + name.size() + 3));
}

// GoogleTest builds a new fixture for each test, so each one begins with its own directory and
// server object. dir_ is declared before server_ and therefore outlives it, since members are
// destroyed in reverse order.
class ExtractionRoutesTest : public ::testing::Test {
 protected:
  // Tests call this themselves because their flags differ. A second call after Stop opens the same
  // directory again, which is how a restart is played. A failed ASSERT_TRUE leaves only this
  // helper, not the calling test.
  void Start(std::vector<std::string> extra = {}) { ASSERT_TRUE(server_.Start(dir_, extra)); }
  // The stored cell of a node, read with the engine after the server stopped.
  std::optional<LatticeCoord> StoredCell(uint32_t id) {
    // The engine is opened with the dimension constant that the test support code defines for the
    // server, on the db directory below the test's own directory.
    DBOptions options;
    options.dimension = test_support::kServerDimension;
    VeloraDB db;
    // EXPECT is used because the ASSERT macros need a function returning void. An unknown id
    // yields an empty optional, which compares unequal to any coordinate, so callers may compare
    // directly without checking for a value.
    EXPECT_TRUE(db.open(dir_ / "db", options).ok());
    const std::optional<Node> node = db.get_node(id);
    std::optional<LatticeCoord> cell;
    if (node) cell = node->lattice;
    EXPECT_TRUE(db.close().ok());
    return cell;
  }
  TempDir dir_;
  ServerInstance server_;
};

TEST_F(ExtractionRoutesTest, InsertReplayAndConflicts) {
  Start();
  const std::string relation = R"({"from_external_id":"a","to_external_id":"b","role":"causal","confidence":0.5})";
  // b is listed before a on purpose: ids follow request order, so b becomes 0 and a becomes 1,
  // while the relation names its ends by external id and does not depend on that order.
  const std::string body = ExtractionBody({NodeJson("b", "beta"), NodeJson("a", "alpha")}, relation);
  const HttpReply first = server_.Post("/v1/extractions", body);
  EXPECT_EQ(first.status, 201);
  // Only the part before the elapsed time can be compared exactly. The closing brace is checked
  // separately below.
  EXPECT_THAT(first.body, StartsWith("{\"atomic\":true,\"idempotent\":true,\"idempotent_replay\":false,"
                                     "\"inserted_node_ids\":[0,1],\"existing_node_ids\":[],\"inserted_edge_ids\":[0],"
                                     "\"external_to_node_id\":{\"a\":1,\"b\":0},\"elapsed_ms\":"));
  EXPECT_EQ(first.body.back(), '}');
  EXPECT_EQ(Counter(server_, "node_inserts"), 2u);
  EXPECT_EQ(Counter(server_, "edge_inserts"), 1u);

  const HttpReply replay = server_.Post("/v1/extractions", body);
  EXPECT_EQ(replay.status, 200);
  // The replay reports the same two ids, now as existing ones, and the status drops from 201 to
  // 200. The unchanged counter afterwards shows that nothing was written a second time.
  EXPECT_THAT(replay.body, HasSubstr("\"idempotent_replay\":true,\"inserted_node_ids\":[],"
                                     "\"existing_node_ids\":[0,1],\"inserted_edge_ids\":[]"));
  EXPECT_EQ(Counter(server_, "node_inserts"), 2u);

  // One node clashes with stored content and the other is new and valid. Storing c while refusing
  // a would break the all-or-nothing rule, which the node count at the end of the test checks.
  const HttpReply node_conflict =
      server_.Post("/v1/extractions", ExtractionBody({NodeJson("a", "changed"), NodeJson("c", "gamma")}));
  EXPECT_EQ(node_conflict.status, 409);
  EXPECT_EQ(node_conflict.body,
            "{\"error\":\"extraction_failed\",\"detail\":\"extraction node idempotency conflict for external_id 'a'\","
            "\"atomic\":true,\"inserted_nodes\":0,\"inserted_edges\":0}");
  // Both nodes are sent unchanged, so the confidence going from 0.5 to 0.7 is the only possible
  // cause of this conflict.
  const std::string changed = R"({"from_external_id":"a","to_external_id":"b","role":"causal","confidence":0.7})";
  const HttpReply relation_conflict =
      server_.Post("/v1/extractions", ExtractionBody({NodeJson("b", "beta"), NodeJson("a", "alpha")}, changed));
  EXPECT_EQ(relation_conflict.status, 409);
  EXPECT_THAT(relation_conflict.body, HasSubstr("extraction relation idempotency conflict for "));
  EXPECT_THAT(relation_conflict.body, HasSubstr("\"inserted_nodes\":0,\"inserted_edges\":0}"));
  EXPECT_THAT(server_.Get("/v1/ready").body, HasSubstr("\"node_count\":2"))
      << "a refused extraction stores nothing, the new node c included";
}

// Only the server's own writers may put these keys and sources on nodes.
TEST_F(ExtractionRoutesTest, ForgedLearningRecordsAreRefused) {
  Start();
  struct Forged {
    std::string body;
    std::string detail;
  };
  // One case forges a reserved metadata key, the other a reserved source_id. The details are
  // compared in full, including the node index in nodes[0].
  const std::vector<Forged> cases = {
      {ExtractionBody({NodeJson("a", "x", ",\"metadata\":{\"_idempotency_key\":\"/v1/nodes:k\"}")}),
       "nodes[0]: metadata key '_idempotency_key' is reserved for the server"},
      {ExtractionBody({NodeJson("a", "x")}, "", "velora-learning-policies/acme"),
       "source_id 'velora-learning-policies/acme' is reserved for the server"},
  };
  for (const Forged& c : cases) {
    const HttpReply reply = server_.Post("/v1/extractions", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, "{\"error\":\"invalid_extraction\",\"detail\":\"" + c.detail + "\"}");
  }
  EXPECT_THAT(server_.Get("/v1/ready").body, HasSubstr("\"node_count\":0"));
  // learning_ keys are stored like any other client key (learning_rate is a
  // harmless one); outside the learning sources they make no learning record.
  const HttpReply keyed = server_.Post(
      "/v1/extractions",
      ExtractionBody({NodeJson("a", "x",
                               ",\"metadata\":{\"learning_rate\":\"0.1\",\"learning_record_type\":\"policy_decision\","
                               "\"learning_tenant_id\":\"acme\",\"learning_policy_version\":\"forged\"}")}));
  EXPECT_EQ(keyed.status, 201) << keyed.body;
  // The node can be read as id 0 because the refused requests before it used up no id.
  EXPECT_THAT(server_.Get("/v1/nodes/0").body, HasSubstr("\"learning_rate\":\"0.1\""));
  // The stored node carries keys that look like a promoted policy for acme, so a 404 here shows
  // that the lookup does not take it for a decision.
  EXPECT_EQ(server_.Get("/v1/learning/policies/current?tenant_id=acme").status, 404);
}

// Cells the server hands out pass over cells a live node already holds,
// also ones ahead of the cursor. An extraction takes one spiral number per
// node: node i gets number base + i, and a node that brings its own cell
// leaves its number unused.
TEST_F(ExtractionRoutesTest, PlacementSkipsOccupiedCells) {
  Start();
  // This node holds cell 0 and the next one cell 3, which lies ahead of the cursor. Each of the
  // two extractions also uses up one spiral number, so the third one starts at base 2.
  ASSERT_EQ(server_.Post("/v1/extractions", ExtractionBody({NodeJson("own", "own cell", Cell(0))})).status, 201);
  ASSERT_EQ(server_.Post("/v1/extractions", ExtractionBody({NodeJson("p", "p", Cell(3))}, "", "doc-2")).status,
            201);
  const HttpReply placed = server_.Post(
      "/v1/extractions", ExtractionBody({NodeJson("x", "x"), NodeJson("y", "y", Cell(9)), NodeJson("z", "z")}, "",
                                        "doc-3"));
  ASSERT_EQ(placed.status, 201) << placed.body;  // ids 2, 3, 4
  // The episode is recorded to show that learning writes draw from the same run of spiral numbers
  // as extractions: it follows z at 4 and gets 5.
  const std::string episode =
      R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q",)"
      R"("model_version":"m","policy":{"version":"v1"}})";
  const HttpReply recorded = server_.Post("/v1/learning/episodes", episode);
  ASSERT_EQ(recorded.status, 201) << recorded.body;  // id 5
  // The server has to exit with code 0 before StoredCell opens the same database.
  ASSERT_EQ(server_.Stop(), 0);
  // Numbers 0 and 1 went to the own-cell extractions; x, y, z took 2, 3, 4.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{2, 2}, {3, 9}, {4, 4}, {5, 5}};
  for (const auto& [id, spiral] : expected) {
    const std::optional<LatticeCoord> cell = StoredCell(id);
    // The value must be present before it is dereferenced below, so a missing node ends the test
    // here.
    ASSERT_TRUE(cell.has_value()) << id;
    EXPECT_EQ(*cell, hex_spiral_coord(spiral, 0)) << "node " << id;
  }
}

// A placed node also avoids a cell another node of the same request brings.
TEST_F(ExtractionRoutesTest, PlacementAvoidsCellsOfTheSameRequest) {
  Start();
  // y comes after x but owns the cell that x's number points at. Placing nodes one by one without
  // first looking at the whole request would give cell 0 to x.
  const HttpReply reply =
      server_.Post("/v1/extractions", ExtractionBody({NodeJson("x", "x"), NodeJson("y", "y", Cell(0))}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The id and source are new, so this is no replay. A cell chosen by the client is refused when
  // taken, not moved to a free one as a server placement would be.
  const HttpReply taken = server_.Post("/v1/extractions", ExtractionBody({NodeJson("z", "z", Cell(0))}, "", "d2"));
  EXPECT_EQ(taken.status, 400) << "a client's own cell that is held is refused by the store";
  EXPECT_THAT(taken.body, HasSubstr("duplicate lattice coordinate"));
  ASSERT_EQ(server_.Stop(), 0);
  // x's number 0 is y's own cell, y's number 1 stays unused: x goes on to 2.
  EXPECT_EQ(StoredCell(0), hex_spiral_coord(2, 0));
  EXPECT_EQ(StoredCell(1), hex_spiral_coord(0, 0));
}

TEST_F(ExtractionRoutesTest, PrimaryLatticeCapacity) {
  // A hexagonal lattice of radius r has 1 + 3r(r + 1) cells, which gives 7 for radius 1.
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "1"});  // 7 cells
  std::vector<std::string> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(NodeJson("n" + std::to_string(i), "c" + std::to_string(i)));
  // The seven nodes fill the lattice exactly in a single request, so the limit itself is still
  // accepted and only the eighth node is refused.
  ASSERT_EQ(server_.Post("/v1/extractions", ExtractionBody(seven)).status, 201);
  // No free cell is left for a new node.
  const HttpReply over = server_.Post("/v1/extractions", ExtractionBody({NodeJson("m", "more")}, "", "doc-2"));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "{\"error\":\"extraction_failed\",\"detail\":\"physical_lattice_capacity_exhausted\","
                       "\"atomic\":true,\"inserted_nodes\":0,\"inserted_edges\":0}");
  // Episode and decision refusals share this short body, while an extraction wraps the same reason
  // in its own form with atomic and the inserted counts.
  const std::string exhausted = "{\"error\":\"physical_lattice_capacity_exhausted\"}";
  const HttpReply episode = server_.Post(
      "/v1/learning/episodes", R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training",)"
                               R"("query":"q","model_version":"m","policy":{"version":"v1"}})");
  EXPECT_EQ(episode.status, 507);
  EXPECT_EQ(episode.body, exhausted);
  // All the fields a decision needs are present and it is approved, so the full lattice is the
  // only reason left to refuse it.
  const HttpReply decision = server_.Post(
      "/v1/learning/policies/decisions",
      R"({"tenant_id":"t","event_id":"e","action":"promote","policy":{"version":"v1"},"approved":true,)"
      R"("approver_id":"a","evaluation_reference":"r","reason":"why"})");
  EXPECT_EQ(decision.status, 507);
  EXPECT_EQ(decision.body, exhausted);
  EXPECT_EQ(server_.Post("/v1/extractions", "{}").status, 400) << "parsing comes before capacity";
}

// All fields but the id are fixed, so two calls with the same id give identical bodies, which the
// tests send as a replay. A non-empty extra must start with a comma; the tests use it to turn a
// replay into a conflict, add an unsupported field or set a legal hold.
std::string EpisodeBody(const std::string& id, const std::string& extra = "") {
  return R"({"tenant_id":"acme","episode_id":")" + id +
         R"(","family":"diagnosis","domain":"network","split":"training","query":"why did the link drop",)"
         R"("model_version":"m1","policy":{"version":"blue"},"outcome_verified":true,"verifier_id":"ver",)"
         R"("outcome_evidence_id":"ticket","task_success":true,"causal_f1":0.5,"evidence_coverage":0.8)" +
         extra + "}";
}

// The event id identifies the decision, so repeating all three arguments makes a replay. The
// tenant is the one EpisodeBody uses, which lets a test combine both kinds of record.
std::string DecisionBody(const std::string& event, const std::string& action, const std::string& version) {
  return R"({"tenant_id":"acme","event_id":")" + event + R"(","action":")" + action +
         R"(","policy":{"version":")" + version +
         R"("},"approved":true,"approver_id":"ann","evaluation_reference":"eval-7","reason":"better"})";
}

// The cell part of a node write's answer: ,"q":..,"r":..,"layer":..}
std::string CellOf(const HttpReply& reply) {
  // Takes everything from the q field to the end of the body, so it relies on the cell being the
  // last part of the answer. Without a cell the result is empty and matches no CellText.
  const size_t at = reply.body.find(",\"q\":");
  return at == std::string::npos ? "" : reply.body.substr(at);
}

// The counterpart of CellOf for the expected side. Unlike Cell, which builds a request field, it
// includes the layer and the closing brace because it is compared with the tail of an answer.
std::string CellText(uint32_t spiral) {
  const LatticeCoord c = hex_spiral_coord(spiral, 0);
  return ",\"q\":" + std::to_string(c.q) + ",\"r\":" + std::to_string(c.r) + ",\"layer\":0}";
}

// Radius 1 (7 cells). Replayed extractions, episodes and decisions take no
// spiral number, so the writes after them go on where the first ones ended
// (number 1, left unused by the node that brought cell 5, is reached last).
TEST_F(ExtractionRoutesTest, ReplaysTakeNoCell) {
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "1"});
  const std::string extraction = ExtractionBody({NodeJson("p", "placed"), NodeJson("c", "own", Cell(5))});
  ASSERT_EQ(server_.Post("/v1/extractions", extraction).status, 201);  // p at 0, c at 5
  ASSERT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e1")).status, 201);  // at 2
  ASSERT_EQ(server_.Post("/v1/learning/policies/decisions", DecisionBody("d1", "promote", "blue")).status, 201);  // 3
  // Three rounds make nine replays, more than the lattice has cells, so a replay that used up
  // numbers would shift the placements checked next.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(server_.Post("/v1/extractions", extraction).status, 200);
    EXPECT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e1")).status, 200);
    EXPECT_EQ(server_.Post("/v1/learning/policies/decisions", DecisionBody("d1", "promote", "blue")).status, 200);
  }
  // The cursor stands at 4 after the four first-time numbers 0 to 3. The first write takes 4, the
  // second skips the held cell 5 and takes 6, and the third wraps round to the unused 1.
  for (const uint32_t spiral : {4u, 6u, 1u}) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"after replays\"}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(CellOf(reply), CellText(spiral));
  }
  // Four cells from the first writes and three from the loop make seven, so this write finds none
  // left.
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"full\"}").body, "{\"error\":\"physical_lattice_capacity_exhausted\"}");
  ASSERT_EQ(server_.Stop(), 0);
  EXPECT_EQ(StoredCell(0), hex_spiral_coord(0, 0));
  EXPECT_EQ(StoredCell(1), hex_spiral_coord(5, 0));
  EXPECT_EQ(StoredCell(2), hex_spiral_coord(2, 0));
  EXPECT_EQ(StoredCell(3), hex_spiral_coord(3, 0));
}

// A client that brings cell (1,1), the last cell of radius 2, pushes the
// cursor's seed past the lattice after a restart; every other cell is still
// handed out before a write is refused.
TEST_F(ExtractionRoutesTest, ClientCellAtTheRimThenRestart) {
  // Radius 2 gives 1 + 3 * 2 * 3 = 19 cells, numbered 0 to 18. The flags are kept in a variable
  // because the restart must use the same lattice.
  const std::vector<std::string> primary = {"--physical-lattice-primary", "--physical-lattice-radius", "2"};
  Start(primary);
  const std::string rim = ",\"lattice\":{\"q\":1,\"r\":1}";
  ASSERT_EQ(server_.Post("/v1/extractions", ExtractionBody({NodeJson("rim", "rim", rim), NodeJson("p", "p")})).status,
            201);
  ASSERT_EQ(server_.Stop(), 0);
  Start(primary);
  std::set<std::string> cells = {CellText(1), CellText(18)};  // p took number 1; (1,1) is cell 18
  // Two of the 19 cells are held, so 17 writes must succeed. Cell 0 is among the free ones,
  // because the node that brought its own cell left number 0 unused.
  for (int i = 0; i < 17; ++i) {
    const HttpReply reply = server_.Post("/v1/nodes", "{\"text\":\"w" + std::to_string(i) + "\"}");
    ASSERT_EQ(reply.status, 201) << "write " << i << ": " << reply.body;
    // insert reports false for a cell seen before, so a cell handed out twice fails at the write
    // that got it.
    EXPECT_TRUE(cells.insert(CellOf(reply)).second) << reply.body;
  }
  EXPECT_EQ(cells.size(), 19u);
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"full\"}").status, 507);
  ASSERT_EQ(server_.Stop(), 0);
  // The third value is the layer. Reading both nodes back shows that the restart and the later
  // writes left their cells as they were.
  EXPECT_EQ(StoredCell(0), LatticeCoord({1, 1, 0}));
  EXPECT_EQ(StoredCell(1), hex_spiral_coord(1, 0));
}

// A client retrying after a time-out must learn that its record was stored,
// also once the lattice is full; a quarantined episode's cell is used again.
TEST_F(ExtractionRoutesTest, FullLatticeStillAnswersReplays) {
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "1"});
  // Being the first write, the episode gets node id 0 and cell 0. Both are relied on below, by the
  // replay's answer and by the cell that quarantine frees.
  ASSERT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e1")).status, 201);  // cell 0
  ASSERT_EQ(server_.Post("/v1/learning/policies/decisions", DecisionBody("d1", "promote", "blue")).status, 201);
  const std::string extraction = ExtractionBody({NodeJson("x", "x")});
  ASSERT_EQ(server_.Post("/v1/extractions", extraction).status, 201);
  // One episode, one decision and one extracted node are stored already, so four more writes fill
  // the seven cells.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"fill\"}").status, 201);
  const std::string exhausted = "{\"error\":\"physical_lattice_capacity_exhausted\"}";

  // The lookup of an existing record has to come before the capacity check. In the other order
  // these replays would get 507, and the client could not tell a stored record from a refused one.
  const HttpReply episode = server_.Post("/v1/learning/episodes", EpisodeBody("e1"));
  EXPECT_EQ(episode.status, 200) << episode.body;
  EXPECT_THAT(episode.body, StartsWith("{\"node_id\":0,\"idempotent_replay\":true,"));
  const HttpReply decision = server_.Post("/v1/learning/policies/decisions", DecisionBody("d1", "promote", "blue"));
  EXPECT_EQ(decision.status, 200) << decision.body;
  EXPECT_THAT(decision.body, HasSubstr("\"idempotent_replay\":true}"));
  EXPECT_EQ(server_.Post("/v1/extractions", extraction).status, 200);
  // The same episode_id with an added latency is a different record. Answering 409 and not 507
  // shows that the comparison with the stored one also precedes the capacity check.
  EXPECT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e1", ",\"latency_ms\":5")).status, 409)
      << "a changed replay is still the conflict it is";

  // With new ids the same kinds of request need a cell of their own, so they are refused.
  EXPECT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e2")).body, exhausted);
  EXPECT_EQ(server_.Post("/v1/learning/policies/decisions", DecisionBody("d2", "promote", "blue")).body, exhausted);
  EXPECT_EQ(server_.Post("/v1/nodes", "{\"text\":\"more\"}").body, exhausted);

  // Quarantining e1 releases cell 0, the only free one now, and the next write must find it
  // although the cursor has long passed it.
  ASSERT_EQ(server_.Post("/v1/learning/episodes/quarantine", R"({"tenant_id":"acme","episode_id":"e1"})").status, 200);
  const HttpReply reused = server_.Post("/v1/nodes", "{\"text\":\"in the freed cell\"}");
  EXPECT_EQ(reused.status, 201) << reused.body;
  EXPECT_EQ(CellOf(reused), CellText(0));
}

// Other clients writing during an evaluation are none of its business: it
// reads through a const reference and answers 200 however the store grows.
TEST_F(ExtractionRoutesTest, EvaluationBesideConcurrentWriters) {
  // The bulk limit is set above the 40 nodes that each request below asks for.
  Start({"--max-bulk-nodes", "100"});
  for (const char* id : {"e1", "e2", "e3"}) ASSERT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody(id)).status, 201);
  // Starts at the number of threads, and each thread lowers it once after its last request. Above
  // zero therefore means that some writer has not finished.
  std::atomic<int> writers_left{4};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop variable changes while the threads run; the counters
    // are shared by reference. Each thread sends 25 requests of 40 nodes, 4000 nodes in all, and
    // counts failures for the main thread to check after the join.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const HttpReply r = server_.Post("/v1/nodes/bulk", "{\"count\":40,\"prefix\":\"w" + std::to_string(w) + "\"}");
        if (r.status != 201) failed_writes.fetch_add(1);
      }
      writers_left.fetch_sub(1);
    });
  }
  const std::string body = R"({"tenant_id":"acme","baseline":{"version":"blue"}})";
  int evaluations = 0;
  int overlapping = 0;
  std::vector<std::string> wrong;
  // Runs at least 5 evaluations even if the writers finish early, goes on while they are busy, and
  // stops at 200 so that slow writers cannot stretch the loop without end.
  while (evaluations < 200 && (evaluations < 5 || writers_left.load() > 0)) {
    const bool during = writers_left.load() > 0;
    const HttpReply reply = server_.Post("/v1/learning/policies/evaluate", body);
    ++evaluations;
    // An evaluation counts as overlapping only if writers were left both before and after it. One
    // that merely began beside them is not counted.
    if (during && writers_left.load() > 0) ++overlapping;
    // Failures are collected and checked after the join. Leaving the test early with joinable
    // threads would end the whole process through std::terminate.
    if (reply.status != 200) wrong.push_back(std::to_string(reply.status) + " " + reply.body);
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_GT(overlapping, 0) << "no evaluation ran while the writers did";
  EXPECT_THAT(wrong, ::testing::IsEmpty());
}

TEST_F(ExtractionRoutesTest, LearningEndToEnd) {
  // The steps share one server and build on each other: quarantine needs the episodes stored
  // first, and the current policy is asked for before and after the promotion, so their order
  // matters.
  Start();
  // Episodes: insert, replay, a conflicting replay, a bad body.
  const HttpReply first = server_.Post("/v1/learning/episodes", EpisodeBody("e1"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_THAT(first.body, StartsWith("{\"node_id\":0,\"idempotent_replay\":false,\"training_eligible\":true,"
                                     "\"safety_negative\":false,\"utility\":"));
  EXPECT_THAT(first.body, HasSubstr(",\"utility_class\":\""));
  // MatchesRegex must match the entire body, so this also rules out additional fields. The utility
  // and its class are checked for form only.
  EXPECT_THAT(first.body, ::testing::MatchesRegex("\\{\"node_id\":0,\"idempotent_replay\":false,"
                                                  "\"training_eligible\":true,\"safety_negative\":false,"
                                                  "\"utility\":[-0-9.e+]+,\"utility_class\":\"[a-z_]+\"\\}"));
  const HttpReply replay = server_.Post("/v1/learning/episodes", EpisodeBody("e1"));
  EXPECT_EQ(replay.status, 200);
  EXPECT_THAT(replay.body, StartsWith("{\"node_id\":0,\"idempotent_replay\":true,"));
  EXPECT_EQ(Counter(server_, "node_inserts"), 1u);
  EXPECT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e1", ",\"latency_ms\":5")).status, 409);
  // The refused body uses the id e2, and the valid one below is stored under it with 201, so the
  // refusal left no record behind. That second body sets the legal hold which the quarantine step
  // needs.
  const HttpReply bad = server_.Post("/v1/learning/episodes", EpisodeBody("e2", ",\"colour\":1"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":\"invalid_learning_episode\",\"detail\":\"request contains unsupported field 'colour'\"}");
  ASSERT_EQ(server_.Post("/v1/learning/episodes", EpisodeBody("e2", ",\"legal_hold\":true")).status, 201);

  // Quarantine.
  struct Quarantine {
    std::string body;
    int status;
    std::string answer;
  };
  // The two malformed requests come before the valid one, so e1 is still there to be quarantined
  // when the last case runs.
  const std::vector<Quarantine> quarantines = {
      {R"({"tenant_id":"acme","episode_id":"e1","why":"x"})", 400,
       "{\"error\":\"invalid_quarantine_request\",\"detail\":\"request contains unsupported field 'why'\"}"},
      {R"({"tenant_id":"acme"})", 400,
       "{\"error\":\"invalid_quarantine_request\",\"detail\":\"episode_id is required\"}"},
      {R"({"tenant_id":"acme","episode_id":"e1"})", 200, "{\"quarantined\":true,\"episode_id\":\"e1\"}"},
  };
  for (const Quarantine& q : quarantines) {
    const HttpReply reply = server_.Post("/v1/learning/episodes/quarantine", q.body);
    EXPECT_EQ(reply.status, q.status) << q.body;
    EXPECT_EQ(reply.body, q.answer);
  }
  const HttpReply held = server_.Post("/v1/learning/episodes/quarantine", R"({"tenant_id":"acme","episode_id":"e2"})");
  EXPECT_NE(held.status, 200) << "an episode under legal hold stays";
  EXPECT_THAT(held.body, StartsWith("{\"error\":\"quarantine_failed\",\"detail\":"));

  // Policy decisions and the current policy; the approver is taken as given.
  EXPECT_EQ(server_.Get("/v1/learning/policies/current?tenant_id=acme").status, 404);
  // As the first promotion of this tenant, it reports an empty previous version.
  const HttpReply promoted = server_.Post("/v1/learning/policies/decisions", DecisionBody("p1", "promote", "blue"));
  ASSERT_EQ(promoted.status, 201) << promoted.body;
  EXPECT_THAT(promoted.body, HasSubstr("\"event_id\":\"p1\",\"action\":\"promote\",\"policy\":{\"version\":\"blue\","));
  EXPECT_THAT(promoted.body, HasSubstr("\"previous_policy_version\":\"\",\"approver_id\":\"ann\","
                                       "\"evaluation_reference\":\"eval-7\",\"reason\":\"better\","
                                       "\"idempotent_replay\":false}"));
  const HttpReply again = server_.Post("/v1/learning/policies/decisions", DecisionBody("p1", "promote", "blue"));
  EXPECT_EQ(again.status, 200);
  EXPECT_THAT(again.body, HasSubstr("\"idempotent_replay\":true}"));
  // The version red has not been promoted before. The exact status is left open, except that it
  // must be an error and not the 409 of an idempotency conflict.
  const HttpReply rollback = server_.Post("/v1/learning/policies/decisions", DecisionBody("r1", "rollback", "red"));
  EXPECT_NE(rollback.status, 409) << rollback.body;
  EXPECT_GE(rollback.status, 400);
  EXPECT_THAT(rollback.body, StartsWith("{\"error\":\"policy_decision_failed\",\"detail\":"));
  // The body is complete apart from approved being false, so the missing approval is what causes
  // the refusal.
  const HttpReply unapproved = server_.Post(
      "/v1/learning/policies/decisions",
      R"({"tenant_id":"acme","event_id":"u","action":"promote","policy":{"version":"v"},"approved":false,)"
      R"("approver_id":"a","evaluation_reference":"r","reason":"x"})");
  EXPECT_EQ(unapproved.status, 400) << unapproved.body;
  const HttpReply current = server_.Get("/v1/learning/policies/current?tenant_id=acme");
  EXPECT_EQ(current.status, 200);
  // The bodies are equal to the last character, including idempotent_replay false, although a
  // replay, a failed rollback and an unapproved promotion came in between. None of them changed
  // the current policy.
  EXPECT_EQ(current.body, promoted.body);

  const std::string missing = "{\"error\":\"tenant_id query parameter is required\"}";
  EXPECT_EQ(server_.Get("/v1/learning/policies/current").body, missing);
  EXPECT_EQ(server_.Get("/v1/learning/policies/current?tenant_id=").status, 400);
  // An id of 257 characters gets the same answer as a missing one, not a message about its length.
  EXPECT_EQ(server_.Get("/v1/learning/policies/current?tenant_id=" + std::string(257, 'x')).body, missing);

  // Evaluation reads only.
  const std::string before = server_.Get("/v1/ready").body;
  const HttpReply evaluated =
      server_.Post("/v1/learning/policies/evaluate", R"({"tenant_id":"acme","baseline":{"version":"blue"}})");
  EXPECT_EQ(evaluated.status, 200) << evaluated.body;
  EXPECT_THAT(evaluated.body, StartsWith("{\"baseline\":{\"version\":\"blue\","));
  EXPECT_THAT(evaluated.body, HasSubstr("\"durable_writes\":false}"));
  // This baseline can be parsed but zero hops is not a valid policy. The 400 therefore still
  // carries an evaluation report starting with the baseline, while the request without a baseline
  // below gets the plain error and detail form.
  const HttpReply invalid = server_.Post("/v1/learning/policies/evaluate",
                                         R"({"tenant_id":"acme","baseline":{"version":"blue","max_hops":0}})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_THAT(invalid.body, HasSubstr("\"INVALID_BASELINE_POLICY\""));
  EXPECT_THAT(invalid.body, StartsWith("{\"baseline\":"));
  const HttpReply unparsable = server_.Post("/v1/learning/policies/evaluate", R"({"tenant_id":"acme"})");
  EXPECT_EQ(unparsable.body, "{\"error\":\"invalid_policy_evaluation\",\"detail\":\"baseline is required\"}");
  EXPECT_EQ(server_.Get("/v1/ready").body, before);
}

}  // namespace
}  // namespace velora
