/*
 * Exercises open_node_lock on real files: what it creates, what it records and which paths it
 * refuses. The lock is an flock on the file, while the file's text names the holder's pid, so the
 * tests look at the lock, the text or both. Exclusion shows only between separate openings of the
 * file, hence the forked children and LockHolder. The refusal cases share one parameterised test,
 * in which each case prepares a path and names the file that must survive unchanged.
 */
#include "node_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// lstat describes a symbolic link itself, not its target. The mask 07777 drops the file type bits,
// so a regular file with permissions 0644 compares equal to plain 0644.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// Runs `fn` in a forked child and returns its exit status. Only for a single-threaded test
// process, where the child may use the whole library.
template <class Fn>
std::optional<int> in_child(Fn fn) {
  // /proc/self/task has one entry per thread. fork copies just the calling thread, so a mutex held
  // by another thread would stay locked in the child; nullopt tells the caller to skip instead.
  if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}) != 1) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  // _exit runs no atexit handlers and flushes no stdio, so the child neither performs the test
  // program's teardown nor prints inherited buffered output a second time.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal also becomes a nonzero status: signal 11, for instance, gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NodeLock, PathIsFixed) { EXPECT_EQ(node_lock_path(), "/run/lock/gpu-velmora-worker.lock"); }

TEST(NodeLock, FreshLockCreatesDirectoriesAndRecordsPid) {
  TempDir dir;
  const auto path = dir.path() / "run" / "lock" / "worker.lock";
  auto lock = open_node_lock(path);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), path);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(read_text(path), own_pid_line());

  // The descriptor sits in the lock's shared state and is read under that state's mutex.
  std::lock_guard guard(lock->state()->mutex);
  const int flags = ::fcntl(lock->state()->fd.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "children must not inherit the node lock";
}

TEST(NodeLock, AnotherProcessHoldingTheLockGivesNodeLockHeld) {
  TempDir dir;
  const auto path = dir / "worker.lock";
  write_text(path, "999\n");
  {
    // Lives until the end of this block, which is what lets the second open_node_lock below
    // succeed.
    LockHolder holder(path);
    auto lock = open_node_lock(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), WorkerError::Kind::NodeLockHeld);
    // Contention has an exit status of its own; the refused paths further down give 1.
    EXPECT_EQ(lock.error().exit_status(), 75);
    EXPECT_EQ(
        lock.error().to_string(),
        "another gpu-velmora-worker process is already running (node lock: " + path.string() + ")");
    EXPECT_EQ(read_text(path), "999\n") << "a refused contender must not rewrite the record";
  }
  // The file left behind does not count as a lock: once the holder is gone it is reused, and the
  // old 999 gives way to this process's pid.
  auto lock = open_node_lock(path);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(read_text(path), own_pid_line());
}

TEST(NodeLock, HeldLockExcludesOtherProcessesUntilDropped) {
  TempDir dir;
  const auto path = dir / "worker.lock";
  // The child must open the file anew. An flock belongs to the open file description, so a
  // descriptor inherited through fork would share the parent's lock and never conflict with it.
  // Returns 0 when the child got the lock and 1 when it did not.
  auto try_lock_in_child = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  {
    auto lock = open_node_lock(path);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(try_lock_in_child(), 1);
  }
  EXPECT_EQ(try_lock_in_child(), 0);
}

TEST(NodeLock, WrongModeIsRepairedOnAFileWeOwn) {
  TempDir dir;
  const auto path = dir / "worker.lock";
  // Longer than any pid line, so writing the pid without truncating first would leave a tail that
  // the content check below catches.
  write_text(path, "stale content that is longer than a pid\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto lock = open_node_lock(path);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(read_text(path), own_pid_line());
}

// One way to make the lock path unacceptable. The setup functions are captureless lambdas, which
// convert to the plain function pointer.
struct RefusedCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Prepares the lock path inside `dir`; returns a file whose mode and content must not change.
  fs::path (*setup)(const fs::path& dir, const fs::path& lock);
  // The end of the expected error message, after the lock path and a colon.
  const char* cause;
};

class NodeLockRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NodeLockRefused, IsRefusedAndLeftUntouched) {
  TempDir dir;
  const auto path = dir / "worker.lock";
  const fs::path watched = GetParam().setup(dir.path(), path);
  const mode_t mode_before = mode_of(watched);
  // Content is read from regular files only: reading a fifo that has no writer could block, and a
  // directory has no text.
  const std::string content_before =
      fs::is_regular_file(watched) ? read_text(watched) : std::string();

