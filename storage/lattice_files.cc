// The physical lattice files: a materialised copy of the dense lattice index
// that can be inspected and addressed outside the process.
//   velora.lattice      framed text, one CELL line per occupied cell between a
//                       LATTICE_BEGIN and a LATTICE_END line;
//   velora.lattice.bin  a 40-byte header and 64-byte cell records, each at
//                       40 + absolute ordinal * 64 (a sparse file);
//   velora.nodeidx      node id -> layer, q, r, ordinal, one line per cell.
//
// Full writes go to a ".tmp" sibling that replaces the live file only after
// it has been completely written and closed without error. The incremental
// writer patches single records and the header in place. Every integer of
// the binary file is serialised field by field, little-endian, so the layout
// never depends on struct padding or on the host's byte order.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "storage/codec.h"
#include "storage/db_impl.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"

namespace velora {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHeaderBytes = 40;
constexpr uint64_t kRecordBytes = 64;
constexpr uint64_t kChecksummedBytes = 60;  // the checksum covers every byte before it
constexpr uint32_t kBinaryFormatVersion = 1;
constexpr char kBinaryMagic[8] = {'V', 'L', 'R', 'H', 'E', 'X', '1', '\0'};
constexpr const char* kTextFormatVersion = "1";
constexpr const char* kNodeIndexHeader = "# node_id\tlayer\tq\tr\tordinal\n";

using HeaderBytes = std::array<char, kHeaderBytes>;
using RecordBytes = std::array<char, kRecordBytes>;

void put_u32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

void put_u64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// Two's complement, as the file stores signed coordinates.
void put_i32(char* at, int32_t value) { put_u32(at, static_cast<uint32_t>(value)); }


// The radius the files use and the cells each layer reserves.
struct LatticeShape {
  uint32_t radius = 0;
  uint64_t cells_per_layer = 0;
};

Status lattice_shape(const DBOptions& options, LatticeShape* shape) {
  shape->radius = lattice::effective_radius(options.physical_lattice_radius);
  if (!lattice::disk_capacity(shape->radius, &shape->cells_per_layer)) {
    return Status::Error(StatusCode::invalid_argument,
                         "physical lattice radius too large: cells per layer overflow 64 bits");
  }
  return Status::Ok();
}

HeaderBytes encode_header(const LatticeShape& shape, uint64_t cell_count, uint64_t snapshot) {
  HeaderBytes bytes{};
  std::memcpy(bytes.data(), kBinaryMagic, sizeof(kBinaryMagic));
  put_u32(bytes.data() + 8, kBinaryFormatVersion);
  put_u32(bytes.data() + 12, shape.radius);
  put_u64(bytes.data() + 16, shape.cells_per_layer);
  put_u64(bytes.data() + 24, cell_count);
  put_u64(bytes.data() + 32, snapshot);
  return bytes;
}

// Serialises `record`; its checksum is computed here, over the bytes already
// laid out, and stored both in the record and in the last four bytes.
RecordBytes encode_record(VeloraDB::Impl::PhysicalCellRecord* record) {
  RecordBytes bytes{};
  put_i32(bytes.data() + 0, record->q);
  put_i32(bytes.data() + 4, record->r);
  put_i32(bytes.data() + 8, record->layer);
  put_u32(bytes.data() + 12, record->node_id);
  for (int dir = 0; dir < 6; ++dir) put_u32(bytes.data() + 16 + 4 * dir, record->neighbors[dir]);
  put_u64(bytes.data() + 40, record->vector_length);
  put_u64(bytes.data() + 48, record->content_length);
  put_u32(bytes.data() + 56, record->occupied);
  record->checksum = fnv1a32(bytes.data(), kChecksummedBytes, kFnv1a32Start);
  put_u32(bytes.data() + 60, record->checksum);
  return bytes;
}

// The record of an occupied cell; the lengths describe the node only while it
// is a row of the node table that is visible at `snapshot`.
RecordBytes cell_record_bytes(const VeloraDB::Impl::DenseLatticeCell& cell, const std::vector<NodeRow>& nodes,
                              uint64_t snapshot) {
  VeloraDB::Impl::PhysicalCellRecord record;
  record.q = cell.q;
  record.r = cell.r;
  record.layer = cell.layer;
  record.node_id = cell.node_id;
  for (int dir = 0; dir < 6; ++dir) record.neighbors[dir] = cell.neighbors[dir];
  if (cell.node_id < nodes.size()) {
    const NodeRow& node = nodes[cell.node_id];
    if (visible_at(node.created_version, node.deleted_version, snapshot)) {
      record.vector_length = node.vector().size();
      record.content_length = node.content().size();
    }
  }
  record.occupied = 1;
  return encode_record(&record);
}

std::string neighbor_field(uint32_t id) { return id == kNoNeighbor ? "-1" : std::to_string(id); }

std::string cell_payload(const VeloraDB::Impl::DenseLatticeCell& cell) {
  std::string payload = "CELL\t";
  payload += std::to_string(cell.layer);
  payload += '\t';
  payload += std::to_string(cell.q);
  payload += '\t';
  payload += std::to_string(cell.r);
  payload += '\t';
  payload += std::to_string(cell.node_id);
  for (uint32_t neighbor : cell.neighbors) {
    payload += '\t';
    payload += neighbor_field(neighbor);
  }
  payload += '\t';
  for (size_t i = 0; i < cell.bonds.size(); ++i) {
    if (i > 0) payload += ',';
    payload += std::to_string(cell.bonds[i]);
  }
  return payload;
}

std::string node_index_line(uint32_t node_id, const LatticeCoord& coord, uint64_t ordinal) {
  std::string line = std::to_string(node_id);
  line += '\t';
  line += std::to_string(coord.layer);
  line += '\t';
  line += std::to_string(coord.q);
  line += '\t';
  line += std::to_string(coord.r);
  line += '\t';
  line += std::to_string(ordinal);
  line += '\n';
  return line;
}

LatticeCoord coord_of(const VeloraDB::Impl::DenseLatticeCell& cell) { return LatticeCoord{cell.q, cell.r, cell.layer}; }

// A failed stream operation: `words`, then ": " and the system's reason when
// the failed call left one. The streams keep no error code, so errno is read
// (cleared before each stream is opened).
Status stream_failure(const char* words) {
  const int err = errno;
  if (err == 0) return io_error(words);
  return io_error(std::string(words) + ": " + platform::error_text(err));
}

// Flushes and closes `stream`; false when either step, or any write before
// them, failed. A failed close can hide a lost write-back, so it counts too.
template <typename Stream>
bool finish(Stream& stream) {
  stream.flush();
  const bool flushed = !stream.fail();
  stream.close();
  return flushed && !stream.fail();
}

}  // namespace

