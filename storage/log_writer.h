// The write-ahead log's append side: the open descriptor and what the writer
// knows about the log's end. One transaction goes to the log as one append:
// begin, any number of writes of the buffer (each empties it), then finish,
// which writes the rest and flushes when asked to. A failed write cuts the
// log back to where the append began. Every fsync of the log, the ones that
// make a cut of it durable included, goes through flush: a failed one is
// remembered, the handle takes no write after it until it is closed and
// opened again, and the log is cut back to the end of the last flush that
// succeeded.
//
// Internal header of the storage engine. The caller serializes every call
// (the handle's exclusive lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/status.h"

namespace velora {

class LogWriter {
 public:
  // `path` is the handle's log path, read at each operation: open sets it
  // after the writer exists.
  explicit LogWriter(const std::filesystem::path& path) : path_(path) {}
  ~LogWriter() { close(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  struct Append {
    uint64_t old_size = 0;  // the log's size before the append
    std::string buffer;
    bool wrote = false;  // some of the buffer may have reached the log
  };
  // Whether finish flushes the log, or leaves that to a later flush (a
  // deferred write, a group's common flush, or a log that is never synced).
  enum class Sync { now, later };

  // Opens the descriptor for appending, when it is not open already.
  Status open();
  void close();
  bool is_open() const { return fd_ != -1; }

  // Starts an append at the log's current end, repairing first a tail a
  // failed rollback left damaged.
  Status begin(Append* append);
  Status write(Append* append);
  Status finish(Append* append, Sync sync);
  // Whether the injected flush failure (VELORADB_TEST_FAIL_WAL_FSYNC) applies
  // to a flush: it stands for the flush of a log the options sync, so a flush
  // they never ask for (a checkpoint's, with `sync_wal` off) ignores it. The
  // flush after a cut of the log answers to its own fault (Fault::log_cut_flush).
  enum class Injection { applies, ignored, cut };

  // Forces what the log holds to disk (or fails as injected); no rollback.
  //
  // A failed flush also stops the handle's writes for good: the system
  // reports a failed write-back once, and a later flush may succeed over
  // pages that never reached the disk, so nothing written after it could be
  // trusted to follow the log's older frames on disk. writes_refused() says
  // so until reset().
  Status sync(Injection injection = Injection::applies);
  // sync in two steps, for a caller that must undo what a failed flush was to
  // make durable before it allocates anything: flush only tells whether the
  // log reached the disk (allocating nothing when the fsync itself fails),
  // and flush_failure then puts the last failure into words.
  bool flush(Injection injection = Injection::applies);
  Status flush_failure() const;
  // The refusal of a write once a flush has failed; it names that failure.
  Status writes_refused() const;
  // Whether a flush has failed since the last reset (writes_refused, without
  // allocating).
  bool stopped() const { return stopped_by_.failed; }
  // Forces a cut of the log to disk through the log's own descriptor,
  // opening it when closed. A failed fsync stops writes as a failed flush
  // does: the system reports a failed write-back once, whichever descriptor
  // asks, so the writer's own flushes would no longer see it.
  Status flush_cut();
  // Cuts the log back to `old_size` and flushes the cut. Once a flush has
  // failed, this cut's own included, the cut goes back further, to the end
  // of the last flush that succeeded, when that is lower: the failed
  // write-back may have dropped any page written since (the system marks
  // them clean without writing them), and a later flush that succeeds, after
  // a reopen, would make the log's size durable around them, leaving a hole
  // that replay calls corrupt. What is cut that way was never acknowledged as
  // durable: its callers asked for no flush, or were told it failed.
  //
  // When a cut fails the tail is remembered as damaged, and the next begin
  // cuts it first; a later cut that succeeds at or below the damaged part's
  // start forgets it.
  Status roll_back(uint64_t old_size);
  // After a failed flush, cuts the log back to the end of the last flush
  // that succeeded (see roll_back); Ok when no flush has failed or nothing
  // was appended since.
  Status cut_unflushed();
  // Cuts a tail a failed rollback left damaged back to the end of the last
  // sound append and flushes the cut (when that flush fails, further back, as
  // roll_back goes); Ok when the tail is sound. Whatever appends to the log,
  // or hashes it, needs this first.
  Status repair_tail();
  // Empties the log (a checkpoint holds all of it now) and flushes that.
  Status empty();
  // The log was emptied or replaced as a whole (a checkpoint, an open): its
  // end is sound again.
  void forget_damage() {
    tail_damaged_ = false;
    good_size_ = 0;
  }
  // The log is opened afresh (open): nothing of an earlier open holds, a
  // failed flush included.
  void reset() {
    close();
    forget_damage();
    last_failure_ = {};
    stopped_by_ = {};
    unflushed_from_.reset();
  }

 private:
  const std::filesystem::path& path_;
  int64_t fd_ = -1;
  // Set when a failed append could not be rolled back: the log may end in a
  // partial frame, so appends are refused until the tail is cut back to
  // `good_size_` again.
  bool tail_damaged_ = false;
  uint64_t good_size_ = 0;
  // How a flush failed, kept without allocating: the fsync's errno, or 0 for
  // an injected failure. `reopen` is set instead when the descriptor, closed
  // by a failed rollback, could not be opened again for the flush.
  struct FlushFailure {
    bool failed = false;
    int error = 0;
    bool reopen = false;
  };
  // Words a failed fsync as sync reports it.
  static Status fsync_failure(const FlushFailure& failure);
  FlushFailure last_failure_;
  Status reopen_failure_;
  // The first fsync that failed since the last reset.
  FlushFailure stopped_by_;
  // Where the bytes that no flush has made durable begin: set by the first
  // append after a flush that succeeded, or after the log was opened (the
  // log as open read it is what the disk holds), and cleared by the next
  // flush that succeeds while none has failed. Never past the log's end.
  std::optional<uint64_t> unflushed_from_;
  // Where a cut back to `size` goes: no further than unflushed_from_ once a
  // flush has failed.
  uint64_t cut_point(uint64_t size) const;
  // Cuts the log to `size` and flushes the cut (roll_back without going
  // further back).
  Status cut_to(uint64_t size);
  // A cut to `size` took any unflushed bytes past it away.
  void note_cut(uint64_t size) {
    if (unflushed_from_ && *unflushed_from_ > size) unflushed_from_ = size;
  }
};

}  // namespace velora
