/*
 * Runs path queries over one or more sources while a Query is being constructed, then answers
 * reads from the stored outcomes. query_new() calls build(), which checks the arguments, resolves
 * the inputs, chooses a run mode and scans either one source split into ranges or the sources
 * through their readers. The Python object is created only after build() succeeds. The getters,
 * result() and repr read the stored state without scanning again, and a failure recorded for one
 * source is raised only when result() asks for that source.
 */
#include "python/query_object.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/quoted.h"
#include "engine/run_mode.h"
#include "run/ranged_run.h"
#include "run/thread_budget.h"
#include "python/accumulator_objects.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/query_run.h"
#include "python/source_input.h"
#include "python/state_object.h"

namespace jolvan::python {
namespace {

// Everything a finished Query keeps.
struct QueryData {
  // Parallel to outcomes: result() finds a name's position here and uses the same index there.
  std::vector<std::string> labels;
  // Parallel to accumulator_names and to the result list inside each successful outcome.
  std::vector<std::string> query_texts;
  std::vector<std::vector<std::string>> accumulator_names;
  std::string mode_name;
  std::vector<SourceOutcome> outcomes;
};

QueryData& data_of(PyObject* self) { return state_of<QueryData>(self); }

// ---- Construction -----------------------------------------------------------------------------

struct ConstructorArguments {
  // The object pointers in this struct are borrowed from the call's arguments, so they must not be
  // kept past construction.
  PyObject* sources = nullptr;
  PyObject* queries = nullptr;
  PyObject* accumulators = nullptr;
  // Stays empty when omitted, which build() tells apart from a given number: without one, the
  // worker count falls back to the available processors.
  std::optional<std::uint64_t> max_threads;
  std::optional<std::string> mode;
  bool use_float = false;
  std::optional<std::uint64_t> limit;
  PyObject* progress = nullptr;
  std::optional<std::uint64_t> progress_interval;
};

bool parse_arguments(PyObject* args, PyObject* kwargs, ConstructorArguments& out) {
  // The order must match the output pointers passed below. The `$` in the format makes everything
  // from max_threads on keyword-only.
  static const char* keywords[] = {"sources",  "queries",  "accumulators",     "max_threads",
                                   "mode",     "use_float", "limit",           "progress",
                                   "progress_interval", nullptr};
  PyObject *max_threads = nullptr, *mode = nullptr, *use_float = nullptr, *limit = nullptr,
           *progress_interval = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OOOOOO:Query.__new__",
                                   const_cast<char**>(keywords), &out.sources, &out.queries,
                                   &out.accumulators, &max_threads, &mode, &use_float, &limit,
                                   &out.progress, &progress_interval)) {
    return false;
  }
  // An explicit None becomes null, so later code needs a single test for "not given".
  if (out.accumulators == Py_None) out.accumulators = nullptr;
  if (out.progress == Py_None) out.progress = nullptr;
  // The chain stops at the first conversion that fails, so that argument's exception is the one
  // the caller sees.
  return convert_count(max_threads, "max_threads", out.max_threads) &&
         convert_optional_text(mode, "mode", out.mode) &&
         convert_flag(use_float, "use_float", out.use_float) &&
         convert_count(limit, "limit", out.limit) &&
         convert_count(progress_interval, "progress_interval", out.progress_interval);
}

bool check_options(const ConstructorArguments& a) {
  if (!check_progress_interval(a.progress, a.progress_interval)) return false;
  // An omitted limit passes; only an explicit 0 is refused.
  if (a.limit && *a.limit == 0) {
    raise_with_message(PyExc_ValueError, "limit must be at least 1 (omit it for no limit)");
    return false;
  }
  return true;
}

