#include "source/glob_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "source/os_error.h"

namespace jolvan {
namespace {

// Positions in the pattern's component list still to be matched, sorted and unique. The
// position equal to the component count means "the whole pattern has matched".
using States = std::vector<std::size_t>;

struct Candidate {
  std::string name;
  bool listed = false;  // seen in a directory listing (so not hidden)
  unsigned char type = DT_UNKNOWN;
};

struct EntryKind {
  bool directory = false;  // following symbolic links
  bool symlink = false;
};

EntryKind inspect(const std::string& path, unsigned char type) {
  EntryKind kind;
  if (type == DT_DIR) return {true, false};
  if (type != DT_LNK && type != DT_UNKNOWN) return kind;
  struct stat status;
  if (type == DT_UNKNOWN) {
    if (lstat(path.c_str(), &status) != 0) return kind;
    if (!S_ISLNK(status.st_mode)) return {S_ISDIR(status.st_mode), false};
  }
  kind.symlink = true;
  kind.directory = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return kind;
}

bool exists(const std::string& path) {
  // The system would read a name with a NUL byte as ending there: such a name never exists.
  if (path.find('\0') != std::string::npos) return false;
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::string child_path(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

struct DirectoryCloser {
  void operator()(DIR* handle) const { closedir(handle); }
};

class Walker {
 public:
  Walker(const GlobPattern& pattern, std::vector<std::string>& matches)
      : components_(pattern.components()),
        directories_only_(pattern.directories_only()),
        matches_(matches) {}

  // `**` also matches no directory at all, so a state on it implies the state after it.
  States closure(States states) const {
    for (std::size_t i = 0; i < states.size(); ++i) {
      const std::size_t s = states[i];
      if (s < components_.size() && components_[s].kind == GlobComponent::Kind::Recursive) {
        states.push_back(s + 1);
      }
    }
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    return states;
  }

  std::expected<void, GlobWalkError> walk(const std::string& directory, const States& states) {
    auto candidates = collect_candidates(directory, states);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (const Candidate& candidate : *candidates) {
      auto visited = visit(directory, candidate, states);
      if (!visited) return visited;
    }
    return {};
  }

 private:
  // The names worth trying in `directory`: its listing (without hidden entries) when some
  // state needs one, plus the literal names of the states that exist, in byte order.
  std::expected<std::vector<Candidate>, GlobWalkError> collect_candidates(
      const std::string& directory, const States& states) const {
    std::vector<Candidate> candidates;
    bool needs_listing = false;
    for (const std::size_t s : states) {
      if (s == components_.size()) continue;
      const GlobComponent& component = components_[s];
      if (component.kind != GlobComponent::Kind::Literal) {
        needs_listing = true;
      } else if (exists(child_path(directory, component.literal))) {
        candidates.push_back({component.literal, false, DT_UNKNOWN});
      }
    }
    if (needs_listing) {
      auto listed = list_directory(directory, candidates);
      if (!listed) return std::unexpected(std::move(listed.error()));
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    // A literal name may also have been listed; keep one candidate carrying both facts.
    std::vector<Candidate> merged;
    for (Candidate& candidate : candidates) {
      if (!merged.empty() && merged.back().name == candidate.name) {
        merged.back().listed = merged.back().listed || candidate.listed;
        if (candidate.listed) merged.back().type = candidate.type;
      } else {
        merged.push_back(std::move(candidate));
      }
    }
    return merged;
  }

  std::expected<void, GlobWalkError> list_directory(const std::string& directory,
                                                    std::vector<Candidate>& candidates) const {
    const std::string shown = directory.empty() ? "." : directory;
    std::unique_ptr<DIR, DirectoryCloser> handle(opendir(shown.c_str()));
    if (!handle) return std::unexpected(GlobWalkError{shown, os_error_text(errno)});
    while (true) {
      errno = 0;
      const dirent* entry = readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(GlobWalkError{shown, os_error_text(errno)});
        return {};
      }
      // Hidden entries (and "." and "..") are never matched by glob characters.
      if (entry->d_name[0] == '.') continue;
      candidates.push_back({entry->d_name, true, entry->d_type});
    }
  }

  std::expected<void, GlobWalkError> visit(const std::string& directory,
                                           const Candidate& candidate, const States& states) {
    States explicit_next;   // states reached by a literal or wildcard component
    States recursive_next;  // states where `**` took this entry as one more directory
    for (const std::size_t s : states) {
      if (s == components_.size()) continue;
      const GlobComponent& component = components_[s];
      switch (component.kind) {
        case GlobComponent::Kind::Literal:
          if (candidate.name == component.literal) explicit_next.push_back(s + 1);
          break;
        case GlobComponent::Kind::Wildcard:
          if (candidate.listed && component.matches(candidate.name)) {
            explicit_next.push_back(s + 1);
          }
          break;
        case GlobComponent::Kind::Recursive:
          if (candidate.listed) recursive_next.push_back(s);
          break;
      }
    }
    if (explicit_next.empty() && recursive_next.empty()) return {};

    const std::string path = child_path(directory, candidate.name);
    const EntryKind kind = inspect(path, candidate.type);
    if (is_complete(explicit_next, recursive_next, kind) &&
        (!directories_only_ || kind.directory)) {
      matches_.push_back(path);
    }

    States all_next = explicit_next;
    all_next.insert(all_next.end(), recursive_next.begin(), recursive_next.end());
    all_next = closure(std::move(all_next));

    if (!kind.directory) return {};
    // `**` does not go on through a link, so a link back up the tree cannot loop.
    States inside = kind.symlink ? closure(std::move(explicit_next)) : std::move(all_next);
    if (inside.empty() || inside.front() == components_.size()) return {};
    return walk(path, inside);
  }

  // Whether the entry completes the pattern. A trailing `**` that takes no directory at all
  // leaves the entry itself as the match, which then must be a directory: "x/**" matches the
  // directory x and what lies below it, never a file x.
  bool is_complete(const States& explicit_next, const States& recursive_next,
                   EntryKind kind) const {
    const std::size_t end = components_.size();
    const auto reaches_end = [end](const States& states) {
      return !states.empty() && states.back() == end;
    };
    if (reaches_end(explicit_next) || reaches_end(closure(recursive_next))) return true;
    return kind.directory && reaches_end(closure(explicit_next));
  }

  const std::vector<GlobComponent>& components_;
  bool directories_only_;
  std::vector<std::string>& matches_;
};

}  // namespace

std::string GlobWalkError::message() const {
  return fmt::format("attempting to read `{}` resulted in an error: {}", directory, io_error);
}

std::expected<std::vector<std::string>, GlobWalkError> glob_paths(const GlobPattern& pattern) {
  std::vector<std::string> matches;
  if (pattern.components().empty()) return matches;
  Walker walker(pattern, matches);
  auto walked = walker.walk(pattern.absolute() ? "/" : "", walker.closure({0}));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return matches;
}

}  // namespace jolvan
