// The POSIX durable-file layer against a real file system, plus its /proc
// parsers and write loop fed with crafted input.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/mapped_array.h"
#include "storage/platform_posix.h"
#include "storage/platform_posix_internal.h"
#include "storage/status.h"
#include "tests/temp_dir.h"

namespace velora::platform {
namespace {

namespace fs = std::filesystem;

// Builds the expected text at run time, so the tests do not depend on the wording of one C
// library. The copy is taken at once because a later strerror call may overwrite its buffer.
std::string system_text(int err) { return std::strerror(err); }

using velora::test_support::ReadFile;
using velora::test_support::TempDir;
using velora::test_support::WriteFile;

// Reading the descriptor flags fails for a closed number. The answer is about the number only: if
// another open has reused it, it counts as open again.
bool descriptor_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each test works in a fresh directory of its own, removed afterwards.
class PlatformPosixTest : public ::testing::Test {
 protected:

  // Must stay declared before dir_, because members are initialised in order of declaration and
  // dir_ is read from this object.
  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// ---- descriptors and processes -------------------------------------------

TEST_F(PlatformPosixTest, CloseFileClosesAndIgnoresNone) {
  // The directory is sure to exist, and a read-only open of it gives a real descriptor without
  // making a file.
  const int fd = ::open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close_file(fd);
  EXPECT_FALSE(descriptor_is_open(fd));
  close_file(-1);  // nothing to close, must not fail
}

// A process limited to some processors (taskset, a container's cpuset) uses
// no more threads than it may run on.
TEST(PlatformProcessTest, UsableCpuCountFollowsAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // An id of 0 stands for the calling thread, both here and in the calls that set the mask.
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(platform::usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  // A running thread is allowed on at least one processor, so the search for the first set bit
  // ends.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  // The count is kept and checked only after the old mask is back. A failed check here would
  // otherwise leave the thread pinned for the tests that follow.
  const unsigned pinned = platform::usable_cpu_count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(PlatformMemoryTest, MappedArraysGrowAcrossTheMappedSizeAndKeepTheirElements) {
  // Fresh mappings read as zero.
  const size_t bytes = size_t{3} << 16;
  auto* fresh = static_cast<unsigned char*>(platform::map_anonymous(bytes));
  ASSERT_NE(fresh, nullptr);
  // The OR of the three bytes is 0 only if the first, the middle and the last are all 0.
  EXPECT_EQ(fresh[0] | fresh[bytes / 2] | fresh[bytes - 1], 0);
  // Writing the last byte shows that the mapping can be written over its whole length.
  fresh[bytes - 1] = 7;
  platform::unmap_anonymous(fresh, bytes);

  // Elements that own heap blocks move from the ordinary heap into
  // mappings and between mappings as the array grows, then back.
  auto value = [](size_t i) { return "element " + std::to_string(i) + std::string(20, 'x'); };
  MappedArray<std::string> grown;
  // Enough strings to fill about three times the size from which mappings are used, so the growing
  // array has to cross that limit on the way.
  const size_t count = 3 * MappedArrayAllocator<std::string>::kMappedFrom / sizeof(std::string);
  // The twenty extra characters make each string too long for the small buffer inside std::string,
  // so the elements own heap blocks. A move that copied or freed them wrongly would show in the
  // comparisons below.
  for (size_t i = 0; i < count; ++i) grown.push_back(value(i));
  // The copy must own its strings: it is compared in full after the first array has been cut down
  // to ten elements.
  MappedArray<std::string> copy = grown;
  grown.erase(grown.begin() + 10, grown.end());
  grown.shrink_to_fit();
  ASSERT_EQ(grown.size(), 10u);
  for (size_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], value(i));
  ASSERT_EQ(copy.size(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(copy[i], value(i));
}

TEST(PlatformProcessTest, CurrentPidIsThisProcess) {
  EXPECT_EQ(current_pid(), static_cast<uint64_t>(::getpid()));
}

TEST(PlatformProcessTest, LivenessOfKnownIds) {
  struct Case {
    uint64_t pid;
    bool alive;
  };
  // The table spans id 0, process 1, this process and numbers beyond pid_t. A test without
  // privileges may not signal process 1, so being alive must not depend on the right to do so.
  const Case cases[] = {
      {0, true},
      {1, true},
      {current_pid(), true},
      // Too large for pid_t: narrowed they would become -1 (every process)
      // or 1 (init) and look alive.
      {0xFFFFFFFFull, false},
      {(1ull << 32) + 1, false},
      {UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_is_alive(c.pid), c.alive) << "pid " << c.pid;
  }
}

TEST(PlatformProcessTest, ReapedChildIsDead) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream buffers copied from the parent, so the child cannot
  // print or clean up on the parent's behalf.
  if (child == 0) ::_exit(0);
  // Until the parent waits, the kernel keeps the id reserved, so it cannot yet belong to some
  // other process.
  EXPECT_TRUE(process_is_alive(static_cast<uint64_t>(child)));  // running or a zombie
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // waitpid has released the id, so the process no longer exists even as a zombie.
  EXPECT_FALSE(process_is_alive(static_cast<uint64_t>(child)));
}

// ---- open_append ----------------------------------------------------------

TEST_F(PlatformPosixTest, OpenAppendRejectsNullOutputWithoutOpening) {
  const fs::path path = dir_ / "log";
  const Status s = open_append(path, nullptr);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::invalid_argument));
  EXPECT_EQ(s.message, "out file handle cannot be null");
  // No file under the name proves that the null check comes before the open, which would have
  // created it.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PlatformPosixTest, OpenAppendCreatesThenAppendsEvenAfterSeek) {
  const fs::path path = dir_ / "log";
  int64_t fd = -1;
  ASSERT_TRUE(open_append(path, &fd).ok());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, "abc", 3).ok());
  close_file(fd);

