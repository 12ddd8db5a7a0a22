#include "commands/commands.hpp"

namespace velmora::core {

util::Task<CommandOutcome> run_command(std::span<const std::string>, int&) {
  co_return std::unexpected(not_in_this_build("run"));
}

}  // namespace velmora::core
