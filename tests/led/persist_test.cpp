/*
 * Checks how LED effects are saved to and restored from a worker-state.json that sits beside a
 * manifest path. The first tests push effects through update_led_state and then inspect the bytes,
 * mode and inode of the file, or load it again. The next ones convert single JSON entries to typed
 * effects and back without touching the disk. The last ones map saved identities onto a fixed GPU
 * inventory and derive GPU indices from it. Tests that use the disk build their own PersistDir, so
 * no state passes between them, and most are tables whose rows are named by SCOPED_TRACE when one
 * fails.
 */
#include "modules/led/persist.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/records.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/state.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::led {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// A state directory with its manifest path; the manifest itself is never read here.
struct PersistDir {
  // Declared first because the two paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir dir;
  // Only this path is handed to the update and load calls; they have to derive the location of the
  // state file from it.
  fs::path manifest = dir / "manifest.json";
  // The name is part of what is tested: the code under test is never given it, so a different name
  // there would make the reads and existence checks below fail.
  fs::path state = dir / "worker-state.json";

  // Lists what the directory holds, so a test can show that an update left nothing but the state
  // file. A set is used because directory iteration has no defined order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      out.insert(entry.path().filename());
    }
    return out;
  }
};

// A failed stat is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test then carries on with a zeroed struct, so later comparisons may fail as well; the
// first failure is the one to read.
struct stat persist_stat(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Stores the strings exactly as given, without trimming or lower-casing, so that a test can pass
// in padded or upper-case text and see whether the code under test normalises it.
LedIdentity persist_identity(std::string bdf, std::string name,
                             std::optional<std::string> uuid = std::nullopt,
                             std::string vendor = "nvidia") {
  return LedIdentity{.pci_bdf = std::move(bdf),
                     .gpu_name = std::move(name),
                     .vendor = std::move(vendor),
                     .gpu_uuid = std::move(uuid)};
}

// Speed, brightness and direction stay at their defaults, and the saved form of such a request has
// no keys for them.
EffectRequest persist_static(Rgb color) {
  return EffectRequest{.effect = "static", .colors = {color}};
}

// The opposite shape to persist_static: no colours but every other setting filled in, so its saved
// form has no "colors" key.
EffectRequest persist_rainbow() {
  return EffectRequest{.effect = "rainbow",
                       .colors = {},
                       .speed = 50,
                       .brightness = 100,
                       .direction = Direction::right};
}

// Unparsable test text is recorded as a failure and replaced by a default value, so the error
// shows up here with the text rather than as a crash on an empty result.
json::Value persist_parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Turns the text of a JSON array into its elements. Text that is valid JSON but not an array gives
// an empty list without a failure of its own, so expected values must be written as arrays.
std::vector<json::Value> persist_entries(std::string_view array_text) {
  auto value = persist_parse(array_text);
  const auto* items = value.if_array();
  // The elements are copied because the pointer refers into the local value, which is gone once
  // the function returns.
  return items != nullptr ? *items : std::vector<json::Value>{};
}

// The text is spliced in as it stands, so it must be a complete JSON array including its brackets.
// The result is compact, unlike the indented layout update_led_state writes.
std::string persist_state_text(std::string_view entries) {
  return std::string(R"({"version": 1, "ledEffects": )") + std::string(entries) + "}";
}

// Pins the exact bytes of a newly created file. Identity strings go in padded and in mixed case
// and come out trimmed and lower-case: " GPU-1111 " becomes "gpu-1111". The second board has a
// UUID of one blank, which counts as no UUID, so its key is left out.
TEST(PersistLedState, FirstUpdateWritesNormalisedEntriesInKeyOrderAndAPrivateFile) {
  PersistDir dir;
  const AppliedEffect applied[] = {
      {persist_identity(" 0000:01:00.0 ", "NVIDIA GeForce RTX 4090", " GPU-1111 ", "NVIDIA"),
       EffectRequest{.effect = "breathing",
                     .colors = {Rgb{0xab, 0xcd, 0xef}, Rgb{0x00, 0x50, 0xff}},
                     .speed = 50,
                     .brightness = 100,
                     .direction = Direction::right}},
      {persist_identity("0000:02:00.0", "RTX 4080", " "), persist_static(Rgb{0xff, 0, 0})},
  };
  // The directory is still empty at this point, so a missing state file must be treated as a state
  // without entries and not as an error.
  const auto updated = update_led_state(dir.manifest, applied);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // Compared as text rather than parsed JSON, so key order, indentation, lower-case colours and
  // the final newline are all fixed. Settings that are not set are omitted, not written as null.
  EXPECT_EQ(read_text(dir.state), R"({
  "version": 1,
  "ledEffects": [
    {
      "gpuUuid": "gpu-1111",
      "pciBdf": "0000:01:00.0",
      "gpuName": "nvidia geforce rtx 4090",
      "vendor": "nvidia",
      "effect": "breathing",
      "colors": [
        "abcdef",
        "0050ff"
      ],
      "speed": 50,
      "brightness": 100,
      "direction": "right"
    },
    {
      "pciBdf": "0000:02:00.0",
      "gpuName": "rtx 4080",
      "vendor": "nvidia",
      "effect": "static",
      "colors": [
        "ff0000"
      ]
    }
  ]
}
)");
  // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions, so the mode must be owner read and write and nothing else.
  EXPECT_EQ(persist_stat(dir.state).st_mode & 07777, 0600u);
  // Shows that no helper file is left over from writing, and that the manifest was not created
  // either.
  EXPECT_EQ(dir.names(), std::set<std::string>{"worker-state.json"});
}

