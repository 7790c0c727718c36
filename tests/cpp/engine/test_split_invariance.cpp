// Where the buffers of a source are cut, which mode scans them and which kernel classifies
// them must not change anything: every match, error, position and raw span of a scan equals
// the one of the whole document in one buffer, batched, with the scalar kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "classification_kernel/kernel.h"
#include "support/scan_harness.h"

namespace jolvan {
namespace {

using testing::scan_reader;
using testing::scan_whole;
using testing::ScanOutcome;
using testing::ScanSetup;

// One way to run a scan. The name only labels failures; kernel and mode replace whatever the
// ScanSetup holds.
struct Config {
  std::string name;
  KernelFn kernel;
  RunMode mode;
};

// The scalar kernel is listed on any machine. The vector kernels join only if the processor has
// their instructions, since calling them elsewhere would crash the test, so the number of
// configurations depends on the machine.
std::vector<std::pair<std::string, KernelFn>> every_kernel() {
  std::vector<std::pair<std::string, KernelFn>> kernels = {{"scalar", scalar_kernel}};
  if (cpu_has_avx2()) kernels.emplace_back("avx2", avx2_kernel);
  if (cpu_has_avx512()) kernels.emplace_back("avx512", avx512_kernel);
  return kernels;
}

// Every kernel in every mode.
std::vector<Config> every_config() {
  std::vector<Config> configs;
  for (const auto& [name, kernel] : every_kernel()) {
    configs.push_back({name + "/batched", kernel, RunMode::Batched});
    configs.push_back({name + "/pipelined", kernel, RunMode::Pipelined});
  }
  return configs;
}

// Queries that together reach every value, skip most containers, build some and keep member
// names, so that every path of the walker runs.
ScanSetup broad_setup() {
  ScanSetup setup;
  setup.queries = {"(*|[*])*", "*", "[*]", "*.*", "[*].*", "[*][1]", "*[0]", "*.*.*", "[2:]"};
  // Bit i belongs to query i: 0b1101 sets bits 0, 2 and 3, which are (*|[*])*, [*] and *.*.
  setup.recording = 0b000001101;  // every value, top-level members and *.*
  // Bits 1 and 4: the names are kept for * and [*].*.
  setup.member_names = 0b000010010;
  setup.hooks.raw_spans = true;
  return setup;
}

// A query set that skips almost everything and captures some values raw.
ScanSetup narrow_setup() {
  ScanSetup setup;
  setup.queries = {"[3]", "a.b", "statuses[*].user.screen_name", "features[0].geometry"};
  // Bit 3 alone, so only features[0].geometry is built; containers matched by the other queries
  // are delivered without content.
  setup.recording = 0b1000;
  setup.hooks.raw_spans = true;
  return setup;
}

// Returns void because the ASSERT macros need it. A fatal failure leaves only this function, so
// callers that loop must ask HasFatalFailure themselves.
void expect_same(const ScanOutcome& reference, const ScanOutcome& outcome) {
  // Once this holds, an error in the reference means there is one in the outcome too, and both can
  // be dereferenced below.
  ASSERT_EQ(outcome.error.has_value(), reference.error.has_value())
      << "reference: " << reference << "\n   actual: " << outcome;
  if (reference.error) {
    EXPECT_EQ(outcome.error->kind, reference.error->kind);
    EXPECT_EQ(outcome.error->position, reference.error->position);
    // The message also covers the error's argument, such as the offending byte, which kind and
    // position do not show.
    EXPECT_EQ(outcome.error->message(), reference.error->message());
  }
  // Equal sizes keep the indexing below within both vectors.
  ASSERT_EQ(outcome.matches.size(), reference.matches.size());
  for (std::size_t i = 0; i < outcome.matches.size(); ++i) {
    // Fatal, so a scan that goes astray reports its first differing match and not the thousands
    // after it.
    ASSERT_EQ(outcome.matches[i], reference.matches[i]) << "match " << i;
  }
  EXPECT_EQ(outcome.raw_spans, reference.raw_spans);
  EXPECT_EQ(outcome.bytes_covered, reference.bytes_covered);
}

// `setup` is a copy, so setting kernel and mode here leaves the caller's setup as it was for the
// next configuration.
ScanOutcome scan_cut(ScanSetup setup, const Config& config, std::string_view document,
                     std::vector<std::size_t> cuts) {
  setup.kernel = config.kernel;
  setup.mode = config.mode;
  MemoryReader reader = MemoryReader::with_cuts(document, std::move(cuts));
  return scan_reader(setup, reader);
}

ScanOutcome scan_sized(ScanSetup setup, const Config& config, std::string_view document,
                       std::size_t buffer_size) {
  setup.kernel = config.kernel;
  setup.mode = config.mode;
  MemoryReader reader = MemoryReader::with_buffer_size(document, buffer_size);
  return scan_reader(setup, reader);
}

// The yardstick for the other scans: kernel and mode are fixed here, whatever the setup says, and
// the document goes in as one buffer.
ScanOutcome reference_scan(ScanSetup setup, std::string_view document) {
  setup.kernel = scalar_kernel;
  setup.mode = RunMode::Batched;
  return scan_whole(setup, document);
}

// Every single cut, and every buffer size up to a little past one block.
void check_small_document(const ScanSetup& setup, std::string_view document) {
  const ScanOutcome reference = reference_scan(setup, document);
  for (const Config& config : every_config()) {
    SCOPED_TRACE(config.name);
    // Without cuts first: a failure here comes from the kernel or the mode, not from joining
    // buffers.
    expect_same(reference, scan_cut(setup, config, document, {}));
    // Cuts run from 1 to size - 1, so both pieces hold at least one byte. An empty document or one
    // of a single byte skips this loop.
    for (std::size_t cut = 1; cut < document.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      expect_same(reference, scan_cut(setup, config, document, {cut}));
      // Without this check one fault would be reported again for each later cut.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Blocks are 64 bytes, so 66 covers sizes just below, at and just above a block. Size 1 puts
    // every byte of the document in a buffer of its own.
    for (std::size_t size = 1; size <= std::min<std::size_t>(document.size(), 66); ++size) {
      SCOPED_TRACE("buffers of " + std::to_string(size));
      expect_same(reference, scan_sized(setup, config, document, size));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

std::string backslash_string(std::size_t run) {
  // A value string ending in `run` backslashes, then the same run before an escaped quote.
  const std::string slashes(run, '\\');
  // An odd run escapes the quote that follows it, so one more quote is added to close the string:
  // run 1 gives "x\"" and run 2 gives "x\\". A classifier that loses the parity of the run ends
  // the string at the wrong quote.
  return "{\"k\":\"x" + slashes + (run % 2 ? "\"" : "") + "\",\"z\":[\"" + slashes +
         (run % 2 ? "\"" : "") + "\"]}";
}

std::vector<std::string> synthetic_documents() {
  std::vector<std::string> documents = {
      R"({"a":"x\"y","b\\":"\\\"","c":["\\"],"d":"\u0041\n"})",
      R"([0,-1,2.5e-3,1E+9,123456789012345678901234567890,-0.0])",
      R"([true,false,null,tru,nul,fals])",
      R"({"a":{"b":{"c":1}},"d":[{"e":2},{"e":[3,4]}],"f":{}})",
      R"([[[[1]],[2,[3]]],[],[[],[[]]],4])",
      R"({"s":[[[{"x":"]]}}"}]]],"t":1,"u":[1,{"v":"[{"}]})",
      "{\"long\":\"" + std::string(150, 'q') + "\",\"n\":" + std::string(130, '7') + "}",
      "{\"a\":1}\n{\"a\":[2,3]}\r\n[4,5]\n{\"b\":{\"a\":6}}\n",
      R"({"a":1},{"a":2} [3],[4])",
      "[" + std::string(100, ' ') + "1" + std::string(70, '\t') + "," + std::string(65, '\n') +
          "2]",
      R"({"a" 1, "b": 2 "c": 3})",
      R"({"k\"ey":{"in\\":"v"},"é":"ü"})",
      // Errors, which must come out the same.
      R"({"a": [1, 2)",
      R"({"a": "x)",
      R"([1,x])",
      R"([1] "top" [2])",
      R"([1] 42)",
      R"([}])",
      R"({"a":[1]]})",
      ": [1]",
      "[1,\xC3\xA9]",
      "[1,2] 12345",
      "[1,2] \"abc",
  };
  // Short runs try both parities with few bytes, so that single cuts fall before, inside and after
  // the run.
  for (std::size_t run = 1; run <= 5; ++run) documents.push_back(backslash_string(run));
  // The first run starts at offset 7, so runs of 62 to 66 cross the 64-byte mark, and their parity
  // must carry from one block into the next.
  for (std::size_t run : {62u, 63u, 64u, 65u, 66u}) documents.push_back(backslash_string(run));
  return documents;
}