  auto lock = open_node_lock(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), WorkerError::Kind::NodeLockUnavailable);
  EXPECT_EQ(lock.error().exit_status(), 1);
  EXPECT_EQ(lock.error().to_string(), "cannot acquire the gpu-velmora-worker node lock at " +
                                          path.string() + ": " + GetParam().cause);
  EXPECT_EQ(mode_of(watched), mode_before);
  if (fs::is_regular_file(watched)) {
    EXPECT_EQ(read_text(watched), content_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, NodeLockRefused,
    ::testing::Values(RefusedCase{"ForeignOwnerWithWrongMode",
                                  [](const fs::path&, const fs::path& lock) {
                                    write_text(lock, "4242\n");
                                    EXPECT_EQ(::chmod(lock.c_str(), 0600), 0);
                                    // Giving a file to another user takes root privileges. The
                                    // mode 0600 is one that gets repaired on an own file, so a
                                    // repair made before the owner check would show up as a
                                    // changed mode.
                                    EXPECT_EQ(::chown(lock.c_str(), 12345, 12345), 0);
                                    return lock;
                                  },
                                  "lock inode must be owned by root or the current user"},
                      RefusedCase{"SecondHardLink",
                                  [](const fs::path& dir, const fs::path& lock) {
                                    write_text(lock, "4242\n");
                                    EXPECT_EQ(::chmod(lock.c_str(), 0600), 0);
                                    // The second name refers to the same inode, so a chmod or
                                    // write through the lock path would reach "other" too.
                                    EXPECT_EQ(::link(lock.c_str(), (dir / "other").c_str()), 0);
                                    return lock;
                                  },
                                  "lock inode must have exactly one filesystem link"},
                      RefusedCase{"SymbolicLink",
                                  [](const fs::path& dir, const fs::path& lock) {
                                    const auto target = dir / "target";
                                    write_text(target, "4242\n");
                                    EXPECT_EQ(::chmod(target.c_str(), 0600), 0);
                                    fs::create_symlink(target, lock);
                                    // The target is watched, not the link, because it is what
                                    // would change if the link were followed. Linux reports ELOOP,
                                    // error 40, when an open with O_NOFOLLOW ends at a symbolic
                                    // link.
                                    return target;
                                  },
                                  "Too many levels of symbolic links (os error 40)"},
                      RefusedCase{"Fifo",
                                  [](const fs::path&, const fs::path& lock) {
                                    // Nobody opens the other end, so an open that waited for a
                                    // peer would hang the test.
                                    EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                                    return lock;
                                  },
                                  "lock inode is not a regular file"},
                      RefusedCase{"Directory",
                                  [](const fs::path&, const fs::path& lock) {
                                    fs::create_directory(lock);
                                    return lock;
                                  },
                                  "Is a directory (os error 21)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeLock, PathWithoutParentIsRefused) {
  // parent_path() of "/" is "/" again, not empty, so testing it for emptiness would catch the
  // first path but miss the second.
  for (const fs::path& path : {fs::path(), fs::path("/")}) {
    auto lock = open_node_lock(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), WorkerError::Kind::NodeLockUnavailable);
    EXPECT_EQ(lock.error().cause(), "node lock path has no parent directory");
  }
}

TEST(NodeLock, ReadOnlyHolderKeepsTheLockWithoutRewritingThePid) {
  TempDir dir;
  // The child gives up its user id below but must still be able to search this directory and read
  // the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir / "worker.lock";
  write_text(path, "4242\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto status = in_child([&] {
    // The group goes first: once the user id is no longer root, changing the group would be
    // denied. The exit codes 10, 11 and 12 tell which step failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      return 10;
    }
    auto lock = open_node_lock(path);
    if (!lock) return 11;
    const int probe = ::open(path.c_str(), O_RDONLY);
    // Still exclusive: a second description cannot lock it.
    return ::flock(probe, LOCK_EX | LOCK_NB) != 0 && lock->held() ? 0 : 12;
  });
  if (!status) GTEST_SKIP() << "needs a single-threaded test process";
  EXPECT_EQ(*status, 0);
  // flock needs no write access, so the child could hold the lock while the 0644 file kept it from
  // recording its pid.
  EXPECT_EQ(read_text(path), "4242\n");
}

}  // namespace
}  // namespace velmora::core
