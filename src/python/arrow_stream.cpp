/*
 * Wraps a batch producer as an Arrow stream capsule and turns Python signals and exceptions into
 * something a stream callback can handle. The capsule owns the stream struct and releases it
 * unless a consumer has moved it out. Callbacks report errors as text, so pending_signal_text
 * converts a raised signal into a string and leaves no exception behind.
 */
#include "python/arrow_stream.h"

#include <utility>

#include "python/py_ref.h"

namespace jolvan::python {
namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that moved the stream out cleared its release pointer.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

}  // namespace

PyObject* stream_capsule(std::unique_ptr<BatchProducer> producer) {
  auto* stream = new ArrowArrayStream{};
  export_array_stream(std::move(producer), *stream);
  PyObject* capsule = PyCapsule_New(stream, kStreamCapsule, release_stream_capsule);
  if (capsule == nullptr) {
    // Without a capsule no destructor will run, so the stream is released here.
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

std::optional<std::string> pending_signal_text() {
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
    PyErr_Clear();
    // Simulates a fresh Ctrl-C, so the main thread still raises KeyboardInterrupt after the stream
    // has ended.
    PyErr_SetInterrupt();
    return "KeyboardInterrupt";
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string text = "interrupted by a signal handler";
  if (value != nullptr) {
    const PyRef shown(PyObject_Str(value));
    const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
    if (utf8 != nullptr && *utf8 != '\0') text = utf8;
  }
  // Clears an error raised while the message was being read; the default text is used then.
  PyErr_Clear();
  return text;
}

void drop_exception() {
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
}

}  // namespace jolvan::python
