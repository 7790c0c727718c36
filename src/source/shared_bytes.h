// Bytes held in memory together with whatever keeps them alive, so that readers can lend
// slices of them without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace jolvan {

struct SharedBytes {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;  // keeps `bytes` valid; may be empty for static data

  static SharedBytes adopt(std::vector<std::uint8_t> data) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    return {std::span<const std::uint8_t>(*held), held};
  }

  static SharedBytes adopt(std::string data) {
    auto held = std::make_shared<const std::string>(std::move(data));
    const auto* start = reinterpret_cast<const std::uint8_t*>(held->data());
    return {std::span<const std::uint8_t>(start, held->size()), held};
  }
};

}  // namespace jolvan
