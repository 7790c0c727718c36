// The Arrow C stream interface over a producer of record batches: get_schema hands out copies
// of the producer's schema, get_next its batches, get_last_error the text of the last failure
// (a failure is final: every later get_next repeats it), release ends the producer once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "arrow_ffi/arrow_c_data.h"
#include "arrow_ffi/record_batch.h"

namespace jolvan {

class BatchProducer {
 public:
  virtual ~BatchProducer() = default;
  // The struct schema every batch has; it stays owned by the producer.
  virtual std::expected<const ArrowSchema*, std::string> schema() = 0;
  // Moves the next batch into `batch`, or leaves its release null at the end of the stream.
  virtual std::expected<void, std::string> next(ArrowArray& batch) = 0;
};

// Batches made in advance (a Table's one batch): the schema, then each batch once.
class ReadyBatches final : public BatchProducer {
 public:
  // Takes over `schema` and the arrays.
  ReadyBatches(ArrowSchema schema, std::vector<ArrowArray> batches);
  ~ReadyBatches() override;
  std::expected<const ArrowSchema*, std::string> schema() override { return &schema_; }
  std::expected<void, std::string> next(ArrowArray& batch) override;

 private:
  ArrowSchema schema_;
  std::vector<ArrowArray> batches_;
  std::size_t next_ = 0;
};

// Fills `stream` to serve `producer`, which it owns until the consumer calls release.
void export_array_stream(std::unique_ptr<BatchProducer> producer, ArrowArrayStream& stream);

}  // namespace jolvan
