// The run errors the table code raises: a kind and a message, nothing else.
#pragma once

#include <string>
#include <utility>

#include "run/run_error.h"

namespace jolvan {

inline RunError table_error(RunError::Kind kind, std::string message) {
  RunError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace jolvan
