// The descriptor owner, the write-all loop and the wait for room.
#include "server/file_descriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velora::server {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

WriteOutcome write_all(int fd, std::string_view text, size_t* done, WriteTarget target) {
  while (*done < text.size()) {
    const char* from = text.data() + *done;
    const size_t size = text.size() - *done;
    const ssize_t n = target == WriteTarget::socket ? ::send(fd, from, size, MSG_NOSIGNAL)
                                                    : ::write(fd, from, size);
    if (n > 0) {
      *done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return WriteOutcome::would_block;
    } else {
      return WriteOutcome::failed;
    }
  }
  return WriteOutcome::complete;
}

void wait_until_writable(int fd, int timeout_ms) {
  struct pollfd watched {};
  watched.fd = fd;
  watched.events = POLLOUT;
  (void)::poll(&watched, 1, timeout_ms);
}

}  // namespace velora::server
