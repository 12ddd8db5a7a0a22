/*
 * Runs the old generation's half of a worker hand-over against a real child process and checks
 * what it leaves behind. The child and the driver share one record file: a test writes the
 * starting record, starts the child, hands the child's handle to the driver and then steers
 * through commands, open streams in the drain state or direct edits of the record. The driver runs
 * on the fixture's runtime while the test body polls the record and the captured logs, then joins
 * it and checks the end value, executable, marker, flags and drain state. The record has to be on
 * disk before the driver starts. The last tests call the abort recovery and the clean-up task
 * directly, without a driver.
 */
#include "modules/selfupdate/handover_driver.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handover.hpp"
#include "handover/store.hpp"
#include "modules/selfupdate/marker.hpp"
#include "modules/selfupdate/swap.hpp"
#include "support/handover_record.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Shared by the child's environment, the record and the driver's context, which have to agree.
// Expected error texts below spell it out literally, so changing it means changing them too.
constexpr std::string_view kDriverGeneration = "0123456789abcdef0123456789abcdef";
// Far above the 300ms periods of short_timings(), so a driver that never ends fails its test
// instead of blocking the whole run.
constexpr auto kDriverHangGuard = 30s;

const std::uint32_t kDriverOwnPid = static_cast<std::uint32_t>(::getpid());

// Polls are much shorter than the periods they fall in: an abort watch of 300ms holds about 30
// stream polls of 10ms. The expected timeout messages contain "300ms", so the periods and those
// texts change together.
HandoverTimings short_timings() {
  HandoverTimings t;
  t.authorization_period = 300ms;
  t.authorization_poll = 20ms;
  t.abort_watch_period = 300ms;
  t.abort_watch_poll = 20ms;
  t.drain_poll = 10ms;
  t.handoff_retry = 20ms;
  t.cleanup_wait = 300ms;
  t.cleanup_poll = 20ms;
  t.replacement_stop_grace = 300ms;
  return t;
}

// A zombie keeps its /proc entry until its parent waits for it, so false here means that the
// process has ended and has also been reaped. Tests rely on this to detect an unreaped
// replacement.
bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

// The scripted replacement (tests/fakes/handover_child), started as a child of this process just
// as the self-update starts the real one. It runs the commands it is sent one at a time, and
// send() returns once it has carried one out.
class ScriptedReplacement {
 public:
  // When the child cannot be started, pid_ stays -1 and child_ stays empty, which take() and the
  // destructor both allow for.
  ScriptedReplacement(const fs::path& dir, const std::string& token) : control_(dir / "control") {
    write_text(control_, "");
    // Table tests start several children in one directory. An acknowledgement left by the previous
    // one would satisfy the wait for 0 below at once, before the new child is up.
    fs::remove(control_.string() + ".ack");
    util::ChildSpec spec;
    spec.program = testing::fake_program("handover_child");
    spec.args = {control_.string(), dir.string()};
    spec.env = util::environment_with({
        "VLMR_HANDOVER_GENERATION=" + std::string(kDriverGeneration),
        "VLMR_HANDOVER_TOKEN=" + token,
        "VLMR_HANDOVER_GATEWAY_PORT=8302",
        "VLMR_HANDOVER_OLD_PID=" + std::to_string(kDriverOwnPid),
    });
    auto started = util::start_child(spec);
    if (!started) {
      // The fatal assertion macros cannot be used in a constructor, so the failure is recorded and
      // the return is written out.
      ADD_FAILURE() << "cannot start the scripted replacement: " << started.error().to_string();
      return;
    }
    pid_ = started->child.pid();
    child_.emplace(std::move(started->child));
    // Waiting for 0 means waiting for the acknowledgement file to hold a number at all, since any
    // count is at least 0.
    EXPECT_TRUE(wait_acknowledged(0)) << "the scripted replacement never came up";
    // A pid can be reused, but pid and start ticks together identify this child. They are kept
    // here because the handle itself moves to the driver.
    ticks_ = util::process_start_ticks(static_cast<std::uint32_t>(pid_)).value_or(0);
  }

