// The release this source tree builds: the one place the version is written.
// The build reads the numbered part from here for its package version; the
// server reports the whole text, and both programs print it for --version.
#pragma once

namespace velora {

inline constexpr const char* kVersion = "0.6.0-rc1";

}  // namespace velora
