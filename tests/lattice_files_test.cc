// The physical lattice files: the framed text file, the binary file of fixed
// cell records, the node index table, the incremental primary-mode update,
// and the refusals that keep the live files intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"
#include "tests/apply_helpers.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::MakeEdge;
using test_support::MakeNode;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::Writer;

// Eight bytes of magic, two 32-bit fields and three 64-bit fields: 8 + 2 * 4 + 3 * 8 = 40.
constexpr uint64_t kHeaderBytes = 40;
// Sixty bytes of cell data and a four-byte checksum over them. The fixed size lets the ordinal
// alone give a record's place: ordinal 3 starts at 40 + 3 * 64 = 232.
constexpr uint64_t kRecordBytes = 64;

// Assembles a little-endian value from its last byte down, whatever the host's byte order; the
// bytes 01 02 00 00 give 0x0201 = 513. The cast to unsigned char stops a byte such as 0xff from
// being sign-extended over the bits already shifted in, and at() throws if the file is too short.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

uint64_t Le64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The decoded file header. snapshot is the number of the last applied write, so it also counts
// writes that put nothing into the lattice.
struct Header {
  std::string magic;
  uint32_t version, radius;
  uint64_t cells_per_layer, cell_count, snapshot;
};

Header ReadHeader(const std::string& file) {
  return Header{file.substr(0, 8), Le32(file, 8),  Le32(file, 12),
                Le64(file, 16),    Le64(file, 24), Le64(file, 32)};
}

// The 64 bytes of the record at `ordinal`.
std::string RecordAt(const std::string& file, uint64_t ordinal) {
  return file.substr(kHeaderBytes + ordinal * kRecordBytes, kRecordBytes);
}

// Fields stand in file order. neighbors is indexed by direction: 0 leads to (+1, 0), and d + 3
// (mod 6) is opposite to d. 0xffffffff marks a direction without a neighbour. Since 0 is a valid
// node id, occupied is what tells the record of node 0 from the zero bytes of an empty cell.
struct Record {
  int32_t q, r, layer;
  uint32_t node_id;
  uint32_t neighbors[6];
  uint64_t vector_length, content_length;
  uint32_t occupied, checksum;
};

// Reading each field at its fixed offset keeps the result independent of host byte order and
// struct padding.
Record DecodeRecord(const std::string& bytes) {
  Record record{};
  record.q = static_cast<int32_t>(Le32(bytes, 0));
  record.r = static_cast<int32_t>(Le32(bytes, 4));
  record.layer = static_cast<int32_t>(Le32(bytes, 8));
  record.node_id = Le32(bytes, 12);
  for (int dir = 0; dir < 6; ++dir) record.neighbors[dir] = Le32(bytes, 16 + 4 * dir);
  record.vector_length = Le64(bytes, 40);
  record.content_length = Le64(bytes, 48);
  record.occupied = Le32(bytes, 56);
  record.checksum = Le32(bytes, 60);
  return record;
}

// The checksum covers bytes 0 to 59 and sits in the last four, so it is not part of its own input.
// Use this on occupied cells: an empty cell is zero throughout, its checksum field included.
bool ChecksumHolds(const std::string& record) {
  return fnv1a32(record.data(), 60, kFnv1a32Start) == Le32(record, 60);
}

bool AllZero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

// The vector has two components to match the dimension set by Configure, which is why the records
// below show a vector_length of 2.
Node Placed(uint32_t id, LatticeCoord coord, std::string content = "") {
  Node node = MakeNode(id, {1.0f, 2.0f}, coord);
  node.content = std::move(content);
  return node;
}

// A handle whose state is driven directly: paths set as open sets them, each
// test in a fresh directory of its own.
class LatticeFilesTest : public ::testing::Test {
 protected:
  // Fills in the paths that the writers use, without opening a database on disk. impl_ points at
  // the state behind db_ and does not own it.
  void SetUp() override {
    impl_ = internal_state(db_);
    impl_->dir = dir_;
    impl_->lattice_path = dir_ / kLatticeFileName;
    impl_->lattice_bin_path = dir_ / kLatticeBinFileName;
    impl_->nodeidx_path = dir_ / kNodeIndexFileName;
  }

