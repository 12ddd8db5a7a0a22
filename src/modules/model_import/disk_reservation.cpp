/*
 * Keeps a per-device table of promised bytes and admits a new writer only if the file system can
 * hold that promise as well. A request is resolved to an existing ancestor and its device number,
 * usable space is read there, and the table is checked and raised under one lock. The resulting
 * guard shares the table's state and counts down its own remainder as data is written. Both
 * partial consumption and the final release take bytes out of the guard's atomic counter first and
 * only then out of the table.
 */
#include "modules/model_import/disk_reservation.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/arith.hpp"

namespace velmora::model_import {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using util::saturating_add;

// A path with a NUL byte cannot name a file: the C call would see only its beginning.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Subtracts `bytes` from the device's total, removing the entry once nothing is left there.
void give_back(std::unordered_map<std::uint64_t, std::uint64_t>& reserved, std::uint64_t device,
               std::uint64_t bytes) {
  // An absent entry means zero, so the table holds only devices with bytes still promised.
  // Clamping at removal also keeps the unsigned total from wrapping.
  auto it = reserved.find(device);
  if (it == reserved.end()) return;
  if (it->second <= bytes) {
    reserved.erase(it);
  } else {
    it->second -= bytes;
  }
}

}  // namespace

// The mutex guards only the table. The space reader is set during construction and then called
// without the lock, so it must tolerate calls from several threads at once.
struct DiskReservationRegistry::State {
  UsableSpace usable;
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::uint64_t> reserved;  // guarded by mu

  // Takes the mutex itself, so a caller that already holds it would deadlock; reserve_disk_space
  // therefore looks the entry up directly.
  std::uint64_t total_on(std::uint64_t device) {
    std::lock_guard lock(mu);
    auto it = reserved.find(device);
    return it == reserved.end() ? 0 : it->second;
  }
};

std::optional<FilesystemOf> resolve_filesystem_of(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (!current.empty() && !holds_nul(current) && ::stat(current.c_str(), &st) == 0) {
      return FilesystemOf{current, static_cast<std::uint64_t>(st.st_dev)};
    }
    std::filesystem::path parent = current.parent_path();
    // The parent of "/" is "/" itself and the parent of "models" is empty; without both tests the
    // loop would never end for a path that cannot be resolved.
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::uint64_t usable_bytes_from(std::uint64_t blocks_available, std::uint64_t fragment_size,
                                std::uint64_t block_size) {
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  // Dividing first detects overflow before it happens: with a unit of 4096 the limit is 2^52 - 1
  // blocks, so 2^52 blocks saturate. A unit of 0 skips the division and yields 0.
  if (unit != 0 && blocks_available > kMax / unit) return kMax;
  return blocks_available * unit;
}

std::optional<std::uint64_t> usable_disk_bytes(const std::filesystem::path& path) {
  // The resolver would step past a component with a NUL and answer for its parent, so the whole
  // path is refused here first.
  if (holds_nul(path)) return std::nullopt;
  auto fs = resolve_filesystem_of(path);
  if (!fs) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(fs->ancestor.c_str(), &st) != 0) return std::nullopt;
  return usable_bytes_from(st.f_bavail, st.f_frsize, st.f_bsize);
}

std::string describe_disk_reservation_error(const DiskReservationError& error) {
  using Kind = DiskReservationError::Kind;
  const std::string path = error.path.string();
  switch (error.kind) {
    case Kind::kResolveFilesystem:
      return fmt::format("cannot resolve filesystem for {}", path);
    case Kind::kReadFreeSpace:
      return fmt::format("cannot read free space for {}", path);
    case Kind::kReserveExhausted:
      return fmt::format("disk reserve exhausted on {}: GPU Velmora must leave 100 MiB free", path);
    case Kind::kNotEnoughSpace:
      return fmt::format(
          "not enough usable disk space on {}: the transfer needs {} bytes and GPU Velmora must "
          "leave 100 MiB free",
          path, error.bytes);
  }
  return "disk reservation failed";
}

DiskReservationRegistry::DiskReservationRegistry() : DiskReservationRegistry(usable_disk_bytes) {}

DiskReservationRegistry::DiskReservationRegistry(UsableSpace usable)
    : state_(std::make_shared<State>()) {
  state_->usable = std::move(usable);
}

DiskReservation::DiskReservation(std::shared_ptr<DiskReservationRegistry::State> state,
                                 std::filesystem::path path, std::uint64_t filesystem,
                                 std::uint64_t bytes)
    : state_(std::move(state)),
      path_(std::move(path)),
      filesystem_(filesystem),
      remaining_(bytes) {}

