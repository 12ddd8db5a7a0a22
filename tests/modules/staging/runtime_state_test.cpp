/*
 * Checks how a worker records its process workloads on disk and how the next worker clears up
 * after an earlier one. The format tests turn state into JSON and back and pin the reader's error
 * texts; the write tests pin the replacement through a temporary file and what each failing step
 * leaves behind. The reap tests start real process groups, list them in a state file and run the
 * reap against it. Whether the listed groups are ended depends mainly on the instance token in
 * that file, compared with the token of the running test process.
 */
#include "modules/staging/runtime_state.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "support/test_support.hpp"
#include "util/child.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// The exact text expected for one_workload(); the two must be changed together, since tests write
// one and compare with the other.
constexpr const char* kOneWorkload =
    R"({"supervisor_pid":42,"supervisor_instance_token":"42:7","workloads":[{"workload_id":)"
    R"("process-9","pgid":9,"host":"127.0.0.1","port":8000,"engine":"vllm","engine_image":)"
    R"("img","gpu_ids":[0,1]}]})";

PersistedProcessState one_workload() {
  PersistedProcessState state;
  state.supervisor_pid = 42;
  state.supervisor_instance_token = "42:7";
  state.workloads.push_back(
      PersistedProcess{"process-9", 9, "127.0.0.1", 8000, "vllm", "img", {0, 1}});
  return state;
}

// What a reap leaves after clearing: this process's own pid and token with no workloads. The
// doubled braces are fmt's escape for literal ones.
std::string cleared_state_text() {
  return fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[]}})",
                     ::getpid(), core::process_instance_token());
}

// The token of another process with this test's pid: the same pid started at another time.
std::string foreign_token() { return core::process_instance_token() + "0"; }