  // The options are set before rebuild_indexes runs, so that the rebuild sees them; a test that
  // changes the radius later has to rebuild again. A radius_option of 0 selects the default radius
  // of 256.
  void Configure(bool primary, uint32_t radius_option) {
    impl_->options.dimension = 2;
    impl_->options.physical_lattice_storage = true;
    impl_->options.physical_lattice_primary = primary;
    impl_->options.physical_lattice_radius = radius_option;
    impl_->rebuild_indexes();
  }

  std::string Text() const { return ReadFile(impl_->lattice_path); }
  std::string Binary() const { return ReadFile(impl_->lattice_bin_path); }
  std::string NodeIndex() const { return ReadFile(impl_->nodeidx_path); }

  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from tmp_.
  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  VeloraDB db_;
  VeloraDB::Impl* impl_ = nullptr;
};

// ------------------------------------------------------------ text file ----

TEST_F(LatticeFilesTest, TextFileListsCellsInDenseOrderAndSealsHeader) {
  // Mixes writes that must show up with writes that must not. The node without a place, the
  // deleted node and the edge without a bond type leave their mark only in the snapshot number,
  // which reaches 9.
  Configure(/*primary=*/false, /*radius_option=*/2);
  Writer w(impl_);
  w.PutNode(Placed(7, {1, 0, 0}));                  // v1
  w.PutNode(Placed(3, {0, 0, 0}));                  // v2
  w.PutNode(Placed(2, {0, 0, 1}));                  // v3, alone on layer 1
  w.PutNode(MakeNode(5, {0.0f, 0.0f}));             // v4, not placed
  // Sits next to node 7 in direction 0, so a neighbour link that outlived the delete would show in
  // node 7's cell.
  w.PutNode(Placed(6, {2, 0, 0}));                  // v5, deleted below
  w.PutEdge(MakeEdge(0, 3, 7));                     // v6, not a bond
  w.PutEdge(MakeEdge(4, 7, 3, BondType::sigma));    // v7
  w.PutEdge(MakeEdge(9, 7, 7, BondType::pi));       // v8, self-loop bond
  w.Delete(6);                                      // v9

  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  // LATTICE_BEGIN ends with the snapshot and the cell count. A CELL line holds layer, q, r, node
  // id, six neighbours with -1 for none, and the ids of the bond edges. Node 3 comes before node 7
  // because of its coordinates, not its id or insertion. The self-loop 9 is listed once, and node
  // 2's empty bond list still leaves its tab. LATTICE_END hashes snapshot and count, here "9:3".
  const std::string expected = make_frame("LATTICE_BEGIN\t1\t9\t3") +
                               make_frame("CELL\t0\t0\t0\t3\t7\t-1\t-1\t-1\t-1\t-1\t4") +
                               make_frame("CELL\t0\t1\t0\t7\t-1\t-1\t-1\t3\t-1\t-1\t4,9") +
                               make_frame("CELL\t1\t0\t0\t2\t-1\t-1\t-1\t-1\t-1\t-1\t") +
                               make_frame("LATTICE_END\t" + std::to_string(fnv1a64("9:3")));
  EXPECT_EQ(Text(), expected);
  // The frame starts with the payload length: 13 letters and underscore of LATTICE_BEGIN, three
  // tabs and three digits make 19.
  EXPECT_EQ(Text().substr(0, 3), "19|");
  // Without primary mode only the text file is written, and no temporary stays.
  EXPECT_FALSE(fs::exists(impl_->lattice_bin_path));
  EXPECT_FALSE(fs::exists(impl_->nodeidx_path));
  EXPECT_FALSE(fs::exists(dir_ / "velora.lattice.tmp"));
}

