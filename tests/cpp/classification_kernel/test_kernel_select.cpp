// Which kernel runs: the JOLVAN_KERNEL override, the silent fallbacks, and the automatic
// choice by CPU features.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "classification_kernel/kernel.h"

namespace jolvan {
namespace {

struct SelectCase {
  const char* env;  // null: variable unset
  bool has_avx2;
  bool has_avx512;
  const char* expected;
};

KernelFn kernel_named(std::string_view name) {
  if (name == "avx512") return &avx512_kernel;
  if (name == "avx2") return &avx2_kernel;
  return &scalar_kernel;
}

TEST(SelectKernel, EveryRuleOfTheOverrideAndTheAutomaticChoice) {
  const std::vector<SelectCase> cases = {
      // Automatic choice: the widest kernel the CPU supports.
      {nullptr, false, false, "scalar"},
      {nullptr, true, false, "avx2"},
      {nullptr, true, true, "avx512"},
      {nullptr, false, true, "avx512"},
      // A recognised name the CPU supports wins.
      {"scalar", true, true, "scalar"},
      {"scalar", false, false, "scalar"},
      {"avx2", true, true, "avx2"},
      {"avx2", true, false, "avx2"},
      {"avx512", true, true, "avx512"},
      // A kernel the CPU lacks falls back to the automatic choice.
      {"avx512", true, false, "avx2"},
      {"avx512", false, false, "scalar"},
      {"avx2", false, false, "scalar"},
      {"avx2", false, true, "avx512"},
      // Names are exact and case-sensitive; anything else is ignored.
      {"AVX2", true, false, "avx2"},
      {"AVX2", true, true, "avx512"},
      {"Scalar", true, true, "avx512"},
      {"SCALAR", true, false, "avx2"},
      {"AVX512", true, true, "avx512"},
      {"", true, true, "avx512"},
      {"", false, false, "scalar"},
      {" scalar", true, true, "avx512"},
      {"scalar ", true, true, "avx512"},
      {"scalar\n", true, true, "avx512"},
      {"avx", true, true, "avx512"},
      {"avx5122", true, false, "avx2"},
      {"auto", true, true, "avx512"},
      {"neon", true, true, "avx512"},
      {"neon", false, false, "scalar"},
      {"\xff\xfe", true, false, "avx2"},
  };
  for (const SelectCase& c : cases) {
    const std::string label = std::string("JOLVAN_KERNEL=") + (c.env ? c.env : "<unset>") +
                              " avx2=" + std::to_string(c.has_avx2) +
                              " avx512=" + std::to_string(c.has_avx512);
    const KernelDescriptor& chosen = select_kernel(c.env, c.has_avx2, c.has_avx512);
    EXPECT_STREQ(chosen.name, c.expected) << label;
    EXPECT_EQ(chosen.fn, kernel_named(c.expected)) << label;
  }
}

TEST(SelectKernel, TheSameDescriptorIsReturnedEveryTime) {
  EXPECT_EQ(&select_kernel("scalar", true, true), &select_kernel(nullptr, false, false));
  EXPECT_EQ(&select_kernel("avx2", true, true), &select_kernel(nullptr, true, false));
  EXPECT_EQ(&select_kernel("avx512", true, true), &select_kernel(nullptr, true, true));
}

// The operating system's own view of the CPU: the flags line of /proc/cpuinfo lists only the
// features the kernel has enabled.
std::string cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) return line.substr(line.find(':') + 1) + " ";
  }
  return {};
}

TEST(CpuFeatures, AgreeWithTheOperatingSystemsFeatureList) {
  const std::string flags = cpuinfo_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags on this system";
  auto listed = [&](const char* name) {
    return flags.find(std::string(" ") + name + " ") != std::string::npos;
  };
  EXPECT_EQ(cpu_has_avx2(), listed("avx2"));
  EXPECT_EQ(cpu_has_avx512(), listed("avx512f") && listed("avx512bw"));
}

// active_kernel() reads the variable once per process, so each case runs in a fresh child
// process that sets it first. The child exits 0 when the chosen name is the expected one.
class ActiveKernel : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static void expect_active(const char* env_value, const char* expected) {
    EXPECT_EXIT(
        {
          if (env_value == nullptr) {
            unsetenv("JOLVAN_KERNEL");
          } else {
            setenv("JOLVAN_KERNEL", env_value, 1);
          }
          const char* name = active_kernel().name;
          std::fprintf(stderr, "active kernel: %s\n", name);
          std::exit(std::strcmp(name, expected) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "JOLVAN_KERNEL=" << (env_value ? env_value : "<unset>") << ", expected " << expected;
  }
};

TEST_F(ActiveKernel, FollowsTheVariableAndTheCpu) {
  const char* automatic = select_kernel(nullptr, cpu_has_avx2(), cpu_has_avx512()).name;
  expect_active(nullptr, automatic);
  expect_active("scalar", "scalar");
  expect_active("AVX2", automatic);
  expect_active("avx2", cpu_has_avx2() ? "avx2" : automatic);
  expect_active("avx512", cpu_has_avx512() ? "avx512" : automatic);
}

TEST_F(ActiveKernel, LaterChangesOfTheVariableHaveNoEffect) {
  EXPECT_EXIT(
      {
        setenv("JOLVAN_KERNEL", "scalar", 1);
        const KernelDescriptor& first = active_kernel();
        setenv("JOLVAN_KERNEL", "avx2", 1);
        unsetenv("JOLVAN_KERNEL");
        const KernelDescriptor& second = active_kernel();
        std::exit(&first == &second && std::strcmp(second.name, "scalar") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace jolvan
