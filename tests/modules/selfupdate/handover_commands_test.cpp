/*
 * Exercises the commands by which two generations of the worker hand over to each other: status,
 * drain, abort and the finalisation of an abort, and the report a replacement sends while it
 * waits. Their shared state is the record file in the runtime directory, beside it a claim file,
 * the hand-over variables of the environment and two process-wide flags. This one process plays
 * the old generation or the replacement, depending on the record and the variables a test sets.
 * Refusals are checked for leaving the record file as it was.
 */
#include "modules/selfupdate/handover_commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "gateway/relay.hpp"
#include "handover.hpp"
#include "module/host.hpp"
#include "modules/selfupdate/selfupdate.hpp"
#include "node_lock.hpp"
#include "support/handover_record.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/child.hpp"
#include "util/proc.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::OJson;
using testing::ScopedEnv;

const std::string kHcGeneration = "00112233445566778899aabbccddeeff";
const std::string kHcOtherGeneration = "ffeeddccbbaa99887766554433221100";
// Shared by the records and the environment below. A replacement owns a record when generation and
// token both agree, so a test makes a foreign one by changing either.
const std::string kHcToken = std::string(64, 'c');
const std::string kHcNoGenerationError = "bad payload: handover command requires generation";

// Gives 0 when the start time cannot be read. Pid and start ticks together name a process, since a
// pid alone may be used again.
std::uint64_t hc_own_ticks() {
  return util::process_start_ticks(static_cast<std::uint32_t>(::getpid())).value_or(0);
}

// This process as the replacement of kHcGeneration (or of `generation`), or as no replacement.
class HcReplacementEnv {
 public:
  // Sets the four variables together or, without a generation, clears them together, so values
  // from outside cannot make this process half a replacement. The token is that of hc_record, and
  // the old worker is this process's parent.
  explicit HcReplacementEnv(std::optional<std::string> generation)
      : generation_("VLMR_HANDOVER_GENERATION", generation),
        token_("VLMR_HANDOVER_TOKEN", generation ? std::optional(kHcToken) : std::nullopt),
        port_("VLMR_HANDOVER_GATEWAY_PORT",
              generation ? std::optional<std::string>("8302") : std::nullopt),
        old_pid_("VLMR_HANDOVER_OLD_PID",
                 generation ? std::optional(std::to_string(::getppid())) : std::nullopt) {}

 private:
  ScopedEnv generation_;
  ScopedEnv token_;
  ScopedEnv port_;
  ScopedEnv old_pid_;
};

// Sets the process-wide hand-over-consumed flag (waking the waiters) and puts the previous value
// back afterwards, so the tests of one process do not see each other's take-over.
class HcConsumed {
 public:
  // exchange stores the new value and hands back the old one in a single step. The notification
  // then wakes tasks that wait for the take-over and would otherwise not look at the flag yet.
  explicit HcConsumed(bool value) : before_(core::handover_env_consumed().exchange(value)) {
    notify_handover_change();
  }
  // Guards may be nested: the inner one goes first and puts back what the outer one had set.
  ~HcConsumed() {
    core::handover_env_consumed().store(before_);
    notify_handover_change();
  }
  // A copy would put the old value back a second time, perhaps after another guard has changed the
  // flag.
  HcConsumed(const HcConsumed&) = delete;
  HcConsumed& operator=(const HcConsumed&) = delete;

 private:
  bool before_;
};

// A record of kHcGeneration whose old generation is this process (what the finalize command
// accepts) and whose replacement is not known yet.
HandoverRecord hc_record(HandoverState state) {
  // Starts from a record that names this process as the old one. The fixed creation time and
  // counts let the status test compare its whole answer as text.
  HandoverRecord r = testing::own_handover_record(state);
  r.generation = kHcGeneration;
  r.token = kHcToken;
  r.active_streams = 2;
  r.systemd_barrier_failures = 1;
  r.created_at_ms = 1'700'000'000'000;
  r.expires_at_ms = r.created_at_ms + kHandoverClaimWindowMs;
  return r;
}

