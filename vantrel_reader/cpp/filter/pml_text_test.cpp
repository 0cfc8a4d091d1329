/*
 * Builds and runs the test of one text leaf. make_text_test turns an operator and value into a
 * TextTest, rewriting a simple regular expression as a literal compare. The test then answers on
 * UTF-8 text through matches, or for an ASCII literal directly on UTF-16LE units through
 * matches_utf16, where Contains uses the finder built once here.
 */
#include "filter/pml_text_test.h"

#include <algorithm>

#include "filter/pml_filter_values.h"
#include "capture/pml_utils.h"

using namespace pml_filter;

bool TextTest::matches(std::string_view text, RegexMatcher& matcher) const {
    switch (op) {
        case FilterOp::Eq: return ci_equals(text, literal);
        case FilterOp::Ne: return !ci_equals(text, literal);
        case FilterOp::Contains: return ci_contains(text, literal);
        case FilterOp::BeginsWith: return ci_begins_with(text, literal);
        case FilterOp::EndsWith: return ci_ends_with(text, literal);
        // Only this case uses the matcher, and its budgets may throw RegexBudgetExceeded out of
        // the test.
        case FilterOp::Regex: return matcher.search(regex, text.data(), text.size());
        default: return false;
    }
}

bool TextTest::matches_utf16(const uint8_t* units, int64_t count) const {
    // Contains skips the length scan below, since the finder stops at the first zero unit itself.
    if (op == FilterOp::Contains) return finder.found_in(units, count);
    // The text ends at its first zero unit. Whole-text compares and prefixes
    // need to look no further than one unit past the literal's length.
    const int64_t n = static_cast<int64_t>(literal.size());
    // EndsWith needs the real end, so it measures all `count` units; for literal "abc" the others
    // measure at most 4 units, enough to tell "abc" from a longer text.
    const int64_t length =
        utf16le_length(units, op == FilterOp::EndsWith ? count : std::min(count, n + 1));
    switch (op) {
        case FilterOp::Eq: return ci_equals_utf16(units, length, literal);
        case FilterOp::Ne: return !ci_equals_utf16(units, length, literal);
        case FilterOp::BeginsWith: return ci_begins_with_utf16(units, length, literal);
        case FilterOp::EndsWith: return ci_ends_with_utf16(units, length, literal);
        default: return false;
    }
}

TextTest make_text_test(FilterOp op, const std::string& value) {
    TextTest t;
    t.op = op;
    if (op != FilterOp::Regex) {
        t.literal = value;
    } else if (auto name = is_exact_regex(value)) {
        t.op = FilterOp::Eq;
        t.literal = *name;
    } else if (auto plain = is_plain_substring(value)) {
        t.op = FilterOp::Contains;
        t.literal = *plain;
    } else {
        t.regex = Regex(value);
    }
    // A Regex test never gets the flag, and neither does a literal holding any byte of 0x80 or
    // more, so matches_utf16 is used only where ASCII units map one to one onto UTF-8 bytes.
    t.ascii_literal = t.op != FilterOp::Regex &&
                      std::all_of(t.literal.begin(), t.literal.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (t.ascii_literal && t.op == FilterOp::Contains) t.finder = CiUtf16Finder(t.literal);
    return t;
}
