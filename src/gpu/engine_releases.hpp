// The engine releases whose metrics the worker understands. This build knows none yet, so no
// engine container becomes a metrics target.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::gpu {

// The index of the known engine release `image` names, or none.
inline std::optional<std::size_t> known_engine_release(std::string_view image) {
  (void)image;
  return std::nullopt;
}

}  // namespace velmora::gpu
