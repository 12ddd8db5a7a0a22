// The four subcommands. Each returns success or the WorkerError that the
// command line reports; results are printed on standard output by the
// subcommand itself.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The value of `name`: the argument after the first argument equal to it
// (none when it is the last), else the text after "name=" of the first
// argument that begins so.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name);

// Writes `text` whole to `stream` (standard output or error) and flushes it, so that what a
// subcommand printed is out before the process exits.
void write_out(std::FILE* stream, std::string_view text);

}  // namespace velmora::core
