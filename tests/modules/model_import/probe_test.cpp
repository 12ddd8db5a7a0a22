/*
 * Builds real folder trees on disk, hands them to analyse_import_source and checks the answer,
 * down to the exact JSON or error text. ProbeFixture supplies a primary cache and a sources folder
 * in one temporary directory, and the helpers fill sources with hub repositories or loose files. A
 * test changes the tree or the config first and probes afterwards, since each probe reads the disk
 * as it then stands. Two tests need a second file system, so they start themselves again on a
 * tmpfs and do their checks in that run. The slug test stands apart and calls private_model_slug
 * on plain strings.
 */
#include "modules/model_import/probe.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/json.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

// Forty hex digits. The length matters twice: refs/main adds 40 bytes to the expected repository
// sizes, and the strict reading test shortens and lengthens this text to get bad revisions.
constexpr std::string_view kProbeRev = "0123456789abcdef0123456789abcdef01234567";

// A primary cache folder and a place for sources beside it, both canonical.
struct ProbeFixture {
  // Declared first because members are initialised in this order, and dir, primary and sources are
  // all derived from it. The temporary folder also has to live as long as the paths that point
  // into it.
  testing::TempDir temp;
  // Canonical so that a path built from it equals the one the probe reports. Several tests compare
  // canonical_path or a path inside an error text byte for byte, and a link in the temporary
  // folder's own path would break them.
  fs::path dir = fs::canonical(temp.path());
  fs::path primary = dir / "cache";
  fs::path sources = dir / "sources";
  ImportCacheConfig config;

  // Both folders must exist before the first probe, because a missing primary cache is an error of
  // its own. The manifest path names a file that is not created here; a test that needs cache
  // disks sets config.manifest directly.
  ProbeFixture() {
    fs::create_directories(primary);
    fs::create_directories(sources);
    config.manifest_path = dir / "manifest.json";
    config.environment.cache_host_path = primary.native();
  }

  // Passes a default cancel check, so these probes run to their end. The config is read at each
  // call, which lets a test change it after the fixture is built.
  std::expected<SourceAnalysis, std::string> probe(const fs::path& path) const {
    return analyse_import_source(path.native(), config, ImportCancelCheck{});
  }
  // Returns a marker text when the probe succeeds, because calling error() on an expected that
  // holds a value is undefined. A case that should have been refused then shows up as a plain text
  // mismatch.
  std::string probe_error(const fs::path& path) const {
    auto analysis = probe(path);
    if (analysis) return "(probe succeeded)";
    return analysis.error();
  }
};

// Creates the missing parent folders first, so a test can name a deep path in one call. Parents
// that are already there are no error.
void probe_write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, std::string(content));
}

// A hub repository whose snapshot links into its blobs, as a download leaves it:
// `files` maps a snapshot path to its content; each content is one blob.
fs::path probe_blob_repo(const fs::path& hub, std::string_view repo_id,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path repo = hub / cache::hub_repo_dir_name(repo_id);
  probe_write(repo / "refs" / "main", std::string(kProbeRev));
  // Blobs are numbered in the order of the list, blob000, blob001 and so on, starting again for
  // each repository. Two entries with equal content would still get two blobs.
  int blob = 0;
  for (const auto& [path, content] : files) {
    const std::string name = fmt::format("blob{:03}", blob++);
    probe_write(repo / "blobs" / name, content);
    const fs::path link = repo / "snapshots" / kProbeRev / path;
    fs::create_directories(link.parent_path());
    fs::path up;
    // Climbs from the link's folder to the repository: one step for each slash in the path, plus
    // two for the revision folder and snapshots. For "model.safetensors" that gives
    // ../../blobs/blob000, and for "tok/tokenizer.json" it gives ../../../blobs/blob001. Being
    // relative, the links stay valid when the whole repository is moved.
    for (std::size_t depth = std::ranges::count(path, '/') + 2; depth > 0; --depth) up /= "..";
    fs::create_symlink(up / "blobs" / name, link);
  }
  return repo;
}

// Takes the expected ids from the same function the product code offers, so the golden texts pin
// where an id appears and which parts go into it, not its spelling. Repository units pass the
// repository id and revision, quantisation units add the group key, and raw folders pass just
// their path.
std::string probe_id(std::string_view kind, std::string_view a, std::string_view b,
                     std::string_view c) {
  return import_unit_id(kind, a, b, c);
}

