/*
 * Gathers separately exported columns under one Arrow struct schema and one struct array, each
 * with a heap-allocated owner that its private_data points to. The owners hold the strings, child
 * structs and pointer tables that the C structs refer to, so these stay valid until release is
 * called. Schema and array share no owner and can be released in either order. The schema-only
 * path runs the same export on zero-row columns and drops the array.
 */
#include "arrow_ffi/record_batch.h"

#include <memory>
#include <optional>
#include <utility>

#include "arrow_ffi/export_column.h"
#include "table/column_head.h"

namespace jolvan {
namespace {

// Children are held twice: `owned` keeps each struct at a fixed heap address, while `children` is
// the plain pointer table that the C interface expects.
struct StructSchemaOwner {
  std::string format;
  std::optional<std::string> name;
  std::vector<std::unique_ptr<ArrowSchema>> owned;
  std::vector<ArrowSchema*> children;
};

struct StructArrayOwner {
  std::vector<std::unique_ptr<ArrowArray>> owned;
  std::vector<ArrowArray*> children;
  const void* buffers[1] = {nullptr};  // a struct's validity: none, every row is present
};

// Serves both the struct schema and every node made by copy_schema, so releasing a copied root
// recurses through its whole tree.
void release_owned_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* owner = static_cast<StructSchemaOwner*>(schema->private_data);
  // A consumer may have moved children out, clearing their release.
  for (ArrowSchema* child : owner->children) {
    if (child->release != nullptr) child->release(child);
  }
  // Frees the memory of the child structs too, including those moved out, so the children's
  // releases have to run first.
  delete owner;
  // Marks the struct as released; a second call then returns at the guard above.
  schema->release = nullptr;
}

void release_struct_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* owner = static_cast<StructArrayOwner*>(array->private_data);
  for (ArrowArray* child : owner->children) {
    if (child->release != nullptr) child->release(child);
  }
  delete owner;
  array->release = nullptr;
}

// A schema whose private data is a StructSchemaOwner already holding its children.
ArrowSchema schema_of(std::unique_ptr<StructSchemaOwner> owner, std::int64_t flags) {
  // The pointer table is filled before its data() is taken below, because growth could move it.
  for (auto& child : owner->owned) owner->children.push_back(child.get());
  ArrowSchema schema{};
  schema.format = owner->format.c_str();
  schema.name = owner->name ? owner->name->c_str() : nullptr;
  schema.flags = flags;
  schema.n_children = static_cast<std::int64_t>(owner->children.size());
  schema.children = owner->children.empty() ? nullptr : owner->children.data();
  schema.release = release_owned_schema;
  // Ownership passes to the C struct last, since the lines above still read through `owner`.
  schema.private_data = owner.release();
  return schema;
}

}  // namespace

// Needs at least as many names as columns; `rows` is taken as given and not compared with the
// column lengths.
std::expected<ExportedBatch, std::string> export_record_batch(
    const std::vector<std::string>& names, std::vector<ColumnData>&& columns, std::uint64_t rows) {
  auto schema_owner = std::make_unique<StructSchemaOwner>();
  schema_owner->format = "+s";
  schema_owner->name = "";
  auto array_owner = std::make_unique<StructArrayOwner>();
  std::optional<std::string> refusal;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnData column = std::move(columns[i]);
    columns[i] = absent_column(0);
    // With three columns and the second refused, the third is still moved out of the vector and
    // destroyed here unexported.
    if (refusal) continue;  // consumed all the same
    auto exported = export_column(names[i], std::move(column));
    if (!exported) {
      refusal = std::move(exported.error());
      continue;
    }
    schema_owner->owned.push_back(std::make_unique<ArrowSchema>(exported->schema));
    array_owner->owned.push_back(std::make_unique<ArrowArray>(exported->array));
  }
  if (refusal) {
    // Destroying the owners would free only the child structs, not what they refer to, so each
    // child already exported is released by hand.
    for (auto& schema : schema_owner->owned) schema->release(schema.get());
    for (auto& array : array_owner->owned) array->release(array.get());
    return std::unexpected(std::move(*refusal));
  }

  ExportedBatch batch{};
  batch.schema = schema_of(std::move(schema_owner), 0);
  for (auto& child : array_owner->owned) array_owner->children.push_back(child.get());
  batch.array.length = static_cast<std::int64_t>(rows);
  batch.array.null_count = 0;
  batch.array.offset = 0;
  batch.array.n_buffers = 1;
  batch.array.buffers = array_owner->buffers;
  batch.array.n_children = static_cast<std::int64_t>(array_owner->children.size());
  batch.array.children = array_owner->children.empty() ? nullptr : array_owner->children.data();
  batch.array.release = release_struct_array;
  batch.array.private_data = array_owner.release();
  return batch;
}

std::expected<ArrowSchema, std::string> record_batch_schema(
    const std::vector<std::string>& names, const std::vector<ColumnData>& columns) {
  std::vector<ColumnData> empty;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Asked of the full column, because a Mixed column cut to zero rows has no values and would
    // export as the null type instead of being refused.
    if (auto refusal = export_refusal(names[i], columns[i])) return std::unexpected(*refusal);
    // No row: the same types, and nothing to copy.
    empty.push_back(column_head(columns[i], 0));
  }
  auto batch = export_record_batch(names, std::move(empty), 0);
  if (!batch) return std::unexpected(std::move(batch.error()));
  batch->array.release(&batch->array);
  return batch->schema;
}

void release_batch(ExportedBatch& batch) {
  if (batch.schema.release != nullptr) batch.schema.release(&batch.schema);
  if (batch.array.release != nullptr) batch.array.release(&batch.array);
}

ArrowSchema copy_schema(const ArrowSchema& schema) {
  auto owner = std::make_unique<StructSchemaOwner>();
  owner->format = schema.format;
  // A null name stays null in the copy, distinct from an empty one.
  if (schema.name != nullptr) owner->name = std::string(schema.name);
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    owner->owned.push_back(std::make_unique<ArrowSchema>(copy_schema(*schema.children[i])));
  }
  return schema_of(std::move(owner), schema.flags);
}

}  // namespace jolvan
