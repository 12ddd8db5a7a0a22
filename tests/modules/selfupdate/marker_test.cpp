/*
 * Exercises the update marker, a small JSON file recording which build was installed and when it
 * has started since, through its life from fresh to stable or rolled back. The file tests pin the
 * text, the permissions and what the reader refuses. The crash-loop tests run the start-up check
 * repeatedly under a pretend clock; only the files on disk carry over from one start to the next.
 * The probation tests run the delayed confirmation against whatever marker is there when it wakes.
 * Throughout, updated_at_ms doubles as the stamp that ties a start or a confirmation to one
 * particular update.
 */
#include "modules/selfupdate/marker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/selfupdate/swap.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Base of the pretend clock; tests add offsets in milliseconds to it. The value does not fit in 32
// bits, so the round trips also show that timestamps keep their full width.
constexpr std::uint64_t kMarkerEpochMs = 1'700'000'000'000;

// Leaves boots empty, rolled_back false and the reason unset, which is the marker of an update
// that has not started yet.
UpdateMarker fresh_marker(std::string version, std::uint64_t updated_at_ms) {
  return UpdateMarker{.state = std::string(kMarkerFresh),
                      .version = std::move(version),
                      .updated_at_ms = updated_at_ms};
}

// True when the process may continue and no stamp is handed out. A stamp is only expected while a
// fresh update is still being watched, so this is the verdict for a start with nothing to confirm.
bool goes_on_without_probation(const CrashLoopVerdict& verdict) {
  return verdict.go_on && !verdict.probation_stamp.has_value();
}

TEST(UpdateMarkerFile, WritesPrettyJsonInKeyOrderPrivatelyAndReadsItBack) {
  TempDir dir;
  // Neither state nor nested exists yet, so the writer has to create the parent directories
  // itself.
  const fs::path path = dir / "state/nested/marker.json";
  UpdateMarker marker{.state = "rolled_back",
                      .version = "20240101000000-abc",
                      .updated_at_ms = kMarkerEpochMs,
                      .boots = {kMarkerEpochMs, kMarkerEpochMs + 50'000},
                      .rolled_back = true,
                      .rollback_reason = "2 restarts"};
  ASSERT_TRUE(write_update_marker(path, marker).has_value());

  // Compared as raw text, so key order, two-space indentation and the missing final newline are
  // all part of the format. Reordering the keys would fail here even though the reader would still
  // accept the file.
  EXPECT_EQ(read_text(path), R"({
  "state": "rolled_back",
  "version": "20240101000000-abc",
  "updated_at_ms": 1700000000000,
  "boots": [
    1700000000000,
    1700000050000
  ],
  "rolled_back": true,
  "rollback_reason": "2 restarts"
})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A temporary file left behind by the write would show up as a second entry.
  EXPECT_EQ(testing::sorted_entries(path.parent_path()), std::vector<std::string>{"marker.json"});
  EXPECT_EQ(read_update_marker(path), marker);

  // A marker without reason is written with null, and replacing it leaves nothing beside it.
  const UpdateMarker fresh = fresh_marker("b", 7);
  ASSERT_TRUE(write_update_marker(path, fresh).has_value());
  EXPECT_NE(read_text(path).find(R"("rollback_reason": null)"), std::string::npos);
  EXPECT_EQ(read_update_marker(path), fresh);
  EXPECT_EQ(testing::sorted_entries(path.parent_path()), std::vector<std::string>{"marker.json"});
}

TEST(UpdateMarkerFile, WriteFailuresNameTheirCause) {
  TempDir dir;
  // A bare file name has an empty parent path, which is reported as an error of its own instead of
  // being taken as the working directory.
  EXPECT_EQ(write_update_marker("marker.json", fresh_marker("b", 1)),
            std::unexpected(std::string("update marker has no parent")));

  // A regular file stands where a directory is needed, so the write must fail in the file system.
  // The message has to name that path as well as the system error.
  write_text(dir / "file", "x");
  auto under_file = write_update_marker(dir / "file/marker.json", fresh_marker("b", 1));
  // Asserted rather than expected, because calling error() on a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(under_file.has_value());
  EXPECT_NE(under_file.error().find((dir / "file").string()), std::string::npos)
      << under_file.error();
  EXPECT_NE(under_file.error().find("os error"), std::string::npos) << under_file.error();
}

