#define PCRE2_CODE_UNIT_WIDTH 8
#include "filter/pml_regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t COMPILE_OPTIONS =
    PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF;
// Bounds the backtracking of one search so that a catastrophic pattern
// costs milliseconds per text, not minutes.
constexpr uint32_t MATCH_LIMIT = 1000000;
constexpr uint32_t DEPTH_LIMIT = 10000;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 512 * 1024;
// The work budget of one matcher, in units of the match limit's count:
// room for this many searches that hit the limit, and more for every byte
// searched. Searches that end within the limit cost nothing.
constexpr int64_t INITIAL_BUDGET = 50 * int64_t{MATCH_LIMIT};
constexpr int64_t BUDGET_PER_BYTE = 1000;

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

RegexMatcher::RegexMatcher() : budget_(INITIAL_BUDGET) {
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

bool RegexMatcher::search(const Regex& re, const char* text, size_t length) {
    if (!re.valid()) return false;
    const int rc = pcre2_match(re.code(), reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0,
                               match_data_, context_);
    const int64_t gained = static_cast<int64_t>(std::min<size_t>(length, 1u << 30)) * BUDGET_PER_BYTE;
    budget_ = std::min(budget_ + gained, INT64_MAX / 2);
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
        budget_ -= MATCH_LIMIT;
        if (budget_ < 0)
            throw RegexBudgetExceeded("Regular expression '" + re.pattern() +
                                      "' needs too much backtracking on this capture; "
                                      "the filter was stopped");
    }
    // rc 0: matched, with more groups than the one-pair vector holds.
    return rc >= 0;
}
