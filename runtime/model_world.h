// The model world: an append-only, in-memory record of governed reasoning
// results. Nodes (hypotheses, opposition claims, self-healing proposals) carry
// a lifecycle status; every addition and every status change appends an event
// with its own checksum, and one hash over the stored checksums summarises the
// whole log. The world can audit itself against its truth-promotion rules and
// be saved to and loaded from a line-oriented text snapshot.
//
// The snapshot file ("MWV1"): lines end in a single line feed; the first line
// is "MWV1", then one NODE line per node in insertion order, then one EVENT
// line per event in log order. Tokens are separated by one space; numbers are
// plain unsigned decimals (kind, status and origin as integers).
//
//   NODE id kind status origin "statement" n_edges edge... n_related node...
//        n_metadata "key" "value"...
//   EVENT sequence node_id "action" from_status to_status "reason" checksum
//
// A string is written between double quotes with these escapes, so that any
// byte string comes back unchanged and no stored text can end its line early
// (and with it forge a NODE or EVENT line):
//   \"  double quote      \\  backslash
//   \n  line feed         \r  carriage return
// Every other byte, tabs and spaces included, is written as is. On reading, a
// backslash followed by any other byte stands for that byte.
//
// A world belongs to one caller at a time; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

enum class ModelWorldStatus : uint8_t {
  proposed = 0,
  active = 1,
  contested = 2,
  verified = 3,
};

// Kinds this system gives meaning to. Any other value is kept, saved and
// loaded unchanged.
enum class ModelWorldNodeKind : uint8_t {
  hypothesis = 2,
  opposition = 5,
  self_healing_proposal = 7,
};

struct ModelWorldNode {
  uint64_t id = 0;  // assigned by ModelWorld::add
  ModelWorldNodeKind kind = ModelWorldNodeKind{0};
  ModelWorldStatus status = ModelWorldStatus::proposed;
  std::string statement;  // the recorded claim
  EdgeOrigin origin = EdgeOrigin::hypothetical;  // how the claim came about
  std::vector<uint32_t> evidence_edges;  // database edge ids supporting the node
  std::vector<uint64_t> related_nodes;   // other model-world node ids
  std::map<std::string, std::string> metadata;

  friend bool operator==(const ModelWorldNode&, const ModelWorldNode&) = default;
};

struct ModelWorldEvent {
  uint64_t sequence = 0;  // 1-based position in the log
  uint64_t node_id = 0;
  std::string action;  // "add" or "status"
  uint8_t from_status = 0;
  uint8_t to_status = 0;
  std::string reason;
  uint64_t checksum = 0;  // over all the fields above

  friend bool operator==(const ModelWorldEvent&, const ModelWorldEvent&) = default;
};

struct ModelWorldAuditFinding {
  uint64_t node_id = 0;
  std::string code;
  std::string detail;

  friend bool operator==(const ModelWorldAuditFinding&, const ModelWorldAuditFinding&) = default;
};

struct ModelWorld {
  std::vector<ModelWorldNode> nodes;    // in insertion order
  std::vector<ModelWorldEvent> events;  // append-only
  uint64_t next_id = 1;                 // the id the next added node receives

  // Gives the node the next id (whatever its `id` held), appends it and logs
  // an "add" event. Returns the id.
  uint64_t add(ModelWorldNode node, const std::string& reason);

  // Sets the status of the first node with `id` and logs a "status" event,
  // also when the status does not change. Refuses (false, nothing logged)
  // for an unknown id, and for promotion to verified of a node that is
  // inferred or hypothetical or has no evidence edges.
  bool update_status(uint64_t id, ModelWorldStatus status, const std::string& reason);

  // A copy of the first node with `id`.
  std::optional<ModelWorldNode> get(uint64_t id) const;

  // fnv1a64 over the decimal texts of the stored event checksums, in log
  // order; the hash's start value for an empty log.
  uint64_t event_log_hash() const;

  // Nodes that break the truth-promotion rules, then events whose stored
  // checksum no longer matches their fields.
  std::vector<ModelWorldAuditFinding> audit() const;

  // Writes the snapshot to a fresh temporary file beside `path` and renames
  // it over `path` durably; missing parent directories are created. Either
  // the old file or the complete new one is there afterwards.
  Status save(const std::filesystem::path& path) const;

  // Replaces nodes and events with the snapshot at `path` and sets next_id to
  // the largest loaded id + 1. Nothing changes unless the whole file reads
  // cleanly.
  Status load(const std::filesystem::path& path);
};

struct ModelWorldSchedulerReport {
  std::vector<uint8_t> stages;  // always 0, 1, 2, 3, 4
  std::vector<ModelWorldAuditFinding> findings;
  bool complete = false;  // no audit finding was cut off
};

class ModelWorldScheduler {
 public:
  // Audits `world` and keeps at most `max_findings` of the findings.
  ModelWorldSchedulerReport run(const ModelWorld& world, uint64_t max_findings) const;
};

}  // namespace velora
