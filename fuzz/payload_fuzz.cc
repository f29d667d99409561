// Fuzz target: the record decoders and replay on arbitrary input.
//
// The first byte picks what the rest is:
//   0: one payload, split into fields and handed to the node, edge and
//      deletion decoders; a record they accept must come back unchanged
//      after writing it out and reading it again;
//   1: lines of payloads that this target frames itself (so that replay gets
//      past the checksums), written to a file and loaded as a data file and
//      then as a log;
//   2: raw file bytes, loaded the same way.
// Every load runs on a fresh handle of dimension 4; a successful load is
// followed by the index rebuild that open would run.
//
// Build: `make fuzz` (clang, libFuzzer, ASan+UBSan; see fuzz/CMakeLists.txt).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/wal_internal.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_node(const velora::Node& a, const velora::Node& b) {
  return a.id == b.id && a.content == b.content && same_bits(a.vector, b.vector) &&
         a.signature == b.signature && a.incident == b.incident && a.is_root == b.is_root &&
         a.is_symptom == b.is_symptom && a.is_impact == b.is_impact && a.metadata == b.metadata &&
         a.lattice == b.lattice && a.defect_type == b.defect_type &&
         a.created_version == b.created_version && a.deleted_version == b.deleted_version;
}

void fuzz_decoders(std::string_view payload) {
  const std::vector<std::string> fields = velora::split_tabs(payload);
  check(!fields.empty());
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined.push_back('\t');
    joined += fields[i];
  }
  check(joined == payload);

  velora::Node node;
  if (velora::parse_node_record(fields, &node).ok()) {
    velora::Node again;
    check(velora::parse_node_record(velora::split_tabs(velora::node_payload(node, "DATA_NODE")),
                                    &again)
              .ok());
    check(same_node(node, again));
  }

  velora::Edge edge;
  if (velora::parse_edge_record(fields, &edge).ok()) {
    // Confidence and bond strength keep six decimals: stable after one trip.
    const std::string written = velora::edge_payload(edge, "DATA_EDGE");
    velora::Edge again;
    check(velora::parse_edge_record(velora::split_tabs(written), &again).ok());
    check(velora::edge_payload(again, "DATA_EDGE") == written);
  }

  uint32_t node_id = 0;
  uint64_t version = 0;
  (void)velora::parse_delete_record(fields, &node_id, &version);  // only crashes matter here
}

const fs::path& scratch_file() {
  static const fs::path path = [] {
    // fsync on tmpfs is cheap, and the torn-tail repair flushes.
    std::string pattern =
        (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
        "/velora_payload_fuzz_XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern) / "file";
  }();
  return path;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(static_cast<bool>(out));
}

void fuzz_load(std::string_view content) {
  const fs::path& path = scratch_file();
  velora::VeloraDB db;
  velora::VeloraDB::Impl* impl = internal_state(db);
  impl->options.dimension = 4;
  impl->wal_path = path;

  // As open does: the data file in direct mode, then the log over it (the
  // same bytes, so a checkpoint marker the first load read is tried too).
  write_file(path, content);
  velora::Status s = impl->load_framed_file(path, velora::VeloraDB::Impl::FramedFile::data);
  if (!s.ok()) return;
  write_file(path, content);
  s = impl->load_framed_file(path, velora::VeloraDB::Impl::FramedFile::log);
  check(fs::file_size(path) <= content.size());
  if (!s.ok()) return;
  impl->rebuild_indexes();
  check(impl->live_node_count <= impl->nodes.size());
  check(impl->live_edge_count <= impl->edges.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_decoders(rest);
      break;
    case 1: {
      std::string framed;
      size_t pos = 0;
      while (pos <= rest.size()) {
        size_t end = rest.find('\n', pos);
        if (end == std::string_view::npos) end = rest.size();
        framed += velora::make_frame(rest.substr(pos, end - pos));
        pos = end + 1;
      }
      fuzz_load(framed);
      break;
    }
    default:
      fuzz_load(rest);
      break;
  }
  return 0;
}
