// Text compares of filter values, and the shapes of patterns that need no
// regular expression. Values are read in pml_value_grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pml_filter {

// "^name$" with only letters, digits, '_' and blanks inside: the name.
std::optional<std::string> is_exact_regex(const std::string& pattern);
// A pattern without regular-expression syntax: the text it searches for.
std::optional<std::string> is_plain_substring(const std::string& pattern);
// Literal compares folding ASCII letter case; other bytes compare as they
// are. An empty needle is found in every text.
bool ci_contains(std::string_view haystack, std::string_view needle);
bool ci_equals(std::string_view a, std::string_view b);
bool ci_begins_with(std::string_view text, std::string_view prefix);
bool ci_ends_with(std::string_view text, std::string_view suffix);
// The same compares of an ASCII needle (every byte below 0x80) with a text
// of `length` UTF-16LE units, none of them zero. They give the answers the
// compares give on the text's UTF-8: an ASCII needle matches there only
// ASCII bytes, which are the ASCII units, one to one.
bool ci_equals_utf16(const uint8_t* units, int64_t length, std::string_view needle);
bool ci_begins_with_utf16(const uint8_t* units, int64_t length, std::string_view prefix);
bool ci_ends_with_utf16(const uint8_t* units, int64_t length, std::string_view suffix);

// Finds an ASCII needle in UTF-16LE texts as ci_contains finds it in their
// UTF-8. Starts are tried a block at a time; what a block compares is made
// once, for every text searched.
class CiUtf16Finder {
public:
    explicit CiUtf16Finder(std::string needle = {});
    // Whether the text of `count` units, ended early by a zero unit, holds
    // the needle.
    bool found_in(const uint8_t* units, int64_t count) const;

    // A block's compare: at each start, the first unit with `first_fold`
    // or-ed in equals `first_byte`, and the same for the last unit.
    // Letters are compared with bit 0x20 set on both sides, which lets a
    // few other bytes through to the whole compare, never a match out.
    struct Edges {
        char first_fold = 0, first_byte = 0, last_fold = 0, last_byte = 0;
    };

private:
    std::string needle_;
    Edges edges_;
    bool wide_ = false;  // the processor takes 32 starts at a time
};

// A whole text that reads as a decimal number (optional sign, digits,
// optional fraction), as `out`: false otherwise. Integers of up to 64 bits
// are kept exactly.
bool read_decimal(std::string_view text, long double& out);

}  // namespace pml_filter