// A record of an old worker that resumed after an abort, naming a replacement that still runs (a
// sleeping child the caller reaps).
std::pair<util::ChildProcess, HandoverRecord> hc_resumed_with_live_replacement() {
  util::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  auto started = util::start_child(spec);
  EXPECT_TRUE(started) << started.error().to_string();
  // A failed start still gives an object to return, with pid -1, and the test that uses it is
  // already marked as failed.
  util::ChildProcess replacement = started ? std::move(started->child) : util::ChildProcess(-1);
  const auto replacement_pid = static_cast<std::uint32_t>(replacement.pid());
  HandoverRecord record = hc_record(HandoverState::OldResumed);
  record.replacement_pid = replacement_pid;
  // The start ticks go in beside the pid, so that the record names this very child and not a later
  // process with the same number.
  record.replacement_start_ticks = util::process_start_ticks(replacement_pid);
  return {std::move(replacement), std::move(record)};
}

// The selfupdate module of a session whose runtime directory holds the hand-over files, with the
// node lock, the cgroup file and `systemctl` of its own.
struct HcFixture {
  // The catalogue entry keeps a pointer to this fixture and reads settings when it makes the
  // module. The values set in this body, or by a test before its first command, therefore reach
  // the module.
  HcFixture()
      : kit({testing::catalog_entry(
            "selfupdate", [this] { return std::make_unique<SelfUpdateModule>(settings); })}) {
    fs::create_directories(run_dir);
    // Any key makes the module available; the hand-over commands verify nothing.
    settings.public_key = "RWQ23xIVDWr8Db9Z3g46E++rtUozls3Svu7AGRccePi6YYkXAWJIgOm7";
    settings.node_lock_path = kit.dir() / "worker.lock";
    // The module reads this file and runs this program in place of the host's own, so the result
    // does not depend on how the tests themselves were started.
    settings.systemd.cgroup_file = kit.dir() / "cgroup";
    settings.systemd.systemctl = testing::fake_program("systemctl");
    // A short period lets the report tests see a changed record within milliseconds.
    settings.handover_report_period = 10ms;
  }

  const core::Module& module() { return *kit.registry()->owner_of("cmd:handover_status"); }
  OJson command(std::string_view type, std::string_view payload) {
    return kit.command_text(std::string(type), payload);
  }
  OJson command_for(std::string_view type, const std::string& generation) {
    return command(type, R"({"generation":")" + generation + R"("})");
  }
  // The module's own answer, with the error's kind and code that the reply does not show.
  core::ModuleResult handle(std::string_view type, const std::string& generation) {
    json::Value payload(json::Value::Object{{"generation", json::Value(generation), {}}});
    return kit.rt().block_on(module().handle(std::string(type), payload, kit.context()));
  }