TEST(SplitInvariance, SyntheticDocumentsCutAnywhere) {
  const ScanSetup setups[] = {broad_setup(), narrow_setup()};
  for (const std::string& document : synthetic_documents()) {
    SCOPED_TRACE(document);
    for (const ScanSetup& setup : setups) {
      check_small_document(setup, document);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SplitInvariance, JsonTestSuiteFilesCutAnywhere) {
  const std::filesystem::path folder = testing::data_path("jsontestsuite/test_parsing");
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting gives the same sequence of files in each run, and with
  // the fixed seed the large files then get the same cuts.
  std::sort(files.begin(), files.end());
  // Guards against a folder that exists but is empty or incomplete, with which the loop below
  // would pass without testing much.
  ASSERT_GT(files.size(), 300u);

  const ScanSetup setup = broad_setup();
  std::mt19937_64 random(7);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string document = testing::read_file(file.string());
    // Trying every cut scans the document about once per byte and configuration, so the cost grows
    // with the square of the size; 512 bytes keeps that bearable.
    if (document.size() <= 512) {
      check_small_document(setup, document);
    } else {
      // The two large files (deep nesting) get random cuts instead of every cut.
      const ScanOutcome reference = reference_scan(setup, document);
      for (const Config& config : every_config()) {
        SCOPED_TRACE(config.name);
        std::vector<std::size_t> cuts;
        // The cuts are passed on as drawn: unsorted, possibly repeated, possibly 0. The modulo is
        // fine because the document has more than 512 bytes here.
        for (int i = 0; i < 200; ++i) cuts.push_back(random() % document.size());
        expect_same(reference, scan_cut(setup, config, document, cuts));
      }
    }
    if (HasFatalFailure()) return;
  }
}

// Cut points for a large document: random ones, plus runs of cuts a few bytes apart so that
// tokens cross several buffers in a row.
std::vector<std::size_t> random_cuts(std::mt19937_64& random, std::size_t size, int count) {
  // `size` must not be 0, as it is the divisor below. The generator comes by reference, so
  // successive calls give different cuts.
  std::vector<std::size_t> cuts;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = random() % size;
    cuts.push_back(at);
    if (i % 10 == 0) {
      // Each offset is k times a factor from 1 to 9, at most 72 bytes past `at`, so it need not
      // grow with k and can pass the document's end. With count 150, i is a multiple of 10 fifteen
      // times, which adds 120 cuts to the 150.
      for (std::size_t k = 1; k <= 8; ++k) cuts.push_back(at + k * (1 + random() % 9));
    }
  }
  return cuts;
}

