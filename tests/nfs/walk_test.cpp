/*
 * Tests directory listings, path lookups and snapshot walks over NFS. Trees with files, links and
 * deep folders are built in the exported folder and then walked through the client, which returns
 * records or one error text. Replies that a normal server does not send come from a relay that
 * rewrites READDIRPLUS answers. The walks carry a stack of directory handles that starts at the
 * repository root, and the tests check that links and paths cannot climb above it.
 */
#include "modules/cache/origin/nfs/walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/cache/origin/nfs/repo.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"

namespace velmora::cache {

// GoogleTest finds this function by argument-dependent lookup, so it has to stand in the namespace
// of NfsSnapshotFile and not in the unnamed one below.
void PrintTo(const NfsSnapshotFile& file, std::ostream* out) {
  *out << '"' << file.path << "\" " << file.size;
}

namespace nfs_test {
namespace {

using testing::RpcRelay;
using Records = std::vector<NfsSnapshotFile>;

class NfsListing : public OriginTest {};

TEST_F(NfsListing, TenThousandEntriesArriveOverSeveralPagesInServerOrder) {
  std::set<std::string> created;
  fs::create_directories(dir_ / "many");
  // The files have one byte each, so their size can be checked too, and the names sort the same
  // way as text and as numbers.
  for (int i = 0; i < 10000; ++i) {
    const std::string name = fmt::format("file-{:05}", i);
    std::ofstream(dir_ / "many" / name).put('x');
    created.insert(name);
  }
  NfsOrigin& origin = open("many");

  auto listing = runtime_.block_on(nfs_read_dir(origin, origin.root));
  ASSERT_TRUE(listing) << listing.error();

  // The same directory page by page: the listing is these pages joined in order.
  std::vector<std::string> paged;
  std::size_t pages = 0;
  // Cookie 0 with a verifier of eight zero bytes asks for the start of a directory.
  std::uint64_t cookie = 0;
  std::string verifier(8, '\0');
  for (bool eof = false; !eof; ++pages) {
    auto page = runtime_.block_on(nfs_read_dir_page(origin, origin.root, cookie, verifier));
    ASSERT_TRUE(page) << page.error();
    for (const NfsDirEntry& entry : page->entries) paged.push_back(entry.raw_name);
    // The cookie says where the next page begins and the verifier belongs to it, so both have to
    // go into the next request together.
    cookie = page->cookie;
    verifier = page->verifier;
    eof = page->eof;
    // Bounds the loop in case the end marker does not come.
    ASSERT_LT(pages, 1000u);
  }
  EXPECT_GT(pages, 1u);

  std::vector<std::string> listed;
  for (const NfsDirEntry& entry : *listing) {
    listed.push_back(entry.raw_name);
    EXPECT_EQ(entry.kind, NfsFileType::kRegular) << entry.name;
    EXPECT_EQ(entry.size, 1u) << entry.name;
    EXPECT_TRUE(entry.handle) << entry.name;
  }
  EXPECT_EQ(listed, paged);
  // The set shows that no name is missing or foreign, and the size check after it that none came
  // twice, which a set alone would hide.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), created);
  EXPECT_EQ(listed.size(), created.size());
}

// Pages that would have the client ask for the same page forever.
TEST_F(NfsListing, APageThatDoesNotMoveTheCookieEndsTheListing) {
  struct Case {
    std::string name;
    // Makes a rewrite for the relay from the server's first reply, kept in `first`.
    std::function<std::optional<std::string>(std::string& first, std::string reply)> rewrite;
    std::size_t calls;
  };
  // The number of calls shows how soon the client notices. An empty page that is not the end gives
  // no new cookie, so one call is enough. A repeated page shows itself when the second answer
  // brings the same cookie as the first.
  const std::vector<Case> cases = {
      {"an empty page that is not the last",
       [](std::string&, std::string reply) -> std::optional<std::string> {
         // NFS3_OK, no directory attributes, a zero verifier, no entry, not the end.
         return testing::XdrWriter()
             .raw(std::string_view(reply).substr(0, testing::rpc_reply_results_offset(reply)))
             .u32(NFS3_OK)
             .u32(0)
             .fixed(std::string(8, '\0'))
             .u32(0)
             .u32(0)
             .take();
       },
       1},
      {"the first page again, not marked as the last",
       [](std::string& first, std::string reply) -> std::optional<std::string> {
         // The last word of the reply is the end marker. Both files fit on one page, so the server
         // sets it, and it has to be cleared to make the client ask again.
         if (first.empty()) {
           first = reply;
           testing::xdr_put_u32(first, first.size() - 4, 0);  // not the end
         }
         // The first four bytes are the transaction id of the current call. They have to come from
         // the new reply, or the client could not match the stored page to its request.
         return reply.substr(0, 4) + first.substr(4);
       },
       2},
  };
  file("dir/a", "1");
  file("dir/b", "22");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcRelay relay(peer().nfs_port());
    NfsOrigin& origin = open("dir", relay.port());
    std::string first;
    // Resetting after the origin is open means that only the calls of this listing are counted.
    relay.reset_counts();
    relay.rewrite(NFS3_READDIRPLUS, [&](std::string_view, std::string reply) {
      return c.rewrite(first, std::move(reply));
    });
    auto listing = runtime_.block_on(nfs_read_dir(origin, origin.root));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "nfs origin readdir: server made no progress");
    EXPECT_EQ(relay.calls(NFS3_READDIRPLUS), c.calls);
    // The origin was opened through this case's relay, so the fixture is torn down before the
    // relay goes out of scope. GoogleTest calls TearDown() once more after the test, so it has to
    // bear a second run.
    TearDown();
  }
}

// Each case answers the listing with one page holding one entry, without attributes.
TEST_F(NfsListing, EntriesAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    // The handle sent along with the entry. None means the reply says that no handle follows,
    // which is different from a handle of length 0.
    std::optional<std::string> handle;
    // The error, or none for an accepted entry.
    std::optional<std::string> error;
  };
  // File handles in NFS version 3 have at most 64 bytes, so 65 is the first length to refuse; 0 is
  // refused as well. The two bad names come with a valid handle of 8 bytes, so that the name alone
  // is at fault.
  const std::vector<Case> cases = {
      {"plain", std::nullopt, std::nullopt},
      {"", std::string(8, 'h'), "nfs origin readdir: server sent an entry without a name"},
      {"../x", std::string(8, 'h'),
       "nfs origin readdir: server sent an entry name with \"/\": ../x"},
      {"long-handle", std::string(65, 'h'),
       "nfs origin readdir: server sent a file handle of 65 bytes"},
      {"empty-handle", std::string(), "nfs origin readdir: server sent a file handle of 0 bytes"},
  };
  file("dir/a", "1");
  RpcRelay relay(peer().nfs_port());
  NfsOrigin& origin = open("dir", relay.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.rewrite(NFS3_READDIRPLUS, [&](std::string_view, std::string reply) {
      testing::XdrWriter page;
      page.raw(std::string_view(reply).substr(0, testing::rpc_reply_results_offset(reply)))
          .u32(NFS3_OK)
          .u32(0)
          .fixed(std::string(8, '\0'));
      // One entry in wire order: a marker that an entry follows, file id 7, the name, cookie 1 and
      // a marker for no attributes. The handle follows, or a 0 in its place.
      page.u32(1).u64(7).opaque(c.name).u64(1).u32(0);
      if (c.handle) {
        page.u32(1).opaque(*c.handle);
      } else {
        page.u32(0);
      }
      // The closing pair says that no further entry follows and that this was the last page.
      return std::optional<std::string>(page.u32(0).u32(1).take());
    });
    auto listing = runtime_.block_on(nfs_read_dir(origin, origin.root));
    if (c.error) {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().raw_name, c.name);
    // Without attributes the entry counts as a regular file of 0 bytes. The server's folder has no
    // file called "plain", so none of this can come from asking for it separately.
    EXPECT_EQ(listing->front().kind, NfsFileType::kRegular);
    EXPECT_EQ(listing->front().size, 0u);
    EXPECT_FALSE(listing->front().handle);
  }
}

