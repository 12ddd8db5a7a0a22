/*
 * Runs the NFS write, remove, rename, lookup and upload calls against a running NFS peer and
 * checks their effect by looking at the exported directory through the local filesystem. Each test
 * works in its own folder of the export, opens an origin on it and blocks on the returned task.
 * The origin either talks to the server directly or through a relay that edits the replies of one
 * procedure and counts calls, which is how odd servers and lost writes are simulated. The server
 * still carries out a call whose reply is edited, so the files on disk and the client's view may
 * differ on purpose. Origins must be closed before their relays go away.
 */
#include "modules/cache/origin/nfs/seed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/nfs_peer.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::NfsPeer;
using testing::read_text;
using testing::RpcRelay;
using testing::TempDir;
using testing::write_text;

// NFSv3 procedure numbers, by which the relay selects the replies to rewrite and the calls to
// count.
constexpr std::uint32_t kProcWrite = 7;
constexpr std::uint32_t kProcCreate = 8;
constexpr std::uint32_t kProcMkdir = 9;
constexpr std::uint32_t kProcRemove = 12;
constexpr std::uint32_t kProcCommit = 21;

// ---- reply bodies (the procedure's result, from its status on) --------------------------------

std::uint32_t get_u32(const std::string& body, std::size_t at) {
  // The offset counts from the status word, because the callers hold a body already cut free of
  // its RPC header.
  return testing::XdrReader(body, at).u32();
}

void put_u32(std::string& body, std::size_t at, std::uint32_t v) {
  testing::xdr_put_u32(body, at, v);
}

// A WRITE3resok ends with count, committed and the 8-byte verifier.
std::size_t write_count_at(const std::string& body) { return body.size() - 16; }
// Counted from the end because the attributes in front of these fields are optional and vary in
// length. The tail is 4 bytes of count, 4 of committed and 8 of verifier, so committed starts 12
// bytes before the end.
std::size_t write_committed_at(const std::string& body) { return body.size() - 12; }

// A WRITE reply turned into a refusal with `status`: WRITE3resfail is the resok without its
// last three fields.
std::string refuse_write(std::string body, std::uint32_t status) {
  // The body must come from a successful WRITE. A failure reply has no such tail, and the cut
  // below would then eat into its attributes.
  put_u32(body, 0, status);
  // 4 bytes of count, 4 of committed and 8 of verifier make the 16 that go.
  body.resize(body.size() - 16);
  return body;
}

// A MKDIR/CREATE reply whose post_op_fh3 says no handle follows.
std::string drop_new_handle(std::string body) {
  // A failed call, or a reply that already carries no handle, passes as it is. In a success the
  // status is at 0, the handle flag at 4, the handle's length at 8 and its bytes from 12.
  if (get_u32(body, 0) != 0 || get_u32(body, 4) != 1) return body;
  const std::uint32_t length = get_u32(body, 8);
  // XDR pads opaque data to a multiple of four: a handle of 29 bytes takes 32, so 36 bytes are
  // erased together with the length word.
  const std::size_t padded = (length + 3) / 4 * 4;
  // The flag has to be cleared along with the erased bytes, or the client would read the
  // attributes that now follow as a handle.
  put_u32(body, 4, 0);
  body.erase(8, 4 + padded);
  return body;
}

// Replies of one procedure, numbered from 1 in the order they pass.
using BodyRewrite = std::function<std::string(std::string body, int nth)>;

