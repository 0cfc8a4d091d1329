/*
 * Converts the Python arguments of batch reads into C++ index and string vectors. IndexArgument
 * either copies a list through list_indices, or requests a buffer and reads it in place when it is
 * contiguous and aligned, copying it otherwise. use_copy points data_ and size_ at copy_, so it
 * runs only after copy_ is complete.
 */
#include "python/py_arguments.h"

#include <cstring>

namespace py = pybind11;

namespace {

// Native or standard size; '<' only where that is the native order.
bool is_int64_format(std::string f) {
    // Detects host byte order at run time, so '<' is stripped only on little-endian hosts;
    // elsewhere "<q" fails to match.
    const uint16_t probe = 1;
    const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && little))) f.erase(0, 1);
    // "l" is accepted alongside "q"; the itemsize check of 8 at the caller still rejects a 4-byte
    // long.
    return f == "q" || f == "l";
}

}  // namespace

std::vector<int64_t> list_indices(const py::list& items) {
    std::vector<int64_t> values;
    values.reserve(items.size());
    for (py::handle h : items) {
        if (PyLong_CheckExact(h.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
            // A -1 with an error set means the conversion failed. The error is cleared, and the
            // value (like any overflowing one) is retried through cast, which raises its own
            // error.
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                values.push_back(v);
                continue;
            }
            PyErr_Clear();
        }
        values.push_back(h.cast<int64_t>());
    }
    return values;
}

std::vector<std::string> string_list(const py::list& items) {
    std::vector<std::string> values;
    values.reserve(items.size());
    for (py::handle h : items) values.push_back(h.cast<std::string>());
    return values;
}

IndexArgument::IndexArgument(const py::object& obj) {
    if (PyList_Check(obj.ptr())) {
        copy_ = list_indices(py::reinterpret_borrow<py::list>(obj));
        use_copy();
        return;
    }
    if (!PyObject_CheckBuffer(obj.ptr()))
        throw py::type_error("indices must be a list of int or a buffer of int64, not " +
                             std::string(Py_TYPE(obj.ptr())->tp_name));
    view_ = py::reinterpret_borrow<py::buffer>(obj).request();
    if (view_.ndim != 1 || view_.itemsize != 8 || !is_int64_format(view_.format))
        throw py::type_error("indices buffer must be one-dimensional int64, got format '" +
                             view_.format + "' with " + std::to_string(view_.ndim) +
                             " dimension(s)");
    const auto* base = static_cast<const uint8_t*>(view_.ptr);
    size_ = static_cast<size_t>(view_.shape[0]);
    // Contiguous and aligned: data_ points straight into the buffer, which view_ keeps exported.
    if (view_.strides[0] == 8 && reinterpret_cast<uintptr_t>(base) % alignof(int64_t) == 0) {
        data_ = static_cast<const int64_t*>(view_.ptr);
        return;
    }
    // Strided or misaligned: copied value by value.
    copy_.resize(size_);
    // Offsets are computed with the signed stride, so a reversed array (stride -8) is read
    // correctly: element k sits at base - 8k.
    for (size_t k = 0; k < size_; ++k)
        std::memcpy(&copy_[k], base + static_cast<py::ssize_t>(k) * view_.strides[0], 8);
    use_copy();
}

// Must follow the last change to copy_, since resizing it later would leave data_ dangling.
void IndexArgument::use_copy() {
    data_ = copy_.data();
    size_ = copy_.size();
}
