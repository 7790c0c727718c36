// Fuzzes the query parser and the automaton compiler: any text gives a query tree or a parse
// error (never a crash, and groups nested too deep are refused), every tree compiles to an
// automaton or to the documented build error, and the automaton's tables are consistent.
// Input: a first byte, then the text; when the byte is odd the text is cut at NUL bytes into
// a run's list of queries, which goes through compile_queries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dfa_core/dfa.h"
#include "dfa_core/parser.h"
#include "dfa_core/parser_grammar.h"
#include "dfa_core/query.h"
#include "fuzz_check.h"

namespace jolvan::fuzz {
namespace {

// Nesting of the tree: each group adds at most a disjunction, a sequence and a modifier.
std::size_t tree_depth(const Query& query) {
  std::size_t deepest = 0;
  for (const Query& child : query.children) deepest = std::max(deepest, tree_depth(child));
  return deepest + 1;
}

void check_automaton(const QueryAutomaton& automaton, std::string_view text) {
  require(automaton.state_count() >= 1, "an automaton has a start state", text);
  for (QueryAutomaton::State state = 0; state < automaton.state_count(); ++state) {
    // A state accepts exactly when some query matches there: mask 1 for a lone query (every
    // bit for the root query), the owners' bits in a fused chunk.
    require(automaton.is_accepting(state) == (automaton.accept_mask(state) != 0),
            "accepting states are those with a non-empty accept mask", text);
    for (std::uint32_t symbol = 0; symbol < automaton.symbol_count(); ++symbol) {
      const auto next = automaton.transition(state, symbol);
      require(next == QueryAutomaton::kNoState || next < automaton.state_count(),
              "transitions stay inside the automaton", text);
    }
  }
  require(!automaton.is_accepting(automaton.state_count()), "states out of range do not accept",
          text);
  // Step through the automaton with the text's own bytes as keys and its length as index.
  QueryAutomaton::State state = QueryAutomaton::kStartState;
  for (std::size_t at = 0; at < text.size() && state != QueryAutomaton::kNoState; at += 3) {
    state = at % 2 == 0 ? automaton.step_key(state, text.substr(at, 3))
                        : automaton.step_index(state, static_cast<unsigned char>(text[at]));
  }
}

void check_one_query(std::string_view text) {
  const auto parsed = parse_query(text);
  // Surrounding white space is trimmed before parsing, and error positions count from the
  // trimmed text: padding the text changes nothing at all.
  const auto padded = parse_query(" \t" + std::string(text) + "\n ");
  require(parsed == padded, "padding with white space changes nothing", text);
  if (!parsed) {
    require(parsed.error().kind != QueryParseError::Kind::UnexpectedEnd,
            "the parser never reports UnexpectedEnd", text);
    require(!parsed.error().display().empty(), "every parse error has a message", text);
    return;
  }
  require(tree_depth(*parsed) <= 4 * kMaxGroupDepth + 8, "deep groups are refused", text);
  const auto automaton = build_automaton(*parsed);
  if (!automaton) {
    require(automaton.error().kind != BuildError::Kind::Internal,
            "a parsed tree never breaks the builder", automaton.error().message);
    return;
  }
  check_automaton(*automaton, text);
}

void check_query_list(std::string_view text) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (texts.size() < 200) {
    const std::size_t end = text.find('\0', start);
    texts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto compiled = compile_queries(texts);
  // The first text that does not parse on its own is the one the compilation reports.
  std::size_t first_failure = texts.size();
  for (std::size_t i = 0; i < texts.size() && first_failure == texts.size(); ++i) {
    if (!parse_query(texts[i])) first_failure = i;
  }
  if (!compiled) {
    const CompileError& error = compiled.error();
    require(!error.is_internal(), "parsed trees never break the builder", error.display());
    require(!error.display().empty(), "every compile error has a message");
    if (const auto* parse_error = std::get_if<QueryParseError>(&error.cause)) {
      require(first_failure < texts.size() && error.query_text == texts[first_failure] &&
                  *parse_error == parse_query(texts[first_failure]).error(),
              "the first text that does not parse is reported", error.display());
    }
    return;
  }
  require(first_failure == texts.size(), "a list holding a bad text does not compile", text);
  require(compiled->size() == (texts.size() + kMaxQueriesPerAutomaton - 1) / kMaxQueriesPerAutomaton,
          "one automaton per chunk of 64 queries", text);
  std::size_t query_count = 0;
  for (const QueryAutomaton& automaton : *compiled) {
    query_count += automaton.query_texts().size();
    check_automaton(automaton, text);
  }
  require(query_count == texts.size(), "every query lands in one chunk", text);
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    jolvan::fuzz::check_query_list(text);
  } else {
    jolvan::fuzz::check_one_query(text);
  }
  return 0;
}
