// The simulation itself, shared by the tests' support library and the preload library: nothing
// here may reach into the worker.
//
// The adapter behaves like a kernel adapter with the quirks common on GPU boards: at most two
// messages per call, combined only as a write then a read to one address, and no zero-length
// writes. Those are the only shapes the lighting code sends, so anything else is a fault of the
// code under test, and refusing it the way the kernel would (EOPNOTSUPP) also keeps every
// recorded transfer unambiguous: a single message with nothing written is always a read.
#include "support/i2c_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::testing::i2c {
namespace {

// The kernel's limits on one I2C_RDWR call (drivers/i2c/i2c-dev.c).
constexpr std::uint32_t kSimMaxMessages = 42;
constexpr std::uint16_t kSimMaxMessageLength = 8192;
// The one flag bit transfer() accepts; a message without it is a write.
constexpr std::uint16_t kSimReadFlag = 0x0001;
constexpr std::uint16_t kSimHighestAddress = 0x7f;

// The name fills registers 0x1000 to 0x100f, and the 64 config bytes fill 0x1c00 to 0x1c3f.
constexpr std::uint16_t kEneNameBase = 0x1000;
constexpr std::size_t kEneNameLength = 16;
constexpr std::uint16_t kEneConfigBase = 0x1c00;
constexpr std::uint8_t kEneSignatureBase = 0xa0;
constexpr std::uint8_t kEneSignatureLength = 16;

std::int64_t sim_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The separator goes between bytes only, so 0x0a and 0xff give "0aff" with an empty separator, the
// form sim_parse_hex() reads back, and "0a ff" with a blank.
std::string sim_hex(std::span<const std::uint8_t> bytes, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i > 0) out += separator;
    out += digits;
  }
  return out;
}

// Reverses sim_hex() without a separator. An odd number of digits is refused, and an empty text
// gives an empty list.
std::optional<Bytes> sim_parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // from_chars stops without an error at the first character that is no digit, so "1g" would
    // pass as 1 if the end position were not checked too.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// A decimal number without sign or blanks, at most `max`.
