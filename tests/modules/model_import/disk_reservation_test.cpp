/*
 * Checks the admission of disk space: a registry keeps a sum of promised bytes per file system and
 * grants a request only while usable space covers that sum, a 100 MiB floor and the request
 * itself. Most tests replace the reading of usable space with a number they set, so limits are
 * tried to the byte; a tmpfs and the default registry cover real file systems. A reservation
 * shrinks as its writer consumes it and gives the rest back when destroyed, which the tests follow
 * through reserved_bytes_on.
 */
#include "modules/model_import/disk_reservation.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"

namespace velmora::model_import {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Usable space that the test sets; unset reads as a failed statvfs.
struct FakeSpace {
  // Atomic because the registry may call the probe from several threads at once. At the initial 0
  // even an empty request is refused, so a test has to set a figure first.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> readable{true};

  // The callable keeps a pointer to this object, which must outlive the registry's use of it. It
  // ignores the path, so different file systems report the same number, and it reads the fields at
  // each call, so a test can change the space between two steps.
  DiskReservationRegistry::UsableSpace probe() {
    return [this](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      if (!readable.load()) return std::nullopt;
      return bytes.load();
    };
  }
};

// Gives the key under which the registry keeps a file system's sum. A failed stat marks the test
// as failed but does not stop it.
std::uint64_t device_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// A success becomes the word "reserved", so comparing with an expected message fails readably
// instead of reading the error of a result that has none.
std::string error_text(const std::expected<DiskReservation, DiskReservationError>& result) {
  return result ? std::string("reserved") : describe_disk_reservation_error(result.error());
}

TEST(DiskReservation, SecondGibibyteOnOneAndAHalfUsableFails) {
  testing::TempDir dir;
  FakeSpace space;
  space.bytes = 3 * kGiB / 2;
  DiskReservationRegistry registry(space.probe());

  auto first = reserve_disk_space(registry, dir.path(), kGiB);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(reserved_bytes_on(registry, device_of(dir.path())), kGiB);

  // Needed: 1024 MiB reserved + 100 MiB floor + 1024 MiB requested = 2148 MiB, against 1536 MiB
  // usable. The fake figure has not changed since the first request, which needed 1124 MiB, so
  // only the registry's sum can refuse this one.
  auto second = reserve_disk_space(registry, dir.path(), kGiB);
  EXPECT_EQ(error_text(second), "not enough usable disk space on " + dir.path().string() +
                                    ": the transfer needs 1073741824 bytes and GPU Velmora must "
                                    "leave 100 MiB free");

  {
    // The source of the move is left holding nothing. It lives until the test ends, so if it kept
    // its bytes they would be given back twice.
    DiskReservation moved = std::move(*first);
    EXPECT_EQ(moved.remaining(), kGiB);
    EXPECT_EQ(first->remaining(), 0u);
  }
  EXPECT_EQ(reserved_bytes_on(registry, device_of(dir.path())), 0u) << "given back exactly once";
  EXPECT_TRUE(reserve_disk_space(registry, dir.path(), kGiB));
}

// The same figures as above, but read by statvfs from a real file system of 1.5 GiB.
TEST(DiskReservation, SecondGibibyteOnARealTmpfsOfOneAndAHalfFails) {
  // This body runs in two roles. Without a mount it goes on below to run the same test again with
  // a 1536 MiB tmpfs; in that run the mount is found here and the checks take place.
  if (auto mount = testing::tmpfs_of_this_child()) {
    DiskReservationRegistry registry;
    // Asserted first, because the refusal below shows nothing about the sum if the mount has
    // another size.
    ASSERT_EQ(usable_disk_bytes(*mount), 3 * kGiB / 2);
    auto first = reserve_disk_space(registry, *mount / "models" / "part", kGiB);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(first->path(), *mount) << "the nearest existing ancestor is the mount point";
    auto second = reserve_disk_space(registry, *mount, kGiB);
    EXPECT_EQ(error_text(second), "not enough usable disk space on " + mount->string() +
                                      ": the transfer needs 1073741824 bytes and GPU Velmora "
                                      "must leave 100 MiB free");
    { DiskReservation done = std::move(*first); }
    EXPECT_TRUE(reserve_disk_space(registry, *mount, kGiB)) << "the first one was given back";
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("1536m");
  // Looked at before the pass flag, so a run that could not take place counts as skipped and not
  // as failed.
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(DiskReservation, PathNotYetCreatedReservesOnItsNearestAncestor) {
  testing::TempDir dir;
  FakeSpace space;
  space.bytes = 200 * kMiB;
  DiskReservationRegistry registry(space.probe());
  const auto planned = dir.path() / "hub" / "models--org--name" / "blobs";

  auto reservation = reserve_disk_space(registry, planned, 10 * kMiB);
  ASSERT_TRUE(reservation) << error_text(reservation);
  EXPECT_EQ(reservation->path(), dir.path());
  EXPECT_EQ(reservation->filesystem(), device_of(dir.path()));

  // Needed: 10 + 100 + 100 = 210 MiB of 200. Without the first reservation this request would just
  // fit, so the sum is shared even though no part of the planned path exists yet.
  auto refused = reserve_disk_space(registry, planned, 100 * kMiB);
  EXPECT_EQ(error_text(refused), "not enough usable disk space on " + dir.path().string() +
                                     ": the transfer needs 104857600 bytes and GPU Velmora must "
                                     "leave 100 MiB free");
}

// needed = reserved + floor + request, each sum saturating.
TEST(DiskReservation, AdmissionBoundaries) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t usable;
    std::uint64_t already_reserved;
    std::uint64_t request;
    bool admitted;
  };
  // An empty request still needs the floor. With a request of kMax, a plain sum of floor + kMax
  // would wrap to floor - 1 and be admitted; the saturating sum stays at kMax, above the kMax - 1
  // usable.
  const Case cases[] = {
      {"zero bytes on exactly the floor", kDiskReserveFloor, 0, 0, true},
      {"zero bytes just under the floor", kDiskReserveFloor - 1, 0, 0, false},
      {"zero bytes above reserved plus floor", kDiskReserveFloor + kMiB, kMiB, 0, true},
      {"zero bytes under reserved plus floor", kDiskReserveFloor + kMiB - 1, kMiB, 0, false},
      {"request filling up to the floor", kDiskReserveFloor + 5, 0, 5, true},
      {"request near 2^64 does not wrap", kMax - 1, 0, kMax, false},
      {"reserved plus floor near 2^64 does not wrap", kMax - 1, kMax - kDiskReserveFloor, 1, false},
  };
  for (const Case& c : cases) {
    FakeSpace space;
    // Unlimited while the earlier reservation is made, so a case can hold more than its own usable
    // figure would admit. In the last case reserved plus floor is exactly kMax, and a plain
    // addition of the request of 1 would wrap to 0.
    space.bytes = kMax;
    DiskReservationRegistry registry(space.probe());
    std::optional<DiskReservation> earlier;
    if (c.already_reserved != 0) {
      auto r = reserve_disk_space(registry, dir.path(), c.already_reserved);
      ASSERT_TRUE(r) << c.name;
      // Moved out of r, which is destroyed at the end of this block and would otherwise give the
      // bytes back before the case is tried.
      earlier.emplace(std::move(*r));
    }
    space.bytes = c.usable;
    auto result = reserve_disk_space(registry, dir.path(), c.request);
    EXPECT_EQ(result.has_value(), c.admitted) << c.name << ": " << error_text(result);
    if (!c.admitted) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, DiskReservationError::Kind::kNotEnoughSpace) << c.name;
      EXPECT_EQ(result.error().bytes, c.request) << c.name;
      // A refused request must leave the sum as it was, since no reservation exists that could
      // later give anything back.
      EXPECT_EQ(reserved_bytes_on(registry, device_of(dir.path())), c.already_reserved) << c.name;
    }
  }
}

