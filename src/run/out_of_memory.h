// The failure of a scan that could not allocate memory. The engine's state is lost with it;
// the caller reports it (the Python layer raises MemoryError) and the process goes on.
#pragma once

namespace jolvan {

struct OutOfMemory {
  bool operator==(const OutOfMemory&) const = default;
};

}  // namespace jolvan