std::optional<std::uint64_t> sim_parse_decimal(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// The parser stores only non-negative integers as unsigned, so -1, 1.5 and "1" are all refused
// here before the range is checked.
std::optional<std::uint64_t> sim_json_unsigned(const nlohmann::json& value, std::uint64_t max) {
  if (!value.is_number_unsigned()) return std::nullopt;
  auto number = value.get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

// {"<index>": value} with indices up to `max_index` and byte values.
std::expected<std::map<std::uint64_t, std::uint8_t>, std::string> sim_byte_table(
    const nlohmann::json& table, std::uint64_t max_index, const std::string& what) {
  if (!table.is_object()) return std::unexpected(what + " is not an object");
  std::map<std::uint64_t, std::uint8_t> out;
  for (const auto& [key, value] : table.items()) {
    auto index = sim_parse_decimal(key, max_index);
    if (!index) {
      return std::unexpected(what + ": key \"" + key + "\" is not a decimal number from 0 to " +
                             std::to_string(max_index));
    }
    // The range is checked on the wide number; casting first would turn 256 into 0 and accept it.
    auto byte = sim_json_unsigned(value, 0xff);
    if (!byte) return std::unexpected(what + "[" + key + "]: value is not a byte (0 to 255)");
    out[*index] = static_cast<std::uint8_t>(*byte);
  }
  return out;
}

// Refuses unknown keys so that a misspelled one fails the scenario instead of being ignored and
// leaving a device with default contents.
std::expected<void, std::string> sim_only_keys(const nlohmann::json& object,
                                               std::initializer_list<std::string_view> keys,
                                               const std::string& what) {
  for (const auto& item : object.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      return std::unexpected(what + ": unknown key \"" + item.key() + "\"");
    }
  }
  return {};
}

// Builds one device from its JSON description. `what` names the adapter and the device's position
// and starts each error, so the message points to the entry at fault. The address is a permitted
// key here, but parse_scenario() has already checked it.
std::expected<std::shared_ptr<Device>, std::string> sim_device(const nlohmann::json& spec,
                                                               const std::string& what) {
  auto kind = spec.find("device");
  if (kind == spec.end() || !kind->is_string()) {
    return std::unexpected(what + ": \"device\" is missing or not a string");
  }
  const auto name = kind->get<std::string>();
  if (name == "ene") {
    if (auto keys = sim_only_keys(spec, {"address", "device", "name", "config", "registers"}, what);
        !keys) {
      return std::unexpected(keys.error());
    }
    std::string chip_name;
    if (spec.contains("name")) {
      if (!spec["name"].is_string()) return std::unexpected(what + ": \"name\" is not a string");
      chip_name = spec["name"].get<std::string>();
      // The EneDevice constructor cuts a long name short without a word, so the length has to be
      // checked before it is called.
      if (chip_name.size() > kEneNameLength) {
        return std::unexpected(what + ": \"name\" is longer than 16 bytes");
      }
    }
    std::array<std::uint8_t, 64> config{};
    if (spec.contains("config")) {
      // The highest index allowed is 63, which keeps the unchecked config[index] below within the
      // array.
      auto table = sim_byte_table(spec["config"], config.size() - 1, what + " config");
      if (!table) return std::unexpected(table.error());
      for (const auto& [index, value] : *table) config[index] = value;
    }
    auto device = std::make_shared<EneDevice>(chip_name, config);
    // Applied last, so raw bytes (a name that is not text, say) can overwrite the name and table.
    if (spec.contains("registers")) {
      auto table = sim_byte_table(spec["registers"], 0xffff, what + " registers");
      if (!table) return std::unexpected(table.error());
      for (const auto& [reg, value] : *table) device->set(static_cast<std::uint16_t>(reg), value);
    }
    return device;
  }
  if (name == "aura" || name == "registers") {
    if (auto keys = sim_only_keys(spec, {"address", "device", "registers"}, what); !keys) {
      return std::unexpected(keys.error());
    }
    // An "aura" device is a RegisterDevice with two registers filled in beforehand. The
    // "registers" table is applied afterwards, so a scenario can replace those two values as well.
    auto device = name == "aura" ? make_aura_device() : std::make_shared<RegisterDevice>();
    if (spec.contains("registers")) {
      auto table = sim_byte_table(spec["registers"], 0xff, what + " registers");
      if (!table) return std::unexpected(table.error());
      for (const auto& [reg, value] : *table) device->set(static_cast<std::uint8_t>(reg), value);
    }
    return device;
  }
  if (name == "scripted") {
    if (auto keys = sim_only_keys(spec, {"address", "device", "replies"}, what); !keys) {
      return std::unexpected(keys.error());
    }
    auto device = std::make_shared<ScriptedDevice>();
    if (spec.contains("replies")) {
      if (!spec["replies"].is_array()) return std::unexpected(what + ": \"replies\" is not a list");
      for (const auto& reply : spec["replies"]) {
        // A reply that is not a string becomes nullopt, so it ends in the same error as a string
        // with bad digits.
        auto bytes = reply.is_string() ? sim_parse_hex(reply.get<std::string>()) : std::nullopt;
        if (!bytes) {
          return std::unexpected(what + ": reply " + reply.dump() +
                                 " is not a string of hexadecimal byte pairs");
        }
        device->push_reply(std::move(*bytes));
      }
    }
    return device;
  }
  return std::unexpected(what + ": unknown device \"" + name +
                         "\" (ene, aura, registers or scripted)");
}

std::expected<std::uint32_t, std::string> sim_adapter_number(const std::string& key) {
  auto number = sim_parse_decimal(key, 0xffffffffu);
  if (!number) return std::unexpected("adapter \"" + key + "\" is not a decimal adapter number");
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

// Gives a transfer as short text for comparing in tests. Writing 0x20 to address 0x40 and reading
// one byte gives "40 w 20 r 1", with " nak" added if it was refused. The read length is in
// decimal, unlike the address and the bytes.
std::string describe(const Transfer& transfer) {
  char address[8];
  std::snprintf(address, sizeof address, "%02x", transfer.address);
  std::string out = address;
  if (!transfer.written.empty()) out += " w " + sim_hex(transfer.written, " ");
  // A lone message with nothing written is a read, so it shows its length even when that is 0. A
  // lone write has no read part.
  if (transfer.messages == 2 || transfer.written.empty()) {
    out += " r " + std::to_string(transfer.read_length);
  }
  if (!transfer.acknowledged) out += " nak";
  return out;
}

std::vector<std::string> describe(const std::vector<Transfer>& transcript) {
  std::vector<std::string> out;
  out.reserve(transcript.size());
  for (const auto& transfer : transcript) out.push_back(describe(transfer));
  return out;
}

// This and the two builders below make expected transfers to compare with recorded ones. The
// message count must match what transfer() would record, because describe() uses it to decide
// whether there is a read part.
Transfer write_of(std::uint16_t address, Bytes bytes) {
  Transfer t;
  t.address = address;
  t.written = std::move(bytes);
  t.messages = 1;
  return t;
}

Transfer read_of(std::uint16_t address, std::size_t length) {
  Transfer t;
  t.address = address;
  t.read_length = length;
  t.messages = 1;
  return t;
}

Transfer write_read_of(std::uint16_t address, Bytes bytes, std::size_t length) {
  Transfer t;
  t.address = address;
  t.written = std::move(bytes);
  t.read_length = length;
  t.messages = 2;
  return t;
}

RegisterDevice::RegisterDevice(const std::map<std::uint8_t, std::uint8_t>& initial) {
  for (const auto& [reg, value] : initial) regs_[reg] = value;
}

// The first byte selects a register and the rest are stored from there on. Writing 20 aa bb
// (hexadecimal) puts aa in 0x20 and bb in 0x21 and leaves the pointer at 0x22. A write of one byte
// only moves the pointer, which is how a read is prepared.
bool RegisterDevice::on_write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (data.empty()) return true;
  pointer_ = data[0];
  for (auto byte : data.subspan(1)) regs_[pointer_++] = byte;
  return true;
}

// Reads go on from wherever the last write or read left the pointer, so two reads of one byte
// return neighbouring registers, not the same one twice.
bool RegisterDevice::on_read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  for (auto& byte : out) byte = regs_[pointer_++];
  return true;
}