Status VeloraDB::Impl::physical_record_offset_unlocked(const LatticeCoord& coord, uint64_t* offset) const {
  uint64_t ordinal = 0;
  const Status located = physical_absolute_ordinal_unlocked(coord, &ordinal);
  if (!located.ok()) return located;
  // The header stores the cells per layer, so a radius whose count does not
  // fit cannot be described even when this cell's own ordinal is small.
  LatticeShape shape;
  const Status shaped = lattice_shape(options, &shape);
  if (!shaped.ok()) return shaped;
  uint64_t scaled = 0, start = 0;
  if (__builtin_mul_overflow(ordinal, kRecordBytes, &scaled) ||
      __builtin_add_overflow(scaled, kHeaderBytes, &start) ||
      start > lattice::kMaxPhysicalLatticeFileBytes - kRecordBytes) {
    return Status::Error(StatusCode::invalid_argument, "physical lattice record offset out of range");
  }
  *offset = start;
  return Status::Ok();
}

Status VeloraDB::Impl::write_physical_lattice_unlocked() {
  if (!options.physical_lattice_storage) return Status::Ok();
  const uint64_t snapshot = current_snapshot();
  rebuild_dense_lattice_index_unlocked(snapshot);

  const fs::path tmp = temp_path_for(lattice_path);
  errno = 0;
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return stream_failure("cannot write physical lattice tmp");

  const std::string count = std::to_string(dense_lattice_cells.size());
  const std::string version = std::to_string(snapshot);
  out << make_frame("LATTICE_BEGIN\t" + std::string(kTextFormatVersion) + "\t" + version + "\t" + count);
  for (const DenseLatticeCell& cell : dense_lattice_cells) out << make_frame(cell_payload(cell));
  out << make_frame("LATTICE_END\t" + std::to_string(fnv1a64(version + ":" + count)));
  if (!finish(out)) return stream_failure("failed flushing physical lattice tmp");

  const Status replaced = platform::durable_replace(tmp, lattice_path);
  if (!replaced.ok()) return prefixed("physical lattice replace failed: ", replaced);

  if (options.physical_lattice_primary) return write_physical_lattice_binary_unlocked(dense_lattice_cells);
  return Status::Ok();
}