// Each byte depends on its offset, with a period of 26, so a piece stored at the wrong place shows
// up unless it is shifted by a multiple of 26.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Owns what a test needs on both sides of the connection: the folder on the export, the runtime
// that drives the tasks, and the origins and relays opened so far. Tests prepare and inspect files
// through dir_, while the calls under test reach the same files through origin.root.
class NfsSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_NFS(NfsPeer::instance());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together, such as NfsSeedTest.UploadDepthLimit, keep tests from sharing
    // a folder.
    folder_ = std::string(info->test_suite_name()) + "." + info->name();
    dir_ = NfsPeer::instance().export_dir() / folder_;
    // An aborted earlier run may have left files here, which would change what uploads resume or
    // skip.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // Closing comes before the relays are dropped, since a relayed origin's connection runs
    // through its relay. The deque then holds only moved-from origins, which clear() discards.
    for (auto& origin : opened_) runtime_.block_on(close_nfs_origin(std::move(origin)));
    opened_.clear();
    relays_.clear();
    fs::remove_all(dir_);
  }

  // Depends on folder_, so it gives the test's own folder only once SetUp has run.
  core::NfsOrigin settings() const { return NfsPeer::instance().settings(folder_); }

  // An origin rooted at this test's folder; with `write_size` set, the most each WRITE carries.
  // Its calls get the product's own limits: every one of them is meant to be answered.
  NfsOrigin& open(core::NfsOrigin where, std::optional<std::uint32_t> write_size = std::nullopt) {
    // A failure is thrown because the function returns a reference and has no other way to report
    // it; GoogleTest turns the exception into a test failure.
    auto opened = runtime_.block_on(open_nfs_origin(std::move(where)));
    if (!opened) throw std::runtime_error("open: " + opened.error());
    opened_.push_back(std::move(*opened));
    // Set after opening, so that it replaces whatever size the origin was opened with. Small
    // values split short strings into several WRITE calls.
    if (write_size) opened_.back().write_size = *write_size;
    return opened_.back();
  }
  NfsOrigin& open_direct(std::optional<std::uint32_t> write_size = std::nullopt) {
    return open(settings(), write_size);
  }

  // An origin whose NFS connection passes a relay that counts every procedure and rewrites the
  // replies of `procedure`.
  NfsOrigin& open_relayed(std::uint32_t procedure, BodyRewrite rewrite,
                          std::optional<std::uint32_t> write_size = std::nullopt) {
    // The relay has to run first, as its port goes into the settings. Being the last in the list
    // also makes it the one calls() reads, so a test that opens a second relayed origin no longer
    // sees the first one's counts.
    relays_.push_back(start_relay(procedure, std::move(rewrite)));
    core::NfsOrigin where = settings();
    where.nfs_port = relays_.back()->port();
    return open(where, write_size);
  }

  static std::unique_ptr<RpcRelay> start_relay(std::uint32_t procedure, BodyRewrite rewrite) {
    auto relay = std::make_unique<RpcRelay>(NfsPeer::instance().nfs_port());
    // The relay may copy the function for each reply: the count lives outside it.
    auto replies = std::make_shared<std::atomic<int>>(0);
    // Wraps a body rewrite into a rewrite of whole RPC replies: the header is split off, the body
    // is edited, and both are joined again. The body may therefore change its length.
    relay->rewrite(procedure,
                   [rewrite = std::move(rewrite), replies](std::string_view, std::string reply) {
                     const std::size_t results = testing::rpc_reply_results_offset(reply);
                     // The increment comes before the call, so the first reply is number 1.
                     std::string body = rewrite(reply.substr(results), ++*replies);
                     // Keeps the RPC header as the server sent it, including the transaction id by
                     // which the client matches the reply to its call.
                     reply.resize(results);
                     return std::optional<std::string>(reply + body);
                   });
    return relay;
  }
  // Calls of `procedure` through the latest relay.
  std::size_t calls(std::uint32_t procedure) const { return relays_.back()->calls(procedure); }

  // Blocks until the task has finished. Temporaries passed to the call under test, such as names
  // and contents, live until the end of the caller's full expression and so outlast the coroutine.
  template <class T>
  T run(util::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Declared before the origins and relays, hence destroyed after them.
  util::Runtime runtime_{2};
  std::string folder_;
  fs::path dir_;
  // A deque: the references open() gave out stay valid.
  std::deque<NfsOrigin> opened_;
  // Each origin opened through a relay keeps it until the test ends.
  std::vector<std::unique_ptr<RpcRelay>> relays_;
};

// For tests that use the relay only to count calls.
BodyRewrite unchanged() {
  return [](std::string body, int) { return body; };
}

// ---- files, directories, removal, rename --------------------------------------------------------

