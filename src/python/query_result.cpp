/*
 * Wraps one ResultRecord in a Python object and answers each accessor from whatever accumulator
 * outcomes the record holds. The helpers at the top work out an answer in plain C++, the
 * conversion helpers turn it into new Python objects, and the methods and getters join the two,
 * with None standing for an answer the record cannot give. The repr is built from the same answer
 * helpers, so it agrees with the methods. An object gets its record, coverage and float option
 * when make_query_result creates it, and nothing here changes them afterwards.
 */
#include "python/query_result.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "values/value.h"
#include "python/arguments.h"
#include "python/double_repr.h"
#include "python/guarded.h"
#include "python/html_repr.h"
#include "python/py_ref.h"
#include "python/state_object.h"
#include "python/value_to_python.h"
#include "text/saturating.h"

namespace jolvan::python {
namespace {

using Entry = std::pair<Value, std::uint64_t>;
using Entries = std::vector<Entry>;

// ---- Answers read from the record: each from the accumulator that asked for it, or from a
// ---- stronger one that ran for the same query.

std::uint64_t saturating_total(const Entries& entries) {
  // The sum is meant to stick at the largest 64-bit value instead of wrapping. A wrapped total
  // could come out as 0, and exists_answer would then report that nothing matched. Counts 2 and 3
  // give 5, and an empty map gives 0.
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total = saturating_add(total, entry.second);
  return total;
}

// Number of matches: count, else the values streamed, else the total of the value counts.
std::optional<std::uint64_t> count_answer(const ResultRecord& record) {
  // The test is whether the optional is set, not whether the number is nonzero: a recorded count
  // of 0 is a real answer and is returned as 0, without falling through to the next source.
  if (record.count) return record.count;
  if (record.values_count) return record.values_count;
  if (record.value_counts) return saturating_total(*record.value_counts);
  return std::nullopt;
}

// Number of distinct values: count_unique, else the unique values streamed, else the number of
// keys of the value counts.
std::optional<std::uint64_t> count_unique_answer(const ResultRecord& record) {
  if (record.count_unique) return record.count_unique;
  if (record.values_unique_count) return record.values_unique_count;
  // Each entry holds one distinct value, so the size is the answer whatever the counts are. The
  // dict built by entries_to_dict can have fewer keys, because values that become equal Python
  // keys are merged there.
  if (record.value_counts) return record.value_counts->size();
  return std::nullopt;
}

// Whether anything matched. The first accumulator that can tell decides; the numeric ones can
// only say yes, and only once they saw a number (min, max, mean) or skipped a non-number.
std::optional<bool> exists_answer(const ResultRecord& record) {
  // From here to the types test, a source that is set settles the question both ways, except mode,
  // which can only say yes. With count = 0 the answer is false and nothing further down is looked
  // at.
  if (record.exists) return record.exists;
  if (record.count) return *record.count > 0;
  if (record.values_count) return *record.values_count > 0;
  if (record.value_counts) return saturating_total(*record.value_counts) > 0;
  if (record.count_unique) return *record.count_unique > 0;
  if (record.values_unique_count) return *record.values_unique_count > 0;
  // An empty mode list does not decide: control goes on to the types and the numeric fields.
  if (record.mode && !record.mode->empty()) return true;
  if (record.types) return *record.types != 0;
  // Sum and product are left out on purpose, since they hold 0.0 and 1.0 even when no number
  // matched. If only a sum is present and agg_skipped is 0, the result is therefore nullopt, which
  // Python sees as None. A minimum or maximum exists only once a number was seen, so either one
  // proves a match.
  if (!record.min && !record.max) {
    if (record.agg_skipped > 0 || record.mean) return true;
    return std::nullopt;
  }
  return true;
}

// The entries mode() reports: the mode's own list, else the most frequent entries of a
// non-empty value-counts map in the map's order, else nothing.
std::optional<std::vector<const Entry*>> mode_entries(const ResultRecord& record) {
  // The pointers refer to entries inside the record and own nothing, so they are valid only while
  // that record lives unchanged. Callers here use them up before they return.
  std::vector<const Entry*> entries;
  if (record.mode) {
    for (const Entry& entry : *record.mode) entries.push_back(&entry);
    // A recorded but empty mode yields an engaged, empty vector, so mode() returns an empty list;
    // nullopt, which becomes None, is kept for the case where no mode can be derived.
    return entries;
  }
  if (!record.value_counts || record.value_counts->empty()) return std::nullopt;
  for_each_most_frequent(*record.value_counts,
                         [&](const Entry& entry) { entries.push_back(&entry); });
  return entries;
}

// The names of the recorded JSON type codes, in code order.
std::vector<std::string_view> type_names(std::uint8_t type_bits) {
  std::vector<std::string_view> names;
  // Bit n stands for the type with code n, so bits 0 and 2 set give the names of codes 0 and 2.
  // The bound includes Object, which has to remain the highest code, and the 8-bit mask has room
  // for codes 0 to 7 only.
  for (int code = 0; code <= static_cast<int>(JsonType::Object); ++code) {
    if (type_bits & (1u << code)) names.push_back(json_type_name(static_cast<JsonType>(code)));
  }
  return names;
}

// ---- The Python object.

struct QueryResultState {
  // Held by value, so the object owns its answers and does not depend on the run that produced
  // them.
  ResultRecord record;
  std::optional<std::uint64_t> partial_through;  // set exactly when the result is partial
  // Needed after the run because values are converted to Python only when mode() or value_counts()
  // is called.
  bool use_float = false;
};

// The state is reached without a type check here, so self must be a QueryResult. The reference is
// good only as long as self is alive.
const QueryResultState& result_of(PyObject* self) { return state_of<QueryResultState>(self); }

// Returns a new reference, as a method result must be, so the branches that return none() and
// those that return a fresh object can be treated alike by the caller.
PyObject* none() { return Py_NewRef(Py_None); }

// An unset value becomes None while a stored 0 becomes the integer 0, which lets Python code tell
// "not computed" from "computed as zero". The unsigned conversion covers the full 64-bit range.
PyObject* optional_int(std::optional<std::uint64_t> value) {
  return value ? PyLong_FromUnsignedLongLong(*value) : none();
}

PyObject* optional_float(std::optional<double> value) {
  return value ? PyFloat_FromDouble(*value) : none();
}

// [value, count], the value converted with the run's use_float.
PyObject* entry_pair(const Entry& entry, bool use_float) {
  // Both items are created before the list, and each PyRef drops its object on an early return.
  // Once release() hands an item to PyList_SetItem, the list owns it and the PyRef must not free
  // it as well.
  PyRef value(value_to_python(entry.first, use_float));
  if (!value) return nullptr;
  PyRef count(PyLong_FromUnsignedLongLong(entry.second));
  if (!count) return nullptr;
  PyRef pair(PyList_New(2));
  if (!pair) return nullptr;
  PyList_SetItem(pair.get(), 0, value.release());  // steals
  PyList_SetItem(pair.get(), 1, count.release());  // steals
  return pair.release();
}

PyObject* entries_to_list(const std::vector<const Entry*>& entries, bool use_float) {
  // The list starts with its full length and empty slots that are filled in order. If a conversion
  // fails midway, the PyRef discards the partly filled list, which the interpreter permits, and
  // Python code never sees it.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* pair = entry_pair(*entries[i], use_float);
    if (pair == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals
  }
  return list.release();
}

// Keys go in through ordinary dict insertion, so an array or object value fails as an
// unhashable key with the interpreter's own TypeError.
// Distinct JSON values can become equal Python keys (1, true and 1.0; two decimal texts that
// round to one float): their counts add up under the first such key, in its place, so the
// counts always sum to the number of values counted.
PyObject* entries_to_dict(const Entries& entries, bool use_float) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const Entry& entry : entries) {
    PyRef key(value_to_python(entry.first, use_float));
    if (!key) return nullptr;
    PyRef count(PyLong_FromUnsignedLongLong(entry.second));
    if (!count) return nullptr;
    // The lookup hashes the key, so an unhashable one already fails here. Null alone is ambiguous:
    // with an exception set it is an error, without one the key is simply not in the dict yet.
    PyObject* earlier = PyDict_GetItemWithError(dict.get(), key.get());  // borrowed
    if (earlier == nullptr && PyErr_Occurred()) return nullptr;
    if (earlier != nullptr) {
      // The addition is done on Python integers, which do not overflow. Entries 1 with count 2 and
      // true with count 3 end as the single key 1 with count 5. The borrowed earlier count stays
      // valid because the dict is not changed until the insertion below.
      count = PyRef(PyNumber_Add(earlier, count.get()));
      if (!count) return nullptr;
    }
    // PyDict_SetItem takes its own references, unlike the list setter, so key and count remain
    // owned by their PyRefs. For an equal key it replaces the value but keeps the first key object
    // and its position.
    if (PyDict_SetItem(dict.get(), key.get(), count.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* names_to_set(const std::vector<std::string_view>& names) {
  PyRef set(PySet_New(nullptr));
  if (!set) return nullptr;
  for (const std::string_view name : names) {
    PyRef text(text_object(name));
    // PySet_Add does not steal the reference, so text still releases its own at the end of each
    // round.
    if (!text || PySet_Add(set.get(), text.get()) < 0) return nullptr;
  }
  return set.release();
}

// ---- Methods. Every call builds new objects, so callers may change what they get.

PyObject* count_method(PyObject* self, PyObject*) {
  return optional_int(count_answer(result_of(self).record));
}

PyObject* count_unique_method(PyObject* self, PyObject*) {
  return optional_int(count_unique_answer(result_of(self).record));
}

PyObject* exists_method(PyObject* self, PyObject*) {
  // Three outcomes are possible: True, False, and None when the record cannot tell.
  const std::optional<bool> exists = exists_answer(result_of(self).record);
  return exists ? PyBool_FromLong(*exists ? 1 : 0) : none();
}

PyObject* min_method(PyObject* self, PyObject*) {
  return optional_float(result_of(self).record.min);
}

PyObject* max_method(PyObject* self, PyObject*) {
  return optional_float(result_of(self).record.max);
}

PyObject* sum_method(PyObject* self, PyObject*) {
  return optional_float(result_of(self).record.sum);
}

PyObject* mean_method(PyObject* self, PyObject*) {
  return optional_float(result_of(self).record.mean);
}

PyObject* product_method(PyObject* self, PyObject*) {
  return optional_float(result_of(self).record.product);
}

PyObject* agg_skipped_method(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(result_of(self).record.agg_skipped);
}

PyObject* mode_method(PyObject* self, PyObject*) {
  const QueryResultState& state = result_of(self);
  try {
    // Collecting the pointers can run out of memory. The catch below turns that into a Python
    // MemoryError, since a C++ exception must not unwind through the interpreter's C frames.
    const auto entries = mode_entries(state.record);
    return entries ? entries_to_list(*entries, state.use_float) : none();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* value_counts_method(PyObject* self, PyObject*) {
  const QueryResultState& state = result_of(self);
  const auto& value_counts = state.record.value_counts;
  // A recorded but empty map gives an empty dict; None means no map was recorded.
  return value_counts ? entries_to_dict(*value_counts, state.use_float) : none();
}

PyObject* types_method(PyObject* self, PyObject*) {
  const auto& types = result_of(self).record.types;
  try {
    return types ? names_to_set(type_names(*types)) : none();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- Getters.

PyObject* is_partial_getter(PyObject* self, void*) {
  return PyBool_FromLong(result_of(self).partial_through ? 1 : 0);
}

PyObject* bytes_covered_getter(PyObject* self, void*) {
  const QueryResultState& state = result_of(self);
  // A partial run's own limit takes precedence over stopped_at. With neither set, the result is
  // None, meaning the run was complete.
  if (state.partial_through) return PyLong_FromUnsignedLongLong(*state.partial_through);
  return optional_int(state.record.stopped_at);
}

// ---- repr: the answers that exist, then how much of the source the result covers.

void append_float_part(std::vector<std::string>& parts, std::string_view name,
                       std::optional<double> value) {
  if (value) parts.push_back(fmt::format("{}={}", name, double_repr(*value)));
}

std::vector<std::string> repr_parts(const ResultRecord& record) {
  std::vector<std::string> parts;
  if (const auto count = count_answer(record)) parts.push_back(fmt::format("count={}", *count));
  if (const auto unique = count_unique_answer(record)) {
    parts.push_back(fmt::format("count_unique={}", *unique));
  }
  if (const auto exists = exists_answer(record)) {
    parts.push_back(fmt::format("exists={}", *exists ? "True" : "False"));
  }
  append_float_part(parts, "min", record.min);
  append_float_part(parts, "max", record.max);
  append_float_part(parts, "sum", record.sum);
  append_float_part(parts, "mean", record.mean);
  append_float_part(parts, "product", record.product);
  if (const auto entries = mode_entries(record)) {
    parts.push_back(fmt::format("mode=<{} value(s)>", entries->size()));
  }
  if (record.value_counts) {
    parts.push_back(fmt::format("value_counts=<{} key(s)>", record.value_counts->size()));
  }
  if (record.types) {
    std::vector<std::string_view> names = type_names(*record.types);
    // The names arrive in code order; sorting makes the text follow the names instead of the
    // numbering of the types.
    std::sort(names.begin(), names.end());  // bytewise
    // Doubled braces are fmt's escape for literal ones, so the names number and string print as
    // types={number, string}.
    parts.push_back(fmt::format("types={{{}}}", fmt::join(names, ", ")));
  }
  return parts;
}

// With nothing to show, the coverage stands alone rather than after a dangling separator.
std::string repr_text(const QueryResultState& state) {
  // The parts are joined first because an empty body selects the shorter forms below. With
  // count=3, a partial result reads "QueryResult(PARTIAL through byte 512: count=3)" and an early
  // stop reads "QueryResult(count=3, stopped at byte 512)".
  const std::string body = fmt::format("{}", fmt::join(repr_parts(state.record), ", "));
  if (const auto through = state.partial_through) {
    if (body.empty()) return fmt::format("QueryResult(PARTIAL through byte {})", *through);
    return fmt::format("QueryResult(PARTIAL through byte {}: {})", *through, body);
  }
  if (const auto stopped_at = state.record.stopped_at) {
    if (body.empty()) return fmt::format("QueryResult(stopped at byte {})", *stopped_at);
    return fmt::format("QueryResult({}, stopped at byte {})", body, *stopped_at);
  }
  return fmt::format("QueryResult({})", body);
}

PyObject* repr(PyObject* self) {
  try {
    const std::string text = repr_text(result_of(self));
    return text_object(text);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* repr_html_method(PyObject* self, PyObject*) {
  // The renderer takes its arguments as a tuple. PyTuple_Pack adds its own reference to self,
  // which goes away with the tuple when args leaves scope.
  PyRef args(PyTuple_Pack(1, self));
  if (!args) return nullptr;
  return render_html("query_result_html", args.get());
}

// ---- The type.

PyMethodDef methods[] = {
    {"count", guarded<count_method>, METH_NOARGS,
     "count($self)\n--\n\n"
     "The number of matches, if `Count`, `Values` or `ValueCounts` ran."},
    {"count_unique", guarded<count_unique_method>, METH_NOARGS,
     "count_unique($self)\n--\n\n"
     "The number of distinct values, if `CountUnique`, `ValuesUnique` or `ValueCounts` ran."},
    {"exists", guarded<exists_method>, METH_NOARGS,
     "exists($self)\n--\n\n"
     "Whether the query matched at least once, or `None` when no accumulator that ran can tell."},
    {"min", guarded<min_method>, METH_NOARGS,
     "min($self)\n--\n\n"
     "The smallest number matched, if `Min` ran and saw a number."},
    {"max", guarded<max_method>, METH_NOARGS,
     "max($self)\n--\n\n"
     "The largest number matched, if `Max` ran and saw a number."},
    {"sum", guarded<sum_method>, METH_NOARGS,
     "sum($self)\n--\n\n"
     "The sum of the numbers matched (0.0 when there was none), if `Sum` ran."},
    {"mean", guarded<mean_method>, METH_NOARGS,
     "mean($self)\n--\n\n"
     "The mean of the numbers matched, if `Mean` ran and saw a number."},
    {"product", guarded<product_method>, METH_NOARGS,
     "product($self)\n--\n\n"
     "The product of the numbers matched (1.0 when there was none), if `Product` ran."},
    {"agg_skipped", guarded<agg_skipped_method>, METH_NOARGS,
     "agg_skipped($self)\n--\n\n"
     "How many matches the numeric accumulators skipped because they were not numbers "
     "(the largest count among them; 0 when none ran)."},
    {"mode", guarded<mode_method>, METH_NOARGS,
     "mode($self)\n--\n\n"
     "The mode as a list of `(value, count)` pairs (ties included)."},
    {"types", guarded<types_method>, METH_NOARGS,
     "types($self)\n--\n\n"
     "The distinct JSON types seen at the matched positions, as a set of lowercase name "
     "strings (`{\"number\", \"string\", ...}`), if `Types` ran."},
    {"value_counts", guarded<value_counts_method>, METH_NOARGS,
     "value_counts($self)\n--\n\n"
     "The value→count map, if `ValueCounts` ran."},
    {"_repr_html_", guarded<repr_html_method>, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "The notebook form: every answer this result holds, one row each, and how much of its "
     "source it covers."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only, so assigning to them raises AttributeError. The
// type keeps pointing into this table and the method table, so both need static storage, and the
// all-null last entry marks the end.
PyGetSetDef getters[] = {
    {"is_partial", guarded<is_partial_getter>, nullptr,
     "True when this result covers only part of its source.", nullptr},
    {"bytes_covered", guarded<bytes_covered_getter>, nullptr,
     "How many bytes this result covers, or `None` for a complete run.\n\n"
     "A failed scan whose partial results were salvaged through `recover()` and a run that "
     "stopped early because its answer was settled both report the byte they reached; only "
     "the second is a success, which is what `is_partial` tells apart.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The interpreter reads the slots until the entry with id 0, which must stay last. The dealloc
// slot has to name the same state type that make_query_result allocates and that spec takes its
// size from.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Result of one query on one source: the computed accumulators, read "
                       "through the subsumption accessors.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<QueryResultState>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. Calling it raises
// "cannot create 'jolvan.QueryResult' instances".
PyType_Spec spec = {
    "jolvan.QueryResult",
    state_object_size<QueryResultState>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* query_result_type() {
  // A function-local static delays creation to the first call, when the interpreter is running,
  // instead of library load time. Later calls reuse the same object.
  static HeapType type(spec);
  return type.get();
}

PyObject* make_query_result(ResultRecord record, std::optional<std::uint64_t> partial_through,
                            bool use_float) {
  // The type is checked before the record is moved from, and a failure to create it passes on as
  // null. The remaining arguments are given in the order of the fields of QueryResultState.
  PyTypeObject* type = query_result_type();
  if (type == nullptr) return nullptr;
  return new_state_object<QueryResultState>(type, std::move(record), partial_through,
                                             use_float);
}

PyRef make_query_results(const std::vector<ResultRecord>& records,
                         std::optional<std::uint64_t> partial_through, bool use_float) {
  // Builds one result per record, in a list. The records are const, so each is copied into its
  // result, and all results share the same coverage limit and float option.
  return list_of(records, [&](const ResultRecord& record) {
    return make_query_result(record, partial_through, use_float);
  });
}

}  // namespace jolvan::python
