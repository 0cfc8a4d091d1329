// Regular-expression search through PCRE2: case-insensitive, byte-wise
// (no UTF mode, ASCII case folding), ECMAScript-style escapes, searched
// unanchored. A compiled Regex is shared read-only by all threads; each
// thread matches through its own RegexMatcher.
#pragma once

#include <cstdint>
#include <functional>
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

    // True when the pattern matches anywhere in the text. PCRE2's
    // backtracking limit bounds the work at each start position; a search
    // that hits it counts as no match. Two budgets are kept, each growing
    // with the bytes searched: one that each search hitting the limit
    // costs, and one that each search costs the time it took. Once either
    // is spent, the search throws RegexBudgetExceeded naming the pattern: a
    // pattern that backtracks catastrophically ends a scan within seconds
    // instead of taking that time for each of millions of events.
    //
    // A long text is searched from a window of start positions at a time
    // (a match may still run past the window); between windows the time
    // budget is checked and the interrupt, when set, is called, so that a
    // cancel reaches a search that would take seconds.
    bool search(const Regex& re, const char* text, size_t length);
    bool search(const Regex& re, const std::string& text) {
        return search(re, text.data(), text.size());
    }

    // Called between windows of a long search; it may throw to end the
    // search (a cancelled scan). The function must outlive the searches.
    void set_interrupt(const std::function<void()>* interrupt) { interrupt_ = interrupt; }

    // True once the searches since the last time it was true took long
    // enough that a scan should look whether it was cancelled.
    bool check_due() {
        if (time_since_check_ns_ < CHECK_AFTER_NS) return false;
        time_since_check_ns_ = 0;
        return true;
    }

private:
    static constexpr int64_t CHECK_AFTER_NS = 20'000'000;

    [[noreturn]] static void budget_spent(const Regex& re);

    pcre2_real_match_data_8* match_data_ = nullptr;
    pcre2_real_match_context_8* context_ = nullptr;
    pcre2_real_jit_stack_8* jit_stack_ = nullptr;
    const std::function<void()>* interrupt_ = nullptr;
    int64_t limit_budget_;
    int64_t time_budget_ns_;
    int64_t time_since_check_ns_ = 0;
};

