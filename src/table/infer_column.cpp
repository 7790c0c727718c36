// Inference of a column's type from its cells, keeping numbers exact.
#include <cstdint>
#include <utility>

#include "table/column_builder.h"
#include "table/column_typing.h"

namespace jolvan {
namespace {

// The kind a column (or the elements of a list column) takes, as its cells are merged.
using Inferred = InferenceEvidence::Kind;

// A double holds every integer up to 2^53 in magnitude, but not 2^53 + 1.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t{1} << 53;

std::uint64_t magnitude(std::int64_t value) {
  // Negates in unsigned arithmetic, since -2^63 has no positive signed counterpart: -5 gives 5,
  // and the smallest int64 gives 2^63.
  return value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
}

// What one value asks for; notes integers that a double cannot hold exactly.
Inferred candidate_of(const Value& value, bool& inexact_integer_seen) {
  switch (value.type()) {
    case JsonType::Null: return Inferred::None;
    case JsonType::Boolean: return Inferred::Bool;
    case JsonType::String: return Inferred::Str;
    case JsonType::Array: return Inferred::List;
    case JsonType::Object: return Inferred::Mixed;
    case JsonType::Number: {
      const Number& number = value.as_number();
      switch (number.kind) {
        case Number::Kind::Integer:
          // Noted even while the column is all integers, because a decimal in a later cell may
          // still turn it into Float.
          if (magnitude(number.integer) > kExactDoubleLimit) inexact_integer_seen = true;
          return Inferred::Int;
        case Number::Kind::DecimalText: return Inferred::Float;
        case Number::Kind::BigInteger: return Inferred::Mixed;
      }
    }
  }
  return Inferred::Mixed;
}

// None is neutral only as `kind`: merging Int with a candidate of None would give Mixed, so
// callers keep null values and empty evidence out of the second argument. Int and Float widen to
// Float in either order, other differing kinds give Mixed, and Mixed stays Mixed.
Inferred merge(Inferred kind, Inferred candidate) {
  if (kind == Inferred::None || kind == candidate) return candidate;
  if ((kind == Inferred::Int && candidate == Inferred::Float) ||
      (kind == Inferred::Float && candidate == Inferred::Int)) {
    return Inferred::Float;
  }
  return Inferred::Mixed;
}

ColumnData mixed_column(RowCellList cells) {
  ColumnBuilder builder(ColumnKind::Mixed, cells.size());
  for (std::optional<Value>& cell : cells) {
    if (cell) {
      builder.add_value(std::move(*cell));
    } else {
      builder.add_null();
    }
  }
  return std::move(builder).finish();
}

// Every row's cell is an array or missing; the element kind is `element_kind`.
ColumnData list_column(RowCellList cells) {
  ColumnBuilder builder(ColumnKind::List, cells.size());
  // The elements of all rows lie end to end here, while the builder records each row's length: [1,
  // 2], a missing cell and [3] give lengths 2 and 1 around a null, and a child column of 1, 2, 3.
  RowCellList elements;
  for (std::optional<Value>& cell : cells) {
    if (!cell) {
      builder.add_null();
      continue;
    }
    Value::Array& array = cell->as_array();
    builder.add_list(static_cast<std::int64_t>(array.size()));
    for (Value& element : array) {
      if (element.is_null()) {
        elements.emplace_back();
      } else {
        elements.emplace_back(std::move(element));
      }
    }
    // Swapping with an empty array releases the storage at once, so the emptied arrays do not pile
    // up beside `elements`.
    Value::Array().swap(array);
  }
  ColumnData column = std::move(builder).finish();
  column.child = std::make_unique<ColumnData>(infer_column(std::move(elements)));
  return column;
}

// The element kind of a column of arrays, or Mixed when it has no single one a list can hold.
Inferred element_kind(const RowCellList& cells) {
  Inferred kind = Inferred::None;
  bool inexact_integer_seen = false;
  for (const std::optional<Value>& cell : cells) {
    if (!cell) continue;
    for (const Value& element : cell->as_array()) {
      if (element.is_null()) continue;
      kind = merge(kind, candidate_of(element, inexact_integer_seen));
    }
  }
  // A list column holds one plain element kind, so nested arrays make the whole column Mixed.
  // Arrays that are all empty or hold only nulls leave None, which still counts as a list.
  if (kind == Inferred::List || kind == Inferred::Mixed) return Inferred::Mixed;
  if (kind == Inferred::Float && inexact_integer_seen) return Inferred::Mixed;
  return kind;
}

}  // namespace

InferenceEvidence gather_evidence(RowCellList& cells) {
  InferenceEvidence evidence;
  for (std::optional<Value>& cell : cells) {
    // An explicit null becomes a missing cell. This goes on after the kind has settled on Mixed,
    // because the builders that follow treat an empty cell as the null.
    if (cell && cell->is_null()) cell.reset();
    if (cell && evidence.kind != Inferred::Mixed) {
      evidence.kind = merge(evidence.kind, candidate_of(*cell, evidence.inexact_integer_seen));
    }
  }
  return evidence;
}

// Gives the evidence that the cells of both pieces would give together. Empty later evidence
// returns early because merge would turn it into Mixed; empty earlier evidence needs no such case.
InferenceEvidence join_evidence(InferenceEvidence earlier, InferenceEvidence later) {
  // Merging kinds is associative (cells without a value ask for nothing), and once the kind is
  // Mixed the flag no longer matters.
  if (later.kind == Inferred::None) return earlier;
  return {merge(earlier.kind, later.kind),
          earlier.inexact_integer_seen || later.inexact_integer_seen};
}

std::optional<InferenceEvidence::Kind> plain_inferred_kind(InferenceEvidence evidence) {
  switch (evidence.kind) {
    case Inferred::Int:
    case Inferred::Bool:
    case Inferred::Str: return evidence.kind;
    case Inferred::Float:
      if (evidence.inexact_integer_seen) return std::nullopt;
      return evidence.kind;
    default: return std::nullopt;
  }
}

ColumnData infer_column(RowCellList cells) {
  const InferenceEvidence evidence = gather_evidence(cells);
  Inferred kind = evidence.kind;
  // As a Float column, 9007199254740993 beside 0.5 would come out as 9007199254740992, so such
  // cells stay as values in a Mixed column.
  if (kind == Inferred::Float && evidence.inexact_integer_seen) kind = Inferred::Mixed;
  // The elements are inspected only for List, where every present cell is known to be an array, as
  // element_kind requires.
  if (kind == Inferred::List && element_kind(cells) == Inferred::Mixed) kind = Inferred::Mixed;

  switch (kind) {
    case Inferred::None: return absent_column(cells.size());
    case Inferred::Mixed: return mixed_column(std::move(cells));
    case Inferred::List: return list_column(std::move(cells));
    default: break;
  }
  const ColumnKind column_kind = kind == Inferred::Int     ? ColumnKind::Int
                                 : kind == Inferred::Float ? ColumnKind::Float
                                 : kind == Inferred::Bool  ? ColumnKind::Bool
                                                           : ColumnKind::Str;
  ColumnBuilder builder(column_kind, cells.size());
  for (std::optional<Value>& cell : cells) {
    if (!cell) {
      builder.add_null();
      continue;
    }
    switch (column_kind) {
      case ColumnKind::Int: builder.add_int(cell->as_number().integer); break;
      // A Float column can hold integers and decimals side by side; the check above has left only
      // integers within 2^53.
      case ColumnKind::Float: builder.add_float(to_double(cell->as_number())); break;
      case ColumnKind::Bool: builder.add_bool(cell->as_boolean()); break;
      default: builder.add_text(cell->as_string()); break;
    }
    // Frees each value once the builder has taken it, rather than keeping all cells until the
    // column is finished.
    cell.reset();
  }
  return std::move(builder).finish();
}

}  // namespace jolvan
