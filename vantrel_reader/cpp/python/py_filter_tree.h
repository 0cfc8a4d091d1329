// The filter tree of filter_events: nested Python dicts, lists and tuples
// become the RawFilterNode tree the filter compiler takes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "filter/pml_filter_compile.h"

// Throws ValueError for a malformed tree or one nested too deep.
RawFilterNode parse_filter_tree(const pybind11::handle& obj);

// The value a leaf [field, op, text] compares with, read as compilation
// reads it: an int (times as FILETIMEs, durations in ticks), a bool, or the
// text itself for the fields and operators that compare texts. Throws
// std::invalid_argument (ValueError) naming what is wrong.
pybind11::object convert_value(const std::string& field, const pybind11::str& text,
                               int tz_offset_seconds, std::optional<uint64_t> first_event_ticks,
                               const std::string& op);
