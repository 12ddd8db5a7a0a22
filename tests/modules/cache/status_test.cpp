/*
 * Checks what a node reports about its cache folders: access flags, sizes and spare bytes per
 * root, the readiness answer for the primary and the shared origin, and the digest of the
 * published report. Disk figures, the clock and the origin probe can be passed in as functions,
 * which lets most tests expect exact values; a few read the real file system instead. Collecting
 * and readiness checks are asynchronous, and the fixtures run them to completion on a small
 * runtime. Readiness checks within one test share a probe cache, so their order and the fake clock
 * decide whether a probe runs.
 */
#include "modules/cache/status.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t kStatusMiB = 1ULL << 20;
constexpr std::uint64_t kStatusGiB = 1ULL << 30;

// Only a primary gets a label here, so records of other roots show how an absent label is
// reported.
CacheRoot root_at(const fs::path& path, bool primary = false) {
  return CacheRoot{.host_path = path.string(),
                   .container_path = "/models",
                   .label = primary ? std::optional<std::string>("models-local") : std::nullopt,
                   .primary = primary};
}

CacheRootSet roots_of(std::vector<CacheRoot> roots,
                      std::optional<core::SharedOrigin> origin = std::nullopt) {
  CacheRootSet set;
  // The first root becomes the primary, so the list must not be empty. It is copied before the
  // vector is moved away on the next line.
  set.primary = roots.front();
  set.roots = std::move(roots);
  set.shared_origin = std::move(origin);
  return set;
}

// Exact figures per directory; a directory not in the table has none (statvfs failed).
DiskFiguresSource figures_of(std::map<fs::path, DiskFigures> table) {
  // The function owns its table, so it stays usable after the argument is gone. Lookup is by exact
  // path: a subfolder of a listed directory has no figures.
  return [table = std::move(table)](const fs::path& path) -> std::optional<DiskFigures> {
    auto it = table.find(path);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

class CacheStatus : public ::testing::Test {
 protected:
  // Blocks until the records are ready. With the default sources there are no reservations, and
  // the figures come from the file system.
  std::vector<DiskStatus> collect(CacheRootSet roots, DiskStatusSources sources = {}) {
    return runtime_.block_on(collect_disk_status(std::move(roots), std::move(sources)));
  }

  util::Runtime runtime_{1, 2};
  TempDir dir_;
};

TEST_F(CacheStatus, DirectoryAccessFlags) {
  const fs::path present = dir_ / "present";
  fs::create_directories(present);
  write_text(dir_ / "file", "x");
  fs::create_symlink(present, dir_ / "link");

  struct Case {
    fs::path path;
    DirAccess access;
  };
  // A link has the access of the folder it leads to, and a path below a missing folder is simply
  // absent, not an error.
  for (const Case& c : {Case{present, {true, true, true}}, Case{dir_ / "link", {true, true, true}},
                        Case{dir_ / "absent", {false, false, false}},
                        Case{dir_ / "absent" / "deeper", {false, false, false}},
                        // A file exists, but it cannot be listed or hold the probe file.
                        Case{dir_ / "file", {true, false, false}}}) {
    EXPECT_EQ(probe_dir_access(c.path), c.access) << c.path;
  }
  // The probe creates a file to test writing and must remove it again.
  EXPECT_FALSE(fs::exists(present / kWriteProbeName));
}

// Whatever sits under the probe's name is removed, never opened: a link planted there must not
// make the worker truncate (or write into) the file it points at.
TEST_F(CacheStatus, WriteProbeNeverOpensWhatSitsUnderItsName) {
  const fs::path dir = dir_ / "cache";
  fs::create_directories(dir);
  // Acts as the witness: opening the link below for writing with truncation would empty this file.
  const fs::path precious = dir_ / "precious";
  write_text(precious, "keep me");

  fs::create_symlink(precious, dir / kWriteProbeName);
  EXPECT_TRUE(probe_writable(dir));
  EXPECT_EQ(testing::read_text(precious), "keep me");
  // symlink_status looks at the entry itself. A plain exists() follows links and would report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / kWriteProbeName)));

  // A FIFO would block an open for writing until a reader came.
  ASSERT_EQ(::mkfifo((dir / kWriteProbeName).c_str(), 0600), 0);
  EXPECT_TRUE(probe_writable(dir));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / kWriteProbeName)));

  write_text(dir / kWriteProbeName, "leftover");
  EXPECT_TRUE(probe_writable(dir));
  EXPECT_FALSE(fs::exists(dir / kWriteProbeName));

  // A directory under that name is not the worker's to remove.
  fs::create_directories(dir / kWriteProbeName / "inside");
  // The answer is false although the folder can be written to, because the probe's name stays
  // taken.
  EXPECT_FALSE(probe_writable(dir));
  // The nested folder proves that no recursive removal took place.
  EXPECT_TRUE(fs::exists(dir / kWriteProbeName / "inside"));
}