// The promise changes hands without touching the table: the exchange empties the source, whose
// destructor then gives nothing back.
DiskReservation::DiskReservation(DiskReservation&& other) noexcept
    : state_(std::move(other.state_)),
      path_(std::move(other.path_)),
      filesystem_(other.filesystem_),
      remaining_(other.remaining_.exchange(0)) {}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
  if (this != &other) {
    // The bytes this guard already holds must go back before its state and device are overwritten,
    // or they would stay in the table with no owner.
    release();
    state_ = std::move(other.state_);
    path_ = std::move(other.path_);
    filesystem_ = other.filesystem_;
    remaining_.store(other.remaining_.exchange(0));
  }
  return *this;
}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::release() {
  // Swapping in 0 claims the remainder in one step, so bytes already claimed by a consumer are not
  // returned again.
  const std::uint64_t held = remaining_.exchange(0);
  if (held == 0 || !state_) return;
  std::lock_guard lock(state_->mu);
  give_back(state_->reserved, filesystem_, held);
}

std::uint64_t reserved_bytes_on(const DiskReservationRegistry& registry, std::uint64_t device) {
  return registry.state_->total_on(device);
}

std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
    DiskReservationRegistry& registry, const std::filesystem::path& path, std::uint64_t bytes) {
  using Kind = DiskReservationError::Kind;
  auto fs = resolve_filesystem_of(path);
  if (!fs) return std::unexpected(DiskReservationError{Kind::kResolveFilesystem, path, 0});
  auto& state = registry.state_;
  const std::optional<std::uint64_t> usable = state->usable(fs->ancestor);
  if (!usable) return std::unexpected(DiskReservationError{Kind::kReadFreeSpace, fs->ancestor, 0});

  // Held from the lookup to the update, so two writers cannot both be admitted against the same
  // old total.
  std::lock_guard lock(state->mu);
  auto it = state->reserved.find(fs->device);
  const std::uint64_t reserved = it == state->reserved.end() ? 0 : it->second;
  // With 50 MiB reserved and 200 MiB requested, 350 MiB must be usable. A wrapping sum could come
  // out small and admit a huge request.
  const std::uint64_t needed = saturating_add(saturating_add(reserved, kDiskReserveFloor), bytes);
  if (*usable < needed) {
    return std::unexpected(DiskReservationError{Kind::kNotEnoughSpace, fs->ancestor, bytes});
  }
  // A request for 0 bytes must still pass the check above, but adds no entry to the table.
  if (bytes != 0) state->reserved[fs->device] = saturating_add(reserved, bytes);
  return DiskReservation(state, std::move(fs->ancestor), fs->device, bytes);
}

std::expected<void, DiskReservationError> check_reserve_headroom(
    const DiskReservation& reservation) {
  using Kind = DiskReservationError::Kind;
  const auto& state = reservation.state_;
  if (!state) return {};
  const std::optional<std::uint64_t> usable = state->usable(reservation.path_);
  if (!usable) {
    return std::unexpected(DiskReservationError{Kind::kReadFreeSpace, reservation.path_, 0});
  }
  const std::uint64_t total = state->total_on(reservation.filesystem_);
  // Writing and consuming lower both sides alike: 300 MiB usable against 200 reserved passes
  // exactly, and after 50 are written and consumed, 250 against 150 still does. Unconsumed writes
  // would make this fail early.
  if (*usable < saturating_add(total, kDiskReserveFloor)) {
    return std::unexpected(DiskReservationError{Kind::kReserveExhausted, reservation.path_, 0});
  }
  return {};
}

void consume_reservation(DiskReservation& reservation, std::uint64_t written) {
  if (written == 0) return;
  std::uint64_t held = reservation.remaining_.load();
  // A failed exchange reloads the current remainder into held, so the new value is computed
  // afresh. On success held keeps the value from before the subtraction.
  while (held != 0 &&
         !reservation.remaining_.compare_exchange_weak(held, held > written ? held - written : 0)) {
  }
  if (held == 0 || !reservation.state_) return;
  // Only what the counter really lost leaves the table: with 10 bytes held and 16 written, 10 are
  // given back, so other guards' promises on the device stay intact.
  const std::uint64_t taken = std::min(held, written);
  std::lock_guard lock(reservation.state_->mu);
  give_back(reservation.state_->reserved, reservation.filesystem_, taken);
}

}  // namespace velmora::model_import
