/*
 * Checks the ownership marker, a small JSON file kept beside a repository directory, through its
 * life: its text, its path, writing, detection and removal. The writer's output is compared with
 * the text function, so the two must stay in step. Eviction then builds on detection: a repository
 * without a marker is passed over unless unmanaged ones are allowed, and one in use is passed over
 * either way.
 */
#include "modules/cache/lock.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// The default text has none of the marker's fields, and the presence and eviction tests still
// expect such a file to count, so presence must not depend on content. The stream creates no
// parent directories, and a failed open goes unnoticed here.
void touch(const fs::path& path, const std::string& text = "{}") { std::ofstream(path) << text; }

TEST(OwnershipMarker, TextIsCompactWithKeysInOrder) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    std::optional<std::string> revision;
    MarkerSource source;
    system_clock::time_point now;
    std::string expected;
  };
  // The time is written in whole seconds, cut down rather than rounded: 5999 ms gives 5. A time
  // before the epoch is written as 0, so -30 s does not produce a negative number. An absent
  // revision becomes a bare null, not a quoted string.
  const Case cases[] = {
      {std::nullopt, MarkerSource::kCopy, system_clock::time_point(seconds(1700000000)),
       R"({"repo":"org/name","revision":null,"node_id":"n1","staged_at":1700000000,)"
       R"("source":"copy","by":"gpu-velmora-worker"})"},
      {"0123abcd", MarkerSource::kSelectedFolderImport,
       system_clock::time_point(std::chrono::milliseconds(5999)),
       R"({"repo":"org/name","revision":"0123abcd","node_id":"n1","staged_at":5,)"
       R"("source":"selected-folder-import","by":"gpu-velmora-worker"})"},
      {std::nullopt, MarkerSource::kUpstream, system_clock::time_point(seconds(-30)),
       R"({"repo":"org/name","revision":null,"node_id":"n1","staged_at":0,)"
       R"("source":"upstream","by":"gpu-velmora-worker"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_cache_lock_file("org/name", c.revision, "n1", c.source, c.now), c.expected);
  }
}

TEST(OwnershipMarker, SourceTexts) {
  const std::pair<MarkerSource, std::string_view> cases[] = {
      {MarkerSource::kSelectedFolderImport, "selected-folder-import"},
      {MarkerSource::kImport, "import"},
      {MarkerSource::kSeed, "seed"},
      {MarkerSource::kExtra, "extra"},
      {MarkerSource::kCopy, "copy"},
      {MarkerSource::kOrigin, "origin"},
      {MarkerSource::kPeer, "peer"},
      {MarkerSource::kUpstream, "upstream"},
  };
  // These texts are what the marker's source field carries, so changing one changes what is
  // written to disk.
  for (const auto& [source, text] : cases) EXPECT_EQ(marker_source_text(source), text);
}

TEST(OwnershipMarker, PathLiesBesideTheRepositoryDirectory) {
  // The suffix is added to the whole directory name, which makes the marker a sibling that
  // survives when the repository directory is deleted.
  EXPECT_EQ(ownership_marker_path("/c/hub/models--org--name"),
            fs::path("/c/hub/models--org--name.vlmr.lock"));
}

TEST(OwnershipMarker, SelectedImportMarkerReplacesOldContent) {
  TempDir tmp;
  const fs::path repo = tmp / "models--org--name";
  // The old content is longer than any marker written here, so a write that did not truncate would
  // leave a tail of x and fail the comparison.
  touch(ownership_marker_path(repo), std::string(4096, 'x'));

  // The writer reads the clock itself, so the test can only bracket the moment of the write.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(write_selected_import_marker(repo, "org/name", "abc", "n1").has_value());
  const auto after = std::chrono::system_clock::now();

  const auto text = util::read_file(ownership_marker_path(repo));
  ASSERT_TRUE(text.has_value());
  bool matched = false;
  // Every whole second from before to after is tried. Flooring the start matters: with before at
  // 10.9 s and after at 11.1 s it tries 10 and 11, while stepping from 10.9 would go straight to
  // 11.9 and miss a marker stamped 11.
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after;
       t += std::chrono::seconds(1)) {
    matched = matched || *text == write_cache_lock_file("org/name", "abc", "n1",
                                                        MarkerSource::kSelectedFolderImport, t);
  }
  EXPECT_TRUE(matched) << *text;
}

