// Arguments of the batch reads: event indices and lists of names.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/py_support.h"

// The int64 values of a list of event indices. Plain ints take a direct
// path; anything else goes through pybind11's conversion and its errors.
std::vector<int64_t> list_indices(const pybind11::list& items);

// The strings of a list, each converted as pybind11 converts a str argument.
std::vector<std::string> string_list(const pybind11::list& items);

// The indices of a batch: a list of ints converted as list_indices converts
// them, or a one-dimensional buffer of int64 (a NumPy array) read in place
// while it is aligned and contiguous. The buffer stays exported while the
// argument lives, so data() may be read without the GIL.
class PML_PY_HIDDEN IndexArgument {
public:
    // Throws TypeError for anything else.
    explicit IndexArgument(const pybind11::object& obj);
    const int64_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void use_copy();

    std::vector<int64_t> copy_;
    pybind11::buffer_info view_;
    const int64_t* data_ = nullptr;
    size_t size_ = 0;
};