  // Reset so that the number left from the first open cannot pass for the result of the second.
  fd = -1;
  ASSERT_TRUE(open_append(path, &fd).ok());
  // Append mode puts every write at the end, wherever the offset was moved.
  ASSERT_EQ(::lseek(static_cast<int>(fd), 0, SEEK_SET), 0);
  // At offset 0 an ordinary descriptor would overwrite the start and leave just def in the file.
  ASSERT_TRUE(write_all(fd, "def", 3).ok());
  ASSERT_TRUE(flush(fd).ok());
  close_file(fd);

  EXPECT_EQ(ReadFile(path), "abcdef");
}

TEST_F(PlatformPosixTest, OpenAppendFailureKeepsOutput) {
  // An arbitrary number that a failed call must leave alone, so callers can rely on the output
  // being set only on success.
  int64_t fd = 1234;
  // The open creates a missing file but not a missing parent directory, hence ENOENT.
  const Status s = open_append(dir_ / "missing" / "log", &fd);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(s.message, "open append failed: " + system_text(ENOENT));
  EXPECT_EQ(fd, 1234);
}

// ---- write_all and flush against real descriptors -------------------------

TEST_F(PlatformPosixTest, WriteAllOfNothingSucceedsEvenWithoutDescriptor) {
  // With nothing to write, neither the descriptor nor the null pointer may matter.
  EXPECT_TRUE(write_all(-1, nullptr, 0).ok());
}

TEST_F(PlatformPosixTest, WriteAllToUnusableDescriptorFails) {
  const int closed = ::open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // (1 << 32) + 1 would be stdout if narrowed to int.
  const int64_t descriptors[] = {-1, closed, (int64_t{1} << 32) + 1};
  // Nothing is opened between the close and this loop, so the closed number has not been given to
  // another file. The number too wide for int must give the same error text as the other two.
  for (int64_t fd : descriptors) {
    const Status s = write_all(fd, "x", 1);
    EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error)) << "fd " << fd;
    EXPECT_EQ(s.message, "write failed: " + system_text(EBADF)) << "fd " << fd;
  }
}

TEST_F(PlatformPosixTest, WriteAllReportsDeviceFull) {
  // This device accepts an open but fails each write with ENOSPC, which gives a full disk without
  // filling one.
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const Status s = write_all(fd, "abc", 3);
  ::close(fd);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(s.message, "write failed: " + system_text(ENOSPC));
}