  ~ScriptedReplacement() {
    // Whatever a failed test left running; a reaped pid may be another process's by now.
    if (pid_ > 0 && process_is_same(static_cast<std::uint32_t>(pid_), ticks_)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The handle, for the driver that owns it from then on.
  util::ChildProcess take() { return child_ ? std::move(*child_) : util::ChildProcess(-1); }
  // Still valid after take(), because the pid and the ticks are copies and do not come from the
  // handle.
  pid_t pid() const { return pid_; }
  std::uint64_t start_ticks() const { return ticks_; }

  // Commands are numbered by the order of sending. The third one, for example, returns when the
  // child has acknowledged a count of 3 or more.
  void send(const std::string& command) {
    {
      // The inner scope closes the stream, which flushes the line to the file before the wait
      // starts. Without it the child might not see the command until the wait had timed out.
      std::ofstream out(control_, std::ios::app);
      out << command << '\n';
    }
    ++sent_;
    // "exit" is never acknowledged.
    if (command.starts_with("exit")) return;
    // The driver may stop the replacement as soon as the command's effect shows (a record it
    // cannot accept), before the acknowledgement is written: its end counts as the answer then.
    ASSERT_TRUE(wait_acknowledged(sent_, /*or_ended=*/true))
        << "the scripted replacement did not carry out " << command;
  }

  // Alive, not yet reaped by anyone, and not a zombie.
  bool running() const {
    // The name in parentheses may itself contain spaces or parentheses, so the state letter is
    // found from the last one. In "42 (a b) S 1" that is index 7, and the state S is at index 9.
    // Text without a closing parenthesis counts as not running.
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid_) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }

 private:
  // Polls for up to 10s. With or_ended, the end of the child is accepted in place of the count.
  bool wait_acknowledged(std::size_t count, bool or_ended = false) const {
    const fs::path ack = control_.string() + ".ack";
    return eventually(
        [&] {
          // Opened afresh for each poll to see the current content. A missing or still empty file
          // makes the extraction fail and counts as not yet acknowledged.
          std::ifstream in(ack);
          std::size_t done = 0;
          if (static_cast<bool>(in >> done) && done >= count) return true;
          // The start ticks rule out another process that has taken over the pid; running() adds
          // the zombie case, where the pid is still occupied but the child has ended.
          return or_ended &&
                 !(process_is_same(static_cast<std::uint32_t>(pid_), ticks_) && running());
        },
        10s);
  }

  fs::path control_;
  // Stays -1 until a child has been started, and the destructor then has nothing to kill.
  pid_t pid_ = -1;
  std::uint64_t ticks_ = 0;
  std::size_t sent_ = 0;
  // Still engaged after take(), but moved from, so the handle can be handed over once.
  std::optional<util::ChildProcess> child_;
};

// A runtime directory with a prepared hand-over of this process: the record, the swapped
// executable with its rollback copy, a fresh update marker and the replacement child.
class HandoverDriverTest : public ::testing::Test {
 protected:
  // Table tests call this again for each case, because the case before may have changed the
  // executable, marker and flags. It does not reset the record, drain_, transfers_ or
  // exit_status_, so a case has to overwrite or remove its record and leave the streams it
  // entered.
  void SetUp() override {
    exe_ = dir_ / "gpu-velmora-worker";
    write_text(exe_, "new build");
    write_text(backup_binary_path(exe_), "old build");
    marker_ = dir_ / "update.json";
    UpdateMarker marker;
    marker.state = std::string(kMarkerFresh);
    marker.version = "2.0.0";
    ASSERT_TRUE(write_update_marker(marker_, marker));
    // Both flags start out set, as during a running hand-over, so that expect_rolled_back() can
    // see them being cleared.
    set_handover_active(true);
    set_gateway_yield_requested(true);
  }

  // The flags are not fixture members and would otherwise carry over into the next test of this
  // process.
  void TearDown() override {
    set_handover_active(false);
    set_gateway_yield_requested(false);
  }

  fs::path record_path() const { return handover_record_path(dir_.path()); }

  // Generation and token match the ones in context(), so the driver takes the record for its own.
  // Tests that want a foreign record change fields of this one.
  HandoverRecord base_record(HandoverState state) const {
    HandoverRecord r = testing::own_handover_record(state);
    r.generation = std::string(kDriverGeneration);
    r.token = token_;
    return r;
  }

  // Also called from inside a transfer callback, which runs on the runtime. A failed assertion
  // returns from this helper alone; the calling test goes on.
  void write_record(const HandoverRecord& record) {
    auto written = write_handover_record(record_path(), record);
    ASSERT_TRUE(written) << written.error().to_string();
  }

  // Every read failure becomes nullopt, including a missing file, which is how the tests notice
  // that the record was removed.
  std::optional<HandoverRecord> record() const {
    auto read = read_handover_record(record_path());
    if (!read) return std::nullopt;
    return *read;
  }

  // Polling can miss a state that passes quickly. It is used for Draining while a stream is held
  // open, which keeps the driver in that state.
  bool record_reaches(HandoverState state) const {
    return eventually(
        [&] {
          auto r = record();
          return r && r->state == state;
        },
        10s);
  }

