/*
 * Builds the scan behind an iterator from compiled queries, caller-chosen accumulators and a
 * reader. One accumulator list is worked out and repeated for every query, drivers and their sinks
 * are built from those lists, and the drivers move into an engine that is paired with the reader.
 * A failed driver build returns its error before an engine exists.
 */
#include "pull/items_scan.h"

#include <utility>

namespace jolvan {
namespace {

// The accumulators of every query: the implicit stream accumulator first, then the given ones
// that are not of its kind, none of them delivering.
std::vector<AccumulatorSpec> accumulators_per_query(std::span<const AccumulatorSpec> given,
                                                    bool key_value_mode) {
  // This kind has to match the one the pending queue takes in the same mode, or nothing would ever
  // be handed out.
  const AccumulatorKind implicit =
      key_value_mode ? AccumulatorKind::KeyedValues : AccumulatorKind::Values;
  std::vector<AccumulatorSpec> specs{{implicit, /*delivers=*/true, /*numeric=*/false}};
  for (AccumulatorSpec spec : given) {
    // The implicit accumulator already stands first, so in value mode a given {Count, Values}
    // becomes {Values, Count}, with only Values delivering.
    if (spec.kind == implicit) continue;
    spec.delivers = false;
    specs.push_back(spec);
  }
  return specs;
}

}  // namespace

std::expected<std::unique_ptr<ItemsScan>, InternalError> ItemsScan::create(
    std::span<const QueryAutomaton> automata, std::span<const AccumulatorSpec> given,
    std::unique_ptr<SourceReader> reader, const ItemsScanOptions& options) {
  std::vector<std::shared_ptr<const QueryAutomaton>> shared;
  std::size_t query_count = 0;
  for (const QueryAutomaton& automaton : automata) {
    shared.push_back(std::make_shared<const QueryAutomaton>(automaton));
    query_count += automaton.query_texts().size();
  }
  // One copy per query across all automata: chunks of 64 and 6 queries give 70 identical lists.
  const std::vector<std::vector<AccumulatorSpec>> per_query(
      query_count, accumulators_per_query(given, options.key_value_mode));
  auto built = build_accumulating_drivers(shared, per_query, options.limit);
  if (!built) return std::unexpected(std::move(built.error()));
  auto engine = std::make_unique<Engine>(std::move(built->drivers), options.engine);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ItemsScan>(new ItemsScan(std::move(engine), std::move(reader),
                                                  std::move(built->sinks),
                                                  options.key_value_mode));
}

ItemsScan::ItemsScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader,
                     AccumulatorSinks sinks, bool key_value_mode)
    : scan_(std::move(engine), std::move(reader)),
      pending_(sinks.sinks(), key_value_mode),
      sinks_(std::move(sinks)),
      key_value_mode_(key_value_mode) {}

}  // namespace jolvan
