// The error every engine operation hands back to the Python layer, with its fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accumulate/result_record.h"

namespace jolvan {

struct RunError {
  enum class Kind : std::uint8_t {
    QueryCompile,  // message: the display text already formatted by the compiler
    SourceRead,    // source_index, message: the I/O error text
    OutputWrite,   // message: the I/O error text
    InvalidInput,  // message
    Shape,         // message
    Incomplete,    // offset, message: the scan error's text, snippet
    Corrupted,     // offset, message: the scan error's text, snippet
    OutOfMemory,   // an allocation failed; raised as the interpreter's MemoryError
  };
  Kind kind = Kind::InvalidInput;
  std::string message;
  std::uint64_t source_index = 0;
  std::uint64_t offset = 0;
  std::string snippet;
  // Incomplete and Corrupted: the tallies up to the failure, one record per query.
  std::vector<ResultRecord> partial_results;

  // The display text users see, for example
  // "malformed JSON at byte 3: closing bracket with no matching open\n  near: \"[1]]\"".
  std::string display() const;
};

}  // namespace jolvan
