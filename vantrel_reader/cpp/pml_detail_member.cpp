/*
 * Finds one member in the flat JSON text the detail decoders write, without a general JSON parser.
 * It walks key/value pairs, expecting exactly ": " and ", " between them. Values are either quoted
 * strings or bare runs ending at ',' or '}'. Keys are compared with ci_equals and unescaped into
 * scratch only when they hold an escape. The returned view points into json or scratch, so it
 * lives only as long as both stay unchanged.
 */
#include "pml_detail_member.h"

#include "pml_filter_values.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends code point cp (below 0x10000) as UTF-8.
void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A JSON string at json[i] (its opening quote): moves i past its closing
// quote; the raw bytes between the quotes in `raw`, and whether they hold
// an escape.
bool read_string(std::string_view json, size_t& i, std::string_view& raw, bool& escaped) {
    if (i >= json.size() || json[i] != '"') return false;
    const size_t start = ++i;
    escaped = false;
    while (i < json.size() && json[i] != '"') {
        // A backslash skips the following byte, so an escaped quote does not end the string.
        if (json[i] == '\\') {
            escaped = true;
            ++i;
        }
        ++i;
    }
    // An unterminated string fails the whole lookup.
    if (i >= json.size()) return false;
    raw = json.substr(start, i - start);
    ++i;
    return true;
}

// The text an escaped JSON string stands for.
void unescape(std::string_view raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end is kept literally.
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = 0;
                size_t k = 0;
                for (; k < 4 && i + 1 + k < raw.size(); ++k) {
                    const int d = hex_digit(raw[i + 1 + k]);
                    if (d < 0) break;
                    cp = cp << 4 | static_cast<unsigned>(d);
                }
                // i is left on the last digit read, and the loop's ++i moves past it.
                i += k;
                put_utf8(out, cp);
                break;
            }
            default: out += c;  // '"', '\\', '/'
        }
    }
}

}  // namespace

bool find_detail_member(std::string_view json, std::string_view name, std::string& scratch,
                        DetailMember& out) {
    // Scanning starts just after the opening brace.
    size_t i = 1;
    if (json.empty() || json[0] != '{') return false;
    while (i < json.size() && json[i] != '}') {
        std::string_view key, value;
        bool key_escaped = false, value_escaped = false;
        if (!read_string(json, i, key, key_escaped)) return false;
        // Only the exact ": " separator that JsonBuilder writes is accepted; any other spacing
        // ends the search with false.
        if (json.substr(i, 2) != ": ") return false;
        i += 2;
        if (i < json.size() && json[i] == '"') {
            if (!read_string(json, i, value, value_escaped)) return false;
        } else {
            const size_t start = i;
            while (i < json.size() && json[i] != ',' && json[i] != '}') ++i;
            value = json.substr(start, i - start);
        }
        bool same;
        // scratch holds the unescaped key only for this comparison, and a matching value may
        // overwrite it next.
        if (key_escaped) {
            unescape(key, scratch);
            same = pml_filter::ci_equals(scratch, name);
        } else {
            same = pml_filter::ci_equals(key, name);
        }
        if (same) {
            if (value_escaped) {
                unescape(value, scratch);
                // out.value now points into scratch, so the next call with the same scratch
                // invalidates it.
                out.value = scratch;
            } else {
                out.value = value;
            }
            return true;
        }
        // Without ", " the loop either sees '}' and ends, or fails in read_string.
        if (json.substr(i, 2) == ", ") i += 2;
    }
    return false;
}
