/*
 * Helpers over the probe's value types. The unit accessors visit whichever variant alternative is
 * held, so callers need not know a unit's kind.
 */
#include "modules/model_import/probe_types.hpp"

#include <limits>

namespace velmora::model_import {

// A reason given with available true is dropped; with false it is stored even when empty.
ModeAvailability ModeAvailability::from(bool available, std::string_view reason) {
  if (available) return yes();
  return ModeAvailability{false, std::string(reason)};
}

const ModeAvailability& ProbeModes::of(ImportMode mode) const {
  switch (mode) {
    case ImportMode::kLink:
      return link;
    case ImportMode::kMove:
      return move;
    case ImportMode::kCopy:
      break;
  }
  // kCopy and a value outside the enumerators both end here.
  return copy;
}

const std::string& unit_id(const ProbeImportUnit& unit) {
  // The spelled-out return type matters: a deduced one would copy the string and leave the caller
  // a dangling reference.
  return std::visit([](const auto& u) -> const std::string& { return u.id; }, unit);
}

std::uint64_t unit_size_bytes(const ProbeImportUnit& unit) {
  return std::visit([](const auto& u) { return u.size_bytes; }, unit);
}

const ProbeModes& unit_modes(const ProbeImportUnit& unit) {
  return std::visit([](const auto& u) -> const ProbeModes& { return u.modes; }, unit);
}

std::string_view import_mode_name(ImportMode mode) {
  for (const auto& [value, name] : json::Enum<ImportMode>::kValues) {
    if (value == mode) return name;
  }
  return "?";
}

std::filesystem::path repository_source_dir(const std::filesystem::path& source,
                                            const ProbeRepository& repository) {
  // Joining "" would add a trailing separator and "." an extra component, so both return the
  // source unchanged.
  if (repository.source_relative_path.empty() || repository.source_relative_path == ".") {
    return source;
  }
  return source / repository.source_relative_path;
}

std::expected<void, std::string> ImportCancelCheck::check() const {
  // A null flag, as in a default-constructed check, passes.
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire)) {
    return std::unexpected(std::string(kImportCancelledText));
  }
  return {};
}

std::expected<std::uint64_t, std::string> add_source_bytes(std::uint64_t total,
                                                           std::uint64_t bytes) {
  // Subtracting first avoids wrapping: total 10 plus 2^64 - 6 would wrap to 4 and pass the limit
  // below.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
    return std::unexpected(std::string("source size overflow"));
  }
  const std::uint64_t sum = total + bytes;
  // The largest sum accepted is 2^53 - 1.
  if (sum >= kSafeIntegerLimit) {
    return std::unexpected(std::string("source size exceeds the protocol's safe integer range"));
  }
  return sum;
}

}  // namespace velmora::model_import
