/*
 * Converts capture text bytes to a Python str and back without losing any byte. text_to_py hands a
 * buffer that is strict UTF-8 throughout to Python's decoder. Otherwise it walks the bytes with
 * sequence_length, keeping each valid sequence (encoded surrogates included) as its code point and
 * turning each other byte into U+DC00 plus that byte. text_from_py reverses this: it tries
 * Python's UTF-8 encoding first, which fails only for a str holding surrogates or for a non-str,
 * then encodes the str one character at a time.
 */
#include "python/pml_py_text.h"

#include <pybind11/pybind11.h>

#include <vector>

#include "capture/pml_utils.h"

namespace {

// Length of the valid UTF-8 sequence at p (surrogates allowed when
// allow_surrogates), or 0 when the bytes there are not one.
size_t sequence_length(const unsigned char* p, size_t left, bool allow_surrogates,
                       Py_UCS4& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out because they only yield overlong forms below 0x80. For
    // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        // Rejects overlong three-byte forms: E0 80 80 would decode to 0.
        if (cp < 0x800) return 0;
        if (cp >= 0xD800 && cp <= 0xDFFF && !allow_surrogates) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        // Above the Unicode range: F4 90 80 80 decodes to 0x110000 and is refused.
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

bool is_strict_utf8(const unsigned char* p, size_t n) {
    Py_UCS4 cp;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = sequence_length(p + i, n - i, false, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

PyObject* text_to_py(const char* data, size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    if (is_strict_utf8(p, size))
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
    std::vector<Py_UCS4> units;
    // Each unit consumes at least one byte, so size is an upper bound on the count.
    units.reserve(size);
    for (size_t i = 0; i < size;) {
        Py_UCS4 cp;
        const size_t len = sequence_length(p + i, size - i, true, cp);
        if (len == 0) {
            // ASCII always decodes, so the byte here is 0x80..0xFF and lands in U+DC80..U+DCFF;
            // for example, 0xFF becomes U+DCFF.
            units.push_back(0xDC00u + p[i]);
            ++i;
        } else {
            units.push_back(cp);
            i += len;
        }
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(),
                                     static_cast<Py_ssize_t>(units.size()));
}

bool text_from_py(PyObject* obj, bool escaped_bytes, std::string& out) {
    Py_ssize_t size = 0;
    // Succeeds only when the str has no surrogates, so no code point of U+DC80..U+DCFF can be
    // present and false is correct.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size)) {
        out.assign(utf8, static_cast<size_t>(size));
        return false;
    }
    // For a non-str, the error the failed call set is rethrown as it stands.
    if (!PyUnicode_Check(obj)) throw pybind11::error_already_set();
    PyErr_Clear();  // surrogates: encoded one by one below
    const Py_ssize_t n = PyUnicode_GetLength(obj);
    bool ambiguous = false;
    out.clear();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 cp = PyUnicode_ReadChar(obj, i);
        // Example: U+DCE9 becomes the single byte 0xE9 when escaped_bytes is set; otherwise it
        // falls through to append_code_point_utf8 like any other code point.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            ambiguous = true;
            if (escaped_bytes) {
                out += static_cast<char>(cp - 0xDC00);
                continue;
            }
        }
        append_code_point_utf8(out, cp);
    }
    return ambiguous;
}
