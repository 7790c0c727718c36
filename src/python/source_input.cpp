/*
 * Turns the Python objects given as sources into inputs that a scan can open. Classification makes
 * a SourceSpec of an object from its type and, for a str, its text; an Expander then turns the
 * specs, in order, into ResolvedInputs, which is where paths are looked up and URLs are opened.
 * From a ResolvedInput, open_input makes a serial reader, while split_input tries to make ranges
 * for parallel scanning. Classification, expansion and open_input report a failure as a Python
 * exception, but a missing result from split_input means that the input is to be scanned serially.
 * The Python calls need the interpreter lock held.
 */
#include "python/source_input.h"

#include <sys/stat.h>

#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "text/ascii.h"
#include "text/quoted.h"
#include "text/utf8_repair.h"
#include "text/white_space.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/path_arguments.h"
#include "python/py_readers.h"
#include "run/range_plan.h"
#include "source/canonical_path.h"
#include "source/path_expansion.h"
#include "source/reader_factory.h"

namespace jolvan::python {
namespace {

// ---- Classification ---------------------------------------------------------------------------

constexpr std::string_view kNotASource =
    "each source must be a path/glob string, JSON text (str/bytes), or a file-like object with "
    "read()";

// JSON text starts, after any white space, with `[` or `{`.
bool looks_like_json_text(PyObject* text) {
  // The length counts code points and PyUnicode_ReadChar reads by the same index, so the text is
  // tested without encoding it first. The caller has already checked that the object is a str.
  const Py_ssize_t length = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text, i);
    // The first character that is not white space decides: `  {"a": 1}` is JSON text, while
    // `data[1].json` is not, because `d` comes first. A str such as `[ab]*.json` counts as JSON
    // text too; given as a pathlib.Path it stays a glob.
    if (!is_unicode_white_space(c)) return c == '[' || c == '{';
  }
  // Empty text, or text of white space alone, is not JSON here and goes on to the URL and path
  // tests.
  return false;
}

// A URL is a scheme (a letter, then letters, digits, `+`, `-` or `.`) followed by "://".
bool looks_like_url(std::string_view text) {
  // Refusing a marker at 0 also protects what follows: text[0] is then a real scheme character,
  // and `marker - 1` below cannot wrap around.
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos || marker == 0 || !is_ascii_letter(text[0])) return false;
  for (const char c : text.substr(1, marker - 1)) {
    const bool allowed = is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' ||
                         c == '.';
    if (!allowed) return false;
  }
  return true;
}

// Sorts a str into JSON text, URL or path, in that order. JSON text is recognised before the file
// system conversion, so a document is not put through the encoding meant for paths.
bool classify_text(PyObject* text, SourceSpec& spec) {
  if (looks_like_json_text(text)) {
    std::optional<std::string> utf8 = utf8_of(text);
    if (!utf8) return false;
    spec.kind = SourceSpec::Kind::Inline;
    spec.bytes = SharedBytes::adopt(std::move(*utf8));
    return true;
  }
  // A path is kept in the bytes the file system uses, which need not be valid UTF-8. A URL is
  // converted again from the original str below, because open_url hands it back to Python as text.
  std::optional<std::string> bytes = file_system_bytes(text);
  if (!bytes) return false;
  if (looks_like_url(*bytes)) {
    std::optional<std::string> utf8 = utf8_of(text);
    if (!utf8) return false;
    spec.kind = SourceSpec::Kind::Url;
    spec.text = std::move(*utf8);
    return true;
  }
  spec.kind = SourceSpec::Kind::PathOrGlob;
  spec.text = std::move(*bytes);
  return true;
}

// An os.PathLike object (pathlib.Path) is always a path or glob, whatever its text looks like.
bool classify_path_like(PyObject* object, SourceSpec& spec) {
  PyRef text(path_text(object, "source"));
  if (!text) return false;
  std::optional<std::string> bytes = file_system_bytes(text.get());
  if (!bytes) return false;
  spec.kind = SourceSpec::Kind::PathOrGlob;
  spec.text = std::move(*bytes);
  return true;
}