TEST(DiskReservation, ChunkedWriterConsumesAndChecksHeadroom) {
  testing::TempDir dir;
  const std::uint64_t device = device_of(dir.path());
  FakeSpace space;
  space.bytes = 3 * kGiB / 2;
  DiskReservationRegistry registry(space.probe());
  auto reserved = reserve_disk_space(registry, dir.path() / "part", kGiB);
  ASSERT_TRUE(reserved);
  // Held in an optional so that reset() can end the reservation at a chosen point.
  std::optional<DiskReservation> writer(std::move(*reserved));
  // Overwrites a moved-from reservation, so the writer's 1 GiB stays in the sum. Needed here: 1024
  // + 100 + 100 = 1224 MiB of 1536.
  reserved = reserve_disk_space(registry, dir.path(), 100 * kMiB);
  ASSERT_TRUE(reserved);
  std::optional<DiskReservation> other(std::move(*reserved));
  EXPECT_TRUE(check_reserve_headroom(*writer));

  // Consuming lowers both the reservation and the registry's sum: 1024 - 600 = 424 MiB left to the
  // writer, and 524 MiB together with the other 100.
  consume_reservation(*writer, 600 * kMiB);
  EXPECT_EQ(writer->remaining(), 424 * kMiB);
  EXPECT_EQ(reserved_bytes_on(registry, device), 524 * kMiB);

  // The disk filled faster than the reservations say: the floor would not survive the rest.
  space.bytes = 524 * kMiB + kDiskReserveFloor - 1;
  auto exhausted = check_reserve_headroom(*writer);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(
      describe_disk_reservation_error(exhausted.error()),
      "disk reserve exhausted on " + dir.path().string() + ": GPU Velmora must leave 100 MiB free");
  // Exactly enough: the 524 MiB both reservations still hold plus the floor. One byte less was
  // refused above, so the check counts the other writer's bytes too.
  space.bytes = 524 * kMiB + kDiskReserveFloor;
  EXPECT_TRUE(check_reserve_headroom(*writer));

  space.readable = false;
  auto unreadable = check_reserve_headroom(*writer);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(describe_disk_reservation_error(unreadable.error()),
            "cannot read free space for " + dir.path().string());

  // Writing more than was reserved gives back only what the reservation held.
  consume_reservation(*writer, kGiB);
  EXPECT_EQ(writer->remaining(), 0u);
  // The writer held 424 MiB, so only that much of the 1 GiB leaves the sum. Taking off the full
  // amount would eat into the other reservation's 100 MiB.
  EXPECT_EQ(reserved_bytes_on(registry, device), 100 * kMiB);
  writer.reset();
  EXPECT_EQ(reserved_bytes_on(registry, device), 100 * kMiB)
      << "dropping a consumed reservation changes nothing";
  other.reset();
  EXPECT_EQ(reserved_bytes_on(registry, device), 0u);
}

