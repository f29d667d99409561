// The write-ahead log as the handle's writes use it: which appends flush
// (the options, a deferred write, a commit group), where a group's first
// append began, and the whole sequence for a transaction given as payloads.
// The appending itself is the LogWriter's (log_writer.h); loading the log at
// open is the replay's (log_replay.cc).
#include <string>
#include <vector>

#include "storage/codec.h"
#include "storage/db_impl.h"

namespace velora {

Status VeloraDB::Impl::open_wal_fd_unlocked() { return log.open(); }

Status VeloraDB::Impl::begin_wal_append_unlocked(WalAppend* append) {
  Status s = settle_torn_tail_unlocked();
  if (!s.ok()) return s;
  s = log.begin(append);
  if (!s.ok()) return s;
  if (group.active && !group.wrote) {
    group.wrote = true;
    group.log_start = append->old_size;
  }
  return Status::Ok();
}

Status VeloraDB::Impl::write_wal_append_unlocked(WalAppend* append) { return log.write(append); }

Status VeloraDB::Impl::finish_wal_append_unlocked(WalAppend* append) {
  // A group's appends are flushed together once the last of them is written.
  const bool flush_now = options.sync_wal && !flush_deferred && !group.active;
  return log.finish(append, flush_now ? LogWriter::Sync::now : LogWriter::Sync::later);
}

Status VeloraDB::Impl::sync_wal_unlocked(LogWriter::Injection injection) {
  if (log.flush(injection)) return Status::Ok();
  // The appends since the last flush that succeeded may have lost pages on
  // the way to the disk; they go from the log (the tables keep showing them
  // until the handle closes). A log that cannot be cut may still hold them,
  // and the handle closes, as after a failed group that cannot be cut back.
  // The failure is put into words last, so that running out of memory for
  // it cannot leave them in the log.
  const Status cut = log.cut_unflushed();
  if (!cut.ok()) {
    close_after_mismatch_unlocked();
    return cut;
  }
  return log.flush_failure();
}

Status VeloraDB::Impl::write_refusal_unlocked() const {
  if (!opened) return Status::Ok();
  return log.writes_refused();
}

Status VeloraDB::Impl::flush_wal_unlocked() {
  // After a failed flush a new one could succeed over pages that never
  // reached the disk: it must not tell the caller they are durable.
  Status refused = write_refusal_unlocked();
  if (!refused.ok()) return refused;
  if (!options.sync_wal) return Status::Ok();
  // Every append since the last flush is committed and applied already; a
  // failure reports that they may not be on disk, and cuts them from the
  // log, for they may have holes there.
  return sync_wal_unlocked();
}

Status VeloraDB::Impl::append_wal_unlocked(const std::vector<std::string>& records) {
  WalAppend append;
  Status s = begin_wal_append_unlocked(&append);
  if (!s.ok()) return s;
  for (const std::string& record : records) append_frame(&append.buffer, record);
  return finish_wal_append_unlocked(&append);
}

Status VeloraDB::Impl::rollback_wal_append_unlocked(uint64_t old_size) { return log.roll_back(old_size); }

}  // namespace velora