// Uses single braces because it is passed to fmt::format as an argument. The golden texts are
// format strings themselves, so their literal braces are doubled.
constexpr std::string_view kAllModes =
    R"({"link":{"available":true,"reason":null},"move":{"available":true,"reason":null},)"
    R"("copy":{"available":true,"reason":null}})";

// Compares the whole compact JSON text rather than single fields, so a renamed, added or reordered
// key fails here as well as a wrong value.
TEST(ModelFolderProbe, GoldenAnswersAreStableAndKeyOrdered) {
  ProbeFixture f;
  // A repository's size is every regular file under its directory (refs/main's 40 bytes too);
  // a unit's is its snapshot files.
  const fs::path cache_src = f.sources / "cache";
  probe_blob_repo(cache_src / "hub", "org/alpha",
                  {{"model.safetensors", "weights!"}, {"tok/tokenizer.json", "tok"}});
  // Written as a regular file inside the snapshot, next to entries that are links into blobs. Both
  // forms have to count towards the unit.
  probe_write(cache_src / "hub" / "models--org--alpha" / "snapshots" / kProbeRev / "config.json",
              "{}");
  const std::string alpha = probe_id("repository", "org/alpha", kProbeRev, "");
  // The repository holds 8 + 3 bytes of blobs, 2 of config.json and 40 of refs/main, which makes
  // 53; the snapshot links add nothing to that. The unit counts its snapshot files alone: 8 + 3 +
  // 2 = 13.
  const std::string hub_golden = fmt::format(
      R"({{"kind":"hub_cache","canonicalPath":"{0}","repoCount":1,"totalBytes":53,)"
      R"("sourceOwnership":"external","suggestedSlug":null,"repositories":[{{"hfRepo":"org/alpha",)"
      R"("revision":"{1}","sizeBytes":53,"sourceRelativePath":"hub/models--org--alpha",)"
      R"("unitIds":["{2}"],"rootFullyListed":true,"modes":{3}}}],"units":[{{"kind":"repository",)"
      R"("id":"{2}","label":"org/alpha","size_bytes":13,"modes":{3},"hf_repo":"org/alpha",)"
      R"("revision":"{1}"}}],"modes":{3}}})",
      cache_src.native(), kProbeRev, alpha, kAllModes);

  const fs::path repo_src = probe_blob_repo(
      f.sources, "org/q",
      {{"m-Q8_0.gguf", "88888888"}, {"m-Q4_0.gguf", "4444"}, {"config.json", "{}"}});
  const std::string q4 = probe_id("gguf_quant", "org/q", kProbeRev, "m-Q4_0.gguf");
  const std::string q8 = probe_id("gguf_quant", "org/q", kProbeRev, "m-Q8_0.gguf");
  // The folder holds 8 + 4 + 2 + 40 = 54 bytes. Each quantisation counts its own weights plus the
  // shared config.json, 4 + 2 = 6 and 8 + 2 = 10, so the unit sizes do not add up to the folder's
  // size. Q4_0 is expected first although Q8_0 was written first. The source path is relative to
  // the selected folder, which is the repository itself, hence the empty text.
  const std::string gguf_golden = fmt::format(
      R"({{"kind":"hub_repository","canonicalPath":"{0}","repoCount":1,"totalBytes":54,)"
      R"("sourceOwnership":"external","suggestedSlug":null,"repositories":[{{"hfRepo":"org/q",)"
      R"("revision":"{1}","sizeBytes":54,"sourceRelativePath":"","unitIds":["{2}","{3}"],)"
      R"("rootFullyListed":true,"modes":{4}}}],"units":[)"
      R"({{"kind":"gguf_quant","id":"{2}","label":"Q4_0","size_bytes":6,"modes":{4},)"
      R"("hf_repo":"org/q","revision":"{1}","group_key":"m-Q4_0.gguf","weight_bytes":4,)"
      R"("shared_bytes":2,"shard_count":1}},)"
      R"({{"kind":"gguf_quant","id":"{3}","label":"Q8_0","size_bytes":10,"modes":{4},)"
      R"("hf_repo":"org/q","revision":"{1}","group_key":"m-Q8_0.gguf","weight_bytes":8,)"
      R"("shared_bytes":2,"shard_count":1}}],"modes":{4}}})",
      repo_src.native(), kProbeRev, q4, q8, kAllModes);

  const fs::path raw_src = f.sources / "My Model";
  probe_write(raw_src / "w.bin", "12345");
  fs::create_symlink("w.bin", raw_src / "again.bin");
  // The link again.bin counts with the size of its target, so one file of 5 bytes reached under
  // two names gives 10. A raw folder has no repositories, and its slug comes from the folder name:
  // "My Model" becomes "my-model".
  const std::string raw_golden = fmt::format(
      R"({{"kind":"raw_weights","canonicalPath":"{0}","repoCount":0,"totalBytes":10,)"
      R"("sourceOwnership":"external","suggestedSlug":"my-model","repositories":[],"units":[)"
      R"({{"kind":"raw_weights","id":"{1}","label":"my-model","size_bytes":10,"modes":{2}}}],)"
      R"("modes":{2}}})",
      raw_src.native(), probe_id("raw_weights", raw_src.native(), "", ""), kAllModes);

  for (const auto& [source, golden] :
       {std::pair{cache_src, hub_golden}, std::pair{repo_src, gguf_golden},
        std::pair{raw_src, raw_golden}}) {
    auto first = f.probe(source);
    ASSERT_TRUE(first) << first.error();
    const std::string text = json::dump_compact(probe_response_json(first->response));
    EXPECT_EQ(text, golden);
    // A second probe of the unchanged folder must give the same text, so nothing in the answer may
    // depend on the order in which the directory happens to be listed.
    auto second = f.probe(source);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(json::dump_compact(probe_response_json(second->response)), text);
    // There is one plan for each repository in the answer. The raw folder therefore has to come
    // back with no plans at all.
    EXPECT_EQ(first->plans.size(), first->response.repositories.size());
  }
}

