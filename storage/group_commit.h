// Group commit: durable writes that arrive while another write holds the log
// share one flush.
//
// A synced write queues itself and waits. The writer at the head of the queue
// leads: it takes the database's exclusive lock, runs every write queued by
// then, and those that queue meanwhile, in arrival order (each validated
// against the state the earlier ones left, each writing its frames to the log
// unflushed and applying them), flushes the log once, and only then lets go
// of the lock and wakes the others with their own Status. Readers are shut
// out until the flush is done, so no reader sees a version before it is
// durable. A flush that fails fails every write of its group: the log is cut
// back to where the group began and the group is undone in the tables, so
// nothing of it remains. The lattice-file and log-rotation maintenance of the
// group's commits runs once, after its flush.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "storage/status.h"

namespace velora {

// One write waiting in the queue; it lives on its caller's stack.
struct QueuedWrite {
  // Runs the whole write (validation and commit) under the exclusive lock.
  const std::function<Status()>* write = nullptr;
  // Set by the leader before `done`; read by the owner once `done` is seen.
  Status status;
  std::exception_ptr error;
  bool done = false;
  // Signalled when the write is done or has come to lead.
  std::condition_variable wake;
};

// The queue of writes. `mutex` guards `writers` and every `done`; it is never
// held while the database lock is taken. Each write has its own signal, so
// ending a group wakes its members and the next leader, not every waiter.
struct WriteQueue {
  std::mutex mutex;
  std::deque<QueuedWrite*> writers;
};

// The most writes one leader takes into a group.
inline constexpr size_t kMaxGroupWrites = 256;

}  // namespace velora