// The single write still moves the snapshot to 1, so the seal is the hash of "1:0". With no
// occupied cell the binary file ends right after its header, and the node index has its heading
// line alone.
TEST_F(LatticeFilesTest, EmptyLatticeWritesOnlyBeginEndAndBareHeader) {
  Configure(/*primary=*/true, /*radius_option=*/1);
  Writer(impl_).PutNode(MakeNode(0, {0.0f, 0.0f}));  // not placed: no cell

  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  EXPECT_EQ(Text(), make_frame("LATTICE_BEGIN\t1\t1\t0") + make_frame("LATTICE_END\t" + std::to_string(fnv1a64("1:0"))));
  const std::string bin = Binary();
  ASSERT_EQ(bin.size(), kHeaderBytes);
  const Header header = ReadHeader(bin);
  EXPECT_EQ(header.cell_count, 0u);
  EXPECT_EQ(header.snapshot, 1u);
  EXPECT_EQ(NodeIndex(), "# node_id\tlayer\tq\tr\tordinal\n");
}

// Switching storage off wins over primary mode: none of the files appears, and the write still
// reports success.
TEST_F(LatticeFilesTest, StorageOffWritesNothing) {
  impl_->options.physical_lattice_storage = false;
  impl_->options.physical_lattice_primary = true;
  impl_->rebuild_indexes();
  EXPECT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---------------------------------------------------------- binary file ----

TEST_F(LatticeFilesTest, BinaryHeaderRecordsAndNodeIndexAreByteExact) {
  Configure(/*primary=*/true, /*radius_option=*/1);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}, "hello"));  // disk ordinal 3
  w.PutNode(Placed(1, {-1, 0, 0}));          // disk ordinal 0
  w.PutNode(Placed(2, {0, 0, 1}, "xy"));     // 7 + 3
  w.PutNode(MakeNode(3, {0.0f, 0.0f}));      // not placed

  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  const std::string bin = Binary();
  // A layer of radius 1 has 3 * 1 * 2 + 1 = 7 cells. Node 2 is the centre of layer 1, at ordinal
  // 10, and the file ends with its record: 11 records, not two full layers of 14.
  ASSERT_EQ(bin.size(), kHeaderBytes + 11 * kRecordBytes);
  // In order: magic, version 1, radius 1, 7 cells per layer, 3 occupied cells, snapshot 4. The
  // node that was not placed counts in the snapshot but not in the cells. The explicit length is
  // needed because the literal contains zero bytes, at the first of which a plain C string would
  // end.
  EXPECT_EQ(bin.substr(0, 40), std::string("VLRHEX1\0"
                                           "\x01\0\0\0"
                                           "\x01\0\0\0"
                                           "\x07\0\0\0\0\0\0\0"
                                           "\x03\0\0\0\0\0\0\0"
                                           "\x04\0\0\0\0\0\0\0",
                                           40));

  // The cell at (-1, 0): a negative coordinate in two's complement and node 0
  // in direction 0.
  const std::string record = RecordAt(bin, 0);
  // In order: q = -1, r = 0, layer 0, node 1, six neighbours, vector length 2, content length 0,
  // occupied 1. The vector length counts components, not bytes.
  const std::string expected_body("\xff\xff\xff\xff" "\0\0\0\0" "\0\0\0\0" "\x01\0\0\0"
                                  "\0\0\0\0" "\xff\xff\xff\xff" "\xff\xff\xff\xff"
                                  "\xff\xff\xff\xff" "\xff\xff\xff\xff" "\xff\xff\xff\xff"
                                  "\x02\0\0\0\0\0\0\0" "\0\0\0\0\0\0\0\0" "\x01\0\0\0",
                                  60);
  EXPECT_EQ(record.substr(0, 60), expected_body);
  EXPECT_TRUE(ChecksumHolds(record));

  const Record centre = DecodeRecord(RecordAt(bin, 3));
  EXPECT_EQ(centre.node_id, 0u);
  EXPECT_EQ(centre.neighbors[3], 1u);
  EXPECT_EQ(centre.content_length, 5u);
  EXPECT_EQ(centre.vector_length, 2u);
  EXPECT_TRUE(ChecksumHolds(RecordAt(bin, 3)));
  const Record upper = DecodeRecord(RecordAt(bin, 10));
  EXPECT_EQ(upper.layer, 1);
  EXPECT_EQ(upper.node_id, 2u);
  EXPECT_EQ(upper.content_length, 2u);
  // Unoccupied cells in front of the last record are plain zeros, without the 0xffffffff that an
  // occupied cell uses for a missing neighbour.
  for (uint64_t empty : {1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(AllZero(RecordAt(bin, empty))) << empty;

  // Rows are ordered by node id, so the ordinals run 3, 0, 10 rather than in file order.
  EXPECT_EQ(NodeIndex(),
            "# node_id\tlayer\tq\tr\tordinal\n"
            "0\t0\t0\t0\t3\n"
            "1\t0\t-1\t0\t0\n"
            "2\t1\t0\t0\t10\n");
  EXPECT_FALSE(fs::exists(dir_ / "velora.lattice.bin.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "velora.nodeidx.tmp"));
}

// Radius 256 gives 3 * 256 * 257 + 1 = 197377 cells per layer, with the origin in the middle at
// ordinal (197377 - 1) / 2 = 98688. The file stops after that record, hence 98689 records and not
// a full layer.
TEST_F(LatticeFilesTest, DefaultRadiusPlacesOriginAtCentreOrdinal) {
  Configure(/*primary=*/true, /*radius_option=*/0);
  Writer(impl_).PutNode(Placed(0, {0, 0, 0}, "c"));

  // The binary writer is called on its own, with the dense cells as its input; it writes the node
  // index too, as the last check shows.
  ASSERT_TRUE(impl_->write_physical_lattice_binary_unlocked(impl_->dense_lattice_cells).ok());
  EXPECT_EQ(fs::file_size(impl_->lattice_bin_path), kHeaderBytes + 98689 * kRecordBytes);
  const std::string bin = Binary();
  const Header header = ReadHeader(bin);
  EXPECT_EQ(header.radius, 256u);
  EXPECT_EQ(header.cells_per_layer, 197377u);
  EXPECT_EQ(header.cell_count, 1u);
  const std::string record = RecordAt(bin, 98688);
  EXPECT_EQ(DecodeRecord(record).node_id, 0u);
  EXPECT_EQ(DecodeRecord(record).occupied, 1u);
  EXPECT_TRUE(ChecksumHolds(record));
  EXPECT_TRUE(AllZero(bin.substr(kHeaderBytes, 98688 * kRecordBytes)));
  EXPECT_EQ(NodeIndex(), "# node_id\tlayer\tq\tr\tordinal\n0\t0\t0\t0\t98688\n");
}

// ---------------------------------------------------- incremental update ----

TEST_F(LatticeFilesTest, IncrementalNodePatchesRecordsHeaderAndIndex) {
  Configure(/*primary=*/true, /*radius_option=*/2);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}));  // disk ordinal 9
  w.PutNode(Placed(1, {1, 0, 0}));  // disk ordinal 14
  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  const std::string text = Text();
  const std::string index = NodeIndex();
  const std::string before = Binary();

  // (0, 1) touches node 1 in direction 1 and node 0 in direction 2.
  const Node added = Placed(2, {0, 1, 0}, "new");
  // The node has to be applied first, because the incremental write looks for its cell in the
  // dense lattice index and refuses a node that is missing there.
  w.PutNode(added);
  ASSERT_TRUE(impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(added)).ok());

  // The new row goes at the end and the earlier rows stay as they were.
  EXPECT_EQ(NodeIndex(), index + "2\t0\t0\t1\t10\n");
  // The text file takes no part in the incremental update and still describes snapshot 2.
  EXPECT_EQ(Text(), text);
  const std::string after = Binary();
  // Ordinal 10 lies before the last record, 14, so the file keeps its 15 records.
  ASSERT_EQ(after.size(), before.size());
  const Header header = ReadHeader(after);
  EXPECT_EQ(header.cell_count, 3u);
  EXPECT_EQ(header.snapshot, 3u);
  const Record own = DecodeRecord(RecordAt(after, 10));
  EXPECT_EQ(own.node_id, 2u);
  EXPECT_EQ(own.neighbors[1], 1u);
  EXPECT_EQ(own.neighbors[2], 0u);
  EXPECT_EQ(own.content_length, 3u);
  // Both neighbours link back in the opposite direction: 2 + 3 = 5 for node 0 and 1 + 3 = 4 for
  // node 1. Their records change, so their checksums must be renewed too, which the loop below
  // checks.
  EXPECT_EQ(DecodeRecord(RecordAt(after, 9)).neighbors[5], 2u);
  EXPECT_EQ(DecodeRecord(RecordAt(after, 14)).neighbors[4], 2u);
  for (uint64_t ordinal : {9, 10, 14}) EXPECT_TRUE(ChecksumHolds(RecordAt(after, ordinal))) << ordinal;
  // Nothing else moved.
  for (uint64_t ordinal = 0; ordinal < 15; ++ordinal) {
    if (ordinal == 9 || ordinal == 10 || ordinal == 14) continue;
    EXPECT_EQ(RecordAt(after, ordinal), RecordAt(before, ordinal)) << ordinal;
  }
}