std::uint8_t RegisterDevice::reg(std::uint8_t r) const {
  std::lock_guard lock(mutex_);
  return regs_[r];
}

void RegisterDevice::set(std::uint8_t r, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  regs_[r] = value;
}

std::shared_ptr<RegisterDevice> make_aura_device() {
  return std::make_shared<RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{
      {0x20, 0x15},
      {0x21, 0x89},
  });
}

// The register map keeps only non-zero values (an absent register reads 0), so registers() of
// two chips that read alike compare equal however they got there.
EneDevice::EneDevice(std::string_view name, const std::array<std::uint8_t, 64>& config) {
  for (std::size_t i = 0; i < std::min(name.size(), kEneNameLength); ++i) {
    set(static_cast<std::uint16_t>(kEneNameBase + i), static_cast<std::uint8_t>(name[i]));
  }
  for (std::size_t i = 0; i < config.size(); ++i) {
    set(static_cast<std::uint16_t>(kEneConfigBase + i), config[i]);
  }
}

// Tells commands apart by length and first byte. 00 1c 05 sets the pointer to 0x1c05; 01 and a
// value stores one byte there; 03 03 and three values store at the pointer and the two registers
// after it. Neither store moves the pointer, so repeating one overwrites the same registers.
// Anything unrecognised returns false, which transfer() reports as a refused call.
bool EneDevice::on_write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Each write cancels a read prepared earlier, even if the write itself is refused below. The
  // command that prepares a read must therefore be the last write before it.
  read_armed_ = false;
  signature_armed_ = false;
  // Changes regs_ directly because set() takes the same mutex_, which is already held here. Like
  // set(), it erases on zero, so the map keeps its rule of holding only non-zero values.
  auto store = [this](std::uint16_t r, std::uint8_t value) {
    if (value == 0) {
      regs_.erase(r);
    } else {
      regs_[r] = value;
    }
  };
  if (data.size() == 3 && data[0] == 0x00) {
    // The high byte comes first, so data[1] is shifted up before data[2] is added.
    pointer_ = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    return true;
  }
  if (data.size() == 2 && data[0] == 0x01) {
    store(pointer_, data[1]);
    return true;
  }
  if (data.size() == 5 && data[0] == 0x03 && data[1] == 0x03) {
    for (std::uint16_t i = 0; i < 3; ++i) {
      store(static_cast<std::uint16_t>(pointer_ + i), data[2 + i]);
    }
    return true;
  }
  if (data.size() == 1 && data[0] == 0x81) {
    read_armed_ = true;
    return true;
  }
  if (data.size() == 1 && data[0] >= kEneSignatureBase &&
      data[0] < kEneSignatureBase + kEneSignatureLength) {
    // The command byte itself becomes the pointer, and on_read() derives its answer from it. A
    // later 0x81 without a new address would thus read register 0x00a0 to 0x00af.
    pointer_ = data[0];
    signature_armed_ = true;
    return true;
  }
  return false;
}