TEST(ModelFolderProbe, KindAndPlacement) {
  ProbeFixture f;
  // A "hub" folder wins over repositories beside it.
  const fs::path both = f.sources / "both";
  // Both places hold a complete repository, so the answer shows which one was chosen. Only
  // org/inner may appear, and org/beside must not be added to it.
  probe_blob_repo(both / "hub", "org/inner", {{"a.bin", "a"}});
  probe_blob_repo(both, "org/beside", {{"b.bin", "b"}});
  auto nested = f.probe(both);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->response.kind, ModelFolderKind::kHubCache);
  ASSERT_EQ(nested->response.repositories.size(), 1u);
  EXPECT_EQ(nested->response.repositories[0].hf_repo, "org/inner");
  EXPECT_EQ(nested->response.repositories[0].source_relative_path, "hub/models--org--inner");

  // Repositories straight in the folder, sorted by id; incomplete ones dropped.
  const fs::path flat = f.sources / "flat";
  // Created in reverse order of their ids, so the sorted result cannot come from the order of
  // creation.
  probe_blob_repo(flat, "zed/b", {{"x", "1"}});
  probe_blob_repo(flat, "abc/a", {{"x", "1"}});
  // Has the name of a repository folder and a valid refs/main, but no snapshot. Beside complete
  // repositories it is left out of both the list and the count, whereas RefusedFolders shows that
  // a folder with nothing but incomplete ones is refused.
  fs::create_directories(flat / "models--no--snapshot" / "refs");
  probe_write(flat / "models--no--snapshot" / "refs" / "main", std::string(kProbeRev));
  probe_write(flat / "README.md", "not a repository");
  auto listed = f.probe(flat);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->response.repositories.size(), 2u);
  EXPECT_EQ(listed->response.repositories[0].hf_repo, "abc/a");
  EXPECT_EQ(listed->response.repositories[1].source_relative_path, "models--zed--b");
  EXPECT_EQ(listed->response.repo_count, 2u);

  // Inside the primary cache folder but outside its hub.
  const fs::path managed = f.primary / "imports" / "raw";
  // Lies under the primary cache but not under its hub folder. Such a source is accepted and
  // reported as managed, while anything under the hub itself is refused in the next test.
  probe_write(managed / "w.bin", "w");
  auto inside = f.probe(managed);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->response.source_ownership, SourceOwnership::kManaged);
  EXPECT_EQ(inside->response.kind, ModelFolderKind::kRawWeights);

  // A folder reached through a link is answered by where it really is.
  fs::create_symlink(flat, f.dir / "via-link");
  // The expected path is the link's target and not the path that was asked for. This works as a
  // plain comparison because the fixture's base folder is already canonical.
  auto linked = f.probe(f.dir / "via-link");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->response.canonical_path, flat.native());
}

