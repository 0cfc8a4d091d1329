#define PCRE2_CODE_UNIT_WIDTH 8
#include "filter/pml_regex.h"

#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

// PCRE2_USE_OFFSET_LIMIT lets a long text be searched a window of start
// positions at a time.
constexpr uint32_t COMPILE_OPTIONS = PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_USE_OFFSET_LIMIT;
// Bounds the backtracking at one start position so that a catastrophic
// pattern costs milliseconds per start position, not minutes.
constexpr uint32_t MATCH_LIMIT = 1000000;
// Start positions searched between two looks at the time budget and the
// interrupt.
constexpr size_t WINDOW = 256;
constexpr uint32_t DEPTH_LIMIT = 10000;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 512 * 1024;
// The work budget of one matcher, in units of the match limit's count:
// room for this many searches that hit the limit, and more for every byte
// searched. Searches that end within the limit cost nothing.
constexpr int64_t INITIAL_BUDGET = 50 * int64_t{MATCH_LIMIT};
constexpr int64_t BUDGET_PER_BYTE = 1000;
// The time budget of one matcher: two seconds of searching, and more for
// each search and each byte searched. A search with JIT takes a few
// nanoseconds a byte; one that backtracks catastrophically, milliseconds.
constexpr int64_t INITIAL_TIME_NS = 2'000'000'000;
constexpr int64_t TIME_PER_SEARCH_NS = 2'000;
constexpr int64_t TIME_PER_BYTE_NS = 100;

}  // namespace

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      COMPILE_OPTIONS, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof message);
        throw RegexError("Invalid regular expression '" + pattern +
                         "': " + reinterpret_cast<const char*>(message) + " at offset " +
                         std::to_string(error_offset));
    }
    // Without JIT support the interpreter runs the same pattern.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_.reset(code, pcre2_code_free);
}

RegexMatcher::RegexMatcher() : limit_budget_(INITIAL_BUDGET), time_budget_ns_(INITIAL_TIME_NS) {
    match_data_ = pcre2_match_data_create(1, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    jit_stack_ = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    if (!match_data_ || !context_) {
        pcre2_match_data_free(match_data_);
        pcre2_match_context_free(context_);
        pcre2_jit_stack_free(jit_stack_);
        throw std::bad_alloc();
    }
    pcre2_set_match_limit(context_, MATCH_LIMIT);
    pcre2_set_depth_limit(context_, DEPTH_LIMIT);
    if (jit_stack_) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

RegexMatcher::~RegexMatcher() {
    pcre2_match_data_free(match_data_);
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(jit_stack_);
}

void RegexMatcher::budget_spent(const Regex& re) {
    throw RegexBudgetExceeded("Regular expression '" + re.pattern() +
                              "' needs too much backtracking on this capture; "
                              "the filter was stopped");
}

bool RegexMatcher::search(const Regex& re, const char* text, size_t length) {
    if (!re.valid()) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto spent_ns = [&start] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    const int64_t bytes = static_cast<int64_t>(std::min<size_t>(length, 1u << 30));
    time_budget_ns_ = std::min(time_budget_ns_ + TIME_PER_SEARCH_NS + bytes * TIME_PER_BYTE_NS,
                               INT64_MAX / 2);
    limit_budget_ = std::min(limit_budget_ + bytes * BUDGET_PER_BYTE, INT64_MAX / 2);
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text);
    int rc = PCRE2_ERROR_NOMATCH;
    for (size_t from = 0;;) {
        // The last window takes every remaining start position, the end of
        // the text included (where an empty match starts).
        const bool last = length - from <= WINDOW;
        pcre2_set_offset_limit(context_, last ? PCRE2_UNSET : from + WINDOW - 1);
        rc = pcre2_match(re.code(), subject, length, from, 0, match_data_, context_);
        if (last || rc != PCRE2_ERROR_NOMATCH) break;
        from += WINDOW;
        if (time_budget_ns_ - spent_ns() < 0) budget_spent(re);
        if (interrupt_) (*interrupt_)();
    }
    const int64_t spent = spent_ns();
    time_since_check_ns_ += spent;
    time_budget_ns_ -= spent;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) limit_budget_ -= MATCH_LIMIT;
    if (limit_budget_ < 0 || time_budget_ns_ < 0) budget_spent(re);
    // rc 0: matched, with more groups than the one-pair vector holds.
    return rc >= 0;
}
