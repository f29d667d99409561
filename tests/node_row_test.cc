// NodeRow against the Node it was packed from: every field, every float bit
// and every metadata byte come back, in key order, for random nodes with
// empty and long texts, bytes of 0x80 and above, NUL bytes and all flags;
// copies and moves keep what the vector index relies on.
#include "storage/file_names.h"
#include "storage/node_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/vector_index.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Fields compared one by one; floats by their bits, so NaN payloads and -0
// count too.
void ExpectSameNode(const Node& actual, const Node& expected) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.content, expected.content);
  ASSERT_EQ(actual.vector.size(), expected.vector.size());
  if (!expected.vector.empty()) {
    EXPECT_EQ(std::memcmp(actual.vector.data(), expected.vector.data(), expected.vector.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(actual.signature, expected.signature);
  EXPECT_EQ(actual.incident, expected.incident);
  EXPECT_EQ(actual.is_root, expected.is_root);
  EXPECT_EQ(actual.is_symptom, expected.is_symptom);
  EXPECT_EQ(actual.is_impact, expected.is_impact);
  EXPECT_EQ(actual.metadata, expected.metadata);
  EXPECT_EQ(actual.lattice, expected.lattice);
  EXPECT_EQ(actual.defect_type, expected.defect_type);
  EXPECT_EQ(actual.created_version, expected.created_version);
  EXPECT_EQ(actual.deleted_version, expected.deleted_version);
}

// Random bytes of every value, lengths around the one-, two- and three-byte
// length fields (up to the first `lengths` of them).
std::string RandomBytes(std::mt19937_64& rng, size_t lengths) {
  static constexpr size_t kLengths[] = {0, 1, 15, 16, 127, 128, 129, 300, 16383, 16384, 70000};
  const size_t length = kLengths[rng() % std::min(lengths, std::size(kLengths))] + (rng() % 3 == 0 ? rng() % 40 : 0);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? rng() % 3 : rng());  // NULs and low bytes often
  return bytes;
}

float RandomFloat(std::mt19937_64& rng) {
  const auto bits = static_cast<uint32_t>(rng());
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// `lengths` as for RandomBytes; the default takes every length.
Node RandomNode(std::mt19937_64& rng, size_t lengths = SIZE_MAX) {
  Node node;
  node.id = static_cast<uint32_t>(rng());
  if (rng() % 4 != 0) node.content = RandomBytes(rng, lengths);
  if (rng() % 5 != 0) {
    node.vector.resize(rng() % 4 == 0 ? rng() % 300 : 8);
    for (float& x : node.vector) x = RandomFloat(rng);
  }
  node.signature = rng();
  node.incident = static_cast<uint32_t>(rng());
  node.is_root = rng() % 2 == 0;
  node.is_symptom = rng() % 2 == 0;
  node.is_impact = rng() % 2 == 0;
  const size_t entries = rng() % 3 == 0 ? 0 : rng() % 12;
  for (size_t i = 0; i < entries; ++i) node.metadata[RandomBytes(rng, lengths)] = RandomBytes(rng, lengths);
  if (rng() % 2 == 0) {
    node.lattice = LatticeCoord{static_cast<int32_t>(rng()), static_cast<int32_t>(rng()), static_cast<int32_t>(rng())};
  }
  node.defect_type = static_cast<DefectType>(rng() % 7);
  node.created_version = rng();
  node.deleted_version = rng() % 2 == 0 ? kNeverDeleted : rng();
  return node;
}

TEST(NodeRowTest, RandomNodesComeBackUnchanged) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    const Node node = RandomNode(rng);
    const NodeRow row(node);
    ExpectSameNode(row.to_node(), node);
    EXPECT_EQ(row.content(), node.content);
    EXPECT_EQ(row.metadata().size(), node.metadata.size());
    // Lookups find each key, and keys around it that are absent find nothing.
    for (const auto& [key, value] : node.metadata) {
      const auto found = row.metadata().find(key);
      ASSERT_NE(found, row.metadata().end());
      EXPECT_EQ(found->second, value);
      const std::string longer = key + '\0';
      EXPECT_EQ(row.metadata().find(longer) != row.metadata().end(), node.metadata.count(longer) == 1);
    }
  }
}

