// Administration routes: inspection, validation, checkpoint, backup under
// the backup root, and provenance validation over every edge.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "reasoning/epistemic.h"
#include "server/http_text.h"
#include "server/json_document.h"
#include "server/json_writer.h"
#include "server/lattice_quality.h"
#include "server/request_fields_lenient.h"
#include "server/service_routes.h"

namespace velora::server {
namespace {

namespace fs = std::filesystem;

// {"ok":true} or {"ok":false}, then the members `more` writes.
template <typename Members>
std::string ok_body(bool ok, Members more) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_boolean("ok", ok);
  more(w);
  w.end_object();
  return body;
}

void store_failure(const Status& status, RouteAnswer* answer) {
  answer->status = 500;
  answer->body = ok_body(false, [&](JsonWriter& w) { w.member_string("error", status.message); });
}

}  // namespace

void inspect_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  std::string report;
  const Status status = context.db.inspect(&report);
  if (!status.ok()) return store_failure(status, answer);
  answer->body = ok_body(true, [&](JsonWriter& w) { w.member_string("report", report); });
}

void validate_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  context.metrics.validation_calls.fetch_add(1);
  std::string report;
  const Status status = context.db.validate(&report);
  if (!status.ok()) {
    answer->status = 500;
    answer->body = ok_body(false, [&](JsonWriter& w) {
      w.member_string("error", status.message);
      w.member_string("report", report);
    });
    return;
  }
  answer->body = ok_body(true, [&](JsonWriter& w) { w.member_string("report", report); });
}

void checkpoint_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  context.metrics.checkpoint_calls.fetch_add(1);
  const Status status = context.db.compact();
  // A checkpoint writes the whole database through transient buffers.
  answer->large_work = true;
  if (!status.ok()) return store_failure(status, answer);
  answer->body = ok_body(true, [](JsonWriter&) {});
}

bool resolve_backup_destination(const fs::path& root, const std::string& destination, fs::path* resolved,
                                bool* refused, std::string* error) {
  *refused = false;
  std::vector<std::string> components;
  if (destination.empty() || destination.front() == '/' || destination.find('\0') != std::string::npos) {
    *refused = true;
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = destination.find('/', start);
    const std::string part = destination.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "..") {
      *refused = true;
      return false;
    }
    components.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Refused before anything is made: a path the system cannot name would fail
  // part-way down and leave directories behind.
  if (!VeloraDB::backup_destination_within_limits(root / destination)) {
    *refused = true;
    return false;
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    *error = "cannot create backup dir: " + ec.message();
    return false;
  }
  // Walk down without following links: every directory on the way is either
  // made here or an existing real directory, so nothing planted below the
  // root can redirect the copy elsewhere.
  fs::path current = root;
  for (const std::string& part : components) {
    current /= part;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        *error = "cannot create backup dir: " + std::string(std::strerror(errno));
        return false;
      }
      if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create backup dir: " + std::string(std::strerror(errno));
        return false;
      }
      if (::lstat(current.c_str(), &info) != 0) {
        *error = "cannot create backup dir: " + std::string(std::strerror(errno));
        return false;
      }
    }
    if (!S_ISDIR(info.st_mode)) {  // a symlink, or a plain file in the way
      *refused = true;
      return false;
    }
  }
  // The copy replaces files by name and never writes through one, but a
  // symlink among them still says something was planted here.
  for (const fs::directory_entry& entry : fs::directory_iterator(current, ec)) {
    if (entry.is_symlink(ec)) {
      *refused = true;
      return false;
    }
  }
  if (ec) {
    *error = "cannot create backup dir: " + ec.message();
    return false;
  }
  *resolved = current;
  return true;
}

void backup_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  context.metrics.backup_calls.fetch_add(1);
  if (!lenient_body_accepted(request, answer)) return;
  const std::string destination = json_value(request.body, "destination");
  if (destination.empty()) {
    answer->status = 400;
    answer->body = error_json("destination is required");
    return;
  }
  fs::path resolved;
  bool refused = false;
  std::string error;
  if (!resolve_backup_destination(context.settings.backup_root, destination, &resolved, &refused, &error)) {
    if (refused) {
      answer->status = 400;
      answer->body = error_json("invalid_backup_destination");
    } else {
      store_failure(Status(StatusCode::io_error, error), answer);
    }
    return;
  }
  const Status status = context.db.backup(resolved);
  if (!status.ok()) return store_failure(status, answer);
  answer->body = ok_body(true, [&](JsonWriter& w) { w.member_string("destination", destination); });
}

void provenance_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  const uint64_t edges = context.db.edge_count();
  static const char* const kCodes[] = {"MISSING_EVIDENCE",           "INFERRED_WITHOUT_DERIVATION",
                                       "REINFORCED_TRUTH_PROMOTION", "COMPRESSED_WITHOUT_MECHANISM",
                                       "INVALID_OBSERVED_AT",        "INVALID_TEMPORAL_METADATA"};
  uint64_t counts[6] = {0, 0, 0, 0, 0, 0};
  // Every id the store has handed out, however many deleted ones lie between
  // the live edges.
  const uint32_t allocated = context.db.next_edge_id();
  for (uint32_t id = 0; id < allocated; ++id) {
    const std::optional<Edge> edge = context.db.get_edge(id);
    if (!edge) continue;
    for (const ProvenanceFinding& finding : assess_edge_provenance(*edge).findings) {
      for (int i = 0; i < 6; ++i) {
        if (finding.code == kCodes[i]) ++counts[i];
      }
    }
  }
  bool clean = true;
  for (uint64_t count : counts) clean = clean && count == 0;
  // The codes above, in this order, under their answer names.
  static const char* const kNames[] = {"missing_evidence",           "inferred_without_derived_from",
                                       "reinforced_truth_promotion_risk", "compressed_without_mechanism",
                                       "invalid_observed_at",        "invalid_temporal_metadata"};
  answer->body = ok_body(clean, [&](JsonWriter& w) {
    w.member_unsigned("edges_checked", edges);
    for (int i = 0; i < 6; ++i) w.member_unsigned(kNames[i], counts[i]);
  });
}

void lattice_quality_route(const RouteRequest&, ServerContext& context, RouteAnswer* answer) {
  answer->body = lattice_quality_json(context.db);
}

}  // namespace velora::server
