// The reader factory: codec choice by override or extension, the open errors, and every reader
// kind delivering the original bytes of the real corpus files, on the scanning thread or on a
// decoding thread of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/compression.h"
#include "source/reader_factory.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source/threaded_decoder.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ChunkedInput;
using testing::drain;
using testing::Drained;
using testing::full_buffers;
using testing::gzip_compress;
using testing::sample_text;
using testing::ScratchDir;
using testing::shared;
using testing::zstd_compress;

TEST(Compression, NamesAreExactAndCaseSensitive) {
  // `gz`, `zst` and `raw` are accepted as short forms, but compression_name gives back only the
  // long names.
  const std::pair<const char*, Compression> accepted[] = {
      {"gzip", Compression::Gzip}, {"gz", Compression::Gzip},   {"zstd", Compression::Zstd},
      {"zst", Compression::Zstd},  {"none", Compression::None}, {"raw", Compression::None},
  };
  for (const auto& [name, compression] : accepted) {
    EXPECT_EQ(parse_compression(name), compression) << name;
  }
  // Nothing is trimmed or folded before the comparison, so a leading space or a capital is enough
  // to be refused. The rejected text is quoted with escapes: the newline appears as a backslash
  // and an `n`.
  const std::pair<const char*, const char*> rejected[] = {
      {"GZIP", R"(compression must be "gzip", "zstd", or "none", got "GZIP")"},
      {"", R"(compression must be "gzip", "zstd", or "none", got "")"},
      {" gz", R"(compression must be "gzip", "zstd", or "none", got " gz")"},
      {"bz2\n", R"(compression must be "gzip", "zstd", or "none", got "bz2\n")"},
  };
  for (const auto& [name, message] : rejected) {
    const auto parsed = parse_compression(name);
    ASSERT_FALSE(parsed.has_value()) << name;
    EXPECT_EQ(parsed.error(), message);
  }
  EXPECT_EQ(compression_name(Compression::Gzip), "gzip");
  EXPECT_EQ(compression_name(Compression::Zstd), "zstd");
  EXPECT_EQ(compression_name(Compression::None), "none");
  EXPECT_EQ(compression_name(Compression::Unspecified), "");
}

// An explicit override wins over the extension in both directions: `None` turns decoding off for
// `a.gz`, and `Zstd` replaces the gzip its name suggests.
TEST(Compression, FileDecodingByOverrideThenExtension) {
  struct Case {
    const char* path;
    Compression override_compression;
    Decoding decoding;
  };
  // Only the end of the name counts, so `a.gz.json` is raw, and the dot is required, so `agz` is
  // raw too. A bare `.gz` does count, although std::filesystem would see no extension in it.
  // `gzip` is a valid override name but not a known extension.
  const Case cases[] = {
      {"events.ndjson.gz", Compression::Unspecified, Decoding::Gzip},
      {"EVENTS.GZ", Compression::Unspecified, Decoding::Gzip},
      {"a.Gz", Compression::Unspecified, Decoding::Gzip},
      {"a.zst", Compression::Unspecified, Decoding::Zstd},
      {"a.Zst", Compression::Unspecified, Decoding::Zstd},
      {"a.zstd", Compression::Unspecified, Decoding::Zstd},
      {"a.ZSTD", Compression::Unspecified, Decoding::Zstd},
      {"a.gzip", Compression::Unspecified, Decoding::Raw},
      {"a.json", Compression::Unspecified, Decoding::Raw},
      {"a.gz.json", Compression::Unspecified, Decoding::Raw},
      {"agz", Compression::Unspecified, Decoding::Raw},
      {"a.zs", Compression::Unspecified, Decoding::Raw},
      {".gz", Compression::Unspecified, Decoding::Gzip},
      {"", Compression::Unspecified, Decoding::Raw},
      // Non-ASCII letters are left alone: no case folding beyond A-Z.
      {"a.\xC4\x9Fz", Compression::Unspecified, Decoding::Raw},
      {"a.gzip", Compression::Gzip, Decoding::Gzip},
      {"a.json", Compression::Zstd, Decoding::Zstd},
      {"a.gz", Compression::None, Decoding::Raw},
      {"a.gz", Compression::Zstd, Decoding::Zstd},
      {"a.zst", Compression::Gzip, Decoding::Gzip},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_decoding(c.path, c.override_compression), c.decoding) << c.path;
  }
  // A stream has no name to go by, so without an override it is read raw.
  EXPECT_EQ(stream_decoding(Compression::Unspecified), Decoding::Raw);
  EXPECT_EQ(stream_decoding(Compression::None), Decoding::Raw);
  EXPECT_EQ(stream_decoding(Compression::Gzip), Decoding::Gzip);
  EXPECT_EQ(stream_decoding(Compression::Zstd), Decoding::Zstd);
}

