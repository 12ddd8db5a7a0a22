// Feeds arbitrary bytes to the readers of sysfs id files and PCI addresses and checks what the
// adapter listing and the board identity rely on: an id is read only from text that, once its
// surrounding blanks and a lower-case "0x" are gone, is nothing but hexadecimal digits worth at
// most 0xffff (compared with a reference written out here), the kernel's own spelling of a value
// reads back as that value, and a PCI address is exactly "dddd:bb:dd.f" in hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "modules/led/i2c.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<std::uint16_t> reference_sysfs_hex(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_blank(text[begin])) ++begin;
  while (end > begin && is_ascii_blank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text = text.substr(2);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool reference_pci_address(std::string_view text) {
  constexpr std::string_view kShape = "hhhh:hh:hh.h";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'h' ? hex_digit_value(text[i]) < 0 : text[i] != kShape[i]) return false;
  }
  return true;
}

void check_round_trip(std::uint16_t value) {
  using velmora::led::parse_sysfs_hex_text;
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x\n", static_cast<unsigned>(value));
  check(parse_sysfs_hex_text(text) == value);
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  check(parse_sysfs_hex_text(text) == value);
}

void check_hex(std::string_view text) {
  using velmora::led::parse_sysfs_hex_text;
  const auto value = parse_sysfs_hex_text(text);
  check(value == reference_sysfs_hex(text));
  if (value) check_round_trip(*value);
  // Blanks around the text never change what it reads as.
  const std::string padded = " \t" + std::string(text) + "\n";
  check(parse_sysfs_hex_text(padded) == value);
}

void check_pci_address(std::string_view text) {
  check(velmora::led::is_pci_address(text) == reference_pci_address(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_hex(in);
  check_pci_address(in);
  // A component of a longer path: the first twelve bytes alone, as a walk over names sees them.
  if (size > 12) check_pci_address(in.substr(0, 12));
  if (size >= 2) check_round_trip(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
  return 0;
}
