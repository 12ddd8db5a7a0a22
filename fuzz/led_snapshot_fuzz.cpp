// Feeds arbitrary bytes to the snapshot readers of every controller family: as a snapshot as it
// stands, behind each family's tag, and as the chip's answers while the controller is built (so
// ENE sees arbitrary names and zone counts). Checks what callers rely on: a snapshot with another
// tag is refused without a transfer; a refusal is one of the documented texts and transfers
// nothing; a failed transfer ends the sequence with its own error; a successful restore wrote the
// whole state; a snapshot the controller took restores.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace {

using velmora::led::Bytes;
using velmora::led::ControllerKind;
using velmora::led::LedError;
using velmora::led::LedResult;
using velmora::led::RgbController;

constexpr std::uint8_t kFuzzAddress = 0x67;

void check(bool ok) {
  if (!ok) std::abort();
}

LedError bus_error() { return velmora::led::i2c_transfer_error(EIO); }

// What the bus saw; shared between the test and the bus the controller owns.
struct BusLog {
  std::span<const std::uint8_t> replies;
  std::size_t next_reply = 0;
  std::size_t transfers = 0;
  std::optional<std::size_t> fail_at;
  bool failed = false;
  bool used_after_failure = false;

  void fail_in(std::size_t n) {
    fail_at = transfers + n;
    failed = false;
  }
  void never_fail() {
    fail_at.reset();
    failed = false;
  }
};

// Acknowledges every transfer but the one chosen to fail; reads are answered from the input, then
// with zeros.
class ReplayBus final : public velmora::led::I2cBus {
 public:
  explicit ReplayBus(std::shared_ptr<BusLog> log) : log_(std::move(log)) {}

  LedResult<> write(std::uint8_t, std::span<const std::uint8_t>) override { return step(); }

  LedResult<Bytes> read(std::uint8_t, std::size_t length) override {
    if (auto done = step(); !done) return std::unexpected(done.error());
    return reply(length);
  }

  LedResult<Bytes> write_read(std::uint8_t, std::span<const std::uint8_t>,
                              std::size_t length) override {
    if (auto done = step(); !done) return std::unexpected(done.error());
    return reply(length);
  }

 private:
  LedResult<> step() {
    if (log_->failed) log_->used_after_failure = true;
    const std::size_t index = log_->transfers++;
    if (log_->fail_at == index) {
      log_->failed = true;
      return std::unexpected(bus_error());
    }
    return {};
  }

  Bytes reply(std::size_t length) {
    Bytes out(length, 0);
    for (auto& byte : out) {
      if (log_->next_reply < log_->replies.size()) byte = log_->replies[log_->next_reply++];
    }
    return out;
  }

  std::shared_ptr<BusLog> log_;
};

bool is_foreign(const LedResult<>& result) {
  return !result && result.error() == LedError::unsupported(
                                          "restore called with a snapshot from a different "
                                          "controller");
}

// The refusal a well-tagged snapshot of this length must get, or none.
std::optional<std::string_view> expected_refusal(ControllerKind kind, std::uint32_t zones,
                                                 std::size_t payload) {
  switch (kind) {
    case ControllerKind::EneGpu:
      if (payload <= 3) return "ENE snapshot too short";
      if (payload < 4 + 6 * std::size_t{zones}) return "ENE snapshot is incomplete";
      return std::nullopt;
    case ControllerKind::AuraGpuDirect:
      if (payload <= 3) return "Aura snapshot too short";
      return std::nullopt;
    default:
      // The other families switch the light off, or restore what they can, rather than refuse.
      return std::nullopt;
  }
}

// The transfers of a restore that wrote the whole state, where the family's layout fixes it.
std::optional<std::size_t> full_restore_transfers(ControllerKind kind, std::uint32_t zones) {
  switch (kind) {
    case ControllerKind::EneGpu:
      // A pointer and a colour write per zone for the effect and the direct colours, then a
      // pointer and a value for each of mode, speed, direction, switch and apply.
      return 4 * std::size_t{zones} + 10;
    case ControllerKind::AuraGpuDirect:
      return 4;
    default:
      return std::nullopt;
  }
}

void check_foreign_refused(RgbController& controller, BusLog& log,
                           std::span<const std::uint8_t> snapshot) {
  const std::size_t before = log.transfers;
  check(is_foreign(controller.restore(snapshot)));
  check(log.transfers == before);
}

void check_own_restore(ControllerKind kind, RgbController& controller, BusLog& log,
                       std::span<const std::uint8_t> snapshot) {
  const std::size_t before = log.transfers;
  const auto result = controller.restore(snapshot);
  const std::size_t used = log.transfers - before;
  const auto refusal = expected_refusal(kind, controller.zone_count(), snapshot.size() - 1);
  if (result) {
    check(!refusal && !log.failed);
    if (auto full = full_restore_transfers(kind, controller.zone_count())) check(used == *full);
    return;
  }
  if (result.error().kind() == LedError::Kind::unsupported) {
    check(refusal && result.error().text() == *refusal);
    check(used == 0);
    return;
  }
  check(result.error() == bus_error() && log.failed && !log.used_after_failure);
}

void fuzz_kind(ControllerKind kind, std::span<const std::uint8_t> input) {
  const auto& info = velmora::led::family_info(kind);
  const velmora::led::ControllerOptions options{.fourth_zone = input.size() % 2 == 1};
  auto log = std::make_shared<BusLog>();
  log->replies = input;
  auto made =
      velmora::led::make_controller(kind, std::make_unique<ReplayBus>(log), kFuzzAddress, options);
  if (!made) {
    // A family this build does not have yet: it refuses even a bus that never fails.
    check(made.error().kind() == LedError::Kind::unsupported && log->transfers == 0);
    return;
  }
  RgbController& controller = **made;
  check(controller.zone_count() >= 1 && controller.zone_count() <= 64);

  if (!input.empty()) {
    auto failing = std::make_shared<BusLog>();
    failing->replies = input;
    failing->fail_in(input.back());
    auto again = velmora::led::make_controller(kind, std::make_unique<ReplayBus>(failing),
                                               kFuzzAddress, options);
    if (!again) check(again.error() == bus_error() && !failing->used_after_failure);
  }

  if (input.empty() || input.front() != info.snapshot_tag) {
    check_foreign_refused(controller, *log, input);
  } else {
    check_own_restore(kind, controller, *log, input);
  }

  Bytes tagged(input.size() + 1);
  std::copy(input.begin(), input.end(), tagged.begin() + 1);
  for (std::size_t k = 0; k < velmora::led::kControllerKindCount; ++k) {
    const std::uint8_t tag = velmora::led::family_info(static_cast<ControllerKind>(k)).snapshot_tag;
    tagged[0] = tag;
    if (tag != info.snapshot_tag) {
      check_foreign_refused(controller, *log, tagged);
      continue;
    }
    log->never_fail();
    check_own_restore(kind, controller, *log, tagged);
    // The same again with a transfer failing part way.
    log->fail_in(input.empty() ? 0 : input[input.size() / 2]);
    check_own_restore(kind, controller, *log, tagged);
  }

  log->never_fail();
  auto snapshot = controller.snapshot();
  check(snapshot.has_value() && !snapshot->empty() && snapshot->front() == info.snapshot_tag);
  check(controller.restore(*snapshot).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (std::size_t k = 0; k < velmora::led::kControllerKindCount; ++k) {
    fuzz_kind(static_cast<ControllerKind>(k), input);
  }
  return 0;
}
