// Reading the checkpoint marker of a data file: "DATA_CHECKPOINT", the
// transaction counter, the covered log length and its fnv1a64.
#include <string>
#include <vector>

#include "storage/codec.h"
#include "storage/db_impl.h"

namespace velora {

namespace {

bool parse_marker_number(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long long value = 0;
  if (!scan_stoull(text, &value)) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

Status parse_checkpoint_marker(const std::vector<std::string>& fields,
                               VeloraDB::Impl::CoveredLog* out) {
  VeloraDB::Impl::CoveredLog marker;
  if (fields.size() != 4 || fields[0] != "DATA_CHECKPOINT" ||
      !parse_marker_number(fields[1], &marker.next_txid) ||
      !parse_marker_number(fields[2], &marker.bytes) ||
      !parse_marker_number(fields[3], &marker.hash)) {
    return Status::Error(StatusCode::corruption, "bad checkpoint record");
  }
  marker.present = true;
  *out = marker;
  return Status::Ok();
}

}  // namespace velora
