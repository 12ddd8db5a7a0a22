#include "commands/commands.hpp"

namespace velmora::core {

util::Task<CommandOutcome> install_manifest_command(std::span<const std::string>) {
  co_return std::unexpected(not_in_this_build("install-manifest"));
}

}  // namespace velmora::core
