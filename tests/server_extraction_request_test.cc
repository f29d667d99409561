// The strict bodies of the extraction and learning routes (input -> exact
// message) and the golden JSON of their writers.

#include "server/extraction_request.h"
#include "server/learning_request.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learning/learning.h"
#include "server/learning_json.h"
#include "server/text_embedding.h"
#include "storage/db.h"

namespace velora::server {
namespace {

// A row of the message tables shared by the extraction, episode and decision tests. The body is
// also printed when a row fails, which is how a failing row is found, so two rows should not carry
// the same text.
struct Case {
  std::string body;
  std::string message;  // "" when the body parses
};

// Reduces a parse to one string, so that a table can compare acceptance and refusal in the same
// way. The input is fresh on every call and no row sees what an earlier one filled in. The vector
// dimension is fixed at 8, and the small default of three nodes keeps the bodies that reach or
// pass the maximum short.
std::string Extraction(const std::string& body, uint64_t max_nodes = 3) {
  ExtractionInput input;
  std::string error;
  return parse_extraction_request(body, 8, max_nodes, &input, &error) ? "" : error;
}

// The smallest node the parser accepts: an external_id and content. It is 33 bytes long, and the
// byte offset expected for trailing data in the table below depends on that length.
const std::string kNode = R"({"external_id":"a","content":"x"})";

// Besides the wording, the rows fix which fault is reported when a body has several. A wrong
// source_uri wins over a wrong schema_version, origin over role, and confidence over
// bond_strength, so reordering the parser's checks changes these answers.
TEST(ServerExtractionRequest, MessagesNameWhereTheFaultLies) {
  // Some rows sit right at a limit. The trailing-data row has 26 bytes before the node, 33 in it,
  // two closing brackets and a space, so the second object starts at zero-based offset 62. Layer
  // 2147483648 is one past the largest 32-bit signed integer. Three nodes fit the maximum of three
  // although they repeat one external_id, while four bare numbers are refused for their count
  // before their type is looked at. Relations may name ids that no node in the body defines.
  const std::vector<Case> cases = {
      {"  {\"source_id\":\"s\",\"nodes\":[" + kNode + "]} \n", ""},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + "]} {}", "unexpected trailing JSON data at byte 62"},
      {"[]", "request body must be a JSON object"},
      {"{\"source_id\":\"s\",\"Nodes\":[]}", "request contains unsupported field 'Nodes'"},
      {"{\"nodes\":[" + kNode + "]}", "source_id is required"},
      {"{\"source_id\":\"s\",\"schema_version\":2,\"source_uri\":3,\"nodes\":[" + kNode + "]}",
       "source_uri must be a string"},
      {"{\"source_id\":\"s\",\"schema_version\":2,\"nodes\":[" + kNode + "]}", "unsupported extraction schema_version"},
      {"{\"source_id\":\"s\",\"layer\":2147483648,\"nodes\":[" + kNode + "]}",
       "layer is outside its supported integer range"},
      {"{\"source_id\":\"s\",\"idempotent\":1,\"nodes\":[" + kNode + "]}", "idempotent must be a boolean"},
      {"{\"source_id\":\"s\",\"nodes\":null}", "nodes must be an array"},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + "],\"relations\":{}}", "relations must be an array"},
      {"{\"source_id\":\"s\",\"nodes\":[]}", "at least one node or relation is required"},
      {"{\"source_id\":\"s\"}", "at least one node or relation is required"},
      {"{\"source_id\":\"s\",\"nodes\":[1,2,3,4]}", "nodes exceeds configured maximum of 3"},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + "," + kNode + "," + kNode + "]}", ""},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + ",7]}", "nodes[1] must be an object"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"vector\":[1]}]}",
       "nodes[0] contains unsupported field 'vector'"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\"}]}", "nodes[0]: content is required"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"role\":\"leaf\"}]}",
       "nodes[0]: role must be node, root, symptom, or impact"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"role\":\"ROOT\"}]}", ""},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"defect_type\":\"hole\"}]}",
       "nodes[0]: unsupported defect_type"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"lattice\":3}]}",
       "nodes[0]: lattice must be an object"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"lattice\":{\"q\":1}}]}",
       "nodes[0].lattice: q and r are required"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"lattice\":{\"q\":1,\"r\":1,\"s\":0}}]}",
       "nodes[0].lattice contains unsupported field 's'"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"lattice\":{\"q\":1.5,\"r\":1}}]}",
       "nodes[0].lattice: q must be an integer"},
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"metadata\":{\"velora_x\":\"1\"}}]}",
       "nodes[0]: metadata key 'velora_x' uses the reserved velora_ namespace"},
      // Keys and sources only the server's own writers use.
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"metadata\":{\"_idempotency_key\":\"k\"}}]}",
       "nodes[0]: metadata key '_idempotency_key' is reserved for the server"},
      // learning_ keys are the client's own: learning records are read only
      // from the learning sources below.
      {"{\"source_id\":\"s\",\"nodes\":[{\"external_id\":\"a\",\"content\":\"x\",\"metadata\":{\"learning_rate\":\"0.1\"}}]}",
       ""},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + "],\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"a\",\"metadata\":{\"learning_x\":\"1\"}}]}",
       ""},
      {"{\"source_id\":\"velora-learning-episodes/t\",\"nodes\":[" + kNode + "]}",
       "source_id 'velora-learning-episodes/t' is reserved for the server"},
      {"{\"source_id\":\"s\",\"nodes\":[" + kNode + "],\"relations\":[{\"from_external_id\":\"a\"}]}",
       "relations[0]: to_external_id is required"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"origin\":\"x\",\"role\":\"y\"}]}",
       "relations[0]: unsupported origin"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"role\":\"y\"}]}",
       "relations[0]: unsupported role"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"role\":\"Contradiction\",\"bond_type\":\"VanDerWaals\"}]}",
       ""},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"bond_type\":\"ionic\"}]}",
       "relations[0]: unsupported bond_type"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"layer_coupling\":\"glued\"}]}",
       "relations[0]: unsupported layer_coupling"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"confidence\":0,\"bond_strength\":1}]}",
       ""},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"confidence\":1.0001,\"bond_strength\":2}]}",
       "relations[0]: confidence must be between 0 and 1"},
      {"{\"source_id\":\"s\",\"relations\":[{\"from_external_id\":\"a\",\"to_external_id\":\"b\",\"bond_strength\":-0.1}]}",
       "relations[0]: bond_strength must be between 0 and 1"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows every
  // message that changed.
  for (const Case& c : cases) EXPECT_EQ(Extraction(c.body), c.message) << c.body;
}