TEST_F(PlatformPosixTest, OpenTruncateEmptiesOrCreatesAndCloseChecked) {
  const fs::path path = dir_ / "file";
  WriteFile(path, "old content");
  int64_t fd = -1;
  ASSERT_TRUE(open_truncate(path, &fd).ok());
  // Close-on-exec keeps the descriptor from passing to a program started by this process.
  EXPECT_TRUE(::fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(write_all(fd, "new", 3).ok());
  EXPECT_TRUE(close_checked(fd).ok());
  // Without the truncation the three new bytes would only cover the start of the old text and
  // leave "new content".
  EXPECT_EQ(ReadFile(path), "new");
  // close_checked must give the descriptor back as well as report the result.
  EXPECT_FALSE(descriptor_is_open(static_cast<int>(fd)));

  int64_t untouched = 77;
  const Status missing = open_truncate(dir_ / "missing" / "file", &untouched);
  EXPECT_EQ(missing.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(missing.message, "open for write failed: " + system_text(ENOENT));
  EXPECT_EQ(untouched, 77);
  EXPECT_EQ(close_checked(-1).message, "close failed: " + system_text(EBADF));
}

// Only a message that ends with the system's text for a full disk or an
// exhausted quota reports a lack of space, whatever prefixes it carries.
TEST(PlatformStatusTest, OutOfSpaceIsToldByTheSystemsText) {
  struct Case {
    Status status;
    bool out_of_space;
  };
  // The fourth row has the right text in the wrong place: at the start with more words after it,
  // so a search anywhere in the message would wrongly accept it. The row for EIO has the usual
  // prefix but another cause.
  const Case cases[] = {
      {io_error("write WAL failed: write failed: " + system_text(ENOSPC)), true},
      {io_error("cannot flush manifest tmp: " + system_text(EDQUOT)), true},
      {io_error("write failed: " + system_text(EIO)), false},
      {io_error(system_text(ENOSPC) + " happened earlier"), false},
      {io_error("injected WAL write failure"), false},
      {Status::Ok(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_out_of_space(c.status), c.out_of_space) << c.status.message;
}

TEST_F(PlatformPosixTest, FlushFailures) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Status on_pipe = flush(pipe_fds[1]);  // a pipe cannot be synced
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(on_pipe.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(on_pipe.message, "fsync failed: " + system_text(EINVAL));

  // A bad descriptor must give its own text, different from that of an open one that cannot be
  // synced.
  const Status on_none = flush(-1);
  EXPECT_EQ(on_none.message, "fsync failed: " + system_text(EBADF));
}

// ---- write_all with a scripted write call ---------------------------------

// What the scripted write call does on each call, in order; once the script
// runs out it accepts everything.
struct ScriptedWrite {
  // The write call is handed over as a bare function address with no object behind it, so script
  // and record have to be static. They are shared by the tests, and each one must call reset()
  // first or it would continue the script of the one before.
  static inline std::vector<ssize_t> replies;  // >= 0: bytes taken; < 0: -errno
  static inline std::string received;
  static inline int calls = 0;

  static void reset(std::vector<ssize_t> script) {
    replies = std::move(script);
    received.clear();
    calls = 0;
  }

  static ssize_t write(int /*fd*/, const void* data, size_t size) {
    // The number of calls made before this one is the position in the script; the counter goes up
    // even when the reply is an error.
    const size_t index = static_cast<size_t>(calls++);
    ssize_t reply = index < replies.size() ? replies[index] : static_cast<ssize_t>(size);
    if (reply < 0) {
      // Failure is reported as the system's write does it, by -1 and errno, so a reply of -EIO
      // becomes errno EIO.
      errno = static_cast<int>(-reply);
      return -1;
    }
    // A scripted reply larger than the request is cut to the request, because the append below
    // would read past the caller's data.
    if (static_cast<size_t>(reply) > size) reply = static_cast<ssize_t>(size);
    // Keeps only the bytes that were accepted. If the loop sent a byte twice or skipped one after
    // a short write, this text would differ from the input.
    received.append(static_cast<const char*>(data), static_cast<size_t>(reply));
    return reply;
  }
};

TEST(PlatformWriteAllTest, ContinuesAfterShortWrites) {
  // Of ten bytes the first three calls take 1, 2 and 3. The fourth is past the script and takes
  // the remaining 4, which makes four calls.
  ScriptedWrite::reset({1, 2, 3});
  const std::string data = "abcdefghij";
  EXPECT_TRUE(internal::write_all_using(&ScriptedWrite::write, 5, data.data(), data.size()).ok());
  EXPECT_EQ(ScriptedWrite::received, data);
  EXPECT_EQ(ScriptedWrite::calls, 4);
}

TEST(PlatformWriteAllTest, SizeZeroNeverCallsWrite) {
  ScriptedWrite::reset({});
  // The data pointer is valid and the size alone is 0, so it is the size that has to end the loop
  // before the first call.
  EXPECT_TRUE(internal::write_all_using(&ScriptedWrite::write, 5, "abc", 0).ok());
  EXPECT_EQ(ScriptedWrite::calls, 0);
}

TEST(PlatformWriteAllTest, FailuresEndTheLoopAtOnce) {
  struct Case {
    const char* name;
    std::vector<ssize_t> script;
    std::string message;
    std::string received;  // what stays written: a partial write is not undone
    int calls;
  };
  const Case cases[] = {
      // A write that takes nothing would otherwise be retried forever.
      {"zero bytes", {0}, "write failed: write returned 0 bytes", "", 1},
      {"zero after progress", {2, 0}, "write failed: write returned 0 bytes", "ab", 2},
      // Interruptions are reported, not retried.
      {"interrupted", {-EINTR}, "write failed: " + system_text(EINTR), "", 1},
      {"error after progress", {3, -EIO}, "write failed: " + system_text(EIO), "abc", 2},
  };
  for (const Case& c : cases) {
    ScriptedWrite::reset(c.script);
    // Six bytes are offered. With a script of 3 and then -EIO the first call takes abc and the
    // second fails, so abc stays received and two calls are counted.
    const Status s = internal::write_all_using(&ScriptedWrite::write, 5, "abcdef", 6);
    EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error)) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(ScriptedWrite::received, c.received) << c.name;
    EXPECT_EQ(ScriptedWrite::calls, c.calls) << c.name;
  }
}

// ---- flush_path and truncate_and_flush ------------------------------------

TEST_F(PlatformPosixTest, FlushPathTakesFilesAndDirectories) {
  const fs::path file = dir_ / "data";
  WriteFile(file, "content");
  EXPECT_TRUE(flush_path(file).ok());
  // A directory must be accepted because a new or renamed entry is durable only once its directory
  // has been flushed. It cannot be opened for writing, so a read-only open has to do.
  EXPECT_TRUE(flush_path(dir_).ok());

  const Status missing = flush_path(dir_ / "missing");
  EXPECT_EQ(missing.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(missing.message, "open for flush failed: " + system_text(ENOENT));
}

TEST_F(PlatformPosixTest, TruncateAndFlushEmptiesOrCreates) {
  const fs::path existing = dir_ / "wal";
  WriteFile(existing, "old log content");
  ASSERT_TRUE(truncate_and_flush(existing).ok());
  EXPECT_TRUE(fs::exists(existing));
  // The file stays in place and loses only its content; the call below must also create a file
  // that is not there.
  EXPECT_EQ(fs::file_size(existing), 0u);

  const fs::path missing = dir_ / "new";
  ASSERT_TRUE(truncate_and_flush(missing).ok());
  EXPECT_TRUE(fs::is_regular_file(missing));
  EXPECT_EQ(fs::file_size(missing), 0u);

  const Status s = truncate_and_flush(dir_ / "no_dir" / "wal");
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(s.message, "open for truncate failed: " + system_text(ENOENT));
}

// ---- create_file_exclusive ------------------------------------------------

TEST_F(PlatformPosixTest, CreateExclusiveWritesContent) {
  const fs::path path = dir_ / "LOCK";
  ASSERT_TRUE(create_file_exclusive(path, "4242\n").ok());
  EXPECT_EQ(ReadFile(path), "4242\n");

  const fs::path empty = dir_ / "empty";
  // No content is still a success: the existence of the file is the result, even if nothing is
  // written.
  ASSERT_TRUE(create_file_exclusive(empty, "").ok());
  EXPECT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(PlatformPosixTest, CreateExclusiveRefusesExistingFile) {
  const fs::path path = dir_ / "LOCK";
  WriteFile(path, "1234\n");
  const Status s = create_file_exclusive(path, "99\n");
  // A name that is taken has its own code, so a caller can tell it from an input or output error
  // such as the missing directory in the next test.
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::already_exists));
  EXPECT_EQ(s.message, "file already exists: " + path.string());
  // The refused call must leave the content of the existing file as it was, neither emptied nor
  // replaced.
  EXPECT_EQ(ReadFile(path), "1234\n");
}

TEST_F(PlatformPosixTest, CreateExclusiveOtherOpenFailure) {
  const Status s = create_file_exclusive(dir_ / "missing" / "LOCK", "1\n");
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  EXPECT_EQ(s.message, "exclusive create failed: " + system_text(ENOENT));
}

// A file-size limit makes the kernel accept part of the content and then
// refuse the rest; the half-written file must not survive. The limit is set
// in a child so this process keeps its own.
TEST_F(PlatformPosixTest, CreateExclusiveRemovesPartlyWrittenFile) {
  const fs::path path = dir_ / "LOCK";
  // Built before the fork, so the child and the failure message in the parent use the same text.
  const std::string expected = "write failed: " + system_text(EFBIG);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path. If it returned, it would run the remaining tests
  // and remove the temporary directory the parent still needs.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 4 bytes the kernel takes 0123 of the ten characters and fails the next write
    // with EFBIG. The signal for this limit would end the child by default, which is why it is
    // ignored first.
    const rlimit limit{4, 4};
    // Exit code 2 means the limit could not be set, 1 a wrong status and 0 success, so a failure
    // in the parent tells which it was.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const Status s = create_file_exclusive(path, "0123456789");
    ::_exit(s.code == static_cast<int32_t>(StatusCode::io_error) && s.message == expected ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "child did not get \"" << expected << "\"";
  // Checked in the parent after the child has ended: the name must be free again, or a
  // half-written lock file would block later creates.
  EXPECT_FALSE(fs::exists(path));
}

// ---- durable_replace ------------------------------------------------------

TEST_F(PlatformPosixTest, DurableReplaceInstallsNewContent) {
  const fs::path tmp = dir_ / "MANIFEST.tmp";
  const fs::path target = dir_ / "MANIFEST";
  WriteFile(target, "old");
  WriteFile(tmp, "new");
  ASSERT_TRUE(durable_replace(tmp, target).ok());
  EXPECT_EQ(ReadFile(target), "new");
  // The temporary name must be gone, since the file is renamed onto the target and not copied.
  EXPECT_FALSE(fs::exists(tmp));

  // A target that does not exist yet is simply created.
  const fs::path fresh = dir_ / "data";
  WriteFile(tmp, "first");
  ASSERT_TRUE(durable_replace(tmp, fresh).ok());
  EXPECT_EQ(ReadFile(fresh), "first");
}

TEST_F(PlatformPosixTest, DurableReplaceWithMissingTmpLeavesTarget) {
  const fs::path target = dir_ / "MANIFEST";
  WriteFile(target, "old");
  const Status s = durable_replace(dir_ / "MANIFEST.tmp", target);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  // The message is that of the flush step. The temporary file is flushed before the rename, so its
  // absence is noticed while the target is still untouched.
  EXPECT_EQ(s.message, "open for flush failed: " + system_text(ENOENT));
  EXPECT_EQ(ReadFile(target), "old");
}

TEST_F(PlatformPosixTest, DurableReplaceRenameFailureKeepsTmp) {
  const fs::path tmp = dir_ / "data.tmp";
  WriteFile(tmp, "new");
  const Status s = durable_replace(tmp, dir_ / "missing" / "data");
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::io_error));
  // Here the flush of the temporary file succeeds and the rename is what fails, because the
  // target's directory does not exist. The new content remains under its temporary name.
  EXPECT_EQ(s.message, "atomic replace failed: " + system_text(ENOENT));
  EXPECT_EQ(ReadFile(tmp), "new");
}

// A target named without a directory lives in the working directory, which
// must be the directory flushed.
TEST_F(PlatformPosixTest, DurableReplaceOfBareFileName) {
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the checks, ahead of the removal of the temporary directory.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  WriteFile("bare.tmp", "new");
  // A bare name has an empty parent path, which cannot be opened as a directory; the current
  // directory has to be used in its place.
  const Status s = durable_replace("bare.tmp", "bare");
  fs::current_path(previous);
  EXPECT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(ReadFile(dir_ / "bare"), "new");
}

// ---- process start time ---------------------------------------------------

// ---- mapped files -----------------------------------------------------------

TEST_F(PlatformPosixTest, MappedFileHoldsTheBytesAndKeepsThemAfterARelease) {
  // Three pages and a bit, so that a release hands whole pages back.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string content(3 * page + 17, '\0');
  // A page size is a power of two and so no multiple of 26, which makes neighbouring pages differ.
  // With pages of 4096 bytes the first starts with a and the second with o, so a page mapped at
  // the wrong place would be noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  WriteFile(dir_ / "data", content);

  MappedFile mapped;
  // An object that has not opened anything must already answer with an empty range.
  EXPECT_TRUE(mapped.bytes().empty());
  ASSERT_TRUE(mapped.open(dir_ / "data").ok());
  EXPECT_EQ(mapped.bytes(), content);
  // The offset lies 5 bytes into the third page, yet the call returns the offset it was given and
  // not one rounded to a page.
  EXPECT_EQ(mapped.release_before(2 * page + 5), 2 * page + 5);
  // A smaller offset after a larger one is allowed and returns 0; it does not return the earlier
  // position.
  EXPECT_EQ(mapped.release_before(0), 0u);
  // Released pages come back from the file.
  EXPECT_EQ(mapped.bytes(), content);
}

TEST_F(PlatformPosixTest, MappedFileOfAnEmptyFileHasNoBytes) {
  WriteFile(dir_ / "empty", "");
  MappedFile mapped;
  // mmap refuses a length of zero, so an empty file has to open successfully without a mapping.
  ASSERT_TRUE(mapped.open(dir_ / "empty").ok());
  EXPECT_TRUE(mapped.bytes().empty());
  EXPECT_EQ(mapped.release_before(0), 0u);
}

// The message is the system's text alone: the log prefixes the path.
TEST_F(PlatformPosixTest, MappedFileOfAMissingFileGivesTheSystemsText) {
  MappedFile mapped;
  const Status s = mapped.open(dir_ / "missing");
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(ENOENT));
  // A failed open leaves the object in its empty state, so its bytes can still be asked for.
  EXPECT_TRUE(mapped.bytes().empty());
}