// Applies the same effect three times. The second update finds equal content in a private file and
// must not touch it; the third finds equal content but a wider mode and must replace the file.
TEST(PersistLedState, SameEffectAgainLeavesAPrivateFileAloneAndRepairsAWiderOne) {
  PersistDir dir;
  const AppliedEffect applied[] = {
      {persist_identity("0000:01:00.0", "rtx 4090", "gpu-1"), persist_rainbow()}};
  ASSERT_TRUE(update_led_state(dir.manifest, applied).has_value());
  const std::string text = read_text(dir.state);
  // Taken before the second update, as the reference for both the untouched and the replaced case.
  const struct stat first = persist_stat(dir.state);

  ASSERT_TRUE(update_led_state(dir.manifest, applied).has_value());
  const struct stat unchanged = persist_stat(dir.state);
  // The inode and the modification time cover two different kinds of write: a new file under the
  // same name changes the inode, while rewriting the old file in place keeps the inode but moves
  // the time.
  EXPECT_EQ(unchanged.st_ino, first.st_ino);
  EXPECT_EQ(unchanged.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(unchanged.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // Makes the file readable by group and others. This changes neither its content nor its inode,
  // so the mode is the only reason left for the next update to write.
  ASSERT_EQ(::chmod(dir.state.c_str(), 0644), 0);
  ASSERT_TRUE(update_led_state(dir.manifest, applied).has_value());
  const struct stat repaired = persist_stat(dir.state);
  // A new inode means a fresh file took over the name; narrowing the mode of the old file would
  // have kept the inode and failed here.
  EXPECT_NE(repaired.st_ino, first.st_ino) << "the file was not replaced";
  EXPECT_EQ(repaired.st_mode & 07777, 0600u);
  // The replacement carries the same content, so repairing the mode loses no entry.
  EXPECT_EQ(read_text(dir.state), text);
  EXPECT_EQ(dir.names(), std::set<std::string>{"worker-state.json"});
}

// The forms update_led_state writes for the effects applied in the merge cases.
constexpr std::string_view kPersistRainbowGpu1At01 =
    R"({"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090", "vendor": "nvidia",
        "effect": "rainbow", "speed": 50, "brightness": 100, "direction": "right"})";
// Has no gpuUuid key. Where it replaces an entry that had one, the old UUID must disappear,
// because the entry is replaced as a whole and not merged field by field.
constexpr std::string_view kPersistRainbowNoUuidAt01 =
    R"({"pciBdf": "0000:01:00.0", "gpuName": "rtx 4090", "vendor": "nvidia",
        "effect": "rainbow", "speed": 50, "brightness": 100, "direction": "right"})";

