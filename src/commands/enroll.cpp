#include "commands/commands.hpp"

namespace velmora::core {

util::Task<CommandOutcome> enroll_command(std::span<const std::string>) {
  co_return std::unexpected(not_in_this_build("enroll"));
}

}  // namespace velmora::core