TEST(OwnershipMarker, SelectedImportMarkerFailuresNameTheWrite) {
  TempDir tmp;
  // The directory "no" does not exist, and the writer must report that rather than create it.
  auto missing = write_selected_import_marker(tmp / "no" / "models--a--b", "a/b", "r", "n1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "write selected import ownership marker: No such file or directory (os error 2)");

  // A link at the marker path would let the write land outside the hub.
  const fs::path repo = tmp / "models--a--b";
  touch(tmp / "elsewhere", "keep");
  fs::create_symlink(tmp / "elsewhere", ownership_marker_path(repo));
  auto linked = write_selected_import_marker(repo, "a/b", "r", "n1");
  ASSERT_FALSE(linked.has_value());
  // Only the prefix is compared, so the reason that follows it is left open for this case.
  EXPECT_TRUE(linked.error().starts_with("write selected import ownership marker: "))
      << linked.error();
  // The target keeps its text, so the refused write neither wrote through the link nor truncated
  // the file behind it.
  EXPECT_EQ(*util::read_file(tmp / "elsewhere"), "keep");
}

TEST(OwnershipMarker, PresenceFollowsLinksAndIgnoresFilesInsideTheRepository) {
  struct Case {
    const char* name;
    // Runs after the repository directory exists, so a case may place files inside it as well as
    // beside it.
    std::function<void(const fs::path& hub, const fs::path& repo)> make;
    bool owned;
  };
  const Case cases[] = {
      {"none", [](const fs::path&, const fs::path&) {}, false},
      {"file", [](const fs::path&, const fs::path& repo) { touch(ownership_marker_path(repo)); },
       true},
      {"link to a file",
       [](const fs::path& hub, const fs::path& repo) {
         touch(hub / "target");
         fs::create_symlink(hub / "target", ownership_marker_path(repo));
       },
       true},
      {"dangling link",
       [](const fs::path& hub, const fs::path& repo) {
         fs::create_symlink(hub / "gone", ownership_marker_path(repo));
       },
       false},
      {"inside the repository",
       [](const fs::path&, const fs::path& repo) { touch(repo / ".vlmr.lock"); }, false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path repo = tmp / "models--org--name";
    fs::create_directories(repo);
    c.make(tmp.path(), repo);
    EXPECT_EQ(has_ownership_marker(repo), c.owned) << c.name;
  }
}

TEST(OwnershipMarker, RemovalLeavesNothingBehindAndNeverFails) {
  TempDir tmp;
  const fs::path repo = tmp / "models--org--name";
  fs::create_directories(repo / "snapshots");
  touch(ownership_marker_path(repo));
  // The repository goes first and its marker stays behind, so the empty hub afterwards shows that
  // the removal took the marker and left no other file.
  fs::remove_all(repo);

  remove_ownership_marker(repo);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The marker is already gone here, and on the next call even its parent directory is absent;
  // both calls must return without throwing.
  remove_ownership_marker(repo);
  remove_ownership_marker(tmp / "missing" / "models--x--y");
}

TEST(OwnershipMarker, EvictionTakesTheFirstOwnedRepositoryNotInUse) {
  TempDir tmp;
  std::vector<CachedRepo> repos;
  for (const char* name : {"models--a--unowned", "models--a--busy", "models--a--dir-busy",
                           "models--a--free", "models--a--later"}) {
    repos.push_back({name, tmp / name});
    fs::create_directories(tmp / name);
  }
  // Starting at 1 leaves the first repository without a marker, the only unmanaged one in the
  // list.
  for (std::size_t i = 1; i < repos.size(); ++i) touch(ownership_marker_path(repos[i].dir));

  struct Case {
    bool allow_unmanaged;
    std::vector<std::string> in_use;
    std::optional<std::string> expected;
  };
  // Repositories are tried in list order, and an in_use entry matches as the exact id or the exact
  // directory name. In the second case the first has no marker, "a/busy" matches by id and
  // "models--a--dir-busy" by directory name, so "models--a--free" is taken. With unmanaged ones
  // allowed, the first entry is taken at once unless it is in use itself.
  const Case cases[] = {
      {false, {}, "models--a--busy"},
      {false, {"a/busy", "models--a--dir-busy"}, "models--a--free"},
      {true, {"a/busy"}, "models--a--unowned"},
      {true, {"a/unowned", "a/busy", "a/dir-busy", "a/free", "a/later"}, std::nullopt},
      // A workload naming another form of the id does not protect the repository.
      {false, {"a--busy", "A/busy"}, "models--a--busy"},
  };
  for (const Case& c : cases) {
    const auto found = first_evictable_repo(repos, c.allow_unmanaged, c.in_use);
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.expected)
        << "allow_unmanaged=" << c.allow_unmanaged << " in_use=" << c.in_use.size();
  }
  EXPECT_EQ(first_evictable_repo({}, true, {}), std::nullopt);
}

}  // namespace
}  // namespace velmora::cache
