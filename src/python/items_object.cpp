#include "python/items_object.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dfa_core/dfa.h"
#include "run/run_error.h"
#include "engine/run_mode.h"
#include "run/thread_budget.h"
#include "pull/items_scan.h"
#include "python/accumulator_objects.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/iterator_binding.h"
#include "python/py_readers.h"
#include "python/py_ref.h"
#include "python/query_result.h"
#include "python/released_lock.h"
#include "python/source_input.h"
#include "python/state_object.h"
#include "python/value_to_python.h"

namespace jolvan::python {
namespace {

constexpr const char* kClassName = "Items";

// Everything an Items object owns besides its Python header.
struct ItemsData {
  // Dropping an active scan closes its reader without reading further.
  std::unique_ptr<ItemsScan> scan;
  bool with_index = false;
  bool use_float = false;
  IteratorBinding binding;
  // The tallies at the moment the scan stopped, filled once, and, when they cover only part of
  // the input (a failure, or results() ending the scan), the offset they reach.
  std::optional<std::vector<ResultRecord>> final_records;
  std::optional<std::uint64_t> partial_through;
  // A failure met by the scan, raised once the values completed before it have been taken.
  std::optional<RunError> failure;
};

ItemsData& data_of(PyObject* self) { return state_of<ItemsData>(self); }

// Holds the iterator for one call made on its own thread.
class CallGuard : public IteratorCall {
 public:
  explicit CallGuard(ItemsData& data) : IteratorCall(data.binding, kClassName) {}
};

// ---- Results ----------------------------------------------------------------------------------

void keep_final_records(ItemsData& data, std::optional<std::uint64_t> stopped_at,
                        std::optional<std::uint64_t> partial_through) {
  if (data.final_records) return;
  data.final_records = data.scan->snapshot(stopped_at);
  data.partial_through = partial_through;
}

RunError items_run_error(const SourceFailure& failure, const ItemsScan& scan) {
  RunError error = run_error_of(failure);
  if (std::holds_alternative<ScanFailure>(failure)) error.partial_results = scan.snapshot(std::nullopt);
  return error;
}

// Records how a step ended: the final tallies once the scan has stopped, and a failure to
// raise after the values already queued.
void note_step(ItemsData& data, const std::expected<StepEnd, SourceFailure>& step) {
  if (!step) {
    data.failure = items_run_error(step.error(), *data.scan);
    if (std::holds_alternative<OutOfMemory>(step.error())) {
      // The tallies went with the engine's state.
      data.final_records.emplace();
      data.partial_through = data.scan->bytes_scanned();
      return;
    }
    const bool scan_error = std::holds_alternative<ScanFailure>(step.error());
    keep_final_records(data, std::nullopt,
                       scan_error ? data.failure->offset : data.scan->bytes_scanned());
    return;
  }
  switch (*step) {
    case StepEnd::Queued:
      return;
    case StepEnd::Settled:
      keep_final_records(data, data.scan->bytes_covered(), std::nullopt);
      return;
    case StepEnd::EndOfInput:
      keep_final_records(data, std::nullopt, std::nullopt);
      return;
  }
}

PyObject* results_list(const ItemsData& data) {
  return make_query_results(*data.final_records, data.partial_through, data.use_float).release();
}

// ---- Iteration --------------------------------------------------------------------------------

// A tuple that takes over the given new references (any of which may be null after a failure).
PyObject* tuple_of(std::initializer_list<PyObject*> owned_items) {
  std::vector<PyRef> items;
  for (PyObject* item : owned_items) items.emplace_back(item);
  for (const PyRef& item : items) {
    if (!item) return nullptr;
  }
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

// value, (index, value), (key, value) or (index, key, value).
PyObject* delivered_object(const ItemsData& data, const PendingValue& pending) {
  PyObject* value = queued_value_to_python(pending.value, data.use_float);
  if (value == nullptr) return nullptr;
  const bool key_value = data.scan->key_value_mode();
  if (!data.with_index && !key_value) return value;
  if (!data.with_index) return tuple_of({text_object(pending.key), value});
  PyObject* index = PyLong_FromSize_t(pending.query);
  if (!key_value) return tuple_of({index, value});
  return tuple_of({index, text_object(pending.key), value});
}

// Raises the failure the scan met, once: an interrupt raised inside a file-like source's read()
// as it is, anything else by the RunError conversion.
void raise_failure(ItemsData& data) {
  const RunError failure = std::move(*data.failure);
  data.failure.reset();
  SourceReader* reader = data.scan->reader();
  if (failure.kind == RunError::Kind::SourceRead && reader != nullptr &&
      restore_read_interrupt(*reader)) {
    return;
  }
  raise_run_error(failure, data.use_float);
}

PyObject* items_next(PyObject* self) {
  ItemsData& data = data_of(self);
  CallGuard guard(data);
  if (!guard.admitted()) return nullptr;
  for (;;) {
    if (data.scan->has_pending()) return delivered_object(data, data.scan->take_pending());
    if (data.failure) {
      raise_failure(data);
      return nullptr;
    }
    // Null without an exception ends the iteration.
    if (!data.scan->active()) return nullptr;
    // An interrupt raised here leaves the iterator as it was, so the next call resumes.
    if (PyErr_CheckSignals() < 0) return nullptr;
    // One step either queues something or stops the scan, so signals are checked once a call.
    auto step = [&] {
      const ReleasedLock released;
      return data.scan->step();
    }();
    note_step(data, step);
  }
}

PyObject* items_iter(PyObject* self) {
  if (!on_owner_thread(data_of(self).binding, kClassName)) return nullptr;
  return Py_NewRef(self);
}

PyObject* items_stop(PyObject* self, PyObject* query_idx) {
  ItemsData& data = data_of(self);
  CallGuard guard(data);
  if (!guard.admitted()) return nullptr;
  std::uint64_t index = 0;
  if (!convert_required_count(query_idx, "query_idx", index)) return nullptr;
  const std::size_t query_count = data.scan->query_count();
  if (index >= query_count) {
    raise_with_message(PyExc_IndexError,
                       fmt::format("no query {}; this iterator multiplexes {} queries", index,
                                   query_count));
    return nullptr;
  }
  if (data.scan->active()) data.scan->stop(static_cast<std::size_t>(index));
  Py_RETURN_NONE;
}

PyObject* items_results(PyObject* self, PyObject*) {
  ItemsData& data = data_of(self);
  CallGuard guard(data);
  if (!guard.admitted()) return nullptr;
  if (data.scan->active()) {
    // Ending the scan here closes the reader; values already queued still come out of next().
    // The tallies are those of a scan that stopped early, not of a failed one: they report
    // the bytes they cover and are not partial.
    data.scan->end_early();
    keep_final_records(data, data.scan->bytes_covered(), std::nullopt);
  }
  return results_list(data);
}

PyObject* items_repr(PyObject* self) {
  ItemsData& data = data_of(self);
  CallGuard guard(data);
  if (!guard.admitted()) return nullptr;
  const std::size_t count = data.scan->query_count();
  const std::string text =
      fmt::format("{}({} quer{}, {})", data.scan->key_value_mode() ? "KvItems" : "Items", count,
                  count == 1 ? "y" : "ies", data.scan->active() ? "active" : "exhausted");
  return text_object(text);
}

PyObject* items_n_queries(PyObject* self, void*) {
  ItemsData& data = data_of(self);
  CallGuard guard(data);
  if (!guard.admitted()) return nullptr;
  return PyLong_FromSize_t(data.scan->query_count());
}


PyMethodDef items_methods[] = {
    {"stop", guarded<items_stop>, METH_O,
     "stop($self, query_idx)\n--\n\n"
     "Stop delivering values for one query. Values already waiting are still returned; once "
     "every query is stopped or at its limit, the scan ends without reading the rest of the "
     "source."},
    {"results", guarded<items_results>, METH_NOARGS,
     "results($self)\n--\n\n"
     "One QueryResult per query. On an iterator that is still active this ends the scan (the "
     "source is closed, values already waiting still come out) and returns the tallies so "
     "far, with bytes_covered set."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef items_getset[] = {
    {"n_queries", guarded<items_n_queries>, nullptr, "How many queries this iterator multiplexes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot items_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Lazy iterator over the values that queries match in one source, returned "
                    "by items() and kvitems(); it reads the source a buffer at a time as values "
                    "are taken.")},
    {Py_tp_iter, reinterpret_cast<void*>(guarded<items_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<items_next>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<items_repr>)},
    {Py_tp_methods, items_methods},
    {Py_tp_getset, items_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<ItemsData>)},
    {0, nullptr},
};

PyType_Spec items_spec = {
    "jolvan.Items",
    state_object_size<ItemsData>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    items_slots,
};

// ---- items() and kvitems() --------------------------------------------------------------------

struct ItemsArguments {
  PyObject* source = nullptr;
  PyObject* queries = nullptr;
  bool with_index = false;
  std::optional<std::uint64_t> limit;
  PyObject* accumulators = nullptr;
  std::optional<std::string> mode;
  bool use_float = false;
};

bool parse_arguments(PyObject* args, PyObject* kwargs, const char* format, ItemsArguments& out) {
  static const char* keywords[] = {"source", "queries",  "with_index", "limit",
                                   "accumulators", "mode", "use_float", nullptr};
  PyObject *with_index = nullptr, *limit = nullptr, *mode = nullptr, *use_float = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                   &out.source, &out.queries, &with_index, &limit,
                                   &out.accumulators, &mode, &use_float)) {
    return false;
  }
  if (out.accumulators == Py_None) out.accumulators = nullptr;
  return convert_flag(with_index, "with_index", out.with_index) &&
         convert_count(limit, "limit", out.limit) &&
         convert_optional_text(mode, "mode", out.mode) &&
         convert_flag(use_float, "use_float", out.use_float);
}

// One query text or a list of them, as UTF-8; at least one.
bool read_item_query_texts(PyObject* queries, std::vector<std::string>& out) {
  if (!read_query_texts(queries, out)) return false;
  if (out.empty()) {
    raise_with_message(PyExc_ValueError, "items() requires at least one query");
    return false;
  }
  return true;
}

// kvitems() walks the members of each matched object: `q` becomes `(q).*`, the root `*`.
void rewrite_for_members(std::vector<std::string>& texts) {
  for (std::string& text : texts) text = text.empty() ? "*" : "(" + text + ").*";
}

// The one concrete input of the call: a list is accepted when it resolves to one input.
std::optional<ResolvedInput> resolve_items_source(PyObject* source) {
  if (PyList_Check(source) && PyList_Size(source) == 0) {
    raise_with_message(PyExc_ValueError, "items() requires a source");
    return std::nullopt;
  }
  return resolve_single_source(source, SingleSourceCall::Items);
}

// The accumulators given with accumulators=; their into= targets are not used and are
// released with the Python specs.
bool read_given_accumulators(PyObject* accumulators, std::vector<AccumulatorSpec>& out) {
  if (accumulators == nullptr) return true;
  std::vector<PyAccumulatorSpec> specs;
  if (!extract_accumulator_specs(accumulators, specs)) return false;
  for (const PyAccumulatorSpec& spec : specs) out.push_back({spec.kind, false, spec.numeric});
  return true;
}

PyObject* new_items_object(std::unique_ptr<ItemsScan> scan, const ItemsArguments& a) {
  PyTypeObject* type = items_type();
  if (type == nullptr) return nullptr;
  ItemsData data;
  data.scan = std::move(scan);
  data.with_index = a.with_index;
  data.use_float = a.use_float;
  return new_state_object<ItemsData>(type, std::move(data));
}

// The setup shared by items() and kvitems(), check by check in the documented order; a failed
// check raises and leaves nothing open.
PyObject* make_items(PyObject* args, PyObject* kwargs, bool key_value_mode) {
  ItemsArguments a;
  if (!parse_arguments(args, kwargs, key_value_mode ? "OO|$OOOOO:kvitems" : "OO|$OOOOO:items",
                       a)) {
    return nullptr;
  }
  std::vector<std::string> texts;
  // kvitems() reads its queries first, so their errors come before every other check.
  if (key_value_mode) {
    if (!read_item_query_texts(a.queries, texts)) return nullptr;
    rewrite_for_members(texts);
  }
  if (a.limit && *a.limit == 0) {
    raise_with_message(PyExc_ValueError, "limit must be at least 1 (omit it for no limit)");
    return nullptr;
  }
  std::optional<ResolvedInput> input = resolve_items_source(a.source);
  if (!input) return nullptr;
  std::optional<RunMode> mode = resolve_single_source_mode(a.mode);
  if (!mode) return nullptr;
  std::unique_ptr<SourceReader> reader =
      open_input(*input, buffer_size(*mode), /*threaded_decoding=*/false);
  if (!reader) return nullptr;
  if (!key_value_mode && !read_item_query_texts(a.queries, texts)) return nullptr;
  std::vector<AccumulatorSpec> given;
  if (!read_given_accumulators(a.accumulators, given)) return nullptr;
  std::optional<std::vector<QueryAutomaton>> automata = compile_or_raise(texts);
  if (!automata) return nullptr;

  ItemsScanOptions options;
  options.key_value_mode = key_value_mode;
  options.limit = a.limit;
  options.engine.mode = *mode;
  auto scan = ItemsScan::create(*automata, given, std::move(reader), options);
  if (!scan) {
    raise_internal_error(scan.error().message);
    return nullptr;
  }
  return new_items_object(std::move(*scan), a);
}

PyObject* items_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return make_items(args, kwargs, false);
}

