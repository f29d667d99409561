// The model world's records, its checksummed event log, the audit and the
// scheduler, and loading a snapshot back.
#include "runtime/model_world.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/model_world_codec.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"

namespace velora {
namespace {

// The decimal text of a number, free of any locale.
class Decimal {
 public:
  explicit Decimal(uint64_t value) {
    // The largest uint64_t has 20 digits, so the 24-byte buffer always holds the text and the
    // conversion's error code needs no check. No terminator is written; size_ alone marks the end.
    size_ = static_cast<size_t>(std::to_chars(text_, text_ + sizeof(text_), value).ptr - text_);
  }
  // Points into this object's own buffer, so the view must not outlive the Decimal. The
  // temporaries below live until the hash call that uses them has returned.
  std::string_view view() const { return std::string_view(text_, size_); }

 private:
  char text_[24];
  size_t size_ = 0;
};

// The fields of an event hashed in order with nothing between them.
uint64_t event_checksum(const ModelWorldEvent& event) {
  // Each call continues from the previous hash, so field order and decimal form are part of the
  // snapshot format: change either and load rejects events saved before.
  uint64_t hash = kFnv1a64Start;
  hash = fnv1a64(Decimal(event.sequence).view(), hash);
  hash = fnv1a64(Decimal(event.node_id).view(), hash);
  hash = fnv1a64(event.action, hash);
  hash = fnv1a64(Decimal(event.from_status).view(), hash);
  hash = fnv1a64(Decimal(event.to_status).view(), hash);
  hash = fnv1a64(event.reason, hash);
  return hash;
}

void append_event(std::vector<ModelWorldEvent>* events, uint64_t node_id, const char* action,
                  uint8_t from_status, uint8_t to_status, const std::string& reason) {
  ModelWorldEvent event;
  // Numbering follows the log's length: the first event gets 1, and after loading 5 events the
  // next gets 6.
  event.sequence = events->size() + 1;
  event.node_id = node_id;
  event.action = action;
  event.from_status = from_status;
  event.to_status = to_status;
  event.reason = reason;
  // Comes last because the checksum covers every field set above.
  event.checksum = event_checksum(event);
  events->push_back(std::move(event));
}

// Shared by update_status and audit, so both apply the same rule about origin.
bool is_inferred_or_hypothetical(EdgeOrigin origin) {
  return origin == EdgeOrigin::inferred || origin == EdgeOrigin::hypothetical;
}


}  // namespace

uint64_t ModelWorld::add(ModelWorldNode node, const std::string& reason) {
  const uint64_t id = next_id;
  next_id += 1;
  node.id = id;
  // Read before the node is moved into the list. The status is stored as given; audit reports a
  // verified node that breaks the rules.
  const auto to_status = static_cast<uint8_t>(node.status);
  nodes.push_back(std::move(node));
  append_event(&events, id, "add", 0, to_status, reason);
  return id;
}

bool ModelWorld::update_status(uint64_t id, ModelWorldStatus status, const std::string& reason) {
  const auto found =
      std::find_if(nodes.begin(), nodes.end(), [id](const ModelWorldNode& n) { return n.id == id; });
  if (found == nodes.end()) return false;
  // Only observed, evidenced claims may become verified; anything else must
  // stay visibly unverified.
  if (status == ModelWorldStatus::verified &&
      (is_inferred_or_hypothetical(found->origin) || found->evidence_edges.empty())) {
    // Returns before the node or the log is touched.
    return false;
  }
  // Taken before the overwrite, so the event records both ends of the change.
  const auto from_status = static_cast<uint8_t>(found->status);
  found->status = status;
  append_event(&events, id, "status", from_status, static_cast<uint8_t>(status), reason);
  return true;
}

std::optional<ModelWorldNode> ModelWorld::get(uint64_t id) const {
  for (const ModelWorldNode& node : nodes) {
    if (node.id == id) return node;
  }
  return std::nullopt;
}

uint64_t ModelWorld::event_log_hash() const {
  uint64_t hash = kFnv1a64Start;
  // Uses the stored checksums without recomputing them, so an event field edited in place leaves
  // this hash unchanged; audit is what detects that.
  for (const ModelWorldEvent& event : events) hash = fnv1a64(Decimal(event.checksum).view(), hash);
  return hash;
}

std::vector<ModelWorldAuditFinding> ModelWorld::audit() const {
  std::vector<ModelWorldAuditFinding> findings;
  // The checks are independent: a verified, inferred node without evidence yields two findings.
  for (const ModelWorldNode& node : nodes) {
    const bool verified = node.status == ModelWorldStatus::verified;
    if (verified && node.evidence_edges.empty()) {
      findings.push_back({node.id, "VERIFIED_WITHOUT_EVIDENCE",
                          "verified model-world nodes require source evidence"});
    }
    if (verified && is_inferred_or_hypothetical(node.origin)) {
      findings.push_back({node.id, "SILENT_TRUTH_PROMOTION",
                          "hypothetical or inferred nodes cannot be silently verified"});
    }
    if (node.kind == ModelWorldNodeKind::hypothesis && node.status == ModelWorldStatus::active &&
        node.evidence_edges.empty()) {
      findings.push_back({node.id, "ACTIVE_HYPOTHESIS_WITHOUT_EVIDENCE",
                          "active hypotheses should retain their supporting evidence edges"});
    }
  }
  for (const ModelWorldEvent& event : events) {
    if (event.checksum != event_checksum(event)) {
      findings.push_back({event.node_id, "EVENT_CHECKSUM_MISMATCH",
                          "the append-only model-world event log is corrupted"});
    }
  }
  return findings;
}

Status ModelWorld::load(const std::filesystem::path& path) {
  // The stream keeps no error code; errno still holds the failed call's.
  auto failure = [](const char* words) {
    // Saved first, before building the message can overwrite errno.
    const int err = errno;
    if (err == 0) return io_error(words);
    return io_error(std::string(words) + ": " + platform::error_text(err));
  };
  // Cleared so that a stale error from an earlier call is not reported as the cause.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return failure("cannot read model-world snapshot");

  std::string line;
  // An empty file leaves the line empty, which then fails the header check as corruption.
  std::getline(in, line);
  if (in.bad()) return failure("failed reading model-world snapshot");
  if (line != model_world_codec::kHeader) return corruption("unsupported model-world format");

  // Everything is read into a world of its own first, so that a bad record
  // anywhere leaves this one untouched.
  ModelWorld loaded;
  // Starting from 0 makes a snapshot without nodes set next_id to 1.
  uint64_t largest_id = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    model_world_codec::Record record;
    Status status = model_world_codec::decode_line(line, &record);
    if (!status.ok()) return status;
    if (auto* node = std::get_if<ModelWorldNode>(&record)) {
      largest_id = std::max(largest_id, node->id);
      loaded.nodes.push_back(std::move(*node));
    } else {
      auto& event = std::get<ModelWorldEvent>(record);
      if (event.checksum != event_checksum(event)) {
        return corruption("model-world event checksum mismatch");
      }
      loaded.events.push_back(std::move(event));
    }
  }
  if (in.bad()) return failure("failed reading model-world snapshot");
  // Reading normally stops at end of file; any other stop means the snapshot was not read in full.
  if (!in.eof()) return io_error("failed reading model-world snapshot");

  loaded.next_id = largest_id + 1;
  // Reached only after every record has passed; the old contents end up in `loaded` and are freed
  // on return.
  nodes.swap(loaded.nodes);
  events.swap(loaded.events);
  next_id = loaded.next_id;
  return Status::Ok();
}

ModelWorldSchedulerReport ModelWorldScheduler::run(const ModelWorld& world,
                                                   uint64_t max_findings) const {
  ModelWorldSchedulerReport report;
  report.stages = {0, 1, 2, 3, 4};
  report.findings = world.audit();
  // Compared before the cut: with 5 findings, a limit of 5 is complete, while 3 keeps the first
  // three and is not. Node findings precede event findings, so the latter are dropped first.
  report.complete = max_findings >= report.findings.size();
  if (!report.complete) report.findings.resize(static_cast<size_t>(max_findings));
  return report;
}

}  // namespace velora
