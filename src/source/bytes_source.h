// A SourceReader over bytes held in memory: consecutive slices of the bytes themselves, each
// at most 4 MiB, without copying.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source/shared_bytes.h"
#include "source/source_reader.h"

namespace jolvan {

class BytesSource final : public SourceReader {
 public:
  explicit BytesSource(SharedBytes data);

  std::expected<std::span<const std::uint8_t>, IoError> next() override;
  bool exhausted() const override { return offset_ == data_.bytes.size(); }

 private:
  SharedBytes data_;
  std::size_t offset_ = 0;
};

}  // namespace jolvan
