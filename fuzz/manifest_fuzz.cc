// Fuzz target for the MANIFEST reader: any text must be answered with a
// Status, never a crash, and whatever the writer produces must read back.
//
// Build: `make fuzz` (clang, libFuzzer, ASan+UBSan; see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "storage/db.h"
#include "storage/manifest.h"
#include "storage/status.h"

namespace {

template <typename T>
T take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  uint32_t dimension = 0;
  uint64_t next_txid = 0;
  const velora::Status status = velora::parse_manifest_text(text, &dimension, &next_txid);
  // Codes of a damaged text and of a newer format only.
  if (!status.ok() && !status.is(velora::StatusCode::corruption) &&
      !status.is(velora::StatusCode::unsupported)) {
    std::abort();
  }
  if (status.ok() && status.message.size() != 0) std::abort();

  // The same bytes as values: the writer's text must read back exactly.
  velora::DBOptions options;
  options.dimension = take<uint32_t>(data, size);
  options.physical_lattice_storage = take<uint8_t>(data, size) & 1;
  options.physical_lattice_primary = take<uint8_t>(data, size) & 1;
  options.physical_lattice_radius = take<uint32_t>(data, size);
  const uint64_t next_version = take<uint64_t>(data, size);
  const uint32_t next_node_id = take<uint32_t>(data, size);
  const uint32_t next_edge_id = take<uint32_t>(data, size);
  const uint64_t written_txid = take<uint64_t>(data, size);
  const std::string written = velora::manifest_text(options, next_version, next_node_id,
                                                    next_edge_id, written_txid);
  dimension = 0;
  next_txid = 0;
  if (!velora::parse_manifest_text(written, &dimension, &next_txid).ok()) std::abort();
  if (dimension != options.dimension || next_txid != written_txid) std::abort();
  return 0;
}