TEST_F(NfsSeedTest, WriteFileCreatesWritesInPiecesAndKeepsWhatItDoesNotCover) {
  // With 4 bytes per WRITE the ten digits go out as 4, 4 and 2, so the content is right only if
  // the offsets advance correctly.
  NfsOrigin& origin = open_direct(4);
  ASSERT_TRUE(run(nfs_write_file(origin, origin.root, "ten", "0123456789")));
  EXPECT_EQ(read_text(dir_ / "ten"), "0123456789");

  ASSERT_TRUE(run(nfs_write_file(origin, origin.root, "empty", "")));
  ASSERT_TRUE(fs::is_regular_file(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);

  // CREATE sends no size: an existing file keeps the bytes past what is written.
  write_text(dir_ / "old", "XXXXXXXX");
  ASSERT_TRUE(run(nfs_write_file(origin, origin.root, "old", "ab")));
  EXPECT_EQ(read_text(dir_ / "old"), "abXXXXXX");
}

TEST_F(NfsSeedTest, MakeDirAndCreateFileGiveUsableHandles) {
  NfsOrigin& origin = open_direct();
  auto made = run(nfs_make_dir(origin, origin.root, "sub"));
  ASSERT_TRUE(made) << made.error();
  auto created = run(nfs_create_file(origin, *made, "f"));
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(fs::is_regular_file(dir_ / "sub" / "f"));
  ASSERT_TRUE(run(nfs_write_file(origin, *made, "g", "x")));
  EXPECT_EQ(read_text(dir_ / "sub" / "g"), "x");

  // Creating a directory that exists is an error at this level. The upload, by contrast, enters
  // existing directories.
  auto again = run(nfs_make_dir(origin, origin.root, "sub"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "nfs origin mkdir sub: NFS3ERR_EXIST");
}

// Removal is idempotent: an absent name is a success, so cleanup can be repeated without checking
// first.
TEST_F(NfsSeedTest, MissingNamesCountAsRemoved) {
  NfsOrigin& origin = open_direct();
  EXPECT_TRUE(run(nfs_remove_file(origin, origin.root, "absent")));
  EXPECT_TRUE(run(nfs_remove_tree(origin, origin.root, "absent")));
}

TEST_F(NfsSeedTest, RemoveTreeRemovesNestedDirectoriesFilesAndLinks) {
  const fs::path top = dir_ / "tree";
  fs::create_directories(top / "a" / "b" / "c");
  fs::create_directories(top / "empty");
  write_text(top / "f", "1");
  write_text(top / "a" / "g", "22");
  write_text(top / "a" / "b" / "c" / "h", "333");
  fs::create_symlink("../g", top / "a" / "b" / "to-g");
  // Neither a dangling link nor a link to a directory may be followed: the first has no target to
  // find, the second leads back into the tree being removed.
  fs::create_symlink("missing", top / "a" / "dangling");
  fs::create_symlink("a", top / "to-dir");
  write_text(dir_ / "keep", "k");

  NfsOrigin& origin = open_direct();
  auto removed = run(nfs_remove_tree(origin, origin.root, "tree"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  EXPECT_EQ(read_text(dir_ / "keep"), "k");

  // A single file or link is removed as it is; a link to a directory never empties it.
  fs::create_directories(dir_ / "target");
  write_text(dir_ / "target" / "t", "t");
  fs::create_symlink("target", dir_ / "link");
  ASSERT_TRUE(run(nfs_remove_tree(origin, origin.root, "link")));
  ASSERT_TRUE(run(nfs_remove_tree(origin, origin.root, "keep")));
  // symlink_status looks at the link itself. A plain exists() would follow it and also report
  // false for a link left behind without its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_FALSE(fs::exists(dir_ / "keep"));
  EXPECT_EQ(read_text(dir_ / "target" / "t"), "t");
}

// A tree deeper than any repository ends the removal before it goes further down; what is
// within reach is left as it was.
TEST_F(NfsSeedTest, RemoveTreeRefusesEndlessDepth) {
  struct Case {
    int levels;
    bool removed;
  };
  NfsOrigin& origin = open_direct();
  // The cases lie on both sides of the limit: 64 directories nested below "deep" are removed, 66
  // are refused. The behaviour at 65 is not pinned down here.
  for (const Case c : {Case{64, true}, Case{66, false}}) {
    fs::path deepest = dir_ / "deep";
    for (int i = 0; i < c.levels; ++i) deepest /= "d";
    fs::create_directories(deepest);
    auto removed = run(nfs_remove_tree(origin, origin.root, "deep"));
    if (c.removed) {
      EXPECT_TRUE(removed) << removed.error();
      EXPECT_FALSE(fs::exists(dir_ / "deep"));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), "nfs origin: remote tree too deep");
      // The deepest directory still being there shows that the refusal came before anything on the
      // way down was deleted.
      EXPECT_TRUE(fs::is_directory(deepest));
      fs::remove_all(dir_ / "deep");
    }
  }
}

TEST_F(NfsSeedTest, RemoveTreeStopsAtTheFirstRefusedFile) {
  fs::create_directories(dir_ / "tree" / "sub");
  write_text(dir_ / "tree" / "sub" / "only", "x");
  NfsOrigin& origin = open_relayed(kProcRemove, [](std::string body, int) {
    // Only the status needs changing, because a REMOVE reply has the same layout for success and
    // failure. The server has already deleted the file, which is why the test checks the directory
    // and not the file.
    put_u32(body, 0, 13);  // NFS3ERR_ACCES
    return body;
  });
  auto removed = run(nfs_remove_tree(origin, origin.root, "tree"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "nfs origin remove only: NFS3ERR_ACCES");
  // Nothing above the refused file was touched.
  EXPECT_TRUE(fs::is_directory(dir_ / "tree" / "sub"));
}

TEST_F(NfsSeedTest, RenameMovesInsideOneDirectory) {
  write_text(dir_ / "staging", "s");
  NfsOrigin& origin = open_direct();
  ASSERT_TRUE(run(nfs_rename(origin, origin.root, "staging", "final")));
  EXPECT_FALSE(fs::exists(dir_ / "staging"));
  EXPECT_EQ(read_text(dir_ / "final"), "s");

  // The first rename consumed the source, so repeating it fails even though the destination
  // exists.
  auto missing = run(nfs_rename(origin, origin.root, "staging", "final"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "nfs origin rename staging → final: NFS3ERR_NOENT");
}

TEST_F(NfsSeedTest, FsStatReportsTheExportFigures) {
  NfsOrigin& origin = open_direct();
  auto figures = run(nfs_fs_stat(origin));
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->total_bytes, 0u);
  // The figures belong to the machine running the peer, so only their relation can be checked.
  EXPECT_LE(figures->available_bytes, figures->total_bytes);
}

TEST_F(NfsSeedTest, ReadOriginRevision) {
  const std::string revision(40, 'c');
  fs::create_directories(dir_ / "models--org--repo" / "refs");
  write_text(dir_ / "models--org--repo" / "refs" / "main", revision + "\n");
  fs::create_directories(dir_ / "models--org--norefs");
  write_text(dir_ / "models--org--file", "not a directory");

  NfsOrigin& origin = open_direct();
  struct Case {
    const char* repository;
    std::optional<std::string> revision;
  };
  // The line end after the revision is stripped. A repository without refs, a plain file in its
  // place and a missing name all give an empty optional, not an error, so callers can tell "no
  // revision" from a failed call.
  for (const Case& c : {Case{"models--org--repo", revision}, Case{"models--org--norefs", {}},
                        Case{"models--org--file", {}}, Case{"models--org--absent", {}}}) {
    auto read = run(read_origin_revision(origin, origin.root, c.repository));
    ASSERT_TRUE(read) << c.repository << ": " << read.error();
    EXPECT_EQ(*read, c.revision) << c.repository;
  }
}

// ---- the stable write against odd servers -------------------------------------------------------

TEST_F(NfsSeedTest, WriteFollowsTheCountsTheServerAcknowledges) {
  struct Case {
    const char* name;
    // The first WRITE reply's count, from the count the server really took.
    std::function<std::uint32_t(std::uint32_t)> first_count;
    std::size_t writes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // The rest goes in a second WRITE at offset 5.
      {"half", [](std::uint32_t n) { return n / 2; }, 2, std::nullopt},
      {"zero", [](std::uint32_t) { return 0u; }, 1, "nfs origin write: server accepted zero bytes"},
      {"oversized", [](std::uint32_t n) { return n + 1; }, 1,
       "nfs origin write: server acknowledged more bytes than were sent"},
  };
  // A new relay for each case starts both the reply number and the call count from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NfsOrigin& origin = open_relayed(kProcWrite, [&](std::string body, int nth) {
      // Only the first reply is falsified. For "half" the server took 10 bytes but reports 5, and
      // the second WRITE then gets its true count, which ends the loop after two calls.
      if (nth == 1)
        put_u32(body, write_count_at(body), c.first_count(get_u32(body, write_count_at(body))));
      return body;
    });
    auto written = run(nfs_write_file(origin, origin.root, c.name, "0123456789"));
    EXPECT_EQ(calls(kProcWrite), c.writes);
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error);
    } else {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_text(dir_ / c.name), "0123456789");
    }
  }
}

