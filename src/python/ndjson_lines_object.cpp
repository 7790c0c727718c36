/*
 * Turns an NdjsonRun into a Python iterator that yields one bytes object per line. Each next()
 * call first serves lines waiting in the queue; only when it is empty does it step the run, with
 * the interpreter lock released, to refill it. The run is dropped once it ends or fails, and
 * iteration stops when the queue is empty too.
 */
#include "python/ndjson_lines_object.h"

#include <new>
#include <optional>
#include <utility>

#include "python/guarded.h"
#include "python/iterator_binding.h"
#include "python/released_lock.h"
#include "python/state_object.h"
#include "python/table_arguments.h"

namespace jolvan::python {
namespace {

constexpr const char* kClassName = "NdjsonLines";

// The queue holds lines that a step produced and Python has not taken yet, so it can outlive the
// run.
struct NdjsonLinesData {
  std::unique_ptr<NdjsonRun> run;  // null once exhausted
  LineQueue queue;
  IteratorBinding binding;
};

NdjsonLinesData& data_of(PyObject* self) { return state_of<NdjsonLinesData>(self); }

PyObject* lines_iter(PyObject* self) {
  if (!on_owner_thread(data_of(self).binding, kClassName)) return nullptr;
  return Py_NewRef(self);
}

PyObject* lines_next(PyObject* self) {
  NdjsonLinesData& data = data_of(self);
  IteratorCall call(data.binding, kClassName);
  if (!call.admitted()) return nullptr;
  for (;;) {
    if (!data.queue.empty()) {
      const std::string_view line = data.queue.front();
      PyObject* bytes =
          PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
      // The bytes object has copied the line, so its queue entry can go; if allocation fails, the
      // line stays for the next call.
      if (bytes != nullptr) data.queue.pop();
      return bytes;
    }
    // Null without an exception ends the iteration.
    if (!data.run) return nullptr;
    // An interrupt raised here leaves the iterator as it was, so the next call resumes.
    if (PyErr_CheckSignals() < 0) return nullptr;
    // The lock is taken back when the lambda returns, before the failure path below touches Python
    // objects.
    auto stepped = [&] {
      const ReleasedLock released;
      return data.run->step(data.queue);
    }();
    // The error is raised before the reset because raise_run_failure() still needs the run's
    // reader.
    if (!stepped) {
      // The run is over after a failure: later calls end the iteration.
      raise_run_failure(stepped.error(), data.run->reader(), /*use_float=*/false);
      data.run.reset();
      return nullptr;
    }
    // The last step may have queued lines, so the loop goes round again and drains them before
    // returning null.
    if (*stepped == NdjsonRun::StepEnd::End) data.run.reset();
  }
}

PyType_Slot lines_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Iterator over serialized NDJSON lines (bytes, without their newline), "
                    "returned by ndjson_lines(); it reads the source as lines are taken.")},
    {Py_tp_iter, reinterpret_cast<void*>(guarded<lines_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<lines_next>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<NdjsonLinesData>)},
    {0, nullptr},
};

// Python code cannot instantiate the type; instances come from new_ndjson_lines().
PyType_Spec lines_spec = {
    "jolvan.NdjsonLines",
    state_object_size<NdjsonLinesData>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    lines_slots,
};

}  // namespace

PyTypeObject* ndjson_lines_type() {
  static HeapType type(lines_spec);
  return type.get();
}

PyObject* new_ndjson_lines(std::unique_ptr<NdjsonRun> run) {
  PyTypeObject* type = ndjson_lines_type();
  if (type == nullptr) return nullptr;
  NdjsonLinesData data;
  data.run = std::move(run);
  return new_state_object<NdjsonLinesData>(type, std::move(data));
}

}  // namespace jolvan::python
