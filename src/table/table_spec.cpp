/*
 * Checks a table request in linear passes over its columns and declared types, and reports the
 * first fault met as an InvalidInput error. Columns and types are matched by the text of their
 * names alone. The step that pairs each column with its type reports nothing, so a type declared
 * for an unknown column is noticed only by check_declared_names.
 */
#include "table/table_spec.h"

#include <fmt/format.h>

#include "text/quoted.h"
#include "table/table_error.h"

namespace jolvan {
namespace {

std::unexpected<RunError> invalid_input(std::string message) {
  return std::unexpected(
      table_error(RunError::Kind::InvalidInput, std::move(message)));
}

}  // namespace

std::optional<OnMulti> parse_on_multi(std::string_view text) {
  if (text == "error") return OnMulti::Error;
  if (text == "first") return OnMulti::First;
  if (text == "last") return OnMulti::Last;
  if (text == "list") return OnMulti::List;
  return std::nullopt;
}

std::string on_multi_refusal(std::string_view text) {
  return fmt::format("on_multi must be \"error\", \"first\", \"last\" or \"list\", not {}",
                     quoted(text));
}

std::string column_query_text(std::string_view rows, std::string_view path) {
  // The parentheses let the dot join the two paths as wholes: rows "items" and path "id" give
  // "(items).(id)".
  if (rows.empty()) return std::string(path);
  return fmt::format("({}).({})", rows, path);
}

std::expected<void, RunError> check_columns(const TableSpec& spec) {
  if (spec.columns.empty()) return invalid_input("table has no columns");
  for (const ColumnSpec& column : spec.columns) {
    if (column.path.empty()) {
      return invalid_input(fmt::format(
          "column {} has an empty path; a column must be inside the row, not the row itself",
          quoted(column.name)));
    }
  }
  return {};
}

std::expected<void, RunError> check_declared_names(const TableSpec& spec) {
  for (const auto& [name, word] : spec.dtypes) {
    bool known = false;
    for (const ColumnSpec& column : spec.columns) known = known || column.name == name;
    if (!known) return invalid_input(fmt::format("dtype declared for unknown column {}", quoted(name)));
  }
  return {};
}

std::vector<DtypeWord> column_dtypes(const TableSpec& spec) {
  std::vector<DtypeWord> words;
  for (const ColumnSpec& column : spec.columns) {
    DtypeWord word = DtypeWord::undeclared();
    // The loop does not stop at a match, so of two declarations for one name the last wins.
    // Columns that share a name get the same word.
    for (const auto& [name, declared] : spec.dtypes) {
      if (name == column.name) word = declared;
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace jolvan
