/*
 * Converts a finished native column into Python objects, either for plain use or for pandas.
 * column_to_python picks a numpy array for numbers where it can and otherwise builds a list with
 * None for null rows; column_to_pandas replaces that result only for integers and timestamps that
 * need a pandas type of their own. The helpers return a new reference, or null with the exception
 * set, and a single row that fails makes the whole column fail. List columns convert their child
 * column by recursion.
 */
#include "python/column_to_python.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "python/py_ref.h"
#include "python/value_to_python.h"
#include "table/decimal_value.h"

namespace jolvan::python {
namespace {

PyObject* none() { return Py_NewRef(Py_None); }

// numpy.frombuffer(bytearray(bytes), dtype=dtype); null with the exception set on failure.
PyObject* numpy_array(const void* data, std::size_t size, const char* dtype) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef frombuffer(PyObject_GetAttrString(numpy.get(), "frombuffer"));
  // The bytearray copies the data, so the array outlives the column, and being mutable it makes
  // the array writable, which a bytes object would not.
  PyRef bytes(PyByteArray_FromStringAndSize(static_cast<const char*>(data),
                                            static_cast<Py_ssize_t>(size)));
  if (!frombuffer || !bytes) return nullptr;
  PyRef args(PyTuple_Pack(1, bytes.get()));
  PyRef kwargs(Py_BuildValue("{s:s}", "dtype", dtype));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(frombuffer.get(), args.get(), kwargs.get());
}

// T must have the size and layout of dtype, because numpy derives the length from the bytes: three
// int64 values give 24 bytes and so three elements.
template <typename T>
PyObject* numpy_array_of(const std::vector<T>& values, const char* dtype) {
  return numpy_array(values.data(), values.size() * sizeof(T), dtype);
}

// A list with one object per row: `make(row)` for valid rows, None for null ones.
template <typename Make>
PyObject* list_of_rows(const ColumnData& column, Make make) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(column.rows)));
  if (!list) return nullptr;
  for (std::uint64_t row = 0; row < column.rows; ++row) {
    // make must return a new reference, since PyList_SetItem takes it over. On failure the partly
    // filled list is dropped by its PyRef, which is allowed while slots are still empty.
    PyObject* item = column.validity.is_valid(row) ? make(row) : none();
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), item);
  }
  return list.release();
}

PyObject* int_list(const ColumnData& column) {
  return list_of_rows(column, [&](std::uint64_t row) { return PyLong_FromLongLong(column.ints[row]); });
}

// Numbers as a numpy array when numpy is there and takes them, else as a list; numpy's
// failure is dropped.
template <typename T, typename MakeList>
PyObject* numeric(const std::vector<T>& values, const char* dtype, MakeList make_list) {
  PyObject* array = numpy_array_of(values, dtype);
  if (array != nullptr) return array;
  // Any failure lands here, a missing numpy included. The exception must be cleared before the
  // list is built, or it would surface later from an unrelated call.
  PyErr_Clear();
  return make_list();
}

