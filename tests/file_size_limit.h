// A real write that stops half-way: under a file-size limit the kernel
// writes a file up to the limit and refuses the rest (EFBIG), as a full disk
// does. The limit holds for the whole process while the object lives, so a
// test keeps it around the one write it is meant to fail.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace velora::test_support {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    // The signal would end the process instead of failing the write.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  bool set() const { return set_; }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
  bool set_ = false;
};

}  // namespace velora::test_support
