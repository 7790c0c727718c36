#include "python/py_readers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/arguments.h"
#include "python/pending_exception.h"
#include "source/compressed_input.h"

namespace jolvan::python {
namespace {

// Holds the interpreter lock for one scope, from whichever thread (a scan worker included).
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// A read() result the reader cannot use.
IoError read_result_error(std::string message) {
  return IoError{IoError::Kind::Other, std::move(message)};
}

// What read() results a reader accepts.
enum class ReadRule : std::uint8_t {
  BytesOrText,      // raw reading: bytes, or str encoded to UTF-8 (text-mode files)
  BytesNotLonger,   // compressed input: bytes only, at most the size asked for
};

// The file-like object a reader calls, and the exception its read() raised last. Shared by the
// reader and the compressed input inside it.
class PythonStream {
 public:
  PythonStream(PyRef object, bool borrowed) : object_(std::move(object)), borrowed_(borrowed) {}

  // Python references are released under the interpreter lock, whichever thread drops the
  // reader. After the interpreter has shut down there is nothing left to release them to.
  ~PythonStream() {
    if (!Py_IsInitialized()) {
      (void)object_.release();
      raised_.abandon();
      return;
    }
    InterpreterLock lock;
    // An exception already pending on this thread (a scan stopped by a failing progress
    // callback drops its reader, for instance) waits while the references are released.
    ExceptionSetAside aside;
    object_ = PyRef();
    raised_ = PendingException();
  }

  PythonStream(const PythonStream&) = delete;
  PythonStream& operator=(const PythonStream&) = delete;

  // Calls read(size) and copies the result to the start of `buffer`, which grows when the
  // result is longer. Returns the number of bytes copied; 0 is the end of the input.
  std::expected<std::size_t, IoError> read(std::size_t size, ReadRule rule,
                                           std::vector<std::uint8_t>& buffer) {
    InterpreterLock lock;
    ExceptionSetAside aside;
    PyRef result(PyObject_CallMethod(object_.get(), "read", "n", static_cast<Py_ssize_t>(size)));
    if (!result) return std::unexpected(keep_raised_exception());

    const auto bytes = result_bytes(result.get(), rule);
    if (!bytes) return std::unexpected(bytes.error());
    if (rule == ReadRule::BytesNotLonger && bytes->size() > size) {
      return std::unexpected(read_result_error(fmt::format(
          "file-like read({}) returned {} bytes \u2014 more than asked", size, bytes->size())));
    }
    if (buffer.size() < bytes->size()) buffer.resize(bytes->size());
    if (!bytes->empty()) std::memcpy(buffer.data(), bytes->data(), bytes->size());
    return bytes->size();
  }

  // Calls close() on an owned object, once; whatever it raises is ignored. The caller's own
  // objects are never closed.
  void close() {
    if (borrowed_) return;
    InterpreterLock lock;
    if (closed_) return;
    closed_ = true;
    ExceptionSetAside aside;
    PyRef done(PyObject_CallMethod(object_.get(), "close", nullptr));
    if (!done) PyErr_Clear();
  }

  bool restore_if_interrupt() const {
    if (!raised_.value()) return false;
    const bool interrupt = PyErr_GivenExceptionMatches(raised_.type(), PyExc_KeyboardInterrupt) ||
                           PyErr_GivenExceptionMatches(raised_.type(), PyExc_SystemExit);
    if (!interrupt) return false;
    raised_.restore_copy();
    return true;
  }

 private:
  // The bytes of a read() result; they stay valid while `result` lives.
  static std::expected<std::string_view, IoError> result_bytes(PyObject* result, ReadRule rule) {
    if (PyBytes_Check(result)) {
      return std::string_view(PyBytes_AsString(result),
                              static_cast<std::size_t>(PyBytes_Size(result)));
    }
    if (rule == ReadRule::BytesNotLonger) {
      return std::unexpected(read_result_error(
          "a compressed file-like source's read() must return bytes (open it in binary mode)"));
    }
    if (PyUnicode_Check(result)) {
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(result, &length);
      if (text != nullptr) return std::string_view(text, static_cast<std::size_t>(length));
      PyErr_Clear();  // a str that cannot be encoded (lone surrogates)
    }
    return std::unexpected(read_result_error("file-like read() must return bytes or str"));
  }

  // Takes the exception read() raised off the thread and keeps it, so that the binding can
  // raise KeyboardInterrupt and SystemExit again unchanged; the error shows its type and text.
  IoError keep_raised_exception() {
    raised_ = PendingException::take(/*normalise=*/true);
    return IoError{IoError::Kind::Python, describe_exception(raised_.value())};
  }