// The query texts and their accumulators, from the three accepted forms of `queries`.
bool collect_queries(const ConstructorArguments& a, QueryPlan& plan) {
  // In the dict form each key is a query and its value holds that query's own accumulators, so a
  // separate accumulators argument would be ambiguous.
  if (PyDict_Check(a.queries)) {
    if (a.accumulators != nullptr) {
      raise_with_message(PyExc_ValueError,
                         "pass accumulators inside the dict, not as a separate argument");
      return false;
    }
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    // The key and value are borrowed from the dict; the text and specs go into the plan, pushed
    // together so that both vectors keep the same length and order.
    while (PyDict_Next(a.queries, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_with_message(PyExc_ValueError, "query keys must be strings");
        return false;
      }
      std::optional<std::string> text = utf8_of(key);
      std::vector<PyAccumulatorSpec> specs;
      if (!text || !extract_accumulator_specs(value, specs)) return false;
      plan.query_texts.push_back(std::move(*text));
      plan.accumulators.push_back(std::move(specs));
    }
    return true;
  }
  if (a.accumulators == nullptr) {
    raise_with_message(PyExc_ValueError, "accumulators is required when queries is a list");
    return false;
  }
  // The other forms share one set of accumulators. It is extracted before the query texts are
  // read, so a bad accumulator is reported ahead of a bad query.
  std::vector<PyAccumulatorSpec> specs;
  if (!extract_accumulator_specs(a.accumulators, specs)) return false;
  std::vector<std::string> texts;
  if (!read_query_texts(a.queries, texts)) return false;
  for (std::string& text : texts) {
    plan.query_texts.push_back(std::move(text));
    // Copied rather than moved, because every further query needs the same specs.
    plan.accumulators.push_back(specs);
  }
  return true;
}

// Every query has an accumulator, and binds each stream kind's into= target at most once.
bool check_accumulators(const QueryPlan& plan) {
  for (std::size_t q = 0; q < plan.query_texts.size(); ++q) {
    const auto& specs = plan.accumulators[q];
    if (specs.empty()) {
      raise_with_message(PyExc_ValueError,
                         fmt::format("query {} has no accumulators", quoted(plan.query_texts[q])));
      return false;
    }
    // Slot 0 is for Values and slot 1 for ValuesUnique. One into= target of each kind passes; a
    // second Values(into=...) finds slot 0 already taken and raises.
    bool bound[2] = {false, false};
    for (const PyAccumulatorSpec& spec : specs) {
      // Specs without a target never count, so a query may repeat them freely as far as this check
      // goes.
      if (!spec.into) continue;
      if (spec.kind != AccumulatorKind::Values && spec.kind != AccumulatorKind::ValuesUnique) continue;
      const int stream = spec.kind == AccumulatorKind::Values ? 0 : 1;
      if (bound[stream]) {
        raise_with_message(
            PyExc_ValueError,
            fmt::format("query {} binds {}(into=...) more than once; each stream kind can bind at "
                        "most one target per query (copy the result in Python if you need a "
                        "second)",
                        quoted(plan.query_texts[q]), display_name(spec.kind)));
        return false;
      }
      bound[stream] = true;
    }
  }
  return true;
}

// Fills plan.automata from the query texts. build() needs this done before it can confirm a split
// between array elements and before any scan starts.
bool compile(QueryPlan& plan) {
  auto automata = compile_or_raise(plan.query_texts);
  if (!automata) return false;
  plan.automata = std::move(*automata);
  return true;
}

// One row per query, in plan order, with the names in the order the accumulators were given.
std::vector<std::vector<std::string>> accumulator_names(const QueryPlan& plan) {
  std::vector<std::vector<std::string>> names;
  for (const auto& specs : plan.accumulators) {
    std::vector<std::string>& row = names.emplace_back();
    for (const PyAccumulatorSpec& spec : specs) row.emplace_back(bare_name(spec.kind));
  }
  return names;
}