// A recreated file holds only what this one update touches: the new node's record at 4 and its
// neighbour's at 9. Node 1 at ordinal 14 is not brought back, so the file ends early, although the
// header counts all 3 placed nodes, a number that cannot come from the removed file. The node
// index likewise gets its heading and the new row, without rows for nodes 0 and 1.
TEST_F(LatticeFilesTest, IncrementalNodeRecreatesMissingFiles) {
  Configure(/*primary=*/true, /*radius_option=*/2);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}));  // disk ordinal 9
  w.PutNode(Placed(1, {1, 0, 0}));  // disk ordinal 14
  w.PutNode(MakeNode(2, {0.0f, 0.0f}));
  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  fs::remove(impl_->lattice_bin_path);
  fs::remove(impl_->nodeidx_path);

  const Node added = Placed(3, {-1, 0, 0});  // disk ordinal 4, next to node 0 only
  w.PutNode(added);
  ASSERT_TRUE(impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(added)).ok());

  const std::string bin = Binary();
  ASSERT_EQ(bin.size(), kHeaderBytes + 10 * kRecordBytes);  // ends after node 0's record
  const Header header = ReadHeader(bin);
  EXPECT_EQ(header.magic, std::string("VLRHEX1\0", 8));
  EXPECT_EQ(header.cell_count, 3u);
  EXPECT_EQ(header.snapshot, 4u);
  EXPECT_EQ(DecodeRecord(RecordAt(bin, 4)).node_id, 3u);
  EXPECT_EQ(DecodeRecord(RecordAt(bin, 9)).neighbors[3], 3u);
  for (uint64_t ordinal = 0; ordinal < 10; ++ordinal) {
    if (ordinal == 4 || ordinal == 9) continue;
    EXPECT_TRUE(AllZero(RecordAt(bin, ordinal))) << ordinal;
  }
  EXPECT_EQ(NodeIndex(), "# node_id\tlayer\tq\tr\tordinal\n3\t0\t-1\t0\t4\n");
}

