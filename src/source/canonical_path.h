// File-system facts the source expansion needs: canonical paths, regular-file checks, and the
// set of files already added, compared component by component.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "containers/grow_safely.h"

namespace jolvan {

// The absolute path with symbolic links, "." and ".." resolved (as realpath does), or `path`
// unchanged when it cannot be resolved.
std::string canonical_path(const std::string& path);

// True when `path` names a regular file, following symbolic links.
bool is_regular_file(const std::string& path);

// The form in which two paths compare equal exactly when their components do: repeated and
// trailing slashes and "." components are dropped; a leading slash is kept.
std::string path_comparison_key(std::string_view path);

// The files already added during one expansion.
class SeenFiles {
 public:
  // Records `path`; false when an equal path was recorded before.
  // A failed allocation leaves the set as it was (and usable) rather than half rehashed.
  bool add(std::string_view path) {
    std::string key = path_comparison_key(path);
    grow_for_one_more(keys_);
    return keys_.insert(std::move(key)).second;
  }
  void clear() { keys_.clear(); }

 private:
  absl::flat_hash_set<std::string> keys_;
};

}  // namespace jolvan
