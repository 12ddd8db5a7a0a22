/*
 * Checks how a worker's local state gets from memory to a JSON file and back. The path of the
 * state file is derived from the manifest path, and the other tests save, load and compare through
 * real files in a temporary directory. Loading is strict about the top-level members but carries
 * LED entries through unchanged, and saving has to replace the file as a whole. A planted link and
 * two forked writers put that replacement under pressure.
 */
#include "modules/led/state.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::led {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// A set is used because directory iteration order is unspecified. Comparing it with a single name
// also catches temporary files that a save left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

mode_t mode_of(const fs::path& path) {
  // Zeroed so that a failed stat, which is recorded without ending the test, returns mode 0 and
  // not an indeterminate value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

TEST(WorkerStatePath, SitsBesideTheManifest) {
  EXPECT_EQ(worker_state_path("/etc/gpu-velmora/manifest.json"),
            fs::path("/etc/gpu-velmora/worker-state.json"));
  EXPECT_EQ(worker_state_path("/srv/node/m.json"), fs::path("/srv/node/worker-state.json"));
  // A bare file name has an empty parent, so the result stays relative to the working directory.
  EXPECT_EQ(worker_state_path("manifest.json"), fs::path("worker-state.json"));
  EXPECT_EQ(worker_state_path(""), fs::path("/etc/gpu-velmora/worker-state.json"));
  // The root names no file, and the result falls back to the default directory, not to
  // /worker-state.json.
  EXPECT_EQ(worker_state_path("/"), fs::path("/etc/gpu-velmora/worker-state.json"));
}

TEST(WorkerState, MissingFileReadsAsTheDefaultState) {
  TempDir dir;
  auto state = load_worker_state(dir / "worker-state.json");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->version, 1u);
  EXPECT_FALSE(state->local_models_path.has_value());
  EXPECT_TRUE(state->led_effects.empty());
}

TEST(WorkerState, SaveCreatesTheDirectoryAndWritesAPrivateFileWithAFinalNewline) {
  TempDir dir;
  // Neither etc nor node exists yet, so the save has to create both levels.
  const fs::path path = dir / "etc" / "node" / "worker-state.json";
  ASSERT_TRUE(save_worker_state(path, WorkerLocalState{}).has_value());
  // Unset members are left out of this file, whereas the manifest file writes them as null.
  EXPECT_EQ(read_text(path), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"worker-state.json"});

  // Loosened by hand to show that a save does not inherit the mode of the file it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(file_mode_is_private(path));
  ASSERT_TRUE(save_worker_state(path, WorkerLocalState{}).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(file_mode_is_private(path));
  EXPECT_FALSE(file_mode_is_private(dir / "absent"));

  EXPECT_EQ(save_worker_state(dir.path() / "", WorkerLocalState{}).error(),
            "worker state path has no parent");
}

TEST(WorkerState, LedEffectsAreWrittenBackAsTheyWereRead) {
  TempDir dir;
  const fs::path path = dir / "worker-state.json";
  // Already in the writer's own layout, so the saved file can be compared byte for byte. The
  // second entry has a numeric pciBdf, an unknown key and the largest unsigned 64-bit value, which
  // would lose digits if it passed through a double.
  const std::string text = R"({
  "version": 1,
  "localModelsPath": "/srv/models",
  "ledEffects": [
    {
      "pciBdf": "0000:65:00.0",
      "gpuName": "board",
      "vendor": "nvidia",
      "effect": "static",
      "colors": [
        "ff8800"
      ]
    },
    {
      "pciBdf": 7,
      "unknownKey": [
        18446744073709551615,
        -3,
        0.1,
        "ü"
      ]
    },
    "not an object"
  ]
}
)";
  write_text(path, text);
  auto state = load_worker_state(path);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->local_models_path, "/srv/models");
  ASSERT_EQ(state->led_effects.size(), 3u);
  ASSERT_TRUE(save_worker_state(path, *state).has_value());
  EXPECT_EQ(read_text(path), text);

  auto again = load_worker_state(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *state);
  WorkerLocalState changed = *again;
  changed.led_effects.pop_back();
  EXPECT_NE(changed, *state);
}