// Covers the rule for "same board". When both sides have a UUID it decides: gpu-1 is found
// although it moved from 02:00.0 to 01:00.0, and gpu-9 in the same slot is a different board. When
// either side lacks one, slot, name and vendor must all agree. A match keeps its position in the
// list; without a match the new entry goes to the end.
TEST(PersistLedState, MergeReplacesTheFirstReadableEntryOfTheSameBoardElseAppends) {
  // Name and UUID are in upper case while the saved entries are in lower case, so both the
  // matching and the written result depend on normalising.
  const AppliedEffect rainbow_gpu1{persist_identity("0000:01:00.0", "RTX 4090", "GPU-1"),
                                   persist_rainbow()};
  const AppliedEffect rainbow_no_uuid{persist_identity("0000:01:00.0", "RTX 4090"),
                                      persist_rainbow()};
  // Applied before rainbow_gpu1 in the last case, where it has to be overwritten within the same
  // update.
  const AppliedEffect static_gpu1{persist_identity("0000:01:00.0", "rtx 4090", "gpu-1"),
                                  persist_static(Rgb{0, 0, 0xff})};
  struct Case {
    std::string_view what;
    std::string_view before;  // the "ledEffects" array
    // Order matters: effects are merged one after the other, so a later one can replace what an
    // earlier one just added.
    std::vector<AppliedEffect> applied;
    // Owns its text because fmt::format returns a temporary string; a string_view here would
    // dangle once the table is built.
    std::string after;
  };
  // In the format strings doubled braces stand for literal JSON braces, and the single {} is where
  // the expected rainbow entry goes. Entries with a locate effect, a speed of 300, a repeated key
  // or an unknown key do not count as matches even with UUID gpu-1, so they stay and the new entry
  // is appended after them.
  const Case cases[] = {
      {"an entry saved without UUID is replaced once the board has one",
       R"([{"pciBdf": "0000:01:00.0", "gpuName": "rtx 4090", "vendor": "nvidia",
            "effect": "static", "colors": ["ff0000"]}])",
       {rainbow_gpu1},
       fmt::format("[{}]", kPersistRainbowGpu1At01)},
      {"a board that moved is found by its UUID and replaced in place",
       R"([{"pciBdf": "0000:05:00.0", "gpuName": "rtx 4080", "vendor": "nvidia", "effect": "off"},
           {"gpuUuid": "gpu-1", "pciBdf": "0000:02:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off"},
           {"pciBdf": "0000:06:00.0", "gpuName": "rtx 4080", "vendor": "nvidia", "effect": "off"}])",
       {rainbow_gpu1},
       fmt::format(
           R"([{{"pciBdf": "0000:05:00.0", "gpuName": "rtx 4080", "vendor": "nvidia", "effect": "off"}},
               {},
               {{"pciBdf": "0000:06:00.0", "gpuName": "rtx 4080", "vendor": "nvidia", "effect": "off"}}])",
           kPersistRainbowGpu1At01)},
      {"another board now in the same slot is appended beside the old one",
       R"([{"gpuUuid": "gpu-9", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off"}])",
       {rainbow_gpu1},
       fmt::format(R"([{{"gpuUuid": "gpu-9", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                         "vendor": "nvidia", "effect": "off"}}, {}])",
                   kPersistRainbowGpu1At01)},
      {"an entry with UUID is replaced by an effect on the same slot, name and vendor without one",
       R"([{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off"}])",
       {rainbow_no_uuid},
       fmt::format("[{}]", kPersistRainbowNoUuidAt01)},
      {"a hand-written entry is compared normalised",
       R"([{"pciBdf": " 0000:01:00.0", "gpuName": "RTX 4090 ", "vendor": "NVIDIA", "effect": "off"}])",
       {rainbow_no_uuid},
       fmt::format("[{}]", kPersistRainbowNoUuidAt01)},
      {"another name in the same slot is another board",
       R"([{"pciBdf": "0000:01:00.0", "gpuName": "rtx 3090", "vendor": "nvidia", "effect": "off"}])",
       {rainbow_no_uuid},
       fmt::format(R"([{{"pciBdf": "0000:01:00.0", "gpuName": "rtx 3090", "vendor": "nvidia",
                         "effect": "off"}}, {}])",
                   kPersistRainbowNoUuidAt01)},
      {"a locate entry is never replaced",
       R"([{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "Locate"}])",
       {rainbow_gpu1},
       fmt::format(R"([{{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                         "vendor": "nvidia", "effect": "Locate"}}, {}])",
                   kPersistRainbowGpu1At01)},
      {"unreadable entries of the same board stay as they are",
       R"([{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "breathing", "speed": 300},
           {"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off", "effect": "static"},
           {"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off", "note": "by hand"}])",
       {rainbow_gpu1},
       fmt::format(R"([{{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                         "vendor": "nvidia", "effect": "breathing", "speed": 300}},
                       {{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                         "vendor": "nvidia", "effect": "off", "effect": "static"}},
                       {{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                         "vendor": "nvidia", "effect": "off", "note": "by hand"}},
                       {}])",
                   kPersistRainbowGpu1At01)},
      {"only the first entry of the board is replaced",
       R"([{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "off"},
           {"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
            "vendor": "nvidia", "effect": "static", "colors": ["00ff00"]}])",
       {rainbow_gpu1},
       fmt::format(R"([{}, {{"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090",
                             "vendor": "nvidia", "effect": "static", "colors": ["00ff00"]}}])",
                   kPersistRainbowGpu1At01)},
      {"of two effects for one board the later stays",
       "[]",
       {static_gpu1, rainbow_gpu1},
       fmt::format("[{}]", kPersistRainbowGpu1At01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PersistDir dir;
    // Seeds a fresh directory for each row, so one row's result cannot become another's input.
    write_text(dir.state, persist_state_text(c.before));
    const auto updated = update_led_state(dir.manifest, c.applied);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // Reads the entries as raw JSON. load_persisted_led_effects would not do here, because it
    // sorts out the unreadable entries whose survival some rows check.
    auto state = load_worker_state(dir.state);
    ASSERT_TRUE(state.has_value()) << state.error();
    // Parsed values are compared, so the layout of the file does not matter, but the order and
    // number of entries do. On a mismatch the file's text is printed.
    EXPECT_EQ(state->led_effects, persist_entries(c.after)) << read_text(dir.state);
  }
}