// Bytes are taken as inline content whatever they hold: unlike a str, they are not tested for
// being a URL or a path.
bool classify_bytes(PyObject* object, SourceSpec& spec) {
  const bool is_bytes = PyBytes_Check(object);
  const char* data = is_bytes ? PyBytes_AsString(object) : PyByteArray_AsString(object);
  const Py_ssize_t size = is_bytes ? PyBytes_Size(object) : PyByteArray_Size(object);
  // The data pointer and the size are fetched separately, as the content may hold zero bytes, and
  // both are checked before the size is cast to unsigned.
  if (data == nullptr || size < 0) return false;
  spec.kind = SourceSpec::Kind::Inline;
  // The content is copied, so the scan depends neither on the Python object staying alive nor on a
  // bytearray keeping its contents while other Python code runs.
  spec.bytes = SharedBytes::adopt(std::string(data, static_cast<std::size_t>(size)));
  return true;
}

// An object with a `read` attribute (looked up, not called) is a file-like reader.
bool classify_reader(PyObject* object, SourceSpec& spec) {
  PyRef read(PyObject_GetAttrString(object, "read"));
  if (!read) {
    // Just a missing attribute means "not a source". Another exception, such as one raised by a
    // property named `read`, is left set and reaches the user unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_ValueError, kNotASource);
    return false;
  }
  spec.kind = SourceSpec::Kind::Reader;
  spec.reader = PyRef::borrow(object);
  return true;
}

// The items of a list, copied so that classification (which may run Python code) cannot be
// disturbed by changes to the caller's list.
PyRef list_snapshot(PyObject* list) { return PyRef(PyList_GetSlice(list, 0, PyList_Size(list))); }

// ---- Expansion --------------------------------------------------------------------------------

// fsspec, imported on first use and kept; null with an exception set when it cannot be.
PyObject* fsspec_module() {
  // The reference is held for the life of the process. A failed import leaves the pointer null, so
  // the next URL tries the import again.
  static PyObject* module = nullptr;
  if (module == nullptr) module = PyImport_ImportModule("fsspec");
  return module;
}

// The file object of `fsspec.open(url, "rb", compression="infer").open()`.
PyRef open_url(const std::string& url) {
  PyObject* fsspec = fsspec_module();
  if (fsspec == nullptr) {
    // An interrupt while importing stays an interrupt; any other failure means "not usable".
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return PyRef();
    // The import's own error is dropped, so the user sees the ImportError with the advice below in
    // its place.
    PyErr_Clear();
    raise_with_message(
        PyExc_ImportError,
        fmt::format("{} looks like a URL, but fsspec is not installed. Either `pip install "
                    "fsspec` (plus the backend for this scheme, e.g. s3fs for s3://), or open the "
                    "source yourself and pass the file object.",
                    quoted(url)));
    return PyRef();
  }
  PyRef open(PyObject_GetAttrString(fsspec, "open"));
  PyRef url_text(text_object(url));
  // With "infer", fsspec chooses the decompression from the file name in the URL, so the file
  // object may already yield decoded bytes.
  PyRef keywords(Py_BuildValue("{s:s}", "compression", "infer"));
  if (!open || !url_text || !keywords) return PyRef();
  PyRef arguments(Py_BuildValue("(Os)", url_text.get(), "rb"));
  if (!arguments) return PyRef();
  PyRef opener(PyObject_Call(open.get(), arguments.get(), keywords.get()));
  if (!opener) return PyRef();
  // fsspec.open returns an OpenFile, which is a description of the file; its own open() gives the
  // object with read(). If that raises, the returned reference is null and the exception stays
  // set.
  return PyRef(PyObject_CallMethod(opener.get(), "open", nullptr));
}

// Labels and messages become Python text, so bytes that are not valid UTF-8 are replaced here. The
// result is for showing: the file is opened through the untouched bytes kept in
// ResolvedInput::path.
std::string label_text(std::string_view file_system_text) {
  return utf8_lossy(file_system_text);
}

// Query expansion gives labels and checks named and progress specs; single-source calls do
// neither.
enum class ExpansionKind : std::uint8_t { Query, SingleSource };

// Expands specs in order into concrete inputs; one set of added files serves the whole run.
class Expander {
 public:
  // All specs are looked at before the first is expanded, since one name anywhere changes how
  // files are de-duplicated for the whole run, the specs before it included.
  Expander(ExpansionKind kind, const std::vector<SourceSpec>& specs) : kind_(kind) {
    // With any named source, only files within one spec are de-duplicated, so that each name
    // keeps its file.
    for (const SourceSpec& spec : specs) named_run_ = named_run_ || spec.options.name.has_value();
  }