  // An ASSERT leaves just this helper: the test is marked as failed but goes on.
  void store(const HandoverRecord& record) {
    ASSERT_TRUE(write_handover_record(record_path, record));
  }
  // An unreadable record fails the test here and gives an empty one back, so the comparisons that
  // follow still have something to read.
  HandoverRecord stored() {
    auto record = read_handover_record(record_path);
    EXPECT_TRUE(record) << record.error().to_string();
    return record.value_or(HandoverRecord{});
  }
  // The record file's identity: every write replaces it by a new file.
  ino_t record_inode() const {
    // Gives 0 for a missing file.
    struct stat st{};
    return ::stat(record_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Declared before kit, whose catalogue entry refers to it. The three paths below are worked out
  // from kit's context and so have to come after it.
  SelfUpdateSettings settings;
  testing::ModuleKit kit;
  fs::path run_dir = kit.context()->runtime_dir;
  fs::path record_path = handover_record_path(run_dir);
  fs::path claim_path = handover_claim_path(run_dir);
};

TEST(HandoverCommands, StatusReportsRecordSystemdStreamsAndLock) {
  struct Case {
    std::string name;
    bool record;
    bool under_systemd;  // INVOCATION_ID and NOTIFY_SOCKET set, NotifyAccess=main
    int streams;
    bool lock_held;
    std::string expected;
  };
  // The record's token is not among the members reported. replacementPid is null because hc_record
  // names no replacement yet.
  const std::string summary =
      R"({"generation":")" + kHcGeneration + R"(","state":"draining","oldPid":)" +
      std::to_string(::getpid()) +
      R"(,"replacementPid":null,"oldGatewayPort":8300,"gatewayPort":8302,"activeStreams":2,)"
      R"("systemdBarrierFailures":1,"createdAtMs":1700000000000})";
  // The texts are compared whole, so the order of the members counts too. activeStreams comes from
  // the record, whereas localActiveStreams counts the streams entered in this process.
  const std::vector<Case> cases = {
      {"no record, outside systemd", false, false, 0, false,
       R"({"handover":null,"systemdHandover":{"required":false,"ready":true,"detail":"worker is )"
       R"(not supervised by systemd; MainPID transfer is not required"},"localActiveStreams":0,)"
       R"("ownsKernelLock":false})"},
      {"draining under systemd, lock held", true, true, 2, true,
       R"({"handover":)" + summary +
           R"(,"systemdHandover":{"required":true,"ready":false,"detail":"systemd unit )"
           R"(gpu-velmora-worker.service has NotifyAccess=main; reinstall it with )"
           R"(NotifyAccess=all"},"localActiveStreams":2,"ownsKernelLock":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HcFixture f;
    // These two variables decide whether systemd is taken to supervise the worker. Without them no
    // transfer of the main pid is needed, which counts as ready. With them NotifyAccess=main is
    // not enough, and the detail says what to change.
    ScopedEnv invocation("INVOCATION_ID", c.under_systemd
                                              ? std::optional<std::string>("0123456789abcdef")
                                              : std::nullopt);
    ScopedEnv notify("NOTIFY_SOCKET", c.under_systemd
                                          ? std::optional((f.kit.dir() / "notify.sock").string())
                                          : std::nullopt);
    ScopedEnv access("FAKE_SYSTEMCTL_NOTIFY_ACCESS", "main");
    // The unit's name in the detail comes from the last part of this path.
    testing::write_text(f.settings.systemd.cgroup_file,
                        "0::/system.slice/gpu-velmora-worker.service\n");
    if (c.record) f.store(hc_record(HandoverState::Draining));
    // The optional keeps the lock until the end of the round, past the status command that has to
    // see it.
    std::optional<core::NodeLock> lock;
    if (c.lock_held) {
      auto opened = core::open_node_lock(f.settings.node_lock_path);
      ASSERT_TRUE(opened);
      lock.emplace(std::move(*opened));
    }
    // The count belongs to the kit's host. With a new fixture in each round it starts from zero,
    // so two entries give exactly 2.
    auto drain = gateway::gateway_drain_state(f.kit.host());
    for (int i = 0; i < c.streams; ++i) ASSERT_TRUE(drain->try_enter());

    const OJson reply = f.command("cmd:handover_status", "{}");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(json::dump_compact(reply["data"]), c.expected);
  }
}

TEST(HandoverCommands, RefuseAPayloadWithoutAGenerationString) {
  HcFixture f;
  // Variables and record would permit a drain, so the refusals below are due to the payload alone.
  HcReplacementEnv env(kHcGeneration);
  f.store(hc_record(HandoverState::ReplacementReady));
  const std::string before = testing::read_text(f.record_path);
  const bool abort_requested = replacement_abort_requested();
  for (std::string_view type :
       {"cmd:handover_drain", "cmd:handover_abort", "cmd:handover_abort_finalize"}) {
    // The last payload is an array that holds the right generation: the text must be a member
    // named "generation", not merely occur in the payload.
    for (std::string_view payload :
         {R"({})", R"({"generation":7})", R"({"generation":null})", R"({"gen":"x"})", "null",
          R"([")"
          "00112233445566778899aabbccddeeff"
          R"("])"}) {
      SCOPED_TRACE(std::string(type) + " " + std::string(payload));
      const OJson reply = f.command(type, payload);
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["error"], kHcNoGenerationError);
    }
  }
  // The same bytes and the same flag show that the payload is checked before anything is changed.
  EXPECT_EQ(testing::read_text(f.record_path), before);
  EXPECT_EQ(replacement_abort_requested(), abort_requested);
}