  // Moves the child's handle out of the replacement, so call it once for each replacement. From
  // then on the driver is the one that has to wait for the child.
  HandoverDriverContext context(ScriptedReplacement& replacement) {
    HandoverDriverContext c;
    c.record_path = record_path();
    c.generation = std::string(kDriverGeneration);
    c.token = token_;
    c.replacement = replacement.take();
    c.executable_path = exe_;
    c.marker_path = marker_;
    return c;
  }

  // This generation's context without a replacement child, for the recoveries alone.
  HandoverDriverContext context_without_child() const {
    HandoverDriverContext c;
    c.record_path = record_path();
    c.generation = std::string(kDriverGeneration);
    c.token = token_;
    c.executable_path = exe_;
    c.marker_path = marker_;
    return c;
  }

  // Product settings but for the timings, the gateway and the systemd hand-off, which succeeds
  // and is remembered unless `transfer` says otherwise.
  HandoverDriverSettings settings() {
    HandoverDriverSettings s;
    s.timings = short_timings();
    s.drain = drain_;
    // Runs on the runtime's threads, not on the test's, hence the lock around the append.
    s.transfer_main_pid = [this](std::uint32_t pid) -> HandoverResult<void> {
      std::lock_guard lock(mu_);
      transfers_.push_back(pid);
      return {};
    };
    // Records the status instead of ending the process, so the driver returns to the test and its
    // end can be checked.
    s.exit_process = [this](int status) { exit_status_ = status; };
    return s;
  }

  // Returns at once; the driver then runs alongside the test body. Tests whose callbacks capture
  // locals by reference have to call finish() before those locals go out of scope.
  util::TaskHandle<HandoverDriverEnd> start(HandoverDriverContext c, HandoverDriverSettings s) {
    return util::spawn(rt_.executor(), drive_handover_old_generation(std::move(c), std::move(s)),
                       "handover driver under test");
  }

  // The driver's end; fails the test when it does not end.
  std::optional<HandoverDriverEnd> finish(const util::TaskHandle<HandoverDriverEnd>& driver) {
    // The result has two layers: the outer one is empty when the guard time ran out, the inner one
    // holds an error when the task itself failed. Both give nullopt, which compares unequal to any
    // expected end.
    auto joined = rt_.block_on(util::with_timeout(kDriverHangGuard, driver.join()));
    if (!joined) {
      // Stops the driver that timed out, so that it does not keep working on the files of a test
      // that has already failed.
      driver.abort();
      ADD_FAILURE() << "the driver did not end";
      return std::nullopt;
    }
    if (!joined->has_value()) {
      ADD_FAILURE() << "the driver failed: " << joined->error().what;
      return std::nullopt;
    }
    return **joined;
  }

  // Counts exact matches of the message, so a test can tell a second round of a repeating wait
  // from the first.
  std::size_t count_logs(const log::CaptureLogs& logs, std::string_view message) const {
    std::size_t n = 0;
    for (const log::Event& e : logs.events()) n += e.message == message ? 1 : 0;
    return n;
  }

  // What an abandoned or resumed hand-over leaves behind in every case.
  void expect_rolled_back(const std::string& reason) {
    // SetUp() wrote different contents to the executable and its backup, so this text shows that
    // the backup was really put back.
    EXPECT_EQ(read_text(exe_), "old build");
    auto marker = read_update_marker(marker_);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, kMarkerRolledBack);
    EXPECT_EQ(marker->rollback_reason, reason);
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(gateway_yield_requested());
  }

  TempDir dir_;
  std::string token_ = std::string(64, 'a');
  fs::path exe_;
  fs::path marker_;
  // Shared with the driver's settings: the test enters and leaves streams on the same object that
  // the driver closes, watches and reopens.
  std::shared_ptr<gateway::GatewayDrainState> drain_ =
      std::make_shared<gateway::GatewayDrainState>();
  std::mutex mu_;
  std::vector<std::uint32_t> transfers_;
  // The initial -1 differs from a clean exit with 0, so a callback that never ran is noticed.
  std::atomic<int> exit_status_{-1};
  // Declared last and therefore destroyed first, before the members that the driver's callbacks
  // write to.
  util::Runtime rt_{2, 8};
};

