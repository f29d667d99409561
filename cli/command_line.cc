// The shape of a veloradb_cli command line.
#include "cli/command_line.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "cli/numbers.h"
#include "storage/enum_names.h"

namespace velora::cli {
namespace {

// Holds the argument limits of each command and the scanners that pick options out of argv. The
// shape table decides how many words a command needs and where the scan for common options begins.
// apply_common_options and json_requested both start at that index, while walk_command_options
// starts where its caller says and steps over common options through skip_common_option. Nothing
// is shared between the passes but the table, so a new common option that takes a value must be
// taught to each scanner.
constexpr CommandShape kCommands[] = {
    {"init", 4, 4},       {"inspect", 4, 4},     {"validate", 4, 4},  {"compact", 4, 4},
    {"put-node", 7, 8},   {"put-edge", 6, 7},    {"neighbors", 5, 6}, {"search", 6, 6},
    {"import-tsv", 5, 5}, {"extract-tsv", 6, 6}, {"backup", 5, 5},  {"reason", 6, 6},
};

constexpr const char* kUsage =
    "veloradb_cli commands:\n"
    "  init <path> <dim>\n"
    "  inspect <path> <dim>\n"
    "  put-node <path> <dim> <content> <comma-vector> <signature> [root|symptom|impact] "
    "[--lattice q,r,layer] [--defect type]\n"
    "  put-edge <path> <dim> <from> <to> [causal|contradicts|supersedes|supports] [--bond type] "
    "[--coupling type] [--strength n] [--defect type]\n"
    "  neighbors <path> <dim> <node-id> [max-hops]\n"
    "  extract-tsv <path> <dim> <source-id> <tsv-file>\n"
    "  import-tsv <path> <dim> <tsv-file> [--base-id N]\n"
    "  search <path> <dim> <comma-vector> <signature>\n"
    "  reason <path> <dim> <comma-vector> <signature> [--mode empirical|balanced|theoretical] "
    "[--max-rounds N] [--json]\n"
    "  validate <path> <dim>\n"
    "  backup <path> <dim> <destination-dir> [--verify]\n"
    "  compact <path> <dim>\n"
    "common options:\n"
    "  --wal-rotate-bytes N   checkpoint and truncate WAL after N bytes\n"
    "  --vector-index KIND    choose auto, flat, kdtree, or faiss\n"
    "  --no-recover-stale-lock fail instead of removing a dead-owner LOCK file\n"
    "  --physical-lattice    materialize velora.lattice as hex-cell ordered storage\n"
    "  --json                 emit machine-readable JSON for supported commands\n";

VectorIndexKind vector_index_kind(const std::string& kind) {
  // The initial kind is never returned on failure: an unknown name throws instead of falling back
  // to automatic selection.
  VectorIndexKind value = VectorIndexKind::auto_select;
  if (vector_index_kind_from_name(kind, &value)) return value;
  throw std::invalid_argument("unknown vector index: " + kind);
}

}  // namespace

const CommandShape* find_command(const std::string& command) {
  const auto* found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const CommandShape& shape) { return command == shape.name; });
  // The pointer refers to the static table, so callers may keep it; null means the command is
  // unknown.
  return found == std::end(kCommands) ? nullptr : found;
}

int common_option_start(const std::string& command) {
  const CommandShape* shape = find_command(command);
  // Each shape's start lies past its positional words: for neighbors it is 6, after the optional
  // max-hops at argv[5]. An unknown command gets 4, just past the program, command, path and
  // dimension.
  return shape == nullptr ? 4 : shape->option_start;
}

void usage(std::ostream& out) { out << kUsage; }

bool skip_common_option(const std::string& argument, int& index) {
  if (argument == "--wal-rotate-bytes" || argument == "--vector-index") {
    // Leaves index on the value, and the caller's own loop increment then moves past it: an option
    // at 6 sets index to 7 and the scan resumes at 8.
    ++index;
    return true;
  }
  return argument == "--no-recover-stale-lock" || argument == "--physical-lattice" ||
         argument == "--physical-lattice-primary" || argument == "--json";
}

// Words it does not recognize are passed over, since they may belong to the command itself. A
// repeated value option overwrites the earlier one.
void apply_common_options(DBOptions& options, const std::string& command, int argc, char** argv) {
  for (int i = common_option_start(command); i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--wal-rotate-bytes") {
      if (i + 1 >= argc) throw std::invalid_argument("--wal-rotate-bytes requires a value");
      options.wal_rotate_bytes = to_byte_count(argv[++i], "--wal-rotate-bytes");
    } else if (argument == "--vector-index") {
      if (i + 1 >= argc) throw std::invalid_argument("--vector-index requires a value");
      options.vector_index = vector_index_kind(argv[++i]);
    } else if (argument == "--no-recover-stale-lock") {
      options.recover_stale_lock = false;
    } else if (argument == "--physical-lattice") {
      options.lattice_required = true;
      options.physical_lattice_storage = true;
    } else if (argument == "--physical-lattice-primary") {
      options.lattice_required = true;
      options.physical_lattice_storage = true;
      options.physical_lattice_primary = true;
    }
  }
}

bool json_requested(const std::string& command, int argc, char** argv) {
  for (int i = common_option_start(command); i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--json") return true;
    // Steps over the value so that it is not itself tested as a flag.
    if (argument == "--wal-rotate-bytes" || argument == "--vector-index") ++i;
  }
  return false;
}

void walk_command_options(int argc, char** argv, int start, std::initializer_list<std::string_view> value_options,
                          std::initializer_list<std::string_view> flag_options,
                          const std::function<void(std::string_view option, const std::string& value)>& apply) {
  auto listed = [](std::initializer_list<std::string_view> names, std::string_view argument) {
    return std::find(names.begin(), names.end(), argument) != names.end();
  };
  for (int i = start; i < argc; ++i) {
    const std::string argument = argv[i];
    // Common options are tested first, so a name that is also in the caller's lists would never
    // reach apply.
    if (skip_common_option(argument, i)) continue;
    if (listed(value_options, argument)) {
      if (i + 1 < argc) {
        // The option view points into this iteration's local string, so apply must copy it to keep
        // it beyond the call. The value is taken as it stands, even if it begins with a dash.
        apply(argument, argv[i + 1]);
        ++i;
      }
    } else if (listed(flag_options, argument)) {
      apply(argument, "");
    }
  }
}

}  // namespace velora::cli
