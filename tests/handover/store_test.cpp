/*
 * Takes the hand-over record through its life: its JSON form, state changes, file checks, updates
 * by the old and the replacement side, liveness, preparation and removal. The store tests put a
 * record into a temporary directory, call an update and read the file back, comparing the bytes
 * where a refusal must leave it alone. The test process plays both sides, so its own pid and start
 * ticks serve as a running process, and a reaped child serves as a dead one. The flags for an
 * active hand-over and a gateway yield belong to the process and not to a directory, so tests that
 * set them must also reset them.
 */
#include "handover/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handover.hpp"
#include "node_lock.hpp"
#include "support/handover_record.hpp"
#include "support/test_support.hpp"
#include "util/proc.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Read once at start-up and shared by the tests as the pid of a process that is certainly running.
const std::uint32_t kStoreOwnPid = static_cast<std::uint32_t>(::getpid());

// The result is dereferenced unchecked because a process that asks about itself exists for the
// whole call.
std::uint64_t own_ticks() { return *util::process_start_ticks(kStoreOwnPid); }

// lstat looks at a symbolic link itself and not at its target. The mask 07777 drops the file type
// bits, so the result can be compared with a plain mode such as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

HandoverRecord sample_record() { return testing::own_handover_record(); }

// A pid that no process has any more (a reaped child of ours).
std::uint32_t dead_pid() {
  // Waiting for the child is what frees the pid: an exited child that nobody has reaped stays in
  // the process table and keeps its number. The system may hand the number out again later, so
  // callers should use it soon.
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing streams, which it inherited
  // from the test process and would otherwise run a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// The whole text is compared, so changing the order of the fields, their key names or the spacing
// breaks this test.
TEST(HandoverRecordFormat, WritesCompactJsonInDeclarationOrder) {
  HandoverRecord r;
  r.generation = "g";
  r.token = "t";
  r.expected_artifact_sha256 = "s";
  r.old_pid = 10;
  r.old_start_ticks = 20;
  r.gateway_port = 8302;
  r.old_gateway_port = 8300;
  r.active_streams = 3;
  r.systemd_barrier_failures = 1;
  r.created_at_ms = 1000;
  r.expires_at_ms = 601000;
  r.state = HandoverState::DrainAuthorized;
  // The replacement fields are not set yet and must appear as null; they are not left out of the
  // text.
  EXPECT_EQ(*encode_handover_record(r),
            R"({"generation":"g","token":"t","expectedArtifactSha256":"s","oldPid":10,)"
            R"("oldStartTicks":20,"replacementPid":null,"replacementStartTicks":null,)"
            R"("gatewayPort":8302,"oldGatewayPort":8300,"activeStreams":3,)"
            R"("systemdBarrierFailures":1,"createdAtMs":1000,"expiresAtMs":601000,)"
            R"("state":"drain_authorized"})");
  // The round trip runs with both replacement fields filled, so the optional values are covered in
  // both forms, null above and numbers here.
  r.replacement_pid = 11;
  r.replacement_start_ticks = 21;
  auto back = parse_handover_record(*encode_handover_record(r));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(HandoverRecordFormat, ReadRules) {
  // An unfinished object without state, systemdBarrierFailures and the two replacement keys. Each
  // use adds its own ending and closing brace.
  const std::string head =
      R"({"generation":"g","token":"t","expectedArtifactSha256":"s","oldPid":1,)"
      R"("oldStartTicks":2,"gatewayPort":3,"oldGatewayPort":4,"activeStreams":5,)"
      R"("createdAtMs":6,"expiresAtMs":7)";

  // Some gaps are accepted: a missing failure count reads as 0 and missing replacement fields stay
  // empty. The unknown futureKey is skipped, so a record with additional keys can still be read.
  auto lenient = parse_handover_record(head + R"(,"state":"claimed","futureKey":[1]})");
  ASSERT_TRUE(lenient) << lenient.error().to_string();
  EXPECT_EQ(lenient->systemd_barrier_failures, 0u);
  EXPECT_EQ(lenient->replacement_pid, std::nullopt);
  EXPECT_EQ(lenient->replacement_start_ticks, std::nullopt);
  EXPECT_EQ(lenient->state, HandoverState::Claimed);

  struct Case {
    std::string text;
    // Only the beginning of the message is compared, so anything the parser adds after it does not
    // matter here.
    std::string starts_with;
  };
  // A second state is refused even though it repeats the same value. With nothing but state
  // present, the message names generation, the first key in the written order.
  const Case cases[] = {
      {head + "}", "parse handover record: missing field `state`"},
      {head + R"(,"state":"claimed","state":"claimed"})",
       "parse handover record: duplicate field `state`"},
      {head + R"(,"state":"gone"})",
       "parse handover record: unknown variant `gone`, expected one of `prepared`, `claimed`, "
       "`replacement_ready`, `drain_authorized`, `draining`, `committing`, `complete`, "
       "`abort_requested`, `old_resumed`, `abort_finalized`, `aborted`"},
      {R"({"state":"claimed"})", "parse handover record: missing field `generation`"},
      {"not json", "parse handover record: expected ident"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_handover_record(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), HandoverError::Kind::RecordEncoding);
    // A search backwards from position 0 can match only at the very start, so 0 means the text has
    // this prefix and a miss gives npos.
    EXPECT_EQ(parsed.error().to_string().rfind(c.starts_with, 0), 0u) << parsed.error().to_string();
  }
}

TEST(HandoverErrorText, KindsRenderTheirTexts) {
  EXPECT_EQ(HandoverError::operator_aborted().to_string(),
            "worker handover was aborted by the operator");
  // The error number is rendered twice, as the system's message and as the number itself; EACCES
  // is 13 on Linux.
  EXPECT_EQ(handover_io_error("open handover state lock", EACCES).to_string(),
            "open handover state lock: Permission denied (os error 13)");
  // The arguments do not appear in the order they are passed. The generation comes first in the
  // call, but follows the duration and the awaited event in the text.
  EXPECT_EQ(HandoverError::timeout("abc", std::chrono::seconds(300),
                                   "controller authorization to drain the old gateway", "claimed",
                                   "keep both gateways active")
                .to_string(),
            "timed out after 300s waiting for controller authorization to drain the old gateway "
            "in handover generation abc (last state: claimed); keep both gateways active");
  EXPECT_EQ(box_handover_error(HandoverError::storage("x")), "x");

  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The unit is the largest one that leaves a whole part of at least 1, and needless zeros are
  // dropped: 1500 ms becomes 1.5s, while 250 ms stays in ms. One nanosecond over a second keeps
  // all nine decimals, and zero falls through to ns.
  EXPECT_EQ(short_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(short_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(short_duration(microseconds(20)), "20µs");
  EXPECT_EQ(short_duration(nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(short_duration(nanoseconds(0)), "0ns");
}

TEST(HandoverTransitions, FollowTheStateMachine) {
  using S = HandoverState;
  struct Case {
    S from;
    S to;
    bool allowed;
  };
  // DrainAuthorized and Draining may be entered again from themselves. An abort can still be
  // requested in ReplacementReady, but no longer in Committing or Complete. The way back is fixed:
  // AbortRequested, OldResumed, AbortFinalized, Aborted, and OldResumed cannot skip a step.
  const Case cases[] = {
      {S::Prepared, S::Claimed, true},
      {S::Prepared, S::Complete, false},
      {S::Claimed, S::Complete, true},
      {S::ReplacementReady, S::AbortRequested, true},
      {S::DrainAuthorized, S::DrainAuthorized, true},
      {S::Draining, S::Draining, true},
      {S::Committing, S::AbortRequested, false},
      {S::Complete, S::AbortRequested, false},
      {S::AbortRequested, S::OldResumed, true},
      {S::OldResumed, S::Aborted, false},
      {S::OldResumed, S::AbortFinalized, true},
      {S::AbortFinalized, S::Aborted, true},
      {S::Aborted, S::Prepared, false},
  };
  for (const auto& c : cases) {
    HandoverRecord r;
    r.state = c.from;
    auto moved = transition_handover_state(r, c.to);
    EXPECT_EQ(moved.has_value(), c.allowed) << to_string(c.from) << " -> " << to_string(c.to);
    // A refused change must leave the record in the state it had, so a caller can go on using the
    // record after the error.
    EXPECT_EQ(r.state, c.allowed ? c.to : c.from);
    if (!c.allowed) {
      EXPECT_EQ(moved.error().to_string(), "handover state " + std::string(to_string(c.from)) +
                                               " cannot transition to " +
                                               std::string(to_string(c.to)));
    }
  }
}

// One file layout and the verdict expected for it. A null text marks the layout that must be
// accepted, and its kind is then not looked at.
struct PrivacyCase {
  const char* name;
  // This is a plain function pointer, so a lambda in the table may not capture anything and has to
  // work from its two paths.
  void (*setup)(const fs::path& dir, const fs::path& file);
  HandoverError::Kind kind;
  const char* text;  // prefix
};

class HandoverRecordPrivacy : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(HandoverRecordPrivacy, OnlyPrivateSingleLinkedOwnFilesPass) {
  TempDir dir;
  const auto file = dir / "worker-handover.json";
  GetParam().setup(dir.path(), file);
  // The setup has already run at this point, so the check meets the finished layout. Each
  // parameter gets a new directory, and links or modes from one case cannot reach the next.
  auto checked = open_handover_record(file);
  if (GetParam().text == nullptr) {
    EXPECT_TRUE(checked) << checked.error().to_string();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), GetParam().kind);
  EXPECT_EQ(checked.error().to_string().rfind(GetParam().text, 0), 0u)
      << checked.error().to_string();
}

constexpr const char* kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the "
    "effective user";

void private_file(const fs::path&, const fs::path& file) {
  write_text(file, "{}");
  // chmod sets the mode directly, so the umask under which the tests run has no influence on it.
  EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HandoverRecordPrivacy,
    ::testing::Values(PrivacyCase{"Private", private_file, HandoverError::Kind::Storage, nullptr},
                      PrivacyCase{"WorldReadable",
                                  [](const fs::path& d, const fs::path& f) {
                                    private_file(d, f);
                                    EXPECT_EQ(::chmod(f.c_str(), 0644), 0);
                                  },
                                  HandoverError::Kind::Storage, kNotPrivate},
                      PrivacyCase{"SecondHardLink",
                                  [](const fs::path& d, const fs::path& f) {
                                    // The bad layouts start from a file that would pass and then
                                    // change one property, so the refusal can be traced to that
                                    // property.
                                    private_file(d, f);
                                    // The second name raises the link count to 2 while owner and
                                    // mode stay correct.
                                    EXPECT_EQ(::link(f.c_str(), (d / "copy").c_str()), 0);
                                  },
                                  HandoverError::Kind::Storage, kNotPrivate},
                      PrivacyCase{"ForeignOwner",
                                  [](const fs::path& d, const fs::path& f) {
                                    private_file(d, f);
                                    // Giving a file to another user needs root or the matching
                                    // capability on Linux, so this case depends on the tests
                                    // running with that right.
                                    EXPECT_EQ(::chown(f.c_str(), 12345, 12345), 0);
                                  },
                                  HandoverError::Kind::Storage, kNotPrivate},
                      PrivacyCase{"Directory",
                                  [](const fs::path&, const fs::path& f) {
                                    fs::create_directory(f);
                                    // Mode 0700 grants nothing to group or others, so the
                                    // permission bits give no reason for the refusal.
                                    fs::permissions(f, fs::perms::owner_all);
                                  },
                                  HandoverError::Kind::Storage, kNotPrivate},
                      PrivacyCase{"SymbolicLinkToPrivateFile",
                                  [](const fs::path& d, const fs::path& f) {
                                    private_file(d, d / "real");
                                    // The target would pass by itself, so it is the link that is
                                    // refused. The message is the one for ELOOP and comes from
                                    // opening the path, which is why the kind is RecordIo and not
                                    // Storage.
                                    fs::create_symlink(d / "real", f);
                                  },
                                  HandoverError::Kind::RecordIo,
                                  "open handover record: Too many levels"},
                      PrivacyCase{"Missing", [](const fs::path&, const fs::path&) {},
                                  HandoverError::Kind::RecordIo,
                                  "open handover record: No such file or directory (os error 2)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandoverRecordWrite, ReplacesWholeWithPrivateModeAndClearsAnAbandonedTemporary) {
  TempDir dir;
  const auto path = dir / "worker-handover.json";
  const auto temp = dir / ".worker-handover.json.tmp-0123456789abcdef";
  // The previous content is not a valid record and its mode is too open. Neither may stop the
  // write or carry over, so the 0600 checked below has to come from the write itself.
  write_text(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // A temporary left by a write that was killed half-way is removed by the next write.
  write_text(temp, std::string(4096, 'x'));

  const HandoverRecord record = sample_record();
  ASSERT_TRUE(write_handover_record(path, record));
  EXPECT_EQ(read_text(path), *encode_handover_record(record));
  EXPECT_EQ(mode_of(path), 0600u);
  // The suffix of this file was made up by the test, so the write must find leftovers by the fixed
  // part of the name and not just by a suffix of its own.
  EXPECT_FALSE(fs::exists(temp));
  auto back = read_handover_record(path);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, record);
}

TEST(HandoverRecordWrite, FailureLeavesThePreviousRecord) {
  TempDir dir;
  const auto path = dir / "worker-handover.json";
  ASSERT_TRUE(write_handover_record(path, sample_record()));
  const std::string before = read_text(path);

  HandoverRecord changed = sample_record();
  changed.state = HandoverState::Claimed;
  // Filled inside the block and examined after it, so the limit of 16 bytes is gone before the
  // checks run. The optional is needed because there is no result to hold before the write.
  std::optional<HandoverResult<void>> written;
  {
    // The disk is full, as far as this process can tell.
    testing::ScopedFileSizeLimit limit(16);
    written = write_handover_record(path, changed);
  }
  ASSERT_FALSE(*written);
  // Error 27 is EFBIG, which a write returns when it would pass the file size limit. It can be
  // returned only if SIGXFSZ does not take its default action, which ends the process.
  EXPECT_EQ(written->error().to_string(), "persist handover record: File too large (os error 27)");
  EXPECT_EQ(read_text(path), before);
  // One entry means that just the old record is left: the failed write has removed its temporary
  // file as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // A bare file name has an empty parent path, so there is no directory to write in and the call
  // fails before it touches a file.
  auto no_parent = write_handover_record("worker-handover.json", changed);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(), "handover record has no parent");
}

// Fixture for updates of a stored record. The two file names must match those the store uses,
// because several of the tested functions receive only the directory and find the record in it
// themselves.
class HandoverStore : public ::testing::Test {
 protected:
  fs::path record_path() const { return dir_ / "worker-handover.json"; }
  fs::path claim_path() const { return dir_ / "worker-handover.claim"; }

  void store(const HandoverRecord& record) {
    // A failed ASSERT returns from this helper only. The calling test carries on and will then
    // fail on what it reads.
    ASSERT_TRUE(write_handover_record(record_path(), record));
  }
  HandoverRecord stored() {
    auto record = read_handover_record(record_path());
    EXPECT_TRUE(record) << record.error().to_string();
    // A record that cannot be read has already been reported, and the default record lets the
    // caller's comparisons go on without touching a missing value. ASSERT is not possible here,
    // since it needs a function that returns void.
    return record.value_or(HandoverRecord{});
  }
  // The old side proves that the record is its own by generation and token together.
  OldGenerationHandover old_context(const HandoverRecord& record) const {
    return {record_path(), record.generation, record.token};
  }
  // Builds directly what the replacement would otherwise read from its environment, so these tests
  // do not depend on any variables.
  HandoverEnv env_of(const HandoverRecord& record) const {
    return {record.generation, record.token, record.gateway_port, record.old_pid};
  }

  // A new fixture object is made for every test, so each one starts with its own directory and
  // without a record.
  TempDir dir_;
};

TEST_F(HandoverStore, OldGenerationIsStoppedByAnOperatorAbort) {
  HandoverRecord record = sample_record();
  record.state = HandoverState::AbortRequested;
  store(record);
  const std::string before = read_text(record_path());

  // The pending abort is reported with a kind of its own, so the old side can tell it from an
  // ordinary failure. The record stays byte for byte the same, and the stream count of 2 is not
  // stored either.
  auto draining = update_handover_as_old(old_context(record), HandoverState::Draining, 2);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error().kind(), HandoverError::Kind::OperatorAborted);
  EXPECT_EQ(read_text(record_path()), before);

  // Resuming is the step that does lead on from AbortRequested, and here the stream count is
  // stored together with the new state.
  auto resumed = update_handover_as_old(old_context(record), HandoverState::OldResumed, 2);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(stored().state, HandoverState::OldResumed);
  EXPECT_EQ(stored().active_streams, 2u);
}

TEST_F(HandoverStore, OldGenerationFinalizingTheAbortScrubsTheRecord) {
  HandoverRecord record = sample_record();
  record.state = HandoverState::OldResumed;
  store(record);
  write_text(claim_path(), "1\n");

  ASSERT_TRUE(update_handover_as_old(old_context(record), HandoverState::AbortFinalized, 0));
  // Finalizing empties the token, sets the expiry to 0 and removes the claim file. The record
  // itself stays, so the outcome can still be read.
  EXPECT_EQ(stored().token, "");
  EXPECT_EQ(stored().expires_at_ms, 0u);
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(HandoverStore, ChangesOfAnotherGenerationAreRefused) {
  HandoverRecord record = sample_record();
  record.state = HandoverState::Draining;
  store(record);
  const std::string before = read_text(record_path());

  auto ctx = old_context(record);
  // Here the generation is right and only the token differs.
  ctx.token = std::string(64, 'e');
  auto as_old = update_handover_as_old(ctx, HandoverState::Draining, 1);
  ASSERT_FALSE(as_old);
  EXPECT_EQ(as_old.error().to_string(), "handover record no longer belongs to the old generation");

  auto env = env_of(record);
  // Now the token is right and only the generation differs. Together the two attempts show that
  // one matching value is not enough for either side.
  env.generation = "ffffffffffffffffffffffffffffffff";
  auto as_replacement = update_handover_as_replacement(env, HandoverState::Complete, dir_.path());
  ASSERT_FALSE(as_replacement);
  EXPECT_EQ(as_replacement.error().to_string(),
            "handover record no longer belongs to this replacement");
  EXPECT_EQ(read_text(record_path()), before);
}

TEST_F(HandoverStore, ReplacementCompletionScrubsAndLocksOutLaterChanges) {
  HandoverRecord record = sample_record();
  record.state = HandoverState::DrainAuthorized;
  store(record);
  write_text(claim_path(), "1\n");

  // The replacement completes straight from DrainAuthorized. The same update scrubs the secrets
  // and removes the claim, so no second call is needed for that.
  auto done = update_handover_as_replacement(env_of(record), HandoverState::Complete, dir_.path());
  ASSERT_TRUE(done) << done.error().to_string();
  const HandoverRecord after = stored();
  EXPECT_EQ(after.state, HandoverState::Complete);
  EXPECT_EQ(after.token, "");
  EXPECT_EQ(after.expires_at_ms, 0u);
  // The replacement is recorded as the process that makes the call, with pid and start ticks,
  // which is the test itself.
  EXPECT_EQ(after.replacement_pid, kStoreOwnPid);
  EXPECT_EQ(after.replacement_start_ticks, own_ticks());
  EXPECT_EQ(after.generation, record.generation);
  EXPECT_FALSE(fs::exists(claim_path()));

  // The same environment is refused the second time: its token can no longer match, since
  // completion emptied the one in the record. The message is therefore the one for a foreign
  // record and not the one for a bad state change.
  auto later = update_handover_as_replacement(env_of(record), HandoverState::Complete, dir_.path());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "handover record no longer belongs to this replacement");
}

TEST_F(HandoverStore, NonPrivateLockFileOrRecordStopsEveryChange) {
  HandoverRecord record = sample_record();
  record.state = HandoverState::Claimed;
  store(record);
  const std::string before = read_text(record_path());

  // The lock file is made first and too open, while the record is still private, so this refusal
  // is due to the lock alone.
  write_text(dir_ / "worker-handover.state.lock", "");
  ASSERT_EQ(::chmod((dir_ / "worker-handover.state.lock").c_str(), 0644), 0);
  auto refused =
      update_handover_as_replacement(env_of(record), HandoverState::ReplacementReady, dir_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HandoverError::Kind::Storage);

  // The roles are swapped: the lock file becomes private and the record too open. Each check is
  // thus shown to stop the change without help from the other.
  ASSERT_EQ(::chmod((dir_ / "worker-handover.state.lock").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(record_path().c_str(), 0644), 0);
  refused =
      update_handover_as_replacement(env_of(record), HandoverState::ReplacementReady, dir_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HandoverError::Kind::Storage);
  EXPECT_EQ(read_text(record_path()), before);
}

TEST_F(HandoverStore, LockFileIsCreatedPrivate) {
  ::umask(0);
  // With a umask of 0 nothing is taken away from the requested mode, so 0600 must be what the
  // function asks for. The umask is set back before the checks because a failed ASSERT leaves the
  // test at once.
  auto lock = lock_handover_state(dir_.path());
  ::umask(022);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(mode_of(dir_ / "worker-handover.state.lock"), 0600u);
}

TEST_F(HandoverStore, AdvancingWithoutHandoverEnvironmentIsRefused) {
  ::unsetenv("VLMR_HANDOVER_GENERATION");
  // A missing generation is enough to make read_handover_env return nothing, and without that
  // result the caller has no identity to act under.
  auto advanced = advance_handover_as_replacement(HandoverState::ReplacementReady, dir_.path());
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().to_string(), "this worker is not a handover replacement");
}

TEST_F(HandoverStore, SummaryAndActivityReadWithoutTheLock) {
  // A directory without a record is a normal case for both readers: no summary, not active and no
  // error to handle.
  EXPECT_EQ(load_handover_record(dir_.path()), std::nullopt);
  EXPECT_FALSE(handover_is_active(dir_.path()));

  HandoverRecord record = sample_record();
  record.state = HandoverState::Draining;
  // The pid 77 is only copied through to the summary. Nothing here needs a process with that
  // number to exist.
  record.replacement_pid = 77;
  record.active_streams = 4;
  record.systemd_barrier_failures = 2;
  store(record);
  auto summary = load_handover_record(dir_.path());
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (HandoverSummary{record.generation, HandoverState::Draining, kStoreOwnPid, 77,
                                       8300, 8302, 4, 2, record.created_at_ms}));
  // The exact text also pins what is left out: token, artifact hash, start ticks and expiry do not
  // reach the summary.
  EXPECT_EQ(json::to_json(*summary).dump(),
            R"({"generation":")" + record.generation + R"(","state":"draining","oldPid":)" +
                std::to_string(kStoreOwnPid) +
                R"(,"replacementPid":77,"oldGatewayPort":8300,"gatewayPort":8302,)"
                R"("activeStreams":4,"systemdBarrierFailures":2,"createdAtMs":)" +
                std::to_string(record.created_at_ms) + "}");
  EXPECT_TRUE(handover_is_active(dir_.path()));

  // A record that cannot be parsed is treated like a missing one, so the readers do not pass a
  // parse error on to their callers.
  write_text(record_path(), "garbage");
  EXPECT_EQ(load_handover_record(dir_.path()), std::nullopt);
  EXPECT_FALSE(handover_is_active(dir_.path()));
}

TEST(HandoverIdentity, ProcessIsKnownByPidAndStartTicks) {
  ASSERT_TRUE(read_process_identity());
  EXPECT_EQ(*read_process_identity(), own_ticks());
  EXPECT_TRUE(process_is_same(kStoreOwnPid, own_ticks()));
  EXPECT_FALSE(process_is_same(kStoreOwnPid, own_ticks() + 1)) << "a reused pid is another process";
  // Zero is compared like any other value; it does not stand for unknown ticks that would match
  // every process.
  EXPECT_FALSE(process_is_same(kStoreOwnPid, 0));
  // The ticks belong to a running process, but the pid does not, so the pair as a whole must fail.
  EXPECT_FALSE(process_is_same(dead_pid(), own_ticks()));
}

TEST(HandoverIdentity, RecordLiveness) {
  // The time is read once and passed into each check, so the rows with expiry times close to now
  // do not depend on how long the loop takes.
  const std::uint64_t now = unix_now_ms();
  const std::uint32_t gone = dead_pid();
  struct Case {
    const char* name;
    HandoverState state;
    bool expired;
    bool old_alive;
    std::optional<std::uint32_t> replacement_pid;
    std::optional<std::uint64_t> replacement_ticks;
    bool live;
  };
  // Expiry ends a prepared hand-over even while the old process runs, but not one that is
  // draining. Complete and aborted records are not live whatever their processes do. Once the old
  // process is gone, a running replacement keeps the record live, but only if its start ticks are
  // known, since a pid alone could belong to another process.
  const Case cases[] = {
      {"fresh prepared", HandoverState::Prepared, false, true, {}, {}, true},
      {"expired prepared, old still runs", HandoverState::Prepared, true, true, {}, {}, false},
      {"draining at any age", HandoverState::Draining, true, true, {}, {}, true},
      {"complete", HandoverState::Complete, false, true, {}, {}, false},
      {"aborted", HandoverState::Aborted, false, true, {}, {}, false},
      {"old gone, replacement runs", HandoverState::Claimed, false, false, kStoreOwnPid,
       own_ticks(), true},
      {"old gone, replacement without ticks",
       HandoverState::Claimed,
       false,
       false,
       kStoreOwnPid,
       {},
       false},
      {"both gone", HandoverState::Draining, false, false, gone, own_ticks(), false},
  };
  for (const auto& c : cases) {
    HandoverRecord r = sample_record();
    r.state = c.state;
    // An expired row ended 1 ms ago, and a fresh one has another second to go.
    r.expires_at_ms = c.expired ? now - 1 : now + 1000;
    // 700,000 ms is more than the 600,000 ms that prepare_handover_record grants, so the creation
    // time of an expired row agrees with its expiry.
    r.created_at_ms = c.expired ? now - 700'000 : now;
    // Only the pid is replaced and the old start ticks stay, which is enough because no running
    // process has that pid.
    if (!c.old_alive) r.old_pid = gone;
    r.replacement_pid = c.replacement_pid;
    r.replacement_start_ticks = c.replacement_ticks;
    EXPECT_EQ(record_process_alive(r, now), c.live) << c.name;
  }
}

TEST(HandoverSecrets, TokensAreFreshLowerHex) {
  auto a = new_handover_token(16);
  auto b = new_handover_token(16);
  ASSERT_TRUE(a && b);
  // The argument counts bytes and each byte becomes two hex digits, so 16 gives 32 characters and
  // 32 gives 64.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(new_handover_token(32)->size(), 64u);
}

// Fixture for preparing and removing records. Environment variables and flags outlive a test
// within the process, so the ports are cleared before and after it and the flags after it.
class HandoverPrepare : public ::testing::Test {
 protected:
  // With both port variables unset the default pair 8300 and 8302 applies, whatever the
  // environment of the test run contains.
  void SetUp() override {
    ::unsetenv("VLMR_DATA_PORT");
    ::unsetenv("VLMR_HANDOVER_DATA_PORT");
  }
  void TearDown() override {
    ::unsetenv("VLMR_DATA_PORT");
    ::unsetenv("VLMR_HANDOVER_DATA_PORT");
    // Reset even if the test stopped half-way, since a flag left on would change how later tests
    // in this process behave.
    set_gateway_yield_requested(false);
    set_handover_active(false);
  }
  fs::path lock_path() const { return dir_ / "node.lock"; }
  // The directory is only named here. Tests that put a file in it must create it first, while
  // preparation creates it when it is missing.
  fs::path runtime() const { return dir_ / "run" / "gpu-velmora"; }

  TempDir dir_;
};

TEST_F(HandoverPrepare, RequiresTheNodeLock) {
  auto prepared = prepare_handover_record(std::string(64, 'a'), 8300, runtime(), lock_path());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().to_string(),
            "self-update handover must be prepared by the kernel lock owner");
  // A refused preparation must not leave the flag set, or the process would act as if a hand-over
  // were running.
  EXPECT_FALSE(handover_active());

  // The file names us but nobody holds the lock.
  write_text(lock_path(), std::to_string(::getpid()) + "\n");
  // The pid in the file is only text and proves nothing; ownership needs the lock to be really
  // held.
  EXPECT_FALSE(core::owns_node_lock(lock_path()));
}

TEST_F(HandoverPrepare, WritesAFreshPreparedRecordAndMarksTheHandoverActive) {
  // The lock object has to live until the end of the test, because preparation is refused to a
  // process that does not own the lock.
  auto node_lock = core::open_node_lock(lock_path());
  ASSERT_TRUE(node_lock);
  ASSERT_TRUE(core::owns_node_lock(lock_path()));

  auto prepared = prepare_handover_record(std::string(64, 'a'), 8300, runtime(), lock_path());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_TRUE(handover_active());
  EXPECT_EQ(prepared->record_path, runtime() / "worker-handover.json");
  EXPECT_EQ(prepared->claim_path, runtime() / "worker-handover.claim");
  EXPECT_EQ(mode_of(prepared->record_path), 0600u);

  // Read back from disk and compared with the returned copy, so the caller's record and the stored
  // one cannot differ.
  const HandoverRecord r = *read_handover_record(prepared->record_path);
  EXPECT_EQ(r, prepared->record);
  EXPECT_EQ(r.state, HandoverState::Prepared);
  EXPECT_EQ(r.generation.size(), 32u);
  EXPECT_EQ(r.token.size(), 64u);
  EXPECT_EQ(r.expected_artifact_sha256, std::string(64, 'a'));
  EXPECT_EQ(r.old_pid, kStoreOwnPid);
  EXPECT_EQ(r.old_start_ticks, own_ticks());
  EXPECT_EQ(r.replacement_pid, std::nullopt);
  EXPECT_EQ(r.old_gateway_port, 8300);
  EXPECT_EQ(r.gateway_port, 8302) << "the generations alternate between the two ports";
  // A prepared record lives for 600,000 ms, which is ten minutes.
  EXPECT_EQ(r.expires_at_ms, r.created_at_ms + 600'000);

  // The first record has not expired and its old process, the test itself, is still running, so a
  // second preparation must not overwrite it. The message names the generation and state that
  // stand in the way.
  auto again = prepare_handover_record(std::string(64, 'a'), 8300, runtime(), lock_path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "worker handover generation " + r.generation + " is still prepared");
}

TEST_F(HandoverPrepare, ReplacesAStaleRecordAndItsClaim) {
  auto node_lock = core::open_node_lock(lock_path());
  ASSERT_TRUE(node_lock);
  fs::create_directories(runtime());
  HandoverRecord stale = sample_record();
  // Moving creation back by 700 seconds and adding a life of 600 puts the expiry 100 seconds
  // before the sample's own creation time. The record is therefore stale although its old process
  // still runs.
  stale.created_at_ms -= 700'000;
  stale.expires_at_ms = stale.created_at_ms + 600'000;
  ASSERT_TRUE(write_handover_record(runtime() / "worker-handover.json", stale));
  write_text(runtime() / "worker-handover.claim", "1\n");

  auto prepared = prepare_handover_record(std::string(64, 'a'), 8302, runtime(), lock_path());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_NE(prepared->record.generation, stale.generation);
  // This is the alternation in the other direction: the old gateway holds 8302, so the new one
  // gets 8300.
  EXPECT_EQ(prepared->record.gateway_port, 8300);
  // The claim belonged to the stale generation and must go with it, or it would seem to be a claim
  // on the new record.
  EXPECT_FALSE(fs::exists(runtime() / "worker-handover.claim"));
}

TEST_F(HandoverPrepare, PortsMustDiffer) {
  auto node_lock = core::open_node_lock(lock_path());
  ASSERT_TRUE(node_lock);
  ::setenv("VLMR_DATA_PORT", "9000", 1);
  ::setenv("VLMR_HANDOVER_DATA_PORT", "9000", 1);
  // Both generations serve side by side during a hand-over, so they cannot share port 9000.
  auto prepared = prepare_handover_record(std::string(64, 'a'), 9000, runtime(), lock_path());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().to_string(),
            "VLMR_HANDOVER_DATA_PORT must differ from VLMR_DATA_PORT");

  ::setenv("VLMR_HANDOVER_DATA_PORT", "0", 1);
  // Port 0 is not taken as a setting, so the default 8302 is used, which differs from 9000. That
  // this call succeeds also shows that the refusal before it left no live record behind.
  prepared = prepare_handover_record(std::string(64, 'a'), 9000, runtime(), lock_path());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->record.gateway_port, 8302);
}

TEST_F(HandoverPrepare, RemovingTheAbortedRecordReleasesTheGatewayWaiters) {
  auto node_lock = core::open_node_lock(lock_path());
  ASSERT_TRUE(node_lock);
  auto prepared = prepare_handover_record(std::string(64, 'a'), 8300, runtime(), lock_path());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  write_text(prepared->claim_path, "1\n");
  // The request counts only because preparation has marked the hand-over active; without that it
  // would be ignored.
  request_gateway_yield();
  EXPECT_TRUE(gateway_yield_requested());

  util::Runtime rt(2, 2);
  rt.block_on([&]() -> util::Task<void> {
    auto waiter = util::spawn(wait_gateway_yield(), "waiter");
    // The pause gives the waiter time to start, so the next check shows that it is really held
    // back and not merely late.
    co_await util::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(waiter.is_finished());
    // Removal works on files and blocks, so it runs on a blocking thread and leaves the coroutine
    // threads free for the waiter.
    co_await util::spawn_blocking([&] {
      remove_aborted_handover_record(
          {prepared->record_path, prepared->record.generation, prepared->record.token});
    });
    // The time limit turns a missed wake-up into a failed check after two seconds instead of a
    // test that hangs. The handle is passed as a parameter, so the joining coroutine keeps its own
    // copy.
    EXPECT_TRUE(co_await util::with_timeout(
        std::chrono::seconds(2),
        [](util::TaskHandle<void> w) -> util::Task<void> { (void)co_await w.join(); }(waiter)));
  }());
  EXPECT_FALSE(handover_active());
  EXPECT_FALSE(gateway_yield_requested());
  EXPECT_FALSE(fs::exists(prepared->record_path));
  EXPECT_FALSE(fs::exists(prepared->claim_path));
}

TEST_F(HandoverPrepare, RemovalKeepsAnotherGenerationsRecordButStillClearsTheFlags) {
  fs::create_directories(runtime());
  HandoverRecord other = sample_record();
  ASSERT_TRUE(write_handover_record(runtime() / "worker-handover.json", other));
  // The order matters: a yield request is dropped unless the hand-over is already active.
  set_handover_active(true);
  request_gateway_yield();

  // The generation matches and only the token differs, so the file is not the caller's to delete.
  // The flags describe this process and not the file, and they are cleared anyway so that the
  // gateway is not left waiting.
  remove_aborted_handover_record(
      {runtime() / "worker-handover.json", other.generation, std::string(64, 'f')});
  EXPECT_TRUE(fs::exists(runtime() / "worker-handover.json"));
  EXPECT_FALSE(handover_active());
  EXPECT_FALSE(gateway_yield_requested());
}

TEST(HandoverFlags, GatewayYieldOnlyDuringAHandover) {
  set_handover_active(false);
  // Outside a hand-over the request is dropped, not kept for later.
  request_gateway_yield();
  EXPECT_FALSE(gateway_yield_requested());

  // Taken before the flags change, so that a higher version afterwards proves that listeners were
  // notified.
  const auto seen = handover_notification().version();
  set_handover_active(true);
  request_gateway_yield();
  EXPECT_TRUE(gateway_yield_requested());
  EXPECT_GT(handover_notification().version(), seen);
  // This test has no fixture to clean up for it, and the wait below also needs both flags off.
  set_gateway_yield_requested(false);
  set_handover_active(false);

  util::Runtime rt(1, 1);
  rt.block_on([]() -> util::Task<void> {
    // The limit of one second makes a wait that does not return show up as a failure.
    EXPECT_TRUE(co_await util::with_timeout(std::chrono::seconds(1), wait_gateway_yield()))
        << "no hand-over: the wait completes at once";
  }());
}

}  // namespace
}  // namespace velmora::update
