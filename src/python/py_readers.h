// Readers over Python file-like objects: PyReadSource hands read() results to the scan as they
// are; the gzip and zstd readers decode compressed bytes pulled through read(). Each read()
// call takes the interpreter lock itself, so these readers also work on worker threads.
#pragma once

#include <cstddef>

#include "python/py_ref.h"
#include "python/python_api.h"
#include "source/compression.h"
#include "source/reader_factory.h"
#include "source/source_reader.h"

namespace jolvan::python {

// How much one read() call asks for: the raw reader per buffer, and the compressed input of the
// gzip and zstd readers per refill.
inline constexpr std::size_t kPythonReadSize = 1'048'576;
inline constexpr std::size_t kPythonGzipInputSize = 32'768;
inline constexpr std::size_t kPythonZstdInputSize = 1'048'576;

// The reader of a Python object with a read() method: raw unless `compression` names gzip or
// zstd. A `borrowed` object (the caller's) is never closed; an owned one (opened for a URL) is
// closed when a scan stops early. Call with the interpreter lock held. The reader may be used
// and dropped on any thread, as long as that thread can take the interpreter lock meanwhile.
OpenedReader open_python_reader(PyRef object, bool borrowed, Compression compression,
                                std::size_t buffer_size);

// After `reader` failed with an IoError of kind Python: when the read() raised
// KeyboardInterrupt or SystemExit, makes that same exception object the current exception and
// returns true. False for any other failure and for readers not made by open_python_reader.
// Call with the interpreter lock held.
bool restore_read_interrupt(SourceReader& reader);

}  // namespace jolvan::python
