/*
 * Checks how files are written atomically, read within a limit, locked, and created or removed
 * below a directory, using real files in a fresh temporary directory per fixture test. Most tests
 * follow one pattern: plant files, links or locks with the helpers, run one operation, then
 * compare contents, modes and the full directory listing, so a stray temporary file fails the test
 * just as wrong bytes do. Crashes and write errors are provoked in forked children, and the parent
 * then inspects what they left on disk. Injected name generators and step hooks make collisions
 * and the moment of a kill repeatable. The umask and the current directory belong to the whole
 * process, so tests that change them put them back.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string here, so a comparison with "" alone does
// not prove that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the data is flushed and the file closed before the mode is set.
// The mode is set by a separate chmod, which the umask does not affect: 0666 stays 0666 even under
// umask 077.
void spill(const fs::path& p, std::string_view data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, so an unexpected one of those also fails a comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Hidden names are included, which matters because the temporary files begin with a dot. Comparing
// the whole set therefore shows leftovers as well as missing files.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the string must be a writable copy; afterwards it
    // holds the name of the directory that was created.
    std::string tmpl = (fs::temp_directory_path() / "vlmr-fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. remove_all
    // deletes symlinks themselves, so links planted by a test do not lead it elsewhere.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

// Sets the umask for one scope. umask() returns the previous value as it sets the new one, and the
// destructor puts that value back even when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Only EBADF counts as closed. The kernel hands out the lowest free number again, so the check
// means something only if nothing was opened between the close and this call.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesExactlyWhatItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    // Each move must leave -1 behind. Otherwise two of the three objects would close the same
    // number at the end of the block, and the second close could hit an unrelated descriptor.
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(fd_is_open(raw));
  }
  EXPECT_FALSE(fd_is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    // After release the object owns nothing, so the descriptor outlives the block. It is handed to
    // `owner` below, which keeps it from leaking.
    EXPECT_EQ(a.release(), raw);
    EXPECT_FALSE(a.valid());
  }
  EXPECT_TRUE(fd_is_open(raw));

  UniqueFd owner(raw);
  // Opened while `raw` is still open, so the two numbers differ. That lets the checks after the
  // reset tell the closed descriptor from the adopted one.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  owner.reset(other);
  EXPECT_FALSE(fd_is_open(raw));
  EXPECT_TRUE(fd_is_open(other));
  owner.reset(other);  // resetting to the fd it already owns must not close it
  EXPECT_TRUE(fd_is_open(other));
  owner.reset();
  EXPECT_FALSE(fd_is_open(other));
}

using WriteFileAtomicTest = FsTest;

TEST_F(WriteFileAtomicTest, NewFileGetsExactlyTheRequestedMode) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Passing the mode to open() alone would not satisfy these cases: 0644 under umask 077 would
  // come out as 0600. The umask 0 case covers the other direction, where nothing masks a mode that
  // is too wide.
  const Case cases[] = {{022, 0600}, {022, 0644}, {077, 0644}, {027, 0640}, {0, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    ScopedUmask mask(c.umask);
    const fs::path fresh = dir_ / "fresh";
    const fs::path existing = dir_ / "existing";
    // The old file is 0666, a mode no case asks for, so a mode carried over from the replaced file
    // would be noticed.
    spill(existing, "old", 0666);

    ASSERT_TRUE(write_file_atomic(fresh, "secret", {.mode = c.mode}));
    ASSERT_TRUE(write_file_atomic(existing, "secret", {.mode = c.mode}));
    EXPECT_EQ(mode_of(fresh), c.mode);
    EXPECT_EQ(mode_of(existing), c.mode);
    EXPECT_EQ(slurp(existing), "secret");
    fs::remove(fresh);
    fs::remove(existing);
  }
}

TEST_F(WriteFileAtomicTest, ReplacesContentAndLeavesOnlyTheTarget) {
  const fs::path target = dir_ / "manifest.json";
  // 3 MiB plus 7 bytes is not a multiple of any usual block size, so the last write is a partial
  // one. The pattern repeats every 251 bytes, which does not divide a power of two, so a block
  // that is lost, repeated or moved changes the contents.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);

  // The order matters: the empty string follows the large contents and would show any old bytes
  // left behind, and "x" then shows that an empty target can be replaced too.
  for (const std::string& contents : {std::string("first"), big, std::string(), std::string("x")}) {
    ASSERT_TRUE(write_file_atomic(target, contents, {.sync_directory = false}));
    EXPECT_EQ(slurp(target), contents);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"manifest.json"});
  }
}

TEST_F(WriteFileAtomicTest, RelativeTargetIsWrittenInTheCurrentDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  const auto result = write_file_atomic("relative.txt", "here");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the process inside a directory that TearDown deletes.
  fs::current_path(old_cwd);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(slurp(dir_ / "relative.txt"), "here");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"relative.txt"});
}

TEST_F(WriteFileAtomicTest, SymlinkAtTargetIsReplacedNotWrittenThrough) {
  const fs::path victim = dir_ / "victim";
  const fs::path target = dir_ / "state";
  spill(victim, "precious");
  fs::create_symlink(victim, target);

  // The new file takes the place of the link's own directory entry. Opening the target for writing
  // would follow the link and overwrite the victim instead.
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "precious");
}

// The write fails half-way: a child process lowers RLIMIT_FSIZE so the kernel refuses the
// bytes past the limit with EFBIG, just like a full disk would.
TEST_F(WriteFileAtomicTest, FailedWriteLeavesOldFileIntactAndNoTemporary) {
  const fs::path target = dir_ / "node.state";
  const std::string old_contents = "old contents\n\x01\x02";
  spill(target, old_contents, 0600);
  const std::string new_contents(100'000, 'n');

  // The limit is lowered in a child because it applies to the whole process, and an unprivileged
  // process cannot raise its hard limit again. The child leaves through _exit, so it does not run
  // the fixture's TearDown and delete the directory the parent still has to inspect.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 of the 100,000 bytes fit, so the failure comes after part of the data is written.
    // SIGXFSZ is ignored above because its default action would kill the child before the write
    // could return EFBIG.
    const rlimit limit{.rlim_cur = 4096, .rlim_max = 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    const auto r = write_file_atomic(target, new_contents, {.mode = 0600});
    if (r) ::_exit(11);
    if (r.error().code != std::errc::file_too_large) ::_exit(12);
    // The context names the target the caller passed, not the temporary file that was actually
    // being written.
    if (r.error().context != "write " + target.string()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Assertions made in the child would not reach this process's test result, so each check there
  // has its own exit code, and this is where the code is turned into a failure.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 succeeded, 12 code, 13 context";

  EXPECT_EQ(slurp(target), old_contents);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"node.state"});
}

TEST_F(WriteFileAtomicTest, FailuresNameTheStepAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "a_directory");
  spill(dir_ / "a_directory" / "inside", "kept");
  spill(dir_ / "a_file", "kept");

  struct Case {
    fs::path target;
    std::errc code;
    std::string context;
  };
  const std::string tgt_dir = (dir_ / "a_directory").string();
  // The cases fail at different steps. For a plain directory name the temporary file can be
  // created beside it and only the rename fails; with a trailing slash, or with a parent that is a
  // file or missing, creating the temporary file already fails.
  const Case cases[] = {
      {dir_ / "a_directory", std::errc::is_a_directory, ""},  // context checked below
      {dir_ / "a_file" / "x", std::errc::not_a_directory,
       "create temporary file for " + (dir_ / "a_file" / "x").string()},
      {dir_ / "missing" / "x", std::errc::no_such_file_or_directory,
       "create temporary file for " + (dir_ / "missing" / "x").string()},
      {tgt_dir + "/", std::errc::is_a_directory, "create temporary file for " + tgt_dir + "/"},
  };
  const auto before = names_in(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    const auto r = write_file_atomic(c.target, "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().to_string();
    // The rename message contains the temporary file's random suffix, so only the text before and
    // after it can be compared. An empty context in the table selects this branch.
    if (c.context.empty()) {
      EXPECT_TRUE(r.error().context.starts_with("rename " + dir_.string() + "/.a_directory.tmp-"))
          << r.error().context;
      EXPECT_TRUE(r.error().context.ends_with(" to " + c.target.string())) << r.error().context;
    } else {
      EXPECT_EQ(r.error().context, c.context);
    }
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(names_in(dir_ / "a_directory"), std::set<std::string>{"inside"});
    EXPECT_EQ(slurp(dir_ / "a_file"), "kept");
  }
}

TEST_F(WriteFileAtomicTest, SymlinkAtTemporaryNameIsNeverFollowed) {
  const fs::path target = dir_ / "state.json";
  const fs::path victim = dir_ / "victim";
  const fs::path nowhere = dir_ / "would-be-created";
  spill(victim, "precious", 0600);

  // Following the link would do different damage in each round: the existing pointee would lose
  // its contents, and the missing one would be created.
  for (const fs::path& pointee : {victim, nowhere}) {
    SCOPED_TRACE(pointee.string());
    const fs::path trap = dir_ / ".state.json.tmp-aaaaaaaaaaaaaaaa";
    fs::create_symlink(pointee, trap);
    int calls = 0;
    // The injected generator returns the occupied name first and a free one second. Exactly two
    // calls therefore prove that the link was treated as a collision and that the retry asked for
    // a new name.
    const auto r = detail::write_file_atomic(target, "fresh", {}, [&] {
      return ++calls == 1 ? std::string("aaaaaaaaaaaaaaaa") : std::string("bbbbbbbbbbbbbbbb");
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(slurp(target), "fresh");
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(fs::is_symlink(trap)) << "someone else's entry must not be removed";
    fs::remove(trap);
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json", "victim"}));
}

TEST_F(WriteFileAtomicTest, GivesUpAfterBoundedCollisionsWithoutTouchingTheirOwner) {
  const fs::path target = dir_ / "state.json";
  const fs::path squatter = dir_ / ".state.json.tmp-cccccccccccccccc";
  spill(target, "old");
  spill(squatter, "not ours");
  // Another writer is still busy with it: it holds a flock on its temporary file.
  UniqueFd busy(::open(squatter.c_str(), O_RDONLY | O_CLOEXEC));
  // The name has the exact form of a temporary file for this target, so the lock is what marks it
  // as still in use and not left by a dead writer. flock belongs to the open file description, so
  // it conflicts with another open of the same file even within one process.
  ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);

  int calls = 0;
  const auto r = detail::write_file_atomic(target, "new", {}, [&] {
    ++calls;
    return std::string("cccccccccccccccc");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(r.error().context, "create temporary file for " + target.string());
  // The generator returns the same name on each call, so every attempt collides and the count must
  // equal the limit exactly. Without a limit this call would not end.
  EXPECT_EQ(calls, detail::kTempFileAttempts);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(squatter), "not ours");
}

TEST_F(WriteFileAtomicTest, VeryLongNameStillGetsAValidTemporaryName) {
  // The target name already has the greatest length allowed, 255 bytes on Linux. Adding a dot,
  // ".tmp-" and 16 digits would make 277, which the file system refuses, so the temporary name has
  // to shorten the target's.
  const fs::path target = dir_ / std::string(NAME_MAX, 'n');
  const auto r = write_file_atomic(target, "long");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(slurp(target), "long");
  EXPECT_EQ(names_in(dir_).size(), 1u);
}

TEST_F(WriteFileAtomicTest, ConcurrentWritersNeverTearTheFile) {
  const fs::path target = dir_ / "shared";
  // The two contents differ in both letter and length, so a mixture, a truncated file or a short
  // one with an old tail equals neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  std::vector<std::thread> writers;
  for (const std::string* contents : {&a, &b, &a, &b}) {
    writers.emplace_back([&, contents] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(write_file_atomic(target, *contents, {.sync_directory = false}));
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = read_file(target);
        // A reader may run before the first rename, when there is no target yet, so a failed read
        // is tolerated. Whatever is read successfully must be one writer's complete contents.
        if (got) {
          EXPECT_TRUE(*got == a || *got == b) << got->size();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  const std::string final_contents = slurp(target);
  EXPECT_TRUE(final_contents == a || final_contents == b);
  // Four writers share one target and each may clear leftovers, so they must spare one another's
  // temporary files while those are in use, yet leave none at the end.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"shared"});
}

// Runs `write` in a child process that the write's own hook kills; the child must die by SIGKILL.
template <class Fn>
void run_killed(Fn write) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If the hook does not fire, the write returns and the child exits with 99. That is a normal
    // exit, so the signal check in the parent fails.
    write();
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A failing ASSERT returns from this helper only; the calling test carries on, with the failure
  // recorded.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// A step hook that kills the process right after `at` of the file `name` (any file when empty).
std::function<void(WriteStep, std::string_view)> kill_after(WriteStep at, std::string name = {}) {
  // Both values are captured by copy because the returned hook is called after this function's
  // parameters are gone.
  return [at, name](WriteStep step, std::string_view file) {
    // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child and the disk is
    // left as a real crash would leave it.
    if (step == at && (name.empty() || file == name)) ::kill(::getpid(), SIGKILL);
  };
}

std::set<std::string> without(std::set<std::string> names, const std::set<std::string>& known) {
  for (const auto& n : known) names.erase(n);
  return names;
}

TEST_F(WriteFileAtomicTest, TemporaryOfAKilledWriterIsRemovedByTheNextWrite) {
  const fs::path target = dir_ / "state.json";
  // Close to the temporary form of "state.json", but not it: never ours to remove.
  std::set<std::string> kept = {
      "state.json",
      ".state.json.tmp-0123456789abcde",
      ".state.json.tmp-0123456789abcdef0",
      ".state.json.tmp-0123456789ABCDEF",
      ".state.json.tmp-0123456789abcdef.bak",
      "state.json.tmp-0123456789abcdef",
      ".state.jsonx.tmp-0123456789abcdef",
      ".other.json.tmp-0123456789abcdef",
      ".state.json.0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b.tmp",
  };
  for (const auto& name : kept) spill(dir_ / name, "someone else's");
  // The exact form, but another user's file.
  const fs::path foreign = dir_ / ".state.json.tmp-fedcba9876543210";
  spill(foreign, "someone else's");
  // Giving a file to another user normally needs privileges. Where that fails, the file is still
  // ours and has the exact temporary form, so the next write would rightly remove it; it is
  // deleted here to keep the expected listing correct.
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    kept.insert(foreign.filename());
  } else {
    fs::remove(foreign);
  }

  // All three steps come before the target is published, so each kill must leave the old contents
  // and exactly one temporary file.
  for (const WriteStep step : {WriteStep::kCreate, WriteStep::kWrite, WriteStep::kSync}) {
    SCOPED_TRACE(::testing::Message() << "killed after step " << static_cast<int>(step));
    // Restores the target, because the previous round ended by writing "new" to it.
    spill(target, "old");
    run_killed([&] { (void)detail::write_file_atomic(target, "half", {}, {}, kill_after(step)); });
    const auto leftovers = without(names_in(dir_), kept);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers.begin()->starts_with(".state.json.tmp-")) << *leftovers.begin();
    EXPECT_EQ(slurp(target), "old");

    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names_in(dir_), kept);
  }
  for (const auto& name : kept) {
    // The target is exempt because the last round replaced its contents; the other names must
    // still hold what was planted.
    if (name != "state.json") EXPECT_EQ(slurp(dir_ / name), "someone else's") << name;
  }
}

TEST_F(WriteFileAtomicTest, WithoutReplacingAnExistingTargetIsRefused) {
  const fs::path target = dir_ / "id";
  const WriteFileOptions once{.mode = 0600, .replace_existing = false};
  ASSERT_TRUE(write_file_atomic(target, "first", once));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // Publishing here uses link(), which fails if the name exists, whereas rename() would replace
  // the file silently. Check and creation are one step, so two writers cannot both succeed.
  const auto second = write_file_atomic(target, "second", once);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::errc::file_exists);
  EXPECT_EQ(second.error().step, WriteStep::kPublish);
  EXPECT_TRUE(second.error().context.starts_with("link " + dir_.string() + "/.id.tmp-"))
      << second.error().context;
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"id"});
}

using AtomicFileSetTest = FsTest;

TEST_F(AtomicFileSetTest, PublishesNothingBeforeCommitThenAllInStagingOrder) {
  // This umask separates the two rules: 0666 less 027 gives 0640 for the file without a mode,
  // while an explicit 0644 would become 0640 if the umask were applied to it.
  ScopedUmask mask(027);
  spill(dir_ / "b", "old b", 0600);
  std::vector<std::pair<WriteStep, std::string>> steps;
  {
    AtomicFileSet set(dir_, {}, {.after_step = [&](WriteStep step, std::string_view name) {
                        // Keeps only the publishing and directory sync steps. The comparison
                        // relies on the enumerators being declared in the order the steps run.
                        if (step >= WriteStep::kPublish) steps.emplace_back(step, name);
                      }});
    // Staged as c, a, b, which is not alphabetical, so the recorded steps can tell staging order
    // from sorted order. The directory sync is expected once, after the last file, with an empty
    // name.
    ASSERT_TRUE(set.stage("c", "new c", 0600));
    ASSERT_TRUE(set.stage("a", "new a", std::nullopt));
    ASSERT_TRUE(set.stage("b", "new b", 0644));
    EXPECT_EQ(slurp(dir_ / "b"), "old b");
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    ASSERT_TRUE(set.commit());
  }
  using Step = std::pair<WriteStep, std::string>;
  EXPECT_EQ(steps, (std::vector<Step>{{WriteStep::kPublish, "c"},
                                      {WriteStep::kPublish, "a"},
                                      {WriteStep::kPublish, "b"},
                                      {WriteStep::kSyncDirectory, ""}}));
  EXPECT_EQ(slurp(dir_ / "a"), "new a");
  EXPECT_EQ(slurp(dir_ / "b"), "new b");
  EXPECT_EQ(mode_of(dir_ / "c"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0640u) << "no mode: 0666 less the umask";
  EXPECT_EQ(mode_of(dir_ / "b"), 0644u) << "an explicit mode ignores the umask";
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(AtomicFileSetTest, AbandonedSetLeavesEveryTargetAsItWas) {
  spill(dir_ / "a", "old a");
  {
    AtomicFileSet set(dir_);
    ASSERT_TRUE(set.stage("a", "new a", 0600));
    ASSERT_TRUE(set.stage("b", "new b", 0600));
    // An empty name would denote the directory itself, and a name with a slash would leave it, so
    // both are refused while staging. The refusals do not disturb the files staged earlier, and
    // leaving the block without a commit removes their temporaries.
    const auto empty = set.stage("", "x", 0600);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, std::errc::is_a_directory);
    const auto nested = set.stage("sub/c", "x", 0600);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code, std::errc::invalid_argument);
    EXPECT_EQ(nested.error().context, "create temporary file for " + (dir_ / "sub/c").string());
  }
  EXPECT_EQ(slurp(dir_ / "a"), "old a");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a"});
}

// The identity store's case: a crash between the renames leaves the files renamed so far and
// the temporaries of the others, which the next commit of the same files clears away.
TEST_F(AtomicFileSetTest, CommitKilledHalfWayIsClearedUpByTheNextOne) {
  const std::vector<std::string> files = {"key.pem", "cert.pem", "ca.pem", "identity.json"};
  const TempNaming naming{TempNameStyle::kUuid, "identity"};
  for (const auto& name : files) spill(dir_ / name, "old " + name, 0600);
  const std::set<std::string> look_alikes = {
      ".cert.pem.0F8E9A4C-1B2D-4E3F-8A9B-0C1D2E3F4A5B.tmp",
      ".cert.pem.0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b.tmp.old",
      ".cert.pem.0f8e9a4c1b2d4e3f8a9b0c1d2e3f4a5b0000.tmp",
      ".cert.pem.tmp-0123456789abcdef",
  };
  for (const auto& name : look_alikes) spill(dir_ / name, "someone else's");

  run_killed([&] {
    // The kill comes right after the first of four files is published. key.pem is then new, the
    // other three targets are still old, and their three temporaries remain.
    AtomicFileSet set(dir_, naming, {.after_step = kill_after(WriteStep::kPublish, "key.pem")});
    for (const auto& name : files) (void)set.stage(name, "new " + name, 0600);
    (void)set.commit();
  });
  EXPECT_EQ(slurp(dir_ / "key.pem"), "new key.pem");
  EXPECT_EQ(slurp(dir_ / "cert.pem"), "old cert.pem");
  std::set<std::string> known(files.begin(), files.end());
  known.insert(look_alikes.begin(), look_alikes.end());
  const auto leftovers = without(names_in(dir_), known);
  ASSERT_EQ(leftovers.size(), 3u);
  for (const auto& name : leftovers) EXPECT_TRUE(name.ends_with(".tmp")) << name;

  {
    // The same naming must be used again, since it defines which names count as leftovers. The
    // look-alikes differ in letter case, a trailing suffix, missing dashes or the other naming
    // style, and all of them must survive.
    AtomicFileSet set(dir_, naming);
    for (const auto& name : files) ASSERT_TRUE(set.stage(name, "newer " + name, 0600));
    ASSERT_TRUE(set.commit());
  }
  for (const auto& name : files) EXPECT_EQ(slurp(dir_ / name), "newer " + name);
  EXPECT_EQ(names_in(dir_), known);
}

using SyncDirectoryTest = FsTest;

TEST_F(SyncDirectoryTest, SyncsDirectoriesAndReportsWhatIsNotOne) {
  EXPECT_TRUE(sync_directory(dir_));

  const auto missing = sync_directory(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().context, "sync directory " + (dir_ / "missing").string());

  // fsync would succeed on a regular file as well, so the refusal has to come from a check that
  // the path is a directory.
  spill(dir_ / "file", "x");
  const auto file = sync_directory(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, std::errc::not_a_directory);
}

using ReadFileTest = FsTest;

TEST_F(ReadFileTest, ReadsWholeFilesUpToTheLimit) {
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  struct Case {
    std::string contents;
    std::size_t max;
    bool fits;
  };
  // The limit is inclusive: 5 bytes pass with a maximum of 5, 6 bytes do not, and a maximum of 0
  // admits only an empty file. SIZE_MAX is included because computing one more than the maximum
  // would wrap to 0.
  const Case cases[] = {
      {"", 0, true},
      {"", SIZE_MAX, true},
      {std::string("a\0b", 3), SIZE_MAX, true},
      {"12345", 5, true},
      {"123456", 5, false},
      {"1", 0, false},
      {big, big.size(), true},
      {big, big.size() - 1, false},
      {big, SIZE_MAX, true},
  };
  const fs::path path = dir_ / "f";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.contents.size() << " bytes, max " << c.max);
    spill(path, c.contents);
    const auto got = read_file(path, c.max);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.contents);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, std::errc::file_too_large);
      EXPECT_TRUE(got.error().context.starts_with("read " + path.string()));
      EXPECT_NE(got.error().context.find("too large"), std::string::npos);
    }
  }
}

// A release file of 512 MiB is read this way: growing the buffer once the known size has been
// read would copy the whole file and hold twice its size.
TEST_F(ReadFileTest, AFileOfKnownSizeIsReadWithoutGrowingTheBuffer) {
  const std::string contents(1 << 20, 'x');
  spill(dir_ / "f", contents);
  const auto got = read_file(dir_ / "f");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, contents);
  // For 1 MiB of contents the capacity must stay below 2 MiB, the size that a single doubling of a
  // full buffer would reach.
  EXPECT_LT(got->capacity(), 2 * contents.size());
}

// Files under /proc report size 0, so only the read loop can enforce the limit.
TEST_F(ReadFileTest, LimitHoldsForFilesWithoutAKnownSize) {
  const auto whole = read_file("/proc/self/status");
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_NE(whole->find("Pid:"), std::string::npos);

  const auto limited = read_file("/proc/self/status", 16);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, std::errc::file_too_large);
}

TEST_F(ReadFileTest, ErrorsNameTheStepAndPath) {
  const auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().context, "open " + (dir_ / "missing").string());

  const auto directory = read_file(dir_);
  // A directory can be opened for reading, so the error names the read and not the open. It keeps
  // its own code, is_a_directory, unlike the other special files tested below.
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, std::errc::is_a_directory);
  EXPECT_EQ(directory.error().context, "read " + dir_.string());
}

// A FIFO planted where a small file is expected would block the open (and the thread under it)
// until a writer comes; a device never ends. Both are refused at once, before any read.
TEST_F(ReadFileTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "refs-main";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_ / "to-fifo";
  fs::create_symlink(fifo, link);
  // The link shows that the type check applies to what the path leads to, not to the link itself.
  // /dev/null matters because it would otherwise pass for an empty file.
  for (const fs::path& path : {fifo, link, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    const auto got = read_file(path, 64);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, std::errc::invalid_argument);
    EXPECT_EQ(got.error().context, "read " + path.string() + ": not a regular file");
  }
}

// A lock file another process holds without end must not hold the waiter (a command, the
// worker's stop) with it.
TEST_F(ReadFileTest, AnExclusiveLockWaitEndsAtItsLimit) {
  const fs::path path = dir_ / "manifest.json.lock";
  UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A second open() is needed, as a duplicated descriptor would share the first one's lock. Two
  // separate opens conflict just as two processes would.
  UniqueFd waiter(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const auto held = lock_exclusive_bounded(waiter.get(), std::chrono::milliseconds(100), "lock it");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, std::errc::timed_out);
  // The message counts whole seconds, and the 100 ms limit is reported as 1 s, not 0.
  EXPECT_EQ(held.error().context, "lock it: still held by another process after 1 s");
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_TRUE(lock_exclusive_bounded(waiter.get(), std::chrono::milliseconds(100), "lock it"));
}

// A tree planted with links, as a companion container could leave in its own data directory.
class BelowRootTest : public FsTest {
 protected:
  void SetUp() override {
    // The base fixture must run first because both paths are built from the directory it creates.
    FsTest::SetUp();
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    fs::create_directories(root_ / "app");
    fs::create_directories(outside_ / "d");
    // Set explicitly so that the later comparison with 0755 does not depend on the umask the tests
    // run under.
    fs::permissions(outside_, static_cast<fs::perms>(0755));
    spill(outside_ / "d" / "keep", "keep");
  }
  fs::path root_;
  fs::path outside_;
};

TEST_F(BelowRootTest, CreatesWhatIsMissingAndNeverFollowsALink) {
  auto root = open_directory(root_);
  ASSERT_TRUE(root) << root.error().to_string();

  auto made = create_directories_below(root->get(), "app/db/x", root_);
  ASSERT_TRUE(made) << made.error().to_string();
  // Changing the mode through the returned descriptor and finding it on x proves that the
  // descriptor refers to the innermost directory, not to a parent or the root.
  ASSERT_EQ(::fchmod(made->get(), 0700), 0);
  EXPECT_EQ(mode_of(root_ / "app" / "db" / "x"), 0700u);
  auto again = create_directories_below(root->get(), "app/db/x", root_);
  EXPECT_TRUE(again) << again.error().to_string();

  struct Case {
    const char* what;
    fs::path relative;
    std::errc code;
    std::string context;
  };
  fs::create_directory_symlink(outside_, root_ / "app" / "link");
  fs::create_directory_symlink(outside_, root_ / "app" / "db" / "deep");
  spill(root_ / "app" / "file", "f");
  // Each expected context names the component where the walk stopped, not the whole request:
  // app/link/d/new fails at app/link. The absolute path appears as plain /x because joining an
  // absolute path to the root discards the root.
  const std::vector<Case> cases = {
      {"link as the last component", "app/link", std::errc::too_many_symbolic_link_levels,
       "open directory " + (root_ / "app" / "link").string()},
      {"link on the way", "app/link/d/new", std::errc::too_many_symbolic_link_levels,
       "open directory " + (root_ / "app" / "link").string()},
      {"link deeper down", "app/db/deep/new", std::errc::too_many_symbolic_link_levels,
       "open directory " + (root_ / "app" / "db" / "deep").string()},
      {"a file in the way", "app/file/x", std::errc::not_a_directory,
       "open directory " + (root_ / "app" / "file").string()},
      {"a parent component", "app/../x", std::errc::invalid_argument,
       "open directory " + (root_ / "app" / "..").string()},
      {"an absolute path", "/x", std::errc::invalid_argument, "open directory /x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = create_directories_below(root->get(), c.relative, root_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().context, c.context);
  }
  // Had a link been followed, outside_ would now contain a "new" entry, so an unchanged mode and
  // listing show that nothing happened through the links.
  EXPECT_EQ(mode_of(outside_), 0755u);
  EXPECT_EQ(names_in(outside_), (std::set<std::string>{"d"}));
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // Opening alone creates nothing and refuses the same links.
  EXPECT_TRUE(open_directory_below(root->get(), "app/db", root_));
  auto missing = open_directory_below(root->get(), "app/none/x", root_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_FALSE(fs::exists(root_ / "app" / "none"));
  auto linked = open_directory_below(root->get(), "app/link/d", root_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, std::errc::too_many_symbolic_link_levels);
}

TEST_F(BelowRootTest, RemovalUnlinksLinksInsteadOfFollowingThem) {
  fs::create_directories(root_ / "app" / "a" / "b");
  spill(root_ / "app" / "a" / "b" / "f", "f");
  fs::create_directory_symlink(outside_, root_ / "app" / "a" / "to-outside");
  fs::create_symlink(outside_ / "d" / "keep", root_ / "app" / "file-link");
  // Here the very name to be removed is a link, whereas the two links above lie inside the tree
  // being removed. In each case only the link may go.
  fs::create_directory_symlink(outside_, root_ / "swapped");

  auto root = open_directory(root_);
  ASSERT_TRUE(root) << root.error().to_string();
  ASSERT_TRUE(remove_tree_at(root->get(), "app", root_ / "app"));
  ASSERT_TRUE(remove_tree_at(root->get(), "swapped", root_ / "swapped"));
  EXPECT_TRUE(names_in(root_).empty());
  EXPECT_EQ(names_in(outside_ / "d"), (std::set<std::string>{"keep"}));
  // Removing what is already gone counts as success, even when the parent directory is missing
  // too, so a removal can be repeated after an interruption.
  EXPECT_TRUE(remove_tree_at(root->get(), "app", root_ / "app"));
  EXPECT_TRUE(remove_tree(root_ / "missing" / "deeper"));

  fs::create_directories(root_ / "gone" / "x");
  ASSERT_TRUE(remove_tree(root_ / "gone"));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST(LexicallyAtOrUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // Components are compared, not characters, so /ab is not under /a, while doubled slashes and "."
  // make no difference. Nothing is resolved: /a/.. counts as under /a although it leads to /, so a
  // true result does not say where a path containing ".." ends up.
  const Case cases[] = {
      {"/a/b", "/a", true},
      {"/a", "/a", true},
      {"/a/", "/a", true},
      {"/a", "/a/", true},
      {"/a//b/./c", "/a/b", true},
      {"/ab", "/a", false},
      {"/a", "/a/b", false},
      {"/x/a", "/a", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"//a", "/", true},
      {"/a/..", "/a", true},
      {"relative/a", "/relative", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lexically_at_or_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

}  // namespace
}  // namespace velmora::util