TEST(UpdateMarkerFile, ReadsWhatItCanAndNothingMalformed) {
  // An empty expected means the reader must refuse the whole text, not return the fields it could
  // parse.
  struct Case {
    std::string name;
    std::string text;
    std::optional<UpdateMarker> expected;
  };
  const UpdateMarker minimal = fresh_marker("b", 5);
  UpdateMarker full = minimal;
  full.boots = {1, 2};
  full.rolled_back = true;
  full.rollback_reason = "why";
  // The first four texts are accepted, the rest refused. A repeated key is refused even when the
  // key is unknown, and numbers are not coerced: "5", -5 and 5.5 all fail for updated_at_ms. The
  // oversized text is well-formed and its extra key would be ignored, so its length is the only
  // reason left to refuse it.
  const std::vector<Case> cases = {
      {"optional keys missing", R"({"state":"fresh","version":"b","updated_at_ms":5})", minimal},
      {"null reason", R"({"state":"fresh","version":"b","updated_at_ms":5,"rollback_reason":null})",
       minimal},
      {"unknown keys ignored",
       R"({"extra":{"a":[1]},"state":"fresh","version":"b","updated_at_ms":5,"later":true})",
       minimal},
      {"every key",
       R"({"state":"fresh","version":"b","updated_at_ms":5,"boots":[1,2],"rolled_back":true,)"
       R"("rollback_reason":"why"})",
       full},
      {"state repeated", R"({"state":"fresh","version":"b","updated_at_ms":5,"state":"stable"})",
       std::nullopt},
      {"boots repeated",
       R"({"state":"fresh","version":"b","updated_at_ms":5,"boots":[],"boots":[1]})", std::nullopt},
      {"unknown key repeated", R"({"state":"fresh","version":"b","updated_at_ms":5,"x":1,"x":2})",
       std::nullopt},
      {"state missing", R"({"version":"b","updated_at_ms":5})", std::nullopt},
      {"version missing", R"({"state":"fresh","updated_at_ms":5})", std::nullopt},
      {"updated_at_ms missing", R"({"state":"fresh","version":"b"})", std::nullopt},
      {"state a number", R"({"state":1,"version":"b","updated_at_ms":5})", std::nullopt},
      {"version null", R"({"state":"fresh","version":null,"updated_at_ms":5})", std::nullopt},
      {"updated_at_ms a string", R"({"state":"fresh","version":"b","updated_at_ms":"5"})",
       std::nullopt},
      {"updated_at_ms negative", R"({"state":"fresh","version":"b","updated_at_ms":-5})",
       std::nullopt},
      {"updated_at_ms a fraction", R"({"state":"fresh","version":"b","updated_at_ms":5.5})",
       std::nullopt},
      {"boots not a list", R"({"state":"fresh","version":"b","updated_at_ms":5,"boots":1})",
       std::nullopt},
      {"boots holding text", R"({"state":"fresh","version":"b","updated_at_ms":5,"boots":["1"]})",
       std::nullopt},
      {"rolled_back a string",
       R"({"state":"fresh","version":"b","updated_at_ms":5,"rolled_back":"true"})", std::nullopt},
      {"reason a number",
       R"({"state":"fresh","version":"b","updated_at_ms":5,"rollback_reason":3})", std::nullopt},
      {"not an object", R"("fresh")", std::nullopt},
      {"truncated", R"({"state":"fresh","version":"b","updated_at_ms":5)", std::nullopt},
      {"trailing garbage", R"({"state":"fresh","version":"b","updated_at_ms":5} x)", std::nullopt},
      {"empty", "", std::nullopt},
      {"too large",
       R"({"state":"fresh","version":"b","updated_at_ms":5,"pad":")" + std::string(100'000, 'x') +
           R"("})",
       std::nullopt},
  };
  TempDir dir;
  const fs::path path = dir / "marker.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    EXPECT_EQ(read_update_marker(path), c.expected);
  }
  // A missing file and a directory in place of the file both read as no marker, so callers need no
  // separate error path.
  EXPECT_EQ(read_update_marker(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(read_update_marker(dir.path()), std::nullopt);
}

// One install directory with the running executable "B", the previous one "A" as its rollback
// copy, and a marker: what the start-up check sees on each start.
class CrashLoopTest : public ::testing::Test {
 protected:
  // The one-letter contents let a test tell by reading the file which executable is installed. It
  // can be called again to put both files back after a rollback.
  void SetUp() override {
    fs::create_directories(exe_.parent_path());
    write_text(exe_, "B");
    write_text(backup_binary_path(exe_), "A");
  }

  // Plays one process start at the given offset from the base time. The check is built anew on
  // each call, so an earlier start can only be known from the marker file.
  CrashLoopVerdict start_at(std::uint64_t offset_ms) {
    CrashLoopCheck check;
    check.marker_path = marker_path_;
    check.now_ms = [offset_ms] { return kMarkerEpochMs + offset_ms; };
    check.exe_path = [this]() -> std::expected<fs::path, std::string> { return exe_; };
    return rollback_crash_looping_update(check);
  }

  // Reads the disk on every call, so a comparison shows what was persisted rather than what a test
  // remembers.
  std::optional<UpdateMarker> marker() const { return read_update_marker(marker_path_); }

  // Must stay the first member: exe_ and marker_path_ are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir_;
  const fs::path exe_ = dir_ / "bin/gpu-velmora-worker";
  const fs::path marker_path_ = dir_ / "state/marker.json";
};

TEST_F(CrashLoopTest, CountsStartsOfAFreshUpdateWithinTheWindow) {
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::uint64_t> starts_ms;        // after the update
    std::optional<std::string> rollback_reason;  // none: every start goes on
  };
  // Three starts within 120 s trigger the rollback, and the edge counts as inside. Starts at 0, 60
  // 000 and 120 000 ms roll back; with the last at 120 001 ms the first has dropped out and fewer
  // than three remain. An empty version is shown as (unknown) in the reason.
  const std::vector<Case> cases = {
      {"three starts in 100 s", "B", {0, 50'000, 100'000}, "3 restarts within 120s of update to B"},
      {"third start on the window's edge",
       "B",
       {0, 60'000, 120'000},
       "3 restarts within 120s of update to B"},
      {"third start just past the window", "B", {0, 60'000, 120'001}, std::nullopt},
      {"starts 130 s apart", "B", {0, 130'000, 260'000}, std::nullopt},
      {"empty version", "", {0, 50'000, 100'000}, "3 restarts within 120s of update to (unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run this once, but a case that rolled back leaves A installed and
    // no rollback copy, so each case needs the files restored.
    SetUp();
    ASSERT_TRUE(write_update_marker(marker_path_, fresh_marker(c.version, kMarkerEpochMs)));
    // Lives for one case only, so the check for no events at all is not disturbed by an earlier
    // rollback.
    log::CaptureLogs logs;

    // Runs every start but the last, indexes 0 and 1 of three. Writing the bound as i + 1 avoids
    // the unsigned wrap that size() - 1 would give for an empty list.
    for (std::size_t i = 0; i + 1 < c.starts_ms.size(); ++i) {
      const CrashLoopVerdict verdict = start_at(c.starts_ms[i]);
      EXPECT_TRUE(verdict.go_on);
      EXPECT_EQ(verdict.probation_stamp, kMarkerEpochMs);
    }
    const CrashLoopVerdict last = start_at(c.starts_ms.back());
    const std::optional<UpdateMarker> after = marker();
    ASSERT_TRUE(after.has_value());
    // Counting starts must not touch this field, since the stamp given to the confirmation is
    // matched against it.
    EXPECT_EQ(after->updated_at_ms, kMarkerEpochMs);

    if (c.rollback_reason) {
      // The old executable is back on disk, but this process still runs the new one, so it must
      // not go on.
      EXPECT_FALSE(last.go_on);
      EXPECT_EQ(last.probation_stamp, std::nullopt);
      EXPECT_EQ(read_text(exe_), "A");
      // The copy is used up by the rollback.
      EXPECT_FALSE(fs::exists(backup_binary_path(exe_)));
      EXPECT_EQ(after->state, kMarkerRolledBack);
      EXPECT_TRUE(after->rolled_back);
      EXPECT_EQ(after->rollback_reason, c.rollback_reason);
      // The start that triggers the rollback is recorded too.
      EXPECT_EQ(after->boots.size(), 3u);
      EXPECT_TRUE(logs.contains("rolled back a crash-looping self-update; restarting"));

      // Once rolled back the marker no longer counts starts.
      const CrashLoopVerdict next = start_at(c.starts_ms.back() + 1'000);
      EXPECT_TRUE(next.go_on);
      EXPECT_EQ(next.probation_stamp, std::nullopt);
      EXPECT_EQ(marker(), after);
    } else {
      EXPECT_TRUE(last.go_on);
      EXPECT_EQ(last.probation_stamp, kMarkerEpochMs);
      EXPECT_EQ(read_text(exe_), "B");
      EXPECT_EQ(read_text(backup_binary_path(exe_)), "A");
      EXPECT_EQ(after->state, kMarkerFresh);
      EXPECT_FALSE(after->rolled_back);
      EXPECT_EQ(after->rollback_reason, std::nullopt);
      EXPECT_EQ(after->boots.back(), kMarkerEpochMs + c.starts_ms.back());
      // Starts outside the window are removed from the list, not merely skipped when counting.
      EXPECT_LT(after->boots.size(), 3u);
      EXPECT_TRUE(logs.events().empty());
    }
  }
}

TEST_F(CrashLoopTest, WithoutARollbackCopyTheNewExecutableKeepsRunning) {
  fs::remove(backup_binary_path(exe_));
  ASSERT_TRUE(write_update_marker(marker_path_, fresh_marker("B", kMarkerEpochMs)));
  log::CaptureLogs logs;
  EXPECT_TRUE(start_at(0).go_on);
  EXPECT_TRUE(start_at(50'000).go_on);
  const CrashLoopVerdict third = start_at(100'000);
  // With nothing to restore, stopping would only start the same executable again, so the verdict
  // is to continue. The marker is still settled as rolled back, which ends the counting and keeps
  // later starts from repeating the finding.
  EXPECT_TRUE(third.go_on);
  EXPECT_EQ(third.probation_stamp, std::nullopt);
  EXPECT_EQ(read_text(exe_), "B");
  auto event = logs.find("crash-loop detected but no .bak to restore");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, log::Level::Error);
  ASSERT_TRUE(marker().has_value());
  EXPECT_EQ(marker()->state, kMarkerRolledBack);
  EXPECT_TRUE(marker()->rolled_back);
}

TEST_F(CrashLoopTest, AnExecutableThatCannotBeLocatedIsNotRolledBack) {
  ASSERT_TRUE(write_update_marker(marker_path_, fresh_marker("B", kMarkerEpochMs)));
  CrashLoopCheck check;
  check.marker_path = marker_path_;
  std::uint64_t now = kMarkerEpochMs;
  // Captures by reference, so advancing now in the loop moves the clock. The starts fall at 0, 10
  // and 20 s, well inside the window, and the third triggers the rollback attempt.
  check.now_ms = [&now] { return now; };
  check.exe_path = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("no /proc");
  };
  log::CaptureLogs logs;
  for (int start = 0; start < 3; ++start, now += 10'000) {
    EXPECT_TRUE(rollback_crash_looping_update(check).go_on);
  }
  EXPECT_EQ(read_text(exe_), "B");
  // The state changes although no file was swapped, so it alone does not prove that the old
  // executable is back.
  EXPECT_EQ(marker()->state, kMarkerRolledBack);
  auto event = logs.find("crash-loop rollback: cannot locate the running executable");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event->field("error"), "no /proc");
}

TEST_F(CrashLoopTest, OnlyAFreshMarkerIsCounted) {
  EXPECT_TRUE(goes_on_without_probation(start_at(0)));
  EXPECT_FALSE(fs::exists(marker_path_));

  for (std::string_view state : {kMarkerStable, kMarkerRolledBack}) {
    SCOPED_TRACE(state);
    UpdateMarker settled = fresh_marker("B", kMarkerEpochMs);
    settled.state = std::string(state);
    ASSERT_TRUE(write_update_marker(marker_path_, settled));
    // Four starts in 30 s would be more than enough to roll back a fresh marker.
    for (std::uint64_t at : {0, 10'000, 20'000, 30'000}) {
      EXPECT_TRUE(goes_on_without_probation(start_at(at)));
    }
    EXPECT_EQ(marker(), settled);
    EXPECT_EQ(read_text(exe_), "B");
  }

  // A malformed marker is none: it is neither counted nor rewritten.
  write_text(marker_path_, R"({"state":"fresh","version":"B"})");
  EXPECT_TRUE(goes_on_without_probation(start_at(0)));
  // Compared as text because the reader returns nothing for this file, whether or not it had been
  // altered.
  EXPECT_EQ(read_text(marker_path_), R"({"state":"fresh","version":"B"})");
}

// The confirmation rereads the marker after its wait and changes it only if it is still fresh and
// carries the stamp it was given.
TEST(UpdateProbation, TurnsOnlyTheSameFreshUpdateStable) {
  struct Case {
    std::string name;
    std::optional<UpdateMarker> on_disk;  // when the task wakes
    std::optional<UpdateMarker> expected;
  };
  UpdateMarker booted = fresh_marker("B", kMarkerEpochMs);
  booted.boots = {kMarkerEpochMs + 1'000, kMarkerEpochMs + 2'000};
  UpdateMarker stable = booted;
  stable.state = std::string(kMarkerStable);
  // Confirming an update also empties its list of starts, while version and timestamp stay.
  stable.boots.clear();
  // Also fresh, but stamped 60 s later, so only the stamp keeps the old confirmation from settling
  // it. The rolled-back marker is the reverse: same stamp, different state.
  const UpdateMarker newer = fresh_marker("C", kMarkerEpochMs + 60'000);
  UpdateMarker rolled_back = booted;
  rolled_back.state = std::string(kMarkerRolledBack);
  rolled_back.rolled_back = true;
  rolled_back.rollback_reason = "handover aborted";
  const std::vector<Case> cases = {
      {"survived", booted, stable},
      {"a newer update installed meanwhile", newer, newer},
      {"rolled back meanwhile", rolled_back, rolled_back},
      {"already stable", stable, stable},
      {"marker gone", std::nullopt, std::nullopt},
  };
  util::Runtime runtime(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "marker.json";
    if (c.on_disk) ASSERT_TRUE(write_update_marker(path, *c.on_disk));
    runtime.block_on(mark_update_stable(kMarkerEpochMs, path, std::chrono::milliseconds(0)));
    EXPECT_EQ(read_update_marker(path), c.expected);
    // A malformed file would also read as no marker, so existence is checked separately to show
    // that none was created.
    EXPECT_EQ(fs::exists(path), c.expected.has_value());
  }
}

TEST(UpdateProbation, WaitsOutTheProbationBeforeLooking) {
  TempDir dir;
  const fs::path path = dir / "marker.json";
  ASSERT_TRUE(write_update_marker(path, fresh_marker("B", kMarkerEpochMs)));
  util::Runtime runtime(1);
  constexpr auto kProbation = std::chrono::milliseconds(100);
  const auto started = std::chrono::steady_clock::now();
  runtime.block_on(mark_update_stable(kMarkerEpochMs, path, kProbation));
  // Only a lower bound is checked, so a slow machine cannot fail the test, and the steady clock is
  // immune to changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kProbation);
  EXPECT_EQ(read_update_marker(path)->state, kMarkerStable);
}

TEST(UpdateRollbackMark, MarksAnExistingMarkerOnly) {
  TempDir dir;
  const fs::path path = dir / "marker.json";
  // Without a marker the call must do nothing; creating one would describe an update that never
  // took place.
  mark_update_rolled_back(path, "handover aborted");
  EXPECT_FALSE(fs::exists(path));

  UpdateMarker marker = fresh_marker("B", kMarkerEpochMs);
  marker.boots = {kMarkerEpochMs};
  ASSERT_TRUE(write_update_marker(path, marker));
  mark_update_rolled_back(path, "handover aborted");
  // Just these three fields change; version, timestamp and recorded starts must survive the call.
  marker.state = std::string(kMarkerRolledBack);
  marker.rolled_back = true;
  marker.rollback_reason = "handover aborted";
  EXPECT_EQ(read_update_marker(path), marker);
}

}  // namespace
}  // namespace velmora::update