// Outside primary mode, and for a node without a place, the call succeeds and creates no file. A
// placed node that was never applied is a caller's mistake and gets an error instead.
TEST_F(LatticeFilesTest, IncrementalNodeOutsidePrimaryModeOrUnplacedDoesNothing) {
  Configure(/*primary=*/false, /*radius_option=*/2);
  Writer w(impl_);
  const Node placed = Placed(0, {0, 0, 0});
  w.PutNode(placed);
  EXPECT_TRUE(impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(placed)).ok());
  impl_->options.physical_lattice_primary = true;
  const Node unplaced = MakeNode(1, {0.0f, 0.0f});
  w.PutNode(unplaced);
  EXPECT_TRUE(impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(unplaced)).ok());
  EXPECT_TRUE(fs::is_empty(dir_));

  const Node stray = Placed(9, {1, 0, 0});  // never applied: no dense cell
  const Status status = impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(stray));
  EXPECT_TRUE(status.is(StatusCode::invalid_argument));
  EXPECT_EQ(status.message, "node missing from dense lattice index");
}

// ------------------------------------------- refusals keep the live files ----

TEST_F(LatticeFilesTest, RadiusNoLongerHoldingACellFailsAndKeepsLiveFiles) {
  Configure(/*primary=*/true, /*radius_option=*/2);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}));
  w.PutNode(Placed(1, {2, 0, 0}));
  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  const std::string bin = Binary();
  const std::string index = NodeIndex();

  // Shrinks the radius under existing data: node 1 at (2, 0) is two steps from the origin and no
  // longer fits. The write must fail before either live file is replaced.
  impl_->options.physical_lattice_radius = 1;
  impl_->rebuild_indexes();
  const Status status = impl_->write_physical_lattice_binary_unlocked(impl_->dense_lattice_cells);
  EXPECT_TRUE(status.is(StatusCode::invalid_argument));
  EXPECT_EQ(status.message, "lattice coord outside physical lattice radius");
  EXPECT_EQ(Binary(), bin);
  EXPECT_EQ(NodeIndex(), index);
}

