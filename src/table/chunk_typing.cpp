#include "table/chunk_typing.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "table/compact_column.h"
#include "threads/parallel_tasks.h"

namespace jolvan {
namespace {

// What the first pass learns of one chunk of a compact column.
struct ChunkCount {
  std::uint64_t nulls = 0;       // rows without a cell
  std::uint64_t text_bytes = 0;  // Strings: the bytes of the cells the rows keep
  bool several = false;          // some row holds more than one cell
};

// How one column is typed: straight from compact chunks; from each chunk's resolved cells,
// once their joined evidence gives a plain kind (undeclared columns); or joined into one store
// and typed serially.
enum class TypingPath : std::uint8_t { Compact, Evidence, Joined };

struct ColumnPlan {
  TypingPath path = TypingPath::Joined;
  CellList::Form form = CellList::Form::Empty;  // Compact
  std::vector<ChunkCount> counts;               // Compact and Evidence: per chunk
  // Evidence: per chunk, its rows' cells after the multi-match policy (or its failure) and what
  // inference learns from them.
  std::vector<std::expected<RowCellList, RunError>> cells;
  std::vector<InferenceEvidence> evidence;
  ColumnKind kind = ColumnKind::Mixed;  // Compact and Evidence: the column's kind
  // Typed by one task over all its rows: Joined, or Evidence that leaves the kind to the cells.
  bool whole = false;
  std::optional<std::expected<ColumnData, RunError>> typed;  // once typed whole, or failed
};

// The form all chunks keep the column's cells in when it is one compact form (chunks without
// a cell aside), as joining them would leave it; Values otherwise, Empty without any cell.
CellList::Form joined_form(std::span<const RowStore> chunks, std::size_t column) {
  CellList::Form form = CellList::Form::Empty;
  for (const RowStore& chunk : chunks) {
    const CellList::Form own = chunk.columns[column].cells.form();
    if (own == CellList::Form::Empty) continue;
    if (own == CellList::Form::Values || (form != CellList::Form::Empty && own != form)) {
      return CellList::Form::Values;
    }
    form = own;
  }
  return form;
}

// The cell a row of cells [begin, end) keeps under a policy that picks one.
std::uint32_t kept_cell(std::uint32_t begin, std::uint32_t end, OnMulti on_multi) {
  return on_multi == OnMulti::Last ? end - 1 : begin;
}

ChunkCount count_chunk(const RowStoreColumn& stored, std::uint64_t rows, OnMulti on_multi) {
  ChunkCount count;
  const bool strings = stored.cells.form() == CellList::Form::Strings;
  const std::uint32_t* offsets = stored.offsets.data();
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    if (begin == end) {
      ++count.nulls;
      continue;
    }
    count.several |= end - begin > 1;
    if (strings) count.text_bytes += stored.cells.string_at(kept_cell(begin, end, on_multi)).size();
  }
  return count;
}

// Sets the validity bits of one chunk's rows, a byte at a time. The first and last byte may
// hold rows of the neighbouring chunks, written by other threads: those are or-ed in
// atomically, every other byte is this chunk's alone.
class ChunkValidity {
 public:
  ChunkValidity(Validity& validity, std::uint64_t first_row, std::uint64_t rows)
      : bits_(validity.null_count == 0 ? nullptr : validity.bits.data()),
        first_(first_row), end_(first_row + rows), row_(first_row) {}

  void append(bool valid) {
    if (bits_ == nullptr) return;
    if (valid) pending_ |= static_cast<std::uint8_t>(1u << (row_ & 7));
    ++row_;
    if ((row_ & 7) == 0) flush(row_ - 1);
  }

  void finish() {
    if (bits_ != nullptr && (row_ & 7) != 0) flush(row_);
  }

 private:
  void flush(std::uint64_t row) {
    const std::uint64_t byte = row >> 3;
    const bool shared = byte * 8 < first_ || byte * 8 + 8 > end_;
    if (!shared) {
      bits_[byte] = pending_;
    } else if (pending_ != 0) {
      std::atomic_ref<std::uint8_t>(bits_[byte]).fetch_or(pending_, std::memory_order_relaxed);
    }
    pending_ = 0;
  }