// An update is all or nothing: one bad effect refuses the whole batch, and the valid one beside it
// is not saved either.
TEST(PersistLedState, RefusedEffectsWriteNothing) {
  const AppliedEffect good{persist_identity("0000:01:00.0", "rtx 4090"), persist_rainbow()};
  struct Case {
    AppliedEffect bad;
    std::string_view error;
  };
  // A field counts as blank if it is empty or holds only whitespace, including the non-breaking
  // space U+00A0, and having a UUID does not make up for a blank vendor. The locate check ignores
  // case.
  const Case cases[] = {
      {{persist_identity("0000:02:00.0", " \t"), persist_rainbow()},
       "LED identity requires a PCI address, GPU name and vendor"},
      {{persist_identity("", "rtx 4090"), persist_rainbow()},
       "LED identity requires a PCI address, GPU name and vendor"},
      {{persist_identity("0000:02:00.0", "rtx 4090", "gpu-2", "\u00a0"), persist_rainbow()},
       "LED identity requires a PCI address, GPU name and vendor"},
      {{persist_identity("0000:02:00.0", "rtx 4090"), EffectRequest{.effect = "locate"}},
       "Locate is transient and cannot be persisted"},
      {{persist_identity("0000:02:00.0", "rtx 4090"), EffectRequest{.effect = "LoCaTe"}},
       "Locate is transient and cannot be persisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Converting the bad effect alone gives the same message that the batch update reports below.
    EXPECT_EQ(persisted_effect_from_request(c.bad.first, c.bad.second).error(), c.error);

    PersistDir fresh;
    // The good effect comes first, so an update that wrote as it went along would leave a trace of
    // it.
    const AppliedEffect both[] = {good, c.bad};
    EXPECT_EQ(update_led_state(fresh.manifest, both).error(), c.error);
    // With no file beforehand, a refused update must not even create an empty one.
    EXPECT_FALSE(fs::exists(fresh.state));

    PersistDir kept;
    // Compact text, so a rewrite of the same content in the indented layout would also be noticed.
    const std::string before = persist_state_text("[]");
    write_text(kept.state, before);
    EXPECT_EQ(update_led_state(kept.manifest, both).error(), c.error);
    EXPECT_EQ(read_text(kept.state), before);
  }
}

// A fault in the file as a whole is an error for both updating and loading, unlike a fault in a
// single entry. Nothing is overwritten, so a file of version 2, for example, survives an update by
// this build.
TEST(PersistLedState, AFileThisBuildCannotReadFailsEveryUpdateAndIsKept) {
  struct Case {
    std::string_view text;
    // Only the beginning is compared; whatever the reader adds after it is left open.
    std::string_view error;  // the start of it
  };
  const Case cases[] = {
      {R"({"version": 2, "ledEffects": []})", "unsupported worker state version 2"},
      {R"({"version": 1, "ledEffects": [], "extra": true})", "unknown field `extra`"},
      {R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {R"({"ledEffects": []})", "missing field `version`"},
      {R"({"version": 1, "ledEffects": {}})", "invalid type: map"},
      {R"({"version": 1,)", "EOF while parsing"},
  };
  const AppliedEffect applied[] = {
      {persist_identity("0000:01:00.0", "rtx 4090", "gpu-1"), persist_rainbow()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PersistDir dir;
    write_text(dir.state, std::string(c.text));
    const auto updated = update_led_state(dir.manifest, applied);
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error(), StartsWith(std::string(c.error)));
    const auto loaded = load_persisted_led_effects(dir.manifest);
    ASSERT_FALSE(loaded.has_value());
    // The whole message is compared this time, so updating and loading must report the fault in
    // the same words.
    EXPECT_EQ(loaded.error(), updated.error());
    EXPECT_EQ(read_text(dir.state), c.text);
    // Also rules out a backup copy or a half-written file next to the original.
    EXPECT_EQ(dir.names(), std::set<std::string>{"worker-state.json"});
  }
}

// One bad entry does not fail the load: good entries go to effects and the others leave a message
// in rejected. Of the five entries here, positions 0 and 4 are restored and 1, 2 and 3 are named.
TEST(PersistLedState, LoadReadsEveryEntryAndNamesTheOnesItCannot) {
  PersistDir dir;
  const std::string text = persist_state_text(R"([
      {"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "rtx 4090", "vendor": "nvidia",
       "effect": "rainbow", "speed": 50, "brightness": 100, "direction": "right"},
      {"pciBdf": "0000:02:00.0", "gpuName": "rtx 4090", "vendor": "nvidia", "effect": "Locate"},
      {"pciBdf": "0000:02:00.0", "gpuName": "rtx 4090", "vendor": "nvidia", "effect": "static",
       "colors": ["#ff0000"]},
      {"pciBdf": "0000:03:00.0", "gpuName": "rtx 4090", "vendor": "nvidia", "effect": "flash",
       "speed": 150},
      {"pciBdf": "0000:04:00.0", "gpuName": "RTX 4080", "vendor": "NVIDIA", "effect": "static",
       "colors": ["00FF00"]}])");
  write_text(dir.state, text);
  const auto loaded = load_persisted_led_effects(dir.manifest);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The last entry was saved as "RTX 4080", "NVIDIA" and "00FF00" and is expected in normalised
  // form, just like an entry update_led_state had written.
  const std::vector<AppliedEffect> effects{
      {persist_identity("0000:01:00.0", "rtx 4090", "gpu-1"), persist_rainbow()},
      {persist_identity("0000:04:00.0", "rtx 4080"), persist_static(Rgb{0, 0xff, 0})},
  };
  EXPECT_EQ(loaded->effects, effects);
  // Positions in the messages count from zero over all entries of the file, so "entry 1" is the
  // second one.
  EXPECT_EQ(loaded->rejected,
            (std::vector<std::string>{
                "LED state entry 1: Locate is transient and cannot be restored",
                "LED state entry 2: invalid color: expected 6 hex digits without '#', got #ff0000",
                "LED state entry 3: LED speed and brightness must be between 0 and 100",
            }));
  // Loading only reads: the rejected entries and the upper-case spelling are still in the file
  // afterwards.
  EXPECT_EQ(read_text(dir.state), text);

  // A directory without a state file loads successfully with nothing in it, and loading does not
  // create the file.
  PersistDir empty;
  const auto none = load_persisted_led_effects(empty.manifest);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->effects.empty());
  EXPECT_TRUE(none->rejected.empty());
  EXPECT_FALSE(fs::exists(empty.state));
}

