// Regular-expression search through PCRE2: case-insensitive, byte-wise
// (no UTF mode, ASCII case folding), ECMAScript-style escapes, searched
// unanchored. A compiled Regex is shared read-only by all threads; each
// thread matches through its own RegexMatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

// An invalid pattern; the message is PCRE2's.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A matcher that spent its work budget (see RegexMatcher).
class RegexBudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex {
public:
    Regex() = default;  // matches nothing
    explicit Regex(const std::string& pattern);

    bool valid() const { return code_ != nullptr; }
    const pcre2_real_code_8* code() const { return code_.get(); }
    const std::string& pattern() const { return pattern_; }

private:
    std::shared_ptr<pcre2_real_code_8> code_;
    std::string pattern_;
};

class RegexMatcher {
public:
    RegexMatcher();
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    // True when the pattern matches anywhere in the text. A search that
    // hits a PCRE2 resource limit counts as no match, and costs the
    // matcher's budget that limit; every byte searched adds to the budget.
    // Once the budget is spent, the search throws RegexBudgetExceeded
    // naming the pattern: a pattern that backtracks catastrophically on
    // every text ends a scan within seconds instead of taking the limit's
    // time for each of millions of events.
    bool search(const Regex& re, const char* text, size_t length);
    bool search(const Regex& re, const std::string& text) {
        return search(re, text.data(), text.size());
    }

private:
    pcre2_real_match_data_8* match_data_ = nullptr;
    pcre2_real_match_context_8* context_ = nullptr;
    pcre2_real_jit_stack_8* jit_stack_ = nullptr;
    int64_t budget_;
};