TEST(ProcessStateFormat, IsCompactInMemberOrderAndReadsBack) {
  EXPECT_EQ(process_state_json(one_workload()), kOneWorkload);

  // With no token set the member is left out altogether, not written as null.
  PersistedProcessState untokened;
  untokened.supervisor_pid = 12;
  EXPECT_EQ(process_state_json(untokened), R"({"supervisor_pid":12,"workloads":[]})");

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The wanted text is what comes out after reading and writing again. Reordered members therefore
  // return to the fixed order, unknown ones such as "version" vanish, and a null token becomes an
  // absent one.
  const Case cases[] = {
      {"own output", kOneWorkload, kOneWorkload},
      {"members in another order, unknown ones skipped",
       R"({"workloads":[{"gpu_ids":[0,1],"engine_image":"img","extra":{"a":[1]},"engine":"vllm",)"
       R"("port":8000,"host":"127.0.0.1","pgid":9,"workload_id":"process-9"}],"version":3,)"
       R"("supervisor_instance_token":"42:7","supervisor_pid":42})",
       kOneWorkload},
      {"array forms", R"([42,"42:7",[["process-9",9,"127.0.0.1",8000,"vllm","img",[0,1]]]])",
       kOneWorkload},
      {"no token", R"({"supervisor_pid":12,"workloads":[]})",
       R"({"supervisor_pid":12,"workloads":[]})"},
      {"null token", R"({"supervisor_pid":12,"supervisor_instance_token":null,"workloads":[]})",
       R"({"supervisor_pid":12,"workloads":[]})"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_process_state(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(process_state_json(*parsed), c.want) << c.name;
  }
}

TEST(ProcessStateFormat, MalformedFilesGiveTheReadersMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The columns are part of the contract. A missing field is reported at the closing brace:
  // {"supervisor_pid":1} has 20 characters, so column 20. A bad number or string is reported at
  // its last character, a repeated key at its closing quote, and a wrong container just before its
  // bracket, so the map after "workloads": gives column 32, the colon.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"supervisor_pid":1,"workloads":[])", "EOF while parsing an object at line 1 column 34"},
      {R"({"supervisor_pid":1})", "missing field `workloads` at line 1 column 20"},
      {R"({"workloads":[]})", "missing field `supervisor_pid` at line 1 column 16"},
      {R"({"supervisor_pid":1,"workloads":[{"workload_id":"p","host":"h","port":1,)"
       R"("engine":"e","engine_image":"i","gpu_ids":[]}]})",
       "missing field `pgid` at line 1 column 117"},
      {R"({"supervisor_pid":1,"workloads":[{"workload_id":"p","pgid":"9","host":"h",)"
       R"("port":1,"engine":"e","engine_image":"i","gpu_ids":[]}]})",
       "invalid type: string \"9\", expected i32 at line 1 column 62"},
      {R"({"supervisor_pid":-1,"workloads":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"supervisor_pid":1,"workloads":[{"workload_id":"p","pgid":9,"host":"h",)"
       R"("port":70000,"engine":"e","engine_image":"i","gpu_ids":[]}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 84"},
      {R"({"supervisor_pid":1,"supervisor_instance_token":7,"workloads":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 49"},
      {R"({"supervisor_pid":1,"supervisor_pid":2,"workloads":[]})",
       "duplicate field `supervisor_pid` at line 1 column 36"},
      {R"({"supervisor_pid":1,"workloads":{}})",
       "invalid type: map, expected a sequence at line 1 column 32"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_process_state(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ProcessStateFormat, GpuListsKeepTheNumbersInOrder) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> want;
  };
  // Blanks around a number are dropped, and so is an entry that is not a plain unsigned 32-bit
  // number, without failing the list. In the last case only 4294967295, the largest such value,
  // survives: 4294967296 is one too many, and the signs and the fraction are refused. Duplicates
  // stay, as "3,,3" shows.
  const Case cases[] = {
      {"0,1", {0, 1}}, {"", {}},         {"0, 1,x,3", {0, 1, 3}},
      {" 2 ", {2}},    {"3,,3", {3, 3}}, {"-1,4294967295,4294967296,1.5,+2", {4294967295U}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gpu_list(c.text), c.want) << c.text;
}

TEST(ProcessStateWrite, ReplacesTheFileThroughItsTemporaryName) {
  TempDir dir;
  // Neither "run" nor "nested" exists yet, so the write has to create the parent directories
  // itself.
  const fs::path path = process_state_path(dir / "run" / "nested");
  ASSERT_TRUE(write_process_state(path, PersistedProcessState{7, "7:1", {}}));
  EXPECT_EQ(read_text(path),
            R"({"supervisor_pid":7,"supervisor_instance_token":"7:1","workloads":[]})");

  // The second write meets an existing file and must replace it completely; the new text is longer
  // than the first.
  ASSERT_TRUE(write_process_state(path, one_workload()));
  EXPECT_EQ(read_text(path), kOneWorkload);
  // Listing the directory shows that the temporary name is gone after a successful write and only
  // the final file remains.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"process-workloads.json"});
}

TEST(ProcessStateWrite, FailuresNameTheStepAndLeaveTheOldFile) {
  TempDir dir;
  // The temporary name carries the writer's pid. The cases below put obstacles at exactly this
  // name, so it has to match the one write_process_state uses.
  const std::string tmp_name = fmt::format("process-workloads.tmp-{}", ::getpid());
  struct Case {
    const char* name;
    // Prepares `root` and returns the state file path; an old file there must survive.
    std::function<fs::path(const fs::path& root)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"a parent that is a file",
       [](const fs::path& root) {
         // A regular file stands where a directory is needed, so the write fails at its first
         // step, before a temporary file can exist.
         write_text(root / "file", "x");
         return process_state_path(root / "file" / "run");
       },
       "create process state directory: Not a directory (os error 20)"},
      {"the temporary name taken by a directory",
       [&](const fs::path& root) {
         // Opening a directory for writing fails, which stops the write before the rename; the old
         // state file must still hold its text.
         fs::create_directories(root / tmp_name);
         write_text(process_state_path(root), "old");
         return process_state_path(root);
       },
       "write process state: Is a directory (os error 21)"},
      {"a link planted at the temporary name",
       [&](const fs::path& root) {
         // The link points to a name that does not exist. Following it would create "elsewhere",
         // so the write has to refuse the link instead.
         fs::create_symlink(root / "elsewhere", root / tmp_name);
         write_text(process_state_path(root), "old");
         return process_state_path(root);
       },
       "write process state: Too many levels of symbolic links (os error 40)"},
      {"a directory where the file should be",
       [](const fs::path& root) {
         // Here the temporary file can be written and only the final rename fails, because a file
         // cannot replace a directory. This is the case in which a finished temporary file has to
         // be removed again.
         fs::create_directories(process_state_path(root) / "inside");
         return process_state_path(root);
       },
       "commit process state: Is a directory (os error 21)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets a numbered directory of its own, so one case's obstacles cannot affect the
    // next.
    const fs::path root = dir / std::to_string(index++);
    fs::create_directories(root);
    const fs::path path = c.prepare(root);
    auto written = write_process_state(path, one_workload());
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text, c.error) << c.name;
    EXPECT_EQ(written.error().kind_number(), 10) << c.name;
    // Only the two cases that wrote "old" have a regular file here; the others have nothing or a
    // directory at the path, and so no text to compare.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_text(path), "old") << c.name;
    }
    // The link's target was absent, so its existence would mean that the write went through the
    // link. The check after this one uses symlink_status because a plain exists() follows links
    // and would overlook a dangling one left behind.
    EXPECT_FALSE(fs::exists(root / "elsewhere")) << c.name;
    // Nothing of the failed write stays behind (a directory in the way is not ours to remove).
    EXPECT_EQ(fs::exists(fs::symlink_status(root / tmp_name)), fs::is_directory(root / tmp_name))
        << c.name;
  }
}

// A process group of its own, started by the test: its leader sleeps, ignoring SIGTERM if asked.
// Killed and reaped when the object goes away, unless the test reaped it first.
class Group {
 public:
  // setsid makes the child leader of a new session and a new group whose number is its own pid.
  // The constructor returns only after seeing that group, because a signal sent to the group
  // earlier would find no such group.
  explicit Group(bool ignore_term) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // An ignored signal stays ignored across exec, whereas a handler would be reset, so sleep
      // itself ignores SIGTERM.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The group exists once the child has made it.
    EXPECT_TRUE(velmora::testing::eventually([this] { return ::getpgid(pid_) == pid_; }));
  }
  ~Group() {
    // Once the leader has been reaped its pid may be given to another process, so nothing is
    // signalled then. Otherwise the negative pid reaches the group, and the wait keeps a zombie
    // from staying behind.
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid a second time.
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  pid_t pid() const { return pid_; }
  // The signal that ended the leader, waiting for its end; 0 for an exit.
  int end_signal() {
    // A child can be waited for only once, so the status is kept and later calls answer from it.
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Otherwise the child has been
    // reaped by this very call, and its status must be stored so that end_signal() and the
    // destructor do not wait again.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = status;
    return false;
  }

 private:
  pid_t pid_ = -1;
  // Empty until the leader has been reaped; afterwards pid() is just a number that no longer
  // belongs to this object.
  std::optional<int> status_;
};

TEST(ProcessGroupSignals, OnlyRealGroupsOtherThanTheWorkersOwnMaybeSignalled) {
  // kill() names a group by its negated number. Group 0 would mean the caller's own group, 1 would
  // become -1, which is every process the caller may signal, and -5 would become the single
  // process 5.
  for (pid_t pgid : {pid_t{0}, pid_t{1}, pid_t{-5}, ::getpgrp()}) {
    EXPECT_FALSE(util::may_signal_process_group(pgid)) << pgid;
  }
  Group group(false);
  EXPECT_TRUE(util::may_signal_process_group(group.pid()));
  util::signal_process_group(group.pid(), SIGTERM);
  // Besides checking the signal, this reaps the leader, so the group no longer exists for the call
  // that follows.
  EXPECT_EQ(group.end_signal(), SIGTERM);
  // A group that is gone is no error.
  util::signal_process_group(group.pid(), SIGKILL);
}

// Builds a state file by hand. The supervisor pid is this process's own, so only the token can
// tell an earlier instance from the current one. The token member is inserted as it stands, and
// the rows are joined with commas.
std::string state_text(const std::string& token_member, const std::vector<std::string>& rows) {
  std::string text =
      "{\"supervisor_pid\":" + std::to_string(::getpid()) + token_member + ",\"workloads\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? "," : "") + rows[i];
  return text + "]}";
}

// The leading comma belongs to the member, because state_text puts it directly behind the pid.
std::string token_member(const std::string& token) {
  return ",\"supervisor_instance_token\":\"" + token + "\"";
}

// The workload id is built from the group number, so row(9, "0,1") gives "process-9" with gpu_ids
// [0,1]; the tests look entries up in the GPU registry by that id. An empty string gives an empty
// list.
std::string row(pid_t pgid, const std::string& gpus) {
  return fmt::format(R"({{"workload_id":"process-{0}","pgid":{0},"host":"127.0.0.1","port":8000,)"
                     R"("engine":"vllm","engine_image":"img","gpu_ids":[{1}]}})",
                     pgid, gpus);
}

// The test and the reap share one host, so settings changed on file_ take effect in the reap, and
// what the reap registers can be seen through gpus_. Each test gets a new fixture with its own
// directory and host.
class ProcessReap : public ::testing::Test {
 protected:
  // Shortens the wait between SIGTERM and SIGKILL before a test can start a reap.
  ProcessReap() { file_->reap_grace = kGrace; }

  // Runs the reap to its end on the fixture's runtime, so the checks after it see the finished
  // result.
  std::expected<void, ProcessRuntimeError> reap() {
    return rt_.block_on(reap_previous_process_workloads(host_, dir_.path()));
  }
  fs::path state_path() const { return process_state_path(dir_.path()); }

  static constexpr auto kGrace = 200ms;
  TempDir dir_;
  util::Runtime rt_{2, 2};
  // The services below are taken from this host, so it has to be declared before them: members are
  // initialised in order of declaration.
  std::shared_ptr<core::ModuleHost> host_ =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  std::shared_ptr<ProcessStateFile> file_ = host_->service_or_default<ProcessStateFile>();
  std::shared_ptr<gpu::GpuWorkloadRegistry> gpus_ =
      host_->service_or_default<gpu::GpuWorkloadRegistry>();
};

TEST_F(ProcessReap, WithoutAFileNothingHappens) {
  ASSERT_TRUE(reap());
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(ProcessReap, TheFileOfThisInstanceIsLeftAlone) {
  Group group(false);
  // The current token marks the listed group as this worker's own. It must keep running, and even
  // its GPU 0 is not entered in the registry.
  const std::string text =
      state_text(token_member(core::process_instance_token()), {row(group.pid(), "0")});
  write_text(state_path(), text);
  ASSERT_TRUE(reap());
  EXPECT_EQ(read_text(state_path()), text);
  EXPECT_TRUE(group.running());
  EXPECT_FALSE(gpus_->find(fmt::format("process-{}", group.pid())));
}

TEST_F(ProcessReap, AnEarlierInstancesGroupsAreEndedAndItsGpusLinger) {
  // One group ignores SIGTERM and one obeys it, so a single reap shows both the polite end and the
  // forced one.
  Group stubborn(true);
  Group plain(false);
  write_text(state_path(), state_text(token_member(foreign_token()),
                                      {row(stubborn.pid(), "0,1"), row(plain.pid(), "")}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(reap());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(plain.end_signal(), SIGTERM);
  EXPECT_EQ(stubborn.end_signal(), SIGKILL);
  // Only the lower bound is checked: the stubborn group must have had its full 200 ms, while an
  // upper bound would depend on the load of the machine.
  EXPECT_GE(took, kGrace);
  EXPECT_EQ(read_text(state_path()), cleared_state_text());

  // The entry stays after the group's end, marked with ended_at, and still counts as holding GPU
  // 1. The plain group listed no GPUs and therefore gets no entry.
  const auto held = gpus_->find(fmt::format("process-{}", stubborn.pid()));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->gpus, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(held->self_tracked);
  EXPECT_TRUE(held->ended_at);
  EXPECT_TRUE(gpus_->gpu_held_by_workload(1));
  EXPECT_FALSE(gpus_->find(fmt::format("process-{}", plain.pid())));
}

TEST_F(ProcessReap, AFileWithoutTokenIsAlwaysReaped) {
  Group group(false);
  // Without a token the file cannot be shown to belong to this instance, so its groups are ended
  // as those of an earlier one.
  write_text(state_path(), R"({"supervisor_pid":12,"workloads":[)" + row(group.pid(), "") + "]}");
  ASSERT_TRUE(reap());
  EXPECT_EQ(group.end_signal(), SIGTERM);
  EXPECT_EQ(read_text(state_path()), cleared_state_text());
}

TEST_F(ProcessReap, GroupsThatMustNeverBeSignalledAreSkipped) {
  write_text(state_path(),
             state_text(token_member(foreign_token()), {row(0, "2"), row(::getpgrp(), "3")}));
  ASSERT_TRUE(reap());
  // Still here: neither this process's group nor kill(0) was signalled.
  EXPECT_EQ(read_text(state_path()), cleared_state_text());
  // Skipping the signal does not skip the GPUs: the row with this process's own group is still
  // registered.
  EXPECT_TRUE(gpus_->find(fmt::format("process-{}", ::getpgrp())));
}

TEST_F(ProcessReap, AFileOfAnEarlierBootIsClearedWithoutSignals) {
  Group group(false);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  file_->proc_stat = dir_ / "stat";
  // The boot time lies 100000 seconds ahead, so the state file written next counts as older than
  // the boot. Process numbers start afresh with a boot, so a listed group may now be an unrelated
  // one: it must keep running, GPU 4 must not be held, and the file is still cleared.
  write_text(file_->proc_stat,
             fmt::format("cpu  1 2 3 4\nintr 5 6\nbtime {}\nprocesses 9\n", now + 100000));
  write_text(state_path(), state_text(token_member(foreign_token()), {row(group.pid(), "4")}));
  ASSERT_TRUE(reap());
  EXPECT_TRUE(group.running());
  EXPECT_EQ(read_text(state_path()), cleared_state_text());
  EXPECT_FALSE(gpus_->find(fmt::format("process-{}", group.pid())));
}

TEST_F(ProcessReap, UnreadableOrMalformedFilesFailAndChangeNothing) {
  Group group(false);
  // The listing names a live group under a foreign token, so in its complete form it would get the
  // group ended. Cutting off its last brace has to prevent that.
  const std::string listing = state_text(token_member(foreign_token()), {row(group.pid(), "")});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p); },
       "read process state: Is a directory (os error 21)"},
      {"torn", [&](const fs::path& p) { write_text(p, listing.substr(0, listing.size() - 1)); },
       fmt::format("parse process state: EOF while parsing an object at line 1 column {}",
                   listing.size() - 1)},
      {"a pgid that is no number",
       [](const fs::path& p) {
         write_text(p, R"({"supervisor_pid":1,"workloads":[["process-9","9","h",1,"e","i",[]]]})");
       },
       "parse process state: invalid type: string \"9\", expected i32 at line 1 column 49"},
  };
  for (const Case& c : cases) {
    // remove_all rather than remove, because a case may leave a directory at this path.
    fs::remove_all(state_path());
    c.prepare(state_path());
    const std::string before = fs::is_regular_file(state_path()) ? read_text(state_path()) : "";
    auto reaped = reap();
    ASSERT_FALSE(reaped) << c.name;
    EXPECT_EQ(reaped.error().text, c.error) << c.name;
    EXPECT_EQ(reaped.error().kind_number(), 10) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_text(state_path()), before) << c.name;
    }
    // The group has to survive each case; for the torn listing this shows that nothing is
    // signalled before the file has been parsed to its end.
    EXPECT_TRUE(group.running()) << c.name;
  }
}