TEST_F(CacheStatus, DiskSpaceOfReadsTheFileSystem) {
  auto space = disk_space_of(dir_.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_gb, 0);
  EXPECT_LE(space->free_gb, space->total_gb);
  // A path that is not there gives no value, which callers can tell apart from a full disk.
  EXPECT_FALSE(disk_space_of(dir_ / "absent"));

  // Sizes are GiB rounded half away from zero to two decimals.
  auto exact =
      disk_space_of(dir_.path(), figures_of({{dir_.path(), {3 * kStatusGiB / 2, 5 * kStatusMiB}}}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->total_gb, 1.5);
  // 5 MiB is about 0.0049 GiB, just under the 0.005 that would round up to 0.01.
  EXPECT_EQ(exact->free_gb, 0.0);
  // Integer division cuts GiB/200 from 5368709.12 to 5368709 bytes, slightly less than 0.005 GiB.
  // The extra byte moves the sum past the halfway point, so it rounds up to 1.01; one byte less
  // than the quotient gives 1.0.
  EXPECT_EQ(gigabytes(kStatusGiB + kStatusGiB / 200 + 1), 1.01);  // just above 1.005
  EXPECT_EQ(gigabytes(kStatusGiB + kStatusGiB / 200 - 1), 1.0);
}

TEST_F(CacheStatus, SpareBytesLeaveTheMarginAndWhatIsReserved) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  const std::uint64_t usable = 10 * kStatusGiB;
  auto figures = figures_of({{root, {20 * kStatusGiB, usable}}});
  // The registry is told the same usable size as the figures, so it has room to grant the 2 GiB
  // below.
  model_import::DiskReservationRegistry registry([&](const fs::path&) { return usable; });

  // The total of 20 GiB plays no part; only the usable 10 GiB count, less the margin.
  EXPECT_EQ(spare_disk_bytes(root, registry, figures), usable - kUsableSpaceMargin);
  {
    // The reservation is kept in a variable so that it is in force during both checks. Its staging
    // path does not exist yet, but it still counts against the file system of root.
    auto held = model_import::reserve_disk_space(registry, root / "staging", 2 * kStatusGiB);
    ASSERT_TRUE(held);
    EXPECT_EQ(spare_disk_bytes(root, registry, figures),
              usable - kUsableSpaceMargin - 2 * kStatusGiB);
    // A path that does not exist yet counts on the file system that will hold it.
    EXPECT_EQ(spare_disk_bytes(root / "a" / "b", registry, figures),
              usable - kUsableSpaceMargin - 2 * kStatusGiB);
  }
  // 50 MiB less the margin of 100 MiB would wrap to a huge number in unsigned arithmetic, so the
  // result stops at 0.
  EXPECT_EQ(spare_disk_bytes(root, registry, figures_of({{root, {kStatusGiB, 50 * kStatusMiB}}})),
            0u);
  // Unknown figures give no value rather than 0, which would claim that the disk is full.
  EXPECT_EQ(spare_disk_bytes(root, registry, figures_of({})), std::nullopt);
  // Without injected figures the file system's own usable space counts.
  auto real = spare_disk_bytes(root, registry);
  ASSERT_TRUE(real);
  // Free space can change between the two readings, so only the order is checked, not an exact
  // difference of one margin.
  EXPECT_LT(*real, model_import::usable_disk_bytes(root).value());
}