// The abort-requested flag is never cleared: a refusal must leave it as it was.
TEST(HandoverCommands, ReplacementCommandsRefuseWhatIsNotTheirs) {
  // A case names just the members that differ from the defaults. record_text, when present, is
  // written in place of record, for files that write_handover_record could not produce.
  struct Case {
    std::string name;
    std::string type;
    std::optional<std::string> env_generation;  // none: not a replacement
    bool consumed = false;
    std::optional<std::string> record_text;  // none: hc_record(ReplacementReady)
    HandoverRecord record = hc_record(HandoverState::ReplacementReady);
    std::string error;
    std::optional<std::int64_t> code;
  };
  // The right generation with another token: the command's generation check passes and the refusal
  // comes from the record.
  HandoverRecord foreign_token = hc_record(HandoverState::ReplacementReady);
  foreign_token.token = std::string(64, 'e');
  // The two cases after the take-over give the same error with and without variables, so the
  // consumed flag is looked at before them. A code comes just with the two unreadable records. The
  // first of these is 49 characters long, 15 up to the generation, 32 digits and 2 to close, and
  // the missing token is noticed at its end. In "not json" the n could begin null, so the o in
  // column 2 is the fault.
  const std::vector<Case> cases = {
      {.name = "drain without hand-over variables",
       .type = "cmd:handover_drain",
       .env_generation = std::nullopt,
       .error = "this worker is not a handover replacement"},
      {.name = "abort without hand-over variables",
       .type = "cmd:handover_abort",
       .env_generation = std::nullopt,
       .error = "this worker is not a handover replacement"},
      {.name = "drain of another generation",
       .type = "cmd:handover_drain",
       .env_generation = kHcOtherGeneration,
       .error = "handover generation mismatch"},
      {.name = "abort of another generation",
       .type = "cmd:handover_abort",
       .env_generation = kHcOtherGeneration,
       .error = "handover generation mismatch"},
      {.name = "abort after the take-over",
       .type = "cmd:handover_abort",
       .env_generation = kHcGeneration,
       .consumed = true,
       .error = "handover already committed and cannot be aborted"},
      {.name = "abort after the take-over, variables gone",
       .type = "cmd:handover_abort",
       .env_generation = std::nullopt,
       .consumed = true,
       .error = "handover already committed and cannot be aborted"},
      {.name = "drain of a record another replacement owns",
       .type = "cmd:handover_drain",
       .env_generation = kHcGeneration,
       .record = foreign_token,
       .error = "handover record no longer belongs to this replacement"},
      {.name = "drain before the replacement is ready",
       .type = "cmd:handover_drain",
       .env_generation = kHcGeneration,
       .record = hc_record(HandoverState::Claimed),
       .error = "handover state claimed cannot transition to drain_authorized"},
      {.name = "abort once the old generation commits",
       .type = "cmd:handover_abort",
       .env_generation = kHcGeneration,
       .record = hc_record(HandoverState::Committing),
       .error = "handover state committing cannot transition to abort_requested"},
      {.name = "drain of an unreadable record",
       .type = "cmd:handover_drain",
       .env_generation = kHcGeneration,
       .record_text = R"({"generation":")" + kHcGeneration + R"("})",
       .error = "parse handover record: missing field `token` at line 1 column 49",
       .code = 10},
      {.name = "abort of an unreadable record",
       .type = "cmd:handover_abort",
       .env_generation = kHcGeneration,
       .record_text = "not json",
       .error = "parse handover record: expected ident at line 1 column 2",
       .code = 10},
  };
  const bool abort_requested = replacement_abort_requested();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HcFixture f;
    HcReplacementEnv env(c.env_generation);
    HcConsumed consumed(c.consumed);
    if (c.record_text) {
      testing::write_text(f.record_path, *c.record_text);
      // The text was not written by write_handover_record, so the file's mode has to be set by
      // hand.
      fs::permissions(f.record_path, fs::perms(0600));
    } else {
      f.store(c.record);
    }
    const std::string before = testing::read_text(f.record_path);
    // Every case sends kHcGeneration, so a mismatch can come just from the environment or the
    // record.
    const core::ModuleResult result = f.handle(c.type, kHcGeneration);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), core::ModuleError::Kind::Failed);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(testing::read_text(f.record_path), before);
    EXPECT_EQ(replacement_abort_requested(), abort_requested);
  }
}