// Reads the integers as microseconds since 1970 in UTC and adds each to a timezone-aware epoch.
// For example, 1500000 becomes 1970-01-01 00:00:01.5 UTC, and negative counts give earlier times.
// Integer microseconds avoid the rounding of a float timestamp. The classes and the epoch are
// looked up once, outside the row loop.
PyObject* timestamp_list(const ColumnData& column) {
  PyRef datetime(PyImport_ImportModule("datetime"));
  if (!datetime) return nullptr;
  PyRef timezone(PyObject_GetAttrString(datetime.get(), "timezone"));
  PyRef datetime_class(PyObject_GetAttrString(datetime.get(), "datetime"));
  PyRef timedelta(PyObject_GetAttrString(datetime.get(), "timedelta"));
  if (!timezone || !datetime_class || !timedelta) return nullptr;
  PyRef utc(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return nullptr;
  PyRef epoch_args(Py_BuildValue("(iii)", 1970, 1, 1));
  PyRef epoch_kwargs(Py_BuildValue("{s:O}", "tzinfo", utc.get()));
  if (!epoch_args || !epoch_kwargs) return nullptr;
  PyRef epoch(PyObject_Call(datetime_class.get(), epoch_args.get(), epoch_kwargs.get()));
  if (!epoch) return nullptr;
  PyRef empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return list_of_rows(column, [&](std::uint64_t row) -> PyObject* {
    PyRef micros(Py_BuildValue("{s:L}", "microseconds", static_cast<long long>(column.ints[row])));
    if (!micros) return nullptr;
    PyRef delta(PyObject_Call(timedelta.get(), empty.get(), micros.get()));
    if (!delta) return nullptr;
    return PyNumber_Add(epoch.get(), delta.get());
  });
}

PyObject* uuid_list(const ColumnData& column) {
  PyRef uuid(PyImport_ImportModule("uuid"));
  if (!uuid) return nullptr;
  PyRef uuid_class(PyObject_GetAttrString(uuid.get(), "UUID"));
  PyRef empty(PyTuple_New(0));
  if (!uuid_class || !empty) return nullptr;
  return list_of_rows(column, [&](std::uint64_t row) -> PyObject* {
    // Each row takes 16 bytes, null rows included, so row 2 starts at byte 32.
    PyRef bytes(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(column.bytes.data() + row * 16), 16));
    if (!bytes) return nullptr;
    PyRef kwargs(Py_BuildValue("{s:O}", "bytes", bytes.get()));
    if (!kwargs) return nullptr;
    return PyObject_Call(uuid_class.get(), empty.get(), kwargs.get());
  });
}

// Built from the digits with the exponent -scale, which Decimal takes exactly whatever the
// precision of the current context.
PyObject* decimal_list(const ColumnData& column) {
  return list_of_rows(column, [&](std::uint64_t row) -> PyObject* {
    // For example, the integer 12345 with scale 2 becomes "12345E-2", which is the decimal 123.45.
    const std::string text = int128_text(column.decimals[row]) + "E-" + std::to_string(column.scale);
    return decimal_of_text(text);
  });
}

// Converts the child column once and cuts every row out of it as the slice from offsets[row] to
// offsets[row + 1], so offsets needs one entry more than there are rows. Offsets 0, 2, 2, 5 give
// the first two child items, an empty list, and the last three.
PyObject* list_list(const ColumnData& column, bool use_float) {
  PyRef child(column_to_python(*column.child, use_float));
  if (!child) return nullptr;
  // A numpy child is turned into a plain list first; otherwise the rows would be numpy arrays
  // instead of lists.
  if (PyObject_HasAttrString(child.get(), "tolist")) {
    child = PyRef(PyObject_CallMethod(child.get(), "tolist", nullptr));
    if (!child) return nullptr;
  }
  return list_of_rows(column, [&](std::uint64_t row) {
    return PySequence_GetSlice(child.get(), static_cast<Py_ssize_t>(column.offsets[row]),
                               static_cast<Py_ssize_t>(column.offsets[row + 1]));
  });
}

PyObject* mixed_list(const ColumnData& column, bool use_float) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(column.rows)));
  if (!list) return nullptr;
  for (std::uint64_t row = 0; row < column.rows; ++row) {
    // Nulls are marked by an empty optional here, not by the validity bitmap, which is why
    // list_of_rows is not used.
    const std::optional<Value>& value = column.values[row];
    PyObject* item = value ? value_to_python(*value, use_float) : none();
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), item);
  }
  return list.release();
}

PyObject* call_with_dtype(PyObject* function, PyObject* argument, const char* dtype) {
  PyRef args(PyTuple_Pack(1, argument));
  PyRef kwargs(Py_BuildValue("{s:s}", "dtype", dtype));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(function, args.get(), kwargs.get());
}

// pandas.arrays.IntegerArray(values, mask): a nullable Int64 column.
PyObject* pandas_nullable_ints(PyObject* pandas, const ColumnData& column) {
  PyRef values(numpy_array_of(column.ints, "int64"));
  if (!values) return nullptr;
  std::vector<std::uint8_t> mask(column.rows);
  // The pandas mask is the inverse of validity, with 1 meaning missing: valid, null, valid gives
  // 0, 1, 0. A numpy bool takes one byte, so the byte vector can be passed as it is.
  for (std::uint64_t row = 0; row < column.rows; ++row) mask[row] = column.validity.is_valid(row) ? 0 : 1;
  PyRef mask_array(numpy_array_of(mask, "bool"));
  if (!mask_array) return nullptr;
  PyRef arrays(PyObject_GetAttrString(pandas, "arrays"));
  if (!arrays) return nullptr;
  return PyObject_CallMethod(arrays.get(), "IntegerArray", "OO", values.get(), mask_array.get());
}