// Both parses below write to the same input. The second one fails, and the values left by the
// first show whether a failed parse touched its output.
TEST(ServerExtractionRequest, FillsTheInputAndLeavesItAloneOnFailure) {
  ExtractionInput input;
  std::string error;
  // The first node gives a cell without a layer and the second gives no cell at all, so one body
  // covers both the inherited layer and the absent lattice. The relation leaves out its confidence
  // to show the default.
  const std::string body =
      R"({"source_id":"s","layer":2,"place_missing_lattice":false,"nodes":[{"external_id":"a","content":"alpha",)"
      R"("role":"Symptom","lattice":{"q":1,"r":-1}},{"external_id":"b","content":"beta"}],)"
      R"("relations":[{"from_external_id":"a","to_external_id":"b","role":"causal"}]})";
  // Fatal on failure, because the checks after it index into nodes that exist only once the parse
  // has succeeded.
  ASSERT_TRUE(parse_extraction_request(body, 8, 10, &input, &error)) << error;
  ASSERT_EQ(input.nodes.size(), 2u);
  EXPECT_EQ(input.nodes[0].role, NodeRole::symptom);
  ASSERT_TRUE(input.nodes[0].lattice.has_value());
  EXPECT_EQ(input.nodes[0].lattice->layer, 2) << "a cell without layer takes the request's layer";
  EXPECT_FALSE(input.nodes[1].lattice.has_value());
  // The request carries no vector. The parser derives it from the content, with the dimension
  // passed as its second argument, so the expected value must be computed with the same 8.
  EXPECT_EQ(input.nodes[1].vector, embed_text("beta", 8));
  // Sent as false in the body. The episode test further down sees true for the field of the same
  // name when it is left out.
  EXPECT_FALSE(input.place_missing_lattice);
  EXPECT_EQ(input.relations.at(0).role, EdgeRole::causal);
  // The value a relation gets when the body gives no confidence. It is compared exactly, so the
  // default has to be the double nearest to 0.9.
  EXPECT_EQ(input.relations[0].confidence, 0.9);

  // The fault comes late on purpose: source_id and the first node are valid, and only the second
  // node lacks its content. A parser that wrote fields as it read them would already have changed
  // the input by then.
  const std::string bad = R"({"source_id":"t","nodes":[{"external_id":"a","content":"x"},{"external_id":"b"}]})";
  EXPECT_FALSE(parse_extraction_request(bad, 8, 10, &input, &error));
  // Still "s" from the first body. A source_id stored before the nodes were checked would read "t"
  // here.
  EXPECT_EQ(input.source_id, "s");
  EXPECT_EQ(input.nodes.size(), 2u);
}

