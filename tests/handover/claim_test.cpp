/*
 * Tests both halves of handing the node lock from an old worker process to its replacement. First
 * the replacement claims a prepared record: under the state lock, its environment, executable hash
 * and the old process must match the record, and a claim file is created. Then it waits for the
 * old holder to let go of the node lock, takes it, and completes the record. The tests work in
 * temporary directories and stand in for the old or new process with their own pid, so process
 * checks run against real values.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config.hpp"
#include "error.hpp"
#include "handover/claim.hpp"
#include "handover/store.hpp"
#include "node_lock.hpp"
#include "support/handover_record.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Taken once at start-up. The child forked below exits at once and never uses it.
const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

// The form in which a pid is stored in both the claim file and the node lock file: decimal digits
// and a newline.
std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }
// 64 characters, the length of a SHA-256 digest in hex.
const std::string kSha(64, '5');
constexpr const char* kMismatch =
    "handover authorization does not match the live lock holder and replacement";

// The old generation here is this test process itself: alive, with real start ticks.
class HandoverClaim : public ::testing::Test {
 protected:
  // Builds a record and an environment that agree in every field, so a test can break exactly one
  // of them. Nothing is written to disk until store() is called, which lets tests change the
  // record first.
  void SetUp() override {
    record_ = testing::own_handover_record();
    record_.generation = "0123456789abcdef0123456789abcdef";
    record_.token = std::string(64, '7');
    record_.expected_artifact_sha256 = kSha;
    env_ = {record_.generation, record_.token, record_.gateway_port, record_.old_pid};
  }

  fs::path record_path() const { return dir_ / "worker-handover.json"; }
  fs::path claim_path() const { return dir_ / "worker-handover.claim"; }
  // ASSERT_TRUE returns only from this helper, so the calling test carries on after a failed
  // write, with the failure recorded.
  void store() { ASSERT_TRUE(write_handover_record(record_path(), record_)); }

  TempDir dir_;
  HandoverRecord record_;
  HandoverEnv env_;
};

TEST_F(HandoverClaim, MatchingRecordIsClaimedOnce) {
  store();
  auto claimed = claim_handover(dir_.path(), env_, kSha);
  ASSERT_TRUE(claimed) << claimed.error().to_string();

  auto after = read_handover_record(record_path());
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->state, HandoverState::Claimed);
  EXPECT_EQ(after->replacement_pid, kOwnPid);
  // The test process plays both old and new generation, so the start ticks recorded for the
  // replacement equal those of the old process.
  EXPECT_EQ(after->replacement_start_ticks, record_.old_start_ticks);
  EXPECT_EQ(after->token, record_.token) << "only terminal states scrub the token";
  EXPECT_EQ(read_text(claim_path()), std::to_string(kOwnPid) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(claim_path().c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so the claim file must
  // be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The record is no longer "prepared", and the claim file already exists.
  auto second = claim_handover(dir_.path(), env_, kSha);
  ASSERT_FALSE(second);
  // The mismatch text, not the already-claimed text, shows that the record's state is checked
  // before the claim file is created.
  EXPECT_EQ(second.error().to_string(), kMismatch);
}

TEST_F(HandoverClaim, EveryMismatchIsRefusedWithoutAClaim) {
  struct Case {
    const char* name;
    std::function<void(HandoverRecord&, HandoverEnv&, std::string&)> change;
  };
  // Each change receives the record, the environment and the executable hash, and alters one side
  // so that it no longer agrees. The single error text is the same for all of them, so a caller
  // cannot tell from it which field differed.
  const Case cases[] = {
      {"not prepared",
       [](HandoverRecord& r, HandoverEnv&, std::string&) { r.state = HandoverState::Claimed; }},
      {"expired",
       [](HandoverRecord& r, HandoverEnv&, std::string&) { r.expires_at_ms = unix_now_ms() - 1; }},
      {"other generation",
       [](HandoverRecord&, HandoverEnv& e, std::string&) { e.generation[0] = 'f'; }},
      {"other token", [](HandoverRecord&, HandoverEnv& e, std::string&) { e.token[0] = 'f'; }},
      {"other old pid", [](HandoverRecord&, HandoverEnv& e, std::string&) { e.old_pid += 1; }},
      {"other gateway port",
       [](HandoverRecord&, HandoverEnv& e, std::string&) { e.gateway_port = 8300; }},
      {"other executable", [](HandoverRecord&, HandoverEnv&, std::string& sha) { sha[0] = '6'; }},
      {"old process restarted under the same pid",
       [](HandoverRecord& r, HandoverEnv&, std::string&) { r.old_start_ticks += 1; }},
      {"old process gone",
       [](HandoverRecord& r, HandoverEnv& e, std::string&) {
         // The child is reaped before its pid is used, so no zombie remains that could still look
         // like a live process. Record and environment get the same pid, which leaves the missing
         // process as the reason for refusal.
         const pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         ::waitpid(pid, nullptr, 0);
         r.old_pid = e.old_pid = static_cast<std::uint32_t>(pid);
       }},
  };
  for (const auto& c : cases) {
    // Restores the matching record and environment for this round. The directory is not renewed,
    // so the claim file is removed separately and store() overwrites the record.
    SetUp();
    fs::remove(claim_path());
    std::string sha = kSha;
    c.change(record_, env_, sha);
    store();
    // Kept to show that a refused claim leaves the stored record byte for byte as it was,
    // including its state and token.
    const std::string before = read_text(record_path());

    auto claimed = claim_handover(dir_.path(), env_, sha);
    ASSERT_FALSE(claimed) << c.name;
    EXPECT_EQ(claimed.error().kind(), HandoverError::Kind::State) << c.name;
    EXPECT_EQ(claimed.error().to_string(), kMismatch) << c.name;
    EXPECT_FALSE(fs::exists(claim_path())) << c.name;
    EXPECT_EQ(read_text(record_path()), before) << c.name;
  }
}

TEST_F(HandoverClaim, ExistingClaimMeansAlreadyClaimed) {
  store();
  // The record is still prepared here, so every match succeeds and only the existing claim file
  // stops the call. This is the case of a claimer that created the file but had not yet updated
  // the record.
  write_text(claim_path(), "4242\n");
  auto claimed = claim_handover(dir_.path(), env_, kSha);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().to_string(), "handover authorization was already claimed");
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::Prepared);
  EXPECT_EQ(read_text(claim_path()), "4242\n");

  // A dangling symbolic link is not followed to create a file elsewhere.
  fs::remove(claim_path());
  // The claim path now exists as a link whose target does not. Creating the file through the link
  // would put it at the target, so the claim has to fail and the target must stay absent.
  fs::create_symlink(dir_ / "elsewhere", claim_path());
  ASSERT_FALSE(claim_handover(dir_.path(), env_, kSha));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(HandoverClaim, RecordFileProblemsAreReported) {
  auto missing = claim_handover(dir_.path(), env_, kSha);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "open handover record: No such file or directory (os error 2)");

  store();
  // Group read permission is enough for the record, which carries the token, to be refused as a
  // storage error.
  ASSERT_EQ(::chmod(record_path().c_str(), 0640), 0);
  auto shared = claim_handover(dir_.path(), env_, kSha);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind(), HandoverError::Kind::Storage);

  ASSERT_EQ(::chmod(record_path().c_str(), 0600), 0);
  write_text(record_path(), R"({"generation":"x"})");
  // Sets the mode again after the write, so the permission check cannot be what fails and the
  // error must come from the contents. The text is valid JSON but lacks nearly all the fields.
  ASSERT_EQ(::chmod(record_path().c_str(), 0600), 0);
  auto unparsable = claim_handover(dir_.path(), env_, kSha);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), HandoverError::Kind::RecordEncoding);
  EXPECT_FALSE(fs::exists(claim_path()));

  // The run path reports any of these as the node lock being unavailable, same text.
  const auto boxed = core::WorkerError::node_lock_unavailable("/run/lock/x.lock",
                                                              box_handover_error(shared.error()));
  EXPECT_EQ(boxed.to_string(),
            "cannot acquire the gpu-velmora-worker node lock at "
            "/run/lock/x.lock: " +
                shared.error().to_string());
}

TEST_F(HandoverClaim, WaitsForTheStateLock) {
  store();
  // Another party (the old generation) is in the middle of a change.
  auto held = lock_handover_state(dir_.path());
  ASSERT_TRUE(held) << held.error().to_string();

  std::atomic<bool> done{false};
  // A plain variable is enough, because the main thread reads it only after join(). The done flag
  // is read while the thread runs and so must be atomic.
  HandoverResult<void> outcome;
  std::thread claimer([&] {
    outcome = claim_handover(dir_.path(), env_, kSha);
    done = true;
  });
  // Gives the thread time to reach the lock. While it is held there must be neither a result nor a
  // claim file.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(fs::exists(claim_path()));
  { auto release = std::move(*held); }
  // The lock was moved into a variable of the block just above and released where that block ends.
  // Joining before that point would never return.
  claimer.join();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::Claimed);
}

class TakeOver : public ::testing::Test {
 protected:
  // Clears two variables that systemd sets for services, so the result does not depend on how the
  // test run was started. The short retry interval keeps the waiting tests quick.
  void SetUp() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    options_.retry_interval = std::chrono::milliseconds(10);
    options_.runtime_dir = dir_.path();
    // Stores the status instead of ending the test process. Unlike a real exit it returns, so the
    // take-over coroutine carries on and can be joined.
    options_.exit_process = [this](int status) { exit_status_ = status; };
  }
  // The flag belongs to the whole process, not to the fixture. Without this reset, a test that
  // completes a hand-over would leave it set for a later one that expects false.
  void TearDown() override { core::handover_env_consumed().store(false); }

  // Runs one take-over to its end. With while_running set, it first checks that the take-over is
  // still waiting and then calls the function, which must free the lock or the join would not
  // finish. Without it, the lock must be obtainable, or fail for good, from the start.
  void run(const std::shared_ptr<core::NodeLockState>& state, const fs::path& path,
           const std::function<void()>& while_running = {}) {
    util::Runtime runtime(2, 2);
    // The coroutine reads its captures through the lambda object after it suspends. That temporary
    // lives until the end of this full expression, so it outlasts block_on.
    runtime.block_on([&]() -> util::Task<void> {
      auto task = util::spawn(take_over_node_lock(state, path, options_), "take-over");
      if (while_running) {
        // Six times the retry interval of 10 ms, which leaves room for several failed attempts
        // before the check.
        co_await util::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(task.is_finished()) << "the take-over must wait for the old holder";
        while_running();
      }
      (void)co_await task.join();
    }());
  }

  TempDir dir_;
  TakeOverOptions options_;
  // Empty as long as exit_process was not called, so a test can tell no exit from an exit with
  // status 0.
  std::optional<int> exit_status_;
};

TEST_F(TakeOver, SucceedsOnceTheOldHolderExits) {
  const auto path = dir_ / "worker.lock";
  LockHolder holder(path);
  auto state = core::NodeLock::pending(path).state();
  log::CaptureLogs logs;

  run(state, path, [&] { holder.exit(); });

  EXPECT_EQ(exit_status_, std::nullopt);
  {
    // The descriptor is shared state and is read under its mutex.
    std::lock_guard guard(state->mutex);
    EXPECT_TRUE(state->fd.valid());
  }
  EXPECT_EQ(read_text(path), own_pid_line());
  // Not started with hand-over variables: the lock is ours, the record cannot be completed.
  auto event =
      logs.find("replacement owns the node lock but could not complete its handover record");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::Level::Error);
  // Taking the lock and completing the record are separate steps: failing the second is logged as
  // an error but neither gives up the lock nor exits.
  EXPECT_EQ(*event->field("error"), "this worker is not a handover replacement");
  EXPECT_FALSE(core::handover_env_consumed().load());
}

TEST_F(TakeOver, CompletesTheHandoverRecordAndConsumesTheEnvironment) {
  // Sets up the state after a successful claim: a record marked claimed, a claim file with this
  // process's pid, and an environment that repeats the record's values. No one holds the lock, so
  // the take-over can succeed at once.
  const auto path = dir_ / "worker.lock";
  HandoverRecord record;
  record.generation = "0123456789abcdef0123456789abcdef";
  record.token = std::string(64, 'a');
  record.expected_artifact_sha256 = std::string(64, 'b');
  record.old_pid = 1;
  record.old_start_ticks = 1;
  record.gateway_port = 8302;
  record.old_gateway_port = 8300;
  record.created_at_ms = unix_now_ms();
  // 600'000 ms is ten minutes, so the record cannot expire during the test.
  record.expires_at_ms = record.created_at_ms + 600'000;
  record.state = HandoverState::Claimed;
  ASSERT_TRUE(write_handover_record(dir_ / "worker-handover.json", record));
  write_text(dir_ / "worker-handover.claim", own_pid_line());
  ::setenv("VLMR_HANDOVER_GENERATION", record.generation.c_str(), 1);
  ::setenv("VLMR_HANDOVER_TOKEN", record.token.c_str(), 1);
  ::setenv("VLMR_HANDOVER_GATEWAY_PORT", "8302", 1);
  ::setenv("VLMR_HANDOVER_OLD_PID", "1", 1);
  log::CaptureLogs logs;

  auto state = core::NodeLock::pending(path).state();
  // The variables must be set before this call. They are removed straight after it, ahead of the
  // ASSERT below, whose early return would otherwise leak them into later tests.
  run(state, path);

  ::unsetenv("VLMR_HANDOVER_GENERATION");
  ::unsetenv("VLMR_HANDOVER_TOKEN");
  ::unsetenv("VLMR_HANDOVER_GATEWAY_PORT");
  ::unsetenv("VLMR_HANDOVER_OLD_PID");
  EXPECT_TRUE(core::handover_env_consumed().load());
  EXPECT_FALSE(
      logs.contains("replacement owns the node lock but could not complete its handover record"));
  auto stored = read_handover_record(dir_ / "worker-handover.json");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->state, HandoverState::Complete);
  // Completion is a terminal state, so the token is scrubbed, whereas a claimed record still keeps
  // it.
  EXPECT_EQ(stored->token, "");
  // The test never set this field in the record it stored, so completion has filled it in.
  EXPECT_EQ(stored->replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(dir_ / "worker-handover.claim"));
}

TEST_F(TakeOver, AnyOtherFailureExitsWithSeventy) {
  const auto path = dir_ / "worker.lock";
  // A link at the lock path is an error and not a sign of another holder, so waiting would not
  // help and the take-over must end through exit_process.
  fs::create_symlink(dir_ / "elsewhere", path);
  auto state = core::NodeLock::pending(path).state();
  log::CaptureLogs logs;

  run(state, path);

  EXPECT_EQ(exit_status_, 70);
  auto event = logs.find("replacement could not acquire the node lock after old generation exit");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::Level::Error);
  EXPECT_NE(event->field("error")->get<std::string>().find("symbolic links"), std::string::npos);
  std::lock_guard guard(state->mutex);
  // A failed take-over leaves no descriptor in the shared state, so nothing can mistake the lock
  // for held.
  EXPECT_FALSE(state->fd.valid());
}

}  // namespace
}  // namespace velmora::update
