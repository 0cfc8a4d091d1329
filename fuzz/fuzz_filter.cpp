// libFuzzer target for filter compilation. The input is a filter tree in
// the JSON form the Python API takes ({"AND": [...]}, {"OR": [...]},
// {"NOT": node}, [field, op, value]); it is compiled against a small fixed
// capture of every event class (see fuzz/fuzz_fixtures.py) and scanned over
// it, and so is its negation: the two must split the events between them.
// Only the documented errors (a bad tree or pattern, a spent regex budget)
// may come out.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_checks.h"
#include "filter/pml_regex.h"
#include "filter/pml_value_grammar.h"
#include "capture/pml_utils.h"

namespace {

#include "fuzz_fixtures.inc"

using fuzz::TZ;
using fuzz::fail;

// Deeper trees are refused by the Python conversion as well.
constexpr int MAX_DEPTH = 500;

struct NotATree {};

// Reads the JSON text into a RawFilterNode the way the Python conversion
// reads the parsed document; throws NotATree where that conversion refuses.
class TreeParser {
public:
    TreeParser(const char* p, const char* end) : p_(p), end_(end) {}

    RawFilterNode document() {
        RawFilterNode node = node_at(0);
        ws();
        if (p_ != end_) throw NotATree{};
        return node;
    }

private:
    void ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) {
        ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    void expect(char c) {
        if (!eat(c)) throw NotATree{};
    }
    uint32_t hex4() {
        if (end_ - p_ < 4) throw NotATree{};
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else throw NotATree{};
        }
        return v;
    }
    // A JSON string as UTF-8; a lone surrogate cannot become a C++ string.
    std::string string() {
        expect('"');
        std::string out;
        while (true) {
            if (p_ == end_) throw NotATree{};
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') return out;
            if (c < 0x20) throw NotATree{};
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ == end_) throw NotATree{};
            const char e = *p_++;
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) throw NotATree{};
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw NotATree{};
                        p_ += 2;
                        const uint32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) throw NotATree{};
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_code_point_utf8(out, cp);
                    break;
                }
                default: throw NotATree{};
            }
        }
    }
    // A leaf's value as text, as the Python conversion writes it: a bool as
    // True or False, a number as the shortest decimal text that is it.
    void value(RawFilterNode& n) {
        ws();
        if (p_ == end_) throw NotATree{};
        if (*p_ == '"') {
            n.value_str = string();
            return;
        }
        if (end_ - p_ >= 4 && std::string(p_, 4) == "true") {
            p_ += 4;
            n.value_str = "True";
            return;
        }
        if (end_ - p_ >= 5 && std::string(p_, 5) == "false") {
            p_ += 5;
            n.value_str = "False";
            return;
        }
        const char* start = p_;
        bool integral = true;
        while (p_ != end_ && std::strchr("+-0123456789.eE", *p_) != nullptr && *p_ != '\0') {
            if (*p_ == '.' || *p_ == 'e' || *p_ == 'E') integral = false;
            ++p_;
        }
        const std::string text(start, p_);
        if (text.empty()) throw NotATree{};
        char* stop = nullptr;
        if (integral) {
            errno = 0;
            const long long v = std::strtoll(text.c_str(), &stop, 10);
            if (*stop != '\0' || errno == ERANGE) throw NotATree{};  // past int64: refused
            n.value_str = std::to_string(v);
        } else {
            const double v = std::strtod(text.c_str(), &stop);
            if (*stop != '\0' || !std::isfinite(v)) throw NotATree{};
            n.value_str = pml_filter::number_text(v);
        }
    }
    RawFilterNode node_at(int depth) {
        if (depth > MAX_DEPTH) throw NotATree{};
        RawFilterNode n;
        if (eat('{')) {
            std::string key = string();
            for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            expect(':');
            if (key == "NOT") {
                n.type = RawFilterNode::NOT;
                n.children.push_back(node_at(depth + 1));
            } else if (key == "AND" || key == "OR") {
                n.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
                expect('[');
                do {
                    n.children.push_back(node_at(depth + 1));
                } while (eat(','));
                expect(']');
                if (n.children.size() < 2) throw NotATree{};
            } else {
                throw NotATree{};
            }
            expect('}');
            return n;
        }
        expect('[');
        n.type = RawFilterNode::LEAF;
        n.field_name = string();
        expect(',');
        n.op = string();
        expect(',');
        value(n);
        expect(']');
        return n;
    }

    const char* p_;
    const char* end_;
};

const VantrelReader& capture() {
    static const VantrelReader reader(kFilterCapture, sizeof kFilterCapture);
    return reader;
}

// The events the tree matches; false for a documented refusal.
bool matches(const RawFilterNode& tree, std::vector<int64_t>& hits) {
    try {
        hits = capture().filter_events(&tree, TZ, 1);
    } catch (const std::invalid_argument&) {
        return false;  // an unknown field or operator, a value the field cannot read
    } catch (const RegexError&) {
        return false;  // a pattern PCRE2 refuses
    } catch (const RegexBudgetExceeded&) {
        return false;  // a pattern that keeps backtracking
    }
    const int64_t n = capture().event_count();
    int64_t previous = -1;
    for (int64_t i : hits) {
        if (i <= previous || i >= n) fail("filter result out of order or range");
        previous = i;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RawFilterNode tree;
    try {
        const char* text = reinterpret_cast<const char*>(data);
        tree = TreeParser(text, text + size).document();
    } catch (const NotATree&) {
        return 0;
    }
    std::vector<int64_t> hits, misses;
    if (!matches(tree, hits)) return 0;
    RawFilterNode negation;
    negation.type = RawFilterNode::NOT;
    negation.children.push_back(std::move(tree));
    if (!matches(negation, misses)) return 0;
    if (hits.size() + misses.size() != capture().event_count())
        fail("a tree and its negation do not split the events");
    for (size_t a = 0, b = 0; a < hits.size() && b < misses.size();) {
        if (hits[a] == misses[b]) fail("an event matches a tree and its negation");
        hits[a] < misses[b] ? ++a : ++b;
    }
    return 0;
}
