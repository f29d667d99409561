// Lattice, hybrid, bundle and temporal search routes of the real server over
// loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// Each test starts a server on its own directory, fills it through the write routes or directly
// through the engine, and compares the search answers with literal JSON text. Member order, number
// format and defaults are therefore all part of what is checked. Node ids follow insertion order
// from 0, so the order of writes in a test decides the ids it expects. Two tests end by reading
// /v1/metrics, whose counters include refused requests, so adding or removing a request changes
// the expected total. Vectors written through the engine must have the dimension below, which is
// the server's.
constexpr uint32_t kDimension = test_support::kServerDimension;

// Moves on by one character after each hit, so overlapping matches would count too. The fragments
// searched for here cannot overlap themselves, so the result is the number of times a member
// occurs.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SearchRoutesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper returns from the helper only; the test body goes on after the
  // call.
  void Start(std::vector<std::string> extra = {}) { ASSERT_TRUE(server_.Start(dir_, extra)); }
  // The text goes into the JSON body unescaped, so it must hold no quote, backslash or control
  // character. The status is checked because a node that was not stored would shift the ids after
  // it.
  void PostNode(const std::string& text) {
    ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"" + text + "\"}").status, 201);
  }
  // Declared before server_ and so destroyed after it: the directory outlives the server object
  // that uses it.
  TempDir dir_;
  ServerInstance server_;
};

