/*
 * Resolves and classifies paths through the file system, while the comparison key is computed from
 * the text alone.
 */
#include "source/canonical_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace jolvan {

std::string canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so no length limit applies.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (resolved == nullptr) return path;
  return std::string(resolved.get());
}

bool is_regular_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string path_comparison_key(std::string_view path) {
  std::string key;
  if (path.starts_with('/')) key.push_back('/');
  std::size_t start = 0;
  // The bound includes size() itself, so a path ending in a slash gets one last, empty component,
  // which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // For "/a//./b/" only a and b pass, giving "/a/b"; ".." is kept as it stands.
    if (!component.empty() && component != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key;
}

}  // namespace jolvan