// ---- the file operations behind a lock file -------------------------------

TEST_F(PlatformPosixTest, OpenReadWriteTellsAMissingFileApart) {
  int64_t fd = -1;
  Status s = open_read_write(dir_ / "missing", &fd);
  // A missing file has a code of its own, unlike in the append and truncate calls, because this
  // open does not create one and the caller may want to.
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::not_found));
  EXPECT_EQ(s.message, system_text(ENOENT));
  EXPECT_EQ(fd, -1);

  s = open_read_write(dir_, &fd);  // a directory cannot be opened for writing
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(EISDIR));
  EXPECT_EQ(fd, -1);

  WriteFile(dir_ / "file", "abc");
  ASSERT_TRUE(open_read_write(dir_ / "file", &fd).ok());
  ASSERT_TRUE(write_all(fd, "xy", 2).ok());
  // Both the original abc and the xy just written must go, through the descriptor that is already
  // open.
  ASSERT_TRUE(truncate_to_empty(fd).ok());
  close_file(fd);
  EXPECT_EQ(ReadFile(dir_ / "file"), "");
}

TEST_F(PlatformPosixTest, CreateNewFileNeverOpensWhatStandsUnderTheName) {
  int64_t fd = -1;
  ASSERT_TRUE(create_new_file(dir_ / "new", &fd).ok());
  ASSERT_TRUE(write_all(fd, "v", 1).ok());
  ASSERT_TRUE(close_reporting(fd).ok());
  EXPECT_EQ(ReadFile(dir_ / "new"), "v");
  // The mask leaves a bit only if other users may write to the new file, which must not be the
  // case.
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::others_write, fs::perms::none);

  WriteFile(dir_ / "target", "kept");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // The link points to a name that does not exist. A create that followed it would succeed and
  // make that file, which the check for nowhere below would catch.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // These are the file made above, a link to an existing file and a link to nothing. All three
  // names are taken, so each must give the same answer.
  for (const char* name : {"new", "link", "dangling"}) {
    SCOPED_TRACE(name);
    fd = -1;
    const Status s = create_new_file(dir_ / name, &fd);
    EXPECT_EQ(s.code, static_cast<int>(StatusCode::already_exists));
    EXPECT_EQ(s.message, system_text(EEXIST));
    EXPECT_EQ(fd, -1);
  }
  EXPECT_EQ(ReadFile(dir_ / "target"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // A missing directory is no taken name, so it must not be reported as already_exists.
  const Status s = create_new_file(dir_ / "no_dir" / "file", &fd);
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(ENOENT));
}