TEST_F(CacheStatus, RecordsOfRootsWithExactFigures) {
  const fs::path tight = dir_ / "tight";
  const fs::path roomy = dir_ / "roomy";
  const fs::path missing = dir_ / "missing";
  fs::create_directories(tight);
  fs::create_directories(roomy / "hub" / "models--org--m");
  write_text(roomy / "hub" / "models--org--m" / "weights", std::string(3000, 'w'));

  auto registry = std::make_shared<model_import::DiskReservationRegistry>(
      [](const fs::path&) -> std::optional<std::uint64_t> { return 10 * kStatusGiB; });
  // Plays the part of a running import; it must stay alive until the records have been collected.
  auto held = model_import::reserve_disk_space(*registry, roomy, 2 * kStatusGiB);
  ASSERT_TRUE(held);

  CacheRoot second = root_at(roomy);
  second.budget_gb = 12.5;
  second.read_only = true;
  second.label = "fast";
  const auto records = collect(
      roots_of({root_at(tight, true), second, root_at(missing)}),
      DiskStatusSources{.reservations = registry,
                        .figures = figures_of({{tight, {kStatusGiB, 90 * kStatusMiB}},
                                               {roomy, {40 * kStatusGiB, 10 * kStatusGiB}}})});
  // The missing folder keeps its record, so ids still match the positions of the roots.
  ASSERT_EQ(records.size(), 3u);

  // 90 MiB free is 0.088 GiB and shows as 0.09, yet it lies below the 100 MiB margin. Nothing is
  // available, therefore, and the root counts as critical.
  EXPECT_EQ(json::dump_compact(json::to_json(records[0])),
            R"({"id":0,"path":")" + tight.string() +
                R"(","label":"models-local","shared":false,"read_only":false,)"
                R"("is_default_download":true,"enabled":true,"budget_gb":null,"exists":true,)"
                R"("readable":true,"writable":true,"total_gb":1.0,"free_gb":0.09,)"
                R"("available_gb":0.0,"used_by_models_gb":0.0,"critical":true})");

  // 10 GiB usable, 100 MiB margin, 2 GiB held by a running import.
  const DiskStatus& r1 = records[1];
  EXPECT_EQ(r1.id, 1u);
  EXPECT_EQ(r1.label, "fast");
  EXPECT_TRUE(r1.read_only);
  EXPECT_FALSE(r1.is_default_download);
  EXPECT_EQ(r1.budget_gb, 12.5);
  EXPECT_EQ(r1.total_gb, 40.0);
  EXPECT_EQ(r1.free_gb, 10.0);
  // In MiB, 10240 - 100 - 2048 leaves 8092, which is 7.902 GiB and rounds to 7.9.
  EXPECT_EQ(r1.available_gb, 7.9);
  // Too little to show at two decimals, but measured: a folder that is missing reports null
  // instead.
  EXPECT_EQ(r1.used_by_models_gb, 0.0);  // 3000 bytes
  EXPECT_FALSE(r1.critical);

  // The members not named here keep their defaults, so a missing root has all access flags false
  // and its sizes empty.
  const DiskStatus expected_missing{.id = 2, .path = missing.string()};
  EXPECT_EQ(records[2], expected_missing);
  for (const char* key : {"total_gb", "free_gb", "available_gb", "used_by_models_gb"}) {
    EXPECT_TRUE(json::to_json(records[2])[key].is_null()) << key;
  }
}

TEST_F(CacheStatus, RealFiguresAndTheHubsUsage) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "hub" / "models--a--b" / "blobs");
  // About 10.7 million bytes, a hundredth of a GiB, which is the smallest step the rounded usage
  // can show.
  write_text(root / "hub" / "models--a--b" / "blobs" / "x",
             std::string(size_t(kStatusGiB / 100), 'x'));
  const auto records = collect(roots_of({root_at(root, true)}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].used_by_models_gb, 0.01);
  // The sizes depend on the machine running the test, so only their presence is checked.
  EXPECT_TRUE(records[0].total_gb);
  EXPECT_TRUE(records[0].available_gb);
}

TEST_F(CacheStatus, PathOriginRecordFollowsTheRoots) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(shared);
  // Each folder has its own entry, so figures taken from the wrong folder would show in the
  // origin's record.
  auto figures = figures_of({{a, {kStatusGiB, kStatusGiB}},
                             {b, {kStatusGiB, kStatusGiB}},
                             {shared, {4 * kStatusGiB, kStatusGiB}}});

  auto records = collect(roots_of({root_at(a, true), root_at(b)},
                                  core::SharedOrigin(core::PathOrigin{shared.string()})),
                         {.figures = figures});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 0u);
  EXPECT_EQ(records[1].id, 1u);
  // The origin takes the next id after the two roots. Available space and model usage are not
  // named here and so are expected to be empty, even though the figures for the folder are known.
  const DiskStatus expected{.id = 2,
                            .path = shared.string(),
                            .label = "models-shared",
                            .shared = true,
                            .read_only = false,
                            .exists = true,
                            .readable = true,
                            .writable = true,
                            .total_gb = 4.0,
                            .free_gb = 1.0};
  EXPECT_EQ(records[2], expected);
  // The origin is probed for writing like a root, and the probe file must be gone from it as well.
  EXPECT_FALSE(fs::exists(shared / kWriteProbeName));

  // statvfs failing leaves the sizes null; a missing origin has every flag false.
  records =
      collect(roots_of({root_at(a, true)}, core::SharedOrigin(core::PathOrigin{shared.string()})),
              {.figures = figures_of({})});
  // The flags come from probing the folder and do not depend on the sizes. With a single root the
  // origin is record 1.
  EXPECT_TRUE(records[1].exists);
  EXPECT_FALSE(records[1].total_gb);
  EXPECT_FALSE(records[1].free_gb);
  records = collect(
      roots_of({root_at(a, true)}, core::SharedOrigin(core::PathOrigin{(dir_ / "gone").string()})));
  // The label and the shared flag remain even when the folder is gone, so the record can still be
  // recognised as the origin.
  const DiskStatus gone{
      .id = 1, .path = (dir_ / "gone").string(), .label = "models-shared", .shared = true};
  EXPECT_EQ(records[1], gone);

  // No shared origin, no record.
  EXPECT_EQ(collect(roots_of({root_at(a, true)})).size(), 1u);
}

