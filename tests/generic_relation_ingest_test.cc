// The generic relation ingestor against a real database: entity nodes and
// relation edges as stored, warnings, strict mode, refusals, and that an
// ingest which stops leaves exactly what it wrote before, also after a reopen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ingest/entity_resolution.h"
#include "ingest/generic_relation.h"
#include "storage/db.h"
#include "storage/file_names.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::TempDir;

// Every database here is opened with this dimension, and every ingest expected to succeed uses it
// too, because ingest refuses options whose dimension differs from the open database's.
constexpr uint32_t kDim = 8;

// The confidence is left at the record's own default, which shows up as 0.85 on the stored edges,
// and the source "test" comes back as each edge's source_id.
GenericRelationRecord Rec(std::string s, std::string r, std::string o, std::string st = "",
                          std::string ot = "") {
  GenericRelationRecord rec;
  rec.subject = std::move(s);
  rec.relation = std::move(r);
  rec.object = std::move(o);
  rec.subject_type = std::move(st);
  rec.object_type = std::move(ot);
  rec.source = "test";
  return rec;
}

// Each test gets a fresh database in its own temporary directory. Ingest builds a new ingestor for
// each call, so an entity found again in a later call was found through the database and not
// through state kept in the ingestor.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(false); }
  // An ASSERT in here leaves only this function, so after a failed open the calling test still
  // runs, with a handle that is not open.
  void Open(bool lattice_required) {
    db_ = std::make_unique<VeloraDB>();
    DBOptions options;
    options.dimension = kDim;
    options.sync_wal = false;
    options.lattice_required = lattice_required;
    ASSERT_TRUE(db_->open(tmp_.path(), options).ok());
  }
  Status Ingest(const std::vector<GenericRelationRecord>& records, GenericIngestResult* result,
                bool strict = false) {
    GenericIngestOptions options;
    options.dimension = kDim;
    // Spelled unlike any record on purpose: names are compared by their normalized key, so "ACME
    // corp!" marks the entity with key "acme corp" as a root.
    options.root_names = {"ACME corp!"};
    options.symptom_names = {"outage"};
    options.strict = strict;
    return GenericRelationIngestor().ingest(*db_, records, ontology_, options, result);
  }
  // Writes an entity node past the ingestor, which finds it through the entity_key metadata. The
  // key is stored as given, so pass it already normalized, in lower case. Nothing looks for an
  // existing node: two calls with one key give two nodes, which is how a test makes a name
  // ambiguous.
  uint32_t PutEntity(const std::string& key, std::optional<LatticeCoord> cell = std::nullopt) {
    NodeInput node;
    node.content = key;
    node.vector = std::vector<float>(kDim, 0.0f);
    node.vector[0] = 1.0f;
    node.metadata["entity_key"] = key;
    node.lattice = cell;
    uint32_t id = 0;
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(db_->put_node(node, &id).ok());
    return id;
  }

  // Declared before db_, so that it is destroyed after it: the database lets go of its files
  // before the directory goes.
  TempDir tmp_;
  std::unique_ptr<VeloraDB> db_;
  const RelationOntology ontology_ = RelationOntology::with_core_relations();
};

TEST_F(IngestTest, BadCallsWriteNothing) {
  GenericRelationIngestor ingestor;
  const std::vector<GenericRelationRecord> records = {Rec("a", "caused", "b")};
  struct Case {
    uint32_t dimension;
    bool null_result;
    const char* message;
  };
  // The first case breaks both rules, a null result and dimension 3 against 8, so its message also
  // fixes the order: the null check comes first.
  const Case cases[] = {
      {3, true, "generic ingest result cannot be null"},
      {0, false, "generic ingest dimension must match the open database"},
      {kDim + 1, false, "generic ingest dimension must match the open database"},
  };
  for (const Case& c : cases) {
    GenericIngestOptions options;
    options.dimension = c.dimension;
    GenericIngestResult result;
    // A refused call must not clear what the caller's result already holds.
    result.warnings = {"kept"};
    const Status s =
        ingestor.ingest(*db_, records, ontology_, options, c.null_result ? nullptr : &result);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument)) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_THAT(result.warnings, ElementsAre("kept"));
  }
  // One database serves all the cases, so this single count covers every refused call.
  EXPECT_EQ(db_->node_count(), 0u);
}