TEST_F(PlatformPosixTest, OpenReadNoFollowRefusesALink) {
  WriteFile(dir_ / "target", "t");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  int64_t fd = -1;
  const Status s = open_read_no_follow(dir_ / "link", &fd);
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  // ELOOP is how an open that does not follow links refuses a link as the last part of the path.
  EXPECT_EQ(s.message, system_text(ELOOP));
  EXPECT_EQ(fd, -1);
  // The same call opens the link's target by its own name, so it was the link that was refused and
  // not the file.
  ASSERT_TRUE(open_read_no_follow(dir_ / "target", &fd).ok());
  close_file(fd);
}

// Locks of two opens conflict even within one process, and are dropped when
// the holding descriptor closes.
TEST_F(PlatformPosixTest, WholeFileLocksConflictBetweenOpens) {
  WriteFile(dir_ / "LOCK", "");
  int64_t first = -1;
  int64_t second = -1;
  ASSERT_TRUE(open_read_write(dir_ / "LOCK", &first).ok());
  ASSERT_TRUE(open_read_write(dir_ / "LOCK", &second).ok());

  // The tries that may conflict use fail_at_once. This one thread owns both descriptors, so a
  // waiting call would block for good with nobody left to release the lock.
  ASSERT_TRUE(lock_whole_file(first, FileLockKind::exclusive, LockWaiting::fail_at_once).ok());
  // An exclusive lock keeps out both kinds, so a shared request must be refused as well.
  for (const FileLockKind kind : {FileLockKind::exclusive, FileLockKind::shared}) {
    const Status s = lock_whole_file(second, kind, LockWaiting::fail_at_once);
    EXPECT_EQ(s.code, static_cast<int>(StatusCode::already_exists)) << s.message;
  }
  close_file(first);
  // The first descriptor is closed, so this waiting request is granted at once; if closing did not
  // drop the lock, the test would hang here.
  EXPECT_TRUE(lock_whole_file(second, FileLockKind::exclusive, LockWaiting::wait).ok());
  close_file(second);

  // Two shared locks sit together.
  ASSERT_TRUE(open_read_no_follow(dir_ / "LOCK", &first).ok());
  // Both opens are read-only, which has to be enough for a shared lock.
  ASSERT_TRUE(open_read_no_follow(dir_ / "LOCK", &second).ok());
  EXPECT_TRUE(lock_whole_file(first, FileLockKind::shared, LockWaiting::fail_at_once).ok());
  EXPECT_TRUE(lock_whole_file(second, FileLockKind::shared, LockWaiting::fail_at_once).ok());
  close_file(first);
  close_file(second);

  // A bad descriptor is an error and must not look like a lock held by someone else, which has the
  // code already_exists.
  const Status s = lock_whole_file(-1, FileLockKind::exclusive, LockWaiting::fail_at_once);
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(EBADF));
}

