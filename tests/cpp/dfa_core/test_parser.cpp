// Path-query parser: tree shapes, every error with its exact text, the six-line syntax-error
// report, index and slice limits, field-name decoding (checked against the string files of
// JSONTestSuite), and the tree builder's own checks on malformed parse trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dfa_core/parser.h"
#include "dfa_core/parser_build.h"
#include "dfa_core/parser_grammar.h"
#include "dfa_core/parser_report.h"
#include "dfa_core/peg_state.h"
#include "support/test_data.h"

namespace jolvan {
namespace {

using Kind = QueryParseError::Kind;

// The tree as text, or the error's display text.
std::string shape(std::string_view text) {
  // A failed parse becomes ordinary text, so a table row compares one string in either case and a
  // mismatch prints the parser's own message instead of stopping at a missing tree.
  const auto parsed = parse_query(text);
  return parsed ? to_string(*parsed) : "error: " + parsed.error().display();
}

// Returns the error of a query that must fail. If it parses after all, the test is marked failed
// and a default error comes back, so the caller's comparison still runs. The message dereferences
// the result, which is fine because gtest evaluates the streamed part only when the check fails,
// that is, when a tree exists.
QueryParseError error_of(std::string_view text) {
  const auto parsed = parse_query(text);
  EXPECT_FALSE(parsed.has_value()) << "parsed as " << to_string(*parsed);
  return parsed ? QueryParseError{} : parsed.error();
}

// Puts a newline between lines but none after the last: {"a", "b"} gives "a\nb". The expected
// reports therefore also state that a payload ends without a line break.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

// The query text of a quoted field with `inner` between its quotes.
std::string quoted_field(std::string_view inner) {
  std::string text;
  text += '"';
  text += inner;
  text += '"';
  return text;
}

// Both members are views, so rows must refer to text that outlives the table. The tables here use
// string literals, which live for the whole program.
struct ShapeCase {
  std::string_view text;
  std::string_view tree;
};

// Comparing the whole printed tree pins the nesting as well as the steps. Even a lone name sits in
// a Sequence, and a step with brackets gets a Sequence of its own, so a[0] and a.[0] give
// different trees. A reversed slice such as [3:1] is kept as written, neither refused nor swapped.
TEST(ParseQuery, BuildsTheTreeOfEachFormOfStep) {
  const ShapeCase cases[] = {
      {"a.b", "Sequence(Field a, Field b)"},
      {"a", "Sequence(Field a)"},
      {"a.b.c", "Sequence(Field a, Field b, Field c)"},
      {"a|b", "Disjunction(Sequence(Field a), Sequence(Field b))"},
      {"a|b.c|d", "Disjunction(Sequence(Field a), Sequence(Field b, Field c), Sequence(Field d))"},
      {"a[0][1]", "Sequence(Sequence(Field a, Index 0, Index 1))"},
      {"(a|b).c", "Sequence(Disjunction(Sequence(Field a), Sequence(Field b)), Field c)"},
      {"(a)", "Sequence(Sequence(Field a))"},
      {"a?", "Sequence(Optional(Field a))"},
      {"*", "Sequence(FieldWildcard)"},
      {"a*", "Sequence(Star(Field a))"},
      {"a.*", "Sequence(Field a, FieldWildcard)"},
      {"**", "Sequence(Star(FieldWildcard))"},
      {"(*|[*])*", "Sequence(Star(Disjunction(Sequence(FieldWildcard), Sequence(ArrayWildcard))))"},
      // A modifier binds to the last bracket of its step, not to the whole step.
      {"a[0]*", "Sequence(Sequence(Field a, Star(Index 0)))"},
      {"a[0]?", "Sequence(Sequence(Field a, Optional(Index 0)))"},
      {"(a[0])*", "Sequence(Star(Sequence(Sequence(Field a, Index 0))))"},
      {"*[1:2][*]?", "Sequence(Sequence(FieldWildcard, Range 1..2, Optional(ArrayWildcard)))"},
      // A step may start with a bracket; a group takes brackets only as a next step.
      {"a.[0]", "Sequence(Field a, Index 0)"},
      {"[*]", "Sequence(ArrayWildcard)"},
      {"[0].a", "Sequence(Index 0, Field a)"},
      {"(a|b).[0]", "Sequence(Disjunction(Sequence(Field a), Sequence(Field b)), Index 0)"},
      {"[1:3]", "Sequence(Range 1..3)"},
      {"[:3]", "Sequence(Range 0..3)"},
      {"[2:]", "Sequence(RangeFrom 2)"},
      {"[:]", "Sequence(ArrayWildcard)"},
      {"[3:1]", "Sequence(Range 3..1)"},
      {"[007]", "Sequence(Index 7)"},
      // Unquoted names run up to the next reserved character, white space or quote.
      {"$", "Sequence(Field $)"},
      {"$.a", "Sequence(Field $, Field a)"},
      {"0", "Sequence(Field 0)"},
      {"a-b.a:b.@id", "Sequence(Field a-b, Field a:b, Field @id)"},
      {"caf\u00e9.\u65e5\u672c", "Sequence(Field caf\u00e9, Field \u65e5\u672c)"},
      {"a\u00a0b", "Sequence(Field a\u00a0b)"},  // no-break space is not grammar white space
      {"\"a.b\"", "Sequence(Field a.b)"},
      {"\"a b\".\"(x)\"", "Sequence(Field a b, Field (x))"},
      {"\"\"", "Sequence(Field )"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed query
  // tells which row failed.
  for (const auto& [text, tree] : cases) {
    EXPECT_EQ(shape(text), tree) << "query: " << text;
  }
}

// White space within quotes belongs to the name. In the last row's expected text the first space
// after Field is the printer's separator and the next one is the name's own.
TEST(ParseQuery, AllowsWhiteSpaceBetweenTokensButNotInsideThem) {
  const ShapeCase cases[] = {
      {"a . b", "Sequence(Field a, Field b)"},
      {"a\n.\tb\r\n.c", "Sequence(Field a, Field b, Field c)"},
      {"a [ 0 ]", "Sequence(Sequence(Field a, Index 0))"},
      {"[ 1 : 2 ]", "Sequence(Range 1..2)"},
      {"[ : ]", "Sequence(ArrayWildcard)"},
      {"[ * ]", "Sequence(ArrayWildcard)"},
      {"( a | b ) ?", "Sequence(Optional(Disjunction(Sequence(Field a), Sequence(Field b))))"},
      {"a *", "Sequence(Star(Field a))"},
      {"\" a \"", "Sequence(Field  a )"},
  };
  for (const auto& [text, tree] : cases) {
    EXPECT_EQ(shape(text), tree) << "query: " << text;
  }
  // The space must not be dropped before the digits are read, or 1 0 would become index 10.
  // Likewise two names need a dot between them; a space neither joins them nor stands in for it.
  EXPECT_EQ(error_of("a[1 0]").kind, Kind::UnexpectedToken);
  EXPECT_EQ(error_of("a b").kind, Kind::UnexpectedToken);
}

TEST(ParseQuery, TrimsUnicodeWhiteSpaceAndReadsNothingAsTheRoot) {
  for (const std::string_view blank : {"", " ", "\n", " \t\r\n\v\f ", "\u3000\u00a0\u2028"}) {
    const auto parsed = parse_query(blank);
    // ASSERT leaves the test at once on failure, which keeps the next line from reading a tree
    // that does not exist.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->is_root()) << to_string(*parsed);
  }
  const Query a = *parse_query("a");
  for (const std::string_view padded :
       {" a ", "\ta\n", "\u00a0a\u3000", "\u0085a\u2029", "\u2000\u200aa\u202f\u205f\u1680"}) {
    // Each padded form is compared with the tree of plain a, so a single padding byte left in the
    // field name would make the trees differ.
    const auto parsed = parse_query(padded);
    ASSERT_TRUE(parsed.has_value()) << padded;
    EXPECT_EQ(*parsed, a) << padded;
  }
}

// Found by fuzzing: a stray byte next to white space was taken as part of a white-space
// character and trimmed away with it, so the query lost bytes its author wrote.
TEST(ParseQuery, TrimsOnlyWellFormedWhiteSpaceAndKeepsStrayBytes) {
  // The byte b2 has the form of a UTF-8 continuation byte, but no lead byte precedes it. Only the
  // space and tab may go, so the result must equal that of the same text without them. Further
  // down, literals are split before the letter a because a C++ hex escape takes in every hex digit
  // that follows it.
  const std::string stray_after_space = " \t\xb2.b";
  EXPECT_EQ(shape(stray_after_space), shape("\xb2.b"));
  // A stray continuation byte after a name and a space is a syntax error, not trimmed.
  EXPECT_TRUE(shape("a \x85").starts_with("error: ")) << shape("a \x85");
  // An overlong encoding of a space is no white space.
  EXPECT_EQ(shape("\xC0\xA0" "a"), "Sequence(Field \xC0\xA0" "a)");
  // The two-byte next-line character is.
  EXPECT_EQ(shape("\xC2\x85" "a" "\xC2\x85"), "Sequence(Field a)");
}

// Compares trees instead of their printed form. A missing lower bound is filled in as 0, whereas a
// missing upper bound keeps its own form, range_from, and does not turn into a range up to the
// largest number.
TEST(ParseQuery, FillsBothBoundsOfASlice) {
  EXPECT_EQ(*parse_query("[:3]"), Query::sequence({Query::range(0, 3)}));
  EXPECT_EQ(*parse_query("[1:3]"), Query::sequence({Query::range(1, 3)}));
  EXPECT_EQ(*parse_query("[2:]"), Query::sequence({Query::range_from(2)}));
}

// The limit for an index is one lower than for a slice bound. 18446744073709551615 is 2^64 - 1: it
// is accepted on either side of a colon but refused as an index, where 2^64 - 2 is the largest
// value taken.
TEST(ParseQuery, RefusesIndicesAndSliceBoundsThatDoNotFit) {
  const ShapeCase accepted[] = {
      {"[18446744073709551614]", "Sequence(Index 18446744073709551614)"},
      {"[:18446744073709551615]", "Sequence(Range 0..18446744073709551615)"},
      {"[18446744073709551615:]", "Sequence(RangeFrom 18446744073709551615)"},
      {"[0:18446744073709551615]", "Sequence(Range 0..18446744073709551615)"},
  };
  for (const auto& [text, tree] : accepted) EXPECT_EQ(shape(text), tree) << text;

  struct Refused {
    std::string_view text;
    QueryParseError error;
  };
  // The payload is the digits as written, so the leading zero of 018446744073709551616 survives.
  // The kind depends on the place of the number: a plain index gives IndexTooLarge, while a slice
  // bound that does not fit gives UnexpectedToken.
  const Refused refused[] = {
      {"[18446744073709551615]", {Kind::IndexTooLarge, "18446744073709551615"}},
      {"[99999999999999999999]", {Kind::IndexTooLarge, "99999999999999999999"}},
      {"[018446744073709551616]", {Kind::IndexTooLarge, "018446744073709551616"}},
      {"a[1][18446744073709551616]", {Kind::IndexTooLarge, "18446744073709551616"}},
      {"[99999999999999999999:]", {Kind::UnexpectedToken, "99999999999999999999"}},
      {"[:18446744073709551616]", {Kind::UnexpectedToken, "18446744073709551616"}},
      {"[1:99999999999999999999]", {Kind::UnexpectedToken, "99999999999999999999"}},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(text), error) << text;

  // Both payloads are bare digits, so the wording of the display text is what tells a user which
  // of the two cases occurred.
  EXPECT_EQ(error_of("[18446744073709551615]").display(),
            "array index 18446744073709551615 is too large to address");
  EXPECT_EQ(error_of("[99999999999999999999:]").display(),
            "Unexpected token: 99999999999999999999");
}

// The payload is this one sentence, without the position and caret of a syntax error. It must be
// the same wherever the pattern stands: first, after a dot, inside a group, or followed by
// brackets and a modifier.
TEST(ParseQuery, RefusesRegexSteps) {
  const std::string message =
      "Regex patterns (/pattern/) are not yet supported. Use field wildcards (*) or quoted "
      "field names (\"field\") instead.";
  for (const std::string_view text : {"/x/", "a./x/", "/x/.a", "(a|/b+/)", "/x/[0]?"}) {
    EXPECT_EQ(error_of(text), (QueryParseError{Kind::UnexpectedToken, message})) << text;
  }
  EXPECT_EQ(error_of("/x/").display(), "Unexpected token: " + message);
}

// Each query holds two faults of different kinds, and the leftmost must win. The first two rows
// swap the same pair of faults, so a fixed priority between kinds could not pass both. The third
// has its faults in separate alternatives of a disjunction.
TEST(ParseQuery, ReportsTheFirstFailingStepInQueryOrder) {
  EXPECT_EQ(error_of("\"\\ud800\"./x/").kind, Kind::UnpairedSurrogate);
  EXPECT_EQ(error_of("/x/.\"\\ud800\"").kind, Kind::UnexpectedToken);
  EXPECT_EQ(error_of("a[99999999999999999999]|\"a\\nb\"").kind, Kind::IndexTooLarge);
}

TEST(ParseQuery, DecodesQuotedFieldNames) {
  const ShapeCase cases[] = {
      {"\"a\\/b\"", "Sequence(Field a/b)"},
      {"\"caf\\u00e9\"", "Sequence(Field caf\u00e9)"},
      {"\"\\u00C9\\u00e9\"", "Sequence(Field \u00c9\u00e9)"},
      {"\"\\ud83d\\ude00\"", "Sequence(Field \U0001F600)"},
      {"\"\\uD83D\\uDE00!\"", "Sequence(Field \U0001F600!)"},
      {"\"\\u0041\\u002e\"", "Sequence(Field A.)"},
      {"\"\\u00a0\"", "Sequence(Field \u00a0)"},
  };
  for (const auto& [text, tree] : cases) EXPECT_EQ(shape(text), tree) << text;
}

TEST(ParseQuery, RefusesNamesNoDocumentKeyCanMatch) {
  struct Refused {
    std::string_view text;
    // An owning string, because one expected name is a single null character. It is built with an
    // explicit length; from a plain literal the string would end before the null and be empty.
    std::string name;
  };
  const Refused refused[] = {
      {"\"a\\nb\"", "a\nb"},       {"\"a\\\"b\"", "a\"b"},       {"\"a\\\\b\"", "a\\b"},
      {"a\\b", "a\\b"},            {"\"\\t\"", "\t"},            {"\"\\b\\f\\r\"", "\b\f\r"},
      {"\"\\u0000\"", std::string("\0", 1)},                    {"\"\\u001f\"", "\x1f"},
      {"\"\\u007F\"", "\x7f"},     {"\"\\u0085x\"", "\u0085x"},  {"\"\\u009f\"", "\u009f"},
      {"a\x01z", "a\x01z"},        {"a\x7fz", "a\x7fz"},
  };
  for (const auto& [text, name] : refused) {
    EXPECT_EQ(error_of(text), (QueryParseError{Kind::UnmatchableFieldName, name})) << text;
  }
  // The characters just outside the refused ranges are ordinary.
  EXPECT_EQ(shape("\"\\u00a0\\u007e\\u0020\""), "Sequence(Field \u00a0~ )");
}

// The rows cover a high half alone, a low half alone, a high half followed by an ordinary escape
// or another high half, and a pair in the wrong order. The last row is a good pair followed by a
// lone half, so the check has to go on after a pair that matched.
TEST(ParseQuery, RefusesUnpairedSurrogates) {
  // The payload is the text between the quotes, before decoding.
  for (const std::string_view inner :
       {"\\ud800", "\\udc00x", "\\ud800x", "a\\uDBFF", "\\ud800\\u0041", "\\ud800\\ud800",
        "\\ude00\\ud83d", "\\ud83d\\ude00\\ud83d"}) {
    const std::string text = quoted_field(inner);
    EXPECT_EQ(error_of(text), (QueryParseError{Kind::UnpairedSurrogate, std::string(inner)}))
        << text;
  }
}

TEST(ParseQuery, DisplaysEachErrorExactly) {
  EXPECT_EQ(error_of("\"a\\nb\"").display(),
            "field name \"a\\nb\" contains a double quote, backslash, or control character; such "
            "a key is matched against its raw (escaped) bytes in the document and can never be "
            "found by name \u2014 match it structurally instead (a `*` wildcard, or kvitems on "
            "the enclosing object)");
  EXPECT_EQ(error_of("\"\\ud800\"").display(),
            "quoted field \"\\\\ud800\" contains an unpaired \\uXXXX surrogate escape; it names "
            "no code point and can never match a document key");
  EXPECT_EQ(error_of("[99999999999999999999]").display(),
            "array index 99999999999999999999 is too large to address");
  EXPECT_EQ((QueryParseError{Kind::UnexpectedEnd, ""}).display(), "Unexpected end of input");
  EXPECT_EQ((QueryParseError{Kind::UnexpectedToken, "x"}).display(), "Unexpected token: x");
}

// --- The syntax-error report ---

struct ReportCase {
  std::string_view text;
  // One element for each line of the report: position, empty gutter, source line, caret, empty
  // gutter, message.
  std::vector<std::string> lines;
};

// In a..b the second dot is where a step had to start, so the position is 1:3 and the caret has
// two spaces of padding after the gutter. The messages name grammar rules and not missing
// punctuation: a[0 0] is reported at its bracket, column 2, where an index or range could have
// begun, not at the second 0.
TEST(ParseQuery, ReportsSyntaxErrorsAtTheFarthestFailure) {
  // What may follow a complete name at the top level. Inside an open group, as in the row for (a,
  // the same list is expected without EOI.
  const std::string any_suffix = "expected EOI, modifier, index, range, or array_wildcard";
  const ReportCase cases[] = {
      {"a..b", {" --> 1:3", "  |", "1 | a..b", "  |   ^---", "  |", "  = expected step"}},
      {"a.", {" --> 1:3", "  |", "1 | a.", "  |   ^---", "  |", "  = expected step"}},
      {"a[", {" --> 1:3", "  |", "1 | a[", "  |   ^---", "  |", "  = expected number"}},
      {"a|", {" --> 1:3", "  |", "1 | a|", "  |   ^---", "  |", "  = expected step"}},
      {"|a", {" --> 1:1", "  |", "1 | |a", "  | ^---", "  |", "  = expected step"}},
      {"()", {" --> 1:2", "  |", "1 | ()", "  |  ^---", "  |", "  = expected step"}},
      {"\"abc", {" --> 1:1", "  |", "1 | \"abc", "  | ^---", "  |", "  = expected step"}},
      {"[-1]", {" --> 1:2", "  |", "1 | [-1]", "  |  ^---", "  |", "  = expected number"}},
      {"[*", {" --> 1:2", "  |", "1 | [*", "  |  ^---", "  |", "  = expected number"}},
      {"[1:x]", {" --> 1:4", "  |", "1 | [1:x]", "  |    ^---", "  |", "  = expected number"}},
      {"a?b", {" --> 1:3", "  |", "1 | a?b", "  |   ^---", "  |", "  = expected EOI"}},
      {"(a|b)[0]",
       {" --> 1:6", "  |", "1 | (a|b)[0]", "  |      ^---", "  |", "  = expected EOI or modifier"}},
      {"(a",
       {" --> 1:3", "  |", "1 | (a", "  |   ^---", "  |",
        "  = expected modifier, index, range, or array_wildcard"}},
      {"a b", {" --> 1:3", "  |", "1 | a b", "  |   ^---", "  |", "  = " + any_suffix}},
      {"a[0 0]", {" --> 1:2", "  |", "1 | a[0 0]", "  |  ^---", "  |", "  = " + any_suffix}},
      {"/a\\/b/", {" --> 1:5", "  |", "1 | /a\\/b/", "  |     ^---", "  |", "  = " + any_suffix}},
      // Columns count characters, not bytes.
      {"caf\u00e9..b",
       {" --> 1:6", "  |", "1 | caf\u00e9..b", "  |      ^---", "  |", "  = expected step"}},
      // Only the failing line is shown; tabs before the caret are kept so it lines up.
      {"a.\n\tb..c",
       {" --> 2:4", "  |", "2 | \tb..c", "  | \t  ^---", "  |", "  = expected step"}},
      {"a..b\n.c", {" --> 1:3", "  |", "1 | a..b", "  |   ^---", "  |", "  = expected step"}},
      {"a\r\n.b[", {" --> 2:4", "  |", "2 | .b[", "  |    ^---", "  |", "  = expected number"}},
      // The gutter is as wide as the line number.
      {"a\n.b\n.b\n.b\n.b\n.b\n.b\n.b\n.b\n.c..d",
       {"  --> 10:4", "   |", "10 | .c..d", "   |    ^---", "   |", "   = expected step"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(error_of(text), (QueryParseError{Kind::UnexpectedToken, joined(lines)}))
        << "query: " << text;
  }
  // The display prefix is put straight before the payload, whose first line starts with a space of
  // its own; hence the two spaces before the arrow.
  EXPECT_EQ(error_of("a..b").display(), joined({"Unexpected token:  --> 1:3", "  |", "1 | a..b",
                                                "  |   ^---", "  |", "  = expected step"}));
}

// Counting starts after the surrounding white space is removed. In the untrimmed text the second
// dot would be at 2:4, since a line break and a space come before the name.
TEST(ParseQuery, ReportPositionsReferToTheTrimmedText) {
  EXPECT_EQ(error_of("  \n a..b \n").payload,
            joined({" --> 1:3", "  |", "1 | a..b", "  |   ^---", "  |", "  = expected step"}));
}

TEST(ParseQuery, RefusesGroupsNestedTooDeeply) {
  // Builds a name wrapped in the given number of groups: a depth of 2 gives ((a)).
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "a" + std::string(depth, ')');
  };
  // The limit is inclusive: exactly kMaxGroupDepth groups must still parse.
  EXPECT_TRUE(parse_query(nested(kMaxGroupDepth)).has_value());

  const std::string too_deep = nested(kMaxGroupDepth + 1);
  // The text starts with its opening parentheses, so the first one over the limit is character
  // kMaxGroupDepth + 1, and the caret below it needs kMaxGroupDepth spaces. The expected message
  // spells out 128, so a change of the constant also needs an edit here.
  const std::string column = std::to_string(kMaxGroupDepth + 1);
  EXPECT_EQ(error_of(too_deep),
            (QueryParseError{Kind::UnexpectedToken,
                             joined({" --> 1:" + column, "  |", "1 | " + too_deep,
                                     "  | " + std::string(kMaxGroupDepth, ' ') + "^---", "  |",
                                     "  = groups nested more than 128 deep"})}));
  // Far too deep fails the same way instead of exhausting the stack.
  EXPECT_EQ(error_of(std::string(100000, '(')).kind, Kind::UnexpectedToken);
}

// Feeds hand-made rule lists to the message builder, which reaches wordings that the queries above
// do not produce. Two names are joined by "or", three take commas as well, and unexpected rules
// come before expected ones, parted by a semicolon.
TEST(GrammarReport, NamesRulesInEachMessageForm) {
  using R = QueryRule;
  struct Case {
    std::vector<R> expected;
    std::vector<R> unexpected;
    std::string message;
  };
  const Case cases[] = {
      {{R::Step}, {}, "expected step"},
      {{R::Eoi, R::Modifier}, {}, "expected EOI or modifier"},
      {{R::Eoi, R::Index, R::Range}, {}, "expected EOI, index, or range"},
      {{}, {R::Reserved}, "unexpected reserved"},
      {{R::Number}, {R::Reserved, R::Field}, "unexpected reserved or field; expected number"},
      {{}, {}, "unknown parsing error"},
  };
  for (const auto& [expected, unexpected, message] : cases) {
    // Only the two rule lists matter to the message, so the position is a plain 0 and the last
    // member is left empty.
    EXPECT_EQ(failure_message(GrammarFailure{0, expected, unexpected, {}}), message);
  }
}

// The digit rule succeeds on the 7, and that success is what makes the negative test fail. The
// rule must then be listed as unexpected, because asking for a number would tell the user the
// opposite of the truth.
TEST(PegState, RecordsARuleThatMatchesInsideANegativeTestAsUnexpected) {
  PegState state("7");
  const auto digit = [&] {
    return state.rule(QueryRule::Number, [&] { return state.character_in_range('0', '9'); });
  };
  EXPECT_FALSE(state.negative_lookahead(digit));
  // A negative test only looks ahead: the position has to be back at the start even though its
  // body matched a character.
  EXPECT_EQ(state.position(), 0u);
  const GrammarFailure failure = state.failure();
  EXPECT_EQ(failure.unexpected, std::vector<QueryRule>{QueryRule::Number});
  EXPECT_TRUE(failure.expected.empty());
  EXPECT_EQ(failure_message(failure), "unexpected number");
}

// --- The tree builder's own checks, on trees the grammar never produces ---

ParseNode node(QueryRule rule, std::string_view text, std::vector<ParseNode> children = {}) {
  // Nothing checks that the rule, text and children fit together, which is what lets the tests
  // below build trees with a wrong child at a chosen level.
  return ParseNode{rule, text, std::move(children)};
}

// Wraps the given children in one well-formed node per level, Query, Disjunction, Sequence and
// Step, so the builder gets as far as the step and any error comes from its contents.
ParseNode query_of_step(std::vector<ParseNode> step_children) {
  using R = QueryRule;
  return node(R::Query, "",
              {node(R::Disjunction, "", {node(R::Sequence, "", {node(R::Step, "", std::move(step_children))})})});
}

// The rows go from the outside in. The first three put a wrong rule directly under the query, the
// disjunction and the sequence, so they are built by hand. The others reach the step, whose first
// child must be able to start it and whose second, in these rows, must be a known modifier.
TEST(BuildQuery, NamesTheRuleItFoundWhereItExpectedAnother) {
  using R = QueryRule;
  const ParseNode field = node(R::Field, "a");
  struct Case {
    ParseNode tree;
    std::string message;
  };
  const Case cases[] = {
      {node(R::Query, "", {node(R::Eoi, "")}), "Expected disjunction rule, got EOI"},
      {node(R::Query, "", {node(R::Disjunction, "", {node(R::Step, "")})}),
       "Expected sequence rule, got step"},
      {node(R::Query, "", {node(R::Disjunction, "", {node(R::Sequence, "", {field})})}),
       "Expected step rule, got field"},
      {query_of_step({node(R::Number, "1")}), "Unexpected start of step: number"},
      {query_of_step({field, field}), "Expected modifier, got field"},
      {query_of_step({field, node(R::Modifier, "+")}), "Unknown modifier: +"},
      {query_of_step({node(R::Modifier, "?")}), "No query to apply modifier to"},
  };
  for (const auto& [tree, message] : cases) {
    const auto built = build_query(tree);
    // Stops here if a tree was built, since the error read on the next line exists only for a
    // failed result.
    ASSERT_FALSE(built.has_value()) << to_string(*built);
    EXPECT_EQ(built.error(), (QueryParseError{Kind::UnexpectedToken, message}));
  }
}

// --- Quoted fields against the string files of JSONTestSuite ---

std::string read_file(const std::string& name) {
  // The testing:: qualifier matters: without it, read_file would name this function itself.
  return testing::read_file(testing::data_path("jsontestsuite/test_parsing/" + name));
}

// The text between the first and the last double quote of the file: the one string of a
// file such as ["\ud800"] or {"\uDFAA":0}, as written.
std::string string_literal_in(const std::string& name) {
  const std::string json = read_file(name);
  const std::size_t first = json.find('"');
  const std::size_t last = json.rfind('"');
  // Also fails for a file with fewer than two quotes, as both searches then give the same
  // position. It has to be EXPECT, because gtest's ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_LT(first, last) << name;
  return json.substr(first + 1, last - first - 1);
}

// Encodes a code point apart from the parser, so the decoding tests do not check the parser
// against itself. U+200B takes the three-byte branch and gives E2 80 8B; U+1D11E takes the
// four-byte branch and gives F0 9D 84 9E. Surrogate values are not rejected, so callers must pass
// real characters.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  } else if (cp < 0x10000) {
    out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

// Returns the decoded name alone, or a description of what came back instead, so a failed
// comparison shows the reason.
std::string field_name_of(const std::string& quoted_field) {
  const auto parsed = parse_query(quoted_field);
  if (!parsed) return "error: " + parsed.error().display();
  // The size is tested first, so the first child is not touched when the tree is empty.
  if (parsed->children.size() != 1 || parsed->children[0].kind != Query::Kind::Field) {
    return "not one field: " + to_string(*parsed);
  }
  return parsed->children[0].text;
}

// The i_ prefix in this suite marks input that a JSON parser may either accept or reject. Here the
// outcome is fixed: refusal, with the file's text returned undecoded as the payload.
TEST(ParseQueryOnJsonTestSuite, RefusesEveryLoneSurrogateEscape) {
  for (const char* file :
       {"i_string_1st_surrogate_but_2nd_missing.json", "i_string_1st_valid_surrogate_2nd_invalid.json",
        "i_string_incomplete_surrogate_and_escape_valid.json", "i_string_incomplete_surrogate_pair.json",
        "i_string_incomplete_surrogates_escape_valid.json", "i_string_invalid_lonely_surrogate.json",
        "i_string_invalid_surrogate.json", "i_string_inverted_surrogates_U+1D11E.json",
        "i_string_lone_second_surrogate.json", "i_object_key_lone_2nd_surrogate.json"}) {
    const std::string inner = string_literal_in(file);
    EXPECT_EQ(error_of(quoted_field(inner)), (QueryParseError{Kind::UnpairedSurrogate, inner}))
        << file;
  }
}

// Noncharacters such as U+FFFE are still valid code points, unlike lone surrogates, so they must
// decode and not be refused. The expected values repeat the numbers in the file names.
TEST(ParseQueryOnJsonTestSuite, DecodesEscapesToTheCodePointTheFileNames) {
  struct Named {
    const char* file;
    char32_t code_point;
  };
  for (const auto& [file, code_point] : {
           // The type is spelled out on each row because a range-for over a braced list cannot
           // deduce it from bare braces.
           Named{"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json", 0x1D11E},
           Named{"y_string_unicode_U+10FFFE_nonchar.json", 0x10FFFE},
           Named{"y_string_unicode_U+1FFFE_nonchar.json", 0x1FFFE},
           Named{"y_string_unicode_U+200B_ZERO_WIDTH_SPACE.json", 0x200B},
           Named{"y_string_unicode_U+2064_invisible_plus.json", 0x2064},
           Named{"y_string_unicode_U+FDD0_nonchar.json", 0xFDD0},
           Named{"y_string_unicode_U+FFFE_nonchar.json", 0xFFFE},
       }) {
    EXPECT_EQ(field_name_of(quoted_field(string_literal_in(file))), utf8(code_point)) << file;
  }
  // Escaped and raw spellings of the same character decode alike.
  EXPECT_EQ(field_name_of(quoted_field(string_literal_in("y_string_last_surrogates_1_and_2.json"))),
            string_literal_in("y_string_nonCharacterInUTF-8_U+10FFFF.json"));
  // The expected side is the other file's text exactly as stored, so the decoded escape is
  // compared with raw UTF-8 bytes.
  EXPECT_EQ(field_name_of(quoted_field(string_literal_in("y_string_escaped_noncharacter.json"))),
            string_literal_in("y_string_nonCharacterInUTF-8_U+FFFF.json"));
}

// These files are valid JSON, as the y_ prefix says; the refusal is about matching document keys,
// not about syntax. Only the kind is compared, because the payload would be the decoded name,
// which the escaped text in the file does not give directly.
TEST(ParseQueryOnJsonTestSuite, RefusesEscapesOfCharactersKeysAlwaysEscape) {
  for (const char* file :
       {"y_string_allowed_escapes.json", "y_string_backslash_doublequotes.json",
        "y_string_escaped_control_character.json", "y_string_null_escape.json",
        "y_string_uescaped_newline.json", "y_string_unicodeEscapedBackslash.json",
        "y_string_unicode_escaped_double_quote.json", "y_string_double_escape_n.json",
        "y_string_with_del_character.json"}) {
    EXPECT_EQ(error_of(quoted_field(string_literal_in(file))).kind, Kind::UnmatchableFieldName)
        << file;
  }
}

}  // namespace
}  // namespace jolvan
