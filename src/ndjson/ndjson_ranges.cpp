#include "ndjson/ndjson_ranges.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ndjson/ndjson_runs.h"
#include "ndjson/ndjson_writer.h"
#include "run/failure_error.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"
#include "table/table_run.h"
#include "table/rows_part.h"

namespace jolvan {
namespace {

// The finished lines of one range, each ending in a line feed.
class LineText final : public LineSink {
 public:
  std::string& text() override { return text_; }
  void end_line() override {
    text_ += '\n';
    ++lines_;
  }
  std::string_view view() const { return text_; }
  std::uint64_t lines() const { return lines_; }

 private:
  std::string text_;
  std::uint64_t lines_ = 0;
};

bool is_out_of_memory(const SourceFailure& failure) {
  return std::holds_alternative<OutOfMemory>(failure);
}

// What both kinds of ranged write share: the line buffer in front of the sink, and how the
// run ended.
class LinesClient : public RangeClient {
 public:
  explicit LinesClient(OutputSink& sink) : sink_(sink), out_(sink) {}

  bool out_of_memory() const { return out_of_memory_; }
  // The sink was ended (or abandoned) by the client.
  bool sink_done() const { return sink_done_; }
  NdjsonRangesEnd take_end() { return std::move(end_); }

 protected:
  // Hands whole lines to the line buffer; true when a write failed, which ends the run as it
  // ends the serial one (with OutputWrite, the sink abandoned).
  bool write(std::string_view text, std::uint64_t lines) {
    out_.append_lines(text, lines);
    if (!out_.failed()) return false;
    end_with(out_.finish());
    return true;
  }
  void end_with(std::expected<std::uint64_t, RunError> answer) {
    end_.answer = std::move(answer);
    sink_done_ = true;
  }
  void end_failed(const SourceFailure& failure) {
    end_with(out_.finish_failed(run_error_of(failure)));
  }
  // Only the serial run can tell what follows: what was written is left as it is.
  void give_way() {
    sink_.abandon();
    sink_done_ = true;
  }

  OutputSink& sink_;
  LineBuffer out_;
  bool out_of_memory_ = false;

 private:
  NdjsonRangesEnd end_;
  bool sink_done_ = false;
};

// ---- Whole rows: every span a range's engine captured becomes a line at once. -----------------

class WholeRowPart final : public RangePart {
 public:
  explicit WholeRowPart(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
  Engine& engine() override { return *engine_; }
  void after_buffer() override { take_lines(); }
  void take_lines() { take_row_lines(engine_->raw_spans(), lines_); }
  const LineText& lines() const { return lines_; }

 private:
  std::unique_ptr<Engine> engine_;
  LineText lines_;
};

WholeRowPart& whole_rows_of(RangePart& part) { return static_cast<WholeRowPart&>(part); }

class WholeRowRanges final : public LinesClient {
 public:
  WholeRowRanges(const WholeRowQuery& query, const KernelDescriptor* kernel, OutputSink& sink)
      : LinesClient(sink), query_(query), kernel_(kernel) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto engine = query_.build_engine(RunMode::Batched, kernel_);
    if (!engine) return nullptr;
    (*engine)->advance(static_cast<std::size_t>(start));
    return std::make_unique<WholeRowPart>(std::move(*engine));
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    return write_part(whole_rows_of(*tail));
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (is_out_of_memory(failure)) {
      out_of_memory_ = true;
      return;
    }
    // The rows completed before a structural error (or the end of input) still go out.
    WholeRowPart& part = whole_rows_of(tail);
    part.take_lines();
    if (write_part(part)) return;
    end_failed(failure);
  }

  void finish(RangePart& tail) override {
    WholeRowPart& part = whole_rows_of(tail);
    part.take_lines();  // a scalar row still open at the end of input
    if (write_part(part)) return;
    end_with(out_.finish());
  }

 private:
  bool write_part(const WholeRowPart& part) {
    return write(part.lines().view(), part.lines().lines());
  }

