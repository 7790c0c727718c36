// Which matched values count as numbers for the numeric accumulators (min, max, sum, mean,
// product) and numeric streams, and the double each one stands for.
#pragma once

#include <optional>
#include <string_view>

namespace jolvan {

// Whether `text` is, in full, a floating-point literal: an optional `+` or `-`, then digits,
// digits `.` digits?, or digits? `.` digits, then an optional exponent (`e`/`E`, optional sign,
// digits); or, after the optional sign, `nan`, `inf` or `infinity` in any letter case.
bool is_float_literal(std::string_view text);

// An atom (not a string) as a number: it must start with `-` or a digit and be a float literal.
// `true`, `false` and `null` are not numbers; `-nan` and `-Infinity` are.
std::optional<double> atom_as_number(std::string_view atom);

// A string, from its raw bytes between the quotes (escapes not decoded): valid UTF-8 whose
// text, with surrounding Unicode white space removed, starts with one optional sign, then a
// digit or `.`, and is a float literal in full. So "12.5", " 3 ", "+1", ".5" and "1e3" count,
// while "NaN", "inf", "" and "12abc" do not.
std::optional<double> string_as_number(std::string_view raw);

}  // namespace jolvan