// ---- readiness ---------------------------------------------------------------------------

class FakeOrigin {
 public:
  // Both functions keep a pointer to this object, so it has to outlive each check that uses them;
  // check() blocks until the work is done, which ensures that.
  ReadinessProbing probing() {
    ReadinessProbing p;
    p.clock = [this] { return now_; };
    // The captured pointer belongs to the lambda object and not to the coroutine's frame, so the
    // stored function must stay alive until the task has finished.
    p.probe = [this](core::SharedOrigin) -> util::Task<ProbeResult> {
      ++probes_;
      ProbeResult result = answer_;
      co_return result;
    };
    return p;
  }

  // Moves only when a test adds to it, so ten seconds pass without waiting.
  std::chrono::steady_clock::time_point now_{};
  // Atomic because the probe may run on a thread of the runtime while the test reads the count
  // from its own.
  std::atomic<int> probes_{0};
  // Means success until a test stores an error. It is not guarded, so it may be changed only
  // between checks.
  ProbeResult answer_;
};

class CacheReadinessTest : public CacheStatus {
 protected:
  // Passes the same cache_ to each check, so an earlier probe result in the same test can be
  // reused by a later one.
  CacheReadiness check(CacheRootSet roots, ReadinessProbing probing = {}) {
    return runtime_.block_on(check_cache_readiness(std::move(roots), cache_, std::move(probing)));
  }

  // GoogleTest builds a new fixture for each test, so no result carries over to another test.
  std::shared_ptr<ReadinessProbeCache> cache_ = std::make_shared<ReadinessProbeCache>();
};

TEST_F(CacheReadinessTest, LocalPrimaryWithoutSharedOrigin) {
  const fs::path primary = dir_ / "primary";
  fs::create_directories(primary);
  // Without a shared origin none is required, and shared_ok is true by default so that it cannot
  // hold back readiness.
  EXPECT_EQ(check(roots_of({root_at(primary, true)})), (CacheReadiness{.local_ok = true}));

  const fs::path missing = dir_ / "missing";
  // The second root exists but does not help: only the primary decides whether the node is locally
  // ready.
  const CacheReadiness absent = check(roots_of({root_at(missing, true), root_at(primary)}));
  EXPECT_FALSE(absent.local_ok);
  EXPECT_EQ(absent.local_reason, "local cache dir missing: " + missing.string());
  EXPECT_FALSE(absent.shared_required);
  EXPECT_TRUE(absent.shared_ok);
  EXPECT_FALSE(absent.shared_reason);

  // A file in the primary's place exists but cannot hold the write probe.
  write_text(dir_ / "file", "x");
  EXPECT_EQ(check(roots_of({root_at(dir_ / "file", true)})).local_reason,
            "local cache dir not writable: " + (dir_ / "file").string());
}