TEST_F(PlatformPosixTest, LinksRenamesAndNamesOfOneFile) {
  WriteFile(dir_ / "a", "content");
  int64_t fd = -1;
  // The descriptor stays tied to the file itself while its names change, and serves below as the
  // reference for which name leads to it.
  ASSERT_TRUE(open_read_write(dir_ / "a", &fd).ok());
  EXPECT_TRUE(status_readable(dir_ / "a"));
  EXPECT_FALSE(status_readable(dir_ / "b"));

  ASSERT_TRUE(link_file(dir_ / "a", dir_ / "b").ok());
  // A hard link is a second name for the same file, so the descriptor opened through a matches b.
  EXPECT_TRUE(same_file(fd, dir_ / "b"));
  // The name b is taken now, and linking must refuse it where a rename would replace it.
  Status s = link_file(dir_ / "a", dir_ / "b");
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::already_exists));
  s = link_file(dir_ / "missing", dir_ / "c");
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(ENOENT));

  remove_name(dir_ / "a");
  remove_name(dir_ / "a");  // already gone: ignored
  // The name a is gone while the file lives on under b. A name that does not exist counts as not
  // the same file and is no error.
  EXPECT_FALSE(same_file(fd, dir_ / "a"));
  EXPECT_TRUE(same_file(fd, dir_ / "b"));

  ASSERT_TRUE(rename_file(dir_ / "b", dir_ / "c").ok());
  EXPECT_TRUE(same_file(fd, dir_ / "c"));
  EXPECT_EQ(ReadFile(dir_ / "c"), "content");
  // The rename above moved b to c, so there is no b left to move.
  s = rename_file(dir_ / "b", dir_ / "d");
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(ENOENT));

  // Same content but another file, so the comparison must go by identity and not by the bytes.
  WriteFile(dir_ / "other", "content");
  EXPECT_FALSE(same_file(fd, dir_ / "other"));
  close_file(fd);
  EXPECT_FALSE(same_file(-1, dir_ / "c"));

  std::vector<std::string> names = directory_entry_names(dir_);
  // The order in which a directory lists its entries is not specified, so the names are sorted
  // before the comparison.
  std::sort(names.begin(), names.end());
  // The entries for the directory itself and its parent are part of the result, so callers have to
  // skip them. The names a and b are gone and d was never made.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "c", "other"}));
  // A directory that cannot be read gives an empty list, which differs from an empty directory
  // with its two dot entries.
  EXPECT_TRUE(directory_entry_names(dir_ / "missing").empty());

  s = close_reporting(-1);
  EXPECT_EQ(s.code, static_cast<int>(StatusCode::io_error));
  EXPECT_EQ(s.message, system_text(EBADF));
}