  // Expands one spec and then copies its options onto the inputs it added, which are those from
  // `first` on. The compression goes to all of them, as a glob may have matched several files.
  bool add(const SourceSpec& spec, std::size_t index) {
    const std::size_t first = inputs_.size();
    if (!add_inputs(spec, index)) return false;
    for (std::size_t i = first; i < inputs_.size(); ++i) {
      inputs_[i].options.compression = spec.options.compression;
    }
    // Progress and name go to the first input alone. For a Query a spec with either has exactly
    // one file, as check_file_count ensures; for a single-source call resolve_single_source reads
    // them from the front input to refuse them. The test is needed because a spec whose files were
    // all added before contributes no input.
    if (inputs_.size() > first) {
      SourceOptions& options = inputs_[first].options;
      options.progress = spec.options.progress;
      options.progress_interval = spec.options.progress_interval;
      options.name = spec.options.name;
    }
    return true;
  }

  // Leaves the expander without its inputs, so it is called once, after the last add.
  std::vector<ResolvedInput> take() { return std::move(inputs_); }

 private:
  // `index` is the spec's position among all sources, not among those of its kind: an unnamed
  // bytes object given third is labelled `<bytes:2>`, even after two paths.
  bool add_inputs(const SourceSpec& spec, std::size_t index) {
    switch (spec.kind) {
      case SourceSpec::Kind::Inline:
        add_input({.kind = ResolvedInput::Kind::Inline, .bytes = spec.bytes},
                  spec.options.name.value_or(fmt::format("<bytes:{}>", index)));
        return true;
      // `borrowed` records whose file object it is: true for the caller's own reader, false for
      // the one opened from a URL below.
      case SourceSpec::Kind::Reader:
        add_input({.kind = ResolvedInput::Kind::PythonReader, .reader = spec.reader,
                   .borrowed = true},
                  spec.options.name.value_or(fmt::format("<reader:{}>", index)));
        return true;
      case SourceSpec::Kind::Url: {
        // The URL is opened during expansion, before any input is scanned, so a URL that cannot be
        // opened fails the whole call instead of becoming one failed source.
        PyRef file = open_url(spec.text);
        if (!file) return false;
        add_input({.kind = ResolvedInput::Kind::PythonReader, .reader = std::move(file),
                   .borrowed = false},
                  spec.options.name.value_or(spec.text));
        return true;
      }
      case SourceSpec::Kind::PathOrGlob:
        return add_files(spec);
    }
    return true;
  }

  // Single-source calls have no use for a label, so theirs stays unset.
  void add_input(ResolvedInput input, std::string label) {
    if (kind_ == ExpansionKind::Query) input.label = std::move(label);
    inputs_.push_back(std::move(input));
  }

  bool add_files(const SourceSpec& spec) {
    // Forgetting earlier files lets two names share one file: {"x": "a.json", "y": "a.json"} gives
    // two inputs. Without this the second spec would find its file already seen, expand to none
    // and be refused by check_file_count.
    if (named_run_) seen_.clear();
    auto files = expand_path_or_glob(spec.text, seen_);
    if (!files) {
      raise_with_message(PyExc_ValueError, files.error());
      return false;
    }
    // Checked before any file is added, and for Query alone: single-source calls count their
    // inputs once everything is expanded.
    if (kind_ == ExpansionKind::Query && !check_file_count(spec, files->size())) return false;
    const bool glob = has_glob_characters(spec.text);
    for (std::string& path : *files) {
      // A name wins. Without one, a glob's files are labelled by their own paths, since the
      // pattern would be the same for all of them, and a plain path keeps the text the user gave.
      std::string label = spec.options.name ? *spec.options.name
                          : glob           ? label_text(path)
                                           : label_text(spec.text);
      add_input({.kind = ResolvedInput::Kind::File, .path = std::move(path)}, std::move(label));
    }
    return true;
  }

  // A named spec, or one with its own progress callback, must stand for exactly one file.
  static bool check_file_count(const SourceSpec& spec, std::size_t count) {
    // Zero files are refused as well as several.
    if (count == 1) return true;
    const std::string shown = quoted(label_text(spec.text));
    // The name is tested first, so a spec with both a name and a callback gets the message about
    // its name.
    if (spec.options.name) {
      raise_with_message(PyExc_ValueError,
                         fmt::format("named source {} ({}) must resolve to exactly one file, got {}",
                                     quoted(*spec.options.name), shown, count));
      return false;
    }
    if (spec.options.progress) {
      raise_with_message(PyExc_ValueError,
                         fmt::format("Source(progress=...) must resolve to exactly one file; {} "
                                     "resolved to {}",
                                     shown, count));
      return false;
    }
    return true;
  }