TEST(ModelFolderProbe, RefusedFolders) {
  ProbeFixture f;
  // Makes the hub and a repository in it exist, so that the cases naming them are refused for
  // where they are and not because they cannot be resolved.
  fs::create_directories(f.primary / "hub" / "models--a--b");
  probe_write(f.sources / "file", "x");
  const fs::path linked_hub = f.sources / "linked-hub";
  probe_blob_repo(f.sources / "real-hub", "org/a", {{"x", "1"}});
  fs::create_directories(linked_hub);
  // The repository behind this link is complete, which leaves the link itself as the one reason to
  // refuse the folder.
  fs::create_directory_symlink(f.sources / "real-hub", linked_hub / "hub");
  const fs::path incomplete = f.sources / "models--org--incomplete";
  // Two ways of being incomplete: this repository has a snapshots folder but no refs/main, and the
  // next has a refs/main naming a revision without a snapshot. Both must give the same error.
  fs::create_directories(incomplete / "snapshots");
  const fs::path dangling_ref = f.sources / "dangling" / "models--org--dangling";
  probe_write(dangling_ref / "refs" / "main", std::string(kProbeRev));
  const fs::path only_incomplete = f.sources / "only-incomplete";
  fs::create_directories(only_incomplete / "models--org--x" / "snapshots");
  const fs::path repo_link = f.sources / "repo-link";
  fs::create_directories(repo_link);
  // Here the hub folder is real and the repository inside it is the link. The error must name that
  // link and not its target.
  fs::create_directory_symlink(f.sources / "real-hub" / "models--org--a",
                               repo_link / "models--org--a");

  struct Case {
    fs::path path;
    std::string error;
  };
  // The first three cases are refused for the text of the path alone: "/data/../x" must give the
  // traversal message, not a resolve error. The fixture's base folder is refused because it is the
  // parent of the primary cache, so an import from it would take in the cache as well.
  const Case cases[] = {
      {"", "path is required"},
      {"relative/x", "path must be absolute"},
      {"/data/../x", "path traversal ('..') is not allowed"},
      {f.sources / "missing",
       "cannot resolve source folder: No such file or directory (os error 2)"},
      {f.sources / "file", "source path is not a directory"},
      {f.dir, "source folder cannot be the primary cache or contain it"},
      {f.primary, "source folder cannot be the primary cache or contain it"},
      {f.primary / "hub", "source folder is already inside the managed primary hub"},
      {f.primary / "hub" / "models--a--b",
       "source folder is already inside the managed primary hub"},
      {"/etc/ssl", "source folder is outside the fixed browse scope and cache roots"},
      {linked_hub, fmt::format("symlinked directory {} is not allowed in an import source",
                               (linked_hub / "hub").native())},
      {incomplete, "selected Hugging Face repository is incomplete"},
      {dangling_ref, "selected Hugging Face repository is incomplete"},
      {only_incomplete, "Hugging Face cache contains no complete repositories"},
      {repo_link, fmt::format("repository directory {} cannot be a symlink",
                              (repo_link / "models--org--a").native())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.probe_error(c.path), c.error) << c.path;
  }

  // A primary cache folder that is not there is reported by name.
  ProbeFixture missing_primary;
  // Uses a second fixture so that the first keeps its cache. The source is a valid raw folder,
  // which leaves the absent primary cache as the only thing to report. The plain remove is enough
  // because that folder is still empty.
  fs::remove(missing_primary.primary);
  probe_write(missing_primary.sources / "raw" / "w", "w");
  EXPECT_EQ(missing_primary.probe_error(missing_primary.sources / "raw"),
            fmt::format("cannot resolve primary cache folder {}: No such file or directory (os "
                        "error 2)",
                        missing_primary.primary.native()));
}

