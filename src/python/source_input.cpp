#include "python/source_input.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "dfa_core/quoted.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "source/reader_factory.h"

namespace jolvan::python {
namespace {

bool is_unicode_white_space(Py_UCS4 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The first character after leading Unicode white space, or 0 when there is none.
Py_UCS4 first_significant_character(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text, i);
    if (!is_unicode_white_space(c)) return c;
  }
  return 0;
}

bool is_url_scheme(std::string_view text) {
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos || marker == 0) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < marker; ++i) {
    const char c = text[i];
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The canonical path (as realpath makes it), or the path as written when that fails.
std::string canonical_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool classify_text(PyObject* text, std::optional<std::string> name, std::size_t index,
                   std::vector<ResolvedInput>& out) {
  const std::optional<std::string> utf8 = utf8_of(text);
  if (!utf8) return false;
  const Py_UCS4 first = first_significant_character(text);
  if (first == '[' || first == '{') {
    out.push_back({ResolvedInput::Kind::Inline, {}, SharedBytes::adopt(*utf8),
                   name.value_or(fmt::format("<bytes:{}>", index))});
    return true;
  }
  if (is_url_scheme(*utf8)) {
    raise_with_message(PyExc_ValueError,
                       fmt::format("URL sources such as {} are not supported yet", quoted(*utf8)));
    return false;
  }
  if (utf8->find_first_of("*?[") != std::string::npos) {
    raise_with_message(PyExc_ValueError,
                       fmt::format("glob patterns such as {} are not supported yet", quoted(*utf8)));
    return false;
  }
  if (!is_regular_file(*utf8)) {
    raise_with_message(PyExc_ValueError, fmt::format("not a readable file: {}", quoted(*utf8)));
    return false;
  }
  out.push_back({ResolvedInput::Kind::File, canonical_path(*utf8), {}, name.value_or(*utf8)});
  return true;
}

bool classify_one(PyObject* source, std::optional<std::string> name, std::size_t index,
                  std::vector<ResolvedInput>& out) {
  if (PyUnicode_Check(source)) return classify_text(source, std::move(name), index, out);
  if (PyBytes_Check(source) || PyByteArray_Check(source)) {
    const bool is_bytes = PyBytes_Check(source);
    const char* data = is_bytes ? PyBytes_AsString(source) : PyByteArray_AsString(source);
    const Py_ssize_t size = is_bytes ? PyBytes_Size(source) : PyByteArray_Size(source);
    if (data == nullptr) return false;
    out.push_back({ResolvedInput::Kind::Inline, {}, SharedBytes::adopt(std::string(data, static_cast<std::size_t>(size))),
                   name.value_or(fmt::format("<bytes:{}>", index))});
    return true;
  }
  PyRef read(PyObject_GetAttrString(source, "read"));
  if (!read) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_ValueError,
                       "each source must be a path/glob string, JSON text (str/bytes), or a "
                       "file-like object with read()");
    return false;
  }
  raise_with_message(PyExc_ValueError, "file-like sources are not supported yet");
  return false;
}

}  // namespace

std::optional<std::vector<ResolvedInput>> resolve_query_sources(PyObject* sources) {
  std::vector<ResolvedInput> inputs;
  std::size_t given = 0;
  if (PyDict_Check(sources)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(sources, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_with_message(PyExc_ValueError, "source names must be strings");
        return std::nullopt;
      }
      std::optional<std::string> name = utf8_of(key);
      if (!name || !classify_one(value, std::move(name), given++, inputs)) return std::nullopt;
    }
  } else if (PyList_Check(sources)) {
    const Py_ssize_t size = PyList_Size(sources);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(sources, i));
      if (!item || !classify_one(item.get(), std::nullopt, given++, inputs)) return std::nullopt;
    }
  } else {
    if (!classify_one(sources, std::nullopt, given++, inputs)) return std::nullopt;
  }
  if (given == 0) {
    raise_with_message(PyExc_ValueError, "Query requires at least one source");
    return std::nullopt;
  }
  return inputs;
}

std::unique_ptr<SourceReader> open_input(const ResolvedInput& input, std::size_t buffer_size) {
  OpenedReader reader = input.kind == ResolvedInput::Kind::File
                            ? open_file_reader(input.path, Compression::Unspecified, false,
                                               buffer_size)
                            : open_bytes_reader(input.bytes, Compression::Unspecified, buffer_size);
  if (!reader) {
    raise_with_message(PyExc_ValueError, reader.error().message);
    return nullptr;
  }
  return std::move(*reader);
}

}  // namespace jolvan::python
