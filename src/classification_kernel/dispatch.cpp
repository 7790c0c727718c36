// Run-time choice of the stage-1 kernel: CPU feature checks, the JOLVAN_KERNEL override and
// the process-wide descriptor chosen once.
#include <cstdlib>
#include <cstring>

#include "classification_kernel/kernel.h"

namespace jolvan {
namespace {

bool always_available() { return true; }

constexpr KernelDescriptor kKernels[] = {
    {"scalar", &scalar_kernel, &scalar_classify_blocks, &always_available},
    {"avx2", &avx2_kernel, &avx2_classify_blocks, &cpu_has_avx2},
    {"avx512", &avx512_kernel, &avx512_classify_blocks, &cpu_has_avx512},
};
constexpr const KernelDescriptor& kScalar = kKernels[0];
constexpr const KernelDescriptor& kAvx2 = kKernels[1];
constexpr const KernelDescriptor& kAvx512 = kKernels[2];

const KernelDescriptor& best_supported(bool has_avx2, bool has_avx512) {
  if (has_avx512) return kAvx512;
  if (has_avx2) return kAvx2;
  return kScalar;
}

bool names(const char* requested, const char* kernel_name) {
  return std::strcmp(requested, kernel_name) == 0;
}

}  // namespace

std::span<const KernelDescriptor> all_kernels() { return kKernels; }

bool cpu_has_avx2() {
#if defined(__x86_64__)
  // The builtins read CPUID together with the operating system's saved-state check (XGETBV).
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The AVX-512 block loop also multiplies without carries (PCLMULQDQ) and uses BMI1/BMI2,
  // which every AVX-512 processor has; a virtual machine that hides them gets the AVX2 kernel.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

const KernelDescriptor& select_kernel(const char* env_value_or_null, bool has_avx2,
                                      bool has_avx512) {
  if (env_value_or_null != nullptr) {
    const char* requested = env_value_or_null;
    if (names(requested, kScalar.name)) return kScalar;
    if (names(requested, kAvx2.name) && has_avx2) return kAvx2;
    if (names(requested, kAvx512.name) && has_avx512) return kAvx512;
  }
  return best_supported(has_avx2, has_avx512);
}

const KernelDescriptor& active_kernel() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const KernelDescriptor& chosen =
      select_kernel(std::getenv("JOLVAN_KERNEL"), cpu_has_avx2(), cpu_has_avx512());
  return chosen;
}

}  // namespace jolvan