// The JSON writer keeps one member per key: entries with a repeated key must not go through it,
// or each save would quietly change what the file said.
TEST(WorkerState, LedEffectsKeepRepeatedKeysAcrossSaves) {
  TempDir dir;
  const fs::path path = dir / "worker-state.json";
  // The input is on one line and the output is indented: layout may change, but the members, their
  // order and their repeats may not, in the entry or in the object nested inside it.
  write_text(path,
             R"({"version":1,"ledEffects":[{"gpuName":"a","gpuName":"b","o":{"k":1,"k":{}}},[]]})");
  auto state = load_worker_state(path);
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_TRUE(save_worker_state(path, *state).has_value());
  const std::string saved = R"({
  "version": 1,
  "ledEffects": [
    {
      "gpuName": "a",
      "gpuName": "b",
      "o": {
        "k": 1,
        "k": {}
      }
    },
    []
  ]
}
)";
  EXPECT_EQ(read_text(path), saved);
  auto again = load_worker_state(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *state);
  // This save starts from the indented text and must give the same bytes, so the layout settles
  // after one save.
  ASSERT_TRUE(save_worker_state(path, *again).has_value());
  EXPECT_EQ(read_text(path), saved);
}

TEST(WorkerState, UnreadableStatesAreRefusedWithTheirText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. In the second text the key extra spans columns 14 to 20, so it is
  // refused at its closing quote, before its value is read. A missing version is known only at the
  // closing brace, which is column 24 in the fourth text.
  const Case cases[] = {
      {R"({"version":2})", "unsupported worker state version 2"},
      {R"({"version":1,"extra":true})",
       "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects` at line "
       "1 column 20"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"localModelsPath":"/m"})", "missing field `version` at line 1 column 24"},
      {R"({"version":1,"ledEffects":{}})",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
  };
  TempDir dir;
  const fs::path path = dir / "worker-state.json";
  for (const auto& c : cases) {
    write_text(path, c.text);
    auto state = load_worker_state(path);
    ASSERT_FALSE(state.has_value()) << c.text;
    EXPECT_EQ(state.error(), c.error) << c.text;
  }
}

// A writer that reused one fixed temporary name would follow a link planted there, or rename a
// file another process is still writing.
TEST(WorkerState, SaveNeverUsesTheFixedTemporaryName) {
  TempDir dir;
  const fs::path path = dir / "worker-state.json";
  const fs::path victim = dir / "victim";
  write_text(victim, "untouched");
  fs::create_symlink(victim, dir / "worker-state.json.tmp");

  WorkerLocalState state;
  state.local_models_path = "/m";
  ASSERT_TRUE(save_worker_state(path, state).has_value());
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir / "worker-state.json.tmp"));
  EXPECT_EQ(load_worker_state(path).value(), state);
}

TEST(WorkerState, TwoProcessesSavingAtOnceNeverLeaveAMixedFile) {
  TempDir dir;
  const fs::path path = dir / "worker-state.json";
  WorkerLocalState a;
  // The states differ in length, path and entries, so a mix of the two can hardly pass for either.
  a.local_models_path = std::string(3000, 'a');
  WorkerLocalState b;
  b.local_models_path = "/b";
  b.led_effects.emplace_back(std::string(500, 'b'));
  // The file must exist before the reads begin: a missing file loads as the default state, which
  // equals neither a nor b and would count as a bad read.
  ASSERT_TRUE(save_worker_state(path, a).has_value());

  std::vector<pid_t> children;
  for (const WorkerLocalState* state : {&a, &b}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the TempDir cleanup, which would delete
    // the directory under the others, nor flushes copied output buffers.
    if (child == 0) {
      for (int i = 0; i < 40; ++i) {
        if (!save_worker_state(path, *state)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  int bad_reads = 0;
  for (int i = 0; i < 200; ++i) {
    auto read = load_worker_state(path);
    // Counted and checked later, because an ASSERT here would return before the children are
    // reaped.
    if (!read || (*read != a && *read != b)) ++bad_reads;
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(bad_reads, 0);
  auto final_state = load_worker_state(path);
  ASSERT_TRUE(final_state.has_value());
  EXPECT_TRUE(*final_state == a || *final_state == b);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"worker-state.json"});
}

}  // namespace
}  // namespace velmora::led
