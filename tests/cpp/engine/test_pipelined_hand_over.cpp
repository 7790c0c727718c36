// A pipelined scan whose buffers change hands: some are classified by a stage-1 thread, the
// others on the scanning thread (as the engine does while the thread cannot keep pace), and
// each buffer must walk on from where the one before left off, whoever classified it
// (classifier carry, tokens cut at buffer ends, open containers): every match, error and
// position equals the batched scan's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/pipeline_gauge.h"
#include "support/scan_harness.h"

namespace jolvan {
namespace {

using testing::ScanOutcome;
using testing::ScanSetup;

// About 6 MB of records with strings, escapes, numbers and nested containers, ending in
// `ending` (an error or the clean close of the array). Each record has a member no query
// reaches, skipped by counting brackets, and a long string with a run of escapes in it.
std::string records(const std::string& ending) {
  std::string skipped = "[";
  for (int i = 0; i < 20; ++i) skipped += "{\"p\":[1,\"]\",{\"q\":\"}\"}]},";
  skipped += "0]";
  const std::string text_with_escapes =
      "\"" + std::string(300, 'p') + "\\\\\\\"" + std::string(300, 'q') + "\"";
  std::string text = "[";
  for (int i = 0; i < 6000; ++i) {
    if (i != 0) text += ",\n";
    text += "{\"id\":" + std::to_string(i * 7919) + ",\"pad\":" + skipped +
            ",\"text\":" + text_with_escapes + ",\"name\":\"user-" + std::to_string(i) +
            "\\\"q\\\\\",\"tags\":[\"a\",\"b" + std::string(i % 70, 'x') +
            "\"],\"n\":{\"x\":-1.5e" + std::to_string(i % 9) + ",\"y\":[true,null,{}]}}";
  }
  return text + ending;
}

// Buffer ends about every 1 MiB, each inside a string just after the first backslash of an
// escape run (where the classifier's carry matters most), and so a few bytes into a block.
std::vector<std::size_t> cuts_inside_escapes(std::string_view document) {
  std::vector<std::size_t> cuts;
  for (std::size_t from = 1'000'000; from < document.size(); from += 1'000'000) {
    const std::size_t at = document.find("p\\\\", from);
    if (at == std::string_view::npos) break;
    cuts.push_back(at + 2);
  }
  return cuts;
}

struct Scanned {
  ScanOutcome outcome;
  std::uint64_t inline_buffers = 0;
};

// Scans `document` in the buffers of cuts_inside_escapes. In pipelined mode the gauge is told after every third buffer that the stage-1 thread was
// starved, so that a run of buffers is classified inline before the thread is tried again.
Scanned scan(const ScanSetup& setup, std::string_view document) {
  Scanned scanned;
  MemoryReader reader = MemoryReader::with_cuts(document, cuts_inside_escapes(document));
  int buffers = 0;
  Engine engine(testing::make_drivers(setup, &scanned.outcome.matches),
                EngineOptions{setup.mode, setup.kernel, setup.hooks});
  for (;;) {
    auto buffer = reader.next();
    if (!buffer || buffer->empty()) break;
    engine.scan(*buffer);
    if (auto error = engine.take_error()) {
      scanned.outcome.error = error;
      break;
    }
    engine.advance(buffer->size());
    PipelineGauge& gauge = engine.pipeline_gauge();
    if (setup.mode == RunMode::Pipelined && ++buffers % 3 == 1 && gauge.use_thread()) {
      constexpr std::chrono::milliseconds kBufferTime{10};
      gauge.after_threaded(PipelineGauge::kJudgedBytes, kBufferTime, kBufferTime, kBufferTime);
    }
  }
  if (!scanned.outcome.error) {
    auto finished = engine.finish_end_of_input();
    if (!finished) scanned.outcome.error = finished.error();
  }
  scanned.outcome.raw_spans = engine.raw_spans().take_spans();
  scanned.inline_buffers = engine.inline_buffers();
  return scanned;
}

TEST(PipelinedHandOver, BuffersClassifiedEitherWayWalkAsOneScan) {
  ScanSetup setup;
  setup.queries = {"[*].name", "[*].tags[*]", "[*].n", "[*].id", "[*].n.y[*]", "[*].text"};
  setup.recording = 0b00100;  // builds [*].n
  setup.hooks.raw_spans = true;
  for (const std::string ending : {"]", "", ",{\"name\":\"x\"}}"}) {
    SCOPED_TRACE("ending " + ending);
    const std::string document = records(ending);
    const Scanned reference = scan(setup, document);
    ScanSetup pipelined = setup;
    pipelined.mode = RunMode::Pipelined;
    const Scanned handed = scan(pipelined, document);
    EXPECT_GE(handed.inline_buffers, 4u);
    ASSERT_EQ(handed.outcome.error.has_value(), reference.outcome.error.has_value());
    if (reference.outcome.error) {
      EXPECT_EQ(handed.outcome.error->kind, reference.outcome.error->kind);
      EXPECT_EQ(handed.outcome.error->position, reference.outcome.error->position);
    }
    ASSERT_EQ(handed.outcome.matches.size(), reference.outcome.matches.size());
    for (std::size_t i = 0; i < reference.outcome.matches.size(); ++i) {
      ASSERT_EQ(handed.outcome.matches[i], reference.outcome.matches[i]) << "match " << i;
    }
    EXPECT_EQ(handed.outcome.raw_spans, reference.outcome.raw_spans);
  }
}

}  // namespace
}  // namespace jolvan
