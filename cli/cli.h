// The whole run of veloradb_cli: read the command line, open the database,
// run one command, release the database, return the exit code.
//
// Exit codes: 0 success; 1 usage (the usage text on `out`, nothing on `err`);
// 2 failure (a Status message on `err`). Malformed values escape as standard
// exceptions for `main` to report; the database is released on the way out.
#pragma once

#include <iostream>

namespace velora::cli {

int main_impl(int argc, char** argv, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace velora::cli
