// Fuzz target: the server's command line.
//
// The input is split at zero bytes into arguments; the first byte of the
// input chooses whether VELORADB_API_KEY counts as set. Every command line is
// either accepted (exit code 0, no message) or refused with an exit code and
// a message that ends in a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server_settings.h"
#include "storage/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t zero = rest.find('\0', start);
    args.push_back(rest.substr(start, zero == std::string::npos ? std::string::npos : zero - start));
    if (zero == std::string::npos) break;
    start = zero + 1;
  }
  const char* api_key = data[0] % 2 == 1 ? "fuzz-key" : nullptr;
  velora::server::ServerSettings settings;
  velora::DBOptions options;
  const velora::server::CommandLineResult result =
      velora::server::parse_server_command_line(args, api_key, &settings, &options);
  if (result.exit_code == 0) {
    if (!result.message.empty()) std::abort();
  } else if (result.message.empty() || result.message.back() != '\n') {
    std::abort();
  }
  return 0;
}
