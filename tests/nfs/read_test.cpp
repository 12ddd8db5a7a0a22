/*
 * Tests reads through the NFS origin: a byte range of a file, the main revision taken from a
 * repository's refs, and the private metadata record found through a directory listing. Each test
 * lays out files with the fixture, opens the origin on them and blocks on the read. The two range
 * tests put an RpcRelay between origin and server, which counts READ calls and can rewrite their
 * replies. To rewrite one, split_read_reply takes it apart and read_reply builds it again around
 * other data.
 */
#include "modules/cache/origin/nfs/read.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::cache::nfs_test {
namespace {

using testing::RpcRelay;

constexpr std::uint32_t kReadMiB = 1048576;

// The parts of a successful READ reply: what precedes the count, and the data.
struct ReadReply {
  // Points into the reply that was split, so that string has to outlive this struct; the data is a
  // copy and can be resized freely.
  std::string_view head;
  std::string data;
};

ReadReply split_read_reply(std::string_view reply) {
  testing::XdrReader in(reply, testing::rpc_reply_results_offset(reply));
  if (in.u32() != NFS3_OK) throw std::invalid_argument("not a successful READ reply");
  // The attributes are optional: a flag word says whether 84 bytes follow. With them the head ends
  // 4 + 4 + 84 = 92 bytes into the results, without them 8, and the count comes next in both
  // layouts.
  if (in.u32() != 0) in.skip(84);  // the file's attributes
  const std::size_t head = in.offset();
  in.u32();  // count
  in.u32();  // end of file
  return {reply.substr(0, head), in.opaque()};
}

// The size goes in twice, as the count and as the length in front of the opaque data, both taken
// from `data`, so a rebuilt reply agrees with itself.
std::string read_reply(std::string_view head, std::string_view data, bool eof) {
  return testing::XdrWriter()
      .raw(head)
      .u32(static_cast<std::uint32_t>(data.size()))
      .u32(eof ? 1 : 0)
      .opaque(data)
      .take();
}

// A READ reply cut down to at most `most` bytes of data, not marked as the end when cut.
std::string shorten_read_reply(const std::string& reply, std::uint32_t most) {
  ReadReply parts = split_read_reply(reply);
  if (parts.data.size() <= most) return reply;
  parts.data.resize(most);
  // The end flag is dropped with the cut: a final reply halved but still flagged would tell the
  // reader that the file stops there.
  return read_reply(parts.head, parts.data, false);
}

// A READ reply carrying `extra` bytes more than the server sent (and than the call asked for).
std::string lengthen_read_reply(const std::string& reply, std::uint32_t extra) {
  ReadReply parts = split_read_reply(reply);
  return read_reply(parts.head, parts.data + std::string(extra, 'x'), false);
}

class NfsRead : public OriginTest {
 public:
  // Needs an origin opened before, since the lookup goes through origin_. A failed lookup and a
  // name that isn't found both throw, which gtest reports as a failure of the test instead of
  // letting it go on with no handle.
  NfsFileHandle handle(const std::string& name) {
    auto found = runtime_.block_on(nfs_lookup_path(*origin_, origin_->root, name));
    if (!found || !std::holds_alternative<NfsFound>(*found)) {
      throw std::runtime_error("no file " + name);
    }
    return std::get<NfsFound>(*found).handle;
  }
};

TEST_F(NfsRead, ARangeIsReadInReadSizeStepsAndAShortFileFails) {
  struct Case {
    std::string name;
    std::size_t file_size;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint32_t read_size;
    // Largest reply the relay lets through; none: the server's replies as they are.
    std::optional<std::uint32_t> replies_of_at_most;
    // READ calls expected. 1500 bytes at 1024 take two, 1024 + 476; halved replies turn three
    // calls into six, as reading goes on from where the last data ended. For 3010 bytes of a
    // 3000-byte file the third READ asks for 962, gets 952, and the range fails without a fourth.
    std::size_t reads;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"3 MiB at 1 MiB", 3 * kReadMiB, 0, 3 * kReadMiB, kReadMiB, std::nullopt, 3, false},
      {"3 MiB at 1 MiB, replies of 512 KiB", 3 * kReadMiB, 0, 3 * kReadMiB, kReadMiB, kReadMiB / 2,
       6, false},
      {"a range inside the file", 3000, 1000, 1500, 1024, std::nullopt, 2, false},
      // Short enough to live inside the string object itself.
      {"19 bytes", 3000, 10, 19, 1024, std::nullopt, 1, false},
      {"nothing", 3000, 1000, 0, 1024, std::nullopt, 0, false},
      {"a file ten bytes short", 3000, 0, 3010, 1024, std::nullopt, 3, true},
      {"a range past the end", 100, 200, 10, 1024, std::nullopt, 1, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("file{}", i);
    file(name, pattern(c.file_size));
    RpcRelay relay(peer().nfs_port());
    NfsOrigin& origin = open({}, relay.port());
    origin.read_size = c.read_size;
    const NfsFileHandle file = handle(name);
    if (c.replies_of_at_most) {
      relay.rewrite(NFS3_READ, [&](std::string_view, std::string reply) {
        return std::optional<std::string>(shorten_read_reply(reply, *c.replies_of_at_most));
      });
    }
    // Opening the origin and looking up the file went through the relay too; from here on the
    // counts are those of the range read alone.
    relay.reset_counts();

    auto data = runtime_.block_on(read_nfs_file(origin, file, c.offset, c.length));
    EXPECT_EQ(relay.calls(NFS3_READ), c.reads);
    if (c.fails) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error(), "origin file ended before the planned size");
    } else {
      ASSERT_TRUE(data) << data.error();
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data, as
      // EXPECT_EQ would.
      EXPECT_TRUE(*data == pattern(c.length, c.offset)) << "wrong bytes";
    }
    // Run by hand after a case that gets this far, while its relay still exists; gtest calls it
    // again after the test.
    TearDown();
  }
}