// The failure has to come from opening, not from the first read, and read the same with and
// without a decoding thread.
TEST(ReaderFactory, OpenFailureMessage) {
  // A quote inside the path is escaped in the message, and a compressed extension does not change
  // the wording.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent-dir-for-jolvan/x.json",
       R"(cannot open "/nonexistent-dir-for-jolvan/x.json": No such file or directory (os error 2))"},
      {"/nonexistent-dir-for-jolvan/x\".gz",
       R"(cannot open "/nonexistent-dir-for-jolvan/x\".gz": No such file or directory (os error 2))"},
      {"", R"(cannot open "": No such file or directory (os error 2))"},
  };
  for (const auto& [path, message] : cases) {
    for (const bool threaded : {false, true}) {
      const auto reader =
          open_file_reader(path, Compression::Unspecified, threaded, kBatchedBufferBytes);
      ASSERT_FALSE(reader.has_value()) << path;
      EXPECT_EQ(reader.error().message, message);
    }
  }
}

// The same content stored under different names and codecs must read back the same.
TEST(ReaderFactory, ExtensionsAndOverridesPickTheDecoder) {
  ScratchDir dir;
  // Much longer than the 4096-byte buffer used below, so the content has to be put together from
  // many reads.
  const std::string content = sample_text(70'000);
  const std::string gz = gzip_compress(content);
  const std::string zst = zstd_compress(content);
  struct Case {
    const char* name;
    std::string stored;
    Compression override_compression;
    std::string expected;
  };
  // Where `expected` is the compressed data itself, the reader must pass it through: `.gzip` is no
  // known extension, and `None` overrides `.gz`. In `g.gz` the override has to beat the name,
  // since the stored bytes are zstd.
  const Case cases[] = {
      {"a.GZ", gz, Compression::Unspecified, content},
      {"b.Zst", zst, Compression::Unspecified, content},
      {"c.zstd", zst, Compression::Unspecified, content},
      {"d.json", gz, Compression::Gzip, content},
      {"e.gzip", gz, Compression::Unspecified, gz},
      {"f.gz", gz, Compression::None, gz},
      {"g.gz", zst, Compression::Zstd, content},
      {"h.json", content, Compression::Unspecified, content},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    testing::write_file(path, c.stored);
    // Moving the decoding to another thread must change neither the bytes nor the outcome.
    for (const bool threaded : {false, true}) {
      auto reader = open_file_reader(path, c.override_compression, threaded, 4096);
      ASSERT_TRUE(reader.has_value()) << c.name;
      const Drained drained = drain(**reader);
      EXPECT_FALSE(drained.error.has_value()) << c.name;
      EXPECT_EQ(drained.bytes, c.expected) << c.name << (threaded ? " threaded" : "");
    }
  }
}

// Bytes have no file name, and their content is not sniffed: gzip data without an override comes
// back still compressed.
TEST(ReaderFactory, InlineBytesAreDecodedOnlyOnRequest) {
  const std::string content = sample_text(50'000);
  const std::string gz = gzip_compress(content);
  const std::string zst = zstd_compress(content);
  struct Case {
    const char* label;
    std::string bytes;
    Compression override_compression;
    std::string expected;
  };
  // Empty bytes are an empty input under every codec here, although zero bytes are no complete
  // gzip member or zstd frame.
  const Case cases[] = {
      {"gzip bytes, no override", gz, Compression::Unspecified, gz},
      {"gzip bytes, none", gz, Compression::None, gz},
      {"gzip bytes, gzip", gz, Compression::Gzip, content},
      {"zstd bytes, zstd", zst, Compression::Zstd, content},
      {"empty, gzip", "", Compression::Gzip, ""},
      {"empty, zstd", "", Compression::Zstd, ""},
      {"empty, none", "", Compression::None, ""},
  };
  for (const Case& c : cases) {
    auto reader = open_bytes_reader(shared(c.bytes), c.override_compression, 4096);
    ASSERT_TRUE(reader.has_value()) << c.label;
    const Drained drained = drain(**reader);
    EXPECT_FALSE(drained.error.has_value()) << c.label;
    EXPECT_EQ(drained.bytes, c.expected) << c.label;
  }
}

TEST(ReaderFactory, DecodedFilesFillTheScanBuffer) {
  ScratchDir dir;
  // The two sizes sit on either side of a boundary: the first fills one scan buffer exactly, and
  // the second leaves one byte over for another.
  for (const std::size_t size : {kBatchedBufferBytes, kBatchedBufferBytes + 1}) {
    const std::string content = sample_text(size);
    testing::write_file(dir.file("a.gz"), gzip_compress(content));
    testing::write_file(dir.file("a.zst"), zstd_compress(content));
    for (const char* name : {"a.gz", "a.zst"}) {
      auto reader =
          open_file_reader(dir.file(name), Compression::Unspecified, false, kBatchedBufferBytes);
      ASSERT_TRUE(reader.has_value());
      const Drained drained = drain(**reader);
      EXPECT_EQ(drained.bytes, content) << name;
      // Equal bytes alone would not show a decoder that hands out its small output blocks one by
      // one, so the size of each delivered buffer is checked too.
      EXPECT_EQ(drained.buffer_sizes, full_buffers(size, kBatchedBufferBytes)) << name;
    }
  }
}

// An empty file is valid even with a compressed extension, where a strict decoder could complain
// of a missing header.
TEST(ReaderFactory, EmptyFilesAreEmptyInputs) {
  ScratchDir dir;
  for (const char* name : {"a.json", "a.gz", "a.zst"}) {
    testing::write_file(dir.file(name), "");
    for (const bool threaded : {false, true}) {
      auto reader = open_file_reader(dir.file(name), Compression::Unspecified, threaded,
                                     kBatchedBufferBytes);
      ASSERT_TRUE(reader.has_value());
      // The end of the input is a successful read with an empty buffer, so an empty file reaches
      // it on the very first call.
      const auto first = (*reader)->next();
      ASSERT_TRUE(first.has_value()) << name;
      EXPECT_TRUE(first->empty()) << name;
    }
  }
}

TEST(ReaderFactory, DamagedCompressedFilesFailWithTheDecoderMessage) {
  ScratchDir dir;
  const std::string content = sample_text(20'000);
  const std::string zst = zstd_compress(content);
  // Dropping the last 10 bytes leaves the start of the frame intact, so the error appears only
  // once the input runs out. The gzip case fails at its header.
  const std::pair<const char*, std::string> cases[] = {
      {"cut.zst", zst.substr(0, zst.size() - 10)},
      {"bad.gz", "not gzip"},
  };
  // Paired with `cases` by index, so an entry added to one must be added to the other at the same
  // place.
  const char* messages[] = {"incomplete frame", "invalid gzip header"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testing::write_file(dir.file(cases[i].first), cases[i].second);
    for (const bool threaded : {false, true}) {
      auto reader = open_file_reader(dir.file(cases[i].first), Compression::Unspecified,
                                     threaded, kBatchedBufferBytes);
      // Opening succeeds even for damaged data; the damage comes to light only on reading.
      ASSERT_TRUE(reader.has_value());
      const Drained drained = drain(**reader);
      ASSERT_TRUE(drained.error.has_value()) << cases[i].first;
      EXPECT_EQ(drained.error->message, messages[i]);
      // The error is sticky.
      const auto again = (*reader)->next();
      // A later call must repeat the error. An empty buffer here would look like a normal end, and
      // cut data would pass for complete.
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message, messages[i]);
    }
  }
}

// Every real corpus file, compressed here, through every kind of reader the core builds.
TEST(ReaderFactory, CorpusReadsBackThroughEveryReaderKind) {
  ScratchDir dir;
  for (const std::string& name : testing::corpus_names()) {
    const std::string original = testing::read_file(testing::corpus_file(name));
    // An empty original would let every comparison below pass without testing anything.
    ASSERT_FALSE(original.empty()) << name;
    const std::string gz = gzip_compress(original);
    // Two members and two frames: the halves compressed separately.
    const std::size_t half = original.size() / 2;
    // Concatenated gzip members form one valid file, and so do concatenated zstd frames. A decoder
    // that stopped after the first would lose the second half.
    const std::string gz_pair = gzip_compress(original.substr(0, half)) +
                                gzip_compress(original.substr(half));
    const std::string zst_pair = zstd_compress(original.substr(0, half)) +
                                 zstd_compress(original.substr(half), 19);
    // The same four names are overwritten for each corpus file. That works because the readers of
    // the previous round are destroyed with their vector before the loop gets back here.
    testing::write_file(dir.file("raw.json"), original);
    testing::write_file(dir.file("one.json.gz"), gz);
    testing::write_file(dir.file("two.json.gz"), gz_pair);
    testing::write_file(dir.file("two.json.zst"), zst_pair);

    for (const std::size_t buffer_size : {kBatchedBufferBytes, kPipelinedBufferBytes}) {
      // All readers are opened before any is drained, so several are open on the same file at once
      // and each must keep its own position.
      std::vector<std::pair<std::string, OpenedReader>> readers;
      for (const char* file : {"raw.json", "one.json.gz", "two.json.gz", "two.json.zst"}) {
        for (const bool threaded : {false, true}) {
          readers.emplace_back(std::string(file) + (threaded ? " threaded" : ""),
                               open_file_reader(dir.file(file), Compression::Unspecified,
                                                threaded, buffer_size));
        }
      }
      readers.emplace_back("bytes", open_bytes_reader(shared(original), Compression::None,
                                                      buffer_size));
      readers.emplace_back("gzip bytes", open_bytes_reader(shared(gz_pair), Compression::Gzip,
                                                           buffer_size));
      readers.emplace_back("zstd bytes", open_bytes_reader(shared(zst_pair), Compression::Zstd,
                                                           buffer_size));
      // Here the decoder takes over an input object supplied by the caller, so the decoding is
      // tested apart from the file and bytes readers.
      readers.emplace_back("plugged gzip input",
                           open_decoding_reader(std::make_unique<ChunkedInput>(gz, 32'768),
                                                Decoding::Gzip, buffer_size));
      readers.emplace_back("plugged zstd input",
                           open_decoding_reader(std::make_unique<ChunkedInput>(zst_pair, 1 << 20),
                                                Decoding::Zstd, buffer_size));
      for (auto& [label, reader] : readers) {
        // Opening errors are checked only here, so the label can tell which reader failed; the
        // reader is dereferenced right after.
        ASSERT_TRUE(reader.has_value()) << label;
        const Drained drained = drain(**reader);
        EXPECT_FALSE(drained.error.has_value()) << name << " " << label;
        // Compared with `==` inside EXPECT_TRUE, because EXPECT_EQ would print both whole files on
        // a mismatch.
        EXPECT_TRUE(drained.bytes == original) << name << " " << label;
      }
    }
  }
}

}  // namespace
}  // namespace jolvan
