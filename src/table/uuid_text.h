// Reading UUID texts: 32 hexadecimal digits, or 36 characters with hyphens at 8, 13, 18, 23.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace jolvan {

// The 16 bytes of the text, first digit of each pair high; either letter case.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

}  // namespace jolvan