// Every spelling the relation and node word fields accept, with case folded,
// the empty text taking the field's default, and a near miss refused.
TEST(ServerExtractionRequest, WordFieldsAcceptTheirSpellings) {
  // One spelling of one relation field. The expected value is the enumerator's number rather than
  // its name, so reordering or renumbering an enumeration fails here even when the parser's words
  // are unchanged.
  struct Word {
    std::string field;
    std::string word;
    int value;  // the enumeration's number, -1 when refused
  };
  // An empty word does not mean zero for every field: role falls back to 6, the number of
  // "supports", and layer_coupling to 1, the number of "same_layer". The same word can also differ
  // by field, as "van_der_waals" is 3 for bond_type and 2 for layer_coupling. Underscores may be
  // dropped in some names, but a space or a hyphen in their place is refused.
  const std::vector<Word> words = {
      {"origin", "", 0},          {"origin", "Observed", 0},         {"origin", "discovered", 1},
      {"origin", "INFERRED", 2},  {"origin", "reinforced", 3},       {"origin", "hypothetical", 4},
      {"origin", "observe", -1},  {"role", "", 6},                   {"role", "mechanistic", 0},
      {"role", "compressed", 1},  {"role", "analogical", 2},         {"role", "predictive", 3},
      {"role", "Causal", 4},      {"role", "contradicts", 5},        {"role", "contradiction", 5},
      {"role", "supports", 6},    {"role", "support", 6},            {"role", "supersedes", 7},
      {"role", "supersession", 7}, {"role", "cause", -1},            {"bond_type", "", 0},
      {"bond_type", "none", 0},   {"bond_type", "sigma", 1},         {"bond_type", "PI", 2},
      {"bond_type", "van_der_waals", 3}, {"bond_type", "vanderwaals", 3}, {"bond_type", "defect", 4},
      {"bond_type", "synthetic", 5}, {"bond_type", "van der waals", -1}, {"layer_coupling", "", 1},
      {"layer_coupling", "none", 0}, {"layer_coupling", "same_layer", 1}, {"layer_coupling", "VanDerWaals", 2},
      {"layer_coupling", "van_der_waals", 2}, {"layer_coupling", "bernal_stacked", 3},
      {"layer_coupling", "twisted", 4}, {"layer_coupling", "synthetic", 5}, {"layer_coupling", "bernal", -1},
      {"defect_type", "", 0},     {"defect_type", "stonewales", 3},  {"defect_type", "Stone_Wales", 3},
      {"defect_type", "boundary", 6}, {"defect_type", "stone-wales", -1},
  };
  for (const Word& w : words) {
    // Adds the field and word to every failure message in this pass, since the assertions below do
    // not print them.
    SCOPED_TRACE(w.field + "=" + w.word);
    // The relation sets just the field under test, so no other word field can cause the refusal.
    // The word is pasted in without escaping and must not contain a quote or a backslash.
    const std::string body = R"({"source_id":"s","relations":[{"from_external_id":"a","to_external_id":"b",")" +
                             w.field + R"(":")" + w.word + R"("}]})";
    ExtractionInput input;
    std::string error;
    const bool parsed = parse_extraction_request(body, 8, 3, &input, &error);
    // A refused word must also name its own field in the message, which catches a parser that
    // checks the right word against the wrong field's list.
    if (w.value < 0) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(error, "relations[0]: unsupported " + w.field);
      continue;
    }
    // Must stop the test on failure: a refused parse leaves the relations empty, and the at(0)
    // below would then throw.
    ASSERT_TRUE(parsed) << error;
    const ExtractionRelation& r = input.relations.at(0);
    // Picks the member that belongs to the field name. The last branch takes any name not listed
    // before it as defect_type, so a row for a new field needs its own branch here.
    const int got = w.field == "origin"           ? static_cast<int>(r.origin)
                    : w.field == "role"           ? static_cast<int>(r.role)
                    : w.field == "bond_type"      ? static_cast<int>(r.bond_type)
                    : w.field == "layer_coupling" ? static_cast<int>(r.layer_coupling)
                                                  : static_cast<int>(r.defect_type);
    EXPECT_EQ(got, w.value);
  }

  // Node roles have a table of their own because they sit on a node, map to another enumeration
  // and are refused with a message that lists the allowed words. Both the empty text and "node"
  // give 0.
  const std::vector<std::pair<std::string, int>> node_roles = {
      {"", 0}, {"node", 0}, {"Root", 1}, {"symptom", 2}, {"IMPACT", 3}, {"roots", -1}};
  for (const auto& [word, value] : node_roles) {
    SCOPED_TRACE(word);
    // The content is needed although only the role is under test: a node without it is refused
    // with a different message.
    const std::string body =
        R"({"source_id":"s","nodes":[{"external_id":"a","content":"x","role":")" + word + R"("}]})";
    ExtractionInput input;
    std::string error;
    const bool parsed = parse_extraction_request(body, 8, 3, &input, &error);
    if (value < 0) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(error, "nodes[0]: role must be node, root, symptom, or impact");
      continue;
    }
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(static_cast<int>(input.nodes.at(0).role), value);
  }
}

