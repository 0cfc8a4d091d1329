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
