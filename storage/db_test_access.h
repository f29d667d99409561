// White-box access to a handle's private state, for the engine's own tests
// and fuzz targets only. The state's layout is no part of the interface, so
// this header is not installed and no program includes it.
#pragma once

#include "storage/db.h"

namespace velora {

struct VeloraDBTestAccess {
  static VeloraDB::Impl* state(VeloraDB& db) { return db.impl_; }
  static const VeloraDB::Impl* state(const VeloraDB& db) { return db.impl_; }
};

inline VeloraDB::Impl* internal_state(VeloraDB& db) { return VeloraDBTestAccess::state(db); }
inline const VeloraDB::Impl* internal_state(const VeloraDB& db) { return VeloraDBTestAccess::state(db); }

}  // namespace velora
