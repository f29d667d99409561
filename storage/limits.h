// Limits on what one record may hold, checked wherever records enter the
// engine (direct writes, batches, extraction), so every door refuses the same
// sizes.
//
// Internal header.
#pragma once

#include <cstddef>

namespace velora {

// The most bytes a node's content may have: 16 MiB. A bigger text is refused
// before anything is logged.
inline constexpr size_t kMaxContentBytes = 16777216;

}  // namespace velora
