// Finding an earlier extraction ingest's node from outside the ingest: by
// source and external id, never confused by ids that hold the separator,
// and never a deleted node.
#include "storage/extraction_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/db.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

class ExtractionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    ASSERT_TRUE(db_.open(dir_.path(), options).ok());
  }
  uint32_t Ingest(const std::string& source, const std::string& external_id) {
    ExtractionInput input;
    input.source_id = source;
    ExtractionNode node;
    node.external_id = external_id;
    node.content = source + "/" + external_id;
    node.vector = {1.0f, 0.0f};
    input.nodes.push_back(node);
    ExtractionResult result;
    const Status s = db_.put_extraction(input, &result);
    EXPECT_TRUE(s.ok()) << s.message;
    return result.external_to_node_id.at(external_id);
  }
  std::optional<uint32_t> Find(const std::string& source, const std::string& external_id) {
    const std::optional<Node> node = ingested_extraction_node(db_, source, external_id);
    return node ? std::optional<uint32_t>(node->id) : std::nullopt;
  }

  test_support::TempDir dir_;
  VeloraDB db_;
};

TEST_F(ExtractionLookupTest, BySourceAndExternalId) {
  const uint32_t a = Ingest("doc", "x");
  const uint32_t joined = Ingest("doc\x1Ex", "y");  // scoped id "doc\x1Ex\x1Ey"
  EXPECT_EQ(Find("doc", "x"), a);
  EXPECT_EQ(Find("doc\x1Ex", "y"), joined);
  EXPECT_EQ(Find("doc", "x\x1Ey"), std::nullopt) << "same scoped text, another identity";
  EXPECT_EQ(Find("other", "x"), std::nullopt);
  EXPECT_EQ(Find("doc", "z"), std::nullopt);

  // A node whose metadata merely copies the keys is not an ingest's.
  NodeInput forged;
  forged.content = "forged";
  forged.vector = {0.0f, 1.0f};
  forged.metadata = {{"velora_scoped_external_id", "src\x1E" "f"}, {"velora_source_id", "src"},
                     {"velora_external_id", "g"}};
  uint32_t id = 0;
  ASSERT_TRUE(db_.put_node(forged, &id).ok());
  EXPECT_EQ(Find("src", "f"), std::nullopt);

  ASSERT_TRUE(db_.delete_node(a).ok());
  EXPECT_EQ(Find("doc", "x"), std::nullopt);
}

}  // namespace
}  // namespace velora