  ExpansionKind kind_;
  // Set in the constructor and constant afterwards.
  bool named_run_ = false;
  // Carried from one add to the next, which is what drops a file that two specs both match; in a
  // named run it is cleared before each spec.
  SeenFiles seen_;
  std::vector<ResolvedInput> inputs_;
};

// Inputs come out in the order of the specs. The first failure ends the expansion and discards the
// inputs gathered so far.
std::optional<std::vector<ResolvedInput>> expand(ExpansionKind kind,
                                                 const std::vector<SourceSpec>& specs) {
  Expander expander(kind, specs);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!expander.add(specs[i], i)) return std::nullopt;
  }
  return expander.take();
}

// A list is classified element by element; anything else is one source.
std::optional<std::vector<SourceSpec>> classify_list_or_single(PyObject* sources) {
  std::vector<SourceSpec> specs;
  // A tuple is not a list, so it is classified as one object and, having no `read`, is refused
  // with kNotASource.
  if (!PyList_Check(sources)) {
    std::optional<SourceSpec> spec = classify_source(sources);
    if (!spec) return std::nullopt;
    specs.push_back(std::move(*spec));
    return specs;
  }
  PyRef items = list_snapshot(sources);
  if (!items) return std::nullopt;
  // PyList_GetItem returns a borrowed reference, kept valid by the snapshot that `items` owns. An
  // empty list gives no specs, which the callers refuse in their own words.
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    std::optional<SourceSpec> spec = classify_source(PyList_GetItem(items.get(), i));
    if (!spec) return std::nullopt;
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// The dict form: each key names the source that is its value.
std::optional<std::vector<SourceSpec>> classify_named_sources(PyObject* sources) {
  std::vector<SourceSpec> specs;
  // PyDict_Items builds a new list of (key, value) tuples in insertion order, so code run while
  // classifying a value cannot disturb this loop by changing the dict.
  PyRef items(PyDict_Items(sources));
  if (!items) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(item, 0);
    if (key == nullptr) return std::nullopt;
    if (!PyUnicode_Check(key)) {
      raise_with_message(PyExc_ValueError, "source names must be strings");
      return std::nullopt;
    }
    std::optional<std::string> name = utf8_of(key);
    if (!name) return std::nullopt;
    std::optional<SourceSpec> spec = classify_source(PyTuple_GetItem(item, 1));
    if (!spec) return std::nullopt;
    // Giving the same name in both places is accepted; names that differ are refused.
    if (spec->options.name && *spec->options.name != *name) {
      raise_with_message(PyExc_ValueError,
                         fmt::format("source is named twice: {} as its dict key and {} via "
                                     "Source(name=...); use one",
                                     quoted(*name), quoted(*spec->options.name)));
      return std::nullopt;
    }
    // Every spec from a dict ends up named. The run therefore de-duplicates within one spec, and
    // each path or glob must resolve to exactly one file.
    spec->options.name = std::move(name);
    specs.push_back(std::move(*spec));
  }
  return specs;
}

const char* call_name(SingleSourceCall call) {
  return call == SingleSourceCall::Items ? "items()" : "table()";
}

}  // namespace

std::optional<SourceSpec> classify_source(PyObject* object) {
  SourceSpec spec;
  // The options are copied into the spec, and `object` then refers to the wrapped source, so the
  // tests below treat a wrapped and a bare source alike.
  if (const std::optional<UnwrappedSource> source = unwrap_source(object)) {
    spec.options = *source->options;
    object = source->wrapped;
  }
  bool classified = false;
  // The order of these tests matters where an object fits several: one that is path-like and also
  // has `read` is taken as a path. The reader test comes last because it is also the one that
  // raises for an unsupported object.
  if (PyUnicode_Check(object)) {
    classified = classify_text(object, spec);
  } else if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    classified = classify_bytes(object, spec);
  } else if (is_path_like(object)) {
    classified = classify_path_like(object, spec);
  } else {
    classified = classify_reader(object, spec);
  }
  if (!classified) return std::nullopt;
  return spec;
}