TEST_F(NfsSeedTest, UnstableWritesAreCommitted) {
  NfsOrigin& origin = open_relayed(
      kProcWrite,
      [](std::string body, int) {
        put_u32(body, write_committed_at(body), 0);  // UNSTABLE
        return body;
      },
      4);
  ASSERT_TRUE(run(nfs_write_file(origin, origin.root, "f", "0123456789")));
  EXPECT_EQ(calls(kProcWrite), 3u);
  // Ten bytes in pieces of 4 make three writes, and each is committed on its own; a single commit
  // at the end of the file would give 1.
  EXPECT_EQ(calls(kProcCommit), 3u);
  EXPECT_EQ(read_text(dir_ / "f"), "0123456789");
}

TEST_F(NfsSeedTest, StableWritesNeedNoCommit) {
  // The counterpart of the test above: the server's own replies pass unedited, and no COMMIT may
  // follow them.
  NfsOrigin& origin = open_relayed(kProcWrite, unchanged(), 4);
  ASSERT_TRUE(run(nfs_write_file(origin, origin.root, "f", "0123456789")));
  EXPECT_EQ(calls(kProcWrite), 3u);
  EXPECT_EQ(calls(kProcCommit), 0u);
}

TEST_F(NfsSeedTest, NewObjectsWithoutHandleAreLookedUp) {
  // NFSv3 lets a server leave the handle out of a MKDIR or CREATE reply, so the client has to find
  // it by name afterwards.
  for (const std::uint32_t procedure : {kProcMkdir, kProcCreate}) {
    SCOPED_TRACE(procedure);
    NfsOrigin& origin = open_relayed(
        procedure, [](std::string body, int) { return drop_new_handle(std::move(body)); });
    const std::string name = procedure == kProcMkdir ? "dir" : "file";
    auto made = procedure == kProcMkdir ? run(nfs_make_dir(origin, origin.root, name))
                                        : run(nfs_create_file(origin, origin.root, name));
    ASSERT_TRUE(made) << made.error();
    auto looked = run(nfs_lookup_path(origin, origin.root, name));
    ASSERT_TRUE(looked);
    ASSERT_TRUE(std::holds_alternative<NfsFound>(*looked));
    // Compared with a separate lookup, so a handle of some other object would not pass.
    EXPECT_EQ(*made, std::get<NfsFound>(*looked).handle);
  }
}

