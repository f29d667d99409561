// The database's reader-writer lock: readers share it, a writer holds it
// alone, and once a writer waits no new reader is let in, so a write waits
// only for the reads already in progress and never starves under a steady
// stream of overlapping reads.
//
// It has the interface of std::shared_mutex (lock, unlock, lock_shared,
// unlock_shared), so std::unique_lock and std::shared_lock take it, and the
// same reports: a shared acquisition is retried while the system says the
// lock is temporarily unavailable (too many readers), and a deadlock report
// is thrown as std::system_error.
//
// Writer preference makes a nested shared acquisition a deadlock as soon as
// a writer waits between the two, and a nested exclusive one always is. In a
// build with assertions every acquisition by a thread that already holds the
// same lock aborts with a message instead of hanging.
#pragma once

#include <pthread.h>

namespace velora::platform {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // In a build with assertions, aborts like a nested acquisition when the
  // calling thread holds this lock: for a caller that is about to wait for
  // another thread that will take it.
  void check_not_held() const;

 private:
  pthread_rwlock_t rwlock_;
};

}  // namespace velora::platform
