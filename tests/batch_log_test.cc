// The bytes a batch commit writes to the log: every record framed exactly as
// the per-record encoders frame it, whatever mix and size of records the
// batch holds, and the grouped checksum that the commit path uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/file_names.h"
#include "storage/hash.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

std::string RandomBytes(std::mt19937& rng, size_t max, size_t min = 0) {
  std::string bytes(std::uniform_int_distribution<size_t>(min, max)(rng), '\0');
  for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
  return bytes;
}

TEST(ChecksumGroupTest, EachHashMatchesTheSingleHash) {
  std::mt19937 rng(11);
  for (size_t count = 0; count <= 13; ++count) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> texts;
      for (size_t i = 0; i < count; ++i) texts.push_back(RandomBytes(rng, round % 2 == 0 ? 40 : 3000));
      std::vector<std::string_view> views(texts.begin(), texts.end());
      std::vector<uint64_t> hashes(count + 1, 7);
      fnv1a64_each(views.data(), count, hashes.data());
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(hashes[i], fnv1a64(texts[i])) << count << " " << i;
      EXPECT_EQ(hashes[count], 7U);  // nothing written past the last
    }
  }
}

// A node encoded from its input form with the id and version a commit gives
// it is byte for byte the payload of the row it becomes.
TEST(BatchLogTest, InputPayloadMatchesStoredRowPayload) {
  std::mt19937 rng(8);
  for (int i = 0; i < 200; ++i) {
    NodeInput input;
    input.content = RandomBytes(rng, 50);
    input.vector.resize(rng() % 20);
    for (float& x : input.vector) x = std::normal_distribution<float>(0.0F, 5.0F)(rng);
    input.signature = (uint64_t{rng()} << 32) | rng();
    input.incident = rng();
    input.is_root = rng() % 2 == 0;
    input.is_symptom = rng() % 2 == 0;
    input.is_impact = rng() % 2 == 0;
    for (int m = 0; m < i % 3; ++m) input.metadata[RandomBytes(rng, 5)] = RandomBytes(rng, 7);
    if (i % 2 == 0) input.lattice = LatticeCoord{static_cast<int32_t>(rng()), -static_cast<int32_t>(rng() % 9), 3};
    input.defect_type = static_cast<DefectType>(rng() % 3);
    const uint32_t id = rng();
    const uint64_t version = (uint64_t{rng()} << 20) + rng();

    Node row;
    row.id = id;
    row.content = input.content;
    row.vector = input.vector;
    row.signature = input.signature;
    row.incident = input.incident;
    row.is_root = input.is_root;
    row.is_symptom = input.is_symptom;
    row.is_impact = input.is_impact;
    row.metadata = input.metadata;
    row.lattice = input.lattice;
    row.defect_type = input.defect_type;
    row.created_version = version;
    std::string encoded = "x";
    append_node_payload(&encoded, input, id, version, "PUT_NODE\t12");
    EXPECT_EQ(encoded, "x" + node_payload(row, "PUT_NODE\t12"));
  }
}

// A batch over the nodes `earlier` put before it: three deletions, `count`
// new nodes (every `large_every`-th with a content far larger than a checksum
// group; some with lattice cells from `first_cell` on) and 400 edges.
BatchInput MakeBatch(std::mt19937& rng, const std::vector<uint32_t>& earlier, int count, int large_every,
                     uint32_t dimension, int first_cell = 0) {
  std::normal_distribution<float> component(0.0F, 1.0F);
  BatchInput batch;
  batch.deletions = {earlier[4], earlier[1], earlier[2]};
  for (int i = 0; i < count; ++i) {
    NodeInput input;
    input.content = i % large_every == 7 ? RandomBytes(rng, 200000, 150000) : RandomBytes(rng, 60);
    input.vector.resize(dimension);
    for (float& x : input.vector) x = component(rng);
    input.signature = rng();
    input.incident = rng() % 5;
    input.is_root = rng() % 2 == 0;
    input.is_impact = rng() % 3 == 0;
    if (rng() % 4 == 0) input.metadata[RandomBytes(rng, 6)] = RandomBytes(rng, 9);
    if (i % 10 == 0) input.lattice = LatticeCoord{first_cell + i, -i / 3, i % 4};
    batch.nodes.push_back(std::move(input));
  }
  for (int i = 0; i < 400; ++i) {
    EdgeInput edge;
    edge.from = i % 3 == 0 ? earlier[0] : earlier[3];
    edge.to = i % 7 == 0 ? earlier[5] : earlier[3];
    edge.confidence = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    edge.bond_strength = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    if (i % 5 == 0) edge.metadata[RandomBytes(rng, 4)] = RandomBytes(rng, 4);
    batch.edges.push_back(edge);
  }
  return batch;
}

class BatchLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.dimension = 8;
    ASSERT_TRUE(db_.open(dir_.path(), options_).ok());
    earlier_.resize(6);
    for (uint32_t& id : earlier_) {
      NodeInput input;
      input.content = "earlier";
      input.vector.assign(options_.dimension, 0.25F);
      ASSERT_TRUE(db_.put_node(input, &id).ok());
    }
  }

  std::filesystem::path wal() const { return dir_.path() / kWalFileName; }

  TempDir dir_;
  DBOptions options_;
  VeloraDB db_;
  std::vector<uint32_t> earlier_;
};

