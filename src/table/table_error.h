// The run errors the table code raises: a kind and a message, nothing else.
#pragma once

#include <expected>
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

inline std::unexpected<RunError> shape_error(std::string message) {
  return std::unexpected(table_error(RunError::Kind::Shape, std::move(message)));
}

}  // namespace jolvan
