// A forked child process that reports acknowledged work over a pipe until the
// test kills it with SIGKILL: the crash a durability test needs, at an
// instant the child does not choose. The test reads the acknowledgements,
// kills and reaps the child, then reopens the database and checks that
// nothing acknowledged was lost.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace velora::test_support {

class KilledChild {
 public:
  // Forks and runs `body(ack_fd)` in the child. The body writes one
  // fixed-size acknowledgement per finished piece of work to `ack_fd` and
  // leaves with ::_exit on a failure; it is meant to run until killed, so a
  // body that returns ends the child with exit code 2.
  explicit KilledChild(const std::function<void(int ack_fd)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(2);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    ack_fd_ = fds[0];
  }

  // A child the test gave up on early is still killed and reaped.
  ~KilledChild() {
    if (pid_ > 0 && !reaped_) (void)KillAndReap();
    if (ack_fd_ >= 0) ::close(ack_fd_);
  }

  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;

  bool started() const { return ack_fd_ >= 0; }

  // Reads the next acknowledgement; false once the child is gone and every
  // acknowledgement it wrote has been read. Acknowledgements written before
  // the kill stay readable after it.
  template <typename Ack>
  bool Read(Ack* ack) {
    return ::read(ack_fd_, ack, sizeof(Ack)) == static_cast<ssize_t>(sizeof(Ack));
  }

  // Kills the child with SIGKILL and waits for it; returns its wait status.
  int KillAndReap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ack_fd_ = -1;
  bool reaped_ = false;
};

// How a reaped child ended, for a failure message.
inline std::string DescribeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with " + std::to_string(WEXITSTATUS(status));
}

}  // namespace velora::test_support