// Answers a single byte, and only straight after a write that prepared it. The pointer stays put,
// so reading the next register takes a new address as well as a new 0x81.
bool EneDevice::on_read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // Both flags are cleared before the length is checked, so a refused read of two bytes also uses
  // up the preparation.
  const bool armed = std::exchange(read_armed_, false);
  const bool signature = std::exchange(signature_armed_, false);
  if (!(armed || signature) || out.size() != 1) return false;
  if (signature) {
    // Signature answers count up from 0: command 0xa0 gives 0 and 0xa5 gives 5. They do not come
    // from regs_, so set() cannot change them.
    out[0] = static_cast<std::uint8_t>(pointer_ - kEneSignatureBase);
    return true;
  }
  auto it = regs_.find(pointer_);
  out[0] = it == regs_.end() ? 0 : it->second;
  return true;
}

std::uint8_t EneDevice::reg(std::uint16_t r) const {
  std::lock_guard lock(mutex_);
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void EneDevice::set(std::uint16_t r, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  if (value == 0) {
    regs_.erase(r);
  } else {
    regs_[r] = value;
  }
}

// Returns a copy made under the lock, so the caller can compare it while other threads go on
// writing to the device.
std::map<std::uint16_t, std::uint8_t> EneDevice::registers() const {
  std::lock_guard lock(mutex_);
  return regs_;
}

void ScriptedDevice::push_reply(Bytes reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

bool ScriptedDevice::on_write(std::span<const std::uint8_t>) { return true; }

// Each read takes one whole reply from the front of the queue. A three-byte reply to a two-byte
// read loses its last byte, and a shorter one leaves the end of `out` as it was. transfer() passes
// a zeroed buffer, so missing bytes, or a read with no replies left, come back as zeros.
bool ScriptedDevice::on_read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return true;
  const Bytes& reply = replies_.front();
  std::copy_n(reply.begin(), std::min(reply.size(), out.size()), out.begin());
  // `reply` refers into the queue and must not be used after this erase.
  replies_.erase(replies_.begin());
  return true;
}

// Attaching to an address already in use replaces the device there. parse_scenario() refuses
// duplicates itself, since no error would come from here.
void SimBus::attach(std::uint16_t address, std::shared_ptr<Device> device) {
  if (address > kSimHighestAddress) {
    throw std::invalid_argument("I2C address " + std::to_string(address) +
                                " does not fit in 7 bits");
  }
  std::lock_guard lock(mutex_);
  devices_[address] = std::move(device);
}

// Marks a coming transfer to be refused, counting from the next one: 0 is the next transfer and 2
// the third from now. Clearing the transcript does not restart the count.
void SimBus::fail_transfer(std::size_t n) {
  std::lock_guard lock(mutex_);
  failing_.insert(calls_ + n);
}

// Runs one call in three stages: checks on its shape, the exchange with the device, and the
// record. A call refused for its shape returns before the lock, so it leaves no record and takes
// no call number. A missing device, a forced failure or a refusal by the device returns -ENXIO and
// is recorded.
int SimBus::transfer(Message* messages, std::uint32_t count) {
  const std::int64_t began = sim_now_ns();
  // The kernel's own checks, in its order: the call, then each message as it copies it in.
  if (messages == nullptr || count == 0 || count > kSimMaxMessages) return -EINVAL;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (messages[i].len > kSimMaxMessageLength) return -EINVAL;
    if (messages[i].buf == nullptr && messages[i].len > 0) return -EFAULT;
  }
  // The adapter's quirks.
  if (count > 2) return -EOPNOTSUPP;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((messages[i].flags & ~kSimReadFlag) != 0) return -EOPNOTSUPP;
    if (!(messages[i].flags & kSimReadFlag) && messages[i].len == 0) return -EOPNOTSUPP;
  }
  if (count == 2 && ((messages[0].flags & kSimReadFlag) || !(messages[1].flags & kSimReadFlag) ||
                     messages[0].addr != messages[1].addr)) {
    return -EOPNOTSUPP;
  }

  Transfer record;
  record.address = messages[0].addr;
  record.messages = count;
  record.time_ns = began;
  // With one message, both lines look at messages[0], so exactly one pointer is set. With two, the
  // checks above guarantee a write followed by a read, so both are set.
  const Message* write = (messages[0].flags & kSimReadFlag) ? nullptr : &messages[0];
  Message* read = (messages[count - 1].flags & kSimReadFlag) ? &messages[count - 1] : nullptr;
  if (write != nullptr) record.written.assign(write->buf, write->buf + write->len);
  if (read != nullptr) record.read_length = read->len;

  // Held from taking the call number until the record is stored, so the transcript is in call
  // order and two calls on this bus cannot mix at a device.
  std::lock_guard lock(mutex_);
  const std::size_t call = calls_++;
  auto device = devices_.find(record.address);
  // Erasing the number makes a forced failure happen once. The device is then not called at all,
  // so its registers, pointer and queued replies stay as they were.
  const bool forced_nak = failing_.erase(call) > 0;
  bool acknowledged = !forced_nak && device != devices_.end();
  Bytes reply(record.read_length, 0);
  // The write goes first because it selects what the read returns. If the device refuses it,
  // on_read() is skipped.
  if (acknowledged && write != nullptr) acknowledged = device->second->on_write(record.written);
  if (acknowledged && read != nullptr) acknowledged = device->second->on_read(reply);
  // Like the kernel, the caller's read buffer changes only when the whole call succeeded.
  if (acknowledged && read != nullptr) std::copy(reply.begin(), reply.end(), read->buf);
  record.acknowledged = acknowledged;
  transcript_.push_back(std::move(record));
  return acknowledged ? 0 : -ENXIO;
}