TEST(PlatformStartTimeTest, PresentAndBetweenBootAndNow) {
  const std::optional<ProcessStartTime> start = current_process_start_time();
  ASSERT_TRUE(start.has_value());
  // Read after the start time was fetched, so the upper bound cannot lie before it for lack of
  // order.
  const auto now = std::chrono::system_clock::now();

  timespec since_boot{};
  // This clock also counts time spent suspended. One that stops during suspend would place the
  // computed boot too late, possibly after the start of this process.
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &since_boot), 0);
  const auto boot = now - std::chrono::seconds(since_boot.tv_sec) -
                    std::chrono::nanoseconds(since_boot.tv_nsec);
  // The kernel rounds the boot time to whole seconds.
  EXPECT_GE(*start, boot - std::chrono::seconds(2));
  EXPECT_LE(*start, now);
}

// A /proc/<pid>/stat line whose process name is `name` and whose start time
// field (field 22) is `start`; the other fields are small numbers.
std::string stat_line(const std::string& name, const std::string& start) {
  // The id is field 1, the name in brackets field 2 and the state S field 3, so the numbers that
  // follow begin with field 4.
  std::string line = "4242 (" + name + ") S";
  // Each filler is its own field number, so a parser that is off by one returns 21 or 23 and the
  // failure shows the direction.
  for (int field = 4; field <= 21; ++field) line.append(" ").append(std::to_string(field));
  line += " " + start;
  for (int field = 23; field <= 52; ++field) line.append(" ").append(std::to_string(field));
  return line;
}