TEST(HandoverCommands, ARecordThatIsGoneIsARecordError) {
  for (std::string_view type :
       {"cmd:handover_drain", "cmd:handover_abort", "cmd:handover_abort_finalize"}) {
    SCOPED_TRACE(type);
    HcFixture f;
    HcReplacementEnv env(kHcGeneration);
    const core::ModuleResult result = f.handle(type, kHcGeneration);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "open handover record: No such file or directory (os error 2)");
    // A missing file carries the record error code, unlike a refusal of the state or the owner,
    // which has none.
    EXPECT_EQ(result.error().code(), kHandoverRecordErrorCode);
    // A refused command must not leave a new record behind either.
    EXPECT_FALSE(fs::exists(f.record_path));
  }
}

// The abort-requested flag cannot be cleared, so the abort that sets it runs last in its test.
TEST(HandoverCommands, DrainThenAbortMoveTheReplacementsRecord) {
  HcFixture f;
  HcReplacementEnv env(kHcGeneration);
  // ReplacementReady is the state a drain starts from; the earlier case with a claimed record was
  // refused for want of it.
  f.store(hc_record(HandoverState::ReplacementReady));
  const bool abort_requested = replacement_abort_requested();

  OJson reply = f.command_for("cmd:handover_drain", kHcGeneration);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(json::dump_compact(reply["data"]),
            R"({"ok":true,"generation":")" + kHcGeneration + R"("})");
  HandoverRecord record = f.stored();
  EXPECT_EQ(record.state, HandoverState::DrainAuthorized);
  // The stored record named no replacement. The drain enters this process with its pid and start
  // ticks, so that the record tells who took it on.
  EXPECT_EQ(record.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record.replacement_start_ticks, hc_own_ticks());
  // The token has to survive the drain, since the abort below must still find the record to be its
  // own.
  EXPECT_EQ(record.token, kHcToken);
  EXPECT_EQ(replacement_abort_requested(), abort_requested);

  reply = f.command_for("cmd:handover_abort", kHcGeneration);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(json::dump_compact(reply["data"]),
            R"({"ok":true,"generation":")" + kHcGeneration + R"(","oldResuming":true})");
  record = f.stored();
  // The abort is accepted after the drain was authorised, though not once the old generation is
  // committing, as the table above shows.
  EXPECT_EQ(record.state, HandoverState::AbortRequested);
  EXPECT_EQ(record.token, kHcToken);
  EXPECT_TRUE(replacement_abort_requested());
}

