// The descriptor owner closes exactly what it holds, once; the write-all
// loop resumes where a blocked write stopped and tells a vanished peer from
// a full socket.
#include "server/file_descriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using velora::server::FileDescriptor;
using velora::server::write_all;
using velora::server::WriteOutcome;
using velora::server::WriteTarget;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, ClosesOnceAndMovesOwnership) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  {
    FileDescriptor first(read_end);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), read_end);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(is_open(read_end));
    EXPECT_EQ(third.get(), read_end);
  }
  EXPECT_FALSE(is_open(read_end));

  FileDescriptor writer(ends[1]);
  const int released = writer.release();
  writer.reset();  // holds nothing: must not close the released descriptor
  EXPECT_TRUE(is_open(released));
  writer.reset(released);
  writer.reset();
  EXPECT_FALSE(is_open(released));
}

TEST(FileDescriptorTest, WriteAllResumesAfterAFullSocketAndReportsAGonePeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  FileDescriptor writer(pair[0]);
  FileDescriptor reader(pair[1]);
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, ::fcntl(writer.get(), F_GETFL) | O_NONBLOCK), 0);

  // Larger than any socket buffer, so the first call must stop part-way.
  const std::string text(8 << 20, 'x');
  size_t done = 0;
  ASSERT_EQ(write_all(writer.get(), text, &done, WriteTarget::socket), WriteOutcome::would_block);
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, text.size());

  // Reading makes room; every further call continues at `done`.
  std::string received;
  char buffer[1 << 16];
  WriteOutcome outcome = WriteOutcome::would_block;
  for (int turn = 0; turn < 100000 && received.size() < text.size(); ++turn) {
    if (outcome != WriteOutcome::complete) outcome = write_all(writer.get(), text, &done, WriteTarget::socket);
    const ssize_t n = ::read(reader.get(), buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(outcome, WriteOutcome::complete);
  EXPECT_EQ(done, text.size());
  EXPECT_EQ(received, text);

  // Nothing left to write is complete at once, even with the peer gone.
  reader.reset();
  EXPECT_EQ(write_all(writer.get(), text, &done, WriteTarget::socket), WriteOutcome::complete);
  size_t again = 0;
  EXPECT_EQ(write_all(writer.get(), "answer", &again, WriteTarget::socket), WriteOutcome::failed);
  EXPECT_EQ(again, 0u);
}

TEST(FileDescriptorTest, WriteAllWritesStreamsWithPlainWrite) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  size_t done = 0;
  // A pipe is no socket: a send() there would fail.
  EXPECT_EQ(write_all(write_end.get(), "one log line\n", &done, WriteTarget::stream), WriteOutcome::complete);
  EXPECT_EQ(done, 13u);
  char buffer[32] = {};
  ASSERT_EQ(::read(read_end.get(), buffer, sizeof(buffer)), 13);
  EXPECT_EQ(std::string(buffer, 13), "one log line\n");

  // The server ignores SIGPIPE; so does this check of a reader-less pipe.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  read_end.reset();
  size_t none = 0;
  EXPECT_EQ(write_all(write_end.get(), "lost", &none, WriteTarget::stream), WriteOutcome::failed);
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