TEST_F(IngestTest, WritesEntitiesEdgesAndWarnings) {
  GenericRelationRecord dated = Rec("acme corp", "Caused By", "Outage");
  // Out-of-range confidences are clamped, not refused: 1.7 is stored as 1.0, and -0.2 below as
  // 0.0.
  dated.confidence = 1.7;
  dated.valid_from = "2024-01-01T00:00:00Z";
  GenericRelationRecord low = Rec("ACME-Corp", "Part-Of", "Holding");
  low.confidence = -0.2;
  // An empty source is replaced on the edge by "generic-input".
  low.source = "";
  const std::vector<GenericRelationRecord> records = {
      Rec("Acme Corp", "contradicts", "Rumour", "org"),
      dated,
      low,
      Rec("Film", "directed_by", "Acme Corp", "person", "work"),
      Rec("Old", "replaces", "Old!"),
  };
  GenericIngestResult result;
  ASSERT_TRUE(Ingest(records, &result).ok());

  // The five records name ten entities. Four spellings share the key "acme corp" and two share
  // "old", so 10 - 3 - 1 = 6 nodes are written.
  EXPECT_EQ(result.inserted_node_ids.size(), 6u);  // acme, rumour, outage, holding, film, old
  // Warnings follow record order. "Part-Of" is unknown but kept under its normalized name, and
  // both type warnings come from the "directed_by" record, whose edge is still written because the
  // run is not strict.
  EXPECT_THAT(result.warnings, ElementsAre("UNKNOWN_RELATION_PRESERVED:part_of",
                                           "DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"));
  ASSERT_EQ(result.entity_node_ids.size(), 6u);
  const uint32_t acme = result.entity_node_ids.at("acme corp");
  EXPECT_EQ(result.inserted_node_ids[0], acme);

  const auto node = db_->get_node(acme);
  ASSERT_TRUE(node.has_value());
  // The first mention decides the content and the type: later spellings, and the type "work" given
  // in the fourth record, leave the stored node as it was.
  EXPECT_EQ(node->content, "Acme Corp");
  EXPECT_EQ(node->vector, deterministic_text_vector("Acme Corp", kDim));
  EXPECT_EQ(node->signature, deterministic_text_signature("Acme Corp"));
  EXPECT_TRUE(node->is_root);
  EXPECT_FALSE(node->is_symptom);
  EXPECT_EQ(node->metadata, (Metadata{{"entity_key", "acme corp"},
                                      {"entity_type", "org"},
                                      {"source", "generic-relation-ingestor"}}));
  const auto outage = db_->get_node(result.entity_node_ids.at("outage"));
  EXPECT_TRUE(outage->is_symptom);
  EXPECT_EQ(outage->metadata.at("entity_type"), "");

  struct EdgeCase {
    uint32_t from, to;
    EdgeRole role;
    double confidence;
    Metadata metadata;
  };
  const auto id = [&](const char* key) { return result.entity_node_ids.at(key); };
  // In record order, since edge i is compared with entry i. Both "part_of", which the ontology
  // does not know, and "directed_by" are stored with the role supports. The last entry is a
  // self-loop: "Old" and "Old!" are one entity, and the edge is written all the same.
  const EdgeCase expected[] = {
      {acme, id("rumour"), EdgeRole::contradicts, 0.85,
       {{"relation_id", "contradicts"}, {"source_id", "test"}}},
      // An alias never turns the edge around.
      {acme, id("outage"), EdgeRole::causal, 1.0,
       {{"relation_id", "caused"}, {"source_id", "test"}, {"valid_from", "2024-01-01T00:00:00Z"}}},
      {acme, id("holding"), EdgeRole::supports, 0.0,
       {{"relation_id", "part_of"}, {"source_id", "generic-input"}}},
      {id("film"), acme, EdgeRole::supports, 0.85,
       {{"relation_id", "directed_by"}, {"source_id", "test"}}},
      {id("old"), id("old"), EdgeRole::supersedes, 0.85,
       {{"relation_id", "supersedes"}, {"source_id", "test"}}},
  };
  // Must stop the test on a mismatch, because the loop below indexes five ids.
  ASSERT_EQ(result.inserted_edge_ids.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto edge = db_->get_edge(result.inserted_edge_ids[i]);
    ASSERT_TRUE(edge.has_value()) << i;
    EXPECT_EQ(edge->from, expected[i].from) << i;
    EXPECT_EQ(edge->to, expected[i].to) << i;
    EXPECT_EQ(edge->role, expected[i].role) << i;
    EXPECT_EQ(edge->origin, EdgeOrigin::observed) << i;
    EXPECT_EQ(edge->confidence, expected[i].confidence) << i;
    EXPECT_EQ(edge->metadata, expected[i].metadata) << i;
  }

  // A second run finds every entity again but writes every edge again; an
  // empty run empties the result.
  GenericIngestResult again;
  ASSERT_TRUE(Ingest(records, &again).ok());
  EXPECT_THAT(again.inserted_node_ids, IsEmpty());
  // Entities that already existed are reported here too; only inserted_node_ids is limited to new
  // ones.
  EXPECT_EQ(again.entity_node_ids, result.entity_node_ids);
  EXPECT_EQ(again.inserted_edge_ids.size(), 5u);
  EXPECT_EQ(db_->node_count(), 6u);
  EXPECT_EQ(db_->edge_count(), 10u);
  ASSERT_TRUE(Ingest({}, &again).ok());
  EXPECT_THAT(again.entity_node_ids, IsEmpty());
  EXPECT_THAT(again.inserted_edge_ids, IsEmpty());
}