TEST_F(CacheReadinessTest, NfsProbeIsReusedForTenSeconds) {
  using std::chrono::seconds;
  const fs::path primary = dir_ / "primary";
  fs::create_directories(primary);
  FakeOrigin origin;
  // The fake answers the probe, so nothing connects to this address.
  const core::NfsOrigin nfs{.host = "127.0.0.1", .export_path = "export"};
  const CacheRootSet roots = roots_of({root_at(primary, true)}, core::SharedOrigin(nfs));

  EXPECT_EQ(check(roots, origin.probing()),
            (CacheReadiness{.local_ok = true, .shared_required = true, .shared_ok = true}));
  // Five seconds after the first probe its result still counts, and the counter stays at 1.
  origin.now_ += seconds(5);
  check(roots, origin.probing());
  EXPECT_EQ(origin.probes_, 1);
  origin.now_ += seconds(6);  // 11 s after the probe
  check(roots, origin.probing());
  EXPECT_EQ(origin.probes_, 2);

  // A failure is remembered as well, with its text.
  origin.now_ += seconds(11);
  // The clock has moved 11 s since the last probe, so the next check asks again and meets this
  // error.
  origin.answer_ = std::unexpected(std::string("nfs origin: mount failed"));
  CacheReadiness failed = check(roots, origin.probing());
  EXPECT_FALSE(failed.shared_ok);
  EXPECT_EQ(failed.shared_reason, "nfs origin: mount failed");
  // Exactly ten seconds is still within the limit, so the stored failure is returned, text
  // included, without a new probe.
  origin.now_ += seconds(10);
  EXPECT_EQ(check(roots, origin.probing()), failed);
  EXPECT_EQ(origin.probes_, 3);

  // Another origin, or a forgotten cache, probes afresh.
  core::NfsOrigin other = nfs;
  // A different subpath on the same host and export is already another origin. The clock does not
  // move, so the new probe is due to that change alone.
  other.subpath = "models";
  check(roots_of({root_at(primary, true)}, core::SharedOrigin(other)), origin.probing());
  EXPECT_EQ(origin.probes_, 4);
  // Origin and time stay the same, so only forgetting can explain the fifth probe.
  cache_->forget();
  check(roots_of({root_at(primary, true)}, core::SharedOrigin(other)), origin.probing());
  EXPECT_EQ(origin.probes_, 5);
}

TEST_F(CacheReadinessTest, PathOriginIsProbedByEveryCheck) {
  const fs::path primary = dir_ / "primary";
  fs::create_directories(primary);
  FakeOrigin origin;
  origin.answer_ = std::unexpected(std::string("shared origin not mounted at /srv/models"));
  // The folder need not exist, since the fake probe answers for it.
  const CacheRootSet roots =
      roots_of({root_at(primary, true)}, core::SharedOrigin(core::PathOrigin{"/srv/models"}));
  // The clock stands still, yet each check probes again: a result for a mounted path is not
  // reused, so a mount that appears or goes away shows up at the next check.
  for (int i = 1; i <= 3; ++i) {
    const CacheReadiness ready = check(roots, origin.probing());
    EXPECT_TRUE(ready.shared_required);
    EXPECT_FALSE(ready.shared_ok);
    EXPECT_EQ(ready.shared_reason, "shared origin not mounted at /srv/models");
    EXPECT_EQ(origin.probes_, i);
  }
}

// ---- the published report ----------------------------------------------------------------

TEST(CacheReportSlot, PublishingReplacesTheReportAndItsDigest) {
  CacheReport report;
  // Before the first publication the digest is empty and there is no report, so readers must
  // handle both.
  EXPECT_EQ(report.digest(), "");
  EXPECT_FALSE(report.latest());

  const std::vector<DiskStatus> status = {
      DiskStatus{.id = 0, .path = "/c", .exists = true, .total_gb = 7.9}};
  const CacheReadiness ready{.local_ok = true};
  publish_report_digest(report, status, ready);
  // The digest covers the compact JSON of both halves, byte for byte. Adding, renaming or
  // reordering a field in either record changes it, and this text has to change along with it.
  const std::string text =
      R"({"status":[{"id":0,"path":"/c","label":null,"shared":false,"read_only":false,)"
      R"("is_default_download":false,"enabled":true,"budget_gb":null,"exists":true,)"
      R"("readable":false,"writable":false,"total_gb":7.9,"free_gb":null,"available_gb":null,)"
      R"("used_by_models_gb":null,"critical":false}],"ready":{"local_ok":true,"local_reason":null,)"
      R"("shared_required":false,"shared_ok":true,"shared_reason":null}})";
  EXPECT_EQ(report.digest(), util::fnv1a64_hex(text));
  auto latest = report.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, status);
  EXPECT_EQ(latest->ready, ready);
  // The stored report carries its own digest, so a reader holding one does not have to ask for the
  // digest separately.
  EXPECT_EQ(latest->digest, report.digest());

  // Any change of either half changes the digest; publishing again replaces the whole report.
  const std::string first = report.digest();
  // Only the status half changes here, with readiness as before.
  publish_report_digest(report, {}, ready);
  EXPECT_NE(report.digest(), first);
  EXPECT_TRUE(report.latest()->status.empty());
  // The status is the first one again and only readiness differs, local_ok now being false, so
  // this shows that the second half counts by itself.
  publish_report_digest(report, status, CacheReadiness{});
  EXPECT_NE(report.digest(), first);
}

}  // namespace
}  // namespace velmora::cache
