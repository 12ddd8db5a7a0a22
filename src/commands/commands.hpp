// The four subcommands. Each returns success or the WorkerError that the
// command line reports; results are printed on standard output by the
// subcommand itself.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "error.hpp"
#include "util/task.hpp"

namespace velmora::core {

using CommandOutcome = std::expected<void, WorkerError>;

// The daemon. Exit status 70 (crash-loop rollback) is reported through
// `exit_status_override` being set rather than through an error.
util::Task<CommandOutcome> run_command(std::span<const std::string> args,
                                       int& exit_status_override);
// `args` is the whole argument list (options are looked up anywhere in it).
util::Task<CommandOutcome> enroll_command(std::span<const std::string> args);
util::Task<CommandOutcome> apply_command(std::span<const std::string> args,
                                         int& exit_status_override);
// `args` are the arguments after the subcommand.
util::Task<CommandOutcome> install_manifest_command(std::span<const std::string> args);

// The answer of a subcommand whose body is not part of this build.
WorkerError not_in_this_build(std::string_view subcommand);

}  // namespace velmora::core