TEST(HandoverCommands, FinalizeRefusesARecordOfAnotherOldGeneration) {
  struct Case {
    std::string name;
    HandoverRecord record;
    std::string error;
  };
  HandoverRecord other_generation = hc_record(HandoverState::OldResumed);
  other_generation.generation = kHcOtherGeneration;
  HandoverRecord foreign_owner = hc_record(HandoverState::OldResumed);
  // The parent is a real process with its true start ticks, so this record is sound and differs
  // just in its owner.
  foreign_owner.old_pid = static_cast<std::uint32_t>(::getppid());
  foreign_owner.old_start_ticks = util::process_start_ticks(foreign_owner.old_pid).value_or(0);
  HandoverRecord reused_pid = hc_record(HandoverState::OldResumed);
  // One tick off is another process that had the same pid before, so the record is not this
  // process's although the pid agrees.
  reused_pid.old_start_ticks += 1;
  const std::string not_ours = "handover abort does not belong to this old generation";
  const std::vector<Case> cases = {
      {"another generation", other_generation, not_ours},
      {"another old process", foreign_owner, not_ours},
      {"this pid, another start", reused_pid, not_ours},
      {"not resumed yet", hc_record(HandoverState::Draining),
       "handover state draining cannot transition to abort_finalized"},
      {"already aborted", hc_record(HandoverState::Aborted),
       "handover state aborted cannot transition to abort_finalized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HcFixture f;
    f.store(c.record);
    // A finalisation that succeeds removes the claim file, so its survival shows that the refusal
    // came first.
    testing::write_text(f.claim_path, "4711\n");
    const std::string before = testing::read_text(f.record_path);
    const ino_t inode = f.record_inode();
    const core::ModuleResult result = f.handle("cmd:handover_abort_finalize", kHcGeneration);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(result.error().code(), std::nullopt);
    EXPECT_EQ(testing::read_text(f.record_path), before);
    // Equal bytes would not reveal a rewrite with the same content; a new inode would.
    EXPECT_EQ(f.record_inode(), inode);
    EXPECT_TRUE(fs::exists(f.claim_path));
    EXPECT_EQ(f.kit.host().gate("selfupdate").running(), 0u);
  }
}

TEST(HandoverCommands, FinalizeChangesTheRecordOncePerGeneration) {
  HcFixture f;
  // The aborted replacement still runs, so the clean-up leaves the record alone meanwhile.
  auto [replacement, record] = hc_resumed_with_live_replacement();
  // Without the start ticks the record would not surely name the child that is still running.
  ASSERT_TRUE(record.replacement_start_ticks);
  const std::uint32_t replacement_pid = *record.replacement_pid;
  f.store(record);
  testing::write_text(f.claim_path, std::to_string(replacement_pid) + "\n");

  const std::string answer = R"({"ok":true,"generation":")" + kHcGeneration + R"("})";
  OJson reply = f.command_for("cmd:handover_abort_finalize", kHcGeneration);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(json::dump_compact(reply["data"]), answer);
  // Besides the state, just token and expiry change: the token is emptied and the expiry set to 0.
  // Comparing whole records proves that the other fields were left alone.
  HandoverRecord finalized = record;
  finalized.state = HandoverState::AbortFinalized;
  finalized.token.clear();
  finalized.expires_at_ms = 0;
  EXPECT_EQ(f.stored(), finalized);
  EXPECT_FALSE(fs::exists(f.claim_path));

  // Behind the slot's back the record moves on; a repeated finalisation neither refuses it nor
  // writes it again, and starts no second clean-up beside a running one.
  HandoverRecord moved_on = finalized;
  // An aborted record is refused when it is the first thing a finalisation sees, as the test above
  // shows. Here the generation was already finalised by this module, so the repeat gets the first
  // answer again.
  moved_on.state = HandoverState::Aborted;
  f.store(moved_on);
  const ino_t inode = f.record_inode();
  reply = f.command_for("cmd:handover_abort_finalize", kHcGeneration);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(json::dump_compact(reply["data"]), answer);
  EXPECT_EQ(f.stored(), moved_on);
  EXPECT_EQ(f.record_inode(), inode);
  // Either the first clean-up still runs or it has ended; a value of 2 would mean that the repeat
  // started another.
  EXPECT_LE(f.kit.host().node_gate().running(), 1u);

  // The slot answers only for the generation it holds.
  reply = f.command_for("cmd:handover_abort_finalize", kHcOtherGeneration);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "handover abort does not belong to this old generation");

  // The child would sleep for a minute. It is killed and then waited for, since a killed child
  // stays in the process table until its parent collects it.
  ASSERT_EQ(::kill(replacement.pid(), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] {
    auto ended = replacement.try_wait();
    return ended && ended->has_value();
  }));
}

// The clean-up of a finalised abort belongs to the node: the session that finalised it may end
// while the aborted replacement still runs, and the record must still go (an "abort_finalized"
// record of a live old process refuses every later update) and the completion reach the
// controller on the session that follows.
TEST(HandoverCommands, TheAbortCleanUpOutlivesTheSessionThatFinalizedIt) {
  HcFixture f;
  // Set before the first command, because the module takes its settings when it is made.
  f.settings.handover_driver.timings.cleanup_poll = 10ms;
  auto [replacement, record] = hc_resumed_with_live_replacement();
  f.store(record);

  OJson reply = f.command_for("cmd:handover_abort_finalize", kHcGeneration);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(f.stored().state, HandoverState::AbortFinalized);

  // The order is the point of the test: the session's tasks are ended, a new session opens and
  // just then the replacement dies. A clean-up bound to the first session would be gone by now and
  // could not notice the death.
  f.kit.rt().block_on(f.kit.host().close_gates(5s));
  f.kit.reconnect();
  ASSERT_EQ(::kill(replacement.pid(), SIGKILL), 0);
  // Until it is collected, the killed child still has its entry in /proc under the same pid, so
  // the wait is part of making it disappear.
  ASSERT_TRUE(testing::eventually([&] {
    auto ended = replacement.try_wait();
    return ended && ended->has_value();
  }));

  std::optional<core::WsMessage> sent = f.kit.next_message(10s);
  ASSERT_TRUE(sent) << "no completion after the session ended";
  EXPECT_EQ(sent->type, "worker:handover_complete");
  // "aborted" sets this completion apart from the one after a take-over, which has no such member.
  // The single barrier failure is the one hc_record put into the record.
  EXPECT_EQ(json::dump_compact(sent->payload),
            R"({"nodeId":"n1","generation":")" + kHcGeneration +
                R"(","aborted":true,"systemdBarrierFailures":1})");
  // The record is gone by the time the completion arrives, so a controller told of it can start
  // the next update.
  EXPECT_FALSE(fs::exists(f.record_path));
}

