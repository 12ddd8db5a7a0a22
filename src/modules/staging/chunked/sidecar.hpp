// The resume record of a multi-part download: a small JSON file beside the partial file that
// holds the planned size and, per part, its byte range and how many of its bytes are already in
// the file, so that a later download continues where the last one stopped.
//
// For a partial file D/N the record is D/.N.vlmr-parts, written whole to D/.N.vlmr-parts.tmp and
// renamed over it, so a reader never sees half a record and a failed save keeps the last one. A
// record that is missing, unreadable, malformed or does not fit the planned size is treated as
// absent. File work runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// Bytes [start, end) of the file.
struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PartRange&) const = default;
};

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;  // bytes from start that are written and flushed
  bool operator==(const PartState&) const = default;
};

std::filesystem::path part_sidecar_path(const std::filesystem::path& partial);
std::filesystem::path part_sidecar_tmp_path(const std::filesystem::path& partial);

// The record's text: {"size":S,"parts":[{"start":..,"end":..,"done":..},...]}, compact.
std::string part_sidecar_text(std::uint64_t planned_size, std::span<const PartState> parts);

// The parts of a record's text, or none when it does not read or does not fit `planned_size`
// (see the validity rule at the top of sidecar.cpp). Never trusts the text: any input is safe.
std::optional<std::vector<PartState>> parse_part_sidecar(std::string_view text,
                                                         std::uint64_t planned_size);

// load_part_sidecar on the calling thread, for work that is already on the blocking pool.
std::optional<std::vector<PartState>> read_part_sidecar(const std::filesystem::path& partial,
                                                        std::uint64_t planned_size);

util::Task<std::optional<std::vector<PartState>>> load_part_sidecar(std::filesystem::path partial,
                                                                    std::uint64_t planned_size);

// Saves the ranges with a snapshot of the counters (each read once), as many parts as the shorter
// list. A failure leaves the previous record in place.
util::Task<std::expected<void, util::IoError>> save_part_sidecar(
    std::filesystem::path partial, std::uint64_t planned_size, std::span<const PartRange> ranges,
    std::span<const std::atomic<std::uint64_t>> done);

// Removes the record and its temporary file; outcomes ignored.
util::Task<void> remove_part_sidecar(std::filesystem::path partial);

// remove_part_sidecar, then the partial file itself; a missing file is success, any other
// failure "reset partial file: <error>".
util::Task<std::expected<void, std::string>> reset_partial_download(std::filesystem::path partial);

}  // namespace velmora::staging
