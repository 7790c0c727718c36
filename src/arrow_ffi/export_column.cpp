/*
 * Turns a typed column into an Arrow schema and array that own their data through the C release
 * callbacks. The column is moved into a heap owner, the buffer pointers are taken from there, and
 * the owner is handed to the struct's `private_data`. Most kinds lend their vectors as they are,
 * while booleans and small integers are rebuilt in Arrow's layout. Lists export their child first
 * by recursion. Two counters follow how many arrays were exported and released.
 */
#include "arrow_ffi/export_column.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {
namespace {

// A list counts twice, once for itself and once for its child, on export as well as on release.
// The counters order no other memory access, so relaxed operations are enough.
std::atomic<std::uint64_t> exported_arrays{0};
std::atomic<std::uint64_t> released_arrays{0};

// Stands in for the data of an empty buffer, which consumers may still dereference.
alignas(64) const std::uint8_t kEmptyBuffer[64] = {};

template <typename T>
const void* buffer_of(const std::vector<T>& values) {
  return values.empty() ? static_cast<const void*>(kEmptyBuffer)
                        : static_cast<const void*>(values.data());
}

// What an exported array owns: the column whose vectors are its buffers, the buffers built
// for a different layout, the buffer pointer table and the child array of a list.
struct ArrayOwner {
  ColumnData column;
  std::vector<std::uint8_t> built;  // packed booleans or narrowed integers
  std::vector<const void*> buffers;
  std::unique_ptr<ArrowArray> child;
  ArrowArray* children[1] = {nullptr};
};

struct SchemaOwner {
  std::string name;
  std::string format;
  std::unique_ptr<ArrowSchema> child;
  ArrowSchema* children[1] = {nullptr};
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* owner = static_cast<ArrayOwner*>(array->private_data);
  // The child struct belongs to the owner, so it has to be released before the owner is deleted. A
  // null `release` means that the consumer has moved the child out and releases it itself.
  if (owner->child && owner->child->release != nullptr) owner->child->release(owner->child.get());
  delete owner;
  // A null `release` marks the struct as released, so a second call returns at the top without
  // touching the deleted owner.
  array->release = nullptr;
  released_arrays.fetch_add(1, std::memory_order_relaxed);
}

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* owner = static_cast<SchemaOwner*>(schema->private_data);
  if (owner->child && owner->child->release != nullptr) owner->child->release(owner->child.get());
  delete owner;
  schema->release = nullptr;
}

std::string format_of(const ColumnData& column) {
  switch (column.kind) {
    case ColumnKind::Int: return "l";
    case ColumnKind::Float: return "g";
    case ColumnKind::Bool: return "b";
    // "U" here and "+L" below are the large string and list layouts, so the offsets buffer must
    // hold 64-bit offsets.
    case ColumnKind::Str: return "U";
    case ColumnKind::Timestamp: return "tsu:UTC";
    case ColumnKind::Uuid: return "w:16";
    // Width 0 is one byte, 1 is two bytes and any other is four; `add_value_buffers` must choose
    // the same sizes, or the consumer would misread the buffer.
    case ColumnKind::SmallInt: return column.width == 0 ? "c" : column.width == 1 ? "s" : "i";
    case ColumnKind::Float32: return "f";
    case ColumnKind::Decimal: return fmt::format("d:{},{}", column.precision, column.scale);
    case ColumnKind::List: return "+L";
    case ColumnKind::Mixed: return "n";
  }
  return "n";
}

