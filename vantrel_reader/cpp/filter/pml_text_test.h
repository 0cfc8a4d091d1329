// The test a text leaf makes: a literal compare (whole text, part of it)
// folding ASCII letter case, or a regular-expression search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filter/pml_fields.h"
#include "filter/pml_filter_values.h"
#include "filter/pml_regex.h"

struct TextTest {
    // Eq, Ne, Contains, BeginsWith, EndsWith or Regex.
    FilterOp op = FilterOp::Contains;
    std::string literal;  // the literal operators' value
    Regex regex;
    // A literal operator with an ASCII value: it may test UTF-16 directly.
    bool ascii_literal = false;
    pml_filter::CiUtf16Finder finder;  // an ascii_literal Contains: its literal

    bool matches(std::string_view text, RegexMatcher& matcher) const;
    // The test of a text of `count` UTF-16LE units (cut at the first zero
    // unit), for an ascii_literal test: the answer `matches` gives on the
    // text's UTF-8, without making it.
    bool matches_utf16(const uint8_t* units, int64_t count) const;
};

// The test of `value` by a text operator. A regular expression without
// any special character is searched for as a literal, and "^name$" (a name
// of letters, digits, '_' and blanks) compared whole: both give the same
// answers as the search, faster. Throws RegexError for an invalid pattern.
TextTest make_text_test(FilterOp op, const std::string& value);
