/*
 * Matches a trimmed path query by recursive descent and yields a tree of rule nodes, or the
 * failure to report. The rule methods share one PegState, which holds the position and the nodes.
 * Control runs from query() down through disjunction, sequence and step to fields, brackets,
 * regexes and groups; a group leads back to disjunction, the only recursion, which is why depth is
 * counted there. Matching settles shape only: number size, surrogate pairing and the refusal of
 * regexes are left to build_query.
 */
#include "dfa_core/parser_grammar.h"

#include <fmt/format.h>

namespace jolvan {
namespace {

using R = QueryRule;

// One method per rule, in the grammar's declaration order. Within a normal rule, elements
// of a sequence are separated by `s_.skip()` (implicit whitespace); atomic rules switch it
// off for everything they call, so the rules below `field`, `regex` and `number` omit it.
class QueryGrammar {
 public:
  explicit QueryGrammar(PegState& state) : s_(state) {}

  // WHITESPACE (implicit): " " | "\t" | "\n" | "\r". Never recorded, never a node.
  bool whitespace() {
    // Used to end unquoted names; blanks between elements go through s_.skip(). Only these four
    // characters count, so a no-break space inside a query becomes part of a name.
    return s_.literal(" ") || s_.literal("\t") || s_.literal("\n") || s_.literal("\r");
  }

  // reserved: "." | "|" | "*" | "?" | "[" | "]" | "(" | ")" | "/"
  bool reserved() {
    return s_.rule(R::Reserved, [&] {
      // A colon is not in this set, so `a:b` is one unquoted name.
      return s_.literal(".") || s_.literal("|") || s_.literal("*") || s_.literal("?") ||
             s_.literal("[") || s_.literal("]") || s_.literal("(") || s_.literal(")") ||
             s_.literal("/");
    });
  }

  // query: SOI ~ disjunction ~ EOI
  bool query() {
    return s_.rule(R::Query, [&] {
      return s_.sequence([&] {
        // Without the closing eoi(), a valid prefix would be enough: `a)` would match as `a`.
        return s_.start_of_input() && s_.skip() && disjunction() && s_.skip() && eoi();
      });
    });
  }

  bool eoi() {
    return s_.rule(R::Eoi, [&] { return s_.end_of_input(); });
  }

  // disjunction: sequence ~ ("|" ~ sequence)*
  bool disjunction() {
    return s_.rule(R::Disjunction, [&] {
      return s_.sequence([&] {
        // A bar must be followed by a sequence, so `a|` and `a||b` fail. Dots bind tighter than
        // bars: `a|b.c` has the alternatives `a` and `b.c`.
        return sequence() && s_.skip() && s_.zero_or_more([&] {
          return s_.sequence([&] { return s_.literal("|") && s_.skip() && sequence(); });
        });
      });
    });
  }

  // group: "(" ~ disjunction ~ ")"
  bool group() {
    return s_.rule(R::Group, [&] {
      // Taken before the parenthesis is consumed, so a depth error points at the group that went
      // too deep.
      const std::size_t open_position = s_.position();
      return s_.sequence([&] {
        return s_.literal("(") && s_.skip() && nested_disjunction(open_position) && s_.skip() &&
               s_.literal(")");
      });
    });
  }

  bool nested_disjunction(std::size_t open_position) {
    // The check comes before the increment, so 128 nested groups pass and the 129th opening
    // parenthesis aborts.
    if (group_depth_ == kMaxGroupDepth) {
      s_.abort(open_position, fmt::format("groups nested more than {} deep", kMaxGroupDepth));
      return false;
    }
    ++group_depth_;
    const bool matched = disjunction();
    // Runs whether or not the match succeeded; otherwise failed groups would use up depth for
    // later siblings, as the counter is not part of the state that s_ keeps.
    --group_depth_;
    return matched;
  }