// The least a policy needs. The other policy fields take their defaults, which the episode test
// below checks on max_visited_states.
const std::string kPolicy = R"({"version":"v1"})";

// Builds a complete, valid episode with `extra` placed just before the closing brace. The extra
// text must therefore be empty or start with a comma, as in ,"causal_f1":0.5. A body that has to
// lack or alter one of the fixed fields cannot come from here and is written out in full.
std::string EpisodeBody(const std::string& extra) {
  return R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q",)"
         R"("model_version":"m","policy":)" +
         kPolicy + extra + "}";
}

// The episode counterpart of Extraction. This parser takes neither a dimension nor a node limit.
std::string Episode(const std::string& body) {
  LearningEpisodeInput input;
  std::string error;
  return parse_learning_episode_request(body, &input, &error) ? "" : error;
}

// As with extraction, the rows fix the order of checks too: an unknown split is reported before
// evidence ids of the wrong type, and a missing tenant_id before the other missing fields.
TEST(ServerLearningRequest, EpisodeMessages) {
  // Evidence ids are judged by how the number is written as well as by its value: 2.0 and 1e2 are
  // whole numbers but are refused as non-integers. Integers outside 0 to 4294967295 get a separate
  // range message; the upper limit itself passes, and so do repeated ids. The split is matched
  // with its case, so "Training" is refused, unlike the role words of an extraction.
  const std::vector<Case> cases = {
      {EpisodeBody(""), ""},
      {EpisodeBody(",\"colour\":1"), "request contains unsupported field 'colour'"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q","model_version":"m"})",
       "policy is required"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q","model_version":"m","policy":[]})",
       "policy must be an object"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q","model_version":"m","policy":{}})",
       "policy: version is required"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q","model_version":"m","policy":{"version":"v","x":1}})",
       "policy contains unsupported field 'x'"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"training","query":"q","model_version":"m","policy":{"version":"v","max_hops":-1}})",
       "policy: max_hops is outside its supported integer range"},
      {R"({"episode_id":"e"})", "tenant_id is required"},
      {EpisodeBody(",\"causal_f1\":\"high\""), "causal_f1 must be a number"},
      {EpisodeBody(",\"legal_hold\":null"), "legal_hold must be a boolean"},
      {R"({"tenant_id":"t","episode_id":"e","family":"f","domain":"d","split":"Training","query":"q","model_version":"m","policy":{"version":"v"},"evidence_node_ids":"x"})",
       "split must be training, development, or evaluation"},
      {EpisodeBody(",\"evidence_node_ids\":{}"), "evidence_node_ids must be an array of at most 256 integers"},
      {EpisodeBody(",\"evidence_node_ids\":[1,2.0]"), "evidence_node_ids values must be integers"},
      {EpisodeBody(",\"evidence_node_ids\":[1e2]"), "evidence_node_ids values must be integers"},
      {EpisodeBody(",\"evidence_node_ids\":[\"1\"]"), "evidence_node_ids values must be integers"},
      {EpisodeBody(",\"evidence_node_ids\":[-1]"), "evidence_node_ids value is outside uint32 range"},
      {EpisodeBody(",\"evidence_node_ids\":[4294967296]"), "evidence_node_ids value is outside uint32 range"},
      {EpisodeBody(",\"evidence_node_ids\":[4294967295,3,3]"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Episode(c.body), c.message) << c.body;

  // One zero and then 256 ones make 257 ids, one more than the limit. The ids are valid, so the
  // count alone causes the refusal.
  std::string many = ",\"evidence_node_ids\":[0";
  for (int i = 1; i < 257; ++i) many += ",1";
  EXPECT_EQ(Episode(EpisodeBody(many + "]")), "evidence_node_ids must be an array of at most 256 integers");
}