TEST_F(NfsListing, ListingAFileFailsWithTheServersStatus) {
  file("plain", "data");
  NfsOrigin& origin = open();
  auto found = runtime_.block_on(nfs_lookup_path(origin, origin.root, "plain"));
  ASSERT_TRUE(found && std::holds_alternative<NfsFound>(*found));
  // The handle is valid but belongs to a regular file, so the refusal comes from the server and
  // its status name has to appear in the error.
  auto listing = runtime_.block_on(nfs_read_dir(origin, std::get<NfsFound>(*found).handle));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "nfs origin readdir: NFS3ERR_NOTDIR");
}

TEST_F(NfsListing, ANameThatIsNotUtf8IsLookedUpByItsBytes) {
  const std::string raw = "caf\xe9.bin";
  file(raw, "abcd");
  NfsOrigin& origin = open();

  auto listing = runtime_.block_on(nfs_read_dir(origin, origin.root));
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().raw_name, raw);
  // The byte e9 starts no valid UTF-8 sequence here, so the readable name has U+FFFD (ef bf bd) in
  // its place, while raw_name keeps the byte.
  EXPECT_EQ(listing->front().name, "caf\xEF\xBF\xBD.bin");

  // Lookups have to use the raw name. The readable one has lost the original byte, so the same
  // lookup with it finds nothing, as the end of this test shows.
  auto by_bytes =
      runtime_.block_on(nfs_lookup_path(origin, origin.root, listing->front().raw_name));
  ASSERT_TRUE(by_bytes) << by_bytes.error();
  ASSERT_TRUE(std::holds_alternative<NfsFound>(*by_bytes));
  const NfsFound& found = std::get<NfsFound>(*by_bytes);
  EXPECT_EQ(found.handle, listing->front().handle);
  ASSERT_TRUE(found.attributes);
  EXPECT_EQ(found.attributes->size, 4u);

  auto by_text = runtime_.block_on(nfs_lookup_path(origin, origin.root, listing->front().name));
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_TRUE(std::holds_alternative<NfsNotFound>(*by_text));
}

