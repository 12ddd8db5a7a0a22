/*
 * Adapts a SimBus to the led::I2cBus interface, so code written against that interface can run on
 * simulated devices. Each operation puts its bytes into buffers of its own, describes them as one
 * or two messages and hands them to run(), which turns a negative result into an LedResult error.
 * The adapter is held by shared pointer, so a caller can keep its own pointer to it.
 */
#include "support/i2c_sim.hpp"

#include <utility>

#include "modules/led/i2c.hpp"

namespace velmora::testing::i2c {
namespace {

// Builds its messages exactly as the device-file bus does, so a family's code meets the same
// buffers, lengths and message counts here as on a board.
class SimI2cBus final : public led::I2cBus {
 public:
  explicit SimI2cBus(std::shared_ptr<SimBus> adapter) : adapter_(std::move(adapter)) {}

  led::LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) override {
    // A message carries a mutable pointer, so the caller's const bytes are copied instead of being
    // cast.
    Bytes copy(data.begin(), data.end());
    Message message{address, 0, static_cast<std::uint16_t>(copy.size()), copy.data()};
    return run(&message, 1);
  }

  led::LedResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    Bytes buffer(length, 0);
    Message message{address, led::kI2cMsgRead, static_cast<std::uint16_t>(buffer.size()),
                    buffer.data()};
    if (auto done = run(&message, 1); !done) return std::unexpected(done.error());
    return buffer;
  }

  led::LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                                   std::size_t length) override {
    Bytes copy(data.begin(), data.end());
    Bytes buffer(length, 0);
    // Both messages go into one transfer() call, so no other call can come between selecting a
    // register and reading it.
    Message messages[2] = {
        {address, 0, static_cast<std::uint16_t>(copy.size()), copy.data()},
        {address, led::kI2cMsgRead, static_cast<std::uint16_t>(buffer.size()), buffer.data()},
    };
    if (auto done = run(messages, 2); !done) return std::unexpected(done.error());
    return buffer;
  }

 private:
  led::LedResult<> run(Message* messages, std::uint32_t count) {
    const int result = adapter_->transfer(messages, count);
    // transfer() returns a negated errno, while i2c_transfer_error() is given the positive number.
    if (result < 0) return std::unexpected(led::i2c_transfer_error(-result));
    return {};
  }

  std::shared_ptr<SimBus> adapter_;
};

}  // namespace

std::unique_ptr<led::I2cBus> make_bus(std::shared_ptr<SimBus> adapter) {
  return std::make_unique<SimI2cBus>(std::move(adapter));
}

}  // namespace velmora::testing::i2c