  std::uint8_t* bits_;
  std::uint64_t first_;
  std::uint64_t end_;
  std::uint64_t row_;
  std::uint8_t pending_ = 0;
};

void fill_integers(ColumnData& column, const RowStoreColumn& stored, std::uint64_t first_row,
                   std::uint64_t rows, OnMulti on_multi) {
  std::int64_t* out = column.ints.data() + first_row;
  const std::uint32_t* offsets = stored.offsets.data();
  ChunkValidity validity(column.validity, first_row, rows);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    validity.append(begin != end);
    // Null rows keep the zero the buffer was made with.
    if (begin != end) out[row] = stored.cells.integer_at(kept_cell(begin, end, on_multi));
  }
  validity.finish();
}

void fill_strings(ColumnData& column, const RowStoreColumn& stored, std::uint64_t first_row,
                  std::uint64_t rows, std::uint64_t text_start, bool several, OnMulti on_multi) {
  std::int64_t* ends = column.offsets.data() + first_row + 1;
  char* text = column.text.data();
  const std::uint32_t* offsets = stored.offsets.data();
  const CellList& cells = stored.cells;
  if (!several) {
    // Every cell is kept, in order: the chunk's text is the slice as it stands.
    const std::string_view all = cells.text();
    if (!all.empty()) std::memcpy(text + text_start, all.data(), all.size());
  }
  ChunkValidity validity(column.validity, first_row, rows);
  std::uint64_t at = text_start;
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    validity.append(begin != end);
    if (begin != end) {
      if (several) {
        const std::string_view kept = cells.string_at(kept_cell(begin, end, on_multi));
        if (!kept.empty()) std::memcpy(text + at, kept.data(), kept.size());
        at += kept.size();
      } else {
        at = text_start + cells.string_end(begin);
      }
    }
    ends[row] = static_cast<std::int64_t>(at);
  }
  validity.finish();
}

// One chunk of a column typed by evidence: its cells after the policy, what they tell
// inference, and their counts.
void resolve_chunk(ColumnPlan& plan, std::size_t chunk, RowStoreColumn& stored,
                   std::uint64_t rows, const std::string& name, OnMulti on_multi) {
  std::vector<Value> values = stored.cells.take_values();
  auto cells = resolve_on_multi(name, values, stored.offsets, rows, on_multi);
  stored = RowStoreColumn();
  std::vector<Value>().swap(values);
  if (cells) {
    plan.evidence[chunk] = gather_evidence(*cells);
    ChunkCount& count = plan.counts[chunk];
    for (const std::optional<Value>& cell : *cells) {
      if (!cell) {
        ++count.nulls;
      } else if (cell->type() == JsonType::String) {
        count.text_bytes += cell->as_string().size();
      }
    }
  }
  plan.cells[chunk] = std::move(cells);
}

// Writes one chunk's resolved cells, all of the column's kind or missing, into its slice.
void fill_from_cells(ColumnData& column, RowCellList& cells, std::uint64_t first_row,
                     std::uint64_t text_start) {
  ChunkValidity validity(column.validity, first_row, cells.size());
  std::uint64_t at = text_start;
  for (std::uint64_t row = 0; row < cells.size(); ++row) {
    const std::optional<Value>& cell = cells[row];
    validity.append(cell.has_value());
    const std::uint64_t slot = first_row + row;
    switch (column.kind) {
      case ColumnKind::Int:
        if (cell) column.ints[slot] = cell->as_number().integer;
        break;
      case ColumnKind::Float:
        column.floats[slot] = cell ? to_double(cell->as_number())
                                   : std::numeric_limits<double>::quiet_NaN();
        break;
      case ColumnKind::Bool:
        if (cell) column.bytes[slot] = cell->as_boolean() ? 1 : 0;
        break;
      default: {
        if (cell) {
          const std::string& text = cell->as_string();
          if (!text.empty()) std::memcpy(column.text.data() + at, text.data(), text.size());
          at += text.size();
        }
        column.offsets[slot + 1] = static_cast<std::int64_t>(at);
        break;
      }
    }
  }
  validity.finish();
  RowCellList().swap(cells);
}

ColumnKind inferred_column_kind(InferenceEvidence::Kind kind) {
  switch (kind) {
    case InferenceEvidence::Kind::Int: return ColumnKind::Int;
    case InferenceEvidence::Kind::Float: return ColumnKind::Float;
    case InferenceEvidence::Kind::Bool: return ColumnKind::Bool;
    default: return ColumnKind::Str;
  }
}

