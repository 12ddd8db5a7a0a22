/*
 * Small helpers for the subcommands: option lookup and flushed output.
 */
#include "commands/commands.hpp"

namespace velmora::core {

// The two-argument form wins wherever it stands: "--a=1 --a 2" gives "2". "--a=" gives an empty
// string, not nullopt.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  for (const auto& arg : args) {
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      return arg.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace velmora::core