TEST(NodeRowTest, EmptyAndDefaultNodes) {
  const Node empty;
  const NodeRow row(empty);
  ExpectSameNode(row.to_node(), empty);
  EXPECT_EQ(row.block_bytes(), 0u);
  EXPECT_TRUE(row.vector().empty());
  EXPECT_TRUE(row.content().empty());
  EXPECT_TRUE(row.metadata().empty());
  EXPECT_EQ(row.metadata().find(""), row.metadata().end());
  ExpectSameNode(NodeRow().to_node(), Node());

  // Only an empty key and value: still one entry.
  Node blank;
  blank.metadata[""] = "";
  const NodeRow blank_row(blank);
  EXPECT_THAT(blank_row.metadata(), ElementsAre(Pair("", "")));
  ExpectSameNode(blank_row.to_node(), blank);
}

// Metadata comes back in the map's order, where bytes of 0x80 and above sort
// after ASCII and a prefix sorts first.
TEST(NodeRowTest, MetadataIteratesInKeyByteOrder) {
  Node node;
  node.metadata = {{"\xC3\xBC", "u"}, {"a", "1"}, {"ab", "2"}, {std::string("a\0", 2), "nul"}, {"Z", "z"}};
  const NodeRow row(node);
  EXPECT_THAT(row.metadata(), ElementsAre(Pair("Z", "z"), Pair("a", "1"), Pair(std::string("a\0", 2), "nul"),
                                          Pair("ab", "2"), Pair("\xC3\xBC", "u")));
  EXPECT_EQ(row.metadata().find("\xC3\xBC")->second, "u");
  EXPECT_EQ(row.metadata().find("b"), row.metadata().end());
}

TEST(NodeRowTest, WriteInputPacksLikeItsNode) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50; ++i) {
    const Node node = RandomNode(rng);
    NodeInput input;
    input.content = node.content;
    input.vector = node.vector;
    input.signature = node.signature;
    input.incident = node.incident;
    input.is_root = node.is_root;
    input.is_symptom = node.is_symptom;
    input.is_impact = node.is_impact;
    input.metadata = node.metadata;
    input.lattice = node.lattice;
    input.defect_type = node.defect_type;
    Node expected = node;
    expected.deleted_version = kNeverDeleted;
    ExpectSameNode(NodeRow(input, node.id, node.created_version).to_node(), expected);
  }
}

// The vector index keeps pointers to a row's floats: moving the row (as the
// table does when it grows) must leave them where they are; a copy is deep.
TEST(NodeRowTest, MovesKeepTheBlockAndCopiesAreDeep) {
  std::mt19937_64 rng(3);
  Node node = RandomNode(rng);
  node.vector = {1.5f, -0.0f, std::numeric_limits<float>::denorm_min()};
  node.content = "moved";
  NodeRow row(node);
  const float* floats = row.vector().data();

  NodeRow moved(std::move(row));
  EXPECT_EQ(moved.vector().data(), floats);
  EXPECT_TRUE(row.vector().empty());  // NOLINT(bugprone-use-after-move): a moved-from row is empty
  EXPECT_TRUE(row.content().empty());
  EXPECT_TRUE(row.metadata().empty());

  std::vector<NodeRow> table;
  table.push_back(std::move(moved));
  for (int i = 0; i < 100; ++i) table.emplace_back(node);  // grows and moves the first row
  EXPECT_EQ(table[0].vector().data(), floats);
  ExpectSameNode(table[0].to_node(), node);

  NodeRow copy(table[0]);
  EXPECT_NE(copy.vector().data(), floats);
  ExpectSameNode(copy.to_node(), node);
  NodeRow assigned;
  assigned = table[1];
  table[1] = NodeRow(Node());
  ExpectSameNode(assigned.to_node(), node);
  const NodeRow& same = assigned;
  assigned = same;  // assigning a row to itself keeps it
  ExpectSameNode(assigned.to_node(), node);
}

