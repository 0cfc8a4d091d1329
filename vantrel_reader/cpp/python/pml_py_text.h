// Lossless conversion of capture texts to Python str.
#pragma once

#include <Python.h>

#include <string>

// Strict UTF-8 where the bytes are valid. Otherwise a lone UTF-16 surrogate
// (kept by the text helpers in its three-byte form) becomes that surrogate
// code point, as Python's "surrogatepass" gives it, and any other invalid
// byte becomes U+DC80..U+DCFF, as "surrogateescape" gives it. Returns a new
// reference, or null with a Python error set (out of memory only).
PyObject* text_to_py(const char* data, size_t size);
inline PyObject* text_to_py(const std::string& s) { return text_to_py(s.data(), s.size()); }

// The bytes a Python str stands for, the inverse of text_to_py: surrogates
// in their three-byte form and the rest UTF-8, except that U+DC80..U+DCFF
// become the bytes 0x80..0xFF when `escaped_bytes`: text_to_py shows both
// alike. Returns whether the str holds a code point of that range. Throws
// the Python error for a `obj` that is no str.
bool text_from_py(PyObject* obj, bool escaped_bytes, std::string& out);