// Record ordinals count up from layer 0, so a negative layer has no place in the binary file. The
// refusal must come before a live file is created.
TEST_F(LatticeFilesTest, NegativeLayerIsRefusedByBinaryWriter) {
  Configure(/*primary=*/true, /*radius_option=*/2);
  Writer(impl_).PutNode(Placed(0, {0, 0, -1}));
  const Status status = impl_->write_physical_lattice_binary_unlocked(impl_->dense_lattice_cells);
  EXPECT_TRUE(status.is(StatusCode::invalid_argument));
  EXPECT_EQ(status.message, "physical lattice primary requires a non-negative layer");
  EXPECT_FALSE(fs::exists(impl_->lattice_bin_path));
}

TEST_F(LatticeFilesTest, RecordOffsetIsCheckedAndBounded) {
  constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  // At radius 256 this record ends 4,890,520 bytes short of 1 TiB, while one more layer takes
  // 197377 * 64 = 12,632,128 bytes, so the centre of layer 87041 no longer fits.
  constexpr uint64_t kLastFittingLayer = 87040;  // its centre record still ends below 1 TiB
  struct Case {
    LatticeCoord coord;
    uint32_t radius_option;
    uint64_t offset;      // when ok
    const char* message;  // nullptr when ok
  };
  // Layer 1 has its centre at 197377 + 98688 = 296065. At radius 2000000000 the centre ordinal is
  // about 6e18, which fits 64 bits, while 64 times that does not. The largest radius fails in two
  // ways: for the origin the count of cells before it overflows, while for the smallest q that
  // count fits and the cells per layer overflow. (256, 1) is |256 + 1| = 257 steps out, one over
  // the default radius.
  const Case cases[] = {
      {{0, 0, 0}, 0, 40 + 98688 * 64, nullptr},
      {{0, 0, 1}, 0, 40 + 296065 * 64, nullptr},
      {{0, 0, static_cast<int32_t>(kLastFittingLayer)}, 0, 40 + (kLastFittingLayer * 197377 + 98688) * 64, nullptr},
      {{0, 0, static_cast<int32_t>(kLastFittingLayer + 1)}, 0, 0, "physical lattice record offset out of range"},
      {{0, 0, kI32Max}, 0, 0, "physical lattice record offset out of range"},
      {{0, 0, 0}, 2000000000, 0, "physical lattice record offset out of range"},  // ordinal * 64 overflows
      {{kI32Min, 0, 0}, kU32Max, 0, "physical lattice radius too large: cells per layer overflow 64 bits"},
      {{0, 0, 0}, kU32Max, 0, "physical lattice ordinal overflows 64 bits"},
      {{0, 0, -1}, 0, 0, "physical lattice primary requires a non-negative layer"},
      {{256, 1, 0}, 0, 0, "lattice coord outside physical lattice radius"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.coord.q) + "," + std::to_string(c.coord.r) + "," + std::to_string(c.coord.layer) +
                 " radius " + std::to_string(c.radius_option));
    impl_->options.physical_lattice_radius = c.radius_option;
    // An arbitrary start value that must survive a refusal: the offset may be written only on
    // success.
    uint64_t offset = 7;
    const Status status = impl_->physical_record_offset_unlocked(c.coord, &offset);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(offset, c.offset);
      EXPECT_LE(offset + kRecordBytes, lattice::kMaxPhysicalLatticeFileBytes);
    } else {
      EXPECT_TRUE(status.is(StatusCode::invalid_argument));
      EXPECT_EQ(status.message, c.message);
      EXPECT_EQ(offset, 7u);
    }
  }
}

