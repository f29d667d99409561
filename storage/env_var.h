// Reading a switch from the process environment (a getenv wrapper).
#pragma once

namespace velora {

// True when the environment variable `name` holds exactly "1". The
// VELORADB_TEST_FAIL_* switches are read at every use, not only at start-up.
bool env_enabled(const char* name);

}  // namespace velora