// Does all the work of the constructor and returns false with an exception set at the first
// failure. The order of the steps decides which error wins: options and query arguments are
// checked before the sources are expanded, and nothing is scanned until the queries have compiled.
bool build(PyObject* args, PyObject* kwargs, QueryData& data) {
  ConstructorArguments a;
  if (!parse_arguments(args, kwargs, a) || !check_options(a)) return false;
  std::optional<std::vector<SourceSpec>> specs = classify_query_sources(a.sources);
  if (!specs) return false;
  QueryPlan plan;
  plan.use_float = a.use_float;
  plan.limit = a.limit;
  if (!collect_queries(a, plan)) return false;
  // An empty dict or an empty list of queries gets through collect_queries() and is caught here.
  if (plan.query_texts.empty()) {
    raise_with_message(PyExc_ValueError, "Query requires at least one query");
    return false;
  }
  if (!check_accumulators(plan)) return false;
  std::optional<std::vector<ResolvedInput>> inputs = expand_query_sources(*specs);
  if (!inputs) return false;
  // The Query's own callback for its single source, or each source's Source(progress=...).
  std::optional<std::vector<ProgressSlot>> progress =
      progress_slots(a.progress, a.progress_interval, *inputs);
  if (!progress) return false;

  const std::uint64_t budget = thread_budget_from(a.max_threads, available_parallelism(),
                                                  std::getenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
  // A view into a.mode, which lives until build() returns. It stays empty when no mode was given,
  // and the splitting step below treats that like "auto".
  std::optional<std::string_view> mode_text;
  if (a.mode) mode_text = *a.mode;
  auto mode = resolve_run_mode(mode_text, inputs->size(), budget);
  if (!mode) {
    raise_with_message(PyExc_ValueError, mode.error().message);
    return false;
  }
  plan.mode = *mode;

  // One large source under "auto" is scanned in parallel ranges by batched workers.
  // Only runs that read every byte are split (no limit, no query of Exists alone): where an
  // early stop happens would change the answer.
  // One big top-level array may be cut between its elements, when the queries allow it.
  std::optional<SourceRanges> ranged;
  // Remembered because a planned split may be given up after compilation, and the run must then
  // return to the mode chosen without it.
  const RunMode serial_mode = plan.mode;
  if (inputs->size() == 1 && reads_whole_input(scan_plan_of(plan))) {
    const bool auto_mode = !mode_text || *mode_text == "auto";
    SplitRule rule;
    rule.root_array_elements = true;
    // An empty result means that the source is not split, and the run goes on with ordinary
    // readers in the mode already chosen.
    ranged = split_input((*inputs)[0], auto_mode, budget, rule);
    if (ranged) plan.mode = RunMode::Batched;
  }

  // Compressed files get a decoding thread of their own when the budget covers two threads
  // per source.
  const bool threaded_decoding = budget >= 2 * std::max<std::uint64_t>(inputs->size(), 1);
  std::vector<std::unique_ptr<SourceReader>> readers;
  // Used at two places below, since a run that gives up its split has no readers yet. It reads
  // plan.mode when called, so the buffer size follows the mode in force at that moment.
  const auto open_readers = [&] {
    for (const ResolvedInput& input : *inputs) {
      readers.push_back(open_input(input, buffer_size(plan.mode), threaded_decoding));
      if (!readers.back()) return false;
    }
    return true;
  };
  // Unsplit inputs are opened before the queries compile, so a source that cannot be opened is
  // reported ahead of a query that does not compile.
  if (!ranged && !open_readers()) return false;
  if (!compile(plan)) return false;
  // The split was planned before the automata existed. Now that they do, a cut between the
  // elements of a top-level array is confirmed or dropped; when it is dropped, the run falls back
  // to the serial mode and opens the readers that were skipped above.
  if (ranged && ranged->between_root_array_elements &&
      !splits_between_root_array_elements(scan_plan_of(plan))) {
    ranged.reset();
    plan.mode = serial_mode;
    if (!open_readers()) return false;
  }
  if (ranged) {
    const ProgressSlot no_callback;
    // A split run has exactly one input, so slot 0 is its callback; an empty progress list means
    // that there is none.
    const ProgressSlot& slot = progress->empty() ? no_callback : (*progress)[0];
    std::optional<SourceOutcome> outcome = run_query_in_ranges(plan, *ranged, slot);
    if (!outcome) return false;
    data.outcomes.push_back(std::move(*outcome));
  }

  // Non-owning pointers in source order. `readers` keeps the objects alive and must outlast the
  // run below.
  std::vector<SourceReader*> source_readers;
  for (const std::unique_ptr<SourceReader>& reader : readers) {
    source_readers.push_back(reader.get());
  }
  // Workers come from max_threads, else from every usable processor: the memory cap of the
  // thread budget only enters the mode decision.
  const std::uint64_t worker_budget = a.max_threads.value_or(available_parallelism());
  if (!ranged) {
    std::optional<std::vector<SourceOutcome>> outcomes =
        run_query_on_sources(plan, source_readers, *progress, worker_budget);
    if (!outcomes) return false;
    data.outcomes = std::move(*outcomes);
  }
  // Everything is copied into `data` only after the run succeeded, with labels in the same order
  // as the inputs.
  for (const ResolvedInput& input : *inputs) data.labels.push_back(input.label);
  data.query_texts = plan.query_texts;
  data.accumulator_names = accumulator_names(plan);
  data.mode_name = plan.mode == RunMode::Pipelined ? "pipelined" : "batched";
  return true;
}

// `data` is a plain local until the run is over, so a failed construction leaves no half-built
// Query for Python to see.
PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QueryData data;
  if (!build(args, kwargs, data)) return nullptr;
  return new_state_object<QueryData>(type, std::move(data));
}