  // sequence: step ~ ("." ~ step)*
  bool sequence() {
    return s_.rule(R::Sequence, [&] {
      return s_.sequence([&] {
        // Each dot needs a step after it, so `a.` and `a..b` fail.
        return step() && s_.skip() && s_.zero_or_more([&] {
          return s_.sequence([&] { return s_.literal(".") && s_.skip() && step(); });
        });
      });
    });
  }

  // step: (field ~ B* | (index | range | array_wildcard | field_wildcard) ~ B*
  //        | regex ~ B* | group) ~ modifier?
  // where B is (index | range | array_wildcard).
  bool step() {
    return s_.rule(R::Step, [&] {
      return s_.sequence([&] {
        // At most one modifier, and it ends the step: `a[0]*` matches, but `a*[0]` and `a*?` do
        // not. In `**` the first star is the field wildcard and the second the modifier.
        return step_start() && s_.skip() && s_.optional([&] { return modifier(); });
      });
    });
  }

  bool step_start() {
    // The openers keep these alternatives apart: a field cannot start with a reserved character,
    // so `*`, `[`, `/` and `(` fall through to the later ones. A group takes no bracket suffix, so
    // `(a)[0]` is refused.
    return s_.sequence([&] { return field() && s_.skip() && brackets(); }) ||
           s_.sequence([&] {
             return (index() || range() || array_wildcard() || field_wildcard()) && s_.skip() &&
                    brackets();
           }) ||
           s_.sequence([&] { return regex() && s_.skip() && brackets(); }) || group();
  }

  bool brackets() {
    // The three forms share the opening bracket. For `[1:3]`, index() gets as far as the colon and
    // fails, then range() starts again from the bracket.
    return s_.zero_or_more([&] { return index() || range() || array_wildcard(); });
  }

  // modifier: "*" | "?"
  bool modifier() {
    return s_.rule(R::Modifier, [&] { return s_.literal("*") || s_.literal("?"); });
  }

  // field (atomic): quoted_field | unquoted_field
  bool field() {
    return s_.rule(R::Field, [&] {
      return s_.atomic([&] { return quoted_field() || unquoted_field(); });
    });
  }

  // index: "[" ~ number ~ "]"
  bool index() {
    return s_.rule(R::Index, [&] {
      return s_.sequence([&] {
        return s_.literal("[") && s_.skip() && number() && s_.skip() && s_.literal("]");
      });
    });
  }

  // range: "[" ~ range_start? ~ ":" ~ range_end? ~ "]"
  bool range() {
    return s_.rule(R::Range, [&] {
      return s_.sequence([&] {
        // Both bounds may be absent, and `[:]` is built as an array wildcard. The order of the
        // bounds is not checked here.
        return s_.literal("[") && s_.skip() && s_.optional([&] { return range_start(); }) &&
               s_.skip() && s_.literal(":") && s_.skip() &&
               s_.optional([&] { return range_end(); }) && s_.skip() && s_.literal("]");
      });
    });
  }

  bool range_start() {
    // The wrapper rule tells the builder which bound it has: `[5:]` and `[:5]` each give a single
    // bound node, told apart only by its rule.
    return s_.rule(R::RangeStart, [&] { return number(); });
  }

  bool range_end() {
    return s_.rule(R::RangeEnd, [&] { return number(); });
  }

  // array_wildcard: "[" ~ "*" ~ "]"
  bool array_wildcard() {
    return s_.rule(R::ArrayWildcard, [&] {
      return s_.sequence([&] {
        return s_.literal("[") && s_.skip() && s_.literal("*") && s_.skip() && s_.literal("]");
      });
    });
  }

  // field_wildcard: "*"
  bool field_wildcard() {
    return s_.rule(R::FieldWildcard, [&] { return s_.literal("*"); });
  }

  // regex (atomic): "/" ~ regex_char+ ~ "/"
  bool regex() {
    return s_.rule(R::Regex, [&] {
      return s_.atomic([&] {
        return s_.sequence([&] {
          // A matched regex still gives no query: build_query refuses it with a message of its
          // own, which needs the slashes kept in the node's text.
          return s_.literal("/") && s_.one_or_more([&] { return regex_char(); }) &&
                 s_.literal("/");
        });
      });
    });
  }