TEST(DiskReservation, FailuresToReadTheFileSystem) {
  FakeSpace space;
  space.bytes = kMax;
  space.readable = false;
  DiskReservationRegistry registry(space.probe());
  testing::TempDir dir;
  EXPECT_EQ(error_text(reserve_disk_space(registry, dir.path() / "new", 1)),
            "cannot read free space for " + dir.path().string());

  // Readable again, so that finding the file system is the only step left that can fail.
  space.readable = true;
  // A relative path whose first component does not exist has no existing ancestor.
  const std::filesystem::path nowhere = "vlmr-no-such-dir-7f3a/model";
  EXPECT_EQ(error_text(reserve_disk_space(registry, nowhere, 1)),
            "cannot resolve filesystem for vlmr-no-such-dir-7f3a/model");
}

TEST(DiskReservation, FileSystemsAreAccountedSeparately) {
  testing::TempDir dir;
  const std::filesystem::path shm = "/dev/shm";
  // On a shared device both requests would go into one sum and the second would rightly be
  // refused.
  if (!std::filesystem::is_directory(shm) || device_of(shm) == device_of(dir.path())) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  FakeSpace space;
  space.bytes = 3 * kGiB / 2;
  DiskReservationRegistry registry(space.probe());
  auto on_disk = reserve_disk_space(registry, dir.path(), kGiB);
  // The fake reports the same 1.5 GiB for both paths. A common sum would need 2148 MiB, so this
  // succeeds only if each device has its own.
  auto in_memory = reserve_disk_space(registry, shm / "vlmr-reserve-test", kGiB);
  ASSERT_TRUE(on_disk) << error_text(on_disk);
  ASSERT_TRUE(in_memory) << error_text(in_memory);
  EXPECT_EQ(in_memory->path(), shm);
  EXPECT_EQ(reserved_bytes_on(registry, device_of(shm)), kGiB);
  EXPECT_EQ(reserved_bytes_on(registry, device_of(dir.path())), kGiB);
}