// Through the engine: nodes written in a batch large enough to build its rows
// on helper threads, and one by one, read back as written before and after a
// checkpoint and reopen; the data file holds each node's record exactly as
// the node would encode; searches score the stored floats.
TEST(NodeRowTest, StoredNodesReadBackAsWrittenAndCheckpointByteForByte) {
  test_support::TempDir dir;
  DBOptions options;
  options.dimension = 8;
  options.sync_wal = false;
  std::mt19937_64 rng(11);
  std::vector<NodeInput> inputs(4200);
  for (NodeInput& input : inputs) {
    const Node random = RandomNode(rng, 6);  // texts of up to 168 bytes
    input.content = random.content;
    input.vector.resize(8);
    for (float& x : input.vector) x = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / 7.0f;
    input.signature = random.signature;
    input.incident = random.incident;
    input.is_root = random.is_root;
    input.is_symptom = random.is_symptom;
    input.is_impact = random.is_impact;
    input.metadata = random.metadata;
    input.defect_type = random.defect_type;
  }
  std::vector<Node> expected;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(dir.path(), options).ok());
    BatchInput batch;
    batch.nodes.assign(inputs.begin(), inputs.end() - 5);
    BatchResult result;
    const Status s = db.put_batch(batch, &result);
    ASSERT_TRUE(s.ok()) << s.message;
    for (auto input = inputs.end() - 5; input != inputs.end(); ++input) {
      uint32_t id = 0;
      ASSERT_TRUE(db.put_node(*input, &id).ok());
    }
    ASSERT_TRUE(db.delete_node(3).ok());
    for (uint32_t id = 0; id < inputs.size(); ++id) {
      Node node;
      node.id = id;
      node.content = inputs[id].content;
      node.vector = inputs[id].vector;
      node.signature = inputs[id].signature;
      node.incident = inputs[id].incident;
      node.is_root = inputs[id].is_root;
      node.is_symptom = inputs[id].is_symptom;
      node.is_impact = inputs[id].is_impact;
      node.metadata = inputs[id].metadata;
      node.defect_type = inputs[id].defect_type;
      node.created_version = internal_state(db)->nodes[id].created_version;
      if (id == 3) continue;
      expected.push_back(node);
      const std::optional<Node> stored = db.get_node(id);
      ASSERT_TRUE(stored.has_value());
      ExpectSameNode(*stored, node);
    }
    EXPECT_FALSE(db.get_node(3).has_value());

    // The index refers to the rows' floats: the same answer as an index of
    // the same kind holding copies of the inputs.
    const std::vector<float> query = inputs[17].vector;
    const std::unique_ptr<VectorIndex> copies = make_vector_index(options.vector_index, options.dimension);
    for (const Node& node : expected) ASSERT_TRUE(copies->add(node.id, node.vector).ok());
    const std::vector<SearchResult> scored = copies->search(query, 10);
    const std::vector<SearchResult> found = db.vector_search(query, 10);
    ASSERT_EQ(found.size(), 10u);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].id, scored[i].id);
      EXPECT_EQ(found[i].score, scored[i].score);
    }

    ASSERT_TRUE(db.compact().ok());
    const std::string data = test_support::ReadFile(dir.path() / kDataFileName);
    std::string records;
    for (const Node& node : expected) append_frame(&records, node_payload(node, "DATA_NODE"));
    // The log was not empty, so the file opens with the marker of the log
    // prefix it covers; the node records follow.
    ASSERT_GT(data.size(), records.size());
    const std::string marker = data.substr(0, data.size() - records.size());
    EXPECT_NE(marker.find("DATA_CHECKPOINT\t"), std::string::npos);
    EXPECT_EQ(marker.find('\n'), marker.size() - 1);
    EXPECT_TRUE(data.compare(marker.size(), std::string::npos, records) == 0)
        << "the data file differs from the nodes' records";
    ASSERT_TRUE(db.close().ok());
  }
  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir.path(), options).ok());
  for (const Node& node : expected) {
    const std::optional<Node> stored = reopened.get_node(node.id);
    ASSERT_TRUE(stored.has_value());
    ExpectSameNode(*stored, node);
  }
  std::string report;
  EXPECT_TRUE(reopened.validate(&report).ok()) << report;
}

}  // namespace
}  // namespace velora
