/*
 * Lists models, snapshots and repository trees on an NFS origin and checks which entries count,
 * what they cost in calls and how errors come back. Repositories are written directly into the
 * export and read back over NFS, either straight from the server or through a relay that counts
 * calls and can replace replies. OriginListing holds the shared helpers; the suites derived from
 * it cover the probe, the snapshot listing and the tree walk. A relay's rewrite rule stays in
 * force until it is replaced, and its counts grow until they are reset.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/repo.hpp"
#include "modules/cache/private_metadata.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/hub_repos.hpp"
#include "support/rpc_relay.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::cache {

// gtest finds PrintTo by argument-dependent lookup, so it stands in the namespace of the type and
// not in the anonymous one below.
void PrintTo(const OriginSnapshotFile& file, std::ostream* out) {
  *out << '"' << file.path << "\" " << file.size;
}

namespace nfs_test {
namespace {

using testing::kHubRevision;
using testing::RpcRelay;
using testing::write_hub_repo;
using testing::write_private_repo;

// The NFS procedures a listing uses, counted by the relay.
struct Calls {
  std::size_t readdirplus = 0;
  std::size_t lookup = 0;
  std::size_t read = 0;

  bool operator==(const Calls&) const = default;

  // Takes the counts as they are now; a later listing through the same relay adds to the relay's
  // counts but not to this copy.
  static Calls of(const RpcRelay& relay) {
    return {relay.calls(NFS3_READDIRPLUS), relay.calls(NFS3_LOOKUP), relay.calls(NFS3_READ)};
  }
};

void PrintTo(const Calls& calls, std::ostream* out) {
  *out << fmt::format("readdirplus {} lookup {} read {}", calls.readdirplus, calls.lookup,
                      calls.read);
}

// The file handle a call record's arguments start with.
std::string call_handle(std::string_view call) {
  // The offset skips the RPC call header. READ arguments begin with the handle as a
  // length-prefixed opaque, so the result can be compared with a handle found by lookup.
  return testing::XdrReader(call, testing::rpc_call_args_offset(call)).opaque();
}

class OriginListing : public OriginTest {
 public:
  core::NfsOrigin settings(const std::string& below = {},
                           std::optional<std::uint16_t> nfs_port = {}) const {
    core::NfsOrigin settings = peer().settings(below.empty() ? name_ : name_ + "/" + below);
    if (nfs_port) settings.nfs_port = nfs_port;
    return settings;
  }

  // Uses its own settings and leaves the fixture's origin_ alone, so handles looked up there do
  // not add to the relay's counts.
  std::expected<std::vector<SharedOriginModel>, std::string> list(
      std::size_t limit, const std::string& below = {},
      std::optional<std::uint16_t> nfs_port = {}) {
    return runtime_.block_on(list_nfs_origin_models(settings(below, nfs_port), limit));
  }

  static std::vector<std::string> names(const std::vector<SharedOriginModel>& models) {
    std::vector<std::string> names;
    for (const auto& model : models) names.push_back(model.hf_repo);
    return names;
  }

  // The handle of a file below the test's folder.
  NfsFileHandle file_handle(const fs::path& relative) {
    // An origin that is already open is reused, so after a walk the handle comes from the same
    // origin the walk used.
    if (!origin_) open();
    const NfsFileHandle parent = directory(relative.parent_path());
    auto found = runtime_.block_on(nfs_lookup_path(*origin_, parent, relative.filename().string()));
    // Any other outcome of the lookup is a broken setup, and the exception ends the test there.
    if (!found || !std::holds_alternative<NfsFound>(*found)) {
      throw std::runtime_error("no file " + relative.string());
    }
    return std::get<NfsFound>(*found).handle;
  }
};

TEST_F(OriginListing, AnOriginWithoutHubHasNoModels) {
  // The repository lies at the origin root and not under hub/, so it is no model; a missing hub
  // gives an empty list and no error.
  file("models--org--a/refs/main", kHubRevision);
  auto models = list(10);
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(models->empty());
}

TEST_F(OriginListing, RepositoriesInNameOrderAndNoneBeyondTheLimit) {
  // Five repositories, created out of order, and entries that are no repository at all; "two"
  // holds the same first two repositories and the same other entries, so listing it costs what
  // listing the first two of "five" may cost.
  for (const std::string origin : {"five", "two"}) {
    const fs::path hub = dir_ / origin / "hub";
    const int repos = origin == "five" ? 5 : 2;
    // Counting down creates the highest name first, so name order in the result cannot come from
    // creation order. The sizes differ too: m1 has 100 bytes and m5 has 500.
    for (int i = repos; i >= 1; --i) {
      write_hub_repo(hub, fmt::format("org/m{}", i), {{"w", std::string(i * 100, 'w')}});
    }
    // All of them sort before "models--org--m1".
    write_hub_repo(hub, "org/bad-revision", {{"w", "1"}}, "not-a-revision");
    // refs/main is valid here, but there is no snapshots folder for it to point into.
    fs::create_directories(hub / "models--org--lacks-snapshots" / "refs");
    testing::write_text(hub / "models--org--lacks-snapshots" / "refs" / "main", kHubRevision);
    // The opposite case: a snapshots folder with no revision in it.
    fs::create_directories(hub / "models--org--empty" / "snapshots");
    testing::write_text(hub / "models--org--empty" / "refs" / "main", kHubRevision);
    fs::create_directories(hub / "other");
    testing::write_text(hub / "models--file", "x");
  }

  RpcRelay relay(peer().nfs_port());
  auto first_two = list(2, "five", relay.port());
  // Copied before the counts are reset for the second listing, which must cost the same.
  const Calls cost = Calls::of(relay);
  ASSERT_TRUE(first_two) << first_two.error();
  EXPECT_EQ(names(*first_two), (std::vector<std::string>{"org/m1", "org/m2"}));
  EXPECT_EQ((*first_two)[0].revision, kHubRevision);
  EXPECT_EQ((*first_two)[0].size_bytes, 100u);
  EXPECT_FALSE((*first_two)[0].private_metadata);

  relay.reset_counts();
  auto all_of_two = list(10, "two", relay.port());
  ASSERT_TRUE(all_of_two) << all_of_two.error();
  EXPECT_EQ(names(*all_of_two), names(*first_two));
  // Equal counts show that with a limit of 2 nothing was asked about m3 to m5; a listing that
  // examined all five and then cut the result would need more calls.
  EXPECT_EQ(Calls::of(relay), cost);

  auto all = list(10, "five");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"org/m1", "org/m2", "org/m3", "org/m4", "org/m5"}));
  EXPECT_EQ(all->back().size_bytes, 500u);
}

// What the inventory offers, staging must be able to fetch: the snapshot refs/main names, with a
// file in it, under a folder that reads as an id staging accepts; and the size is what that
// fetch brings.
TEST_F(OriginListing, OnlyAFetchableMainSnapshotIsListedAndItAloneIsSized) {
  const fs::path hub = dir_ / "hub";
  const std::string old_revision(40, 'e');
  const fs::path full = write_hub_repo(hub, "org/full", {{"config.json", "{}"}});
  fs::create_directories(full / "blobs");
  testing::write_text(full / "blobs" / "abc", "weights");
  // The target is relative to the link's own folder: two levels up from snapshots/<revision> is
  // the repository, where blobs/ lies.
  fs::create_symlink("../../blobs/abc", full / "snapshots" / kHubRevision / "model.bin");
  // An earlier revision with its own blob, still on the origin.
  fs::create_directories(full / "snapshots" / old_revision);
  testing::write_text(full / "snapshots" / old_revision / "model.bin", std::string(1000, 'o'));
  testing::write_text(full / "blobs" / "old", std::string(1000, 'o'));

  // refs/main names a revision whose folder is gone; another revision's is there.
  const fs::path moved = write_hub_repo(hub, "org/moved-on", {{"w", "1"}}, old_revision);
  // write_hub_repo made the snapshot under old_revision; pointing refs/main at kHubRevision leaves
  // it naming a folder that does not exist.
  testing::write_text(moved / "refs" / "main", kHubRevision);
  // The revision's folder exists and holds nothing, or nothing but a link to a missing blob.
  write_hub_repo(hub, "org/empty", {});
  const fs::path dangling = write_hub_repo(hub, "org/dangling", {});
  fs::create_symlink("../../blobs/gone", dangling / "snapshots" / kHubRevision / "model.bin");
  // Complete, but named as no hub id is: staging refuses "a/b/c" and "org/x--y".
  write_hub_repo(hub, "a/b/c", {{"w", "1"}});
  write_hub_repo(hub, "org/x--y", {{"w", "1"}});

  auto models = list(10);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(names(*models), std::vector<std::string>{"org/full"});
  EXPECT_EQ(models->front().revision, kHubRevision);
  // The 2 bytes of config.json and the 7 of "weights", counted through the link. The 1000-byte
  // file of the old revision and its blob would show at once if they were added.
  EXPECT_EQ(models->front().size_bytes, 2u + 7u);
}

// Of five private repositories only "vlmr/good" is listed. The others each break one rule: a file
// shorter than recorded, an unknown key in the record, no record at all, and a record with another
// handle than its folder. None of them fails the listing; they are left out.
TEST_F(OriginListing, APrivateModelNeedsARecordMatchingItsSnapshot) {
  const fs::path hub = dir_ / "hub";
  const PrivateModelMetadata good =
      write_private_repo(hub, "vlmr/good", {{"model.bin", "weights"}, {"cfg/c.json", "{}"}});
  // The weights as a download leaves them: a link into blobs/; and a file the record does not
  // list, which does not matter.
  const fs::path repo = hub / hub_repo_dir_name("vlmr/good");
  // A private snapshot's folder is named by the manifest's root hash, which is also the revision
  // the listing reports.
  const fs::path snapshot = repo / "snapshots" / good.manifest.root_sha256;
  const std::string blob = util::sha256_hex("weights");
  fs::create_directories(repo / "blobs");
  fs::rename(snapshot / "model.bin", repo / "blobs" / blob);
  fs::create_symlink("../../blobs/" + blob, snapshot / "model.bin");
  testing::write_text(snapshot / "README", "extra");

  const fs::path short_repo = hub / hub_repo_dir_name("vlmr/short");
  const PrivateModelMetadata short_one = write_private_repo(hub, "vlmr/short", {{"w", "1000"}});
  // The record was written for 4 bytes, "1000", and the file now has 3.
  fs::resize_file(short_repo / "snapshots" / short_one.manifest.root_sha256 / "w", 3);

  const fs::path extra_key_repo = hub / hub_repo_dir_name("vlmr/extra-key");
  const PrivateModelMetadata extra_key = write_private_repo(hub, "vlmr/extra-key", {{"w", "1"}});
  json::OJson record = private_metadata_value(extra_key);
  // The rest of the record stays valid, so the extra key alone keeps the model out.
  record["note"] = "x";
  testing::write_text(extra_key_repo / kPrivateMetadataFile, json::dump_compact(record));

  write_private_repo(hub, "vlmr/no-record", {{"w", "1"}});
  fs::remove(hub / hub_repo_dir_name("vlmr/no-record") / kPrivateMetadataFile);

  const PrivateModelMetadata other = write_private_repo(hub, "vlmr/other-handle", {{"w", "1"}});
  json::OJson moved = private_metadata_value(other);
  // The folder still says "vlmr/other-handle", so record and folder disagree.
  moved["handle"] = "vlmr/elsewhere";
  testing::write_text(hub / hub_repo_dir_name("vlmr/other-handle") / kPrivateMetadataFile,
                      json::dump_compact(moved));

  auto models = list(10);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(names(*models), std::vector<std::string>{"vlmr/good"});
  const SharedOriginModel& model = models->front();
  EXPECT_EQ(model.revision, good.manifest.root_sha256);
  EXPECT_EQ(model.private_metadata, private_metadata_value(good));
  // The snapshot only: the weights through their link, the config and the extra file.
  EXPECT_EQ(model.size_bytes, 7u + 2u + 5u);
}

TEST_F(OriginListing, AFailingReadOfAPrivateRecordFailsTheWholeListing) {
  const fs::path hub = dir_ / "hub";
  write_hub_repo(hub, "org/public", {{"w", "1"}});
  write_private_repo(hub, "vlmr/good", {{"w", "1"}});
  // Looked up before the relay exists, on a direct connection, so the rule below can tell the
  // record's READs from the rest.
  const std::string record =
      file_handle(fs::path("hub") / hub_repo_dir_name("vlmr/good") / kPrivateMetadataFile);

  RpcRelay relay(peer().nfs_port());
  relay.rewrite(NFS3_READ, [&](std::string_view call, std::string reply) {
    // READs of other files, such as refs/main, pass unchanged, so the error can only come from the
    // record.
    if (call_handle(call) != record) return std::optional<std::string>(std::move(reply));
    return std::optional<std::string>(testing::rpc_failed_reply(reply, NFS3ERR_IO));
  });
  auto models = list(10, {}, relay.port());
  ASSERT_FALSE(models);
  // A record that cannot be read is not treated as a missing one: the public model is withheld as
  // well, and the caller gets an error instead of a list that is silently short.
  EXPECT_EQ(models.error(), "nfs origin read: NFS3ERR_IO");

  // An empty rule lets the replies through again, and the same origin then lists both models.
  relay.rewrite(NFS3_READ, {});
  auto again = list(10, {}, relay.port());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(names(*again), (std::vector<std::string>{"org/public", "vlmr/good"}));
}

// Every READ of the record fails, so the listing tells whether one reached it; the record never
// has to cross the wire.
TEST_F(OriginListing, APrivateRecordOverSixtyFourMebibytesIsNeverRead) {
  const fs::path hub = dir_ / "hub";
  write_private_repo(hub, "vlmr/small", {{"w", "1"}});
  struct SizeCase {
    std::uint64_t size;
    bool read;
  };
  // The limit is inclusive: a record of exactly kMaxPrivateMetadataBytes is still read, one byte
  // more is not.
  const SizeCase cases[] = {{kMaxPrivateMetadataBytes + 1, false},
                            {kMaxPrivateMetadataBytes, true}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path relative =
        fs::path("hub") / hub_repo_dir_name("vlmr/huge") / kPrivateMetadataFile;
    // Starts from a fresh repository, since the previous case left its record stretched. The new
    // file may have another handle, so the lookup below belongs inside the loop.
    fs::remove_all(dir_ / relative.parent_path());
    write_private_repo(hub, "vlmr/huge", {{"w", "1"}});
    // A valid record followed by a hole: only its size can keep it out.
    fs::resize_file(dir_ / relative, c.size);
    const std::string record = file_handle(relative);

    // Outlives the relay: replies to the READs the failed listing left in flight may still pass
    // it until it is gone.
    std::atomic<std::size_t> record_reads = 0;
    RpcRelay relay(peer().nfs_port());
    relay.rewrite(NFS3_READ, [&](std::string_view call, std::string reply) {
      if (call_handle(call) != record) return std::optional<std::string>(std::move(reply));
      ++record_reads;
      return std::optional<std::string>(testing::rpc_failed_reply(reply, NFS3ERR_IO));
    });
    auto models = list(10, {}, relay.port());
    if (c.read) {
      ASSERT_FALSE(models);
      EXPECT_EQ(models.error(), "nfs origin read: NFS3ERR_IO");
      EXPECT_GT(record_reads, 0u);
    } else {
      // An oversized record only drops its own model; the listing succeeds and still has the small
      // one.
      ASSERT_TRUE(models) << models.error();
      EXPECT_EQ(names(*models), std::vector<std::string>{"vlmr/small"});
      EXPECT_EQ(record_reads, 0u);
    }
  }
}

// Empty on purpose: the suite name becomes part of the folder name in the export, so these tests
// get folders of their own.
class OriginProbe : public OriginListing {};

TEST_F(OriginProbe, ARootOfTenThousandEntriesCostsOnePage) {
  for (int i = 0; i < 10000; ++i) {
    // The temporary stream is closed at the end of the statement, so no more than one file is open
    // at a time.
    std::ofstream(dir_ / fmt::format("entry-{:05}", i)).put('x');
  }
  RpcRelay relay(peer().nfs_port());
  EXPECT_TRUE(runtime_.block_on(probe_shared_origin(settings({}, relay.port()))));
  // The probe stops after its first page, so its cost does not grow with the number of entries in
  // the root.
  EXPECT_EQ(relay.calls(NFS3_READDIRPLUS), 1u);
}

TEST_F(OriginProbe, OpenAndPageErrorsComeBackAsTheyAre) {
  RpcRelay relay(peer().nfs_port());
  relay.rewrite(NFS3_READDIRPLUS, [](std::string_view, std::string reply) {
    return std::optional<std::string>(testing::rpc_failed_reply(reply, NFS3ERR_ACCES));
  });
  EXPECT_EQ(runtime_.block_on(probe_shared_origin(settings({}, relay.port()))),
            std::unexpected(std::string("nfs origin readdir: NFS3ERR_ACCES")));

  const core::NfsOrigin missing = settings("no-such-folder");
  auto opened = runtime_.block_on(open_nfs_origin(missing));
  ASSERT_FALSE(opened);
  // Compared with the error of a direct open instead of a fixed text, because the point is that
  // the probe passes it on unchanged.
  EXPECT_EQ(runtime_.block_on(probe_shared_origin(missing)), std::unexpected(opened.error()));
}

class OriginSnapshots : public OriginListing {};

TEST_F(OriginSnapshots, TheMainSnapshotsFilesOrNone) {
  const fs::path hub = dir_ / "hub";
  const fs::path repo = write_hub_repo(hub, "org/model", {{"config.json", "{}"}, {"sub/f", "1"}});
  fs::create_directories(repo / "blobs");
  testing::write_text(repo / "blobs" / "abc", "weights");
  fs::create_symlink("../../blobs/abc", repo / "snapshots" / kHubRevision / "model.bin");
  const std::string other = std::string(40, 'f');
  write_hub_repo(hub, "org/no-snapshot", {{"w", "1"}}, other);
  // refs/main still names this revision, but its folder is gone.
  fs::remove_all(hub / hub_repo_dir_name("org/no-snapshot") / "snapshots" / other);

  auto snapshot = [&](const std::string& repo_id) {
    return runtime_.block_on(list_origin_snapshots(settings(), repo_id));
  };
  auto listed = snapshot("org/model");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->revision, kHubRevision);
  std::vector<OriginSnapshotFile> files = (*listed)->files;
  // Sorted because the check is about the set of files, not the order in which they were found.
  std::ranges::sort(files, {}, &OriginSnapshotFile::path);
  EXPECT_EQ(files,
            (std::vector<OriginSnapshotFile>{{"config.json", 2}, {"model.bin", 7}, {"sub/f", 1}}));

  for (const std::string repo_id : {"org/absent", "org/no-snapshot"}) {
    SCOPED_TRACE(repo_id);
    // Success holding nullopt: an absent repository and a missing main snapshot are both "none",
    // which a caller can tell from an error.
    EXPECT_EQ(snapshot(repo_id),
              (std::expected<std::optional<OriginSnapshot>, std::string>(std::nullopt)));
  }

  // A refs/main that is a directory cannot be read: an error, not none.
  fs::remove(repo / "refs" / "main");
  // The lookup of refs/main still succeeds, and it is the READ on a directory that the server
  // refuses.
  fs::create_directories(repo / "refs" / "main");
  auto unreadable = snapshot("org/model");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "nfs origin read: NFS3ERR_ISDIR");
}

class RepoTreeWalk : public OriginListing {
 public:
  std::expected<RepoTree, std::string> walk(const fs::path& relative,
                                            std::optional<std::uint16_t> nfs_port = {}) {
    // open() closes the origin of an earlier walk first. The new one stays open afterwards, so
    // file_handle() can be used to check the result.
    open({}, nfs_port);
    RepoTree tree;
    auto walked = runtime_.block_on(walk_nfs_repo_tree(*origin_, directory(relative), "", 0, tree));
    // A tree filled in part before the error is dropped, so callers see a whole tree or none.
    if (!walked) return std::unexpected(walked.error());
    return tree;
  }
};

TEST_F(RepoTreeWalk, FilesDirectoriesAndLinksNotFollowed) {
  file("repo/refs/main", kHubRevision);
  file("repo/blobs/abc", "weights");
  link("repo/snapshots/rev/model.bin", "../../blobs/abc");
  // A link to a directory is reported as a link; followed, it would list abc a second time under
  // snapshots/rev/blobs.
  link("repo/snapshots/rev/blobs", "../../blobs");
  // The bytes ff and fe are not valid UTF-8. Name and target both come back with U+FFFD in their
  // place, the bytes ef bf bd.
  link("repo/snapshots/rev/" + std::string("odd\xff", 4), "x\xfey");

  auto tree = walk("repo");
  ASSERT_TRUE(tree) << tree.error();
  std::vector<std::string> directories = tree->directories;
  std::ranges::sort(directories);
  EXPECT_EQ(directories, (std::vector<std::string>{"blobs", "refs", "snapshots", "snapshots/rev"}));
  std::vector<RepoTreeLink> links = tree->links;
  std::ranges::sort(links, {}, &RepoTreeLink::path);
  EXPECT_EQ(links,
            (std::vector<RepoTreeLink>{{"snapshots/rev/blobs", "../../blobs"},
                                       {"snapshots/rev/model.bin", "../../blobs/abc"},
                                       {"snapshots/rev/odd\xef\xbf\xbd", "x\xef\xbf\xbdy"}}));
  std::vector<RepoTreeFile> files = tree->files;
  std::ranges::sort(files, {}, &RepoTreeFile::path);
  // Only the two regular files; model.bin is among the links and does not appear here with its
  // blob's size.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "blobs/abc");
  EXPECT_EQ(files[0].size, 7u);
  EXPECT_EQ(files[0].handle, file_handle("repo/blobs/abc"));
  EXPECT_EQ(files[1].path, "refs/main");
  EXPECT_EQ(files[1].size, kHubRevision.size());
}

TEST_F(RepoTreeWalk, SixteenLevelsAreWalkedAndSeventeenAreTooDeep) {
  std::string sixteen = "deep";
  // Gives deep/d1/.../d16, so the file added below lies in a directory of the sixteenth level.
  for (int level = 1; level <= 16; ++level) sixteen += fmt::format("/d{}", level);
  file(sixteen + "/f", "1");
  // lexically_relative drops the leading "deep", which gives deeper/d1/.../d16/d17. d17 is empty:
  // the directory alone is enough to exceed the limit.
  fs::create_directories(dir_ / "deeper" / fs::path(sixteen).lexically_relative("deep") / "d17");

  auto walked = walk("deep");
  ASSERT_TRUE(walked) << walked.error();
  // d1 to d16; the directory the walk starts from is not counted.
  EXPECT_EQ(walked->directories.size(), 16u);
  ASSERT_EQ(walked->files.size(), 1u);
  EXPECT_EQ(walked->files[0].path, fs::path(sixteen).lexically_relative("deep").string() + "/f");

  auto too_deep = walk("deeper");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nfs origin: repo tree too deep");
}

// The server answers the listing with one entry of the given type and no handle.
TEST_F(RepoTreeWalk, AnEntryWithoutAHandleEndsTheWalk) {
  struct Case {
    NfsFileType type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {NfsFileType::kRegular, "nfs origin: server returned no file handle"},
      {NfsFileType::kDirectory, "nfs origin: server returned no dir handle"},
      {NfsFileType::kSymlink, "nfs origin: server returned no link handle"},
  };
  // Makes repo/ a real directory, so that looking it up succeeds and only its listing is replaced.
  file("repo/a", "1");
  RpcRelay relay(peer().nfs_port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    relay.rewrite(NFS3_READDIRPLUS, [&](std::string_view, std::string reply) {
      testing::XdrWriter page;
      // Keeps the server's own RPC reply header, which the client needs to match the reply to its
      // call, and replaces the results: status OK, no directory attributes and an 8-byte cookie
      // verifier.
      page.raw(std::string_view(reply).substr(0, testing::rpc_reply_results_offset(reply)))
          .u32(NFS3_OK)
          .u32(0)
          .fixed(std::string(8, '\0'));
      // One entry follows: file id 7, its name, and cookie 1.
      page.u32(1).u64(7).opaque("entry").u64(1);
      // Attributes: type, mode, nlink, uid, gid, size, used, rdev, fsid, fileid, three times.
      page.u32(1).u32(static_cast<std::uint32_t>(c.type)).u32(0644).u32(1).u32(0).u32(0);
      page.u64(1).u64(1).u32(0).u32(0).u64(1).u64(7);
      // rdev was the last of the single fields; these are the three times, each as seconds and
      // nanoseconds.
      for (int i = 0; i < 6; ++i) page.u32(0);
      page.u32(0);  // no handle
      // No further entry, and end of directory set, so the client has no reason to ask for another
      // page.
      return std::optional<std::string>(page.u32(0).u32(1).take());
    });
    EXPECT_EQ(walk("repo", relay.port()), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace nfs_test
}  // namespace velmora::cache