  // unquoted_field (atomic): (!(reserved | WHITESPACE | "\"") ~ ANY)+
  bool unquoted_field() {
    return s_.rule(R::UnquotedField, [&] {
      return s_.atomic([&] {
        return s_.one_or_more([&] {
          return s_.sequence([&] {
            // The lookahead consumes nothing, so any_character() takes the very character just
            // checked. A double quote also ends the name, so `a"b` is not one field.
            return s_.negative_lookahead(
                       [&] { return reserved() || whitespace() || s_.literal("\""); }) &&
                   s_.any_character();
          });
        });
      });
    });
  }

  // quoted_field (atomic): "\"" ~ string_inner ~ "\""
  bool quoted_field() {
    return s_.rule(R::QuotedField, [&] {
      return s_.atomic([&] {
        return s_.sequence(
            [&] { return s_.literal("\"") && string_inner() && s_.literal("\""); });
      });
    });
  }

  // string_inner (atomic): char*
  bool string_inner() {
    return s_.rule(R::StringInner, [&] {
      // Zero characters are allowed, so `""` is a valid field.
      return s_.atomic([&] { return s_.zero_or_more([&] { return character(); }); });
    });
  }

  // char: !("\"" | "\\") ~ ANY
  //     | "\\" ~ ("\"" | "\\" | "/" | "b" | "f" | "n" | "r" | "t")
  //     | "\\" ~ ("u" ~ H ~ H ~ H ~ H)
  bool character() {
    return s_.rule(R::Char, [&] {
      // A backslash must begin a listed escape. In `"a\q"` the repetition stops at the backslash,
      // the closing quote is not found there, and the field fails.
      return s_.sequence([&] {
               return s_.negative_lookahead(
                          [&] { return s_.literal("\"") || s_.literal("\\"); }) &&
                      s_.any_character();
             }) ||
             s_.sequence([&] {
               return s_.literal("\\") &&
                      (s_.literal("\"") || s_.literal("\\") || s_.literal("/") ||
                       s_.literal("b") || s_.literal("f") || s_.literal("n") ||
                       s_.literal("r") || s_.literal("t"));
             }) ||
             s_.sequence([&] {
               return s_.literal("\\") && s_.literal("u") && hex_digit() && hex_digit() &&
                      hex_digit() && hex_digit();
             });
    });
  }

  bool hex_digit() {
    return s_.character_in_range('0', '9') || s_.character_in_range('a', 'f') ||
           s_.character_in_range('A', 'F');
  }

  // regex_char: !"/" ~ ANY | "\\/"
  bool regex_char() {
    return s_.rule(R::RegexChar, [&] {
      return s_.sequence([&] {
               return s_.negative_lookahead([&] { return s_.literal("/"); }) &&
                      s_.any_character();
             }) ||
             s_.literal("\\/");
    });
  }

  // number (atomic): one or more of the digits 0 to 9
  bool number() {
    return s_.rule(R::Number, [&] {
      // Any length and leading zeros match, as in `[007]`; overflow is found when the builder
      // converts the digits. Blanks cannot split a number, so `[1 2]` fails.
      return s_.atomic(
          [&] { return s_.one_or_more([&] { return s_.character_in_range('0', '9'); }); });
    });
  }

 private:
  PegState& s_;
  // Groups open at the current position, not the total seen: `(a).(b)` never goes above 1.
  std::size_t group_depth_ = 0;
};

}  // namespace

std::expected<ParseNode, GrammarFailure> match_query_grammar(std::string_view text) {
  // Must outlive grammar, which keeps a reference to it.
  PegState state(text);
  QueryGrammar grammar(state);
  if (!grammar.query()) return std::unexpected(state.failure());
  return state.take_root();
}

}  // namespace jolvan
