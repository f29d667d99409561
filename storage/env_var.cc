// Switches read from the environment.
#include <cstdlib>
#include <cstring>

#include "storage/env_var.h"

namespace velora {

// Looked up on every call so that a test can flip a switch between two steps
// of one running database.
bool env_enabled(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace velora