// Covers three kinds of field: those given in the body, those the policy fills by default, and
// those left empty because the request did not send them.
TEST(ServerLearningRequest, EpisodeFillsEveryField) {
  LearningEpisodeInput input;
  std::string error;
  std::string body = EpisodeBody(
      ",\"outcome_verified\":true,\"causal_f1\":0.5,\"retained_trace_bytes\":9,\"evidence_node_ids\":[4,2]");
  // Swaps the split in the finished body. The first "training" in the text is the value of split,
  // and 8 is the length of that word.
  body.replace(body.find("training"), 8, "evaluation");
  ASSERT_TRUE(parse_learning_episode_request(body, &input, &error)) << error;
  EXPECT_EQ(input.split, EpisodeSplit::evaluation);
  EXPECT_EQ(input.policy.version, "v1");
  // The policy in the body has only a version, so this is the default of the policy type.
  EXPECT_EQ(input.policy.max_visited_states, 20000u);
  EXPECT_TRUE(input.outcome_verified);
  // An outcome marked as verified parses without a verifier, so the parser does not tie the two
  // fields together.
  EXPECT_TRUE(input.verifier_id.empty());
  EXPECT_EQ(input.causal_f1, 0.5);
  EXPECT_EQ(input.retained_trace_bytes, 9u);
  // The ids keep the order of the request and are not sorted.
  EXPECT_EQ(input.evidence_node_ids, (std::vector<uint32_t>{4, 2}));
  EXPECT_TRUE(input.place_missing_lattice);
  // Without a vector in the body this one stays empty. The extraction parser instead computes a
  // vector from the content while parsing.
  EXPECT_TRUE(input.vector.empty());
}

// The same reduction to one string for policy decisions.
std::string Decision(const std::string& body) {
  PolicyDecisionInput input;
  std::string error;
  return parse_policy_decision_request(body, &input, &error) ? "" : error;
}

