#pragma once

#include <cstdint>
#include <span>

#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

// The EVGA generations' formulas and frames, exposed so that its tests give each its own table.
namespace velmora::led::evga_detail {

std::uint8_t ampere_brightness_byte(std::uint8_t brightness);
std::uint16_t ampere_period(std::uint8_t speed);
std::uint16_t ampere_star_period(std::uint8_t speed);
std::uint16_t ampere_wave_period(std::uint8_t speed);
std::uint8_t ampere_data_register(std::uint8_t mode);
Bytes ampere_multi_color_frame(std::uint8_t reg, std::span<const Rgb> colors,
                               std::uint8_t brightness_byte, std::uint16_t period);
std::uint16_t turing_breathing_timing(std::uint8_t speed);
std::uint16_t turing_flashing_timing(std::uint8_t speed);

}  // namespace velmora::led::evga_detail