// Why a Mixed column that holds values has no Arrow type.
std::string mixed_refusal(std::string_view name, const ColumnData& column) {
  // Both flags start true and nulls are skipped, so the caller must ensure that there is at least
  // one value; without any, the text would speak of objects. Objects with nulls between them still
  // count as all objects, while an object next to an array clears both flags.
  bool all_objects = true;
  bool all_arrays = true;
  for (const std::optional<Value>& value : column.values) {
    if (!value) continue;
    all_objects = all_objects && value->type() == JsonType::Object;
    all_arrays = all_arrays && value->type() == JsonType::Array;
  }
  if (all_objects) {
    return fmt::format(
        "column {} holds JSON objects; struct columns are deliberately not supported \u2014 "
        "extract the fields you need as their own columns (e.g. \"{}.field\"), or take the rows "
        "via to_dict()",
        quoted(name), name);
  }
  if (all_arrays) {
    return fmt::format(
        "column {} holds arrays with no single element type (nested or mixed-element lists); "
        "only one level of like-typed list is supported \u2014 flatten with a deeper path (e.g. "
        "\"{}[*]\"), or take the rows via to_dict()",
        quoted(name), name);
  }
  return fmt::format(
      "column {} holds mixed types and has no single Arrow type; convert with "
      "to_dict()/to_polars(), or declare a dtype to narrow the data",
      quoted(name));
}

std::vector<std::uint8_t> packed_booleans(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> bits((bytes.size() + 7) / 8, 0);
  for (std::size_t row = 0; row < bytes.size(); ++row) {
    // The lowest bit comes first: row 10 sets bit 2 of byte 1, and the bytes 1, 0, 1 pack into the
    // single byte 5.
    if (bytes[row] != 0) bits[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
  }
  return bits;
}

template <typename Narrow>
std::vector<std::uint8_t> narrowed(const std::vector<std::int64_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(Narrow));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The cast checks no range, so the values must already fit: 300 as an 8-bit integer would come
    // out as 44.
    const auto value = static_cast<Narrow>(values[i]);
    std::memcpy(bytes.data() + i * sizeof(Narrow), &value, sizeof(Narrow));
  }
  return bytes;
}

// The buffers after the validity buffer, in the kind's order.
void add_value_buffers(ArrayOwner& owner) {
  ColumnData& column = owner.column;
  std::vector<const void*>& buffers = owner.buffers;
  switch (column.kind) {
    case ColumnKind::Int:
    case ColumnKind::Timestamp: buffers.push_back(buffer_of(column.ints)); break;
    case ColumnKind::Float: buffers.push_back(buffer_of(column.floats)); break;
    case ColumnKind::Float32: buffers.push_back(buffer_of(column.floats32)); break;
    case ColumnKind::Uuid: buffers.push_back(buffer_of(column.bytes)); break;
    case ColumnKind::Decimal: buffers.push_back(buffer_of(column.decimals)); break;
    case ColumnKind::Bool:
      owner.built = packed_booleans(column.bytes);
      // The source vector is freed once its packed copy exists, so the exported array does not
      // hold the data twice.
      std::vector<std::uint8_t>().swap(column.bytes);
      buffers.push_back(buffer_of(owner.built));
      break;
    case ColumnKind::SmallInt:
      owner.built = column.width == 0   ? narrowed<std::int8_t>(column.ints)
                    : column.width == 1 ? narrowed<std::int16_t>(column.ints)
                                        : narrowed<std::int32_t>(column.ints);
      std::vector<std::int64_t>().swap(column.ints);
      buffers.push_back(buffer_of(owner.built));
      break;
    case ColumnKind::Str:
      buffers.push_back(buffer_of(column.offsets));
      buffers.push_back(buffer_of(column.text));
      break;
    case ColumnKind::List: buffers.push_back(buffer_of(column.offsets)); break;
    case ColumnKind::Mixed: break;
  }
}

