// A small file system for full-disk tests: a tmpfs of a few hundred
// kilobytes, mounted in a mount namespace that a helper child process makes
// and holds for the object's lifetime. Where mounting needs it (without
// root) the child enters a user namespace of its own first, as `unshare -rm`
// does; with root a mount namespace alone is enough, as with `unshare -m`.
// This process, and the programs it starts, reach the file system by path,
// through /proc/<child>/root, so nothing here mounts anything in the test's
// own namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace velora::test_support {

class SmallFilesystem {
 public:
  // `size` as tmpfs reads it ("400k"). With `user_namespace` the child enters
  // a user namespace too; otherwise a mount namespace alone.
  SmallFilesystem(const std::string& size, bool user_namespace) {
    static std::atomic<int> counter{0};
    mount_point_ = std::filesystem::temp_directory_path() /
                   ("veloradb-small-fs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    std::filesystem::create_directories(mount_point_, ec);
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      refusal_ = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const std::string refusal = Enter(size, user_namespace);
      if (!refusal.empty()) (void)::write(ready[1], refusal.data(), refusal.size());
      ::close(ready[1]);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(ready[0], buffer, sizeof(buffer))) > 0) refusal_.append(buffer, static_cast<size_t>(got));
    ::close(ready[0]);
    if (pid_ < 0) refusal_ = "fork: " + std::string(std::strerror(errno));
  }
  ~SmallFilesystem() {
    if (release_fd_ >= 0) ::close(release_fd_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove(mount_point_, ec);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  // A mount namespace alone when that works, else with a user namespace;
  // null, with both refusals in `*refusal`, when the kernel allows neither.
  static std::unique_ptr<SmallFilesystem> Either(const std::string& size, std::string* refusal) {
    for (const bool user_namespace : {false, true}) {
      auto small = std::make_unique<SmallFilesystem>(size, user_namespace);
      if (small->mounted()) return small;
      *refusal += (refusal->empty() ? "" : "; ") + small->refusal();
    }
    return nullptr;
  }

  bool mounted() const { return pid_ > 0 && refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }
  // The file system's root as this process reaches it.
  std::filesystem::path root() const {
    return std::filesystem::path("/proc/" + std::to_string(pid_) + "/root") / mount_point_.relative_path();
  }

 private:
  // In the child: the namespaces and the mount; "" or why not.
  std::string Enter(const std::string& size, bool user_namespace) const {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (user_namespace) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      // Without this a process that is not root may not write its gid map.
      WriteProcFile("/proc/self/setgroups", "deny");
      if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return failed("uid_map");
      if (!WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return failed("gid_map");
    } else if (::unshare(CLONE_NEWNS) != 0) {
      return failed("unshare(CLONE_NEWNS)");
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
    const std::string data = "size=" + size;
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
      return failed("mount tmpfs");
    }
    return "";
  }
  static bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }

  std::filesystem::path mount_point_;
  pid_t pid_ = -1;
  int release_fd_ = -1;
  std::string refusal_;
};

// Writes to `path` until the file system has no room left; the bytes written.
inline size_t FillUp(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::string chunk(4096, 'z');
  size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    // Down to single bytes, so that no partly used page stays free.
    size_t size = chunk.size();
    ssize_t n = -1;
    while (size > 0 && (n = ::write(fd, chunk.data(), size)) < 0) size /= 2;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace velora::test_support