std::vector<Transfer> SimBus::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void SimBus::clear_transcript() {
  std::lock_guard lock(mutex_);
  transcript_.clear();
}

// Builds the buses and their devices from JSON and stops at the first error, whose text names the
// entry. Each top-level key may be left out. Bad content comes back as an error value, not as an
// exception.
std::expected<Scenario, std::string> parse_scenario(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(std::string("scenario is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) return std::unexpected("scenario is not a JSON object");
  if (auto keys = sim_only_keys(root, {"transcript", "adapters", "fail_transfers"}, "scenario");
      !keys) {
    return std::unexpected(keys.error());
  }
  Scenario scenario;
  if (root.contains("transcript")) {
    if (!root["transcript"].is_string() || root["transcript"].get<std::string>().empty()) {
      return std::unexpected("\"transcript\" is not a file path");
    }
    scenario.transcript = root["transcript"].get<std::string>();
  }
  if (root.contains("adapters")) {
    if (!root["adapters"].is_object()) return std::unexpected("\"adapters\" is not an object");
    for (const auto& [key, devices] : root["adapters"].items()) {
      auto number = sim_adapter_number(key);
      if (!number) return std::unexpected(number.error());
      if (!devices.is_array()) return std::unexpected("adapter " + key + ": not a list of devices");
      // The bus exists even when its device list is empty; each transfer on it that passes the
      // shape checks is then refused with ENXIO.
      auto bus = std::make_shared<SimBus>();
      std::set<std::uint64_t> taken;
      for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string what = "adapter " + key + ", device " + std::to_string(i);
        const auto& spec = devices[i];
        if (!spec.is_object()) return std::unexpected(what + ": not an object");
        // The limit here matches the one in attach(), which would otherwise throw out of this
        // function.
        auto address = spec.contains("address")
                           ? sim_json_unsigned(spec["address"], kSimHighestAddress)
                           : std::nullopt;
        if (!address) {
          return std::unexpected(what + ": \"address\" is missing or not a 7-bit address (0 to " +
                                 std::to_string(kSimHighestAddress) + ")");
        }
        if (!taken.insert(*address).second) {
          return std::unexpected(what + ": a second device at address " + std::to_string(*address));
        }
        auto device = sim_device(spec, what);
        if (!device) return std::unexpected(device.error());
        bus->attach(static_cast<std::uint16_t>(*address), std::move(*device));
      }
      scenario.adapters[*number] = std::move(bus);
    }
  }
  // Handled after "adapters" because the failures are set on buses that must already exist.
  if (root.contains("fail_transfers")) {
    const auto& failures = root["fail_transfers"];
    if (!failures.is_object()) return std::unexpected("\"fail_transfers\" is not an object");
    for (const auto& [key, calls] : failures.items()) {
      auto number = sim_adapter_number(key);
      if (!number) return std::unexpected("fail_transfers: " + number.error());
      auto bus = scenario.adapters.find(*number);
      if (bus == scenario.adapters.end()) {
        return std::unexpected("fail_transfers: adapter " + key + " is not in \"adapters\"");
      }
      if (!calls.is_array()) {
        return std::unexpected("fail_transfers: adapter " + key + ": not a list of call numbers");
      }
      for (const auto& call : calls) {
        auto n = sim_json_unsigned(call, std::numeric_limits<std::uint32_t>::max());
        if (!n) {
          return std::unexpected("fail_transfers: adapter " + key + ": " + call.dump() +
                                 " is not a call number");
        }
        // No transfer has run on the bus yet, so the numbers count from its first one: [0, 2]
        // refuses the first and the third.
        bus->second->fail_transfer(*n);
      }
    }
  }
  return scenario;
}

// Writes one transfer as a single line of JSON, which read_transcript_file() relies on because it
// reads line by line. The key names must stay the same in both. The address is a decimal number,
// so 0x40 appears as 64, while the written bytes are one string of hexadecimal digits.
std::string transcript_line(std::uint32_t adapter, const Transfer& transfer) {
  nlohmann::ordered_json line;
  line["adapter"] = adapter;
  line["address"] = transfer.address;
  line["written"] = sim_hex(transfer.written, "");
  line["read"] = transfer.read_length;
  line["messages"] = transfer.messages;
  line["ack"] = transfer.acknowledged;
  line["time_ns"] = transfer.time_ns;
  return line.dump();
}

// Returns one adapter's transfers in file order. A damaged line throws with its number, counted
// from 1 over all adapters' lines. An empty line counts as damaged.
std::vector<Transfer> read_transcript_file(const std::filesystem::path& file,
                                           std::uint32_t adapter) {
  std::vector<Transfer> out;
  std::ifstream in(file);
  if (!in) return out;  // nothing was ever transferred
  std::string text;
  for (std::size_t number = 1; std::getline(in, text); ++number) {
    auto fail = [&](const std::string& why) {
      return std::runtime_error("transcript " + file.string() + " line " + std::to_string(number) +
                                ": " + why);
    };
    // With exceptions turned off, bad JSON gives a discarded value, so it shares the error for a
    // line that is not an object.
    auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) throw fail("not a JSON object");
    try {
      // Lines of other adapters are skipped before their remaining fields are looked at.
      if (line.at("adapter").get<std::uint32_t>() != adapter) continue;
      Transfer t;
      t.address = line.at("address").get<std::uint16_t>();
      auto written = sim_parse_hex(line.at("written").get<std::string>());
      // This is a runtime_error, so the handler below, which catches only the JSON library's
      // exceptions, does not wrap it again.
      if (!written) throw fail("\"written\" is not hexadecimal");
      t.written = std::move(*written);
      t.read_length = line.at("read").get<std::size_t>();
      t.messages = line.at("messages").get<std::size_t>();
      t.acknowledged = line.at("ack").get<bool>();
      t.time_ns = line.at("time_ns").get<std::int64_t>();
      out.push_back(std::move(t));
    } catch (const nlohmann::json::exception& e) {
      throw fail(e.what());
    }
  }
  return out;
}

}  // namespace velmora::testing::i2c
