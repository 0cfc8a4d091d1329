// Process, module and field descriptions as lists of Python dicts.
#pragma once

#include <pybind11/pybind11.h>

#include "render/vantrel_reader.h"

// One dict per process, in index order; times as rows show them.
pybind11::list process_dicts(const VantrelReader::ProcessList& processes, int tz_offset_seconds);

// One dict per module of the process.
pybind11::list module_dicts(const PmlProcessInfo& process);

// One dict per field, in column order: name, aliases, type, the filter
// operators it takes and a description.
pybind11::list field_dicts();
