// The files the C++ suites read: paths under tests/data (the corpora and the JSON test suite)
// and a whole-file reader that flags a file it cannot open.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace jolvan::testing {

// JOLVAN_DATA_DIR/<relative>, for example data_path("corpus/canada.json").
inline std::string data_path(std::string_view relative) {
  return std::string(JOLVAN_DATA_DIR) + "/" + std::string(relative);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace jolvan::testing