TEST(ModelFolderProbe, RevisionFileIsReadStrictly) {
  ProbeFixture f;
  struct Case {
    std::string refs_main;
    bool complete;
  };
  // Exactly 40 hex digits are accepted, with blanks or a line end around them ignored. The refused
  // ones have 39, 41 and 40 + 25 = 65 digits.
  const Case cases[] = {
      {std::string(kProbeRev), true},
      {"  " + std::string(kProbeRev) + "\n", true},
      {std::string(kProbeRev.substr(1)), false},
      {std::string(kProbeRev) + "0", false},
      {std::string(kProbeRev) + std::string(kProbeRev.substr(0, 25)), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a hub folder of its own. The repository is complete when built and just
    // refs/main is overwritten afterwards, so the text of that file alone decides the result.
    const fs::path repo = probe_blob_repo(f.sources / std::to_string(n++), "org/r", {{"x", "1"}});
    testing::write_text(repo / "refs" / "main", c.refs_main);
    auto analysis = f.probe(repo);
    EXPECT_EQ(analysis.has_value(), c.complete) << c.refs_main;
    if (!c.complete) {
      EXPECT_EQ(analysis.error(), "selected Hugging Face repository is incomplete");
    }
  }
}

TEST(ModelFolderProbe, HubFolderHoldsAtMost512Repositories) {
  ProbeFixture f;
  const fs::path many = f.sources / "many";
  probe_blob_repo(many, "org/complete", {{"x", "1"}});
  // With the complete repository this makes 1 + 512 = 513 repository folders, one over the limit.
  // Removing a single one brings it to 512, which is accepted.
  for (int i = 0; i < 512; ++i) {
    fs::create_directories(many / fmt::format("models--org--empty{:03}", i));
  }
  EXPECT_EQ(f.probe_error(many), "source contains more than 512 Hugging Face repositories");
  fs::remove(many / "models--org--empty511");
  auto at_limit = f.probe(many);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The limit counts folders by name, complete or not, while repo_count counts complete
  // repositories only. That is why 512 folders are let through and the answer still says 1.
  EXPECT_EQ(at_limit->response.repo_count, 1u);
}

TEST(ModelFolderProbe, RawFolders) {
  ProbeFixture f;
  const fs::path relative = f.sources / "relative";
  probe_write(relative / "sub" / "w.bin", "1234");
  fs::create_symlink("sub/w.bin", relative / "link.bin");
  auto kept = f.probe(relative);
  ASSERT_TRUE(kept) << kept.error();
  // The file and the link to it count 4 bytes each. The link is relative and stays inside the
  // folder, so renaming the folder would not break it and move remains available.
  EXPECT_EQ(kept->response.total_bytes, 8u);
  EXPECT_EQ(kept->response.modes.move, ModeAvailability::yes());

  const fs::path absolute = f.sources / "absolute";
  probe_write(absolute / "w.bin", "1234");
  // Points at the folder by its full path, so after a rename the link would still name the old
  // place. That closes move, while link and copy do not depend on the folder changing its name.
  fs::create_symlink(absolute / "w.bin", absolute / "link.bin");
  auto moved = f.probe(absolute);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->response.modes.move,
            ModeAvailability::no(
                "source cannot be renamed safely (different filesystem or absolute symlink)"));
  EXPECT_EQ(moved->response.modes.link, ModeAvailability::yes());
  // A raw folder is answered as one unit, and its modes have to agree with those of the whole
  // folder.
  EXPECT_EQ(unit_modes(moved->response.units.at(0)), moved->response.modes);

  const fs::path escaping = f.sources / "escaping";
  probe_write(f.sources / "outside.bin", "x");
  probe_write(escaping / "w.bin", "x");
  // The target exists and is a regular file, so the refusal is about its place outside the
  // selected folder and not about a broken link.
  fs::create_symlink("../outside.bin", escaping / "out.bin");
  const fs::path to_dir = f.sources / "to-dir";
  fs::create_directories(to_dir / "d");
  // This target lies inside the selected folder, so it passes as far as its place goes and is
  // refused for being a directory.
  fs::create_directory_symlink("d", to_dir / "dlink");
  const fs::path loop = f.sources / "loop";
  fs::create_directories(loop);
  // The two links point at each other, so following either ends in ELOOP, which is error 40 on
  // Linux. The expected text names "a", so that link has to be the one reported.
  fs::create_symlink("b", loop / "a");
  fs::create_symlink("a", loop / "b");
  const fs::path fifo = f.sources / "fifo";
  fs::create_directories(fifo);
  // A pipe with no writer would block whoever opens it for reading. The probe has to refuse it by
  // its type instead of opening it.
  ASSERT_EQ(::mkfifo((fifo / "pipe").c_str(), 0600), 0);
  const fs::path non_utf8 = f.sources / "non-utf8";
  // The byte 0xff cannot occur in valid UTF-8. The expected error therefore leaves the path out
  // instead of quoting it.
  probe_write(non_utf8 / "bad\xff.bin", "x");
  const fs::path backslash = f.sources / "backslash";
  // On Linux a backslash is an ordinary character in a file name, so the file can be created, but
  // it is refused as part of an import path.
  probe_write(backslash / "a\\b", "x");
  const fs::path empty = f.sources / "empty";
  // Folders alone do not make a raw model: there are two levels here and not one file in them.
  fs::create_directories(empty / "only" / "folders");

  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {escaping, fmt::format("symlink {} escapes the selected source folder",
                             (escaping / "out.bin").native())},
      {to_dir,
       fmt::format("symlink {} does not target a regular file", (to_dir / "dlink").native())},
      {loop,
       fmt::format("cannot resolve symlink {}: Too many levels of symbolic links (os error 40)",
                   (loop / "a").native())},
      {fifo, fmt::format("unsupported source entry {}", (fifo / "pipe").native())},
      {non_utf8, "source contains a non-UTF-8 path"},
      {backslash, "invalid source path: expected a canonical relative path"},
      {empty, "raw model folder contains no regular files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.probe_error(c.path), c.error) << c.path;
  }
}

