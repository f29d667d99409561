// The reasoning routes of the real server over loopback HTTP: refusals, the
// clamps of the lenient bodies, answers equal to the engines' own results
// on hand-made graphs, the tenant's active policy, and that no route writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "learning/learning.h"
#include "reasoning/dialectic.h"
#include "runtime/model_world.h"
#include "runtime/tamsel.h"
#include "runtime/tamsel_runtime.h"
#include "server/reasoning_json.h"
#include "server/text_embedding.h"
#include "storage/db.h"
#include "tests/server_instance.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

// Runs each request against a real server and compares the answer with a literal, with the
// engines' own output, or with the answer to an equivalent request. A test that needs data opens
// the store, writes nodes, edges and policies, and computes its expected text while db_ is still
// open. StartServer then closes db_ and starts the server on the same directory, so from there on
// the test works over HTTP only. Where writes matter, StoreState is taken before the first request
// and again after the last.
constexpr uint32_t kDimension = test_support::kServerDimension;
// The two masks share no bit. Requests that send "signature":1 pass exactly this one, which only
// the symptom node carries.
constexpr uint64_t kQueryBit = 0b01;
constexpr uint64_t kOtherBit = 0b10;
const char kQuery[] = "why did checkout fail";

// The database the server will open, built and closed before it starts.
class ReasoningRoutesTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The same goes for the
  // other helpers that use ASSERT.
  void OpenStore() {
    DBOptions options;
    options.dimension = kDimension;
    options.sync_wal = false;
    const Status s = db_.open(dir_ / "db", options);
    ASSERT_TRUE(s.ok()) << s.message;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // write the test is marked as failed but goes on with the returned id, which starts at 0.
  uint32_t Node(const std::string& content, std::vector<float> vector, uint64_t signature, bool is_root) {
    NodeInput input;
    input.content = content;
    input.vector = std::move(vector);
    input.signature = signature;
    input.is_root = is_root;
    uint32_t id = 0;
    const Status s = db_.put_node(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // The edge runs from cause to effect. The role defaults to causal, but the helper also writes
  // the contradicting edge of the incident graph.
  uint32_t Cause(uint32_t from, uint32_t to, double confidence, EdgeRole role = EdgeRole::causal) {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.role = role;
    input.confidence = confidence;
    // The source is named after the starting node, so edges that leave the same node share one
    // source. Both edges from the deploy node get the same doc id.
    input.metadata["source_id"] = "doc-" + std::to_string(from);
    uint32_t id = 0;
    const Status s = db_.put_edge(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // Two competing causes of one symptom the query finds, one contradicted.
  void BuildIncidentGraph() {
    // The symptom is given the embedding of the query text itself, so its vector equals the one
    // the engines and routes search with. The other three nodes share the embedding of an
    // unrelated text.
    const std::vector<float> query = server::embed_text(kQuery, kDimension);
    const std::vector<float> other = server::embed_text("unrelated background", kDimension);
    const uint32_t symptom = Node("checkout failed", query, kQueryBit, false);
    // Not a root: it is the middle step between the deploy and the symptom, whereas deploy and
    // disk are marked as roots.
    const uint32_t pool = Node("connection pool exhausted", other, kOtherBit, false);
    const uint32_t deploy = Node("deploy 42 raised traffic", other, kOtherBit, true);
    const uint32_t disk = Node("disk full on db host", other, kOtherBit, true);
    // One chain runs deploy to pool (0.8) to symptom (0.9), and the rival is disk to symptom
    // (0.6). The last edge lets deploy contradict disk with 0.7.
    Cause(pool, symptom, 0.9);
    Cause(deploy, pool, 0.8);
    Cause(disk, symptom, 0.6);
    Cause(deploy, disk, 0.7, EdgeRole::contradicts);
  }
  // Writes an approved decision through the learning engine, so it needs db_ open and must come
  // before StartServer. Candidates are fixed at 3 and opposition rounds at 0. Limits not set here
  // keep the defaults of the policy struct.
  void RecordPolicy(const std::string& tenant, const std::string& version, uint32_t max_hops,
                    double minimum_confidence) {
    PolicyDecisionInput in;
    in.tenant_id = tenant;
    // Built from the version, so each policy a test records under a new version gets its own event
    // id.
    in.event_id = "promote-" + version;
    in.policy.version = version;
    in.policy.max_hops = max_hops;
    in.policy.semantic_candidates = 3;
    in.policy.max_opposition_rounds = 0;
    in.policy.minimum_confidence = minimum_confidence;
    in.approved = true;
    in.approver_id = "lead";
    in.evaluation_reference = "eval-1";
    in.reason = "better utility";
    in.vector = server::embed_text(in.reason, kDimension);
    PolicyDecisionResult result;
    const Status s = OutcomeLearningEngine(db_).record_policy_decision(in, &result);
    ASSERT_TRUE(s.ok()) << s.message;
  }
  void StartServer() {
    // Tests on an empty database never open db_, so there is nothing to close. Otherwise the close
    // has to succeed first, because the server opens the same directory.
    if (db_.is_open()) {
      ASSERT_TRUE(db_.close().ok());
    }
    ASSERT_TRUE(server_.Start(dir_));
  }
  // What the store looks like from outside: the ready count, the inspect
  // report and the size of every file of the database directory.
  std::string StoreState() const {
    // Both requests need a running server, so call this only after StartServer.
    std::string state = server_.Get("/v1/ready").body + server_.Get("/v1/admin/inspect").body;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "db")) {
      if (entry.is_regular_file()) {
        // Records name and size, not contents, so a new file or bytes appended to a log change the
        // string.
        state += " " + entry.path().filename().string() + "=" + std::to_string(entry.file_size());
      }
    }
    return state;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // database and the server that use it.
  TempDir dir_;
  VeloraDB db_;
  ServerInstance server_;
};

TEST_F(ReasoningRoutesTest, LenientRoutesRefuseMissingQueryLongQueryAndBadMode) {
  StartServer();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string kRequired = "{\"error\":\"query is required\"}";
  const std::string kMode = "{\"error\":\"mode must be empirical, balanced, or theoretical\"}";
  // The text key does not stand in for query. The long query is 1048576 + 1 bytes, one over the
  // limit, and Balanced fails because mode names are matched with their case.
  const std::vector<Case> cases = {
      {"{}", 400, kRequired},
      {"{\"query\":\"\"}", 400, kRequired},
      {"{\"text\":\"why\"}", 400, kRequired},
      {"{\"query\":\"" + std::string(1048577, 'q') + "\"}", 400,
       "{\"error\":\"query_too_large\",\"max_bytes\":1048576}"},
      {"{\"query\":\"why\",\"mode\":\"Balanced\"}", 400, kMode},
      {"{\"query\":\"why\",\"mode\":\"causal\"}", 400, kMode},
  };
  for (const char* route : {"/v1/reason/dialectic", "/v1/reason/runtime"}) {
    for (const Case& c : cases) {
      const HttpReply reply = server_.Post(route, c.body);
      // Only the first 60 characters go into the failure message, since one of the bodies is over
      // a megabyte long.
      EXPECT_EQ(reply.status, c.status) << route << " " << c.body.substr(0, 60);
      EXPECT_EQ(reply.body, c.answer) << route << " " << c.body.substr(0, 60);
    }
    // An empty mode is accepted like an absent one, while an unknown name is refused above.
    for (const char* ok : {"{\"query\":\"why\"}", "{\"query\":\"why\",\"mode\":\"\"}",
                           "{\"query\":\"why\",\"mode\":\"empirical\"}"}) {
      EXPECT_EQ(server_.Post(route, ok).status, 200) << route << " " << ok;
    }
  }
}

TEST_F(ReasoningRoutesTest, TamselRefusalsAndMissingPolicy) {
  StartServer();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Unlike the lenient routes, this one refuses an unknown field and a value of the wrong type
  // instead of falling back to a default. The last row is well formed but finds no policy in the
  // empty database, hence 404 and not 400.
  const std::vector<Case> cases = {
      {"{\"query\":\"q\",\"max_selected_paths\":4}", 400,
       "{\"error\":\"invalid_tamsel_request\",\"detail\":\"request contains unsupported field "
       "'max_selected_paths'\"}"},
      {"{\"query\":\"q\",\"tenant_id\":\"a\\\"b\",\"use_active_policy\":\"yes\"}", 400,
       "{\"error\":\"invalid_tamsel_request\",\"detail\":\"use_active_policy must be a boolean\"}"},
      {"{\"query\":\"q\",\"use_active_policy\":true}", 400,
       "{\"error\":\"invalid_tamsel_request\",\"detail\":\"tenant_id is required when use_active_policy is "
       "true\"}"},
      {"{\"query\":\"q\",\"use_active_policy\":true,\"tenant_id\":\"acme\"}", 404,
       "{\"error\":\"active_policy_not_found\"}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post("/v1/reason/tamsel", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
}

TEST_F(ReasoningRoutesTest, EmptyDatabaseAnswersAbstainWithoutWriting) {
  StartServer();
  const std::string before = StoreState();
  const HttpReply dialectic = server_.Post("/v1/reason/dialectic", "{\"query\":\"anything\"}");
  ASSERT_EQ(dialectic.status, 200);
  EXPECT_NE(dialectic.body.find("\"roots\":[]"), std::string::npos) << dialectic.body;
  EXPECT_NE(dialectic.body.find("\"epistemic_status\":\"abstain\""), std::string::npos) << dialectic.body;
  // The closing brace is part of the search text because durable_writes is the last member of the
  // dialectic body.
  EXPECT_NE(dialectic.body.find("\"durable_writes\":false}"), std::string::npos) << dialectic.body;
  const HttpReply runtime = server_.Post("/v1/reason/runtime", "{\"query\":\"anything\"}");
  ASSERT_EQ(runtime.status, 200);
  // Any status name is accepted here. What is pinned is that status comes first and that the
  // primary node is 0.
  EXPECT_EQ(runtime.body.rfind("{\"status\":\"", 0), 0u) << runtime.body;
  EXPECT_NE(runtime.body.find("\"primary_node\":0,"), std::string::npos) << runtime.body;
  const HttpReply tamsel = server_.Post("/v1/reason/tamsel", "{\"query\":\"anything\"}");
  ASSERT_EQ(tamsel.status, 200);
  EXPECT_NE(tamsel.body.find("\"active_policy\":null"), std::string::npos) << tamsel.body;
  EXPECT_NE(tamsel.body.find("\"proposals\":[]"), std::string::npos) << tamsel.body;
  // One comparison covers all three routes, since the first state was taken before any of them
  // ran.
  EXPECT_EQ(StoreState(), before);
}

// The answers are the writers applied to the engines' own runs over the same
// committed database, and no route changes the store.
TEST_F(ReasoningRoutesTest, HandMadeGraphAnswersEqualTheEnginesRuns) {
  OpenStore();
  BuildIncidentGraph();
  const std::vector<float> query = server::embed_text(kQuery, kDimension);
  // These are the values the route should arrive at after clamping, not the ones the request
  // sends: the body below asks for 99 rounds and must match a run with 2.
  DialecticOptions dialectic_options;
  dialectic_options.max_hops = 4;
  dialectic_options.max_opposition_rounds = 2;
  dialectic_options.minimum_confidence = 0.3;
  dialectic_options.mode = QueryMode::empirical;
  const std::string dialectic_expected =
      server::dialectic_json(DialecticEngine(db_).reason(query, kQueryBit, dialectic_options, kLatestSnapshot));
  // Holds the clamped values again, 1 for a requested 7 and 3 for a requested 10. The opposition
  // rounds keep their default, because the request's 0 must have no effect.
  RuntimeOptions runtime_options;
  runtime_options.dialectic.max_hops = 4;
  runtime_options.dialectic.minimum_confidence = 1;
  runtime_options.max_recursive_cycles = 3;
  ModelWorld world;
  const std::string runtime_expected = server::tamsel_runtime_json(
      CompleteTamselRuntime(db_, &world).reason(query, kQueryBit, runtime_options, kLatestSnapshot));
  DialecticOptions tamsel_options;
  tamsel_options.max_paths = 5;
  const HypothesisSet set = TamselEngine(db_).propose(query, kQueryBit, tamsel_options, 2, kLatestSnapshot);
  // Without a proposal the tamsel comparison would only match two nearly empty answers and prove
  // little.
  ASSERT_FALSE(set.proposals.empty());
  const std::string tamsel_expected = server::tamsel_json(set, nullptr);
  StartServer();
  const std::string before = StoreState();

  // The members every request shares, without braces, so each one can add its own limits.
  // Signature 1 is kQueryBit, as in the engine runs.
  const std::string q = std::string("\"query\":\"") + kQuery + "\",\"signature\":1";
  // Out-of-range limits are clamped: 99 opposition rounds run 2.
  HttpReply reply = server_.Post("/v1/reason/dialectic", "{" + q +
                                     ",\"mode\":\"empirical\",\"max_hops\":4,\"max_opposition_rounds\":99,"
                                     "\"minimum_confidence\":0.3}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, dialectic_expected);
  // minimum_confidence 7 runs with 1, cycles 10 with 3; the runtime ignores
  // max_opposition_rounds.
  reply = server_.Post("/v1/reason/runtime", "{" + q +
                                                 ",\"max_hops\":4,\"minimum_confidence\":7,"
                                                 "\"max_recursive_cycles\":10,\"max_opposition_rounds\":0}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, runtime_expected);
  // Neither limit is out of range here, and the expected run was given the same 2 hypotheses and 5
  // paths.
  reply = server_.Post("/v1/reason/tamsel", "{" + q + ",\"max_hypotheses\":2,\"max_paths\":5}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, tamsel_expected);
  EXPECT_EQ(StoreState(), before);
}

TEST_F(ReasoningRoutesTest, LenientSignatureAndClampsMatchTheirDefaults) {
  OpenStore();
  BuildIncidentGraph();
  StartServer();
  struct Case {
    std::string plain;     // body members of the reference request
    std::string variant;   // the same run asked for differently
  };
  // A value of the wrong form counts as absent and is not repaired: 2.9 hops answers like 6, not
  // 2, and "1x" like signature 0, not 1. A number out of range moves to the nearest limit instead,
  // so 0 candidates becomes 1, 500 becomes 64 and a confidence of -2 becomes 0.
  const std::vector<Case> cases = {
      {"\"signature\":0", "\"signature\":\"one\""},
      {"\"signature\":0", "\"signature\":1e3"},
      {"\"signature\":0", "\"signature\":[7]"},
      {"\"max_hops\":6", "\"max_hops\":2.9"},
      {"\"max_hops\":6", "\"max_hops\":{\"n\":2}"},
      {"\"signature\":0", "\"signature\":\"1x\""},
      {"\"semantic_candidates\":1", "\"semantic_candidates\":0"},
      {"\"semantic_candidates\":64", "\"semantic_candidates\":500"},
      {"\"max_visited_states\":200000", "\"max_visited_states\":999999"},
      {"\"minimum_confidence\":0", "\"minimum_confidence\":-2"},
      {"\"minimum_confidence\":0.45", "\"minimum_confidence\":\"nan\""},
      {"\"max_hops\":6", "\"max_hops\":\"many\""},
  };
  // Carries no signature, unlike the prefix in the test above, because some rows supply their own
  // and a second one would repeat the key.
  const std::string q = std::string("\"query\":\"") + kQuery + "\",";
  for (const char* route : {"/v1/reason/dialectic", "/v1/reason/runtime"}) {
    for (const Case& c : cases) {
      const HttpReply plain = server_.Post(route, "{" + q + c.plain + "}");
      const HttpReply variant = server_.Post(route, "{" + q + c.variant + "}");
      // Checked before the bodies are compared, since two identical error answers would otherwise
      // count as a match.
      ASSERT_EQ(plain.status, 200);
      EXPECT_EQ(variant.status, 200);
      EXPECT_EQ(variant.body, plain.body) << route << " " << c.variant;
    }
  }
}

TEST_F(ReasoningRoutesTest, ActivePolicyReplacesLimitsButKeepsModeAndAsOf) {
  OpenStore();
  BuildIncidentGraph();
  // The order matters: the second decision for acme replaces the first as its active policy. The
  // other tenant's limits are far from both, so taking the wrong tenant's policy would show.
  RecordPolicy("acme", "p1", 9, 0.4);
  RecordPolicy("acme", "p2", 2, 0.1);  // the active one
  RecordPolicy("other", "o1", 16, 0.9);
  std::optional<PolicyState> active = OutcomeLearningEngine(db_).current_policy("acme");
  // Ends the test before the optional is dereferenced, here and when the expected body is built.
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->policy.version, "p2");
  const std::vector<float> query = server::embed_text(kQuery, kDimension);
  // A mix of two sources: mode and as_of come from the request, the four limits from p2. Limits
  // that p2 leaves at their defaults are left at the defaults here as well.
  DialecticOptions governed;
  governed.mode = QueryMode::theoretical;
  governed.as_of = "2030-01-01T00:00:00Z";
  governed.semantic_candidates = 3;
  governed.max_hops = 2;
  governed.max_opposition_rounds = 0;
  governed.minimum_confidence = 0.1;
  // Computed while db_ is open. The 8 is the number of hypotheses the route must use when the
  // request gives none, and &*active turns the optional into the plain pointer the writer takes.
  const std::string expected =
      server::tamsel_json(TamselEngine(db_).propose(query, kQueryBit, governed, 8, kLatestSnapshot), &*active);
  StartServer();
  const std::string before = StoreState();
  // Asks for 16 hops, 64 candidates and confidence 0.9 where p2 has 2, 3 and 0.1, so the bodies
  // can match only if the policy overrides the request.
  const HttpReply reply = server_.Post(
      "/v1/reason/tamsel", std::string("{\"query\":\"") + kQuery +
                               "\",\"signature\":1,\"tenant_id\":\"acme\",\"use_active_policy\":true,"
                               "\"mode\":\"theoretical\",\"as_of\":\"2030-01-01T00:00:00Z\",\"max_hops\":16,"
                               "\"semantic_candidates\":64,\"minimum_confidence\":0.9}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected);
  EXPECT_NE(reply.body.find("\"active_policy\":{\"version\":\"p2\",\"semantic_candidates\":3,\"max_hops\":2,"),
            std::string::npos)
      << reply.body;
  // Without asking for it the policy is neither used nor printed.
  const HttpReply plain = server_.Post(
      "/v1/reason/tamsel", std::string("{\"query\":\"") + kQuery + "\",\"tenant_id\":\"acme\"}");
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("\"active_policy\":null"), std::string::npos) << plain.body;
  // The store now holds policies for two tenants, and a third one still gets 404 instead of
  // someone else's policy or the defaults.
  EXPECT_EQ(server_.Post("/v1/reason/tamsel",
                         "{\"query\":\"q\",\"tenant_id\":\"nobody\",\"use_active_policy\":true}")
                .status,
            404);
  EXPECT_EQ(StoreState(), before);
}

}  // namespace
}  // namespace velora
