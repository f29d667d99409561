// The server's descriptors: a move-only owner that closes what it holds,
// and the one loop that writes a buffer out to a descriptor, so the
// handling of EINTR, EAGAIN and a vanished peer is written once, with the
// wait for a full descriptor to take more and the room a socket has now.
#pragma once

#include <cstddef>
#include <string_view>

namespace velora::server {

// Owns one descriptor and closes it when destroyed or reset. Moving hands
// the descriptor on; the moved-from owner holds nothing.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a buffer reaches the descriptor: a socket is written with send() so a
// vanished peer is an error instead of SIGPIPE; anything else with write().
enum class WriteTarget { socket, stream };

enum class WriteOutcome {
  complete,     // every byte was written
  would_block,  // a non-blocking descriptor takes no more now
  failed,       // the peer is gone, the write failed, or it wrote nothing
};

// Writes `text` from `*done` on until all of it is written, the descriptor
// would block or a write fails; an interrupted write is retried. `*done`
// counts the bytes written so far, so a blocked write resumes where it
// stopped.
WriteOutcome write_all(int fd, std::string_view text, size_t* done, WriteTarget target);

// True when a socket surely takes `size` more bytes at once: they fit in
// half of its send buffer (the kernel counts its own bookkeeping against the
// other half) beside what waits there unsent or unacknowledged. False when
// the socket cannot say.
bool socket_takes_whole(int fd, size_t size);

// Waits until a non-blocking descriptor that took no more (write_all's
// would_block) can be written again, or `timeout_ms` has passed; an
// interruption ends the wait early. The caller just writes again.
void wait_until_writable(int fd, int timeout_ms);

}  // namespace velora::server
