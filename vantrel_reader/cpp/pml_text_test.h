// The test a text leaf makes: a literal compare (whole text, part of it)
// folding ASCII letter case, or a regular-expression search.
#pragma once

#include <string>
#include <string_view>

#include "pml_fields.h"
#include "pml_regex.h"

struct TextTest {
    // Eq, Ne, Contains, BeginsWith, EndsWith or Regex.
    FilterOp op = FilterOp::Contains;
    std::string literal;  // the literal operators' value
    Regex regex;

    bool matches(std::string_view text, RegexMatcher& matcher) const;
};

// The test of `value` by a text operator. A regular expression without
// any special character is searched for as a literal, and "^name$" (a name
// of letters, digits, '_' and blanks) compared whole: both give the same
// answers as the search, faster. Throws RegexError for an invalid pattern.
TextTest make_text_test(FilterOp op, const std::string& value);