TEST_F(SearchRoutesTest, LatticeNeighboursWithHopClamps) {
  // Cells are neighbours on the physical lattice.
  Start({"--physical-lattice-primary", "--physical-lattice-radius", "8"});
  // Node 0 takes the centre cell, 1 to 6 the ring around it and 7 the first cell of the second
  // ring. One hop from node 0 thus reaches 1 to 6, and node 7 takes two.
  for (int i = 0; i < 8; ++i) PostNode("cell " + std::to_string(i));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Without parameters the search starts at node 0 with 2 hops. A hops value of 0 is raised to 1
  // and 99 is lowered to 16, and the answer reports the value used, not the one sent. The start
  // node is never among its own neighbours.
  const std::vector<Case> cases = {
      {"/v1/search/lattice?node_id=0&hops=1", 200, "{\"neighbors\":[1,2,3,4,5,6],\"hops\":1}"},
      {"/v1/search/lattice", 200, "{\"neighbors\":[1,2,3,4,5,6,7],\"hops\":2}"},
      {"/v1/search/lattice?hops=0", 200, "{\"neighbors\":[1,2,3,4,5,6],\"hops\":1}"},
      {"/v1/search/lattice?node_id=7&hops=99", 200, "{\"neighbors\":[0,1,2,3,4,5,6],\"hops\":16}"},
      {"/v1/search/lattice?node_id=999", 404, "{\"error\":\"not found\"}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // One for each case above; the 404 for node 999 counts as well.
  EXPECT_THAT(server_.Get("/v1/metrics").body, HasSubstr("\"lattice_searches\":5"));
}

TEST_F(SearchRoutesTest, HybridSearchOrderAndTopK) {
  Start({"--max-bulk-nodes", "2000"});
  // The fillers take ids 0 to 1099, so the sentence posted next is id 1100. The 1101 nodes also
  // outnumber the top_k ceiling of 1000, without which the clamp could not be seen in the hit
  // count.
  ASSERT_EQ(server_.Post("/v1/nodes/bulk", "{\"count\":1100,\"prefix\":\"filler\"}").status, 201);
  PostNode("the checkout service times out");
  const HttpReply best = server_.Post("/v1/search/hybrid", "{\"query\":\"the checkout service times out\",\"top_k\":2}");
  ASSERT_EQ(best.status, 200);
  EXPECT_THAT(best.body, StartsWith("{\"results\":[{\"id\":1100,\"score\":1,\"content\":\"the checkout service times out\"},"
                                    "{\"id\":"));
  EXPECT_EQ(CountOf(best.body, "{\"id\":"), 2u);
  // The pattern has to match the whole body. Which filler comes second and with what score is left
  // open, but there must be exactly one after the exact match.
  EXPECT_THAT(best.body, ::testing::MatchesRegex("\\{\"results\":\\[\\{\"id\":1100,\"score\":1,\"content\":\"the checkout "
                                                 "service times out\"\\},\\{\"id\":[0-9]+,\"score\":[-0-9.e+]+,"
                                                 "\"content\":\"filler [0-9]+\"\\}\\]\\}"));
  struct Case {
    std::string top_k;  // raw JSON text of the member; empty: absent
    size_t hits;
  };
  // An absent or unreadable top_k, including one with too many digits for an integer, falls back
  // to 5. Readable values are clamped to 1 to 1000, and a number inside a string is still read,
  // even after a leading space.
  const std::vector<Case> cases = {
      {"", 5}, {"0", 1}, {"3", 3}, {"5000", 1000}, {"\"abc\"", 5}, {"123456789012345678901", 5}, {"\" 7\"", 7},
  };
  for (const Case& c : cases) {
    const std::string body =
        "{\"query\":\"filler 12\"" + (c.top_k.empty() ? std::string() : ",\"top_k\":" + c.top_k) + "}";
    const HttpReply reply = server_.Post("/v1/search/hybrid", body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(CountOf(reply.body, "{\"id\":"), c.hits) << body;
    EXPECT_EQ(CountOf(reply.body, "\"content\":"), c.hits) << body;
  }
  const HttpReply missing = server_.Post("/v1/search/hybrid", "{\"top_k\":3}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"query is required\"}");
  // One search for the sentence, seven from the cases and the one refused for its missing query: 1
  // + 7 + 1 = 9.
  EXPECT_THAT(server_.Get("/v1/metrics").body, HasSubstr("\"vector_searches\":9"));
}

TEST_F(SearchRoutesTest, BundleRetrievalOverHttp) {
  Start();
  for (int i = 0; i < 3; ++i) PostNode("b" + std::to_string(i));
  // The edges form the chain 0 to 1 to 2. No role or origin is sent, so "causal" and "observed" in
  // the answers are the defaults.
  ASSERT_EQ(server_.Post("/v1/edges", "{\"from\":0,\"to\":1,\"confidence\":0.9}").status, 201);
  ASSERT_EQ(server_.Post("/v1/edges", "{\"from\":1,\"to\":2,\"confidence\":0.8}").status, 201);
  // Ends the path object; each target then closes its own paths array and itself.
  const std::string tail = ",\"temporal_consistent\":true,\"contains_contradiction\":false,\"contains_hypothetical\":false}";
  const std::string target1 =
      "{\"target\":1,\"degeneracy\":1,\"best_confidence\":0.9,\"has_contradiction\":false,\"attached_contradictions\":[],"
      "\"paths\":[{\"nodes\":[0,1],\"edges\":[0],\"roles\":[\"causal\"],\"origins\":[\"observed\"],\"confidence\":0.9" +
      tail + "]}";
  // A path's confidence is the product of its edges: 0.9 * 0.8 = 0.72.
  const std::string target2 =
      "{\"target\":2,\"degeneracy\":1,\"best_confidence\":0.72,\"has_contradiction\":false,\"attached_contradictions\":[],"
      "\"paths\":[{\"nodes\":[0,1,2],\"edges\":[0,1],\"roles\":[\"causal\",\"causal\"],\"origins\":[\"observed\","
      "\"observed\"],\"confidence\":0.72" + tail + "]}";
  const std::string head = "{\"anchor\":0,\"mode\":\"balanced\",\"as_of\":\"\",\"max_hops\":";
  struct Case {
    std::string body;
    std::string answer;
  };
  // "anchor" wins over "anchor_node_id" and "max_hops" over "hops"; with no anchor the search
  // starts at node 0. The hop count defaults to 3 and is clamped to 1 to 8. Node 2 has no outgoing
  // edge and so no targets. An unknown anchor still answers 200, but with a warning and without
  // max_hops.
  const std::vector<Case> cases = {
      {"{\"anchor\":0}", head + "3,\"targets\":[" + target1 + "," + target2 + "]}"},
      {"{\"anchor_node_id\":1,\"anchor\":0,\"hops\":1}", head + "1,\"targets\":[" + target1 + "]}"},
      {"{\"hops\":1,\"max_hops\":2}", head + "2,\"targets\":[" + target1 + "," + target2 + "]}"},
      {"{\"hops\":20}", head + "8,\"targets\":[" + target1 + "," + target2 + "]}"},
      {"{\"max_hops\":0,\"mode\":\"EMPIRICAL\"}",
       "{\"anchor\":0,\"mode\":\"EMPIRICAL\",\"as_of\":\"\",\"max_hops\":1,\"targets\":[" + target1 + "]}"},
      {"{\"anchor_node_id\":2}",
       "{\"anchor\":2,\"mode\":\"balanced\",\"as_of\":\"\",\"max_hops\":3,\"targets\":[]}"},
      {"{\"anchor\":77,\"at\":\"2020-01-01T00:00:00Z\"}",
       "{\"anchor\":77,\"mode\":\"balanced\",\"as_of\":\"2020-01-01T00:00:00Z\",\"targets\":[],"
       "\"warnings\":[\"anchor_not_found_or_not_temporally_valid\"]}"},
  };
  for (const Case& c : cases) {
    // Both routes must give the same bytes for the same request.
    for (const char* target : {"/v1/retrieve/bundle", "/v1/retrieve/explain"}) {
      const HttpReply reply = server_.Post(target, c.body);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, c.answer) << target << " " << c.body;
    }
  }
}

// Temporal retrieval over a database prepared with the engine: a run of 30
// deleted ids lies between the early nodes and the last one.
TEST_F(SearchRoutesTest, TemporalRetrievalPagesOverEveryLiveNode) {
  {
    // The enclosing block destroys the engine object before Start below runs the server on the
    // same data.
    VeloraDB db;
    DBOptions options;
    options.dimension = kDimension;
    ASSERT_TRUE(db.open(dir_ / "db", options).ok());
    // These become ids 0 to 5. "blank" has the key with an empty value, "expired" ends before
    // 2020, and "backwards" starts after it ends, so it is valid at no time.
    const std::vector<std::pair<std::string, Metadata>> nodes = {
        {"db 0", {{"service", "db"}}},
        {"db 1", {{"service", "db"}}},
        {"db 2", {{"service", "db"}}},
        {"blank", {{"service", ""}}},
        {"expired", {{"service", "web"}, {"valid_until", "2019-12-31T23:59:59Z"}}},
        {"backwards", {{"valid_from", "2021-01-01T00:00:00Z"}, {"valid_until", "2020-01-01T00:00:00Z"}}},
    };
    BatchInput batch;
    for (const auto& [content, metadata] : nodes) {
      NodeInput node;
      node.content = content;
      node.vector = std::vector<float>(kDimension, 0.25f);
      node.metadata = metadata;
      batch.nodes.push_back(node);
    }
    for (int i = 0; i < 30; ++i) {
      NodeInput junk;
      junk.content = "junk";
      junk.vector = std::vector<float>(kDimension, 0.25f);
      batch.nodes.push_back(junk);
    }
    NodeInput late;
    late.content = "db late";
    late.vector = std::vector<float>(kDimension, 0.25f);
    late.metadata = {{"service", "db"}};
    batch.nodes.push_back(late);
    BatchResult result;
    ASSERT_TRUE(db.put_batch(batch, &result).ok());
    BatchInput deletions;
    // Ids 6 to 35 are the junk nodes, which leaves the six early nodes and "db late" with id 36:
    // seven live nodes.
    for (uint32_t id = 6; id < 36; ++id) deletions.deletions.push_back(id);
    ASSERT_TRUE(db.put_batch(deletions, &result).ok());
    ASSERT_EQ(db.node_count(), 7u);
  }
  Start();
  // Collects the ids in answer order. The searched text is six characters long, so the substring
  // starts at the digits, and stoul stops at the comma after them.
  const auto ids = [](const std::string& body) {
    std::vector<uint32_t> out;
    for (size_t at = body.find("{\"id\":"); at != std::string::npos; at = body.find("{\"id\":", at + 1)) {
      out.push_back(static_cast<uint32_t>(std::stoul(body.substr(at + 6))));
    }
    return out;
  };
  struct Case {
    std::string body;
    std::vector<uint32_t> ids;
    std::string ending;
  };
  const std::string db = "\"metadata_key\":\"service\",\"metadata_value\":\"db\"";
  // Offsets count matching nodes, not ids: the second page goes from 2 straight to 36 across the
  // deleted run. next_offset is the offset plus the number returned, so past the end it stays
  // where it was. Without as_of the expired node is listed but the backwards one is not, and an
  // unreadable as_of matches nothing.
  const std::vector<Case> cases = {
      {"{" + db + ",\"limit\":2}", {0, 1}, "\"returned\":2,\"next_offset\":2}"},
      {"{" + db + ",\"limit\":2,\"offset\":2}", {2, 36}, "\"returned\":2,\"next_offset\":4}"},
      {"{" + db + ",\"limit\":2,\"offset\":5}", {}, "\"returned\":0,\"next_offset\":5}"},
      {"{\"as_of\":\"2020-06-01T00:00:00Z\"}", {0, 1, 2, 3, 36}, "\"returned\":5,\"next_offset\":5}"},
      {"{}", {0, 1, 2, 3, 4, 36}, "\"returned\":6,\"next_offset\":6}"},
      {"{\"as_of\":\"yesterday\"}", {}, "\"returned\":0,\"next_offset\":0}"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post("/v1/retrieve/temporal", c.body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(ids(reply.body), c.ids) << c.body;
    EXPECT_THAT(reply.body, ::testing::EndsWith(c.ending)) << c.body;
  }
  // An empty metadata_value is still a filter; if it were ignored, id 0 would come first instead
  // of 3. The limit of 0 is raised to 1.
  EXPECT_EQ(server_.Post("/v1/retrieve/temporal", "{\"metadata_key\":\"service\",\"metadata_value\":\"\",\"limit\":0}").body,
            "{\"as_of\":\"\",\"limit\":1,\"offset\":0,\"results\":[{\"id\":3,\"content\":\"blank\",\"metadata\":"
            "{\"service\":\"\"}}],\"returned\":1,\"next_offset\":1}");
  // "at" is accepted in place of "as_of", and the limit is lowered to 1000.
  EXPECT_THAT(server_.Post("/v1/retrieve/temporal", "{\"at\":\"2020-06-01T00:00:00Z\",\"limit\":5000}").body,
              StartsWith("{\"as_of\":\"2020-06-01T00:00:00Z\",\"limit\":1000,\"offset\":0,\"results\":["));
}

}  // namespace
}  // namespace velora
