#include "filter/pml_filter_values.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "capture/pml_bytes.h"
#include "capture/pml_utils.h"

namespace pml_filter {

namespace {

// ASCII letter case folding; other bytes stay as they are.
inline unsigned char lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

std::optional<std::string> is_exact_regex(const std::string& pattern) {
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string inner = pattern.substr(1, pattern.size() - 2);
    for (char c : inner)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ')
            return std::nullopt;
    return inner;
}

std::optional<std::string> is_plain_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    if (pattern.find_first_of("$()*+.?[\\]^{|}") != std::string::npos) return std::nullopt;
    return pattern;
}

namespace {

// The letter's other case (ASCII letters only; other bytes are their own).
unsigned char other_case(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    return c;
}

// Whether the n bytes at `text` equal `needle` folding ASCII case.
bool ci_same(const char* text, const char* needle, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (text[k] != needle[k] && lower(text[k]) != lower(needle[k])) return false;
    return true;
}

}  // namespace

bool ci_contains(std::string_view haystack, std::string_view needle) {
    const size_t n = needle.size();
    if (n == 0) return true;
    if (haystack.size() < n) return false;
    const char* const data = haystack.data();
    const size_t starts = haystack.size() - n + 1;
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    const unsigned char last = static_cast<unsigned char>(needle[n - 1]);
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time: those whose first and last bytes match (in
    // either case) are compared whole.
    const __m128i first_a = _mm_set1_epi8(static_cast<char>(first));
    const __m128i first_b = _mm_set1_epi8(static_cast<char>(other_case(first)));
    const __m128i last_a = _mm_set1_epi8(static_cast<char>(last));
    const __m128i last_b = _mm_set1_epi8(static_cast<char>(other_case(last)));
    // The last block ends at the last start, overlapping the one before.
    for (bool last_block = false; !last_block && starts >= 16;) {
        if (i + 16 > starts) {
            if (i >= starts) break;
            i = starts - 16;
            last_block = true;
        }
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
        const __m128i at_first =
            _mm_or_si128(_mm_cmpeq_epi8(head, first_a), _mm_cmpeq_epi8(head, first_b));
        const __m128i at_last =
            _mm_or_si128(_mm_cmpeq_epi8(tail, last_a), _mm_cmpeq_epi8(tail, last_b));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same(data + at + 1, needle.data() + 1, n - 1)) return true;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    for (; i < starts; ++i)
        if (lower(data[i]) == lower(static_cast<char>(first)) && ci_same(data + i, needle.data(), n))
            return true;
    return false;
}

namespace {

// Whether the n units at `units` equal the ASCII `needle` folding ASCII
// case; a unit above 0x7F equals no needle byte.
bool ci_same_utf16(const uint8_t* units, const char* needle, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const uint16_t c = rd_u16(units + 2 * k);
        if (c > 0x7F) return false;
        const char b = static_cast<char>(c);
        if (b != needle[k] && lower(b) != lower(needle[k])) return false;
    }
    return true;
}

constexpr size_t NO_MATCH = SIZE_MAX;

// The first of `starts` starts where the units equal the needle, or NO_MATCH.
[[gnu::noinline]] size_t first_match_scalar(const uint8_t* units, size_t starts,
                                          std::string_view needle) {
    for (size_t i = 0; i < starts; ++i)
        if (ci_same_utf16(units + 2 * i, needle.data(), needle.size())) return i;
    return NO_MATCH;
}

#if defined(__SSE2__)
// The same for 16 starts or more: sixteen at a time, their units packed to
// bytes (a unit above 0x7F packs to a byte no ASCII needle byte equals);
// those that pass the edges' compare are compared whole. The last block
// ends at the last start, overlapping the one before.
[[gnu::noinline]] size_t first_match_sse2(const uint8_t* units, size_t starts,
                                          std::string_view needle,
                                          const CiUtf16Finder::Edges& e) {
    const size_t n = needle.size();
    const __m128i first_fold = _mm_set1_epi8(e.first_fold);
    const __m128i first_byte = _mm_set1_epi8(e.first_byte);
    const __m128i last_fold = _mm_set1_epi8(e.last_fold);
    const __m128i last_byte = _mm_set1_epi8(e.last_byte);
    auto bytes_at = [units](size_t at) {
        const __m128i* p = reinterpret_cast<const __m128i*>(units + 2 * at);
        return _mm_packus_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    };
    for (size_t i = 0;; i += 16) {
        const bool last_block = i + 16 >= starts;
        if (last_block) i = starts - 16;
        const __m128i at_first = _mm_cmpeq_epi8(_mm_or_si128(bytes_at(i), first_fold), first_byte);
        const __m128i at_last =
            _mm_cmpeq_epi8(_mm_or_si128(bytes_at(i + n - 1), last_fold), last_byte);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same_utf16(units + 2 * at, needle.data(), n)) return at;
        }
        if (last_block) return NO_MATCH;
    }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PML_WIDE_FINDER 1
// first_match_sse2 for 32 starts or more, 32 at a time, on processors with
// AVX2. Packing works within each 16-byte half: the quarters are put back
// in order before the compare. Written apart from first_match_sse2: only
// this function is compiled for AVX2, and a template shared with it would
// not be.
__attribute__((target("avx2"))) size_t first_match_avx2(const uint8_t* units, size_t starts,
                                                        std::string_view needle,
                                                        const CiUtf16Finder::Edges& e) {
    const size_t n = needle.size();
    const __m256i first_fold = _mm256_set1_epi8(e.first_fold);
    const __m256i first_byte = _mm256_set1_epi8(e.first_byte);
    const __m256i last_fold = _mm256_set1_epi8(e.last_fold);
    const __m256i last_byte = _mm256_set1_epi8(e.last_byte);
    auto bytes_at = [units](size_t at) __attribute__((target("avx2"))) {
        const __m256i* p = reinterpret_cast<const __m256i*>(units + 2 * at);
        const __m256i packed = _mm256_packus_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
        return _mm256_permute4x64_epi64(packed, 0xD8);
    };
    for (size_t i = 0;; i += 32) {
        const bool last_block = i + 32 >= starts;
        if (last_block) i = starts - 32;
        const __m256i at_first =
            _mm256_cmpeq_epi8(_mm256_or_si256(bytes_at(i), first_fold), first_byte);
        const __m256i at_last =
            _mm256_cmpeq_epi8(_mm256_or_si256(bytes_at(i + n - 1), last_fold), last_byte);
        uint32_t mask =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(at_first, at_last)));
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same_utf16(units + 2 * at, needle.data(), n)) return at;
        }
        if (last_block) return NO_MATCH;
    }
}
#endif

