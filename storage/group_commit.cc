// Group commit (see group_commit.h): the queue of writes, the leader that
// runs a group of them under the exclusive lock, and the group's one flush.
#include "storage/group_commit.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "storage/db_impl.h"
#include "storage/platform_posix.h"

namespace velora {

namespace {

// Marks the database's appends as deferring their flush for one write.
class DeferredFlush {
 public:
  DeferredFlush(VeloraDB::Impl* db, bool deferred) : db_(db) { db_->flush_deferred = deferred; }
  ~DeferredFlush() { db_->flush_deferred = false; }
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;

 private:
  VeloraDB::Impl* db_;
};

void run_one(QueuedWrite* write) {
  try {
    write->status = (*write->write)();
  } catch (...) {
    write->error = std::current_exception();
  }
}

}  // namespace

void VeloraDB::Impl::begin_group_unlocked() {
  group = CommitGroup{};
  group.active = true;
  group.before = mark_tables_unlocked();
}

Status VeloraDB::Impl::end_group_unlocked() {
  if (!group.active) return Status::Ok();
  group.active = false;
  if (!group.wrote) return Status::Ok();

  // Between a failed flush and the undo below nothing is allocated (the
  // failure is put into words last), so running out of memory cannot leave
  // the group visible; an exception reopening the log's descriptor for the
  // flush counts as a failed flush too.
  bool flushed = false;
  std::exception_ptr flush_error;
  try {
    flushed = log.flush();
  } catch (...) {
    flush_error = std::current_exception();
  }
  // A member's cut of the log whose fsync failed (its rollback) may have
  // lost the group's own pages too: the system reports a failed write-back
  // once, so the group's flush after it would not tell.
  if (flushed && log.stopped()) flushed = false;
  if (flushed) {
    // A member that could not be cut from the log closed the handle; the
    // others' frames are durable now, but a closed handle keeps no files up
    // and no descriptor open.
    if (opened) {
      run_commit_upkeep_unlocked(group.full_maintenance, group.incremental_nodes);
    } else {
      log.close();
    }
    return Status::Ok();
  }

  // Nothing of the group may stay: not in the tables, not in the log.
  bool undone = false;
  try {
    undo_group_unlocked();
    undone = true;
  } catch (...) {
    // Out of memory while rebuilding the indexes: they are in pieces.
  }
  const Status rolled_back = rollback_wal_append_unlocked(group.log_start);
  if (!undone || !rolled_back.ok()) close_after_mismatch_unlocked();
  if (flush_error) std::rethrow_exception(flush_error);
  return rolled_back.ok() ? log.flush_failure() : rolled_back;
}

void VeloraDB::Impl::drop_failed_group_unlocked() {
  if (!group.active) return;
  group.active = false;
  if (!group.wrote || !opened) return;
  // Each failed write cut its own frames off already, unless that failed
  // too; only then is there anything left to cut.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(wal_path, ec);
  if (!ec && size <= group.log_start) return;
  // A cut that fails leaves the tail marked damaged: it is cut before
  // anything is appended after it or a checkpoint covers it.
  try {
    (void)rollback_wal_append_unlocked(group.log_start);
  } catch (...) {
    // Out of memory putting a failure into words, after it was recorded.
  }
}

void VeloraDB::Impl::close_after_mismatch_unlocked() {
  log.close();
  opened = false;
  release_lock();
}

VeloraDB::Impl::TablesMark VeloraDB::Impl::mark_tables_unlocked() const {
  return TablesMark{next_version, next_txid, next_node_id, next_edge_id, nodes.size(), edges.size()};
}

void VeloraDB::Impl::undo_tables_unlocked(const TablesMark& mark) {
  // The vector index refers to the rows' vectors: it goes before they do.
  index.reset();
  nodes.resize(std::min<size_t>(mark.node_rows, mark.next_node_id));
  if (mark.node_rows > nodes.size()) ensure_node_slot(static_cast<uint32_t>(mark.node_rows - 1));
  edges.resize(std::min<size_t>(mark.edge_rows, mark.next_edge_id));
  if (mark.edge_rows > edges.size()) ensure_edge_slot(static_cast<uint32_t>(mark.edge_rows - 1));
  rebuild_indexes();
  next_version = mark.next_version;
  next_txid = mark.next_txid;
  next_node_id = mark.next_node_id;
  next_edge_id = mark.next_edge_id;
}

// The tables as they were before the group: the nodes it deleted live
// again, and its rows go.
void VeloraDB::Impl::undo_group_unlocked() {
  for (auto it = group.deletions.rbegin(); it != group.deletions.rend(); ++it) {
    nodes[it->node_id].deleted_version = it->deleted_version;
  }
  undo_tables_unlocked(group.before);
}

Status VeloraDB::Impl::run_write(LogFlush flush, const std::function<Status()>& write) {
  // A thread that holds the lock would wait for a leader that waits for it.
  mutex.check_not_held();
  // A write that flushes nothing before it returns gains nothing from a
  // group: it takes the lock and runs at once, as every write did before.
  // Whether the log is synced is read under the lock; the hint only picks
  // the road, and either road commits correctly whatever the options.
  const bool deferred = flush == LogFlush::deferred;
  if (deferred || writes_skip_queue.load(std::memory_order_relaxed)) {
    std::unique_lock lock(mutex);
    if (!deferred) writes_skip_queue.store(opened && !options.sync_wal, std::memory_order_relaxed);
    Status refused = write_refusal_unlocked();
    if (!refused.ok()) return refused;
    const DeferredFlush deferring(this, deferred);
    return write();
  }

  QueuedWrite self;
  self.write = &write;

  std::unique_lock queue_lock(write_queue.mutex);
  write_queue.writers.push_back(&self);
  self.wake.wait(queue_lock, [&] { return self.done || write_queue.writers.front() == &self; });
  if (!self.done) {
    // This write leads. The lock is taken before the group is chosen, so the
    // writes that queue while the reads in progress finish join it.
    queue_lock.unlock();
    std::vector<QueuedWrite*> members;
    try {
      members.reserve(kMaxGroupWrites);
      // The writes of a group wait for one flush; when the log is not synced
      // each write runs as before.
      std::vector<QueuedWrite*> grouped;
      grouped.reserve(kMaxGroupWrites);
      auto end_group = [&] {
        if (grouped.empty()) {
          drop_failed_group_unlocked();
          return;
        }
        // Each member's result is its own write's and the flush's: an
        // exception out of a failed flush goes to the members it failed.
        Status flushed;
        std::exception_ptr flush_error;
        try {
          flushed = end_group_unlocked();
        } catch (...) {
          flush_error = std::current_exception();
        }
        ++group_flushes;
        largest_group = std::max<uint64_t>(largest_group, grouped.size());
        for (QueuedWrite* member : grouped) {
          if (flush_error) {
            member->error = flush_error;
          } else if (!flushed.ok()) {
            member->status = flushed;
          }
        }
        grouped.clear();
      };
      auto run_member = [&](QueuedWrite* member) {
        if (opened && !options.sync_wal) writes_skip_queue.store(true, std::memory_order_relaxed);
        if (!opened || !options.sync_wal) {
          end_group();
        } else if (!group.active) {
          begin_group_unlocked();
        }
        // Once a flush of the log has failed, no write runs any more.
        Status refused = write_refusal_unlocked();
        if (!refused.ok()) {
          member->status = std::move(refused);
          return;
        }
        run_one(member);
        if (group.active && member->status.ok() && !member->error) grouped.push_back(member);
      };

      std::unique_lock lock(mutex);
      // The group takes every write queued by the time the lock is held, and
      // then those that queue while its writes run, until none is waiting.
      for (size_t next = 0;;) {
        queue_lock.lock();
        const size_t count = std::min(write_queue.writers.size(), kMaxGroupWrites);
        for (size_t i = members.size(); i < count; ++i) members.push_back(write_queue.writers[i]);
        queue_lock.unlock();
        if (next == members.size()) break;
        for (; next < members.size(); ++next) run_member(members[next]);
      }
      end_group();
    } catch (...) {
      // Only making room for the group or taking the lock throws here, before
      // any write has run: every write of the group reports it.
      group.active = false;
      self.error = std::current_exception();
      for (QueuedWrite* member : members) member->error = self.error;
    }
    // Signalled under the queue's mutex: a member may return, and its entry
    // vanish, as soon as that is released. The leader is always the first.
    queue_lock.lock();
    const size_t finished = std::max<size_t>(members.size(), 1);
    for (size_t i = 0; i < finished; ++i) {
      QueuedWrite* member = write_queue.writers.front();
      write_queue.writers.pop_front();
      member->done = true;
      if (member != &self) member->wake.notify_one();
    }
    if (!write_queue.writers.empty()) write_queue.writers.front()->wake.notify_one();
  }
  queue_lock.unlock();
  if (self.error) std::rethrow_exception(self.error);
  return self.status;
}

}  // namespace velora