Status VeloraDB::Impl::write_physical_lattice_binary_unlocked(const std::vector<DenseLatticeCell>& cells) {
  LatticeShape shape;
  const Status shaped = lattice_shape(options, &shape);
  if (!shaped.ok()) return shaped;
  const uint64_t snapshot = current_snapshot();

  const fs::path bin_tmp = temp_path_for(lattice_bin_path);
  errno = 0;
  std::ofstream bin(bin_tmp, std::ios::binary | std::ios::trunc);
  if (!bin.is_open()) return stream_failure("cannot write physical lattice binary tmp");
  const HeaderBytes header = encode_header(shape, cells.size(), snapshot);
  bin.write(header.data(), header.size());

  // Records keyed by ordinal: written in ascending order, and a later cell on
  // the same position replaces an earlier one.
  std::map<uint64_t, RecordBytes> records;
  std::vector<uint64_t> ordinals;
  ordinals.reserve(cells.size());
  for (const DenseLatticeCell& cell : cells) {
    if (lattice::ring(cell.q, cell.r) > shape.radius) {
      return Status::Error(StatusCode::invalid_argument, "lattice coord outside physical lattice radius");
    }
    uint64_t offset = 0;
    const Status placed = physical_record_offset_unlocked(coord_of(cell), &offset);
    if (!placed.ok()) return placed;
    const uint64_t ordinal = (offset - kHeaderBytes) / kRecordBytes;
    records[ordinal] = cell_record_bytes(cell, nodes, snapshot);
    ordinals.push_back(ordinal);
  }
  for (const auto& [ordinal, bytes] : records) {
    bin.seekp(static_cast<std::streamoff>(kHeaderBytes + ordinal * kRecordBytes));
    bin.write(bytes.data(), bytes.size());
  }
  if (!finish(bin)) return stream_failure("failed flushing physical lattice binary tmp");

  const Status bin_replaced = platform::durable_replace(bin_tmp, lattice_bin_path);
  if (!bin_replaced.ok()) return prefixed("physical lattice binary replace failed: ", bin_replaced);

  // Every cell was checked above (non-negative layer, inside the radius), so
  // the ordinals computed there are the ones this table lists.
  const fs::path idx_tmp = temp_path_for(nodeidx_path);
  errno = 0;
  std::ofstream idx(idx_tmp, std::ios::binary | std::ios::trunc);
  if (!idx.is_open()) return stream_failure("cannot write nodeidx tmp");
  idx << kNodeIndexHeader;
  for (size_t i = 0; i < cells.size(); ++i) idx << node_index_line(cells[i].node_id, coord_of(cells[i]), ordinals[i]);
  // A short write must never replace the good table.
  if (!finish(idx)) return stream_failure("failed flushing nodeidx tmp");

  const Status idx_replaced = platform::durable_replace(idx_tmp, nodeidx_path);
  if (!idx_replaced.ok()) return prefixed("nodeidx replace failed: ", idx_replaced);
  return Status::Ok();
}

