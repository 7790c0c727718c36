/*
 * Serves a batch producer through the C callbacks of an Arrow stream. The export puts the producer
 * into a heap state behind `private_data`, and each callback finds it there. The first failure is
 * stored in that state and returned again by later schema and batch calls, without asking the
 * producer. Release deletes the state and the producer with it.
 */
#include "arrow_ffi/array_stream.h"

#include <cerrno>
#include <new>
#include <utility>

namespace jolvan {
namespace {

struct StreamState {
  std::unique_ptr<BatchProducer> producer;
  std::string last_error;
  int failed_with = 0;  // the errno-style code of the failure that ended the stream
};

StreamState& state_of(ArrowArrayStream* stream) {
  return *static_cast<StreamState*>(stream->private_data);
}

// Sets the code that marks the stream as failed along with its text, so the two are stored
// together.
int fail(StreamState& state, int code, std::string message) {
  state.failed_with = code;
  state.last_error = std::move(message);
  return code;
}

// The callbacks are C entry points: nothing may unwind out of them, a failed allocation
// included.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamState& state = state_of(stream);
  try {
    if (state.failed_with != 0) return state.failed_with;
    auto schema = state.producer->schema();
    if (!schema) return fail(state, EIO, std::move(schema.error()));
    *out = copy_schema(**schema);
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(state, ENOMEM, "out of memory");
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamState& state = state_of(stream);
  try {
    if (state.failed_with != 0) return state.failed_with;
    *out = ArrowArray{};
    auto next = state.producer->next(*out);
    if (!next) return fail(state, EIO, std::move(next.error()));
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(state, ENOMEM, "out of memory");
  }
}

// The pointer refers to text inside the state, so it is valid only until the release.
const char* stream_get_last_error(ArrowArrayStream* stream) {
  const StreamState& state = state_of(stream);
  return state.failed_with == 0 ? nullptr : state.last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamState*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

}  // namespace

ReadyBatches::ReadyBatches(ArrowSchema schema, std::vector<ArrowArray> batches)
    : schema_(schema), batches_(std::move(batches)) {}

// Batches already handed out have a null `release` here, so only those never fetched are released.
ReadyBatches::~ReadyBatches() {
  if (schema_.release != nullptr) schema_.release(&schema_);
  for (ArrowArray& batch : batches_) {
    if (batch.release != nullptr) batch.release(&batch);
  }
}

std::expected<void, std::string> ReadyBatches::next(ArrowArray& batch) {
  if (next_ == batches_.size()) return {};
  batch = batches_[next_];
  // The struct was copied, so ownership moves by clearing this side's `release`; otherwise both
  // the consumer and the destructor would release the same buffers.
  batches_[next_].release = nullptr;
  ++next_;
  return {};
}

void export_array_stream(std::unique_ptr<BatchProducer> producer, ArrowArrayStream& stream) {
  auto state = std::make_unique<StreamState>();
  state->producer = std::move(producer);
  stream.get_schema = stream_get_schema;
  stream.get_next = stream_get_next;
  stream.get_last_error = stream_get_last_error;
  stream.release = stream_release;
  stream.private_data = state.release();
}

}  // namespace jolvan
