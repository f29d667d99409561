// The whole run of veloradb_cli.
#include "cli/cli.h"

#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/numbers.h"
#include "storage/db.h"

namespace velora::cli {
namespace {

using CommandFunction = int (*)(CommandContext&);

struct Dispatch {
  const char* name;
  CommandFunction run;
};

constexpr Dispatch kDispatch[] = {
    {"inspect", run_inspect},         {"validate", run_validate},     {"put-node", run_put_node},
    {"put-edge", run_put_edge},       {"search", run_search},         {"neighbors", run_neighbors},
    {"extract-tsv", run_extract_tsv}, {"import-tsv", run_import_tsv}, {"compact", run_compact},
    {"backup", run_backup},           {"reason", run_reason},
};

CommandFunction find_dispatch(const std::string& command) {
  for (const Dispatch& entry : kDispatch) {
    if (command == entry.name) return entry.run;
  }
  return nullptr;
}

}  // namespace

int report_failure(std::ostream& err, const std::string& message) {
  err << message << "\n";
  return 2;
}

int main_impl(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc < 4) {
    usage(out);
    return 1;
  }
  const std::string command = argv[1];

  // Everything that can be malformed is read before the directory is touched.
  DBOptions options;
  options.dimension = to_u32(argv[3]);
  apply_common_options(options, command, argc, argv);
  if (command == "init") return run_init(argc, argv, options, out, err);
  const bool json = json_requested(command, argc, argv);

  // Released on every way out, exceptions included: close writes the
  // MANIFEST and removes the LOCK.
  VeloraDB db;
  const Status opened = db.open(argv[2], options);
  if (!opened.ok()) return report_failure(err, opened.message);

  const CommandShape* shape = find_command(command);
  const CommandFunction run = find_dispatch(command);
  if (shape == nullptr || run == nullptr || argc < shape->usage_below) {
    usage(out);
    return 1;
  }
  CommandContext ctx{argc, argv, options, json, db, out, err};
  return run(ctx);
}

}  // namespace velora::cli
