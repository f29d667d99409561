// Appending to the write-ahead log and rolling a failed append back (see
// log_writer.h).
#include "storage/log_writer.h"

#include <algorithm>
#include <system_error>

#include "storage/fault_injection.h"
#include "storage/platform_posix.h"

namespace velora {

Status LogWriter::open() {
  if (fd_ != -1) return Status::Ok();
  Status s = platform::open_append(path_, &fd_);
  if (!s.ok()) return prefixed("open WAL fd failed: ", s);
  return Status::Ok();
}

void LogWriter::close() {
  platform::close_file(fd_);
  fd_ = -1;
}

Status LogWriter::begin(Append* append) {
  if (fault_injected(Fault::wal_append)) return io_error("injected WAL append failure");

  // A rollback that could not cut the log may have left a partial frame at
  // its end; a new frame written after it would be glued onto that half line
  // and make the whole log unreadable. Cut it back first, or write nothing.
  Status repaired = repair_tail();
  if (!repaired.ok()) return repaired;

  Status s = open();
  if (!s.ok()) return s;

  // One stat per append: this runs on every commit.
  uint64_t old_size = 0;
  {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path_, ec);
    if (!ec) {
      old_size = size;
    } else if (ec != std::errc::no_such_file_or_directory) {
      return io_error("cannot stat WAL before append: " + ec.message());
    }
  }
  append->old_size = old_size;
  append->buffer.clear();
  append->wrote = false;
  if (!unflushed_from_) unflushed_from_ = old_size;
  return Status::Ok();
}

Status LogWriter::write(Append* append) {
  if (append->buffer.empty()) return Status::Ok();
  if (fault_injected(Fault::wal_write)) {
    if (append->wrote) {
      Status rolled_back = roll_back(append->old_size);
      if (!rolled_back.ok()) return rolled_back;
    }
    return io_error("injected WAL write failure");
  }

  // Set before the write: a write that takes part of the buffer and then
  // fails may throw while its failure is put into words, and the bytes it
  // took must still be cut.
  append->wrote = true;
  Status s = platform::write_all(fd_, append->buffer.data(), append->buffer.size());
  append->buffer.clear();
  if (!s.ok()) {
    Status rolled_back = roll_back(append->old_size);
    if (!rolled_back.ok()) return rolled_back;
    return prefixed("write WAL failed: ", s);
  }
  return Status::Ok();
}

Status LogWriter::finish(Append* append, Sync sync_when) {
  Status s = write(append);
  if (!s.ok()) return s;
  if (sync_when == Sync::later) return Status::Ok();

  if (flush()) return Status::Ok();
  // The cut goes back past this append, to the end of the last flush that
  // succeeded; the failure is put into words once it is done.
  Status rolled_back = roll_back(append->old_size);
  if (!rolled_back.ok()) return rolled_back;
  return flush_failure();
}

Status LogWriter::sync(Injection injection) {
  return flush(injection) ? Status::Ok() : flush_failure();
}

bool LogWriter::flush(Injection injection) {
  int error = 0;  // stays 0 for the injected switch, which has no errno
  bool injected = false;
  if (injection == Injection::applies) {
    injected = fault_injected(Fault::wal_fsync);
  } else if (injection == Injection::cut) {
    const std::error_code armed = armed_fault_error(Fault::log_cut_flush);
    injected = static_cast<bool>(armed);
    error = armed.value();
  }
  if (!injected) {
    if (fd_ == -1) {
      // A failed rollback closed the descriptor; a new one forces the same
      // file's pages.
      reopen_failure_ = open();
      if (!reopen_failure_.ok()) {
        last_failure_ = FlushFailure{true, 0, true};
        return false;
      }
    }
    error = platform::flush_quietly(fd_);
    if (error == 0) {
      // After a failed flush one that succeeds proves nothing about the
      // pages the failure dropped.
      if (!stopped_by_.failed) unflushed_from_.reset();
      return true;
    }
  }
  last_failure_ = FlushFailure{true, error, false};
  if (!stopped_by_.failed) stopped_by_ = last_failure_;
  return false;
}

Status LogWriter::fsync_failure(const FlushFailure& failure) {
  if (failure.error == 0) return io_error("injected WAL fsync failure");
  return prefixed("fsync WAL failed: ", platform::flush_failure(failure.error));
}

Status LogWriter::flush_failure() const {
  if (!last_failure_.failed) return Status::Ok();
  if (last_failure_.reopen) return reopen_failure_;
  return fsync_failure(last_failure_);
}

Status LogWriter::writes_refused() const {
  if (!stopped_by_.failed) return Status::Ok();
  return prefixed("writes refused until the database is closed and opened again after a failed WAL fsync: ",
                  fsync_failure(stopped_by_));
}

Status LogWriter::flush_cut() {
  Status s = open();
  if (!s.ok()) return s;
  return sync(Injection::cut);
}

uint64_t LogWriter::cut_point(uint64_t size) const {
  if (!stopped() || !unflushed_from_) return size;
  return std::min(size, *unflushed_from_);
}

Status LogWriter::roll_back(uint64_t old_size) {
  const uint64_t target = cut_point(old_size);
  Status s = cut_to(target);
  // The flush of this very cut may be the one that failed; then the pages
  // it dropped go as well. The first failure is the one reported.
  const uint64_t further = cut_point(target);
  if (further < target) (void)cut_to(further);
  return s;
}

Status LogWriter::cut_unflushed() {
  if (!stopped() || !unflushed_from_) return Status::Ok();
  return roll_back(*unflushed_from_);
}

Status LogWriter::cut_to(uint64_t size) {
  close();

  std::error_code ec;
  resize_log(path_, size, ec);
  if (ec) {
    tail_damaged_ = true;
    good_size_ = size;
    return io_error("rollback WAL append failed: " + ec.message());
  }
  note_cut(size);
  // The cut must reach the disk before anything is appended after it, or a
  // crash could bring the rolled-back frames back in front of the new ones.
  Status flushed = flush_cut();
  if (!flushed.ok()) {
    tail_damaged_ = true;
    good_size_ = size;
    return prefixed("rollback WAL append failed: ", flushed);
  }
  // A cut at or below the end of the last sound append (a group cut back to
  // where it began) took any damaged tail away with it.
  if (tail_damaged_ && size <= good_size_) forget_damage();
  return Status::Ok();
}

Status LogWriter::repair_tail() {
  if (!tail_damaged_) return Status::Ok();
  close();
  std::error_code ec;
  // A repair only ever cuts: zero bytes grown onto the log would make every
  // frame appended after them unreadable.
  const uintmax_t size = std::filesystem::file_size(path_, ec);
  if (!ec && size > good_size_) resize_log(path_, good_size_, ec);
  if (ec) return io_error("WAL tail needs repair after a failed rollback: " + ec.message());
  note_cut(good_size_);
  Status flushed = flush_cut();
  if (!flushed.ok()) {
    // As after any failed flush, what the last one that succeeded did not
    // cover goes too.
    (void)cut_unflushed();
    return prefixed("WAL tail needs repair after a failed rollback: ", flushed);
  }
  tail_damaged_ = false;
  return Status::Ok();
}

Status LogWriter::empty() {
  close();
  std::error_code ec;
  resize_log(path_, 0, ec);
  // A missing log is empty already; flush_cut creates it.
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error("truncate failed: " + ec.message());
  note_cut(0);
  Status flushed = flush_cut();
  if (!flushed.ok()) return flushed;
  forget_damage();
  return Status::Ok();
}

}  // namespace velora
