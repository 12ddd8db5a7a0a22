// Drives one RGB controller family on a real "/dev/i2c-N" node (under the preload stand-in in
// tests) from JSON operations on standard input, one per line (support/led_ops.hpp), printing one
// JSON answer per line. A failed open or construction prints its error line and exits 1.
//
//   fake_i2c_transcript --kind <ControllerKind> --adapter N --address A [--fourth-zone]
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"
#include "support/led_ops.hpp"

namespace {

void print_error(const std::string& text) {
  std::cout << nlohmann::ordered_json{{"ok", false}, {"error", text}}.dump() << std::endl;
}

template <typename T>
std::optional<T> parse_cli_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace
int main(int argc, char** argv) {
  std::optional<velmora::led::ControllerKind> kind;
  std::optional<std::uint32_t> adapter;
  std::optional<std::uint8_t> address;
  velmora::led::ControllerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--kind" && has_value) {
      kind = velmora::led::controller_kind_from_name(argv[++i]);
    } else if (arg == "--adapter" && has_value) {
      adapter = parse_cli_number<std::uint32_t>(argv[++i]);
    } else if (arg == "--address" && has_value) {
      address = parse_cli_number<std::uint8_t>(argv[++i]);
    } else if (arg == "--fourth-zone") {
      options.fourth_zone = true;
    } else {
      std::cerr << "usage: fake_i2c_transcript --kind <ControllerKind> --adapter N --address A "
                   "[--fourth-zone]\n";
      return 2;
    }
  }
  if (!kind || !adapter || !address) {
    std::cerr << "fake_i2c_transcript: --kind, --adapter and --address need valid values\n";
    return 2;
  }
  auto bus = velmora::led::open_i2c_device(*adapter);
  if (!bus) {
    print_error(bus.error().display());
    return 1;
  }
  auto controller = velmora::led::make_controller(*kind, std::move(*bus), *address, options);
  if (!controller) {
    print_error(controller.error().display());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << velmora::testing::run_controller_op(**controller, line) << std::endl;
  }
  return 0;
}
