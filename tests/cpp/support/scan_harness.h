// Test support for the engine tests: a sink that logs every match, a renderer for built
// values, and a function that compiles queries, scans a document cut into chosen buffers and
// returns everything the scan produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "classification_kernel/kernel.h"
#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "engine/match_sink.h"
#include "values/value.h"
#include "support/memory_reader.h"

namespace jolvan::testing {

// A built value as compact text: numbers as written, strings decoded and quoted without
// escaping, members in document order.
inline void render_value(const Value& value, std::string& out) {
  switch (value.type()) {
    case JsonType::Null: out += "null"; break;
    case JsonType::Boolean: out += value.as_boolean() ? "true" : "false"; break;
    case JsonType::Number: {
      const Number& n = value.as_number();
      out += n.kind == Number::Kind::Integer ? std::to_string(n.integer) : n.text;
      break;
    }
    case JsonType::String: out += '"' + value.as_string() + '"'; break;
    case JsonType::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        render_value(element, out);
      }
      out += ']';
      break;
    }
    case JsonType::Object: {
      out += '{';
      bool first = true;
      for (const Member& member : value.as_object()) {
        if (!first) out += ',';
        first = false;
        out += '"' + member.key + "\":";
        render_value(member.value, out);
      }
      out += '}';
      break;
    }
  }
}

inline std::string render_value(const Value& value) {
  std::string out;
  render_value(value, out);
  return out;
}

// One delivered match, flattened for comparison.
struct LoggedMatch {
  std::size_t driver = 0;
  std::uint64_t queries = 0;
  // "atom:<text>", "string:<raw>", "array", "object", or "array:<value>"/"object:<value>" when
  // the value was built.
  std::string what;
  std::optional<std::string> member;

  bool operator==(const LoggedMatch&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LoggedMatch& m) {
  os << "{d" << m.driver << " q" << m.queries << " " << m.what;
  if (m.member) os << " @" << *m.member;
  return os << "}";
}

// Logs every match into a shared list; answers the settled question from a settable mask.
class LoggingSink final : public MatchSink {
 public:
  LoggingSink(std::size_t driver, std::vector<LoggedMatch>* log) : driver_(driver), log_(log) {}

  bool accept(MatchEvent& event) override {
    LoggedMatch m{driver_, event.queries, {}, {}};
    switch (event.kind) {
      case MatchedKind::Atom: m.what = "atom:" + std::string(event.text); break;
      case MatchedKind::String: m.what = "string:" + std::string(event.text); break;
      case MatchedKind::Container:
        m.what = event.container == ContainerKind::Object ? "object" : "array";
        if (event.value != nullptr) m.what += ":" + render_value(*event.value);
        break;
    }
    if (event.member_name) m.member = std::string(*event.member_name);
    log_->push_back(std::move(m));
    return accept_result;
  }

  std::uint64_t satisfied_queries() const override { return satisfied; }

  bool accept_result = true;
  std::uint64_t satisfied = 0;

 private:
  std::size_t driver_;
  std::vector<LoggedMatch>* log_;
};

// What a scan is asked to do.
struct ScanSetup {
  std::vector<std::string> queries;
  std::uint64_t recording = 0;     // per driver the same mask: bit i = query i of the chunk
  std::uint64_t member_names = 0;
  std::vector<std::optional<std::uint64_t>> limits;  // per query of the run
  RunMode mode = RunMode::Batched;
  KernelFn kernel = nullptr;
  WalkerHooks hooks;
  bool stop_at_first_error = true;  // like the run loop: no buffer after a failed one
  // Compiled on first use and shared by every scan made from this setup.
  mutable std::vector<std::shared_ptr<const QueryAutomaton>> automata;
};

// Everything a scan produced.
struct ScanOutcome {
  std::vector<LoggedMatch> matches;
  std::optional<ScanError> error;
  std::optional<std::uint64_t> bytes_covered;
  std::vector<std::string> raw_spans;