// The transaction a batch appends, rebuilt record by record from what the
// database holds afterwards, must equal the appended bytes: for batches
// framed on the calling thread (under a megabyte and of a few) and for one
// large enough to be framed by several threads.
TEST_F(BatchLogFixture, AppendedBytesMatchPerRecordFrames) {
  struct Case {
    int nodes;
    int large_every;
    size_t min_bytes;
  };
  std::mt19937 rng(3);
  for (const Case& c : {Case{500, 500, size_t{256} << 10}, Case{3000, 500, size_t{2} << 20},
                        Case{30000, 1000, size_t{16} << 20}}) {
    const BatchInput batch = MakeBatch(rng, earlier_, c.nodes, c.large_every, options_.dimension, c.nodes);
    const std::string before = ReadFile(wal());
    BatchResult result;
    ASSERT_TRUE(db_.put_batch(batch, &result).ok());
    const std::string after = ReadFile(wal());
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    const std::string appended = after.substr(before.size());

    // The transaction id is the BEGIN record's field.
    std::string_view begin_payload;
    ASSERT_TRUE(parse_frame_view(std::string_view(appended).substr(0, appended.find('\n')), &begin_payload));
    ASSERT_EQ(begin_payload.substr(0, 6), "BEGIN\t");
    const std::string txid(begin_payload.substr(6));

    ASSERT_EQ(result.node_ids.size(), batch.nodes.size());
    ASSERT_EQ(result.edge_ids.size(), batch.edges.size());
    const std::optional<Node> first = db_.get_node(result.node_ids.front());
    ASSERT_TRUE(first.has_value());
    std::string expected = make_frame("BEGIN\t" + txid);
    uint64_t version = first->created_version - batch.deletions.size();
    for (const uint32_t id : batch.deletions) {
      expected +=
          make_frame("DELETE_NODE\t" + txid + "\t" + std::to_string(id) + "\t" + std::to_string(version++));
    }
    for (const uint32_t id : result.node_ids) {
      const std::optional<Node> node = db_.get_node(id);
      ASSERT_TRUE(node.has_value());
      expected +=
          make_frame("PUT_NODE\t" + txid + "\t" + node_payload(*node, "PUT_NODE").substr(sizeof("PUT_NODE")));
    }
    for (const uint32_t id : result.edge_ids) {
      const std::optional<Edge> edge = db_.get_edge(id);
      ASSERT_TRUE(edge.has_value());
      expected +=
          make_frame("PUT_EDGE\t" + txid + "\t" + edge_payload(*edge, "PUT_EDGE").substr(sizeof("PUT_EDGE")));
    }
    expected += make_frame("COMMIT\t" + txid);
    EXPECT_GT(appended.size(), c.min_bytes);
    EXPECT_TRUE(appended == expected) << c.nodes;

    // The next batch deletes other nodes.
    for (size_t i = 0; i < earlier_.size(); ++i) earlier_[i] = result.node_ids[10 + i];
  }
  // A reopen replays the log: the same rows give the same answers.
  std::vector<std::vector<SearchResult>> answers;
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 5; ++q) {
    std::vector<float> query(options_.dimension);
    for (float& x : query) x = std::normal_distribution<float>(0.0F, 1.0F)(rng);
    queries.push_back(query);
    answers.push_back(db_.vector_search(query, 10));
  }
  ASSERT_TRUE(db_.close().ok());
  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir_.path(), options_).ok());
  EXPECT_EQ(reopened.node_count(), 6U - 3U + 500U - 3U + 3000U - 3U + 30000U);
  for (size_t q = 0; q < queries.size(); ++q) {
    const std::vector<SearchResult> again = reopened.vector_search(queries[q], 10);
    ASSERT_EQ(again.size(), answers[q].size());
    for (size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].id, answers[q][i].id);
      EXPECT_EQ(again[i].score, answers[q][i].score);
    }
  }
}

// A large batch whose log write or flush fails leaves neither log bytes nor
// rows behind, whichever thread framed its records, and the database takes
// the same batch afterwards (after a failed flush, once it is reopened).
TEST_F(BatchLogFixture, FailedLargeBatchLeavesNothingBehind) {
  std::mt19937 rng(4);
  const BatchInput batch = MakeBatch(rng, earlier_, 30000, 1000, options_.dimension);
  const std::string before = ReadFile(wal());
  for (const char* fault : {"VELORADB_TEST_FAIL_WAL_WRITE", "VELORADB_TEST_FAIL_WAL_FSYNC"}) {
    test_support::ScopedEnv env(fault, "1");
    BatchResult result;
    EXPECT_FALSE(db_.put_batch(batch, &result).ok()) << fault;
    EXPECT_TRUE(ReadFile(wal()) == before) << fault;
    EXPECT_EQ(db_.node_count(), 6U) << fault;
    EXPECT_EQ(db_.edge_count(), 0U) << fault;
  }
  ASSERT_TRUE(db_.close().ok());
  ASSERT_TRUE(db_.open(dir_.path(), options_).ok());
  BatchResult result;
  ASSERT_TRUE(db_.put_batch(batch, &result).ok());
  EXPECT_EQ(result.node_ids.front(), earlier_.back() + 1);
  EXPECT_EQ(db_.node_count(), 6U - 3U + 30000U);
  ASSERT_TRUE(db_.close().ok());
  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir_.path(), options_).ok());
  EXPECT_EQ(reopened.node_count(), 6U - 3U + 30000U);
  EXPECT_EQ(reopened.edge_count(), 400U);
}

}  // namespace
}  // namespace velora