// Reads an entry, writes it and reads it again. The second reading must equal the first, which
// shows that writing loses nothing the reader understood.
TEST(PersistedEntry, ReadsWellFormedEntriesNormalisedAndWritesThemBackTheSame) {
  struct Case {
    std::string_view entry;
    AppliedEffect read;
  };
  // Identity fields are lower-cased, but the effect name keeps its spelling: "Off" stays "Off". A
  // blank or null UUID means none, null settings equal missing ones, and an empty colour list
  // equals no list. Speed 100 and brightness 0 are the ends of the allowed range and are accepted.
  const Case cases[] = {
      {R"({"gpuUuid": " GPU-1 ", "pciBdf": "0000:3B:00.0", "gpuName": " NVIDIA RTX 4090",
           "vendor": "NVIDIA", "effect": "breathing", "colors": ["ABCDEF", "0050fF"],
           "speed": 100, "brightness": 0, "direction": "left"})",
       {persist_identity("0000:3b:00.0", "nvidia rtx 4090", "gpu-1"),
        EffectRequest{.effect = "breathing",
                      .colors = {Rgb{0xab, 0xcd, 0xef}, Rgb{0, 0x50, 0xff}},
                      .speed = 100,
                      .brightness = 0,
                      .direction = Direction::left}}},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "Off"})",
       {persist_identity("0000:01:00.0", "x", std::nullopt, "y"), EffectRequest{.effect = "Off"}}},
      {R"({"gpuUuid": "  ", "pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y",
           "effect": "off", "colors": []})",
       {persist_identity("0000:01:00.0", "x", std::nullopt, "y"), EffectRequest{.effect = "off"}}},
      {R"({"gpuUuid": null, "pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y",
           "effect": "off", "speed": null, "direction": null})",
       {persist_identity("0000:01:00.0", "x", std::nullopt, "y"), EffectRequest{.effect = "off"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = effect_from_persisted(persist_parse(c.entry));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.read);
    const auto written = persisted_effect_from_request(read->first, read->second);
    ASSERT_TRUE(written.has_value()) << written.error();
    // Compares the effects and not the JSON text, since the written entry is normalised and can
    // differ from the original, as with "0050fF".
    EXPECT_EQ(effect_from_persisted(*written), read);
  }
}