  const WholeRowQuery& query_;
  const KernelDescriptor* kernel_;
};

// ---- Projected rows: the serial batches replayed from the rows of each buffer. ----------------

// The rows one scanned buffer completed, as the serial run's batches see them.
struct RowSegment {
  std::uint64_t rows = 0;
  std::size_t text_end = 0;    // where the segment's lines end in its part's text
  bool batch_may_end = false;  // the buffer ends where a buffer of the serial run ends
  std::uint64_t cells = 0;     // the most cells a column held at the buffer's end
  // The first column that matched several times in one row of the segment, and its error.
  std::size_t fault_column = 0;
  std::optional<RunError> fault;
};

struct ProjectedPlan {
  TableQueries queries;
  std::vector<std::string> names;
  OnMulti on_multi;
  ProjectedLines lines;
  const KernelDescriptor* kernel;
  std::uint64_t serial_buffer;
  std::uint64_t input_size;
};

class ProjectedPart final : public RowsPart {
 public:
  explicit ProjectedPart(const ProjectedPlan& plan)
      : RowsPart(plan.names.size()), plan_(plan) {}

  void after_buffer() override { close_segment(/*at_end=*/false); }

  // The rows completed since the last segment become one; once a segment has a row that fails
  // its multi-match policy, the batch it falls in fails, so later rows make no lines.
  void close_segment(bool at_end) {
    RowSegment segment;
    segment.rows = store_.rows;
    const std::uint64_t at = engine_->base_offset();
    segment.batch_may_end = at_end || at % plan_.serial_buffer == 0 || at >= plan_.input_size;
    for (const RowStoreColumn& column : store_.columns) {
      segment.cells = std::max<std::uint64_t>(segment.cells, column.cells.size());
    }
    if (store_.too_many_cells) segment.cells = UINT64_MAX;
    if (segment.rows > 0) {
      store_.rows = 0;
      auto batch = take_stored_cells(store_, segment.rows, plan_.names, plan_.on_multi,
                                     &segment.fault_column);
      if (!batch) {
        segment.fault = std::move(batch.error());
        faulted_ = true;
      } else if (!faulted_) {
        plan_.lines.emit(*batch, lines_);
      }
    }
    segment.text_end = lines_.view().size();
    segments_.push_back(std::move(segment));
  }

  std::vector<RowSegment>& segments() { return segments_; }
  std::string_view text() const { return lines_.view(); }

 private:
  const ProjectedPlan& plan_;
  LineText lines_;
  std::vector<RowSegment> segments_;
  bool faulted_ = false;
};

ProjectedPart& projected_of(RangePart& part) { return static_cast<ProjectedPart&>(part); }

class ProjectedRanges final : public LinesClient {
 public:
  ProjectedRanges(const ProjectedPlan& plan, std::uint64_t batch_rows, OutputSink& sink)
      : LinesClient(sink), plan_(plan), batch_rows_(batch_rows) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<ProjectedPart>(plan_);
    if (!part->build_engine(plan_.queries, plan_.kernel, start)) return nullptr;
    return part;
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    return replay(projected_of(*tail));
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (is_out_of_memory(failure)) {
      out_of_memory_ = true;
      return;
    }
    // The batches finished before the failure go out; the rows after the last one do not.
    if (replay(projected_of(tail))) return;
    end_failed(failure);
  }

  void finish(RangePart& tail) override {
    ProjectedPart& part = projected_of(tail);
    part.close_segment(/*at_end=*/true);  // rows the end of input completed
    if (replay(part)) return;
    // The last batch holds whatever rows are left.
    if (pending_rows_ > 0 && close_batch()) return;
    end_with(out_.finish());
  }

 private:
  // Takes the segments of `part` in order; true when the run ended.
  bool replay(ProjectedPart& part) {
    std::size_t begin = 0;
    for (RowSegment& segment : part.segments()) {
      const std::string_view text = part.text().substr(begin, segment.text_end - begin);
      begin = segment.text_end;
      if (add(segment, text)) return true;
    }
    part.segments().clear();
    return false;
  }

