// The filter tree of filter_events: nested Python dicts, lists and tuples
// become the RawFilterNode tree the filter compiler takes.
#pragma once

#include <pybind11/pybind11.h>

#include "filter/pml_filter_compile.h"

// Throws ValueError for a malformed tree or one nested too deep.
RawFilterNode parse_filter_tree(const pybind11::handle& obj);
