// The two read-only diagnostics of a database: `inspect`, a key=value status
// report whose keys and order other programs parse, and `validate`, which
// checks vectors, lattice coordinates, lattice bonds and the lattice files
// and reports one "FAIL" line per problem. Both hold the shared lock, so the
// report describes one consistent state; neither ever repairs anything.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "storage/db_impl.h"
#include "storage/hash.h"
#include "storage/lattice_text.h"
#include "storage/numeric.h"

namespace velora {

namespace {

namespace fs = std::filesystem;

// The format versions of this build, as the MANIFEST records them.
constexpr uint64_t kManifestFormat = 1;
constexpr uint64_t kStorageFormat = 2;
constexpr uint64_t kWalFrameFormat = 1;
constexpr uint64_t kLatticeFormat = 1;
constexpr uint64_t kExtractionFormat = 1;

// Layout of the lattice binary file.
constexpr uint64_t kBinaryHeaderBytes = 40;
constexpr uint64_t kBinaryRecordBytes = 64;
// The checksum sits in the last four bytes of the 64-byte record, so it covers the 60 bytes before
// it and not itself.
constexpr size_t kBinaryChecksummedBytes = 60;
// Only these six characters are compared; whatever follows them in the header does not affect the
// magic check.
constexpr char kBinaryMagicPrefix[] = "VLRHEX";


// 0 when the file is missing or its size cannot be read.
uint64_t file_size_or_zero(const fs::path& path) {
  // The error_code overload reports failure through `ec` instead of throwing, so a missing file
  // cannot abort a report.
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// An error while looking, such as an unreadable directory, counts as absent rather than throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Builds the value from the highest byte down, so the result depends on neither the host's byte
// order nor the buffer's alignment. The bytes 01 02 00 00 give 0x0201, or 513. The unsigned char
// cast keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
uint32_t read_le32(const char* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

uint64_t read_le64(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

// Reads exactly `size` bytes at `offset`; false on a short read or when the
// offset cannot be addressed.
bool read_exact(std::ifstream& in, uint64_t offset, char* buffer, size_t size) {
  // Past this limit the cast to streamoff below could turn the offset negative.
  if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
  // A short read leaves eof and fail bits set, and a later read would fail on them wherever it
  // seeks.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(buffer, static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

// Names the file and the line, so that the damage can be found.
std::string corrupt_frame_line(const fs::path& path, uint64_t line) {
  return "physical lattice corrupt frame: " + path.filename().string() + " line " + std::to_string(line);
}

// The report lines of `validate`, and whether any of them is a failure.
class ValidationReport {
 public:
  // Adds one line and marks the report failed; checking goes on, so one run can list many
  // problems.
  void fail(const std::string& line) {
    text_ += "FAIL ";
    text_ += line;
    text_ += '\n';
    failed_ = true;
  }
  bool failed() const { return failed_; }
  // Without a failure the text is exactly "OK"; otherwise it is the FAIL lines in the order they
  // were found.
  std::string finish() {
    if (!failed_) text_ = "OK\n";
    return text_;
  }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace

Status VeloraDB::inspect(std::string* out) const {
  if (out == nullptr) return Status::Error(StatusCode::invalid_argument, "out cannot be null");
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  const DBOptions& options = db.options;

  uint64_t lattice_edge_refs = 0;
  // Sums list lengths over nodes, so a bond that stands in the lists of two nodes counts twice.
  db.bond_adjacency.for_each([&](uint32_t, std::span<const uint32_t> bonds) { lattice_edge_refs += bonds.size(); });

  std::string report = "VeloraDB v1\n";
  auto line = [&report](const char* key, const std::string& value) {
    report += key;
    report += '=';
    report += value;
    report += '\n';
  };
  auto number = [&line](const char* key, uint64_t value) { line(key, std::to_string(value)); };
  auto flag = [&line](const char* key, bool value) { line(key, bool_text(value)); };

  line("path", db.dir.string());
  number("manifest_format", kManifestFormat);
  number("storage_format", kStorageFormat);
  number("wal_frame_format", kWalFrameFormat);
  number("lattice_format", kLatticeFormat);
  number("extraction_format", kExtractionFormat);
  number("dimension", options.dimension);
  number("version", db.current_snapshot());
  number("nodes_visible", db.live_node_count);
  number("edges_visible", db.live_edge_count);
  number("wal_rotate_bytes", options.wal_rotate_bytes);
  // File sizes are read from disk at the time of the call; a missing file shows as 0 and does not
  // make the report fail.
  number("wal_bytes", file_size_or_zero(db.wal_path));
  number("data_bytes", file_size_or_zero(db.data_path));
  line("vector_index_requested", vector_index_kind_name(options.vector_index));
  line("vector_index", db.index != nullptr ? db.index->name() : "none");
  const std::string warning = db.maintenance_report_unlocked();
  // The flag is derived from the same string printed on the next line, so the two cannot disagree.
  // With nothing pending the warning line is still printed, with an empty value, which keeps the
  // set of keys fixed.
  flag("maintenance_required", !warning.empty());
  line("maintenance_warning", warning);
  number("planes", db.signature_index.size());
  flag("lattice_required", options.lattice_required);
  flag("lattice_retrieval", options.lattice_retrieval);
  flag("physical_lattice_storage", options.physical_lattice_storage);
  flag("physical_lattice_primary", options.physical_lattice_primary);
  number("physical_lattice_radius", options.physical_lattice_radius);
  line("physical_lattice_file", db.lattice_path.string());
  number("physical_lattice_bytes", file_size_or_zero(db.lattice_path));
  line("physical_lattice_bin_file", db.lattice_bin_path.string());
  number("physical_lattice_bin_bytes", file_size_or_zero(db.lattice_bin_path));
  number("lattice_nodes", db.coordinate_map.size());
  number("dense_lattice_cells", db.dense_lattice_cells.size());
  // The same condition by which lattice_neighbors_unlocked chooses the cell array over the bond
  // lists, so this tells which of the two walks is in use.
  flag("dense_lattice_index", options.physical_lattice_storage && !db.dense_lattice_cells.empty());
  number("lattice_edge_refs", lattice_edge_refs);

  *out = std::move(report);
  return Status::Ok();
}

// Gathers every failure into the report and turns it into a single Status at the end. `out` may be
// null here, unlike in inspect: the caller then gets only the verdict.
Status VeloraDB::validate(std::string* out) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  const DBOptions& options = db.options;
  const uint64_t snapshot = db.current_snapshot();
  constexpr uint64_t kPlaceholderVersion = std::numeric_limits<uint64_t>::max();
  ValidationReport report;

  if (options.dimension == 0) report.fail("dimension zero");

  for (size_t position = 0; position < db.nodes.size(); ++position) {
    const NodeRow& node = db.nodes[position];
    // Rows carrying the placeholder version are passed over here, as are such edges below. Deleted
    // nodes are not: their vectors are still checked.
    if (node.created_version == kPlaceholderVersion) continue;
    const std::string id = std::to_string(position);
    if (node.vector().size() != options.dimension) report.fail("node " + id + " dimension mismatch");
    for (const float x : node.vector()) {
      // Reports once per bad component, so a vector with three NaNs yields three lines.
      if (!std::isfinite(x)) report.fail("node " + id + " non-finite vector");
    }
    // A coordinate is demanded only of nodes visible at the snapshot, since a deleted node gives
    // its cell back.
    if (options.lattice_required && !node.lattice.has_value() &&
        visible_at(node.created_version, node.deleted_version, snapshot)) {
      report.fail("node " + id + " missing lattice coordinate");
    }
  }

  // One entry per occupied cell, naming its lowest-id visible node. The list
  // keeps id order so that the file checks below report the same node on
  // every run, independent of the hash table's layout.
  std::unordered_map<LatticeCoord, uint32_t, Impl::LatticeCoordHash> occupant;
  std::vector<std::pair<LatticeCoord, uint32_t>> cells;
  for (size_t position = 0; position < db.nodes.size(); ++position) {
    const NodeRow& node = db.nodes[position];
    if (!node.lattice.has_value() || !visible_at(node.created_version, node.deleted_version, snapshot)) continue;
    const auto id = static_cast<uint32_t>(position);
    // emplace leaves an existing entry alone, and positions ascend, so the lowest id keeps the
    // cell. If nodes 3, 7 and 9 share one, the lines name 3 and 7, then 3 and 9, and only 3 goes
    // into `cells`.
    const auto [entry, inserted] = occupant.emplace(*node.lattice, id);
    if (!inserted) {
      report.fail("duplicate lattice coordinate on nodes " + std::to_string(entry->second) + " and " +
                  std::to_string(id));
      continue;
    }
    cells.emplace_back(*node.lattice, id);
  }
  // Counts distinct occupied cells, not placed nodes: nodes sharing a cell add one. The file
  // counts below are compared with this.
  const uint64_t lattice_node_count = cells.size();

  if (options.physical_lattice_storage && options.physical_lattice_primary) {
    // A loop that runs once, so that `break` can abandon the binary file's checks and still reach
    // the nodeidx and text checks after it.
    do {
      if (!file_exists(db.lattice_bin_path)) {
        report.fail("physical lattice binary file missing");
        break;
      }
      std::ifstream bin(db.lattice_bin_path, std::ios::binary);
      char header[kBinaryHeaderBytes];
      // The order matters: the header bytes are compared only once all 40 have been read.
      if (!bin.is_open() || !read_exact(bin, 0, header, sizeof(header)) ||
          std::memcmp(header, kBinaryMagicPrefix, std::strlen(kBinaryMagicPrefix)) != 0) {
        report.fail("physical lattice binary header corrupt");
        break;
      }
      const uint64_t header_cells = read_le64(header + 24);
      // A wrong count is reported but does not stop the record checks, which look up each cell by
      // its own position.
      if (header_cells != lattice_node_count) {
        report.fail("physical lattice binary visible cells " + std::to_string(header_cells) +
                    " != lattice node count " + std::to_string(lattice_node_count));
      }
      for (const auto& [coord, id] : cells) {
        uint64_t ordinal = 0;
        // The ordinal also fails for a negative layer or on 64-bit overflow. The file is not at
        // fault here, so the loop moves on to the next node, whereas a bad record below ends it.
        if (!db.physical_absolute_ordinal_unlocked(coord, &ordinal).ok()) {
          report.fail("physical lattice coord outside radius for node " + std::to_string(id));
          continue;
        }
        // A record beyond what 64 bits address cannot have been written:
        // it reads like a record past the end of the file.
        uint64_t scaled = 0, offset = 0;
        char record[kBinaryRecordBytes];
        // Records follow the header in ordinal order, so ordinal 3 starts at 3 * 64 + 40 = 232.
        // Both steps are checked because a wrapped offset would land on some other cell's record.
        const bool addressable = !__builtin_mul_overflow(ordinal, kBinaryRecordBytes, &scaled) &&
                                 !__builtin_add_overflow(scaled, kBinaryHeaderBytes, &offset);
        // The id at byte 12 is compared before the checksum, so a record holding another node is
        // reported as a mismatch whether or not its checksum holds.
        if (!addressable || !read_exact(bin, offset, record, sizeof(record)) || read_le32(record + 12) != id) {
          report.fail("physical lattice binary cell mismatch for node " + std::to_string(id));
          break;
        }
        // Recomputed with the same start value the stored checksums depend on; another start would
        // fail every record.
        if (read_le32(record + 60) != fnv1a32(record, kBinaryChecksummedBytes, kFnv1a32Start)) {
          report.fail("physical lattice binary checksum for node " + std::to_string(id));
          break;
        }
      }
    } while (false);
    if (!file_exists(db.nodeidx_path)) report.fail("nodeidx file missing");
    // In this mode the text file is only written by full writes and may be
    // absent or describe an older snapshot, but what is there must be whole.
    if (file_exists(db.lattice_path)) {
      std::ifstream text(db.lattice_path, std::ios::binary);
      const LatticeTextReading reading = read_lattice_text(text);
      // A bad_line of 0 means no corrupt frame was found. Incompleteness is reported only then, so
      // the text file adds at most one line.
      if (reading.bad_line != 0) {
        report.fail(corrupt_frame_line(db.lattice_path, reading.bad_line));
      } else if (!reading.complete) {
        report.fail("physical lattice file incomplete: " + db.lattice_path.filename().string());
      }
    }
  } else if (options.physical_lattice_storage) {
    // Stays 0 when the file is missing, so a database with placed nodes then gets a count line
    // besides the missing-file line.
    uint64_t cell_frames = 0;
    if (!file_exists(db.lattice_path)) {
      report.fail("physical lattice file missing");
    } else {
      std::ifstream text(db.lattice_path, std::ios::binary);
      const LatticeTextReading reading = read_lattice_text(text);
      // No early exit: the cell frames counted by the reading are still compared with the node
      // count.
      if (reading.bad_line != 0) report.fail(corrupt_frame_line(db.lattice_path, reading.bad_line));
      cell_frames = reading.cell_frames;
    }
    if (cell_frames != lattice_node_count) {
      report.fail("physical lattice cell count " + std::to_string(cell_frames) + " != lattice node count " +
                  std::to_string(lattice_node_count));
    }
  }

  for (size_t position = 0; position < db.edges.size(); ++position) {
    const Edge& edge = db.edges[position];
    if (edge.created_version == kPlaceholderVersion) continue;
    const std::string id = std::to_string(position);
    // Must come before visible_edge and the lookups below, which use the endpoints to reach into
    // `nodes`. It applies to deleted edges too.
    if (edge.from >= db.nodes.size() || edge.to >= db.nodes.size()) {
      report.fail("edge " + id + " missing endpoint");
      continue;
    }
    if (!visible_edge(edge, db.nodes, snapshot) || !is_lattice_bond(edge.bond_type)) continue;
    // A bad strength does not skip the geometry check, so one edge can be reported for both.
    if (!numeric::unit_interval(edge.bond_strength)) report.fail("edge " + id + " invalid bond strength");
    const std::optional<LatticeCoord>& from = db.nodes[edge.from].lattice;
    const std::optional<LatticeCoord>& to = db.nodes[edge.to].lattice;
    if (!from.has_value() || !to.has_value()) {
      report.fail("edge " + id + " lattice bond missing endpoint coordinate");
      continue;
    }
    switch (edge.bond_type) {
      case BondType::sigma:
      case BondType::pi:
        if (!are_same_layer_hex_neighbors(*from, *to)) report.fail("edge " + id + " invalid same-layer lattice bond");
        break;
      case BondType::van_der_waals:
        // Needs a coupling above same_layer, two different layers, and q and r each differing by
        // at most 1. From (2, 5) on layer 0, (3, 4) on layer 1 passes, while (4, 5) fails because
        // q differs by 2.
        if (!are_cross_layer_neighbors(*from, *to, edge.layer_coupling)) {
          report.fail("edge " + id + " invalid cross-layer lattice bond");
        }
        break;
      default:  // defect and synthetic bonds have no geometry to check
        break;
    }
  }

  const bool failed = report.failed();
  if (out != nullptr) *out = report.finish();
  // The Status says only that something failed; the details are in the report text.
  return failed ? Status::Error(StatusCode::corruption, "validation failed") : Status::Ok();
}

}  // namespace velora
