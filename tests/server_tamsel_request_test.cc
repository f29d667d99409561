// The strict hypothesis-proposal body: defaults, the exact message of every
// kind of refusal, and the order in which refusals are reported.
#include "server/tamsel_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velora::server {
namespace {

// Only query is sent, so each assertion after it pins the value a client gets by leaving that
// member out. Changing a default in the parser changes the meaning of such bodies and must be
// matched here.
TEST(TamselRequestParse, QueryAloneTakesGovernedDefaults) {
  TamselRequest request;
  std::string error;
  // ASSERT rather than EXPECT: after a refused body the fields below would say nothing about
  // defaults, so the test ends here and prints the parser's message.
  ASSERT_TRUE(parse_tamsel_request("{\"query\":\"why\"}", &request, &error)) << error;
  EXPECT_EQ(request.query, "why");
  EXPECT_EQ(request.tenant_id, "");
  EXPECT_EQ(request.signature, 0u);
  EXPECT_EQ(request.max_hypotheses, 8u);
  // Off by default, which is what lets a body without tenant_id through: with true, an empty
  // tenant_id is refused.
  EXPECT_FALSE(request.use_active_policy);
  const DialecticOptions& o = request.options;
  EXPECT_EQ(o.mode, QueryMode::balanced);
  EXPECT_EQ(o.semantic_candidates, 12u);
  EXPECT_EQ(o.max_hops, 6u);
  EXPECT_EQ(o.max_paths, 32u);
  EXPECT_EQ(o.max_paths_per_root, 8u);
  EXPECT_EQ(o.max_visited_states, 20000u);
  // Checked although a body cannot set it: naming max_selected_paths is refused as an unsupported
  // field, even with this same value 4. The same goes for seed_nodes below.
  EXPECT_EQ(o.max_selected_paths, 4u);
  EXPECT_EQ(o.max_opposition_rounds, 1u);
  // Exact comparison of doubles works here because the default is expected to be the very same
  // literal, not the result of arithmetic.
  EXPECT_EQ(o.minimum_confidence, 0.45);
  EXPECT_EQ(o.reexpansion_threshold, 0.25);
  EXPECT_TRUE(o.seed_nodes.empty());
  EXPECT_EQ(o.as_of, "");
}

// Every value asserted here differs from its default, so a member that is accepted but not copied
// fails the test. Several sit on the last accepted value: 16 hypotheses, 64 candidates, 16 hops,
// 256 paths and 200000 states pass, while one more of each is refused in the next test.
TEST(TamselRequestParse, EveryMemberIsCarriedOver) {
  TamselRequest request;
  std::string error;
  ASSERT_TRUE(parse_tamsel_request(
      "{\"query\":\"q\",\"tenant_id\":\"acme\",\"signature\":18446744073709551615,\"max_hypotheses\":16,"
      "\"use_active_policy\":true,\"mode\":\"theoretical\",\"as_of\":\"2024-01-01T00:00:00Z\","
      "\"semantic_candidates\":64,\"max_hops\":16,\"max_paths\":256,\"max_paths_per_root\":64,"
      "\"max_visited_states\":200000,\"max_opposition_rounds\":0,\"minimum_confidence\":1,"
      "\"reexpansion_threshold\":0}",
      &request, &error))
      << error;
  EXPECT_EQ(request.tenant_id, "acme");
  // The largest unsigned 64-bit number, 2^64 - 1. A parser that went through a double would round
  // it to 2^64, so this shows that the integer is read exactly.
  EXPECT_EQ(request.signature, 18446744073709551615ull);
  EXPECT_EQ(request.max_hypotheses, 16u);
  // Accepted only because the body also carries a tenant_id that is not empty.
  EXPECT_TRUE(request.use_active_policy);
  EXPECT_EQ(request.options.mode, QueryMode::theoretical);
  EXPECT_EQ(request.options.as_of, "2024-01-01T00:00:00Z");
  EXPECT_EQ(request.options.semantic_candidates, 64u);
  EXPECT_EQ(request.options.max_hops, 16u);
  EXPECT_EQ(request.options.max_paths, 256u);
  EXPECT_EQ(request.options.max_paths_per_root, 64u);
  EXPECT_EQ(request.options.max_visited_states, 200000u);
  EXPECT_EQ(request.options.max_opposition_rounds, 0u);
  // The body writes 1 and 0 without a decimal point: a number member takes an integer literal too,
  // while an integer member such as max_hypotheses refuses 2.5.
  EXPECT_EQ(request.options.minimum_confidence, 1.0);
  EXPECT_EQ(request.options.reexpansion_threshold, 0.0);
}

// Bodies with two faults fix the order of checks: unknown members first, then types, then the mode
// word, then max_hypotheses, then the option bounds, and the tenant rule last. So mode "X" with
// max_hypotheses 99 reports the mode, but max_hops "x" with mode "X" reports max_hops, since all
// values are read before any word is judged. Reordering the parser's checks breaks these cases.
TEST(TamselRequestParse, RefusalsCarryExactMessagesAndLeaveTheRequestAlone) {
  // One message for every option out of bounds; it does not name the member at fault.
  const std::string kBounds = "dialectic options exceed governed safety bounds";
  const std::string kMode = "mode must be empirical, balanced, or theoretical";
  const std::string kCount = "max_hypotheses must be between 1 and 16";
  const std::string kTenant = "tenant_id is required when use_active_policy is true";
  struct Case {
    std::string body;
    std::string detail;
  };
  // Byte positions count from 0. In the trailing-data case the object fills bytes 0 to 12 and the
  // space is byte 13, so the x is reported at 14. In the nesting case the first bracket is byte 21
  // and the seventeenth, where reading stops, is byte 37. The integer range is checked before the
  // governed one: 4294967296, one past 32 bits, gets the range message, while 17 gets the count
  // message.
  const std::vector<Case> cases = {
      // Not one object.
      {"[1]", "request body must be a JSON object"},
      {"\"text\"", "request body must be a JSON object"},
      {"", "unexpected end of JSON at byte 0"},
      {"{\"query\":\"q\"} x", "unexpected trailing JSON data at byte 14"},
      // Nesting: too deep for the reader, or a nested value where a scalar belongs.
      {"{\"query\":\"q\",\"as_of\":" + std::string(100, '[') + std::string(100, ']') + "}", "JSON nesting is too deep at byte 37"},
      {"{\"query\":\"q\",\"signature\":{\"value\":1}}", "signature must be an integer"},
      {"{\"query\":\"q\",\"minimum_confidence\":[0.5]}", "minimum_confidence must be a number"},
      // Unknown members, reported before any value is read.
      {"{\"query\":\"q\",\"max_selected_paths\":4}", "request contains unsupported field 'max_selected_paths'"},
      {"{\"seed_nodes\":[1],\"query\":7}", "request contains unsupported field 'seed_nodes'"},
      {"{\"query\":\"q\",\"options\":{\"max_hops\":3}}", "request contains unsupported field 'options'"},
      // Required query.
      {"{}", "query is required"},
      {"{\"query\":\"\"}", "query must not be empty"},
      {"{\"query\":null}", "query must be a string"},
      {"{\"query\":[\"q\"]}", "query must be a string"},
      // Wrong types, in reading order.
      {"{\"query\":\"q\",\"tenant_id\":5}", "tenant_id must be a string"},
      {"{\"query\":\"q\",\"signature\":\"7\"}", "signature must be an integer"},
      {"{\"query\":\"q\",\"signature\":-1}", "signature is outside its supported integer range"},
      {"{\"query\":\"q\",\"max_hypotheses\":2.5}", "max_hypotheses must be an integer"},
      {"{\"query\":\"q\",\"max_hypotheses\":4294967296}", "max_hypotheses is outside its supported integer range"},
      {"{\"query\":\"q\",\"use_active_policy\":\"true\"}", "use_active_policy must be a boolean"},
      {"{\"query\":\"q\",\"use_active_policy\":1}", "use_active_policy must be a boolean"},
      {"{\"query\":\"q\",\"mode\":{\"name\":\"balanced\"}}", "mode must be a string"},
      {"{\"query\":\"q\",\"as_of\":20240101}", "as_of must be a string"},
      {"{\"query\":\"q\",\"max_hops\":true}", "max_hops must be an integer"},
      {"{\"query\":\"q\",\"minimum_confidence\":\"0.5\"}", "minimum_confidence must be a number"},
      {"{\"query\":\"q\",\"reexpansion_threshold\":1e999}", "reexpansion_threshold is outside its supported numeric range"},
      // Length limits.
      {"{\"query\":\"q\",\"tenant_id\":\"" + std::string(257, 't') + "\"}", "tenant_id exceeds 256 bytes"},
      {"{\"query\":\"q\",\"mode\":\"" + std::string(33, 'm') + "\"}", "mode exceeds 32 bytes"},
      {"{\"query\":\"q\",\"as_of\":\"" + std::string(129, '1') + "\"}", "as_of exceeds 128 bytes"},
      {"{\"query\":\"" + std::string(1048577, 'q') + "\"}", "query exceeds 1048576 bytes"},
      // Enumeration words: exact and case-sensitive.
      {"{\"query\":\"q\",\"mode\":\"Balanced\"}", kMode},
      {"{\"query\":\"q\",\"mode\":\"causal\"}", kMode},
      // Counts and governed bounds.
      {"{\"query\":\"q\",\"max_hypotheses\":0}", kCount},
      {"{\"query\":\"q\",\"max_hypotheses\":17}", kCount},
      {"{\"query\":\"q\",\"semantic_candidates\":0}", kBounds},
      {"{\"query\":\"q\",\"semantic_candidates\":65}", kBounds},
      {"{\"query\":\"q\",\"max_hops\":17}", kBounds},
      {"{\"query\":\"q\",\"max_paths\":257}", kBounds},
      {"{\"query\":\"q\",\"max_paths_per_root\":0}", kBounds},
      {"{\"query\":\"q\",\"max_visited_states\":200001}", kBounds},
      {"{\"query\":\"q\",\"max_opposition_rounds\":3}", kBounds},
      {"{\"query\":\"q\",\"minimum_confidence\":1.5}", kBounds},
      {"{\"query\":\"q\",\"reexpansion_threshold\":-0.1}", kBounds},
      // Request-level checks and their order.
      {"{\"query\":\"q\",\"use_active_policy\":true}", kTenant},
      {"{\"query\":\"q\",\"use_active_policy\":true,\"tenant_id\":\"\"}", kTenant},
      {"{\"query\":\"q\",\"mode\":\"X\",\"max_hypotheses\":99}", kMode},
      {"{\"query\":\"q\",\"max_hypotheses\":99,\"max_hops\":99}", kCount},
      {"{\"query\":\"q\",\"max_hops\":99,\"use_active_policy\":true}", kBounds},
      {"{\"query\":\"q\",\"max_hops\":\"x\",\"mode\":\"X\"}", "max_hops must be an integer"},
  };
  for (const Case& c : cases) {
    // Request and error are new for each case, so no message or value left by an earlier body can
    // satisfy a later one.
    TamselRequest request;
    // A marker no body contains. Most bodies carry the query "q", so a parser that filled the
    // request while still checking would overwrite it before refusing.
    request.query = "untouched";
    std::string error;
    // Only the first 80 bytes are printed, because one body is over 1 MiB. An empty body is fine
    // too, as substr(0, 80) then gives an empty string.
    EXPECT_FALSE(parse_tamsel_request(c.body, &request, &error)) << c.body.substr(0, 80);
    EXPECT_EQ(error, c.detail) << c.body.substr(0, 80);
    EXPECT_EQ(request.query, "untouched");
  }
}

// The accepted side of the limits: a query of exactly 1048576 bytes passes where 1048577 is
// refused. An empty mode passes although unknown words do not, and an empty tenant_id passes as
// long as use_active_policy is false.
TEST(TamselRequestParse, BoundaryValuesPass) {
  const std::vector<std::string> bodies = {
      "{\"query\":\"q\",\"max_hypotheses\":1}",
      "{\"query\":\"q\",\"max_hypotheses\":16}",
      "{\"query\":\"q\",\"max_opposition_rounds\":0}",
      "{\"query\":\"q\",\"mode\":\"\"}",
      "{\"query\":\"q\",\"use_active_policy\":false,\"tenant_id\":\"\"}",
      "{\"query\":\"" + std::string(1048576, 'q') + "\"}",
  };
  for (const std::string& body : bodies) {
    TamselRequest request;
    std::string error;
    // EXPECT lets the remaining bodies run after a failure, and the parser's message tells which
    // rule refused this one.
    EXPECT_TRUE(parse_tamsel_request(body, &request, &error)) << body.substr(0, 80) << ": " << error;
  }
}

}  // namespace
}  // namespace velora::server