// A repository in the hub layout (repo/blobs, repo/snapshots/rev) in the test's folder.
class NfsSnapshotWalk : public OriginTest {
 public:
  void blob(const std::string& repo, const std::string& name, std::size_t size) {
    file(repo + "/blobs/" + name, pattern(size));
  }
  // Chain links repo/chain/c1 -> c2 -> ... -> c<n> -> ../blobs/<target>.
  void chain(const std::string& repo, int n, const std::string& target) {
    for (int i = 1; i < n; ++i) {
      link(fmt::format("{}/chain/c{}", repo, i), fmt::format("c{}", i + 1));
    }
    // The last link leads out of chain/ to the blob, so c1 is n links away from it, and a link
    // that points at c1 makes that n + 1.
    link(fmt::format("{}/chain/c{}", repo, n), "../blobs/" + target);
  }
  // The handles from the repository root down to the revision, in that order, which lets a ".."
  // step back by one. The origin must be open already, since the root comes from it.
  std::vector<NfsFileHandle> stack() {
    return {origin_->root, directory("snapshots"), directory("snapshots/rev")};
  }
  // Files f of 2^k bytes at the levels k = 0..`deepest` of repo/snapshots/rev.
  void levels(const std::string& repo, int deepest) {
    std::string path = repo + "/snapshots/rev";
    // Level 0 is rev/f with 1 byte and level 2 is rev/d1/d2/f with 4. As the sizes are powers of
    // two, a sum tells exactly which levels went into it.
    for (int level = 0; level <= deepest; ++level) {
      if (level > 0) path += fmt::format("/d{}", level);
      file(path + "/f", std::string(std::size_t{1} << level, 'x'));
    }
  }
  // Every file of repo/snapshots/rev, over a new handle on `repo`.
  std::expected<Records, std::string> walk(const std::string& repo = "repo") {
    // Opening comes first because stack() below reads the handles from the origin that open() has
    // just set.
    open(repo);
    Records records;
    auto walked = runtime_.block_on(walk_nfs_snapshot(*origin_, stack(), "", records, 0));
    if (!walked) return std::unexpected(walked.error());
    return records;
  }
};