TEST_F(LatticeFilesTest, FarLayerIsRefusedByEveryWriterWithoutTouchingTheFile) {
  Configure(/*primary=*/true, /*radius_option=*/0);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}));
  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  const std::string bin = Binary();
  const std::string index = NodeIndex();

  // Layer 1 << 20 = 1048576, at 12,632,128 bytes per layer, would start about 13 TB into the file,
  // far over the limit, although the layer is a valid non-negative number.
  const Node far = Placed(1, {0, 0, 1 << 20});
  w.PutNode(far);
  const Status incremental = impl_->write_incremental_physical_lattice_node_unlocked(NodeRow(far));
  EXPECT_THAT(incremental.message, HasSubstr("physical lattice"));
  EXPECT_TRUE(incremental.is(StatusCode::invalid_argument));
  // The node stays in memory after the incremental refusal, so the full write meets the same cell
  // and must refuse it too.
  const Status full = impl_->write_physical_lattice_unlocked();
  EXPECT_THAT(full.message, HasSubstr("physical lattice"));
  EXPECT_TRUE(full.is(StatusCode::invalid_argument));

  // A record written at the far offset would have stretched the file, which its size shows.
  EXPECT_EQ(fs::file_size(impl_->lattice_bin_path), bin.size());
  EXPECT_EQ(Binary(), bin);
  EXPECT_EQ(NodeIndex(), index);
}

// A temporary file that cannot be opened (a directory in its place) or that
// refuses its bytes (a link to /dev/full) fails the full write, with the
// system's reason, and never replaces the live file.
TEST_F(LatticeFilesTest, FailedTemporaryFileNeverReplacesLiveFile) {
  // Writes to /dev/full fail with ENOSPC, which produces the flush failures without filling a
  // disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* target;
    bool directory;  // else a link to /dev/full
    const char* message;
  };
  const Case cases[] = {
      {kLatticeFileName, true, "cannot write physical lattice tmp"},
      {kLatticeFileName, false, "failed flushing physical lattice tmp"},
      {kLatticeBinFileName, true, "cannot write physical lattice binary tmp"},
      {kLatticeBinFileName, false, "failed flushing physical lattice binary tmp"},
      {kNodeIndexFileName, true, "cannot write nodeidx tmp"},
      {kNodeIndexFileName, false, "failed flushing nodeidx tmp"},
  };
  // Radius 8 leaves room for the six nodes added below, at (1, 0) to (6, 0).
  Configure(/*primary=*/true, /*radius_option=*/8);
  Writer w(impl_);
  w.PutNode(Placed(0, {0, 0, 0}));
  ASSERT_TRUE(impl_->write_physical_lattice_unlocked().ok());
  uint32_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.directory ? " directory" : " /dev/full"));
    const fs::path target = dir_ / c.target;
    const fs::path tmp = dir_ / (std::string(c.target) + ".tmp");
    // Read anew in each pass, since a failed full write may already have replaced the files it
    // finished earlier. Only the target of the case has to stay unchanged.
    const std::string live = ReadFile(target);
    if (c.directory) {
      // A directory cannot be opened for writing, so this stops the writer at the open with
      // EISDIR. The link below does open and fails only when bytes are flushed.
      fs::create_directory(tmp);
    } else {
      fs::create_symlink("/dev/full", tmp);
    }
    w.PutNode(Placed(next_id, {static_cast<int32_t>(next_id), 0, 0}));  // the files would change
    ++next_id;

    // The system's reason follows the words.
    const std::string reason = platform::error_text(c.directory ? EISDIR : ENOSPC);
    const Status status = impl_->write_physical_lattice_unlocked();
    EXPECT_TRUE(status.is(StatusCode::io_error));
    EXPECT_EQ(status.message, std::string(c.message) + ": " + reason);
    EXPECT_EQ(ReadFile(target), live);
    // symlink_status does not follow links, so a /dev/full link renamed over the target would be
    // caught here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    // Frees the name for the next case, which may put the other kind of entry there. For a link
    // this removes the link itself, not /dev/full.
    fs::remove(tmp);
  }
}

}  // namespace
}  // namespace velora