std::expected<void, std::string> export_into(std::string_view name, ColumnData&& column,
                                             ArrowSchema& schema, ArrowArray& array) {
  // Comes before anything is moved or written, so a refused column leaves `schema` and `array` as
  // they were.
  if (auto refusal = export_refusal(name, column)) return std::unexpected(std::move(*refusal));
  auto schema_owner = std::make_unique<SchemaOwner>();
  auto array_owner = std::make_unique<ArrayOwner>();
  if (column.kind == ColumnKind::List) {
    auto child_schema = std::make_unique<ArrowSchema>();
    auto child_array = std::make_unique<ArrowArray>();
    // The child is taken out and exported on its own, so the list's owner keeps only the offsets
    // and the child array keeps the elements. A child that is refused makes the whole list fail
    // with the child's message.
    ColumnData child = std::move(*column.child);
    column.child.reset();
    if (auto exported = export_into("item", std::move(child), *child_schema, *child_array);
        !exported) {
      return exported;
    }
    schema_owner->child = std::move(child_schema);
    schema_owner->children[0] = schema_owner->child.get();
    array_owner->child = std::move(child_array);
    array_owner->children[0] = array_owner->child.get();
  }

  // The name is passed as a C string, which would end at the first NUL; a name containing one is
  // exported as empty rather than cut short.
  schema_owner->name = name.find('\0') == std::string_view::npos ? std::string(name) : "";
  schema_owner->format = format_of(column);
  // Both flags and the format are read before the column is moved into its owner below.
  const bool is_list = column.kind == ColumnKind::List;
  const bool is_null_type = column.kind == ColumnKind::Mixed;

  ArrayOwner& owner = *array_owner;
  owner.column = std::move(column);
  const ColumnData& data = owner.column;
  if (!is_null_type) {
    // A null pointer in the validity slot tells the consumer that no row is null; the slot itself
    // has to be there, as the value buffers follow it. The null type has no buffers at all.
    owner.buffers.push_back(data.validity.has_bitmap() ? data.validity.bits.data() : nullptr);
    add_value_buffers(owner);
  }

  // Nothing from here on allocates, so the two structs are filled and take over their owners
  // without a failure in between.
  schema = ArrowSchema{};
  schema.format = schema_owner->format.c_str();
  schema.name = schema_owner->name.c_str();
  // Set even when this column has no nulls, so the flag does not differ between batches.
  schema.flags = ARROW_FLAG_NULLABLE;
  schema.n_children = is_list ? 1 : 0;
  schema.children = is_list ? schema_owner->children : nullptr;
  schema.release = release_schema;
  schema.private_data = schema_owner.release();

  array = ArrowArray{};
  array.length = static_cast<std::int64_t>(data.rows);
  // A column of the null type has no bitmap to count from: all its rows are null.
  array.null_count = is_null_type ? static_cast<std::int64_t>(data.rows)
                                  : static_cast<std::int64_t>(data.validity.null_count);
  array.n_buffers = static_cast<std::int64_t>(owner.buffers.size());
  array.buffers = owner.buffers.empty() ? nullptr : owner.buffers.data();
  array.n_children = is_list ? 1 : 0;
  array.children = is_list ? owner.children : nullptr;
  array.release = release_array;
  array.private_data = array_owner.release();
  exported_arrays.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace

std::optional<std::string> export_refusal(std::string_view name, const ColumnData& column) {
  if (column.kind == ColumnKind::Mixed && has_values(column)) return mixed_refusal(name, column);
  return std::nullopt;
}

std::expected<ExportedColumn, std::string> export_column(std::string_view name,
                                                         ColumnData&& column) {
  ExportedColumn exported{};
  ColumnData taken = std::move(column);
  // The caller's column becomes a valid one with no rows, whether the export succeeds or not; its
  // data is gone after a refusal too.
  column = absent_column(0);
  if (auto built = export_into(name, std::move(taken), exported.schema, exported.array); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return exported;
}

// Schema and array are checked one by one, because a consumer may have taken over just one of them
// and cleared its `release`.
void release_exported(ExportedColumn& exported) {
  if (exported.schema.release != nullptr) exported.schema.release(&exported.schema);
  if (exported.array.release != nullptr) exported.array.release(&exported.array);
}

// The two loads are separate, so while other threads export or release, the pair need not match
// one moment.
ExportCounters export_counters() {
  return {exported_arrays.load(std::memory_order_relaxed),
          released_arrays.load(std::memory_order_relaxed)};
}

}  // namespace jolvan
