// Test support for the profile tests: a host that never interrupts, and a describe run over
// bytes held in memory cut into buffers of a chosen size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "profile/describe_run.h"
#include "support/memory_reader.h"

namespace jolvan::testing {

class QuietHost final : public RunHost {
 public:
  void release_lock() override { ++releases; }
  void acquire_lock() override {}
  std::expected<void, HostError> check_signals() override {
    ++signal_checks;
    if (signal_checks == interrupt_at_check) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  std::expected<bool, HostError> report_progress(std::uint64_t) override { return false; }
  std::expected<void, HostError> deliver_values() override { return {}; }

  int releases = 0;
  int signal_checks = 0;
  int interrupt_at_check = -1;
};

inline std::expected<Description, RunFailure> describe_bytes(std::string_view document,
                                                             DescribeOptions options = {},
                                                             std::size_t buffer = 1 << 20) {
  MemoryReader reader = MemoryReader::with_buffer_size(document, buffer);
  QuietHost host;
  return describe_source(reader, host, options);
}

// Looks a path up by its text; fails the test when it is missing.
inline const DescribedPath& path_of(const Description& description, std::string_view path) {
  for (const DescribedPath& entry : description.paths) {
    if (entry.path == path) return entry;
  }
  ADD_FAILURE() << "no path " << path;
  static const DescribedPath missing;
  return missing;
}

}  // namespace jolvan::testing