// ---- Read-back --------------------------------------------------------------------------------

PyObject* text_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& text) { return text_object(text); }).release();
}

// `[` + the first three items in quoted form + `, … +N` when there are more + `]`.
std::string short_list(const std::vector<std::string>& items) {
  // Five items a to e show the first three followed by `, … +2`; an empty list gives `[]`.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  if (items.size() > 3) out += fmt::format(", \u2026 +{}", items.size() - 3);
  out += "]";
  return out;
}

PyObject* get_n_sources(PyObject* self, void*) {
  // Counts outcomes, the same vector that bounds the source index in result().
  return PyLong_FromSize_t(data_of(self).outcomes.size());
}
PyObject* get_n_queries(PyObject* self, void*) {
  return PyLong_FromSize_t(data_of(self).query_texts.size());
}
PyObject* get_sources(PyObject* self, void*) { return text_list(data_of(self).labels); }
PyObject* get_queries(PyObject* self, void*) { return text_list(data_of(self).query_texts); }
PyObject* get_mode(PyObject* self, void*) { return text_object(data_of(self).mode_name); }

PyObject* get_accumulators(PyObject* self, void*) {
  // text_list() serves as the converter, giving a list of lists. If one inner list cannot be
  // built, the whole result is null. Each call builds new lists, so a caller changing one does not
  // alter the Query.
  return list_of(data_of(self).accumulator_names, text_list).release();
}