TEST(DiskReservation, ConcurrentWritersGiveBackExactlyWhatTheyHeld) {
  testing::TempDir dir;
  FakeSpace space;
  space.bytes = kMax;
  DiskReservationRegistry registry(space.probe());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Each round takes 3 MiB, consumes 1 before the move and 1 after it, and leaves the last
        // to the destructor. A lost update or a double return in any of the 4000 rounds would show
        // in the final sum.
        auto r = reserve_disk_space(registry, dir.path(), 3 * kMiB);
        // A failed ASSERT returns from the lambda only, so it ends this thread while the others go
        // on.
        ASSERT_TRUE(r);
        consume_reservation(*r, kMiB);
        DiskReservation moved = std::move(*r);
        consume_reservation(moved, kMiB);
      }
    });
  }
  // Joined before the sum is read, and before the objects the threads hold by reference go out of
  // scope.
  for (auto& w : writers) w.join();
  EXPECT_EQ(reserved_bytes_on(registry, device_of(dir.path())), 0u);
}

TEST(UsableDiskBytes, FragmentSizeZeroFallsBackToBlockSizeAndSaturates) {
  // The arguments are blocks, fragment size and block size: 10 * 4096 = 40960, and 10 * 65536 =
  // 655360 once the fragment size is 0. The last product exceeds 64 bits and stops at kMax.
  EXPECT_EQ(usable_bytes_from(10, 4096, 65536), 40960u);
  EXPECT_EQ(usable_bytes_from(10, 0, 65536), 655360u);
  EXPECT_EQ(usable_bytes_from(kMax / 2, 4096, 4096), kMax);
}

TEST(UsableDiskBytes, ReadsTheNearestExistingAncestor) {
  testing::TempDir dir;
  const auto resolved = resolve_filesystem_of(dir.path() / "a" / "b");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ancestor, dir.path());
  EXPECT_EQ(resolved->device, device_of(dir.path()));

  ASSERT_TRUE(usable_disk_bytes(dir.path() / "a" / "b").has_value());
  // The length of 13 keeps the NUL and the three letters after it. Cut at the NUL, the path would
  // be /tmp/with, and its ancestor /tmp could be read.
  EXPECT_FALSE(usable_disk_bytes(std::string("/tmp/with\0nul", 13)).has_value());
  EXPECT_FALSE(usable_disk_bytes("vlmr-no-such-dir-7f3a/x").has_value());

  // Usable space is read live: the default registry admits what fits on the real disk.
  DiskReservationRegistry registry;
  EXPECT_TRUE(reserve_disk_space(registry, dir.path(), 0));
  // Request plus floor is exactly kMax, more than a real disk has to offer.
  EXPECT_FALSE(reserve_disk_space(registry, dir.path(), kMax - kDiskReserveFloor));
}

}  // namespace
}  // namespace velmora::model_import
