// The server's settings: the command line and the environment turned into
// ServerSettings and the DBOptions of the one database, the bind policy and
// the lattice capacity check. Everything here is decided before the database
// is opened and is read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.h"

namespace velora::server {

struct ServerSettings {
  std::filesystem::path db_dir;
  int32_t port = 0;
  std::string bind_address = "127.0.0.1";
  std::string api_key;
  uint64_t workers = 4;
  // Connection loops, each a thread with its own connections (1 to
  // kMaxConnectionLoops); the command line's 0 or absence asks for
  // default_connection_loop_count().
  uint64_t connection_loops = 1;
  uint64_t queue_capacity = 1024;
  uint64_t max_bulk_nodes = 10000;
  double rate_limit_rps = 200.0;
  double rate_limit_burst = 400.0;
  uint64_t max_request_bytes = 4194304;
  // All requests being read or waiting for a worker hold at most this many
  // bytes together; never below max_request_bytes.
  uint64_t max_request_memory_bytes = 268435456;
  // Client connections open at once. 0 asks for all that the open-file limit
  // leaves; main replaces it by the cap it applies (connection_cap).
  uint64_t max_connections = 0;
  int32_t socket_timeout_seconds = 30;
  uint64_t expected_max_nodes = 0;
  bool trust_proxy = false;
  bool behind_tls_proxy = false;
  bool require_forwarded_https = false;
  bool allow_insecure_public_bind = false;
  bool shutdown_checkpoint = true;
  // Backups requested over HTTP land only below this directory. Default:
  // "<db_dir>.backups" beside the database, created on first use.
  std::filesystem::path backup_root;
};

// The outcome of reading the command line: exit code 0 means "run"; any
// other code is the program's exit code and `message` (ending in a line
// feed) goes to standard error.
struct CommandLineResult {
  int exit_code = 0;
  std::string message;
};

extern const char kServerUsage[];

// `args` excludes the program name. `env_api_key` is the value of
// VELORADB_API_KEY, or null when the variable is not set.
CommandLineResult parse_server_command_line(const std::vector<std::string>& args,
                                            const char* env_api_key, ServerSettings* settings,
                                            DBOptions* options);

// The worker count used when --workers is not given.
uint64_t default_worker_count();

// The most connection loops a server runs, whatever is asked: each holds a
// thread and two descriptors.
inline constexpr uint64_t kMaxConnectionLoops = 16;
// The loop count used when --connection-loops is 0 or not given: one per
// two processors this process may run on, at least 1 and at most 4.
uint64_t default_connection_loop_count();
// Loops for `usable_processors` processors, as the default count takes them.
uint64_t connection_loops_for_processors(uint64_t usable_processors);

// Descriptors held back from client connections, beyond those the server
// holds once the database and the connection loops are open, for the files
// that a checkpoint and a backup open (two at a time each) and a reopened
// write-ahead log, while the connections are at the cap.
inline constexpr uint64_t kDescriptorHeadroom = 6;
// The most client connections open at once under an open-file limit of
// `open_file_limit` when the server holds `open_descriptors` already (the
// database, the listener, the loops, the standard streams): `asked` (0: no
// wish of its own), but never more than the limit leaves after those and the
// headroom. 0 when nothing is left: the server cannot run.
uint64_t connection_cap(uint64_t asked, uint64_t open_file_limit, uint64_t open_descriptors);

// The radius the store really uses: 0 stands for 256.
uint32_t effective_lattice_radius(uint32_t configured);
// Cells of a hexagonal lattice of radius r: 3r(r+1)+1, saturating at
// UINT64_MAX instead of wrapping.
uint64_t lattice_capacity_for_radius(uint64_t radius);
// The capacity the server enforces: that of the store's effective radius
// when the lattice is primary, else 0 (no limit).
uint64_t physical_lattice_capacity(const DBOptions& options);
// The smallest radius whose capacity holds n nodes.
uint64_t minimum_radius_for_nodes(uint64_t n);

}  // namespace velora::server