std::optional<std::vector<SourceSpec>> classify_query_sources(PyObject* sources) {
  std::optional<std::vector<SourceSpec>> specs =
      PyDict_Check(sources) ? classify_named_sources(sources) : classify_list_or_single(sources);
  // This is reached for an empty list or dict; a source given on its own yields one spec or fails.
  if (specs && specs->empty()) {
    raise_with_message(PyExc_ValueError, "Query requires at least one source");
    return std::nullopt;
  }
  return specs;
}

std::optional<std::vector<ResolvedInput>> expand_query_sources(
    const std::vector<SourceSpec>& specs) {
  return expand(ExpansionKind::Query, specs);
}

std::optional<std::vector<ResolvedInput>> resolve_query_sources(PyObject* sources) {
  const std::optional<std::vector<SourceSpec>> specs = classify_query_sources(sources);
  if (!specs) return std::nullopt;
  return expand_query_sources(*specs);
}

std::optional<ResolvedInput> resolve_single_source(PyObject* source, SingleSourceCall call) {
  const std::optional<std::vector<SourceSpec>> specs = classify_list_or_single(source);
  if (!specs) return std::nullopt;
  std::optional<std::vector<ResolvedInput>> inputs = expand(ExpansionKind::SingleSource, *specs);
  if (!inputs) return std::nullopt;
  // The inputs are counted after expansion. A list of one source or a glob matching one file is
  // accepted, while a glob matching three files is refused with "got 3".
  if (inputs->size() != 1) {
    raise_with_message(
        PyExc_ValueError,
        call == SingleSourceCall::Items
            ? fmt::format("items() takes a single source, got {} (use Query for multiple)",
                          inputs->size())
            : fmt::format("table() takes a single source, got {} (rows from different sources "
                          "would have no defined order)",
                          inputs->size()));
    return std::nullopt;
  }
  // This refers into `inputs`, so it must not be read once the front input has been moved out at
  // the end.
  const SourceOptions& options = inputs->front().options;
  if (options.progress) {
    raise_with_message(PyExc_ValueError,
                       fmt::format("Source(progress=...) is only supported by Query; {} has no "
                                   "progress callbacks",
                                   call_name(call)));
    return std::nullopt;
  }
  if (options.name) {
    raise_with_message(PyExc_ValueError,
                       fmt::format("Source(name=...) labels Query results; {} does not use "
                                   "source names",
                                   call_name(call)));
    return std::nullopt;
  }
  return std::move(inputs->front());
}

// Gives one slot per input, in the same order, so that slot i belongs to source i.
// `query_interval` is used together with a callback for the whole Query; otherwise intervals come
// from the sources' own options.
std::optional<std::vector<ProgressSlot>> progress_slots(
    PyObject* query_progress, std::optional<std::uint64_t> query_interval,
    const std::vector<ResolvedInput>& inputs) {
  // Python's None and an omitted argument both mean no callback for the whole Query.
  if (query_progress == Py_None) query_progress = nullptr;
  std::vector<ProgressSlot> slots(inputs.size());
  if (query_progress != nullptr) {
    // Looking for per-source callbacks comes before counting, so a Query given both kinds hears
    // about the conflict whatever the number of sources.
    for (const ResolvedInput& input : inputs) {
      if (!input.options.progress) continue;
      raise_with_message(PyExc_ValueError,
                         "pass either progress= on the Query or Source(progress=...) per "
                         "source, not both");
      return std::nullopt;
    }
    // This counts expanded inputs: one glob that matches two files is refused here too.
    if (inputs.size() != 1) {
      raise_with_message(PyExc_ValueError,
                         fmt::format("progress= takes a single source, got {} \u2014 attach a "
                                     "callback per source with jolvan.Source(src, progress=...)",
                                     inputs.size()));
      return std::nullopt;
    }
    slots.front().callback = PyRef::borrow(query_progress);
    slots.front().interval = query_interval.value_or(kDefaultCallbackInterval);
    return slots;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // An input without a callback gets a null one, which marks its slot as silent; the interval
    // filled in beside it then has no effect.
    slots[i].callback = inputs[i].options.progress;
    slots[i].interval = inputs[i].options.progress_interval.value_or(kDefaultCallbackInterval);
  }
  return slots;
}

