#include "run/range_plan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace jolvan {
namespace {

bool opens_value(std::uint8_t byte) { return byte == '{' || byte == '['; }

bool is_space(std::uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// The offset in `bytes` just after the first newline that is directly followed by `{` or `[`.
std::optional<std::size_t> first_value_line(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == '\n' && opens_value(bytes[i + 1])) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t range_bytes_from(const char* environment_value) {
  if (environment_value == nullptr) return kDefaultRangeBytes;
  const std::string_view text(environment_value);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) {
    return kDefaultRangeBytes;
  }
  return value;
}

std::uint64_t balanced_range_bytes(std::uint64_t source_bytes, std::uint64_t workers,
                                   std::uint64_t largest, std::uint64_t rounds) {
  workers = std::max<std::uint64_t>(workers, 1);
  largest = std::max<std::uint64_t>(largest, 1);
  const std::uint64_t per_worker = (source_bytes + workers - 1) / workers;
  std::uint64_t ranges = workers * std::max(rounds, (per_worker + largest - 1) / largest);
  if (source_bytes / ranges < kWriterRangeBytes) {
    // Fewer, larger ranges, still a multiple of the workers when there are enough of them.
    ranges = std::max<std::uint64_t>(source_bytes / kWriterRangeBytes, 1);
    if (ranges >= workers) ranges -= ranges % workers;
  }
  return std::max<std::uint64_t>((source_bytes + ranges - 1) / ranges, 1);
}

bool looks_like_value_lines(std::span<const std::uint8_t> head) {
  std::size_t first = 0;
  while (first < head.size() && is_space(head[first])) ++first;
  if (first == head.size()) return false;
  if (head[first] == '{') return true;
  if (head[first] != '[') return false;
  // An array at the top: lines of arrays, unless no other line starts with one.
  for (std::size_t i = first; i + 1 < head.size(); ++i) {
    if (head[i] == '\n' && head[i + 1] == '[') return true;
  }
  return false;
}

namespace {

// Whether the first value of `head` opens an array.
bool opens_with_array(std::span<const std::uint8_t> head) {
  std::size_t first = 0;
  while (first < head.size() && is_space(head[first])) ++first;
  return first < head.size() && head[first] == '[';
}

// The range starts of `input`: 0, then the first value line at or after every multiple of
// `range_bytes` (each a guess that the run checks).
std::expected<std::vector<std::uint64_t>, IoError> cut_at_value_lines(
    const RangeInput& input, std::uint64_t range_bytes, std::vector<std::uint8_t>& scratch) {
  std::vector<std::uint64_t> starts{0};
  const std::uint64_t size = input.size();
  for (std::uint64_t nominal = range_bytes; nominal < size; nominal += range_bytes) {
    // The newline may be the byte just before the nominal cut.
    if (nominal - 1 < starts.back()) continue;
    auto window = input.read(nominal - 1, kCutSearchBytes, scratch);
    if (!window) return std::unexpected(std::move(window.error()));
    const std::optional<std::size_t> line = first_value_line(*window);
    // The pages read would otherwise stay mapped until the scan passes them: with ranges of a
    // few megabytes, and a fault mapping a large folio whole, that is most of the file.
    input.done_around(nominal - 1, nominal - 1 + window->size());
    if (line) {
      const std::uint64_t cut = nominal - 1 + *line;
      if (cut > starts.back() && cut < size) starts.push_back(cut);
    }
  }
  return starts;
}

// Plans the ranges of `input` when its head passes `worth_splitting`; a single range otherwise.
template <typename Test>
std::expected<std::vector<std::uint64_t>, IoError> plan_starts_if(const RangeInput& input,
                                                                  std::uint64_t range_bytes,
                                                                  Test worth_splitting) {
  range_bytes = std::max<std::uint64_t>(range_bytes, 1);
  if (input.size() / 2 < range_bytes) return std::vector<std::uint64_t>{0};
  std::vector<std::uint8_t> scratch;
  auto head = input.read(0, kCutSearchBytes, scratch);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!worth_splitting(*head)) return std::vector<std::uint64_t>{0};
  return cut_at_value_lines(input, range_bytes, scratch);
}

}  // namespace

std::expected<std::vector<std::uint64_t>, IoError> plan_range_starts(const RangeInput& input,
                                                                     std::uint64_t range_bytes) {
  return plan_starts_if(input, range_bytes, looks_like_value_lines);
}

std::expected<std::vector<std::uint64_t>, IoError> plan_root_array_element_starts(
    const RangeInput& input, std::uint64_t range_bytes) {
  return plan_starts_if(input, range_bytes, [](std::span<const std::uint8_t> head) {
    return opens_with_array(head) && !looks_like_value_lines(head);
  });
}

}  // namespace jolvan
