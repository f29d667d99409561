// The database handle: construction, the small accessors, and the public
// entry points that only take the lock and delegate to VeloraDB::Impl.
#include "storage/db.h"

#include <mutex>
#include <shared_mutex>

#include "storage/db_impl.h"

namespace velora {

VeloraDB::VeloraDB() : impl_(new Impl()) {}

VeloraDB::~VeloraDB() {
  // An exception out of a destructor ends the process. close() gives the
  // directory back before it can throw (when not even its failure can be
  // put into words); a caller who wants to hear of a failure calls it first.
  try {
    (void)close();
  } catch (...) {
  }
  delete impl_;
}

bool VeloraDB::is_open() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->opened;
}

bool VeloraDB::writes_refused() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->opened && impl_->log.stopped();
}

uint64_t VeloraDB::snapshot() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->current_snapshot();
}

uint32_t VeloraDB::dimension() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->options.dimension;
}

uint32_t VeloraDB::next_node_id() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->next_node_id;
}

uint32_t VeloraDB::next_edge_id() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->next_edge_id;
}

}  // namespace velora