// Authorization is held back for more than one waiting period and then granted. With no stream
// open, the drain has nothing to wait for and the hand-off follows.
TEST_F(HandoverDriverTest, KeepsServingUntilAuthorizedThenHandsOffWithoutOpenStreams) {
  log::CaptureLogs logs;
  write_record(base_record(HandoverState::Prepared));
  ScriptedReplacement replacement(dir_.path(), token_);
  replacement.send("advance claimed");
  replacement.send("advance replacement_ready");
  const pid_t child = replacement.pid();
  auto driver = start(context(replacement), settings());

  // One message would merely show that the first 300ms period ran out. The second shows that the
  // driver went back to waiting instead of giving up.
  ASSERT_TRUE(eventually(
      [&] {
        return count_logs(
                   logs, "proxy quorum is still pending; keeping both worker gateways active") >= 2;
      },
      10s));
  const auto pending =
      logs.find("proxy quorum is still pending; keeping both worker gateways active");
  ASSERT_TRUE(pending && pending->field("error"));
  EXPECT_EQ(pending->field("error")->get<std::string>(),
            "timed out after 300ms waiting for controller authorization to drain the old gateway "
            "in handover generation 0123456789abcdef0123456789abcdef (last state: "
            "replacement_ready); keep both gateways active, inspect proxy quorum, then retry or "
            "abort from the controller");
  EXPECT_TRUE(drain_->accepting());
  EXPECT_EQ(record()->state, HandoverState::ReplacementReady);
  EXPECT_FALSE(driver.is_finished());

  replacement.send("advance drain_authorized");
  EXPECT_EQ(finish(driver), HandoverDriverEnd::kHandedOff);
  EXPECT_EQ(exit_status_.load(), 0);
  // Exactly one transfer, and to the replacement's pid rather than the old process's.
  EXPECT_EQ(transfers_, std::vector<std::uint32_t>{static_cast<std::uint32_t>(child)});
  EXPECT_FALSE(drain_->accepting());
  // Committing is where the old side leaves the record after a successful hand-off; it does not
  // move it on to complete.
  EXPECT_EQ(record()->state, HandoverState::Committing);
  EXPECT_EQ(record()->active_streams, 0u);
  // The driver owned the child's handle, yet its end must not take the new generation down with
  // it.
  EXPECT_TRUE(replacement.running());
  EXPECT_FALSE(logs.contains("old gateway is still draining; rearming the bounded abort watcher"));
  EXPECT_EQ(read_text(exe_), "new build");
}