TEST_F(ProcessReap, TheClearedStateIsWrittenLikeASave) {
  // With no workloads listed there is nothing to signal, so the clearing write is the only step
  // left to fail. The directory at the temporary name makes it fail, and the old text must remain.
  const std::string text = state_text(token_member(foreign_token()), {});
  write_text(state_path(), text);
  fs::create_directories(dir_ / fmt::format("process-workloads.tmp-{}", ::getpid()));
  auto reaped = reap();
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().text, "clear process state: Is a directory (os error 21)");
  EXPECT_EQ(read_text(state_path()), text);
}

TEST_F(ProcessReap, WaitsForTheWritersLockAndThenSeesTheSavedFile) {
  write_text(state_path(), state_text(token_member(foreign_token()), {}));
  // The first file carries a foreign token and would be cleared; this one carries the current
  // token and must be kept. Which of the two survives shows which one the reap acted on.
  const std::string saved =
      state_text(token_member(core::process_instance_token()), {row(999999, "5")});
  // The coroutine takes its inputs as parameters by value, since those are kept in its frame;
  // captures would live in the lambda object instead.
  auto scenario = [](std::shared_ptr<core::ModuleHost> host, fs::path dir, fs::path path,
                     std::string saved) -> util::Task<std::optional<ProcessRuntimeError>> {
    auto file = host->service_or_default<ProcessStateFile>();
    auto locking = file->writers.lock();
    util::AsyncMutex::Guard guard = co_await std::move(locking);
    util::TaskHandle<std::expected<void, ProcessRuntimeError>> reaping =
        util::spawn(reap_previous_process_workloads(host, dir), "reap");
    // The pause gives the spawned reap time to arrive at the lock. A reap that read the file
    // without waiting would see the foreign token here and later overwrite the saved file.
    auto pausing = util::sleep_for(100ms);
    co_await std::move(pausing);
    // A save that held the lock first: written under the lock, so the reap must see it.
    write_text(path, saved);
    // The lock has to be released before the join: the reap waits for it, and joining first would
    // leave both waiting for each other.
    guard.unlock();
    auto joining = reaping.join();
    auto joined = co_await std::move(joining);
    // There are two layers of failure: the outer one means the task itself could not be joined,
    // the inner one is the reap's own error.
    if (!joined) co_return ProcessRuntimeError{ProcessRuntimeError::Kind::kStateFile, "join"};
    if (!*joined) co_return joined->error();
    co_return std::nullopt;
  };
  const std::optional<ProcessRuntimeError> error =
      rt_.block_on(scenario(host_, dir_.path(), state_path(), saved));
  // The message after << is evaluated only when the check fails, that is, when there is an error
  // to read the text from.
  EXPECT_FALSE(error) << error->text;
  EXPECT_EQ(read_text(state_path()), saved);
}

}  // namespace
}  // namespace velmora::staging