// ---- uploads
// --------------------------------------------------------------------------------------

TEST_F(NfsSeedTest, UploadContinuesShorterFilesRewritesLongerOnesAndSkipsCompleteOnes) {
  // Size alone decides what happens to an existing remote file of a 10-byte local one. With 4
  // bytes there, the upload appends from offset 4; with 12, it rewrites from the start and leaves
  // 10; with exactly 10, it sends nothing even though the bytes differ.
  struct Case {
    const char* remote;
    std::string expected;
    std::size_t writes;
  };
  // The remote bytes differ from the local ones, so what was rewritten shows.
  const Case cases[] = {
      {"XXXX", "XXXX456789", 1},
      {"XXXXXXXXXXXX", "0123456789", 1},
      {"XXXXXXXXXX", "XXXXXXXXXX", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    TempDir local;
    write_text(local / "f", "0123456789");
    write_text(dir_ / "f", c.remote);
    NfsOrigin& origin = open_relayed(kProcWrite, unchanged());
    auto uploaded = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(read_text(dir_ / "f"), c.expected);
    EXPECT_EQ(calls(kProcWrite), c.writes);
  }
}

TEST_F(NfsSeedTest, UploadRecreatesTheLocalTree) {
  TempDir local;
  fs::create_directories(local / "blobs");
  fs::create_directories(local / "snapshots" / "rev" / "deep");
  write_text(local / "blobs" / "b1", pattern(1000));
  write_text(local / "blobs" / "empty", "");
  fs::create_symlink("../../blobs/b1", local / "snapshots" / "rev" / "config.json");
  write_text(local / "snapshots" / "rev" / "deep" / "g", "g");
  // The byte 0xff is not valid UTF-8. The remote name gets the replacement character U+FFFD in its
  // place, encoded as EF BF BD.
  write_text(local / "bad\xff", "lossy");
  fs::create_directories(dir_ / "snapshots");  // an existing directory is entered, not refused

  NfsOrigin& origin = open_relayed(kProcWrite, unchanged(), 256);
  auto uploaded = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(read_text(dir_ / "blobs" / "b1"), pattern(1000));
  EXPECT_EQ(fs::file_size(dir_ / "blobs" / "empty"), 0u);
  EXPECT_EQ(fs::read_symlink(dir_ / "snapshots" / "rev" / "config.json"), "../../blobs/b1");
  EXPECT_EQ(read_text(dir_ / "snapshots" / "rev" / "deep" / "g"), "g");
  EXPECT_EQ(read_text(dir_ / "bad\xEF\xBF\xBD"), "lossy");
  // 1000 bytes in pieces of 256 take 4 writes, and "g" and the badly named file one each. The
  // empty file and the link need none.
  EXPECT_EQ(calls(kProcWrite), 4u + 1 + 1);

  // Everything is complete now: a second upload writes nothing.
  auto again = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
  ASSERT_TRUE(again) << again.error();
  // The count runs on from the first upload, so 6 means no new write. That includes the file with
  // the replaced name, which has to be found again under its remote name.
  EXPECT_EQ(calls(kProcWrite), 6u);
}

TEST_F(NfsSeedTest, UploadResumesAfterAFailure) {
  TempDir local;
  fs::create_directories(local / "sub");
  write_text(local / "sub" / "f", "0123456789");
  {
    // The second WRITE is refused after the server stored it: 8 bytes stay.
    NfsOrigin& origin = open_relayed(
        kProcWrite,
        [](std::string body, int nth) { return nth == 2 ? refuse_write(body, 28) : body; }, 4);
    auto failed = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin write: NFS3ERR_NOSPC");
    // Both 4-byte pieces are on disk although the client saw only the first succeed. The resume
    // must go by the remote size, not by what was acknowledged.
    EXPECT_EQ(fs::file_size(dir_ / "sub" / "f"), 8u);
  }
  NfsOrigin& origin = open_relayed(kProcWrite, unchanged(), 4);
  auto resumed = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
  ASSERT_TRUE(resumed) << resumed.error();
  // The new relay counts only the resumed upload: from offset 8 just "89" is left, which fits one
  // WRITE.
  EXPECT_EQ(calls(kProcWrite), 1u);
  EXPECT_EQ(read_text(dir_ / "sub" / "f"), "0123456789");
}

TEST_F(NfsSeedTest, UploadDepthLimit) {
  struct Case {
    int levels;
    bool uploads;
  };
  // Sixteen directories below the uploaded root are accepted and the seventeenth is refused, a
  // much lower limit than the one for removal.
  for (const Case c : {Case{16, true}, Case{17, false}}) {
    SCOPED_TRACE(c.levels);
    TempDir local;
    fs::path deepest = local.path();
    for (int i = 1; i <= c.levels; ++i) deepest /= "d" + std::to_string(i);
    fs::create_directories(deepest);
    write_text(deepest / "f", "x");
    // Separate remote folders keep the first case's directories out of the second.
    const std::string top = "levels" + std::to_string(c.levels);
    fs::create_directories(dir_ / top);

    NfsOrigin& origin = open_direct();
    auto top_handle = run(nfs_lookup_dir(origin, origin.root, top));
    // Two layers are checked before the double dereference below: whether the lookup worked, and
    // whether it found a directory.
    ASSERT_TRUE(top_handle && *top_handle);
    auto uploaded = run(nfs_upload_tree(origin, local.path(), **top_handle, nullptr, 0));
    if (c.uploads) {
      ASSERT_TRUE(uploaded) << uploaded.error();
      EXPECT_EQ(read_text(dir_ / top / deepest.lexically_relative(local.path()) / "f"), "x");
    } else {
      ASSERT_FALSE(uploaded);
      EXPECT_EQ(uploaded.error(), "nfs origin: local tree too deep");
    }
  }
}

TEST_F(NfsSeedTest, UploadRefusesAFifoWithoutOpeningIt) {
  TempDir local;
  ASSERT_EQ(::mkfifo((local / "pipe").c_str(), 0600), 0);
  NfsOrigin& origin = open_direct();
  // Opening a FIFO without a writer would wait forever; the upload must answer at once.
  auto uploaded = run(util::with_timeout(
      std::chrono::seconds(10), nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0)));
  // The outer result says whether the time limit was met, the inner one whether the upload
  // succeeded. Here the first must hold and the second must not.
  ASSERT_TRUE(uploaded) << "the upload blocked on the FIFO";
  ASSERT_FALSE(*uploaded);
  EXPECT_EQ(uploaded->error(), "nfs origin: upload refused: \"" + (local / "pipe").string() +
                                   "\" is not a regular file, directory or symbolic link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pipe")));
  EXPECT_TRUE(fs::is_fifo(local / "pipe"));
}