TEST_F(HandoverDriverTest, DrainReportsTheStreamCountOnlyWhenItChanges) {
  log::CaptureLogs logs;
  write_record(base_record(HandoverState::DrainAuthorized));
  // Two streams are entered before the driver starts, while admission is still open. They hold the
  // drain until the test leaves them.
  ASSERT_TRUE(drain_->try_enter());
  ASSERT_TRUE(drain_->try_enter());
  ScriptedReplacement replacement(dir_.path(), token_);
  auto driver = start(context(replacement), settings());

  ASSERT_TRUE(eventually(
      [&] {
        auto r = record();
        return r && r->state == HandoverState::Draining && r->active_streams == 2;
      },
      10s));
  EXPECT_FALSE(drain_->accepting());
  // A refused entry must not raise the count, which the checks below expect to stay at 2.
  EXPECT_FALSE(drain_->try_enter());
  // Every write publishes a new file, so an unchanged modification time over two whole watcher
  // periods (each of them many stream polls) means no write while the count stood still.
  struct stat before{};
  ASSERT_EQ(::stat(record_path().c_str(), &before), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return count_logs(logs,
                          "old gateway is still draining; rearming the bounded abort watcher") >= 2;
      },
      10s));
  struct stat after{};
  ASSERT_EQ(::stat(record_path().c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, because a second write within the same second would
  // not show in the seconds.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  const auto rearmed =
      logs.find("old gateway is still draining; rearming the bounded abort watcher");
  ASSERT_TRUE(rearmed && rearmed->field("error"));
  EXPECT_EQ(rearmed->field("error")->get<std::string>(),
            "timed out after 300ms waiting for an operator abort request while the old gateway "
            "drains in handover generation 0123456789abcdef0123456789abcdef (last state: "
            "draining); inspect active inference streams and retry or finalize the handover from "
            "the controller");

  // The count goes from 2 to 1, which has to appear in the record, but one open stream still holds
  // back the transfer checked below.
  drain_->leave();
  ASSERT_TRUE(eventually([&] {
    auto r = record();
    return r && r->active_streams == 1;
  }));
  EXPECT_TRUE(transfers_.empty());
  drain_->leave();
  EXPECT_EQ(finish(driver), HandoverDriverEnd::kHandedOff);
  EXPECT_EQ(record()->state, HandoverState::Committing);
}

// An operator abort before the commit resumes this generation and leaves the replacement alone:
// it ends itself once the abort is finalised, and is reaped then.
TEST_F(HandoverDriverTest, OperatorAbortResumesTheOldGeneration) {
  struct Case {
    std::string name;
    HandoverState start;
    // An open stream keeps the driver in Draining long enough for the abort to arrive there.
    int open_streams;
  };
  const Case cases[] = {
      {"while waiting for authorization", HandoverState::Prepared, 0},
      {"while draining", HandoverState::DrainAuthorized, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_record(base_record(c.start));
    for (int i = 0; i < c.open_streams; ++i) ASSERT_TRUE(drain_->try_enter());
    ScriptedReplacement replacement(dir_.path(), token_);
    // A record that starts at DrainAuthorized is already past these two steps.
    if (c.start == HandoverState::Prepared) {
      replacement.send("advance claimed");
      replacement.send("advance replacement_ready");
    }
    auto driver = start(context(replacement), settings());
    // Makes sure that the abort lands during the drain and not while the driver is still on its
    // way there.
    if (c.open_streams > 0) ASSERT_TRUE(record_reaches(HandoverState::Draining));
    replacement.send("advance abort_requested");

    EXPECT_EQ(finish(driver), HandoverDriverEnd::kResumed);
    expect_rolled_back("worker handover was aborted by the operator");
    // After an operator abort the record stays, marked OldResumed. A failed hand-over, tested
    // next, has its own still abortable record removed instead.
    EXPECT_EQ(record()->state, HandoverState::OldResumed);
    EXPECT_TRUE(drain_->accepting());
    EXPECT_TRUE(transfers_.empty());
    EXPECT_TRUE(replacement.running());

    // The driver has already ended by now, so the disappearance of the /proc entry shows that the
    // child is reaped even after that.
    replacement.send("exit 0");
    EXPECT_TRUE(eventually([&] { return !process_exists(replacement.pid()); }, 10s))
        << "the aborted replacement was left a zombie";
    // drain_ is shared by the cases, so a stream left open here would be counted in a later one.
    for (int i = 0; i < c.open_streams; ++i) drain_->leave();
  }
}

// A hand-over that fails in any other way is abandoned: the old build comes back, the record
// goes, admission reopens, and a replacement that still runs is stopped and reaped.
TEST_F(HandoverDriverTest, FailureAbandonsTheHandoverAndStopsTheReplacement) {
  struct Case {
    std::string name;
    HandoverState start;
    bool open_stream;
    std::vector<std::string> commands;  // sent once the driver runs
    // Done to the record behind the driver's back, once the commands are carried out.
    std::function<void(HandoverRecord&)> tamper;
    // Expected in both the marker and the log. For a child that ended, it includes the exit
    // status: "exit 3" gives "exit status: 3".
    std::string reason;
    // Marks the case where the child ignores SIGTERM and has to be killed when the stop grace of
    // 300ms is over.
    bool ignores_term;
    // False where the record is already complete or names another old process: such a record is
    // left in place.
    bool record_removed;
  };
  const Case cases[] = {
      {"replacement exits while streams drain",
       HandoverState::DrainAuthorized,
       true,
       {"exit 3"},
       nullptr,
       "replacement worker exited during inference drain: exit status: 3",
       false,
       true},
      {"replacement exits before authorization",
       HandoverState::Prepared,
       false,
       {"advance claimed", "exit 4"},
       nullptr,
       "replacement worker exited before proxy quorum: exit status: 4",
       false,
       true},
      {"record completed under the authorization wait",
       HandoverState::Prepared,
       false,
       {"advance claimed", "advance complete"},
       nullptr,
       "handover state complete cannot wait for drain authorization",
       false,
       false},
      {"record completed while draining, replacement ignores SIGTERM",
       HandoverState::DrainAuthorized,
       true,
       {"ignore-term", "advance complete"},
       nullptr,
       "worker handover can no longer be aborted",
       true,
       false},
      {"record owned by another old process",
       HandoverState::DrainAuthorized,
       true,
       {},
       [](HandoverRecord& r) { r.old_pid = 1; },
       "handover record no longer belongs to the old generation",
       false,
       false},
      {"record that cannot wait for an abort request",
       HandoverState::DrainAuthorized,
       true,
       {},
       [](HandoverRecord& r) { r.state = HandoverState::OldResumed; },
       "handover state old_resumed cannot wait for an abort request",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log::CaptureLogs logs;
    write_record(base_record(c.start));
    if (c.open_stream) ASSERT_TRUE(drain_->try_enter());
    ScriptedReplacement replacement(dir_.path(), token_);
    auto driver = start(context(replacement), settings());
    // The commands and the tampering have to meet a driver that is draining, since the expected
    // reason depends on the step in which it notices them.
    if (c.open_stream) ASSERT_TRUE(record_reaches(HandoverState::Draining));
    for (const std::string& command : c.commands) replacement.send(command);
    if (c.tamper) {
      // Read, change and write back, so that the changed field is the single difference and the
      // generation and token still match.
      HandoverRecord changed = *record();
      c.tamper(changed);
      write_record(changed);
    }

    EXPECT_EQ(finish(driver), HandoverDriverEnd::kAbandoned);
    expect_rolled_back(c.reason);
    const auto abandoned = logs.find("replacement failed; abandoning worker handover");
    ASSERT_TRUE(abandoned && abandoned->field("reason"));
    EXPECT_EQ(abandoned->field("reason")->get<std::string>(), c.reason);
    EXPECT_EQ(!record().has_value(), c.record_removed);
    EXPECT_TRUE(drain_->accepting());
    EXPECT_TRUE(transfers_.empty());
    // Checked for every case, whether the child ended by itself, on SIGTERM or by SIGKILL.
    EXPECT_FALSE(process_exists(replacement.pid())) << "the replacement was left behind";
    EXPECT_EQ(logs.contains("replacement worker outlived SIGTERM; killing it"), c.ignores_term);
    if (c.open_stream) drain_->leave();
    // Some cases leave their record in place; the next one should not start with it.
    std::filesystem::remove(record_path());
  }
}

// Another generation's record means another hand-over owns the executable, its rollback copy and
// the marker: restoring would put this generation's build back over that install.
TEST_F(HandoverDriverTest, ARecordOfAnotherGenerationIsLeftToIt) {
  struct Case {
    std::string name;
    // Brings the driver (or one of its recoveries) to the record of another generation and
    // returns once it is done with it.
    std::function<void(const HandoverRecord& other)> run;
  };
  const Case cases[] = {
      {"the driver finds it while it waits for authorization",
       [this](const HandoverRecord& other) {
         ScriptedReplacement replacement(dir_.path(), token_);
         auto driver = start(context(replacement), settings());
         // Acknowledged before the foreign record is written, so the child has no write pending
         // that could replace it.
         replacement.send("advance claimed");
         write_record(other);
         EXPECT_EQ(finish(driver), HandoverDriverEnd::kAbandoned);
         // The files are left alone, but the child still belongs to this driver and has to be
         // stopped and reaped.
         EXPECT_FALSE(process_exists(replacement.pid())) << "the replacement was left behind";
       }},
      {"a failed hand-over is recovered",
       [this](const HandoverRecord& other) {
         write_record(other);
         // No child and no driver here: the recovery function is called directly and has to
         // recognise the foreign record by itself.
         HandoverDriverContext c = context_without_child();
         recover_failed_handover(c, "replacement worker exited", settings());
       }},
      {"an operator abort is resumed",
       [this](const HandoverRecord& other) {
         write_record(other);
         HandoverDriverContext c = context_without_child();
         resume_after_operator_abort(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log::CaptureLogs logs;
    write_record(base_record(HandoverState::Prepared));
    // The remaining fields come from base_record(), so it is the generation and the token that
    // make this record foreign.
    HandoverRecord other = base_record(HandoverState::Claimed);
    other.generation = std::string(32, 'f');
    other.token = std::string(64, 'f');

    c.run(other);
    EXPECT_EQ(read_text(exe_), "new build");
    EXPECT_EQ(read_text(backup_binary_path(exe_)), "old build");
    EXPECT_EQ(read_update_marker(marker_)->state, kMarkerFresh);
    // Compares the whole record: not even a counter or the state may have been changed.
    EXPECT_EQ(record(), other);
    EXPECT_TRUE(handover_active());
    EXPECT_TRUE(logs.contains(
        "handover record belongs to another generation; leaving the executable as it is"));
    std::filesystem::remove(record_path());
  }
}

TEST_F(HandoverDriverTest, UnacknowledgedHandoffIsCountedAndRetried) {
  log::CaptureLogs logs;
  write_record(base_record(HandoverState::DrainAuthorized));
  ScriptedReplacement replacement(dir_.path(), token_);
  HandoverDriverSettings s = settings();
  // The count each attempt finds: one more per failed attempt before it.
  std::vector<std::uint64_t> seen;
  s.transfer_main_pid = [&](std::uint32_t) -> HandoverResult<void> {
    seen.push_back(record()->systemd_barrier_failures);
    // The size already includes the current attempt, so attempts 1 to 3 fail and the fourth
    // succeeds. They find the counts 0, 1, 2 and 3, which shows that a failure is recorded before
    // the next try.
    if (seen.size() < 4) {
      return std::unexpected(
          HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
    }
    return {};
  };
  auto driver = start(context(replacement), std::move(s));

  // Joining first means that the driver is done with seen before the test reads it.
  EXPECT_EQ(finish(driver), HandoverDriverEnd::kHandedOff);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(record()->systemd_barrier_failures, 3u);
  EXPECT_EQ(record()->state, HandoverState::Committing);
  EXPECT_EQ(exit_status_.load(), 0);
  EXPECT_EQ(count_logs(logs, "could not transfer systemd MainPID; keeping both generations alive"),
            3u);
  const auto warned =
      logs.find("could not transfer systemd MainPID; keeping both generations alive");
  ASSERT_TRUE(warned && warned->field("error"));
  EXPECT_EQ(warned->field("error")->get<std::string>(),
            "systemd did not acknowledge the MainPID notification within 5s");
  EXPECT_TRUE(replacement.running());
}

// The first transfer attempt changes the record and fails, which makes the driver count a failure
// on that changed record; the second attempt succeeds. Neither kind of record keeps the hand-off
// from completing.
TEST_F(HandoverDriverTest, BarrierFailureCountSaturatesAndIsNotWrittenIntoAnotherHandover) {
  struct Case {
    std::string name;
    std::function<void(HandoverRecord&)> prepare;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"at the largest count",
       [](HandoverRecord& r) {
         // One more failure would wrap this value round to 0, so the count has to stay at the
         // maximum.
         r.systemd_barrier_failures = std::numeric_limits<std::uint64_t>::max();
       },
       std::numeric_limits<std::uint64_t>::max()},
      {"another old process's record", [](HandoverRecord& r) { r.old_pid = 1; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ScriptedReplacement replacement(dir_.path(), token_);
    HandoverDriverSettings s = settings();
    std::atomic<int> attempts{0};
    s.transfer_main_pid = [&](std::uint32_t) -> HandoverResult<void> {
      // The driver commits first; the record is changed once it has.
      if (attempts++ == 0) {
        HandoverRecord changed = *record();
        c.prepare(changed);
        write_record(changed);
        return std::unexpected(
            HandoverError::systemd("systemd barrier pipe returned unexpected data"));
      }
      return {};
    };
    write_record(base_record(HandoverState::DrainAuthorized));
    auto driver = start(context(replacement), std::move(s));
    EXPECT_EQ(finish(driver), HandoverDriverEnd::kHandedOff);
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(record()->systemd_barrier_failures, c.expected);
  }
}

TEST_F(HandoverDriverTest, ReplacementExitingBeforeTheHandoffAbandonsIt) {
  write_record(base_record(HandoverState::DrainAuthorized));
  ScriptedReplacement replacement(dir_.path(), token_);
  HandoverDriverSettings s = settings();
  std::atomic<int> attempts{0};
  s.transfer_main_pid = [&](std::uint32_t) -> HandoverResult<void> {
    // Sent from within the first attempt, when the driver is already committing. "exit" is not
    // waited for, so the driver may try again before it sees the child's end; the number of
    // attempts is therefore not checked.
    if (attempts++ == 0) replacement.send("exit 0");
    return std::unexpected(
        HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
  };
  auto driver = start(context(replacement), std::move(s));

  EXPECT_EQ(finish(driver), HandoverDriverEnd::kAbandoned);
  // Even an exit status of 0 counts as a failure here, because the hand-off had not been
  // acknowledged.
  expect_rolled_back("replacement worker exited before systemd handoff: exit status: 0");
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(drain_->accepting());
  EXPECT_FALSE(process_exists(replacement.pid()));
}

TEST_F(HandoverDriverTest, ResumeWithoutBackupOrRecordKeepsTheFlags) {
  log::CaptureLogs logs;
  // Without the rollback copy the restore fails, and the test shows that this is logged and the
  // remaining steps are still tried.
  fs::remove(backup_binary_path(exe_));
  // Same generation, different token: the record passes as this generation's at first, and the
  // mismatch shows up when the old generation is to be resumed.
  HandoverRecord other = base_record(HandoverState::AbortRequested);
  other.token = std::string(64, 'b');
  write_record(other);
  HandoverDriverContext c = context_without_child();

  resume_after_operator_abort(c);
  EXPECT_TRUE(logs.contains("cannot restore worker backup after handover abort"));
  const auto failed = logs.find("cannot resume old worker generation after handover abort");
  ASSERT_TRUE(failed && failed->field("error"));
  EXPECT_EQ(failed->field("error")->get<std::string>(),
            "handover record no longer belongs to the old generation");
  EXPECT_EQ(record()->state, HandoverState::AbortRequested);
  // The marker is rolled back although neither the restore nor the resume worked, while the two
  // flags below stay set because the resume failed.
  EXPECT_EQ(read_update_marker(marker_)->state, kMarkerRolledBack);
  EXPECT_TRUE(handover_active());
  EXPECT_TRUE(gateway_yield_requested());
}

TEST_F(HandoverDriverTest, AbortCleanupRemovesOnlyThisGenerationsRecordOnceTheReplacementIsGone) {
  // One child serves all cases and is never told to exit, so it is alive throughout. Its handle is
  // not taken, and the destructor kills it.
  ScriptedReplacement lingering(dir_.path(), token_);
  struct Case {
    std::string name;
    std::optional<HandoverState> record_state;  // none: no record
    std::string generation;
    // Left empty where there is no process to wait for. A pid is waited for when its start ticks
    // are known too, since a pid alone could belong to another process by now.
    AbortedReplacement replacement;
    std::string error;  // empty: success
  };
  const std::string ours(kDriverGeneration);
  const Case cases[] = {
      {"finalized, replacement gone", HandoverState::AbortFinalized, ours, {}, ""},
      {"already aborted", HandoverState::Aborted, ours, {}, ""},
      {"no record left", std::nullopt, ours, {}, ""},
      {"pid without start ticks is not waited for",
       HandoverState::AbortFinalized,
       ours,
       {static_cast<std::uint32_t>(lingering.pid()), std::nullopt},
       ""},
      {"replacement lives on",
       HandoverState::AbortFinalized,
       ours,
       {static_cast<std::uint32_t>(lingering.pid()), lingering.start_ticks()},
       "timed out after 300ms waiting for the aborted replacement process to exit in handover "
       "generation 0123456789abcdef0123456789abcdef (last state: abort_finalized); inspect the "
       "replacement process and retry abort finalization after it exits"},
      {"another generation",
       HandoverState::AbortFinalized,
       std::string(32, 'e'),
       {},
       "refusing to clean a handover record from another generation"},
      {"a record that cannot be aborted",
       HandoverState::Draining,
       ours,
       {},
       "handover state draining cannot transition to aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    // The cases that end in an error leave their record behind, and the case without a record
    // needs the path to be free.
    fs::remove(record_path());
    if (c.record_state) {
      HandoverRecord r = base_record(*c.record_state);
      r.generation = c.generation;
      write_record(r);
    }
    // A new channel for each case, so an event found below cannot come from an earlier one.
    auto [outbound, inbound] = core::make_outbound_channel();
    // The outer layer is the guard time, the inner one the task's own result. The 2 and "node-7"
    // passed here come back as systemdBarrierFailures and nodeId in the event.
    auto cleaned = rt_.block_on(util::with_timeout(
        kDriverHangGuard,
        run_handover_task(
            dir_.path(), ours, c.replacement, 2, "node-7",
            [outbound](core::WsMessage m) { return outbound.try_send(std::move(m)).has_value(); },
            short_timings())));
    ASSERT_TRUE(cleaned) << "the clean-up did not end";
    // No waiting is needed: the task has ended, so an event it sent is already in the channel.
    auto event = inbound.try_recv();
    if (c.error.empty()) {
      ASSERT_TRUE(*cleaned) << cleaned->error().to_string();
      // This also holds for the case that had no record to begin with: it counts as a success and
      // still sends the event.
      EXPECT_FALSE(fs::exists(record_path()));
      ASSERT_TRUE(event);
      EXPECT_EQ(event->type, "worker:handover_complete");
      // Compared as text, so the order of the keys matters as well as their values.
      EXPECT_EQ(json::dump_compact(event->payload),
                R"({"nodeId":"node-7","generation":"0123456789abcdef0123456789abcdef",)"
                R"("aborted":true,"systemdBarrierFailures":2})");
      continue;
    }
    ASSERT_FALSE(*cleaned);
    // A refused clean-up returns its error and logs the same text, leaves the record in the state
    // it had and sends no completion event.
    EXPECT_EQ(cleaned->error().to_string(), c.error);
    EXPECT_EQ(record()->state, *c.record_state);
    EXPECT_FALSE(event);
    const auto logged = logs.find("could not clean the finalized worker handover abort");
    ASSERT_TRUE(logged && logged->field("error") && logged->field("generation"));
    EXPECT_EQ(logged->field("error")->get<std::string>(), c.error);
    EXPECT_EQ(logged->field("generation")->get<std::string>(), ours);
  }
}

}  // namespace
}  // namespace velmora::update