std::unique_ptr<SourceReader> open_input(const ResolvedInput& input, std::size_t buffer_size,
                                         bool threaded_decoding) {
  const Compression compression = input.options.compression;
  // The lambda brings the ways of opening to one result, so a failure of any of them is raised at
  // one place below. `threaded_decoding` is passed on for files alone.
  OpenedReader reader = [&]() -> OpenedReader {
    switch (input.kind) {
      case ResolvedInput::Kind::File:
        return open_file_reader(input.path, compression, threaded_decoding, buffer_size);
      case ResolvedInput::Kind::Inline:
        return open_bytes_reader(input.bytes, compression, buffer_size);
      case ResolvedInput::Kind::PythonReader:
        break;
    }
    return open_python_reader(input.reader, input.borrowed, compression, buffer_size);
  }();
  if (!reader) {
    // A source that cannot be opened raises ValueError with the opener's message, and null tells
    // the caller that an exception is set.
    raise_with_message(PyExc_ValueError, reader.error().message);
    return nullptr;
  }
  return std::move(*reader);
}

// Null here means "scan it serially" and is not raised as a Python exception, unlike the null of
// open_input.
std::unique_ptr<DecodedRanges> open_decoded_ranges(const ResolvedInput& input,
                                                   const DecodedRangesOptions& options) {
  const Compression compression = input.options.compression;
  // Below this many compressed bytes the decoded stream is unlikely to fill two ranges.
  const std::uint64_t least_size = options.range_bytes / 16;
  // It starts as an error, so a decoder exists below just when one of the cases has opened it.
  OpenedDecoder decoder = std::unexpected(OpenError{});
  switch (input.kind) {
    case ResolvedInput::Kind::File: {
      struct stat status {};
      // The order matters: uncompressed input is turned away before the file is examined, and the
      // mode and size are read after stat has succeeded. Pipes and devices are refused, as their
      // size says nothing about their content. With ranges of 8 MiB the least size is 8388608 / 16
      // = 524288 bytes.
      if (file_decoding(input.path, compression) == Decoding::Raw ||
          ::stat(input.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
          static_cast<std::uint64_t>(status.st_size) < least_size) {
        return nullptr;
      }
      decoder = open_file_decoder(input.path, compression);
      break;
    }
    case ResolvedInput::Kind::Inline:
      if (stream_decoding(compression) == Decoding::Raw || input.bytes.bytes.size() < least_size) {
        return nullptr;
      }
      decoder = open_bytes_decoder(input.bytes, compression);
      break;
    case ResolvedInput::Kind::PythonReader:
      return nullptr;
  }
  if (!decoder) return nullptr;
  return DecodedRanges::start(std::move(*decoder), options);
}

// Tries ranges cut up front first, since they need no decoding thread, and falls back to cutting
// while decoding if the rule allows it. Nothing is returned when neither way applies.
std::optional<SourceRanges> split_input(const ResolvedInput& input, bool auto_mode,
                                        std::uint64_t thread_budget, const SplitRule& rule) {
  std::unique_ptr<RangeInput> range_input = open_range_input(input);
  std::uint64_t range_bytes = rule.range_bytes;
  // Balancing needs the input's length, so it is worked out before `range_input` is moved away,
  // and skipped when the input cannot be read at any offset.
  if (range_input && rule.balanced_rounds != 0) {
    range_bytes = balanced_range_bytes(range_input->size(), thread_budget, rule.range_bytes,
                                       rule.balanced_rounds);
  }
  std::optional<SourceRanges> planned =
      planned_ranges_of(std::move(range_input), auto_mode, thread_budget, range_bytes,
                        rule.root_array_elements);
  // With kWriterSplit, whose while_decoding is false, this returns even when nothing was planned.
  if (planned || !rule.while_decoding) return planned;
  // Capturing by reference is enough, as decoded_ranges_of calls the opener before it returns and
  // does not keep it.
  const auto open = [&](const DecodedRangesOptions& options) {
    return open_decoded_ranges(input, options);
  };
  // Uncompressed input that was too small to cut also comes this way; open_decoded_ranges then
  // gives null for it, and the run stays serial.
  return decoded_ranges_of(open, auto_mode, thread_budget);
}

// A Python reader gives null, since it is read as a stream. planned_ranges_of accepts a null input
// and plans nothing for it.
std::unique_ptr<RangeInput> open_range_input(const ResolvedInput& input) {
  const Compression compression = input.options.compression;
  switch (input.kind) {
    case ResolvedInput::Kind::File:
      return open_file_range_input(input.path, compression, buffer_size(RunMode::Batched));
    case ResolvedInput::Kind::Inline:
      return bytes_range_input(input.bytes, compression);
    case ResolvedInput::Kind::PythonReader:
      break;
  }
  return nullptr;
}

}  // namespace jolvan::python
