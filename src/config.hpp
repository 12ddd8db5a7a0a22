// Environment helpers and the small process-wide values of the core.
// Every environment variable is read through env_string, every port through
// env_port, so all of them follow one rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// None when the variable is unset, empty, or not valid UTF-8; otherwise the
// value unchanged (not trimmed). Thread-safe as long as nobody calls setenv.
std::optional<std::string> env_string(const char* name);

// A decimal 0..65535 with an optional leading "+" and nothing else; the
// default for an unset or unparsable value. 0 is a valid result.
std::uint16_t env_port(const char* name, std::uint16_t default_port);
std::optional<std::uint16_t> parse_port(std::string_view text);

// "<pid>:<start time in clock ticks>"; stable for the life of the process and
// different for a later process that reuses the pid. Created on first use.
const std::string& process_instance_token();
// The token's pieces, for tests: reads `stat_text` as /proc/<pid>/stat content.
std::string instance_token_from(int pid, std::optional<std::string_view> stat_text,
                                std::uint64_t fallback_nanos);

// The embedded minisign public key (56 Base64 characters) that verifies
// self-updates and the benchmark harness; none when the embedded bytes are
// not valid text.
std::optional<std::string> update_public_key();

// Number of controllers LAN discovery found while the node is not enrolled;
// read by the health endpoint.
std::atomic<std::uint32_t>& controller_count();

// Set once a hand-over replacement has consumed its hand-over variables.
std::atomic<bool>& handover_env_consumed();

// The controller's release base address from the last registration
// acknowledgement; none until one arrives. Thread-safe.
std::optional<std::string> release_base();
void set_release_base(std::optional<std::string> base);

}  // namespace velmora::core