// Fixes the order of the checks for entries with several faults: shape and types first, then blank
// identity fields, locate, colours, and ranges last. A blank name with "locate" reports the
// identity; a four-digit colour with speed 150 reports the colour.
TEST(PersistedEntry, RefusesBadEntriesWithTheFirstFault) {
  // Messages from the JSON reader are matched by their beginning, the others in full.
  enum Match { kExact, kPrefix };
  struct Case {
    std::string_view entry;
    std::string_view error;
    // Rows that give no match kind are compared exactly, so a row for a reader message has to ask
    // for kPrefix.
    Match match = kExact;
  };
  // Numbers can fail at two stages: 300 and -1 do not fit a u8 and are refused by the reader,
  // while 150 and 101 fit but exceed 100 and reach the range check. The row with two "speed" keys
  // also relies on json::parse keeping repeated keys, as otherwise the duplicate could not be seen
  // here.
  const Case cases[] = {
      // The reader's own faults.
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "color": "ff0000"})",
       "unknown field `color`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "speed": 10, "speed": 20})",
       "duplicate field `speed`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "effect": "off"})", "missing field `vendor`",
       kPrefix},
      {R"({"gpuName": "x", "vendor": "y", "effect": "off"})", "missing field `pciBdf`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y"})", "missing field `effect`",
       kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "speed": 300})",
       "invalid value: integer `300`, expected u8", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "brightness": -1})",
       "invalid value: integer `-1`, expected u8", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "speed": "50"})",
       "invalid type: string \"50\", expected u8", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "speed": 50.5})",
       "invalid type: floating point `50.5`, expected u8", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "direction": "up"})",
       "unknown variant `up`, expected `left` or `right`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "direction": "Right"})",
       "unknown variant `Right`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "colors": "ff0000"})",
       "invalid type: string \"ff0000\"", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "off",
           "colors": [16711680]})",
       "invalid type: integer `16711680`", kPrefix},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": 4090, "vendor": "y", "effect": "off"})",
       "invalid type: integer `4090`", kPrefix},
      {R"({"gpuUuid": 7, "pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y",
           "effect": "off"})",
       "invalid type: integer `7`", kPrefix},
      {R"("0000:01:00.0")", "invalid type: string \"0000:01:00.0\"", kPrefix},
      // Identities with blank fields.
      {R"({"pciBdf": "", "gpuName": "x", "vendor": "y", "effect": "off"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": " \t\n", "vendor": "y", "effect": "off"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      {R"({"gpuUuid": "gpu-1", "pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": " ",
           "effect": "off"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      // Then a locate, then the colours, then the ranges.
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "Locate"})",
       "Locate is transient and cannot be restored"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "", "vendor": "y", "effect": "locate"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "LOCATE",
           "colors": ["#ffffff"], "speed": 150})",
       "Locate is transient and cannot be restored"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "static",
           "colors": ["00ff00", "#ff0000"]})",
       "invalid color: expected 6 hex digits without '#', got #ff0000"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "static",
           "colors": ["ff00"], "speed": 150})",
       "invalid color: expected 6 hex digits without '#', got ff00"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "static",
           "colors": ["ff000g"]})",
       "invalid color: expected 6 hex digits without '#', got ff000g"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "static",
           "colors": [""]})",
       "invalid color: expected 6 hex digits without '#', got "},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "flash",
           "speed": 150})",
       "LED speed and brightness must be between 0 and 100"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "flash",
           "speed": 100, "brightness": 101})",
       "LED speed and brightness must be between 0 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = effect_from_persisted(persist_parse(c.entry));
    // Ends the test if a bad entry was accepted, since both branches below call error().
    ASSERT_FALSE(read.has_value());
    if (c.match == kExact) {
      EXPECT_EQ(read.error(), c.error);
    } else {
      EXPECT_THAT(read.error(), StartsWith(std::string(c.error)));
    }
  }
}

