/*
 * Collects disk status for two local roots and a shared NFS origin, and checks the record that
 * describes the origin. The origin's record comes after those of the roots, so the tests expect
 * three records and look at index 2. Where a test counts calls or needs one to fail, the NFS
 * traffic runs through a relay that counts by procedure number and can replace a reply on its way
 * back.
 */
#include "modules/cache/status.hpp"
#include "modules/cache/layout.hpp"

#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using nfs_test::OriginTest;
using testing::RpcRelay;

// Procedure numbers of NFS version 3. The relay uses them as keys, both for its call counts and
// for its rewrites.
constexpr std::uint32_t kStatusProcWrite = 7;
constexpr std::uint32_t kStatusProcCreate = 8;
constexpr std::uint32_t kStatusProcRemove = 12;
constexpr std::uint32_t kProcReaddirplus = 17;
constexpr std::uint32_t kProcFsstat = 18;
constexpr std::uint32_t kNfs3ErrIo = 5;
constexpr std::uint32_t kNfs3ErrNoSpc = 28;

// A reply turned into a refusal with `status` followed by `absent` attribute slots that say no
// attributes follow (WRITE's wcc_data has two, FSSTAT's post_op_attr one).
RpcRelay::Rewrite refuse(std::uint32_t status, int absent) {
  return [status, absent](std::string_view, std::string reply) -> std::optional<std::string> {
    // Cutting at the results keeps the RPC header of the real reply, so the client can still match
    // it to its call. With refuse(28, 2) the header is followed by three words: 28, 0, 0.
    reply.resize(testing::rpc_reply_results_offset(reply));
    testing::XdrWriter body;
    body.u32(status);
    for (int i = 0; i < absent; ++i) body.u32(0);
    return reply + body.take();
  };
}

class NfsOriginStatus : public OriginTest {
 protected:
  // The primary root is also the first element of the list, so the two folders give records 0 and
  // 1 and the origin follows as record 2.
  CacheRootSet roots_with(core::NfsOrigin origin) {
    fs::create_directories(local_.path() / "a");
    fs::create_directories(local_.path() / "b");
    CacheRootSet roots;
    roots.primary = CacheRoot{.host_path = (local_.path() / "a").string(), .primary = true};
    roots.roots = {roots.primary, CacheRoot{.host_path = (local_.path() / "b").string()}};
    roots.shared_origin = core::SharedOrigin(std::move(origin));
    return roots;
  }

  // The origin at this test's folder, its NFS calls through a relay.
  core::NfsOrigin relayed(RpcRelay& relay) const {
    core::NfsOrigin settings = peer().settings(name_);
    // The NFS port alone is redirected; the mount port stays as the peer gave it.
    settings.nfs_port = relay.port();
    return settings;
  }

  std::vector<DiskStatus> collect(core::NfsOrigin origin) {
    return runtime_.block_on(collect_disk_status(roots_with(std::move(origin)), {}));
  }

  testing::TempDir local_;
};

TEST_F(NfsOriginStatus, WritableExportFollowsTheRoots) {
  RpcRelay relay(peer().nfs_port());
  const core::NfsOrigin settings = relayed(relay);
  const auto records = collect(settings);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 0u);
  EXPECT_TRUE(records[0].is_default_download);
  EXPECT_EQ(records[1].id, 1u);

  // The expected total comes from the exported folder's own file system, where f_blocks counts
  // units of f_frsize bytes.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
  // read_only and writable are both true here: the unreachable origins below are read_only too,
  // while writable tells whether the probe write went through.
  DiskStatus expected{.id = 2,
                      .path = nfs_origin_url(settings),
                      .label = "models-shared",
                      .shared = true,
                      .read_only = true,
                      .exists = true,
                      .readable = true,
                      .writable = true,
                      .total_gb = gigabytes(std::uint64_t(st.f_blocks) * st.f_frsize)};
  // Free space may change between statvfs and the FSSTAT call, so it is only bounded by the total
  // and then cleared, which lets the rest of the record be compared as a whole.
  DiskStatus origin = records[2];
  ASSERT_TRUE(origin.free_gb);
  EXPECT_LE(*origin.free_gb, *origin.total_gb);
  origin.free_gb.reset();
  EXPECT_EQ(origin, expected);

  // One listing page, one probe write, its removal and one FSSTAT; nothing stays behind.
  EXPECT_EQ(relay.calls(kProcReaddirplus), 1u);
  EXPECT_EQ(relay.calls(kStatusProcWrite), 1u);
  EXPECT_EQ(relay.calls(kStatusProcRemove), 1u);
  EXPECT_EQ(relay.calls(kProcFsstat), 1u);
  EXPECT_FALSE(fs::exists(dir_ / kWriteProbeName));
}

TEST_F(NfsOriginStatus, RefusedMountReportsNothingThere) {
  core::NfsOrigin unexported = peer().settings();
  unexported.export_path = "no-such-export";
  core::NfsOrigin closed = peer().settings();
  // Both ports name one that was free a moment ago, so there is no listener to answer. The other
  // origin reaches a live server but asks for an export it does not have.
  closed.nfs_port = closed.mount_port = testing::free_loopback_port(SOCK_STREAM);
  for (const core::NfsOrigin& settings : {unexported, closed}) {
    const auto records = collect(settings);
    ASSERT_EQ(records.size(), 3u);
    // The fields left out keep their defaults: an origin that cannot be mounted still gets its
    // record, with its URL and label but no sizes.
    const DiskStatus expected{.id = 2,
                              .path = nfs_origin_url(settings),
                              .label = "models-shared",
                              .shared = true,
                              .read_only = true};
    EXPECT_EQ(records[2], expected) << expected.path;
  }
}

TEST_F(NfsOriginStatus, FailedWriteLeavesNoProbeFile) {
  RpcRelay relay(peer().nfs_port());
  // The relay changes the reply, so the server has already handled the WRITE and the file from
  // CREATE really exists. The last check therefore shows that the client cleans up after a failed
  // write too.
  relay.rewrite(kStatusProcWrite, refuse(kNfs3ErrNoSpc, 2));
  const auto records = collect(relayed(relay));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[2].exists);
  EXPECT_TRUE(records[2].readable);
  EXPECT_FALSE(records[2].writable);
  // The sizes come from FSSTAT, which is still asked for after the probe write has failed.
  EXPECT_TRUE(records[2].total_gb);
  EXPECT_EQ(relay.calls(kStatusProcCreate), 1u);
  EXPECT_FALSE(fs::exists(dir_ / kWriteProbeName));
}

TEST_F(NfsOriginStatus, FailedFsstatLeavesSizesNull) {
  RpcRelay relay(peer().nfs_port());
  // The refusal carries one empty attribute slot, as an FSSTAT failure does. The findings of the
  // listing and the probe write must survive it.
  relay.rewrite(kProcFsstat, refuse(kNfs3ErrIo, 1));
  const auto records = collect(relayed(relay));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[2].exists);
  EXPECT_TRUE(records[2].writable);
  EXPECT_FALSE(records[2].total_gb);
  EXPECT_FALSE(records[2].free_gb);
}

}  // namespace
}  // namespace velmora::cache
