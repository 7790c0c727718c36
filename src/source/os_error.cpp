#include "source/os_error.h"

#include <string.h>

#include <fmt/format.h>

namespace jolvan {

std::string os_error_text(int error_number) {
  char scratch[256];
  // The GNU strerror_r returns a pointer to the text, which may or may not be `scratch`.
  const char* description = strerror_r(error_number, scratch, sizeof scratch);
  return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace jolvan