PyObject* pandas_small_ints(PyObject* pandas, const ColumnData& column) {
  // The list carries None for null rows, which the nullable pandas types store as missing values.
  PyRef list(int_list(column));
  PyRef array_function(PyObject_GetAttrString(pandas, "array"));
  if (!list || !array_function) return nullptr;
  // width is a code and not a byte count: 0 is Int8, 1 is Int16 and any other value is Int32.
  const char* dtype = column.width == 0 ? "Int8" : column.width == 1 ? "Int16" : "Int32";
  return call_with_dtype(array_function.get(), list.get(), dtype);
}

PyObject* pandas_timestamps(PyObject* pandas, const ColumnData& column) {
  std::vector<std::int64_t> values = column.ints;
  for (std::uint64_t row = 0; row < column.rows; ++row) {
    // numpy reads the smallest int64 as NaT, its missing timestamp. The values are copied first
    // because the column is const.
    if (!column.validity.is_valid(row)) values[row] = std::numeric_limits<std::int64_t>::min();
  }
  PyRef array(numpy_array_of(values, "datetime64[us]"));
  if (!array) return nullptr;
  PyRef series(PyObject_CallMethod(pandas, "Series", "O", array.get()));
  if (!series) return nullptr;
  PyRef accessor(PyObject_GetAttrString(series.get(), "dt"));
  if (!accessor) return nullptr;
  // datetime64 carries no time zone. The values already count from the UTC epoch, so tz_localize
  // only labels them and shifts nothing.
  return PyObject_CallMethod(accessor.get(), "tz_localize", "s", "UTC");
}

}  // namespace

PyObject* column_to_python(const ColumnData& column, bool use_float) {
  switch (column.kind) {
    case ColumnKind::Int:
      // A numpy int64 array has no way to mark a null, so a column with a bitmap becomes a list
      // with None.
      if (column.validity.has_bitmap()) return int_list(column);
      return numeric(column.ints, "int64", [&] { return int_list(column); });
    case ColumnKind::SmallInt: return int_list(column);
    case ColumnKind::Float:
      return numeric(column.floats, "float64", [&] {
        return list_of_rows(column, [&](std::uint64_t row) { return PyFloat_FromDouble(column.floats[row]); });
      });
    case ColumnKind::Float32:
      return numeric(column.floats32, "float32", [&] {
        return list_of_rows(column, [&](std::uint64_t row) { return PyFloat_FromDouble(column.floats32[row]); });
      });
    case ColumnKind::Bool:
      return list_of_rows(column, [&](std::uint64_t row) { return PyBool_FromLong(column.bytes[row]); });
    case ColumnKind::Str:
      return list_of_rows(column, [&](std::uint64_t row) {
        const std::string_view text = column.text_at(row);
        // Invalid UTF-8 becomes the replacement character instead of failing the whole column.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      });
    case ColumnKind::Timestamp: return timestamp_list(column);
    case ColumnKind::Uuid: return uuid_list(column);
    case ColumnKind::Decimal: return decimal_list(column);
    case ColumnKind::List: return list_list(column, use_float);
    case ColumnKind::Mixed: return mixed_list(column, use_float);
  }
  // Reached only if kind holds a value outside the cases above.
  return none();
}

PyObject* column_to_pandas(PyObject* pandas, const ColumnData& column, bool use_float) {
  switch (column.kind) {
    case ColumnKind::Int:
      // By default pandas turns integers mixed with None into float64, which is not exact for
      // every integer above 2^53. The nullable Int64 type keeps them exact.
      if (column.validity.has_bitmap()) return pandas_nullable_ints(pandas, column);
      return column_to_python(column, use_float);
    case ColumnKind::SmallInt: return pandas_small_ints(pandas, column);
    case ColumnKind::Timestamp: return pandas_timestamps(pandas, column);
    default: return column_to_python(column, use_float);
  }
}

}  // namespace jolvan::python