  bool add(RowSegment& segment, std::string_view text) {
    pending_rows_ += segment.rows;
    pending_cells_ += std::min(segment.cells, UINT64_MAX - pending_cells_);
    if (pending_cells_ > UINT32_MAX) {
      // The serial run might refuse this batch for its cells, at a row only it can tell.
      give_way();
      return true;
    }
    if (segment.fault && (!fault_ || segment.fault_column < fault_column_)) {
      fault_ = std::move(segment.fault);
      fault_column_ = segment.fault_column;
    }
    if (!fault_) {
      pending_text_ += text;
      pending_lines_ += segment.rows;
    }
    if (segment.batch_may_end && pending_rows_ >= batch_rows_) return close_batch();
    return false;
  }

  // The serial run finishes a batch here: its first column that matched several times in a row
  // fails it, else its lines go out.
  bool close_batch() {
    if (fault_) {
      end_with(out_.finish_failed(std::move(*fault_)));
      return true;
    }
    const bool ended = write(pending_text_, pending_lines_);
    pending_text_.clear();
    pending_lines_ = 0;
    pending_rows_ = 0;
    pending_cells_ = 0;
    return ended;
  }

  const ProjectedPlan& plan_;
  std::uint64_t batch_rows_;
  // The batch the serial run is filling.
  std::string pending_text_;
  std::uint64_t pending_lines_ = 0;
  std::uint64_t pending_rows_ = 0;
  std::uint64_t pending_cells_ = 0;
  std::optional<RunError> fault_;
  std::size_t fault_column_ = 0;
};

std::expected<NdjsonRangesEnd, MultiSourceFailure> run_client(
    LinesClient& client, const RangeInput& input, std::span<const std::uint64_t> starts,
    OutputSink& sink, Host& host, const RangedRunOptions& options) {
  auto ran = run_range_parts(input, starts, client, host, options);
  std::optional<MultiSourceFailure> failure;
  if (!ran) {
    failure = std::move(ran.error());
  } else if (client.out_of_memory()) {
    failure = OutOfMemory{};
  }
  if (failure) {
    if (!client.sink_done()) sink.abandon();
    return std::unexpected(std::move(*failure));
  }
  return client.take_end();
}

NdjsonRangesEnd failed_start(RunError error, OutputSink& sink) {
  sink.abandon();
  return NdjsonRangesEnd{std::unexpected(std::move(error))};
}

}  // namespace

std::expected<NdjsonRangesEnd, MultiSourceFailure> write_ndjson_in_ranges(
    const NdjsonSpec& spec, const RangeInput& input, std::span<const std::uint64_t> starts,
    const NdjsonRunOptions& run_options, OutputSink& sink, Host& host,
    const RangedRunOptions& options) {
  if (!spec.fields) {
    auto query = WholeRowQuery::compile(spec);
    if (!query) return failed_start(std::move(query.error()), sink);
    WholeRowRanges client(*query, run_options.kernel, sink);
    return run_client(client, input, starts, sink, host, options);
  }
  const TableSpec table_spec = projected_table_spec(spec);
  auto queries = TableQueries::compile(table_spec);
  if (!queries) return failed_start(std::move(queries.error()), sink);
  std::vector<std::string> names;
  for (const ColumnSpec& field : *spec.fields) names.push_back(field.name);
  const ProjectedPlan plan{std::move(*queries),
                           std::move(names),
                           spec.on_multi,
                           ProjectedLines(*spec.fields),
                           run_options.kernel,
                           std::max<std::uint64_t>(input.serial_buffer_size(), 1),
                           input.size()};
  ProjectedRanges client(plan, run_options.projected_batch_rows, sink);
  return run_client(client, input, starts, sink, host, options);
}

}  // namespace jolvan
