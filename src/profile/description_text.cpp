/*
 * Renders a Description as a header, a title row and one line per shown path. The titles go
 * through append_row like the data, so both share the same column widths. Padding is counted in
 * code points rather than bytes, which keeps a multi-byte mark such as the dash from shifting its
 * column.
 */
#include "profile/description_text.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace jolvan {
namespace {

// The path column is as wide as the longest path, within these bounds; longer paths overflow.
constexpr std::size_t kMinPathWidth = 4;
constexpr std::size_t kMaxPathWidth = 48;
constexpr std::size_t kNumberWidth = 9;

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points:
// the three bytes of the dash count as 1.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t shown = code_points(text);
  // Text at or past the width is kept whole and gets no padding; the test also keeps the unsigned
  // subtraction from wrapping.
  if (shown < width) out.append(width - shown, ' ');
}

void pad_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t shown = code_points(text);
  if (shown < width) out.append(width - shown, ' ');
  out += text;
}

std::string distinct_column(const DescribedPath& entry) {
  if (!entry.distinct) return "high";
  if (*entry.distinct == 0) return "\u2014";  // only containers stood at this path
  return std::to_string(*entry.distinct);
}

// "number×2, object×1"; a type that every value at the path has is named alone.
std::string types_column(const DescribedPath& entry) {
  std::string out;
  for (const auto& [name, count] : entry.types) {
    if (!out.empty()) out += ", ";
    out += name;
    if (count != entry.count) fmt::format_to(std::back_inserter(out), "\u00d7{}", count);
  }
  return out;
}

void append_row(std::string& out, std::size_t width, std::string_view path, std::string_view count,
                std::string_view distinct, std::string_view types) {
  pad_right(out, path, width);
  out += "  ";
  pad_left(out, count, kNumberWidth);
  out += "  ";
  pad_left(out, distinct, kNumberWidth);
  out += "  ";
  out += types;
  out += '\n';
}

}  // namespace

std::string description_text(const Description& description) {
  std::size_t width = kMinPathWidth;
  // Paths beyond the shown rows count towards the width too. A longest path of 2 leaves it at 4,
  // and one of 60 is brought down to 48.
  for (const DescribedPath& entry : description.paths) width = std::max(width, entry.path.size());
  width = std::min(width, kMaxPathWidth);

  // Megabytes are decimal here: 2500000 bytes print as 2.5MB.
  std::string out = fmt::format("Description({} paths, max_depth={}, {:.1f}MB scanned)\n",
                                description.paths.size(), description.max_depth,
                                static_cast<double>(description.bytes_scanned) / 1'000'000.0);
  append_row(out, width, "path", "count", "distinct", "types");
  const std::size_t shown = std::min(description.paths.size(), kDescriptionShownRows);
  for (std::size_t i = 0; i < shown; ++i) {
    const DescribedPath& entry = description.paths[i];
    append_row(out, width, entry.path, std::to_string(entry.count), distinct_column(entry),
               types_column(entry));
  }
  // With 43 paths, 40 rows are followed by a line for the other 3; with 40 or fewer there is no
  // such line.
  if (description.paths.size() > shown) {
    fmt::format_to(std::back_inserter(out), "\u2026 {} more paths (see .paths())\n",
                   description.paths.size() - shown);
  }
  return out;
}

}  // namespace jolvan