TEST_F(NfsSeedTest, UploadOfAMissingLocalDirectoryNamesTheSystemError) {
  TempDir local;
  NfsOrigin& origin = open_direct();
  auto uploaded = run(nfs_upload_tree(origin, local / "absent", origin.root, nullptr, 0));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error(), "read local dir: No such file or directory (os error 2)");
}

TEST_F(NfsSeedTest, UploadedLinkReplacesARemoteTree) {
  TempDir local;
  // The target does not exist locally, so the upload has to copy the link's text without following
  // it.
  fs::create_symlink("../blobs/abc", local / "model.bin");
  // A non-empty directory holds the name the link needs, so its whole tree has to go before the
  // link can be created.
  fs::create_directories(dir_ / "model.bin" / "nested");
  write_text(dir_ / "model.bin" / "nested" / "x", "x");
  write_text(dir_ / "model.bin" / "y", "y");

  NfsOrigin& origin = open_direct();
  auto uploaded = run(nfs_upload_tree(origin, local.path(), origin.root, nullptr, 0));
  ASSERT_TRUE(uploaded) << uploaded.error();
  ASSERT_TRUE(fs::is_symlink(dir_ / "model.bin"));
  EXPECT_EQ(fs::read_symlink(dir_ / "model.bin"), "../blobs/abc");
}

TEST_F(NfsSeedTest, UploadChargesEveryPieceToTheLimiter) {
  TempDir local;
  write_text(local / "f", pattern(100));
  // Pieces of 10 at 200 bytes/s: the first passes at once, the other nine take 0.45 s.
  auto limiter = bandwidth::new_bandwidth_limiter(std::make_shared<traffic::TrafficState>(), 200);
  // The write size sets the piece size, so 100 bytes become ten separate charges to the limiter.
  NfsOrigin& origin = open_direct(10);
  const auto start = std::chrono::steady_clock::now();
  auto uploaded = run(nfs_upload_tree(origin, local.path(), origin.root, limiter, 0));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(read_text(dir_ / "f"), pattern(100));
  // Only a lower bound is checked, since a slow machine can only lengthen the upload. The nine
  // paced pieces take 90 / 200 = 0.45 s, and the bound stays 50 ms below that.
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace velmora::cache