// The column's kind and validity count, before its buffers are sized.
ColumnData column_shell(const ColumnPlan& plan, std::uint64_t rows) {
  ColumnData column;
  column.kind = plan.kind;
  column.rows = rows;
  for (const ChunkCount& count : plan.counts) column.validity.null_count += count.nulls;
  return column;
}

// The buffers of a compact column, each sized for every row and zeroed (by a thread of its
// own: touching fresh memory for the first time is what sizing costs).
enum class Buffer : std::uint8_t { Values, Text, Validity };

void size_buffer(ColumnData& column, const ColumnPlan& plan, Buffer buffer) {
  switch (buffer) {
    case Buffer::Values:
      switch (column.kind) {
        case ColumnKind::Int: column.ints.resize(column.rows); break;
        case ColumnKind::Float: column.floats.resize(column.rows); break;
        case ColumnKind::Bool: column.bytes.resize(column.rows); break;
        default: column.offsets.resize(column.rows + 1); break;
      }
      return;
    case Buffer::Text: {
      std::uint64_t text_bytes = 0;
      for (const ChunkCount& count : plan.counts) text_bytes += count.text_bytes;
      column.text.resize(text_bytes);
      return;
    }
    case Buffer::Validity:
      if (column.validity.null_count != 0) column.validity.bits.assign((column.rows + 7) >> 3, 0);
      return;
  }
}

struct SizingTask {
  std::size_t column;
  Buffer buffer;
};

// One unit of work of a pass: one chunk of a column, or (chunk 0) a column typed whole.
struct FillTask {
  std::size_t column;
  std::size_t chunk;
};

}  // namespace

bool chunks_overflow(std::span<const RowStore> chunks) {
  if (chunks.empty()) return false;
  for (std::size_t column = 0; column < chunks.front().columns.size(); ++column) {
    std::uint64_t cells = 0;
    for (const RowStore& chunk : chunks) {
      if (chunk.too_many_cells) return true;
      cells += chunk.columns[column].cells.size();
    }
    if (cells > UINT32_MAX) return true;
  }
  return false;
}

