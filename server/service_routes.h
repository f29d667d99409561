// Service, metrics and administration routes: health, readiness, version,
// the counters as JSON and Prometheus text, lattice capacity, inspection,
// validation, checkpoint, backup, provenance validation and the lattice
// quality report.
#pragma once

#include <filesystem>
#include <string>

#include "server/request_pipeline.h"

namespace velora::server {

void health_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void version_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void ready_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void metrics_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void prometheus_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void capacity_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void inspect_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void validate_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void checkpoint_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void backup_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void provenance_route(const RouteRequest&, ServerContext&, RouteAnswer*);
void lattice_quality_route(const RouteRequest&, ServerContext&, RouteAnswer*);

// Where a backup named `destination` by a client goes: a relative path of
// non-empty components, none "..", below `root`. Creates the root and the
// missing directories on the way. Refuses (false, `*refused` set) a path that
// leaves the root, directly or through a symlink planted below it, and a
// final directory holding a symlink the copy would write through. A
// directory that cannot be created is an error (false, `*error` set).
bool resolve_backup_destination(const std::filesystem::path& root, const std::string& destination,
                                std::filesystem::path* resolved, bool* refused, std::string* error);

}  // namespace velora::server