// Resolves one argument of result() against a dimension ("source" or "query").
std::optional<std::size_t> resolve_index(PyObject* value, const char* dimension,
                                         const char* plural,
                                         const std::vector<std::string>& entries) {
  // Omitted or None gives 0 even when there are no entries. Non-negative integers are not checked
  // against n here either, so the caller must test the returned index before using it.
  const std::size_t n = entries.size();
  if (value == nullptr || value == Py_None) return 0;
  // bool is a subclass of int in Python, so without this earlier test True would be taken as index
  // 1.
  if (PyBool_Check(value)) {
    raise_with_message(PyExc_TypeError,
                       fmt::format("{} must be an int index or a string (a {} name), got bool",
                                   dimension, dimension));
    return std::nullopt;
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid index and the value returned on overflow, so only a pending exception
    // marks a real failure.
    if (index == -1 && PyErr_Occurred()) return std::nullopt;
    // Too large for 64 bits, and so beyond any list: SIZE_MAX makes the caller's range check fail,
    // and the message can still show the number as given.
    if (overflow > 0) return SIZE_MAX;
    if (overflow < 0 || index < 0) {
      // Counts from the end: with 3 entries, -1 becomes 2 and -3 becomes 0, while -4 becomes -1
      // and raises. An integer too far below zero for 64 bits is put straight at -1, without any
      // arithmetic on it.
      const long long from_end = overflow < 0 ? -1 : index + static_cast<long long>(n);
      if (from_end < 0) {
        PyRef shown(PyObject_Str(value));
        const auto text = shown ? utf8_of(shown.get()) : std::nullopt;
        raise_with_message(PyExc_IndexError, fmt::format("no {} {} ({} {})", dimension,
                                                         text.value_or("?"), n, plural));
        return std::nullopt;
      }
      return static_cast<std::size_t>(from_end);
    }
    return static_cast<std::size_t>(index);
  }
  if (PyUnicode_Check(value)) {
    const std::optional<std::string> text = utf8_of(value);
    if (!text) return std::nullopt;
    // The search goes on after a match, because a name that appears twice must be refused instead
    // of quietly meaning its first position.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
      if (entries[i] != *text) continue;
      if (found) {
        raise_with_message(PyExc_ValueError,
                           fmt::format("{} {} is ambiguous (appears more than once); use an "
                                       "integer index",
                                       dimension, quoted(*text)));
        return std::nullopt;
      }
      found = i;
    }
    if (!found) {
      // The message lists at most three valid names, so it stays short with many sources or
      // queries.
      raise_with_message(PyExc_KeyError, fmt::format("no {} named {}; valid {}: {}", dimension,
                                                     quoted(*text), plural, short_list(entries)));
      return std::nullopt;
    }
    return found;
  }
  raise_with_message(PyExc_TypeError,
                     fmt::format("{} must be an int index or a string (a {} name), got {}",
                                 dimension, dimension, type_name_of(value)));
  return std::nullopt;
}

// How an index the caller gave is shown in "no ..." messages: the int as given (which may not
// fit in 64 bits), or the index a name resolved to.
std::string shown_index(PyObject* value, std::size_t resolved) {
  // A name or an omitted argument has no number of its own, so the resolved index is shown.
  if (value == nullptr || !PyLong_Check(value)) return fmt::format("{}", resolved);
  PyRef shown(PyObject_Str(value));
  const auto text = shown ? utf8_of(shown.get()) : std::nullopt;
  // Converting the number to text may have failed. That error is dropped in favour of the
  // fallback, as the caller is about to raise its own exception.
  PyErr_Clear();
  return text.value_or(fmt::format("{}", resolved));
}

// A slice over the full length makes a new list that shares the items.
PyObject* copy_list(PyObject* list) { return PyList_GetSlice(list, 0, PyList_Size(list)); }

// Resolves both arguments to indexes, then either returns the stored result or raises the failure
// recorded for that source. It changes no state, so asking again for a failed source raises again.
PyObject* query_result_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "query", nullptr};
  PyObject* source = nullptr;
  PyObject* query = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:Query.result", const_cast<char**>(keywords),
                                   &source, &query)) {
    return nullptr;
  }
  const QueryData& data = data_of(self);
  const auto source_index = resolve_index(source, "source", "sources", data.labels);
  if (!source_index) return nullptr;
  const auto query_index = resolve_index(query, "query", "queries", data.query_texts);
  if (!query_index) return nullptr;
  // This catches what resolve_index() lets through: an index past the end, SIZE_MAX for a huge
  // integer, and 0 when there are no sources.
  if (*source_index >= data.outcomes.size()) {
    raise_with_message(PyExc_IndexError,
                       fmt::format("no source {} ({} sources)", shown_index(source, *source_index),
                                   data.outcomes.size()));
    return nullptr;
  }
  const SourceOutcome& outcome = data.outcomes[*source_index];
  switch (outcome.kind) {
    case SourceOutcome::Kind::Success: {
      // The range of the query index is tested only for a successful source. For the other kinds
      // the source's own failure is raised, even if the query index is too large.
      if (*query_index >= data.query_texts.size()) {
        raise_with_message(PyExc_IndexError,
                           fmt::format("no query {} ({} queries)", shown_index(query, *query_index),
                                       data.query_texts.size()));
        return nullptr;
      }
      // PyList_GetItem() lends its reference, so a new one is taken for the caller while the Query
      // keeps its own.
      return Py_NewRef(PyList_GetItem(outcome.results.get(), static_cast<Py_ssize_t>(*query_index)));
    }
    case SourceOutcome::Kind::Incomplete:
    case SourceOutcome::Kind::Corrupted: {
      const bool incomplete = outcome.kind == SourceOutcome::Kind::Incomplete;
      const std::string message =
          incomplete ? fmt::format("source {} ended early: {}", *source_index, outcome.message)
                     : fmt::format("source {} is malformed: {}", *source_index, outcome.message);
      // The exception carries a copy of the results gathered before the scan stopped, so code that
      // changes that list leaves the stored one intact for later calls.
      PyRef results(copy_list(outcome.results.get()));
      if (!results) return nullptr;
      raise_scan_failure(incomplete ? "Incomplete" : "Corrupted", message, outcome.offset,
                         results.get());
      return nullptr;
    }
    case SourceOutcome::Kind::Failed:
      raise_with_message(PyExc_RuntimeError,
                         fmt::format("source {} failed: {}", *source_index, outcome.message));
      return nullptr;
  }
  return nullptr;
}