TEST(HandoverReport, StartsOnlyInAReplacementThatHasNotTakenOver) {
  struct Case {
    std::string name;
    std::optional<std::string> env_generation;
    bool consumed;
  };
  const std::vector<Case> cases = {
      {"no hand-over variables", std::nullopt, false},
      {"taken over", kHcGeneration, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HcFixture f;
    HcReplacementEnv env(c.env_generation);
    HcConsumed consumed(c.consumed);
    // start gives the tasks it launched, so an empty list means that no report is running. The
    // second case has its variables set and is held back by the consumed flag alone.
    EXPECT_TRUE(f.module().start(f.kit.context()).empty());
  }
}

// The consumed flag is set here and put back, so the test also runs beside the others in one
// process.
TEST(HandoverReport, ReportsEachRiseOfBarrierFailuresThenTheTakeOver) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> failures;  // written one after the other; empty: no record
    std::vector<std::uint64_t> metrics;   // the counts expected in "worker:handover_metric"
    std::uint64_t completed;
  };
  // The highest count so far decides. Of 0, 1, 0, 1, 3 the first 1 and the 3 are above it and give
  // a metric, while the fall to 0 and the return to 1 give none. The completion carries the last
  // count, or 0 when there was no record.
  const std::vector<Case> cases = {
      {"no record", {}, {}, 0},
      {"rises, a fall and a repeat", {0, 1, 0, 1, 3}, {1, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HcFixture f;
    HcReplacementEnv env(kHcGeneration);
    // Clears the flag first, in case it was already set, since start would then launch nothing.
    HcConsumed not_yet(false);
    std::vector<util::TaskHandle<void>> tasks = f.module().start(f.kit.context());
    ASSERT_EQ(tasks.size(), 1u);

    std::size_t metric = 0;
    for (std::uint64_t count : c.failures) {
      HandoverRecord record = hc_record(HandoverState::Draining);
      record.systemd_barrier_failures = count;
      f.store(record);
      // Waiting for the metric before the next write makes sure that the task has seen this rise;
      // otherwise a quick overwrite could hide it. Counts that should give nothing are not waited
      // for, and a metric sent for one would turn up as the next message and fail the comparison.
      if (metric < c.metrics.size() && count == c.metrics[metric]) {
        std::optional<core::WsMessage> sent = f.kit.next_message(5s);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->type, "worker:handover_metric");
        EXPECT_EQ(json::dump_compact(sent->payload),
                  R"({"nodeId":"n1","generation":")" + kHcGeneration +
                      R"(","systemdBarrierFailures":)" + std::to_string(count) + "}");
        ++metric;
      }
    }

    // Setting the flag also wakes the task, which then sends the completion as its last message.
    // This guard goes out of scope before not_yet, so the flag falls back to false and then to its
    // value before the test.
    HcConsumed taken_over(true);
    std::optional<core::WsMessage> sent = f.kit.next_message(5s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, "worker:handover_complete");
    EXPECT_EQ(json::dump_compact(sent->payload),
              R"({"nodeId":"n1","generation":")" + kHcGeneration +
                  R"(","systemdBarrierFailures":)" + std::to_string(c.completed) + "}");
    EXPECT_TRUE(testing::eventually([&] { return tasks.front().is_finished(); }));
    // With the task finished, an empty queue proves that there was no late metric and no second
    // completion.
    EXPECT_TRUE(f.kit.sent().empty());
  }
}

}  // namespace
}  // namespace velmora::update
