// Small helpers shared by the binding files: owned Python objects from
// capture texts and from C API results.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "python/pml_py_text.h"

namespace py = pybind11;

// For a binding class that holds pybind11 objects, which have hidden
// visibility.
#if defined(__GNUC__) || defined(__clang__)
#define PML_PY_HIDDEN __attribute__((visibility("hidden")))
#else
#define PML_PY_HIDDEN
#endif

// A new reference from the C API, or the Python error it set.
inline py::object checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A capture text as str, without loss (see text_to_py).
inline py::object steal_text(const std::string& s) { return checked(text_to_py(s)); }