std::expected<ExtractedTable, RunError> type_chunked_rows(std::span<RowStore> chunks,
                                                          std::span<const std::string> names,
                                                          std::span<const DtypeWord> dtypes,
                                                          OnMulti on_multi, std::size_t threads) {
  const std::size_t column_count = names.size();
  std::vector<std::uint64_t> first_rows;
  std::uint64_t rows = 0;
  for (const RowStore& chunk : chunks) {
    first_rows.push_back(rows);
    rows += chunk.rows;
  }

  // First pass: which columns are compact, the size of each chunk's slice, and the cells and
  // evidence of the undeclared columns that are not.
  const bool picks = on_multi == OnMulti::First || on_multi == OnMulti::Last;
  std::vector<ColumnPlan> plans(column_count);
  std::vector<FillTask> first_pass;
  for (std::size_t column = 0; column < column_count; ++column) {
    ColumnPlan& plan = plans[column];
    plan.form = joined_form(chunks, column);
    if ((plan.form == CellList::Form::Integers || plan.form == CellList::Form::Strings) &&
        compact_form_fits(plan.form, dtypes[column])) {
      plan.path = TypingPath::Compact;
      plan.kind = plan.form == CellList::Form::Integers ? ColumnKind::Int : ColumnKind::Str;
    } else if (!dtypes[column].declared()) {
      plan.path = TypingPath::Evidence;
      plan.cells.resize(chunks.size(), std::unexpected(RunError{}));
      plan.evidence.resize(chunks.size());
    } else {
      continue;
    }
    plan.counts.resize(chunks.size());
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) first_pass.push_back({column, chunk});
  }
  run_parallel_tasks(first_pass.size(), threads, [&](std::size_t i) {
    const FillTask& task = first_pass[i];
    ColumnPlan& plan = plans[task.column];
    RowStore& chunk = chunks[task.chunk];
    if (plan.path == TypingPath::Compact) {
      plan.counts[task.chunk] = count_chunk(chunk.columns[task.column], chunk.rows, on_multi);
    } else {
      resolve_chunk(plan, task.chunk, chunk.columns[task.column], chunk.rows, names[task.column],
                    on_multi);
    }
  });

  // Each column's path settled. A compact column with a row of several cells that the policy
  // does not reduce to one, or without any cell, goes the serial way. An evidence column fails
  // with its first chunk's failure, and one whose kind the evidence does not settle is inferred
  // from all its cells at once.
  std::vector<ColumnData> typed(column_count);
  std::vector<std::vector<std::uint64_t>> text_starts(column_count);
  std::vector<FillTask> filling;
  std::vector<SizingTask> sizing;
  for (std::size_t column = 0; column < column_count; ++column) {
    ColumnPlan& plan = plans[column];
    if (plan.path == TypingPath::Compact) {
      std::uint64_t nulls = 0;
      for (const ChunkCount& count : plan.counts) {
        nulls += count.nulls;
        if (count.several && !picks) plan.path = TypingPath::Joined;
      }
      if (nulls == rows) plan.path = TypingPath::Joined;
    } else if (plan.path == TypingPath::Evidence) {
      InferenceEvidence evidence;
      for (std::size_t chunk = 0; chunk < chunks.size() && !plan.typed; ++chunk) {
        if (!plan.cells[chunk]) {
          plan.typed = std::unexpected(std::move(plan.cells[chunk].error()));
        } else {
          evidence = join_evidence(evidence, plan.evidence[chunk]);
        }
      }
      if (plan.typed) continue;
      const auto kind = plain_inferred_kind(evidence);
      if (kind) {
        plan.kind = inferred_column_kind(*kind);
      } else {
        plan.whole = true;
      }
    }
    if (plan.path == TypingPath::Joined) plan.whole = true;
    if (plan.whole) {
      filling.push_back({column, 0});
      continue;
    }
    typed[column] = column_shell(plan, rows);
    sizing.push_back({column, Buffer::Values});
    sizing.push_back({column, Buffer::Validity});
    if (plan.kind == ColumnKind::Str) sizing.push_back({column, Buffer::Text});
    std::uint64_t text_start = 0;
    for (const ChunkCount& count : plan.counts) {
      text_starts[column].push_back(text_start);
      text_start += count.text_bytes;
    }
  }
  // The columns typed whole come first (each is one long task), then every chunk of the others.
  for (std::size_t column = 0; column < column_count; ++column) {
    if (plans[column].whole || plans[column].typed) continue;
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) filling.push_back({column, chunk});
  }
  run_parallel_tasks(sizing.size(), threads, [&](std::size_t i) {
    const SizingTask& task = sizing[i];
    size_buffer(typed[task.column], plans[task.column], task.buffer);
  });

  // Second pass.
  run_parallel_tasks(filling.size(), threads, [&](std::size_t i) {
    const FillTask& task = filling[i];
    ColumnPlan& plan = plans[task.column];
    if (plan.whole && plan.path == TypingPath::Joined) {
      RowStoreColumn joined;
      for (RowStore& chunk : chunks) joined.append_rows(chunk.columns[task.column]);
      plan.typed = type_stored_column(joined, rows, dtypes[task.column], names[task.column],
                                      on_multi);
      return;
    }
    if (plan.whole) {
      // The evidence leaves the kind to the cells: inference over all of them, as the serial
      // typing does.
      RowCellList all;
      all.reserve(rows);
      for (auto& cells : plan.cells) {
        std::move(cells->begin(), cells->end(), std::back_inserter(all));
        RowCellList().swap(*cells);
      }
      plan.typed = infer_column(std::move(all));
      return;
    }
    const std::uint64_t first_row = first_rows[task.chunk];
    if (plan.path == TypingPath::Evidence) {
      fill_from_cells(typed[task.column], *plan.cells[task.chunk], first_row,
                      text_starts[task.column][task.chunk]);
      return;
    }
    RowStore& chunk = chunks[task.chunk];
    RowStoreColumn& stored = chunk.columns[task.column];
    if (plan.form == CellList::Form::Integers) {
      fill_integers(typed[task.column], stored, first_row, chunk.rows, on_multi);
    } else {
      fill_strings(typed[task.column], stored, first_row, chunk.rows,
                   text_starts[task.column][task.chunk], plan.counts[task.chunk].several,
                   on_multi);
    }
    stored = RowStoreColumn();
  });

  ExtractedTable table;
  table.names.assign(names.begin(), names.end());
  table.rows = rows;
  for (std::size_t column = 0; column < column_count; ++column) {
    ColumnPlan& plan = plans[column];
    if (!plan.typed) {
      table.columns.push_back(std::move(typed[column]));
      continue;
    }
    if (!*plan.typed) return std::unexpected(std::move(plan.typed->error()));
    table.columns.push_back(std::move(**plan.typed));
  }
  return table;
}

}  // namespace jolvan
