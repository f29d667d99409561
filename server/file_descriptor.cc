// The descriptor owner, the write-all loop, the wait for room and the room
// a socket has.
#include "server/file_descriptor.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velora::server {

void FileDescriptor::reset(int fd) {
  // Resetting to the descriptor already held keeps it open; closing it first would leave the owner
  // with a dead number. A negative value counts as nothing held, so an empty owner closes nothing.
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
      // A return of zero ends here too, since repeating a write that makes no progress could loop
      // forever.
      return WriteOutcome::failed;
    }
  }
  return WriteOutcome::complete;
}

bool socket_takes_whole(int fd, size_t size) {
  int buffer = 0;
  socklen_t length = sizeof(buffer);
  int queued = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      buffer <= 0 || queued < 0) {
    return false;
  }
  const size_t room = static_cast<size_t>(buffer) / 2;
  // The first test keeps the subtraction from wrapping below zero. With a buffer of 200000 the
  // room is 100000, so 30000 queued bytes leave space for a size of up to 70000.
  return static_cast<size_t>(queued) <= room && size <= room - static_cast<size_t>(queued);
}

void wait_until_writable(int fd, int timeout_ms) {
  struct pollfd watched {};
  watched.fd = fd;
  // poll reports errors and hangups unasked, so a broken connection also ends the wait.
  watched.events = POLLOUT;
  (void)::poll(&watched, 1, timeout_ms);
}

}  // namespace velora::server