Status VeloraDB::Impl::ensure_physical_lattice_binary_file_unlocked() {
  if (!options.physical_lattice_primary) return Status::Ok();
  std::error_code ec;
  if (fs::exists(lattice_bin_path, ec)) return Status::Ok();

  LatticeShape shape;
  const Status shaped = lattice_shape(options, &shape);
  if (!shaped.ok()) return shaped;
  errno = 0;
  std::ofstream bin(lattice_bin_path, std::ios::binary | std::ios::trunc);
  if (!bin.is_open()) return stream_failure("cannot create physical lattice binary");
  const HeaderBytes header = encode_header(shape, dense_lattice_cells.size(), current_snapshot());
  bin.write(header.data(), header.size());
  if (!finish(bin)) return stream_failure("failed writing physical lattice binary header");
  return Status::Ok();
}

Status VeloraDB::Impl::write_physical_cell_record_unlocked(const DenseLatticeCell& cell) {
  if (!options.physical_lattice_primary) return Status::Ok();
  const Status ensured = ensure_physical_lattice_binary_file_unlocked();
  if (!ensured.ok()) return ensured;
  uint64_t offset = 0;
  const Status placed = physical_record_offset_unlocked(coord_of(cell), &offset);
  if (!placed.ok()) return placed;
  const RecordBytes bytes = cell_record_bytes(cell, nodes, current_snapshot());

  errno = 0;
  std::fstream bin(lattice_bin_path, std::ios::binary | std::ios::in | std::ios::out);
  if (!bin.is_open()) return stream_failure("cannot open physical lattice binary for cell update");
  bin.seekp(static_cast<std::streamoff>(offset));
  bin.write(bytes.data(), bytes.size());
  if (!finish(bin)) return stream_failure("failed writing physical cell record");
  return Status::Ok();
}

Status VeloraDB::Impl::write_incremental_physical_lattice_node_unlocked(const NodeRow& node) {
  if (!options.physical_lattice_primary || !node.lattice.has_value()) return Status::Ok();
  const auto found = dense_cell_by_node.find(node.id);
  if (found == dense_cell_by_node.end()) {
    return Status::Error(StatusCode::invalid_argument, "node missing from dense lattice index");
  }

  // The node's own record, then each occupied neighbour, whose slot facing
  // the node now names it.
  const DenseLatticeCell& cell = dense_lattice_cells[found->second];
  Status status = write_physical_cell_record_unlocked(cell);
  if (!status.ok()) return status;
  for (uint32_t neighbor : cell.neighbors) {
    if (neighbor == kNoNeighbor) continue;
    const auto neighbor_cell = dense_cell_by_node.find(neighbor);
    if (neighbor_cell == dense_cell_by_node.end()) continue;
    status = write_physical_cell_record_unlocked(dense_lattice_cells[neighbor_cell->second]);
    if (!status.ok()) return status;
  }

  // The ordinal first: a refusal after opening would leave a new, empty
  // table behind that later appends would never give its header line.
  uint64_t ordinal = 0;
  status = physical_absolute_ordinal_unlocked(*node.lattice, &ordinal);
  if (!status.ok()) return status;
  std::error_code ec;
  const bool index_existed = fs::exists(nodeidx_path, ec);
  errno = 0;
  std::ofstream idx(nodeidx_path, std::ios::binary | std::ios::app);
  if (!idx.is_open()) return stream_failure("cannot append nodeidx");
  if (!index_existed) idx << kNodeIndexHeader;
  idx << node_index_line(node.id, *node.lattice, ordinal);
  if (!finish(idx)) return stream_failure("failed appending nodeidx");

  status = ensure_physical_lattice_binary_file_unlocked();
  if (!status.ok()) return status;
  LatticeShape shape;
  status = lattice_shape(options, &shape);
  if (!status.ok()) return status;
  errno = 0;
  std::fstream bin(lattice_bin_path, std::ios::binary | std::ios::in | std::ios::out);
  if (!bin.is_open()) return stream_failure("cannot open physical lattice binary header for update");
  const HeaderBytes header = encode_header(shape, dense_lattice_cells.size(), current_snapshot());
  bin.seekp(0);
  bin.write(header.data(), header.size());
  if (!finish(bin)) return stream_failure("failed updating physical lattice binary header");
  return Status::Ok();
}

}  // namespace velora
