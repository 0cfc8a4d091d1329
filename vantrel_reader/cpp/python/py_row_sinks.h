// Rendered rows handed to Python: as one dict per row, or as a
// pyarrow.RecordBatch imported through the Arrow PyCapsule interface.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/py_arguments.h"
#include "render/vantrel_reader.h"

namespace pml_arrow {
class RegionPool;
}

// The rows of the events at `indices`, each a dict of event_index and the
// columns; the detail text becomes a dict through json.loads.
pybind11::list read_dict_rows(const VantrelReader& reader, const IndexArgument& indices,
                              const std::vector<FieldId>& columns, int tz_offset_seconds);

// pyarrow.RecordBatch, imported on demand: nothing else needs pyarrow.
// Throws ImportError when pyarrow is missing or too old.
pybind11::object arrow_record_batch_type();

// The columns of a columnar batch that `select_fields` name, in order (as
// VantrelReader::resolve_columns gives them, into `fields`), with their
// infos. `typed`: timestamp, duration and virtualized are typed and unknown
// values null (ColumnInfo::typed); NAME_text then names the display text of
// one of those three, as read_events_batch gives it. Otherwise every column
// holds the display values. Throws std::invalid_argument for an unknown name.
std::vector<ColumnInfo> arrow_columns(const std::vector<std::string>& select_fields, bool typed,
                                      std::vector<FieldId>& fields);

// The rows of the events at `indices` as one batch of `record_batch_type`,
// the columns `columns` described by `infos` (see arrow_columns).
// Rendering runs without the GIL; large buffers come from `regions`.
pybind11::object read_arrow_batch(const VantrelReader& reader,
                                  const pybind11::object& record_batch_type,
                                  const IndexArgument& indices,
                                  const std::vector<FieldId>& columns,
                                  const std::vector<ColumnInfo>& infos, int tz_offset_seconds,
                                  const std::shared_ptr<pml_arrow::RegionPool>& regions);