TEST_F(NfsRead, AReplyWithMoreDataThanAskedForIsRefused) {
  file("file", pattern(64));
  RpcRelay relay(peer().nfs_port());
  NfsOrigin& origin = open({}, relay.port());
  const NfsFileHandle file = handle("file");
  relay.rewrite(NFS3_READ, [](std::string_view, std::string reply) {
    return std::optional<std::string>(lengthen_read_reply(reply, 16));
  });

  auto once = runtime_.block_on(read_nfs_once(origin, file, 16));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), "nfs origin read: server sent 32 bytes where 16 were asked for");

  origin.read_size = 8;
  // The limit is the size of the single READ, not of the range: a READ of 8 comes back with 8 + 16
  // = 24.
  auto range = runtime_.block_on(read_nfs_file(origin, file, 0, 20));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), "nfs origin read: server sent 24 bytes where 8 were asked for");
}

TEST_F(NfsRead, MainRevisionFromRefs) {
  const std::string hex40 = std::string(20, 'a') + std::string(20, '0');
  const std::string hex64 = std::string(32, 'F') + std::string(32, '9');
  struct Case {
    std::string name;
    std::function<void(NfsRead&, const std::string& repo)> build;
    // Three outcomes: a revision, none when the repository names no valid one, and an error when
    // the read itself fails. A `main` that is a directory is such an error, while a `refs` that is
    // a file counts as none.
    std::expected<std::optional<std::string>, std::string> revision;
  };
  const std::vector<Case> cases = {
      {"main with a newline",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs/main", hex40 + "\n"); },
       hex40},
      {"main of 64 upper-case digits",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs/main", hex64); }, hex64},
      {"main beside other refs",
       [&](NfsRead& t, const std::string& repo) {
         t.file(repo + "/refs/a", hex64);
         t.file(repo + "/refs/main", " " + hex40 + " ");
       },
       hex40},
      {"only dev", [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs/dev", hex40); },
       hex40},
      {"the first ref by name",
       [&](NfsRead& t, const std::string& repo) {
         // Created out of order, so taking the first ref made would pick b and its 64 digits; the
         // expected 40 digits stand in a.
         t.file(repo + "/refs/b", hex64);
         t.file(repo + "/refs/a", hex40);
         t.file(repo + "/refs/c", hex64);
       },
       hex40},
      {"39 digits",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs/main", hex40.substr(1)); },
       std::nullopt},
      {"not hexadecimal",
       [&](NfsRead& t, const std::string& repo) {
         t.file(repo + "/refs/main", "g" + hex40.substr(1));
       },
       std::nullopt},
      {"no refs", [](NfsRead& t, const std::string& repo) { t.file(repo + "/x", "1"); },
       std::nullopt},
      {"refs that is a file",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs", hex40); }, std::nullopt},
      {"empty refs",
       [](NfsRead& t, const std::string& repo) { fs::create_directories(t.dir_ / repo / "refs"); },
       std::nullopt},
      {"main that is a directory",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/refs/main/x", hex40); },
       std::unexpected(std::string("nfs origin read: NFS3ERR_ISDIR"))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string repo = fmt::format("repo{}", i);
    fs::create_directories(dir_ / repo);
    c.build(*this, repo);
    NfsOrigin& origin = open(repo);
    auto revision = runtime_.block_on(read_nfs_main_revision(origin, origin.root));
    EXPECT_EQ(revision, c.revision);
  }
}

TEST_F(NfsRead, PrivateMetadataOfARepositoryListing) {
  PrivateModelMetadata metadata;
  metadata.version = 1;
  metadata.handle = "vlmr/tiny";
  metadata.manifest.version = 1;
  metadata.manifest.files = {{"model.safetensors", util::sha256_hex("w"), 1}};
  metadata.manifest.total_size = 1;
  metadata.manifest.root_sha256 = compute_root_sha256(metadata.manifest.files);
  metadata.architecture.hidden_size = 4096;
  const std::string record = json::dump_compact(private_metadata_value(metadata));
  json::OJson extra_key = private_metadata_value(metadata);
  extra_key["other"] = 1;

  struct Case {
    std::string name;
    std::function<void(NfsRead&, const std::string& repo)> build;
    // The record read, none, or a text the error holds.
    std::expected<std::optional<PrivateModelMetadata>, std::string> result;
  };
  const std::vector<Case> cases = {
      {"a record",
       [&](NfsRead& t, const std::string& repo) { t.file(repo + "/.vlmr-private.json", record); },
       metadata},
      {"a record of 70 MiB",
       [&](NfsRead& t, const std::string& repo) {
         t.file(repo + "/.vlmr-private.json", record);
         // Growing the file puts zero bytes after the record. The expected result is none rather
         // than a parse error, so a record of this size is passed over like a missing one.
         fs::resize_file(t.dir_ / repo / ".vlmr-private.json", 70 * kReadMiB);
       },
       std::nullopt},
      {"no record", [](NfsRead& t, const std::string& repo) { t.file(repo + "/x", "1"); },
       std::nullopt},
      {"a directory of that name",
       [](NfsRead& t, const std::string& repo) { t.file(repo + "/.vlmr-private.json/x", "1"); },
       std::nullopt},
      {"a record with another key",
       [&](NfsRead& t, const std::string& repo) {
         t.file(repo + "/.vlmr-private.json", json::dump_compact(extra_key));
       },
       std::unexpected(std::string("unknown field `other`"))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string repo = fmt::format("repo{}", i);
    c.build(*this, repo);
    NfsOrigin& origin = open(repo);
    auto listing = runtime_.block_on(nfs_read_dir(origin, origin.root));
    ASSERT_TRUE(listing) << listing.error();
    auto read = runtime_.block_on(read_nfs_private_metadata(origin, *listing));
    if (c.result) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.result);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.result.error()), std::string::npos) << read.error();
    }
  }
}

}  // namespace
}  // namespace velmora::cache::nfs_test