TEST(PlatformStartTimeTest, ParsesStatLine) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<uint64_t> ticks;
  };
  // S is field 3 and 4 to 21 follow, which makes 777 the twentieth token and field 22. Cutting it
  // off at the last blank gives the row with too few fields.
  const std::string twenty_tokens = "S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 777";
  // A process name may hold blanks and brackets, so the fields must be counted from the last
  // closing bracket. For the name "a) R 1 2 (b) c", counting from the first one would find 17 in
  // field 22 and not 987. The value must be digits only and fit 64 bits: 18446744073709551615 is
  // the largest accepted, one more is refused.
  const Case cases[] = {
      {"plain", stat_line("veloradb", "123456"), 123456},
      {"name with ') '", stat_line("a) R 1 2 (b) c", "987"), 987},
      {"name with a tab", stat_line("x\ty", "55"), 55},
      {"largest value", stat_line("p", "18446744073709551615"), UINT64_MAX},
      {"ends exactly at field 22", "1 (p) " + twenty_tokens, 777},
      {"no ')'", "4242 veloradb S 1 2 3", std::nullopt},
      {"ends at ')'", "4242 (veloradb)", std::nullopt},
      {"one character after ')'", "4242 (veloradb) ", std::nullopt},
      {"empty", "", std::nullopt},
      {"too few fields", "1 (p) " + twenty_tokens.substr(0, twenty_tokens.rfind(' ')),
       std::nullopt},
      {"not a number", stat_line("p", "12x"), std::nullopt},
      {"signed", stat_line("p", "+12"), std::nullopt},
      {"negative", stat_line("p", "-12"), std::nullopt},
      {"too large", stat_line("p", "18446744073709551616"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::parse_stat_start_ticks(c.line), c.ticks) << c.name;
  }
}

TEST(PlatformStartTimeTest, ParsesBootTime) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint64_t> boot;
  };
  // The key must start a line and be followed by one blank, and the rest of the line must be
  // digits. A value of zero counts as no boot time, and a last line without a line feed is still
  // read.
  const Case cases[] = {
      {"among other lines", "cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n", 1700000000},
      {"last line without line feed", "cpu 1\nbtime 42", 42},
      {"first btime line wins", "btime 5\nbtime 6\n", 5},
      {"missing", "cpu 1 2 3\nprocesses 9\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"zero", "btime 0\n", std::nullopt},
      {"no value", "btime \n", std::nullopt},
      {"not a number", "btime soon\n", std::nullopt},
      {"trailing text", "btime 12s\n", std::nullopt},
      {"tab instead of space", "btime\t12\n", std::nullopt},
      {"indented", " btime 12\n", std::nullopt},
      {"longer key", "btimex 12\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::parse_boot_time(c.text), c.boot) << c.name;
  }
}

TEST(PlatformStartTimeTest, CombinesBootTimeAndTicks) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    uint64_t boot;
    uint64_t ticks;
    // A signed long because sysconf reports the tick rate in that type and uses -1 for failure;
    // the rows with 0 and -1 must give no result and not a division.
    long per_second;
    std::optional<int64_t> nanos;
  };
  // 250 ticks at 100 per second are 2.5 seconds, added to a boot at 1000 seconds. One tick at 3
  // per second is cut to 333333333 nanoseconds. A signed 64-bit count of nanoseconds ends near 9.2
  // billion seconds, so the last two rows would overflow it and must give no value.
  const Case cases[] = {
      {"whole and half seconds", 1000, 250, 100, 1'002'500'000'000},
      {"fraction dropped", 1000, 1, 3, 1'000'333'333'333},
      {"no ticks per second", 1000, 5, 0, std::nullopt},
      {"negative ticks per second", 1000, 5, -1, std::nullopt},
      {"boot beyond the clock", UINT64_MAX / 1000, 0, 100, std::nullopt},
      {"ticks beyond the clock", 1, UINT64_MAX, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ProcessStartTime> got = internal::start_time_from(c.boot, c.ticks, c.per_second);
    // Must stop the test on a mismatch: the block below reads the expected value whenever a result
    // is present, relying on both being set or both empty.
    ASSERT_EQ(got.has_value(), c.nanos.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->time_since_epoch(), nanoseconds(*c.nanos)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velora::platform
