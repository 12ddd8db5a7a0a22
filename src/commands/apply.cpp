#include "commands/commands.hpp"

namespace velmora::core {

util::Task<CommandOutcome> apply_command(std::span<const std::string>, int&) {
  co_return std::unexpected(not_in_this_build("apply"));
}

}  // namespace velmora::core