TEST(SplitInvariance, CorpusFilesCutAtRandomAndAtTheRealBufferSizes) {
  const char* files[] = {"amazon_cellphones.ndjson", "canada.json", "citm_catalog.json",
                         "github_events.json", "numbers.json", "twitter.json"};
  const ScanSetup setups[] = {broad_setup(), narrow_setup()};
  // The narrow queries need not match in every file, so this is gathered over the whole corpus.
  // Without it the narrow setup could pass by comparing empty match lists.
  bool narrow_matched_somewhere = false;
  std::mt19937_64 random(2024);
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string document = testing::read_file(testing::data_path(std::string("corpus/") + name));
    ASSERT_GT(document.size(), 10'000u);
    for (const ScanSetup& setup : setups) {
      const ScanOutcome reference = reference_scan(setup, document);
      EXPECT_FALSE(reference.error) << reference;
      // The setups carry no name, so their addresses in the array tell them apart.
      if (&setup == &setups[0]) {
        EXPECT_FALSE(reference.matches.empty());
      }
      if (&setup == &setups[1] && !reference.matches.empty()) narrow_matched_somewhere = true;
      for (const Config& config : every_config()) {
        SCOPED_TRACE(config.name);
        // The size the engine asks for in this mode, which places the cuts where a real source
        // would have them.
        expect_same(reference, scan_sized(setup, config, document, buffer_size(config.mode)));
        expect_same(reference, scan_cut(setup, config, document,
                                        random_cuts(random, document.size(), 150)));
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_TRUE(narrow_matched_somewhere);
}

}  // namespace
}  // namespace jolvan