// Uses short_list() for both lists, so the text shows at most three sources and three queries.
PyObject* query_repr(PyObject* self) {
  const QueryData& data = data_of(self);
  const std::string text = fmt::format("Query(sources={}, queries={}, mode='{}')",
                                       short_list(data.labels), short_list(data.query_texts),
                                       data.mode_name);
  return text_object(text);
}

// The null setters make these attributes read-only.
PyGetSetDef query_getset[] = {
    {"n_sources", guarded<get_n_sources>, nullptr, "Number of sources of the run.", nullptr},
    {"n_queries", guarded<get_n_queries>, nullptr, "Number of queries of the run.", nullptr},
    {"sources", guarded<get_sources>, nullptr,
     "The source labels, in index order: the names given in the {name: source} form, otherwise "
     "the path/URL (or a <bytes:i> / <reader:i> placeholder); these are what "
     "result(source=...) accepts as a string.",
     nullptr},
    {"queries", guarded<get_queries>, nullptr,
     "The query strings, in index order; the valid string arguments to result(query=...).",
     nullptr},
    {"accumulators", guarded<get_accumulators>, nullptr,
     "Per query, the bare names of its accumulators in the order given.", nullptr},
    {"mode", guarded<get_mode>, nullptr, "The execution mode used: 'pipelined' or 'batched'.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef query_methods[] = {
    {"result", keywords_function(guarded<query_result_method>), METH_VARARGS | METH_KEYWORDS,
     "result($self, source=None, query=None)\n--\n\n"
     "The QueryResult of one query on one source. Each argument is an int index (negative "
     "counts from the end) or a label/query string; None means the first. A source that failed "
     "raises Incomplete, Corrupted or RuntimeError."},
    {nullptr, nullptr, 0, nullptr},
};

// Construction goes through Py_tp_new alone, so a Query that Python can see has already finished
// its run.
PyType_Slot query_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Query(sources, queries, accumulators=None, *, max_threads=None, mode=None, "
                    "use_float=False, limit=None, progress=None, progress_interval=None)\n--\n\n"
                    "Run path queries with accumulators over one or more JSON/NDJSON sources in "
                    "one streaming pass per source. Construction does all the work; read the "
                    "answers with result().")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<query_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<QueryData>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<query_repr>)},
    {Py_tp_getset, query_getset},
    {Py_tp_methods, query_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and the immutable flag stops Python
// code from replacing its attributes.
PyType_Spec query_spec = {
    "jolvan.Query",
    state_object_size<QueryData>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    query_slots,
};

}  // namespace

// The type is built on the first call and reused by later ones.
PyTypeObject* query_type() {
  static HeapType type(query_spec);
  return type.get();
}

}  // namespace jolvan::python