TEST(ModelFolderProbe, ReadOnlyCacheRootsAreReferenced) {
  ProbeFixture f;
  const fs::path read_only = f.dir / "shared-cache";
  probe_write(read_only / "raw" / "w.bin", "w");
  probe_blob_repo(read_only / "hub", "org/shared", {{"x.safetensors", "x"}});
  core::Manifest manifest;
  // Lists the primary cache as well as the shared one. Only the second is marked read-only, and it
  // is what makes sources under it count as referenced.
  manifest.cache_disks.push_back({.host_path = f.primary.native()});
  manifest.cache_disks.push_back({.host_path = read_only.native(), .read_only = true});
  f.config.manifest = manifest;

  auto raw = f.probe(read_only / "raw");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->response.source_ownership, SourceOwnership::kReferenced);
  EXPECT_EQ(raw->response.modes.move,
            ModeAvailability::no("referenced cache sources are read-only"));
  EXPECT_EQ(raw->response.modes.link, ModeAvailability::yes());

  auto hub = f.probe(read_only);
  ASSERT_TRUE(hub) << hub.error();
  EXPECT_EQ(hub->response.source_ownership, SourceOwnership::kReferenced);
  // The repository carries the actual reason and the folder a summary of it. A caller that shows
  // just the folder's modes does not learn why the move is closed.
  EXPECT_EQ(hub->response.repositories.at(0).modes.move,
            ModeAvailability::no("referenced cache sources are read-only"));
  EXPECT_EQ(hub->response.modes.move,
            ModeAvailability::no("at least one repository cannot be moved safely"));
  EXPECT_EQ(hub->response.modes.copy, ModeAvailability::yes());
}

TEST(ModelFolderProbe, DepthIsBoundedAt16Levels) {
  ProbeFixture f;
  // Counts the folders below the selected one: sixteen nested "d" folders with a file in the last
  // pass, and a seventeenth fails. The selected folder itself is not counted.
  for (const int levels : {16, 17}) {
    fs::path deep = f.sources / fmt::format("deep{}", levels);
    fs::path at = deep;
    for (int i = 0; i < levels; ++i) at /= "d";
    probe_write(at / "w.bin", "w");
    auto analysis = f.probe(deep);
    if (levels == 16) {
      EXPECT_TRUE(analysis) << analysis.error();
    } else {
      EXPECT_EQ(f.probe_error(deep), "source tree exceeds the maximum depth of 16");
    }
  }
}

TEST(ModelFolderProbe, CancelledBeforeAnythingIsRead) {
  ProbeFixture f;
  probe_write(f.sources / "raw" / "w.bin", "w");
  // Set before the call, on a source that would otherwise be accepted, so cancellation is the only
  // way this probe can fail.
  std::atomic<bool> cancelled{true};
  auto analysis =
      analyse_import_source((f.sources / "raw").native(), f.config, ImportCancelCheck(&cancelled));
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error(), "Model folder import cancelled by the operator");
}

