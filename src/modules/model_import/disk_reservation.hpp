// Disk reservations: before a writer puts a large amount of data on a local file system (an
// import, a staging, a cache copy, an origin seeding), it reserves the bytes there, so that
// writers running side by side cannot together fill the disk. A reservation succeeds only when
// the file system's usable space covers the request, what other live reservations hold there,
// and a floor of 100 MiB the worker always leaves free.
//
// Threads: every function may be called from any thread. The registry's mutex is held only to
// read or update one entry, never across a file-system call; reserve_disk_space and
// check_reserve_headroom block on one stat/statvfs each (cheap, but on the blocking pool when the
// file system may hang). Between reading usable space and taking the mutex another writer may
// reserve on the same file system; the check then rests on the earlier reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::model_import {

// What every reservation and every headroom check leaves free on the file system.
inline constexpr std::uint64_t kDiskReserveFloor = 100ull * 1024 * 1024;

// The nearest existing ancestor of a path (the path itself when it exists) and the device number
// of the file system that holds it.
struct FilesystemOf {
  std::filesystem::path ancestor;
  std::uint64_t device = 0;
};

// Steps from `path` to its parents until one can be stat()ed (symbolic links followed). None
// when no ancestor exists (a relative path is resolved against the working directory and ends at
// its first component).
std::optional<FilesystemOf> resolve_filesystem_of(const std::filesystem::path& path);

// Blocks available to unprivileged users times the fragment size, or the block size when a file
// system reports a fragment size of 0; saturates at 2^64 - 1.
std::uint64_t usable_bytes_from(std::uint64_t blocks_available, std::uint64_t fragment_size,
                                std::uint64_t block_size);

// statvfs of the nearest existing ancestor of `path`. None when there is none, when the path
// holds a NUL byte or when statvfs fails.
std::optional<std::uint64_t> usable_disk_bytes(const std::filesystem::path& path);

struct DiskReservationError {
  enum class Kind {
    kResolveFilesystem,  // path: the path asked for
    kReadFreeSpace,      // path: the existing ancestor
    kReserveExhausted,   // path: the reservation's path
    kNotEnoughSpace,     // path: the existing ancestor; bytes: the request alone
  };
  Kind kind = Kind::kResolveFilesystem;
  std::filesystem::path path;
  std::uint64_t bytes = 0;

  bool operator==(const DiskReservationError&) const = default;
};

// The operator's text; callers put it into their own failure.
std::string describe_disk_reservation_error(const DiskReservationError& error);

class DiskReservation;

// The process-wide table of reserved bytes per file system (a host service). Reservations hold
// its state, so a guard may outlive the registry object.
class DiskReservationRegistry {
 public:
  // Usable bytes of an existing directory, as usable_disk_bytes reads them.
  using UsableSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  DiskReservationRegistry();
  // A registry that asks `usable` instead of statvfs (tests that need an exact figure).
  explicit DiskReservationRegistry(UsableSpace usable);

  struct State;

 private:
  friend std::uint64_t reserved_bytes_on(const DiskReservationRegistry& registry,
                                         std::uint64_t device);
  friend class DiskReservation;
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
      DiskReservationRegistry& registry, const std::filesystem::path& path, std::uint64_t bytes);

  std::shared_ptr<State> state_;
};

// Bytes held on one file system. Destroying it gives back what it still holds; move-only, and a
// moved-from reservation holds nothing. One writer uses it at a time, though that writer may
// check headroom and consume from several threads at once (a copy of several files in parallel);
// destruction and consume_reservation never give the same bytes back twice.
class DiskReservation {
 public:
  DiskReservation(DiskReservation&& other) noexcept;
  DiskReservation& operator=(DiskReservation&& other) noexcept;
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation();

  // The nearest existing ancestor of the reserved path; messages about the reservation name it.
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t filesystem() const { return filesystem_; }
  std::uint64_t remaining() const { return remaining_.load(); }

 private:
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
      DiskReservationRegistry& registry, const std::filesystem::path& path, std::uint64_t bytes);
  friend std::expected<void, DiskReservationError> check_reserve_headroom(
      const DiskReservation& reservation);
  friend void consume_reservation(DiskReservation& reservation, std::uint64_t written);

  DiskReservation(std::shared_ptr<DiskReservationRegistry::State> state, std::filesystem::path path,
                  std::uint64_t filesystem, std::uint64_t bytes);
  void release();

  std::shared_ptr<DiskReservationRegistry::State> state_;
  std::filesystem::path path_;
  std::uint64_t filesystem_ = 0;
  std::atomic<std::uint64_t> remaining_{0};
};

// Bytes reserved on a file system by all live reservations; 0 when there are none.
std::uint64_t reserved_bytes_on(const DiskReservationRegistry& registry, std::uint64_t device);

// Reserves `bytes` on the file system that will hold `path` (which need not exist yet). Fails
// with kNotEnoughSpace when usable space < reserved there + kDiskReserveFloor + bytes (the sum
// saturating), kResolveFilesystem or kReadFreeSpace when the figures cannot be read.
std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
    DiskReservationRegistry& registry, const std::filesystem::path& path, std::uint64_t bytes);

// For writers that fill a reservation chunk by chunk, before each chunk: kReserveExhausted when
// the file system's usable space no longer covers every live reservation on it (this one
// included) plus the floor; kReadFreeSpace when it cannot be read.
std::expected<void, DiskReservationError> check_reserve_headroom(
    const DiskReservation& reservation);

// After each chunk: the written bytes are now used space, so the reservation stops holding them
// (at most what it still holds).
void consume_reservation(DiskReservation& reservation, std::uint64_t written);

}  // namespace velmora::model_import
