#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modules/led/rgb.hpp"

// The Galax and Colorful encodings' arithmetic, exposed so that its tests check each against a
// table.
namespace velmora::led::galax_detail {

inline constexpr std::size_t kColorfulFrameSize = 11;

std::uint8_t galax_v2_speed_value(std::uint8_t speed);
std::uint8_t galax_v2_brightness_value(std::uint8_t brightness);
std::uint16_t colorful_checksum(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kColorfulFrameSize> colorful_frame(Rgb color);

}  // namespace velmora::led::galax_detail