PyObject* kvitems_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return make_items(args, kwargs, true);
}

PyMethodDef function_defs[] = {
    {"items", keywords_function(guarded<items_function>), METH_VARARGS | METH_KEYWORDS,
     "items(source, queries, *, with_index=False, limit=None, accumulators=None, mode=None, "
     "use_float=False)\n--\n\n"
     "Lazily iterate over the values that one or more queries match in a single source. The "
     "source is read a buffer at a time as values are taken, so stopping early stops the "
     "reading. Within one buffer, values come grouped by query in query order; a container "
     "comes once it is closed. With with_index=True each value comes as (query_index, value). "
     "limit caps the values of each query; accumulators (as for Query) are read back with "
     "results()."},
    {"kvitems", keywords_function(guarded<kvitems_function>), METH_VARARGS | METH_KEYWORDS,
     "kvitems(source, queries, *, with_index=False, limit=None, accumulators=None, mode=None, "
     "use_float=False)\n--\n\n"
     "Like items(), but yields the (key, value) members of each object the queries match "
     "(the members of the root object for the query \"\"); with with_index=True they come as "
     "(query_index, key, value). Matched values that are not objects yield nothing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* items_type() {
  static HeapType type(items_spec);
  return type.get();
}

PyMethodDef* items_function_defs() { return function_defs; }

}  // namespace jolvan::python
