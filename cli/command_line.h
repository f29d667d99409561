// The shape of a veloradb_cli command line: the command table, the usage
// text, the common options that shape DBOptions, and the one rule by which
// every command walks its own options.
//
// argv[1] is the command word, argv[2] the database directory, argv[3] the
// dimension; then the command's positional arguments; options are looked for
// only from the command's option start on, so an optional positional argument
// is always taken by position, whatever it looks like.
#pragma once

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>

#include "storage/db.h"

namespace velora::cli {

struct CommandShape {
  const char* name;
  int usage_below;   // fewer arguments (program name included) print the usage text
  int option_start;  // first argument index where options are looked for
};

// The row of `command`, or null for a word that is not a command.
const CommandShape* find_command(const std::string& command);

// The option start of `command`; 4 for a word that is not a command.
int common_option_start(const std::string& command);

// Writes the usage text.
void usage(std::ostream& out);

// True when `argument` is a common option. For the two that take a value it
// also adds one to `index`, so that a walk that then steps once lands past
// the value. `index` is left alone for every other argument.
bool skip_common_option(const std::string& argument, int& index);

// Applies the common options found from the command's option start on.
// Throws std::invalid_argument for a missing value or an unknown index kind,
// and the conversion's exception for a malformed --wal-rotate-bytes value.
void apply_common_options(DBOptions& options, const std::string& command, int argc, char** argv);

// Whether "--json" appears from the command's option start on (the values of
// --wal-rotate-bytes and --vector-index are passed over unexamined).
bool json_requested(const std::string& command, int argc, char** argv);

// Walks a command's own options from `start`: common options are passed over
// with their values; an option of `value_options` followed by another
// argument calls `apply(option, value)` and continues after the value (as the
// last argument it is ignored); an option of `flag_options` calls
// `apply(option, "")`; anything else is ignored. Names compare exactly.
void walk_command_options(int argc, char** argv, int start, std::initializer_list<std::string_view> value_options,
                          std::initializer_list<std::string_view> flag_options,
                          const std::function<void(std::string_view option, const std::string& value)>& apply);

}  // namespace velora::cli