  // "TypeName: message", or the type name alone when the message is empty.
  static std::string describe_exception(PyObject* value) {
    if (value == nullptr) return "unknown error";
    std::string text = type_name_of(value);
    PyRef message(PyObject_Str(value));
    std::optional<std::string> utf8;
    if (message) utf8 = utf8_of(message.get());
    if (!utf8) PyErr_Clear();
    if (utf8 && !utf8->empty()) text += ": " + *utf8;
    return text;
  }

  PyRef object_;
  bool borrowed_;
  bool closed_ = false;
  PendingException raised_;
};

// Every reader made here, so that the binding can ask what a failed read() raised.
class PythonObjectReader : public SourceReader {
 public:
  explicit PythonObjectReader(std::shared_ptr<PythonStream> stream) : stream_(std::move(stream)) {}
  const PythonStream& stream() const { return *stream_; }

 protected:
  std::shared_ptr<PythonStream> stream_;
};

// Hands each read(1048576) result to the scan as it is, however short: one call per buffer.
class PyReadSource final : public PythonObjectReader {
 public:
  explicit PyReadSource(std::shared_ptr<PythonStream> stream)
      : PythonObjectReader(std::move(stream)), buffer_(kPythonReadSize) {}

  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    if (failure_) return std::unexpected(*failure_);
    if (ended_) return std::span<const std::uint8_t>{};
    const auto got = stream_->read(kPythonReadSize, ReadRule::BytesOrText, buffer_);
    if (!got) {
      failure_ = got.error();
      return std::unexpected(*failure_);
    }
    ended_ = *got == 0;
    return std::span<const std::uint8_t>(buffer_.data(), *got);
  }

  void close() override { stream_->close(); }

 private:
  std::vector<std::uint8_t> buffer_;
  bool ended_ = false;
  std::optional<IoError> failure_;
};

// The compressed bytes of a file-like object, read(n) at a time with n the input buffer size.
class PyCompressedInput final : public CompressedInput {
 public:
  PyCompressedInput(std::shared_ptr<PythonStream> stream, std::size_t chunk_size)
      : stream_(std::move(stream)), chunk_(chunk_size) {}

  std::expected<std::span<const std::uint8_t>, IoError> pull() override {
    if (failure_) return std::unexpected(*failure_);
    if (ended_) return std::span<const std::uint8_t>{};
    const auto got = stream_->read(chunk_.size(), ReadRule::BytesNotLonger, chunk_);
    if (!got) {
      failure_ = got.error();
      return std::unexpected(*failure_);
    }
    ended_ = *got == 0;
    return std::span<const std::uint8_t>(chunk_.data(), *got);
  }

  void close() override { stream_->close(); }

 private:
  std::shared_ptr<PythonStream> stream_;
  std::vector<std::uint8_t> chunk_;
  bool ended_ = false;
  std::optional<IoError> failure_;
};

// A gzip or zstd decoding reader over a PyCompressedInput.
class PyDecodingSource final : public PythonObjectReader {
 public:
  PyDecodingSource(std::shared_ptr<PythonStream> stream, std::unique_ptr<SourceReader> decoding)
      : PythonObjectReader(std::move(stream)), decoding_(std::move(decoding)) {}

  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    return decoding_->next();
  }
  void close() override { decoding_->close(); }

 private:
  std::unique_ptr<SourceReader> decoding_;
};

}  // namespace

OpenedReader open_python_reader(PyRef object, bool borrowed, Compression compression,
                                std::size_t buffer_size) {
  auto stream = std::make_shared<PythonStream>(std::move(object), borrowed);
  const Decoding decoding = stream_decoding(compression);
  if (decoding == Decoding::Raw) return std::make_unique<PyReadSource>(std::move(stream));

  const std::size_t chunk_size =
      decoding == Decoding::Gzip ? kPythonGzipInputSize : kPythonZstdInputSize;
  auto decoding_reader = open_decoding_reader(
      std::make_unique<PyCompressedInput>(stream, chunk_size), decoding, buffer_size);
  if (!decoding_reader) return std::unexpected(std::move(decoding_reader.error()));
  return std::make_unique<PyDecodingSource>(std::move(stream), std::move(*decoding_reader));
}

bool restore_read_interrupt(SourceReader& reader) {
  const auto* python_reader = dynamic_cast<const PythonObjectReader*>(&reader);
  return python_reader != nullptr && python_reader->stream().restore_if_interrupt();
}

}  // namespace jolvan::python
