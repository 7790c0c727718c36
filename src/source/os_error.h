// The display text of an operating-system error number, as every reader and path check shows
// it: the system's description followed by " (os error N)".
#pragma once

#include <string>

namespace jolvan {

// For example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace jolvan