// Two stored nodes share the key "twin", so the ingestor cannot choose one and writes no edge. The
// name is looked up and warned about again for each record, in that record's own spelling. The
// other side is still resolved: the first record creates "Tool" and the second finds it, hence one
// inserted node.
TEST_F(IngestTest, AmbiguousEntitiesAreSkippedEveryTime) {
  PutEntity("twin");
  PutEntity("twin");
  GenericIngestResult result;
  ASSERT_TRUE(Ingest({Rec("Twin", "uses", "Tool"), Rec("TWIN", "uses", "tool")}, &result).ok());
  EXPECT_THAT(result.warnings,
              ElementsAre("AMBIGUOUS_ENTITY:Twin", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:Twin->Tool",
                          "AMBIGUOUS_ENTITY:TWIN", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:TWIN->tool"));
  EXPECT_THAT(result.inserted_node_ids, ElementsAre(result.entity_node_ids.at("tool")));
  EXPECT_EQ(result.entity_node_ids.count("twin"), 0u);
  EXPECT_THAT(result.inserted_edge_ids, IsEmpty());
}

// Each node and edge is its own transaction: an ingest that stops keeps what
// it wrote before, exactly, also across a reopen, and leaves the result alone.
TEST_F(IngestTest, StoppedIngestKeepsWhatItWroteBefore) {
  // NaN gets through the clamping that tames 1.7 and -0.2, so it is the store that refuses the
  // edge, after both entity nodes have been written.
  GenericRelationRecord nan = Rec("e", "uses", "f");
  nan.confidence = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    GenericRelationRecord stopper;
    bool strict;
    StatusCode code;
    const char* message;
    // Strict checks run before the record's entities are resolved, leaving a, b, c and d, so 4. A
    // refusal by the store comes after e and f are written, so 6.
    uint64_t nodes_after;  // the stopping record's own entities included
  };
  const Case cases[] = {
      {"unknown relation", Rec("e", "Part-Of", "f"), true, StatusCode::invalid_argument,
       "unknown relation: Part-Of", 4},
      {"type check", Rec("e", "mother", "f", "robot"), true, StatusCode::invalid_argument,
       "relation type validation failed: mother", 4},
      {"store refuses the edge", nan, false, StatusCode::invalid_argument,
       "confidence must be between 0 and 1", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      VeloraDB db;
      DBOptions options;
      options.dimension = kDim;
      ASSERT_TRUE(db.open(dir.path(), options).ok());
      GenericIngestOptions ingest;
      ingest.dimension = kDim;
      ingest.strict = c.strict;
      GenericIngestResult result;
      result.warnings = {"untouched"};
      // The stopper is third of four: two records come before it to be kept, and one after it must
      // never be reached.
      const Status s = GenericRelationIngestor().ingest(
          db, {Rec("a", "uses", "b"), Rec("c", "holds", "d"), c.stopper, Rec("g", "uses", "h")},
          ontology_, ingest, &result);
      EXPECT_TRUE(s.is(c.code));
      EXPECT_EQ(s.message, c.message);
      EXPECT_THAT(result.warnings, ElementsAre("untouched"));
      // Two edges are in the database by now, but a stopped ingest does not report them: the
      // caller learns of them only from the database.
      EXPECT_TRUE(result.inserted_edge_ids.empty());
    }
    VeloraDB db;
    DBOptions options;
    options.dimension = kDim;
    ASSERT_TRUE(db.open(dir.path(), options).ok());
    EXPECT_EQ(db.node_count(), c.nodes_after);
    ASSERT_EQ(db.edge_count(), 2u);
    const char* names[] = {"a", "b", "c", "d"};
    // Ids start at 0 and follow write order, subject before object, so they can be used here
    // without a result to look them up in.
    for (uint32_t id = 0; id < 4; ++id) EXPECT_EQ(db.get_node(id)->content, names[id]);
    // The ontology stores relations under their canonical names: "uses" becomes "depends_on" and
    // "holds" becomes "contains".
    EXPECT_EQ(db.get_edge(0)->metadata.at("relation_id"), "depends_on");
    EXPECT_EQ(db.get_edge(1)->metadata.at("relation_id"), "contains");
    EXPECT_THAT(db.metadata_search("entity_key", "g", kLatestSnapshot), IsEmpty());
  }
}

// With the log synced an ingest flushes it once, just before it returns: a
// failing flush no longer makes every entity write fail on its own, it fails
// the call (after all its writes, which go from the log with the failed
// flush: it may have dropped their pages), and an ingest that stops reports
// its own error. Log bytes are those of an unsynced ingest.
TEST_F(IngestTest, SyncedIngestFlushesTheLogOnceBeforeItReturns) {
  const std::vector<GenericRelationRecord> records = {Rec("a", "uses", "b"), Rec("c", "holds", "d")};
  GenericIngestOptions ingest;
  ingest.dimension = kDim;
  // The blocks below share this helper and the ingest options; only sync_wal differs between their
  // databases.
  auto open = [](VeloraDB* db, const TempDir& dir, bool sync_wal) {
    DBOptions options;
    options.dimension = kDim;
    options.sync_wal = sync_wal;
    ASSERT_TRUE(db->open(dir.path(), options).ok());
  };

  TempDir unsynced_dir;
  {
    VeloraDB db;
    open(&db, unsynced_dir, false);
    GenericIngestResult result;
    ASSERT_TRUE(GenericRelationIngestor().ingest(db, records, ontology_, ingest, &result).ok());
  }
  {
    TempDir flushed_dir;
    VeloraDB db;
    open(&db, flushed_dir, true);
    GenericIngestResult result;
    ASSERT_TRUE(GenericRelationIngestor().ingest(db, records, ontology_, ingest, &result).ok());
    // The unsynced log is read after its handle is gone and the flushed one while its handle is
    // still open, so the bytes match only if closing adds nothing to the log.
    EXPECT_EQ(test_support::ReadFile(flushed_dir.path() / kWalFileName),
              test_support::ReadFile(unsynced_dir.path() / kWalFileName));
  }
  TempDir synced_dir;
  {
    VeloraDB db;
    open(&db, synced_dir, true);
    // Set after the open, so that only the ingest meets the failure. Being declared after db, it
    // is also destroyed before db, and the later blocks need flushes that work.
    test_support::ScopedEnv failing_flush("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    GenericIngestResult result;
    result.warnings = {"untouched"};
    Status s = GenericRelationIngestor().ingest(db, records, ontology_, ingest, &result);
    EXPECT_TRUE(s.is(StatusCode::io_error));
    EXPECT_EQ(s.message, "injected WAL fsync failure");
    EXPECT_THAT(result.warnings, ElementsAre("untouched"));
    // The failing handle still shows both edges in memory; the reopen below finds neither.
    EXPECT_EQ(db.edge_count(), 2u);
  }
  {
    // After a failed flush the handle takes no write until it is reopened.
    VeloraDB db;
    open(&db, synced_dir, true);
    EXPECT_EQ(db.edge_count(), 0u);
    // Strict makes the second record stop the ingest after the first has been written. The options
    // are shared, so strict is switched off again right after the call.
    ingest.strict = true;
    GenericIngestResult result;
    const Status s = GenericRelationIngestor().ingest(db, {Rec("e", "uses", "f"), Rec("g", "Part-Of", "h")},
                                                      ontology_, ingest, &result);
    ingest.strict = false;
    EXPECT_EQ(s.message, "unknown relation: Part-Of");
    EXPECT_EQ(db.edge_count(), 1u);
  }
  {
    VeloraDB db;
    open(&db, synced_dir, true);
    // Only e and f: a to d went with the failed flush, and the stopped record was refused before g
    // and h were written.
    EXPECT_EQ(db.node_count(), 2u);
    EXPECT_EQ(db.edge_count(), 1u);
    GenericIngestResult result;
    ASSERT_TRUE(GenericRelationIngestor().ingest(db, {Rec("g", "uses", "h")}, ontology_, ingest, &result).ok());
  }
}

// A refused entity write does not fail the ingest. It returns ok, and the only trace is the skip
// warning for the relation, with no warning of its own for the entity.
TEST_F(IngestTest, FailedEntityWriteShowsOnlyAsSkip) {
  // Gives up the database that SetUp opened before the same directory is opened again with the
  // stricter option.
  db_.reset();
  Open(true);  // every node needs a lattice cell; the ingestor never gives one
  const uint32_t a = PutEntity("a", LatticeCoord{0, 0, 0});
  const uint32_t b = PutEntity("b", LatticeCoord{1, 0, 0});
  GenericIngestResult result;
  // Only the middle record can be written, as both its entities exist already. x, y and z would
  // need new nodes, which the store refuses without a cell.
  ASSERT_TRUE(Ingest({Rec("a", "new", "x"), Rec("a", "uses", "b"), Rec("y", "uses", "z")}, &result)
                  .ok());
  EXPECT_THAT(result.warnings,
              ElementsAre("UNKNOWN_RELATION_PRESERVED:new", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:a->x",
                          "RELATION_SKIPPED_AMBIGUOUS_ENTITY:y->z"));
  EXPECT_THAT(result.inserted_node_ids, IsEmpty());
  ASSERT_EQ(result.inserted_edge_ids.size(), 1u);
  EXPECT_EQ(db_->get_edge(result.inserted_edge_ids[0])->from, a);
  EXPECT_EQ(db_->get_edge(result.inserted_edge_ids[0])->to, b);
}

// Names written outside ASCII are entities of their own; a name without any
// word byte is skipped with a warning instead of joining every other such
// name in one node.
TEST_F(IngestTest, NamesOutsideAsciiStayApart) {
  const std::string tokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";   // 東京
  const std::string osaka = "\xE5\xA4\xA7\xE9\x98\xAA";   // 大阪
  const std::string japan = "\xE6\x97\xA5\xE6\x9C\xAC";   // 日本
  const std::string moscow = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";  // Москва
  const std::string russia = "\xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F";  // Россия
  const GenericRelationParseResult parsed =
      parse_generic_relations(tokyo + "|located_in|" + japan + "\n" + osaka + "|located_in|" +
                                  japan + "\n" + moscow + "|located_in|" + russia + "\n",
                              "pipe", "geo");
  ASSERT_EQ(parsed.records.size(), 3u);
  GenericIngestResult result;
  ASSERT_TRUE(Ingest(parsed.records, &result).ok());
  EXPECT_THAT(result.warnings, IsEmpty());
  // Three records name six entities, with Japan named twice, so five nodes.
  EXPECT_EQ(result.inserted_node_ids.size(), 5u);
  EXPECT_EQ(result.entity_node_ids.size(), 5u);
  EXPECT_EQ(db_->node_count(), 5u);
  ASSERT_EQ(result.inserted_edge_ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto edge = db_->get_edge(result.inserted_edge_ids[i]);
    ASSERT_TRUE(edge.has_value());
    // If bytes outside ASCII were dropped from keys, both ends would have the same empty key and
    // could not be told apart.
    EXPECT_NE(edge->from, edge->to) << i;
    EXPECT_EQ(db_->get_node(edge->from)->content, parsed.records[i].subject) << i;
    EXPECT_EQ(db_->get_node(edge->to)->content, parsed.records[i].object) << i;
  }
  // The raw name serves as the key here: normalizing leaves these bytes unchanged.
  const auto tokyo_node = db_->get_node(result.entity_node_ids.at(tokyo));
  ASSERT_TRUE(tokyo_node.has_value());
  EXPECT_EQ(tokyo_node->signature, deterministic_text_signature(tokyo));
  EXPECT_EQ(tokyo_node->vector, deterministic_text_vector(tokyo, kDim));
  // Japan is one node for both cities.
  EXPECT_EQ(db_->get_edge(result.inserted_edge_ids[0])->to,
            db_->get_edge(result.inserted_edge_ids[1])->to);

  // Names that differ only outside ASCII stay apart; names without any word
  // byte are skipped, with the other side still created.
  GenericIngestResult mixed;
  // A hex escape takes in every hex digit that follows, and \xBC ends here only because "r" is not
  // one; a name with a letter from a to f in that place would need a split literal.
  ASSERT_TRUE(Ingest({Rec("Z\xC3\xBCrich", "located_in", "CH"), Rec("Z-rich", "located_in", "CH"),
                      Rec("?!?", "uses", "tool"), Rec("tool", "uses", ""),
                      Rec("--", "uses", "!")},
                     &mixed)
                  .ok());
  // Both sides are resolved even when the first fails, so the last record gives two key warnings
  // before its skip. That skip reads "--->!" because it joins "--", "->" and "!".
  EXPECT_THAT(mixed.warnings,
              ElementsAre("EMPTY_ENTITY_KEY:?!?", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:?!?->tool",
                          "EMPTY_ENTITY_KEY:", "RELATION_SKIPPED_AMBIGUOUS_ENTITY:tool->",
                          "EMPTY_ENTITY_KEY:--", "EMPTY_ENTITY_KEY:!",
                          "RELATION_SKIPPED_AMBIGUOUS_ENTITY:--->!"));
  EXPECT_EQ(mixed.inserted_edge_ids.size(), 2u);
  EXPECT_EQ(mixed.inserted_node_ids.size(), 4u);  // zürich, z rich, ch, tool
  EXPECT_EQ(mixed.entity_node_ids.count(""), 0u);
  EXPECT_NE(mixed.entity_node_ids.at("z\xC3\xBCrich"), mixed.entity_node_ids.at("z rich"));
  // No node may be stored under the empty key, or later nameless entities would be matched to it.
  EXPECT_TRUE(db_->metadata_search("entity_key", "", kLatestSnapshot).empty());
}

// Only the middle line becomes an edge: the comment line and the malformed line add nothing.
// "married_to" is stored as "spouse", the parser's last argument becomes the source_id, and the
// fourth and fifth fields give the entity types.
TEST_F(IngestTest, ParsedTextEndToEnd) {
  const GenericRelationParseResult parsed =
      parse_generic_relations("# team\nalice|married_to|bob|person|person\nbad line\n", "pipe", "hr");
  GenericIngestResult result;
  ASSERT_TRUE(Ingest(parsed.records, &result).ok());
  ASSERT_EQ(result.inserted_edge_ids.size(), 1u);
  EXPECT_EQ(db_->get_edge(result.inserted_edge_ids[0])->metadata,
            (Metadata{{"relation_id", "spouse"}, {"source_id", "hr"}}));
  EXPECT_EQ(db_->get_node(result.entity_node_ids.at("bob"))->metadata.at("entity_type"), "person");
}

}  // namespace
}  // namespace velora