char fold_bit(unsigned char c) { return static_cast<char>(other_case(c) != c ? 0x20 : 0); }

}  // namespace

CiUtf16Finder::CiUtf16Finder(std::string needle) : needle_(std::move(needle)) {
    if (needle_.empty()) return;
    const unsigned char first = static_cast<unsigned char>(needle_.front());
    const unsigned char last = static_cast<unsigned char>(needle_.back());
    edges_.first_fold = fold_bit(first);
    edges_.first_byte = static_cast<char>(first | static_cast<unsigned char>(fold_bit(first)));
    edges_.last_fold = fold_bit(last);
    edges_.last_byte = static_cast<char>(last | static_cast<unsigned char>(fold_bit(last)));
#if defined(PML_WIDE_FINDER)
    wide_ = __builtin_cpu_supports("avx2");
#endif
}

bool CiUtf16Finder::found_in(const uint8_t* units, int64_t count) const {
    const size_t n = needle_.size();
    if (n == 0) return true;
    if (count < static_cast<int64_t>(n)) return false;
    const size_t starts = static_cast<size_t>(count) - n + 1;
    size_t at = NO_MATCH;
#if defined(PML_WIDE_FINDER)
    if (wide_ && starts >= 32)
        at = first_match_avx2(units, starts, needle_, edges_);
    else
#endif
#if defined(__SSE2__)
    if (starts >= 16)
        at = first_match_sse2(units, starts, needle_, edges_);
    else
#endif
        at = first_match_scalar(units, starts, needle_);
    // The text ends at its first zero unit: the first match counts when it
    // lies before that, and no later one can lie before it.
    return at != NO_MATCH &&
           utf16le_length(units, static_cast<int64_t>(at + n)) == static_cast<int64_t>(at + n);
}

bool ci_equals_utf16(const uint8_t* units, int64_t length, std::string_view needle) {
    return length == static_cast<int64_t>(needle.size()) &&
           ci_same_utf16(units, needle.data(), needle.size());
}

bool ci_begins_with_utf16(const uint8_t* units, int64_t length, std::string_view prefix) {
    return length >= static_cast<int64_t>(prefix.size()) &&
           ci_same_utf16(units, prefix.data(), prefix.size());
}

bool ci_ends_with_utf16(const uint8_t* units, int64_t length, std::string_view suffix) {
    const int64_t n = static_cast<int64_t>(suffix.size());
    return length >= n &&
           ci_same_utf16(units + 2 * static_cast<size_t>(length - n), suffix.data(), suffix.size());
}

bool ci_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ci_same(a.data(), b.data(), a.size());
}

bool ci_begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ci_equals(text.substr(0, prefix.size()), prefix);
}

bool ci_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           ci_equals(text.substr(text.size() - suffix.size()), suffix);
}

bool read_decimal(std::string_view text, long double& out) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
    const bool integer = i == text.size();
    if (!integer) {
        if (text[i] != '.') return false;
        ++i;
        const size_t fraction = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == fraction || i != text.size()) return false;
    }
    const std::string s(text);
    errno = 0;
    char* end = nullptr;
    // Long double holds every 64-bit integer exactly.
    if (integer && s[0] == '-') {
        const long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno == ERANGE) return false;
        out = static_cast<long double>(v);
    } else if (integer) {
        const unsigned long long v = std::strtoull(s.c_str() + (s[0] == '+'), &end, 10);
        if (errno == ERANGE) return false;
        out = static_cast<long double>(v);
    } else {
        out = std::strtold(s.c_str(), &end);
        if (errno == ERANGE) return false;
    }
    return true;
}

}  // namespace pml_filter