TEST_F(NfsSnapshotWalk, RecordsFilesAndLinksIntoTheRepositoryWithTheTargetsSize) {
  blob("repo", "aaaa", 100);
  blob("repo", "bbbb", 7);
  blob("repo", "\xff", 3);
  // Seven links here and the one called "chained" below make eight, the longest chain that still
  // resolves. The next test adds one more and is refused.
  chain("repo", 7, "aaaa");
  file("repo/snapshots/rev/plain.txt", pattern(5));
  file("repo/snapshots/rev/sub/deeper/x.txt", pattern(2));
  link("repo/snapshots/rev/config.json", "../../blobs/aaaa");
  link("repo/snapshots/rev/sub/model.bin", "../../../blobs/bbbb");
  link("repo/snapshots/rev/dotted", "./sub/../plain.txt");
  link("repo/snapshots/rev/chained", "../../chain/c1");  // eight links in all
  // The target is a blob whose name is the single byte ff, so it has to be followed by its raw
  // bytes; in the record's path the byte fe of the link's own name becomes U+FFFD.
  link("repo/snapshots/rev/raw\xfe", "../../blobs/\xff");
  // This link, the one to a directory and the fifo are missing from the expected records: the walk
  // passes over them without failing.
  link("repo/snapshots/rev/dangling", "../../blobs/missing");
  link("repo/snapshots/rev/to-directory", "sub");
  ASSERT_EQ(::mkfifo((dir_ / "repo/snapshots/rev/fifo").c_str(), 0600), 0);

  auto records = walk();
  ASSERT_TRUE(records) << records.error();

  // Depth first: the files under sub/ follow each other.
  std::vector<std::size_t> under_sub;
  for (std::size_t i = 0; i < records->size(); ++i) {
    if ((*records)[i].path.starts_with("sub/")) under_sub.push_back(i);
  }
  ASSERT_EQ(under_sub.size(), 2u);
  EXPECT_EQ(under_sub[1], under_sub[0] + 1);

  // Sorting comes after the check above, which needs the order of the walk. The server is free to
  // choose the order of entries, so the full comparison needs a fixed one.
  std::ranges::sort(*records, {}, &NfsSnapshotFile::path);
  const Records expected = {
      {"chained", 100},       {"config.json", 100},    {"dotted", 5},        {"plain.txt", 5},
      {"raw\xEF\xBF\xBD", 3}, {"sub/deeper/x.txt", 2}, {"sub/model.bin", 7},
  };
  EXPECT_EQ(*records, expected);
}

TEST_F(NfsSnapshotWalk, RefusesLinksOutOfTheRepositoryLoopsAndDeepTrees) {
  struct Case {
    std::string name;
    std::function<void(NfsSnapshotWalk&, const std::string& repo)> build;
    std::string error;
  };
  // A link in snapshots/rev reaches the repository root with two "..", so the third one leaves it;
  // from rev/sub it takes four. The chain case has eight links and one pointing at them, nine in
  // all. levels(17) puts a folder d17 one level below the deepest one allowed.
  const std::vector<Case> cases = {
      {"a link climbing three levels",
       [](NfsSnapshotWalk& t, const std::string& repo) {
         t.link(repo + "/snapshots/rev/x", "../../../x");
       },
       "nfs origin: symlink escapes the repository"},
      {"a link climbing out from a subdirectory",
       [](NfsSnapshotWalk& t, const std::string& repo) {
         t.link(repo + "/snapshots/rev/sub/x", "../../../../x");
       },
       "nfs origin: symlink escapes the repository"},
      {"an absolute link",
       [](NfsSnapshotWalk& t, const std::string& repo) {
         t.link(repo + "/snapshots/rev/etc", "/etc");
       },
       "nfs origin: absolute symlink target refused"},
      {"two links pointing at each other",
       [](NfsSnapshotWalk& t, const std::string& repo) {
         t.link(repo + "/snapshots/rev/a", "b");
         t.link(repo + "/snapshots/rev/b", "a");
       },
       "nfs origin: symlink chain too deep"},
      {"nine links in a chain",
       [](NfsSnapshotWalk& t, const std::string& repo) {
         t.blob(repo, "aaaa", 1);
         t.chain(repo, 8, "aaaa");
         t.link(repo + "/snapshots/rev/chained", "../../chain/c1");
       },
       "nfs origin: symlink chain too deep"},
      {"seventeen directory levels",
       [](NfsSnapshotWalk& t, const std::string& repo) { t.levels(repo, 17); },
       "nfs origin: snapshot tree too deep"},
  };
  // Each case has a repository of its own: a folder replaced behind the server's back could leave
  // it answering from its cache.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string repo = fmt::format("case{}/repo", i);
    // Creates the parent folders up front, among them sub, which the second case puts its link
    // into.
    fs::create_directories(dir_ / repo / "snapshots/rev/sub");
    c.build(*this, repo);
    auto records = walk(repo);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), c.error);
  }
}

TEST_F(NfsSnapshotWalk, SixteenLevelsAreWalkedAndSizedDeeperOnesOnlyCountAsEmpty) {
  levels("repo", 17);
  // The length of the target text "d1/f" is what counts, not the 2 bytes of the file behind it.
  link("repo/snapshots/rev/link", "d1/f");  // counts its own size, 4 bytes
  levels("shallower", 16);

  open("repo");
  auto size = runtime_.block_on(nfs_tree_size(*origin_, directory("snapshots/rev"), 0));
  ASSERT_TRUE(size) << size.error();
  // The files at levels 0 to 16 add up to 2^17 - 1 = 131071 bytes and the link adds 4, which makes
  // 131075. The file of 131072 bytes at level 17 is left out.
  EXPECT_EQ(*size, (std::uint64_t{1} << 17) - 1 + 4);

  // On the same tree the walk fails where the size merely leaves something out, so an incomplete
  // list of files cannot pass for a whole one.
  auto too_deep = walk("repo");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nfs origin: snapshot tree too deep");

  auto records = walk("shallower");
  ASSERT_TRUE(records) << records.error();
  // One file for each level from 0 to 16, which shows that the limit itself is still allowed.
  EXPECT_EQ(records->size(), 17u);
}

