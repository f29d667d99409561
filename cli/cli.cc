// The whole run of veloradb_cli.
#include "cli/cli.h"

#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/progress.h"
#include "storage/db.h"
#include "storage/version.h"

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

// Words that ask for the usage text instead of naming a command.
bool asks_for_help(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

}  // namespace

int CommandContext::open_database() {
  const Progress progress(std::string("opening ") + argv[2]);
  const Status opened = db.open(argv[2], options);
  return opened.ok() ? 0 : report_failure(err, opened.message);
}

int report_failure(std::ostream& err, const std::string& message) {
  err << message << "\n";
  return 2;
}

int main_impl(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc >= 2 && asks_for_help(argv[1])) {
    usage(out);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--version") {
    out << "veloradb_cli " << kVersion << "\n";
    return 0;
  }
  if (argc < 4) {
    usage(out);
    return 1;
  }
  const std::string command = argv[1];

  // Everything that can be malformed is read before the directory is
  // touched: a word that is no command, too few arguments, or an option
  // where the directory belongs ("put-node --help 8") is a usage error.
  const CommandShape* shape = find_command(command);
  const CommandFunction run = find_dispatch(command);
  const bool is_init = command == "init";
  if (shape == nullptr || (run == nullptr && !is_init) || argc < shape->usage_below || argv[2][0] == '-') {
    usage(out);
    return 1;
  }
  DBOptions options;
  options.dimension = to_u32(argv[3], "dimension");
  apply_common_options(options, command, argc, argv);
  if (is_init) return run_init(argc, argv, options, out, err);
  const bool json = json_requested(command, argc, argv);

  // Released on every way out, exceptions included: close writes the
  // MANIFEST and removes the LOCK. Each command opens it once its own
  // arguments are read.
  VeloraDB db;
  CommandContext ctx{argc, argv, options, json, db, out, err};
  return run(ctx);
}

}  // namespace velora::cli