  bool operator==(const ScanOutcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ScanOutcome& outcome) {
  os << outcome.matches.size() << " matches";
  if (outcome.error) {
    os << ", error " << static_cast<int>(outcome.error->kind) << " at " << outcome.error->position
       << ": " << outcome.error->message();
  }
  return os;
}

// Compiles `setup.queries` into drivers whose sinks log into `log`; `sinks` receives them.
inline std::vector<Driver> make_drivers(const ScanSetup& setup, std::vector<LoggedMatch>* log,
                                        std::vector<LoggingSink*>* sinks = nullptr) {
  std::vector<Driver> drivers;
  if (setup.automata.empty()) {
    auto automata = compile_queries(setup.queries);
    EXPECT_TRUE(automata.has_value()) << (automata ? "" : automata.error().display());
    if (!automata) return drivers;
    for (QueryAutomaton& automaton : *automata) {
      setup.automata.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
    }
  }
  for (std::size_t chunk = 0; chunk < setup.automata.size(); ++chunk) {
    const std::size_t first_query = chunk * 64;
    DriverSetup driver_setup;
    driver_setup.query_count = std::min<std::size_t>(64, setup.queries.size() - first_query);
    driver_setup.recording_queries = setup.recording;
    driver_setup.member_name_queries = setup.member_names;
    for (std::size_t q = 0; q < driver_setup.query_count; ++q) {
      const std::size_t run_query = first_query + q;
      driver_setup.limits.push_back(run_query < setup.limits.size() ? setup.limits[run_query]
                                                                     : std::nullopt);
    }
    auto sink = std::make_unique<LoggingSink>(chunk, log);
    if (sinks != nullptr) sinks->push_back(sink.get());
    driver_setup.sink = std::move(sink);
    auto driver = Driver::create(setup.automata[chunk], std::move(driver_setup));
    EXPECT_TRUE(driver.has_value());
    drivers.push_back(std::move(*driver));
  }
  return drivers;
}

// Scans `reader` to its end like the run loop (minus the host), then finishes the engine.
inline ScanOutcome scan_reader(const ScanSetup& setup, MemoryReader& reader) {
  ScanOutcome outcome;
  Engine engine(make_drivers(setup, &outcome.matches),
                EngineOptions{setup.mode, setup.kernel, setup.hooks});
  for (;;) {
    auto buffer = reader.next();
    if (!buffer || buffer->empty()) break;
    engine.scan(*buffer);
    if (auto error = engine.take_error()) {
      if (!outcome.error) outcome.error = error;
      if (setup.stop_at_first_error) break;
    }
    engine.advance(buffer->size());
  }
  if (!outcome.error) {
    auto finished = engine.finish_end_of_input();
    if (finished) {
      outcome.bytes_covered = finished->bytes_covered;
    } else {
      outcome.error = finished.error();
    }
  }
  outcome.raw_spans = engine.raw_spans().take_spans();
  return outcome;
}

inline ScanOutcome scan_whole(const ScanSetup& setup, std::string_view document) {
  MemoryReader reader = MemoryReader::with_cuts(document, {});
  return scan_reader(setup, reader);
}

inline ScanOutcome scan_with_cuts(const ScanSetup& setup, std::string_view document,
                                  std::vector<std::size_t> cuts) {
  MemoryReader reader = MemoryReader::with_cuts(document, std::move(cuts));
  return scan_reader(setup, reader);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::string data_path(std::string_view relative) {
  return std::string(JOLVAN_DATA_DIR) + "/" + std::string(relative);
}

// Shorthands for expected matches of driver 0.
inline LoggedMatch atom(std::string_view text, std::uint64_t queries = 1) {
  return {0, queries, "atom:" + std::string(text), std::nullopt};
}
inline LoggedMatch str(std::string_view raw, std::uint64_t queries = 1) {
  return {0, queries, "string:" + std::string(raw), std::nullopt};
}
inline LoggedMatch container(std::string_view what, std::uint64_t queries = 1) {
  return {0, queries, std::string(what), std::nullopt};
}
inline LoggedMatch named(LoggedMatch m, std::string_view member) {
  m.member = std::string(member);
  return m;
}

}  // namespace jolvan::testing