// Fills in only the fields listed here. No vendor is set, which matters for the matching rows that
// differ only in vendor.
gpu::GpuInventoryEntry persist_gpu(std::uint32_t index, std::optional<std::string> bus_id,
                                   std::string name, std::optional<std::string> uuid,
                                   std::string kind = "physical",
                                   std::optional<std::string> parent_uuid = std::nullopt) {
  gpu::GpuInventoryEntry entry;
  entry.index = index;
  entry.name = std::move(name);
  entry.kind = std::move(kind);
  entry.pci_bus_id = std::move(bus_id);
  entry.gpu_uuid = std::move(uuid);
  entry.parent_gpu_uuid = std::move(parent_uuid);
  return entry;
}

// Built once and shared by the tests below, which expect positions and indices from it. Bus ids
// have an eight-digit PCI domain while saved addresses have four digits. GPUs 1 and 4 share a name
// and have no UUID, so only the slot tells them apart; GPU 2 is a MIG instance with a parent; GPU
// 3 has no bus id.
const std::vector<gpu::GpuInventoryEntry>& persist_inventory() {
  static const std::vector<gpu::GpuInventoryEntry> inventory{
      persist_gpu(0, "00000000:02:00.0", "NVIDIA GeForce RTX 4090", "GPU-AAA"),
      persist_gpu(1, "00000000:03:00.0", "NVIDIA GeForce RTX 4080", std::nullopt),
      persist_gpu(2, "00000000:04:00.0", "NVIDIA A100", "MIG-OWN", "mig", "GPU-CCC"),
      persist_gpu(3, std::nullopt, "NVIDIA GeForce RTX 4090", "GPU-DDD"),
      persist_gpu(4, "00000000:05:00.0", "NVIDIA GeForce RTX 4080", std::nullopt),
  };
  return inventory;
}