TEST(ServerLearningRequest, DecisionMessages) {
  // The shared end of a decision body. It starts with a comma and closes the object, so each row's
  // own part must leave the object open. The last row does without it because it has to lack the
  // approver.
  const std::string tail = R"(,"policy":{"version":"v"},"approver_id":"a","evaluation_reference":"r","reason":"why"})";
  // The parser checks the type of approved but not its value: leaving it out and sending false
  // both parse. An event_id that is present but empty gets its own message, and the action is
  // matched with its case.
  const std::vector<Case> cases = {
      {R"({"tenant_id":"t","event_id":"e","action":"promote")" + tail, ""},
      {R"({"tenant_id":"t","event_id":"e","action":"rollback","approved":false)" + tail, ""},
      {R"({"tenant_id":"t","event_id":"e","action":"Promote")" + tail, "action must be promote or rollback"},
      {R"({"tenant_id":"t","event_id":"e","action":"promote","approver":"x")" + tail,
       "request contains unsupported field 'approver'"},
      {R"({"tenant_id":"t","event_id":"e","action":"promote","approved":"yes")" + tail, "approved must be a boolean"},
      {R"({"tenant_id":"t","event_id":"","action":"promote")" + tail, "event_id must not be empty"},
      {R"({"tenant_id":"t","event_id":"e","action":"promote","policy":{"version":"v"}})", "approver_id is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decision(c.body), c.message) << c.body;
}

// This parser fills three outputs, so each row checks the message together with what was, or was
// not, written to them.
TEST(ServerLearningRequest, EvaluationMessagesAndOptions) {
  // The retention is the value expected in the options after the call, for refused bodies too.
  // There it stays at the default of 1000.
  struct EvalCase {
    std::string body;
    std::string message;
    uint64_t retention;
  };
  // Left open without its closing brace, so that a row can add options or simply close it.
  const std::string head = R"({"tenant_id":"t","baseline":{"version":"b"})";
  // The limit of 10000 is inclusive, and 10001 is the first value refused. That row expects 1000
  // afterwards, so an excessive value must not reach the caller's options even though it was read.
  const std::vector<EvalCase> cases = {
      {head + "}", "", 1000},
      {head + R"(,"options":{"maximum_retention_decisions":10000}})", "", 10000},
      {head + R"(,"options":{"maximum_retention_decisions":10001}})", "maximum_retention_decisions exceeds 10000", 1000},
      {head + R"(,"options":null})", "options must be an object", 1000},
      {head + R"(,"options":{"speed":1}})", "options contains unsupported field 'speed'", 1000},
      {R"({"tenant_id":"t"})", "baseline is required", 1000},
      {R"({"baseline":{"version":"b"}})", "tenant_id is required", 1000},
      {R"({"tenant_id":"t","baseline":{"version":7}})", "baseline: version must be a string", 1000},
  };
  for (const EvalCase& c : cases) {
    // Declared inside the loop so that each row starts from defaults. Otherwise the 10000 accepted
    // in the second row would still be there in the later ones.
    std::string tenant;
    RetrievalPolicy baseline;
    PolicyLearningOptions options;
    std::string error;
    const bool ok = parse_policy_evaluation_request(c.body, &tenant, &baseline, &options, &error);
    EXPECT_EQ(ok ? "" : error, c.message) << c.body;
    // Stands outside the branch below because it must hold after a refusal as well as after a
    // success.
    EXPECT_EQ(options.maximum_retention_decisions, c.retention) << c.body;
    if (ok) {
      EXPECT_EQ(tenant, "t");
      EXPECT_EQ(baseline.version, "b");
      // None of the accepted rows sets these two options, so they show that giving one option
      // leaves the others at their defaults.
      EXPECT_EQ(options.minimum_training_samples, 2u);
      EXPECT_EQ(options.minimum_development_utility_improvement, 0.02);
    } else {
      // A refused body leaves the tenant and the baseline as they were.
      EXPECT_EQ(tenant, "") << c.body;
      EXPECT_EQ(baseline.version, RetrievalPolicy{}.version) << c.body;
    }
  }
}

// ---- writers ----

RetrievalPolicy Policy(const std::string& version) {
  // Sets the version alone. The remaining members keep the defaults of the type, and kPolicyJson
  // spells those out.
  RetrievalPolicy p;
  p.version = version;
  return p;
}

// The text of Policy("v\"1"), whose version holds a quote so that each use also checks escaping.
// Changing a default of RetrievalPolicy, or the order in which the writer emits its members, means
// changing this string, and the three tests that use it follow.
const char* const kPolicyJson =
    "{\"version\":\"v\\\"1\",\"semantic_candidates\":12,\"max_hops\":6,\"max_paths\":32,\"max_paths_per_root\":8,"
    "\"max_visited_states\":20000,\"max_opposition_rounds\":1,\"minimum_confidence\":0.45,"
    "\"reexpansion_threshold\":0.25}";

// The newline in event_id, the quote in the version and the tab in reason must each come out as a
// JSON escape. The replay flag is not part of the state; it comes from the second argument.
TEST(ServerLearningJson, PolicyState) {
  PolicyState state;
  state.node_id = 7;
  state.event_id = "ev\n1";
  state.action = PolicyDecisionAction::rollback;
  state.policy = Policy("v\"1");
  state.previous_policy_version = "v0";
  state.approver_id = "ann";
  state.evaluation_reference = "eval";
  state.reason = "tab\there";
  EXPECT_EQ(policy_state_json(state, true),
            std::string("{\"node_id\":7,\"event_id\":\"ev\\n1\",\"action\":\"rollback\",\"policy\":") + kPolicyJson +
                ",\"previous_policy_version\":\"v0\",\"approver_id\":\"ann\",\"evaluation_reference\":\"eval\","
                "\"reason\":\"tab\\there\",\"idempotent_replay\":true}");
}

// A report with nothing but a baseline. The recommended policy is written as null instead of being
// left out, and empty lists as [], so a client finds the same members in every answer. The two
// retention and recall ratios start at 1 and the other numbers at 0.
TEST(ServerLearningJson, EvaluationWithoutRecommendationAndEmptyLists) {
  PolicyEvaluationReport report;
  report.baseline = Policy("v\"1");
  EXPECT_EQ(policy_evaluation_json(report),
            std::string("{\"baseline\":") + kPolicyJson +
                ",\"has_recommendation\":false,\"recommended\":null,\"development_utility_improvement\":0,"
                "\"evaluation_episodes_excluded\":0,\"training_episode_node_ids\":[],\"data_policy\":{\"episodes\":0,"
                "\"trace_retention_ratio\":0,\"decisive_evidence_retention\":1,\"useful_evidence_recall_at_20\":1,"
                "\"harmful_memory_activation_rate\":0,\"expired_truth_activation_rate\":0},\"candidates\":[],"
                "\"retention_decisions\":[],\"warnings\":[],\"durable_writes\":false}");
}

// Numbers follow two rules here. NaN and the infinities, which JSON cannot express, become null.
// Finite values keep six significant digits: 1/3 is written 0.333333, 1234567 becomes 1.23457e+06
// and 1e-7 becomes 1e-07.
TEST(ServerLearningJson, EvaluationRowsAndNonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  PolicyEvaluationReport report;
  report.baseline = Policy("v\"1");
  // Changes the baseline alone. The recommended policy and the candidate's policy keep 0.45, so
  // the expected text uses the plain constant for those two.
  report.baseline.minimum_confidence = std::nan("");
  report.has_recommendation = true;
  report.recommended = Policy("v\"1");
  report.development_utility_improvement = 1.0 / 3.0;
  report.evaluation_episodes_excluded = 2;
  report.training_episode_node_ids = {3, 1};
  report.data_policy.episodes = 4;
  report.data_policy.trace_retention_ratio = -inf;
  report.data_policy.decisive_evidence_retention = 1e-7;
  report.data_policy.useful_evidence_recall_at_20 = 1234567.0;
  PolicyCandidateEvaluation candidate;
  candidate.policy = Policy("v\"1");
  candidate.training_samples = 5;
  candidate.development_samples = 2;
  candidate.safety_violations = 1;
  candidate.mean_training_utility = inf;
  candidate.mean_development_utility = -0.5;
  candidate.development_task_success = 0.75;
  candidate.worst_domain_regression = 0.0;
  candidate.eligible = false;
  candidate.ineligibility_reason = "SAFETY";
  report.candidates = {candidate};
  RetentionDecision retention;
  // The backslash in the id must come out doubled. archive_intermediate_trace is not set, and the
  // writer still emits it as false.
  retention.episode_id = "e\\1";
  retention.utility_class = DataUtilityClass::decisive;
  retention.retain_for_training = true;
  retention.reason = "ok";
  report.retention_decisions = {retention};
  report.warnings = {"W1", "w\"2"};
  // Derives the baseline's text from the shared constant. "0.45" occurs there once, as
  // minimum_confidence, and its four characters give way to null.
  std::string baseline = kPolicyJson;
  baseline.replace(baseline.find("0.45"), 4, "null");
  EXPECT_EQ(policy_evaluation_json(report),
            "{\"baseline\":" + baseline + ",\"has_recommendation\":true,\"recommended\":" + kPolicyJson +
                ",\"development_utility_improvement\":0.333333,\"evaluation_episodes_excluded\":2,"
                "\"training_episode_node_ids\":[3,1],\"data_policy\":{\"episodes\":4,\"trace_retention_ratio\":null,"
                "\"decisive_evidence_retention\":1e-07,\"useful_evidence_recall_at_20\":1.23457e+06,"
                "\"harmful_memory_activation_rate\":0,\"expired_truth_activation_rate\":0},\"candidates\":[{\"policy\":" +
                kPolicyJson +
                ",\"training_samples\":5,\"development_samples\":2,\"safety_violations\":1,"
                "\"mean_training_utility\":null,\"mean_development_utility\":-0.5,\"development_task_success\":0.75,"
                "\"worst_domain_regression\":0,\"eligible\":false,\"ineligibility_reason\":\"SAFETY\"}],"
                "\"retention_decisions\":[{\"episode_id\":\"e\\\\1\",\"utility_class\":\"decisive\","
                "\"retain_for_training\":true,\"archive_intermediate_trace\":false,\"reason\":\"ok\"}],"
                "\"warnings\":[\"W1\",\"w\\\"2\"],\"durable_writes\":false}");
}

// The replay flag is worked out from the result: it is true as long as neither nodes nor edges
// were inserted. The idempotent flag is just the second argument, so an empty result written with
// false still reports a replay.
TEST(ServerLearningJson, ExtractionResult) {
  ExtractionResult empty;
  EXPECT_EQ(extraction_result_json(empty, false),
            "{\"atomic\":true,\"idempotent\":false,\"idempotent_replay\":true,\"inserted_node_ids\":[],"
            "\"existing_node_ids\":[],\"inserted_edge_ids\":[],\"external_to_node_id\":{}}");
  ExtractionResult result;
  // Listed out of order to show that the writer sorts. Comparing bytes puts "a10" before "a2",
  // because '1' is below '2', and the two-byte letter last, because its first byte 0xC3 is above
  // every ASCII character. Comparing signed chars would put that letter first. The quote in a key
  // is escaped, while the non-ASCII bytes pass through unchanged.
  result.external_to_node_id = {{"b", 1}, {"a10", 2}, {"a2", 3}, {"a", 4}, {"\xc3\xa9", 5}, {"q\"", 6}};
  // Unlike the map's keys, this list keeps its order and is written as [4,1].
  result.existing_node_ids = {4, 1};
  EXPECT_EQ(extraction_result_json(result, true),
            "{\"atomic\":true,\"idempotent\":true,\"idempotent_replay\":true,\"inserted_node_ids\":[],"
            "\"existing_node_ids\":[4,1],\"inserted_edge_ids\":[],"
            "\"external_to_node_id\":{\"a\":4,\"a10\":2,\"a2\":3,\"b\":1,\"q\\\"\":6,\"\xc3\xa9\":5}}")
      << "existing nodes alone are a replay; ids sort byte-wise, a high byte last";
  // A single new edge ends the replay, although the existing nodes from before are still in the
  // result.
  result.inserted_edge_ids = {9};
  EXPECT_NE(extraction_result_json(result, true).find("\"idempotent_replay\":false"), std::string::npos);
}

}  // namespace
}  // namespace velora::server