TEST_F(NfsSnapshotWalk, ResolvesPathsInsideTheRepository) {
  blob("repo", "aaaa", 100);
  file("repo/snapshots/rev/plain.txt", pattern(5));
  file("repo/snapshots/rev/sub/x.txt", pattern(2));
  link("repo/snapshots/rev/config.json", "../../blobs/aaaa");
  link("repo/snapshots/rev/sub-link", "sub");
  open("repo");

  struct Case {
    std::vector<std::string> components;
    std::optional<std::uint64_t> size;  // none: resolves to nothing
  };
  // Empty and "." components are skipped and ".." goes back up. A link may stand in the middle of
  // a path. A path that ends at a directory, goes on below a file or names nothing gives an empty
  // result, not an error.
  const std::vector<Case> cases = {
      {{"plain.txt"}, 5},          {{"config.json"}, 100},
      {{"sub-link", "x.txt"}, 2},  {{"", ".", "sub", "..", "plain.txt"}, 5},
      {{"sub"}, std::nullopt},     {{"plain.txt", "x"}, std::nullopt},
      {{"missing"}, std::nullopt},
  };
  const NfsFileHandle revision = directory("snapshots/rev");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.components, "/")));
    // Holds the two directories above the revision, which is passed on its own. It is built anew
    // so that no case starts where another one ended.
    std::vector<NfsFileHandle> walk_stack = {origin_->root, directory("snapshots")};
    auto found =
        runtime_.block_on(walk_nfs_repository(*origin_, walk_stack, revision, c.components, 0));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.size.has_value());
    if (c.size) {
      ASSERT_TRUE((*found)->attributes);
      EXPECT_EQ((*found)->attributes->type, NfsFileType::kRegular);
      EXPECT_EQ((*found)->attributes->size, *c.size);
    }
  }

  // Going into snapshots and back with one ".." ends at the root, and the second ".." would leave
  // it. No link is involved, yet the same rule and the same error apply.
  std::vector<NfsFileHandle> at_root = {origin_->root};
  auto escaped = runtime_.block_on(
      walk_nfs_repository(*origin_, at_root, origin_->root, {"snapshots", "..", ".."}, 0));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "nfs origin: symlink escapes the repository");
}

// Names the server sends are judged before they become part of a path. The listing is rewritten
// to put a name of the same length as "name-two.bin" in its place, so its layout stays valid.
TEST_F(NfsListing, ARepoTreeWalkRefusesNamesThatAreNotOneEntryOfTheirDirectory) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string replaced = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      // The listing itself refuses a name that would split into components.
      {"name/two.bin", "nfs origin readdir: server sent an entry name with \"/\": name/two.bin"},
      {"name-one.bin", "nfs origin: unsafe entry name name-one.bin"},
      // Bytes that do not decode differ here, and the decoded names are the same.
      {"name-\xfe\xff.bin\xfe",
       "nfs origin: unsafe entry name name-" + replaced + replaced + ".bin" + replaced},
  };
  file("repo/name-one.bin", "1");
  file("repo/name-\xfe\xfe.bin\xfe", "3");
  file("repo/name-two.bin", "2");
  RpcRelay relay(peer().nfs_port());
  NfsOrigin& origin = open("repo", relay.port());
  // The walk without a rewrite has to succeed first, with all three files, so the refusals below
  // are due to the changed name and not to the undecodable one already there.
  RepoTree plain;
  auto walked = runtime_.block_on(walk_nfs_repo_tree(origin, origin.root, "", 0, plain));
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(plain.files.size(), 3u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    relay.rewrite(NFS3_READDIRPLUS, [&](std::string_view, std::string reply) {
      // A reply that does not contain the name passes through unchanged. Since the length stays
      // the same, the length field and padding around the name still fit.
      const auto at = reply.find("name-two.bin");
      if (at != std::string::npos) reply.replace(at, c.name.size(), c.name);
      return std::optional<std::string>(std::move(reply));
    });
    RepoTree tree;
    auto refused = runtime_.block_on(walk_nfs_repo_tree(origin, origin.root, "", 0, tree));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace nfs_test
}  // namespace velmora::cache