TEST(ModelFolderProbe, SlugRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/data/Models/My Llama__v2..Q4", "my-llama__v2.q4"},
      {"/srv/---", "model"},
      {"/", "model"},
      {"  /data/Qwen2.5-7B/  ", "qwen2.5-7b"},
      {"C:\\models\\Mistral 7B", "mistral-7b"},
      {"/x/--a..b__c--", "a.b__c"},
      {"/x/Ünïcode Ö", "n-code"},
      {"/x/\u212Aelvin \u0130x", "kelvin-i-x"},
      {"/x/a.-.b", "a.-.b"},
      {"", "model"},
  };
  for (const auto& [text, slug] : cases) {
    EXPECT_EQ(private_model_slug(text), slug) << text;
  }
  // The slug is cut at 64 characters, which here ends it on the dash after the 63 letters. That
  // dash is dropped too, so the result is 63 long, while 70 plain letters give the full 64.
  const std::string long_name = "/x/" + std::string(63, 'a') + "-bcd";
  EXPECT_EQ(private_model_slug(long_name), std::string(63, 'a'));
  EXPECT_EQ(private_model_slug("/x/" + std::string(70, 'b')), std::string(64, 'b'));
}

TEST(ModelFolderProbe, SizesStopBelowTheSafeIntegerLimit) {
  // The mount exists only in the run that was started on the tmpfs. The first run skips this
  // block, starts the test again further down and reports what that run returned.
  if (auto mount = testing::tmpfs_of_this_child()) {
    const fs::path primary = *mount / "cache";
    fs::create_directories(primary);
    ImportCacheConfig config;
    config.manifest_path = *mount / "manifest.json";
    config.environment.cache_host_path = primary.native();
    const fs::path raw = *mount / "raw";
    fs::create_directories(raw);
    // The largest total that is still accepted. It is split below into kMax / 2 and the remainder,
    // which add up to it exactly even when it is odd, as 7 splits into 3 and 4.
    constexpr std::uint64_t kMax = kSafeIntegerLimit - 1;
    // ftruncate sets a file's length without writing its content, so files of this size fit on a
    // mount of 64 MB. The sizes the probe adds up are lengths, not space in use.
    const auto sparse = [](const fs::path& path, std::uint64_t size) {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    };
    sparse(raw / "a.bin", kMax / 2);
    sparse(raw / "b.bin", kMax - kMax / 2);
    auto exact = analyse_import_source(raw.native(), config, ImportCancelCheck{});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->response.total_bytes, kMax);
    // One byte more crosses the limit. The probe must then fail as a whole instead of answering
    // with a capped total.
    sparse(raw / "c.bin", 1);
    auto over = analyse_import_source(raw.native(), config, ImportCancelCheck{});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "source size exceeds the protocol's safe integer range");
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("64m");
  // A machine that cannot provide the mount skips the test instead of failing it, and the output
  // says why.
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(ModelFolderProbe, AnotherFilesystemClosesLinkAndMove) {
  if (auto mount = testing::tmpfs_of_this_child()) {
    // The primary cache stays on the test's temporary folder; the sources live on the tmpfs.
    ProbeFixture f;
    // A hard link and a rename both stay within one file system, so neither can reach the primary
    // cache from here.
    const fs::path raw = *mount / "raw";
    probe_write(raw / "w.bin", "w");
    auto moved = f.probe(raw);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->response.modes.link,
              ModeAvailability::no("source files and primary cache are on different filesystems"));
    EXPECT_EQ(moved->response.modes.move,
              ModeAvailability::no(
                  "source cannot be renamed safely (different filesystem or absolute symlink)"));

    const fs::path hub = *mount / "hubcache";
    // The same situation seen through a hub folder. The texts differ by level: the folder speaks
    // of "at least one" file or repository, and the repository itself names the two file systems.
    probe_blob_repo(hub, "org/far", {{"x.safetensors", "x"}});
    auto far = f.probe(hub);
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(far->response.modes.link,
              ModeAvailability::no("at least one selected source file is on another filesystem"));
    EXPECT_EQ(far->response.modes.move,
              ModeAvailability::no("at least one repository cannot be moved safely"));
    EXPECT_EQ(
        far->response.repositories.at(0).modes.move,
        ModeAvailability::no("source repository and primary cache are on different filesystems"));
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("16m");
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
}  // namespace velmora::model_import
