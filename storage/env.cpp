// Reading the engine's switches from the environment.
#include <cstdlib>
#include <cstring>

#include "storage/db_impl.h"

namespace velora {

bool env_enabled(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace velora