// A saved UUID decides alone, with no fallback: gpu-aaa is found under a wrong slot, name and
// vendor, while gpu-zzz is not found although all three fit GPU 0. Without a saved UUID, slot,
// name and vendor must all agree, and it does not matter that the GPU itself has a UUID.
TEST(PersistSavedGpu, MatchesByUuidWhenSavedWithOneElseBySlotNameAndVendor) {
  struct Case {
    std::string_view what;
    LedIdentity saved;
    // Holds the GPU's index and its current address in four-digit form, or the complete error
    // text.
    std::expected<SavedGpuMatch, std::string> match;
  };
  // Addresses in the results come from the inventory and not from the saved identity:
  // "00000000:02:00.0" is returned as "0000:02:00.0". A MIG instance answers to its parent's UUID
  // gpu-ccc and not to its own. GPU 3 is found by UUID but has no address to return, so it gets
  // its own error naming the index.
  const Case cases[] = {
      {"a moved board is found at its new slot by UUID",
       persist_identity("0000:01:00.0", "nvidia geforce rtx 4090", "gpu-aaa"),
       SavedGpuMatch{0, "0000:02:00.0"}},
      {"the UUID is compared normalised",
       persist_identity("0000:02:00.0", "nvidia geforce rtx 4090", " GPU-AAA "),
       SavedGpuMatch{0, "0000:02:00.0"}},
      {"the UUID alone decides",
       persist_identity("0000:09:00.0", "some other name", "gpu-aaa", "other"),
       SavedGpuMatch{0, "0000:02:00.0"}},
      {"a MIG instance stands for its parent board",
       persist_identity("0000:04:00.0", "nvidia a100", "gpu-ccc"),
       SavedGpuMatch{2, "0000:04:00.0"}},
      {"without UUID: slot, name and vendor",
       persist_identity("0000:03:00.0", "nvidia geforce rtx 4080"),
       SavedGpuMatch{1, "0000:03:00.0"}},
      {"without UUID a board with one is found by its slot too",
       persist_identity("0000:02:00.0", "NVIDIA GeForce RTX 4090"),
       SavedGpuMatch{0, "0000:02:00.0"}},
      {"a moved board without UUID is not present",
       persist_identity("0000:01:00.0", "nvidia geforce rtx 4090"),
       std::unexpected("saved GPU identity is not present (uuid=None, pciBdf=0000:01:00.0)")},
      {"another name in the saved slot is not the board",
       persist_identity("0000:03:00.0", "nvidia geforce rtx 3080"),
       std::unexpected("saved GPU identity is not present (uuid=None, pciBdf=0000:03:00.0)")},
      {"another vendor in the saved slot is not the board",
       persist_identity("0000:03:00.0", "nvidia geforce rtx 4080", std::nullopt, "amd"),
       std::unexpected("saved GPU identity is not present (uuid=None, pciBdf=0000:03:00.0)")},
      {"an unknown UUID is not present even when the slot matches",
       persist_identity("0000:02:00.0", "nvidia geforce rtx 4090", "gpu-zzz"),
       std::unexpected(
           "saved GPU identity is not present (uuid=Some(\"gpu-zzz\"), pciBdf=0000:02:00.0)")},
      {"a MIG instance's own UUID names no board",
       persist_identity("0000:04:00.0", "nvidia a100", "mig-own"),
       std::unexpected(
           "saved GPU identity is not present (uuid=Some(\"mig-own\"), pciBdf=0000:04:00.0)")},
      {"the UUID is quoted in its debug form", persist_identity("0000:02:00.0", "x", "a\"b\\c"),
       std::unexpected(
           R"(saved GPU identity is not present (uuid=Some("a\"b\\c"), pciBdf=0000:02:00.0))")},
      {"a board found without a usable address",
       persist_identity("0000:07:00.0", "nvidia geforce rtx 4090", "gpu-ddd"),
       std::unexpected("GPU 3 has no usable PCI bus id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the whole expected object covers success and failure alike, and a value never
    // equals an error.
    EXPECT_EQ(match_saved_gpu(c.saved, persist_inventory()), c.match);
  }
  // An empty inventory gives the ordinary "not present" error; the same identity matches GPU 0 in
  // the full one.
  EXPECT_EQ(match_saved_gpu(persist_identity("0000:02:00.0", "nvidia geforce rtx 4090"), {}),
            std::unexpected("saved GPU identity is not present (uuid=None, pciBdf=0000:02:00.0)"));
}

// Saved boards that cannot be matched are skipped without an error. Here that is the second
// effect, whose slot 01:00.0 is not in the inventory, and the fourth, whose GPU 3 has no bus id.
TEST(PersistSavedGpu, IndicesOfThePersistedBoardsThatArePresent) {
  const std::vector<AppliedEffect> effects{
      {persist_identity("0000:05:00.0", "nvidia geforce rtx 4080"), persist_rainbow()},
      {persist_identity("0000:01:00.0", "nvidia geforce rtx 4090"), persist_rainbow()},
      {persist_identity("0000:09:00.0", "nvidia geforce rtx 4090", "gpu-aaa"), persist_rainbow()},
      {persist_identity("0000:07:00.0", "nvidia geforce rtx 4090", "gpu-ddd"), persist_rainbow()},
  };
  // Indices follow the order of the effects and not the inventory, hence 4 before 0.
  EXPECT_EQ(persisted_gpu_indices(effects, persist_inventory()),
            (std::vector<std::uint32_t>{4, 0}));
  EXPECT_TRUE(persisted_gpu_indices({}, persist_inventory()).empty());
}

// A GPU is taken if it is not excluded and, when a wanted list is given, is on it. The result
// keeps inventory order, so wanted {4, 1} gives {1, 4}. With 1 excluded, wanted {4, 1, 9} gives
// {4}, as exclusion wins and 9 is not in the inventory.
TEST(PersistSavedGpu, DefaultPresetTakesTheGpusNeitherExcludedNorLeftOut) {
  struct Case {
    std::vector<std::uint32_t> excluded;
    // No list and an empty list mean opposite things: without a list all GPUs are candidates, with
    // an empty one none are.
    std::optional<std::vector<std::uint32_t>> wanted;
    std::vector<std::uint32_t> indices;
  };
  const Case cases[] = {
      {{}, std::nullopt, {0, 1, 2, 3, 4}},
      {{4, 0}, std::nullopt, {1, 2, 3}},
      {{}, std::vector<std::uint32_t>{4, 1}, {1, 4}},
      {{1}, std::vector<std::uint32_t>{4, 1, 9}, {4}},
      {{}, std::vector<std::uint32_t>{}, {}},
      {{0, 1, 2, 3, 4}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The span only views the vector inside the table row, which outlives the call. It is assigned
    // only if the row has a list, so that "no list" reaches the function as nullopt and not as an
    // empty span.
    std::optional<std::span<const std::uint32_t>> wanted;
    if (c.wanted) wanted = *c.wanted;
    std::vector<std::uint32_t> indices;
    for (const auto& entry : gpus_for_default_preset(persist_inventory(), c.excluded, wanted)) {
      indices.push_back(entry.index);
    }
    // Vectors are compared element by element, so the order of the GPUs is checked along with the
    // selection.
    EXPECT_EQ(indices, c.indices);
  }
}

}  // namespace
}  // namespace velmora::led
