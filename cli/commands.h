// The commands of veloradb_cli. Each reads and converts all of its own
// arguments first and only then opens the database with the run's options,
// so that an argument that cannot be the command's leaves no directory
// behind. It writes its regular output to `out` and its failures to `err`,
// and returns the exit code (0 success, 2 failure). Malformed values throw
// standard exceptions, which the program reports as "error: " and the
// message.
#pragma once

#include <iosfwd>
#include <string>

#include "storage/db.h"

namespace velora::cli {

struct CommandContext {
  int argc;
  char** argv;
  const DBOptions& options;  // as the database was opened
  bool json;                 // --json given from the option start on
  VeloraDB& db;  // opened by open_database
  std::ostream& out;
  std::ostream& err;

  std::string arg(int index) const { return argv[index]; }
  bool has_arg(int index) const { return index < argc; }
  // Opens `db` on the directory argument with `options`: 0, or the failure
  // exit code once the storage message is on `err`.
  int open_database();
};

// init opens and closes the database itself, before any other command would.
int run_init(int argc, char** argv, const DBOptions& options, std::ostream& out, std::ostream& err);

int run_put_node(CommandContext& ctx);
int run_put_edge(CommandContext& ctx);
int run_neighbors(CommandContext& ctx);
int run_search(CommandContext& ctx);

// One governed reasoning run; never writes.
int run_reason(CommandContext& ctx);

int run_import_tsv(CommandContext& ctx);
int run_extract_tsv(CommandContext& ctx);

int run_inspect(CommandContext& ctx);
int run_validate(CommandContext& ctx);
int run_compact(CommandContext& ctx);
int run_backup(CommandContext& ctx);

// Writes the message of a failed Status and returns the failure exit code.
int report_failure(std::ostream& err, const std::string& message);

}  // namespace velora::cli
