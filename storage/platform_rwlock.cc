// The writer-preferring reader-writer lock (see platform_rwlock.h).
#include "storage/platform_rwlock.h"

#include <cerrno>
#include <system_error>

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#endif

namespace velora::platform {
namespace {

[[noreturn]] void throw_error(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

#ifndef NDEBUG
// The locks this thread holds, either side. Only assertion builds keep it.
// A plain array, not a container: a thread-local with a destructor is gone
// before exit handlers run, and a handle closed by one of those (a static
// database object) still takes its lock. More locks than fit are simply not
// watched.
constexpr int kWatchedLocks = 16;
thread_local const SharedMutex* held_locks[kWatchedLocks];
thread_local int held_count = 0;

void note_acquiring(const SharedMutex* lock) {
  for (int i = 0; i < held_count; ++i) {
    if (held_locks[i] == lock) {
      std::fputs("velora: nested acquisition of a reader-writer lock this thread already holds\n", stderr);
      std::abort();
    }
  }
}
void note_acquired(const SharedMutex* lock) {
  if (held_count < kWatchedLocks) held_locks[held_count++] = lock;
}
void note_released(const SharedMutex* lock) {
  for (int i = 0; i < held_count; ++i) {
    if (held_locks[i] == lock) {
      held_locks[i] = held_locks[--held_count];
      return;
    }
  }
}
#else
void note_acquiring(const SharedMutex*) {}
void note_acquired(const SharedMutex*) {}
void note_released(const SharedMutex*) {}
#endif

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attributes;
  int err = pthread_rwlockattr_init(&attributes);
  if (err != 0) throw_error(err, "reader-writer lock attributes");
#if defined(__GLIBC__)
  // The C library's default lets a new reader in while a writer waits.
  err = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#else
#error "no writer-preferring reader-writer lock is known for this C library"
#endif
  if (err == 0) err = pthread_rwlock_init(&rwlock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (err != 0) throw_error(err, "reader-writer lock");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rwlock_); }

void SharedMutex::check_not_held() const { note_acquiring(this); }

void SharedMutex::lock() {
  note_acquiring(this);
  const int err = pthread_rwlock_wrlock(&rwlock_);
  if (err != 0) throw_error(err, "reader-writer lock");
  note_acquired(this);
}

void SharedMutex::unlock() {
  note_released(this);
  pthread_rwlock_unlock(&rwlock_);
}

void SharedMutex::lock_shared() {
  note_acquiring(this);
  int err = 0;
  do {
    err = pthread_rwlock_rdlock(&rwlock_);
  } while (err == EAGAIN);
  if (err != 0) throw_error(err, "reader-writer lock");
  note_acquired(this);
}

void SharedMutex::unlock_shared() {
  note_released(this);
  pthread_rwlock_unlock(&rwlock_);
}

}  // namespace velora::platform
