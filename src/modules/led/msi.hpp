#pragma once

#include <array>
#include <cstdint>

#include "modules/led/rgb.hpp"

// The MSI family's arithmetic, exposed so that its tests check each function against a table.
namespace velmora::led::msi_detail {

std::uint8_t speed_value(std::uint8_t percent);
std::uint8_t brightness_value(bool second_generation, std::uint8_t percent);
std::array<std::uint8_t, 4> color_register_frame(std::uint8_t reg, Rgb color);

}  // namespace velmora::led::msi_detail
