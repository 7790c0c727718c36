/*
 * Builds the display text of a RunError by switching on its kind, each case reading just the
 * fields its text needs; partial_results is left out of every text.
 */
#include "run/run_error.h"

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {

std::string RunError::display() const {
  switch (kind) {
    case Kind::QueryCompile:
      return message;
    case Kind::SourceRead:
      return fmt::format("error reading source #{}: {}", source_index, message);
    case Kind::OutputWrite:
      return fmt::format("error writing output: {}", message);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", message);
    case Kind::Shape:
      return fmt::format("data does not fit the requested shape: {}", message);
    case Kind::Incomplete:
      return fmt::format(
          "input ended at byte {}: {}\n  near: {}\n  partial results are available via .recover()",
          offset, message, quoted(snippet));
    case Kind::Corrupted:
      return fmt::format("malformed JSON at byte {}: {}\n  near: {}", offset, message,
                         quoted(snippet));
    // Fixed text: anything stored in message is ignored for this kind.
    case Kind::OutOfMemory:
      return "out of memory";
  }
  // Reached only if kind holds a value outside the enumerators, since every case above returns.
  return message;
}

}  // namespace jolvan
