// Python binding: the module _pml_core and its class VantrelReaderCore, a
// thin wrapper of VantrelReader. Argument conversion, row sinks and record
// dicts live in the py_*.cpp files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "render/pml_arrow.h"
#include "python/py_arguments.h"
#include "python/py_filter_tree.h"
#include "python/py_records.h"
#include "python/py_row_sinks.h"
#include "python/py_support.h"
#include "render/vantrel_reader.h"

// Owns one VantrelReader and a pool of arrow memory. Scanning methods turn every Python argument
// into native values before releasing the GIL, and build Python results only after taking it back.
class PyVantrelReader {
public:
    // The file opens in the constructor; any error from VantrelReader propagates to Python as an
    // exception.
    explicit PyVantrelReader(const std::string& file_path, OpenMode mode = OpenMode::Strict)
        : reader_(std::make_unique<VantrelReader>(file_path, mode)) {}

    // A reader of what a capture cut short still holds.
    static std::unique_ptr<PyVantrelReader> salvage(const std::string& file_path) {
        // The same reader in OpenMode::Salvage. Python's plain constructor always opens in Strict
        // mode, because only file_path is bound.
        return std::make_unique<PyVantrelReader>(file_path, OpenMode::Salvage);
    }

    // Also empties the arrow region pool, so memory kept for later batches is given back once the
    // reader closes.
    void close() {
        reader_->close();
        arrow_regions_->clear();
    }

    py::dict system_details() const {
        py::dict d;
        for (const auto& kv : reader_->system_details())
            d[steal_text(kv.first)] = steal_text(kv.second);
        return d;
    }

    // The list holds the capture's tables while the dicts are built, even
    // if Python code run meanwhile lets another thread close the reader.
    py::list processes(int tz_offset_seconds) const {
        return process_dicts(reader_->processes(), tz_offset_seconds);
    }

    py::list process_modules(unsigned process_index) const {
        // The ProcessList is held for the whole call, so the entry p points to stays valid while
        // module_dicts runs.
        const VantrelReader::ProcessList processes = reader_->processes();
        const PmlProcessInfo* p = processes.find(process_index);
        // std::out_of_range reaches Python as IndexError through pybind11's standard exception
        // translation.
        if (!p)
            throw std::out_of_range("process_index " + std::to_string(process_index) +
                                    " not found");
        return module_dicts(*p);
    }

    uint32_t event_count() const { return reader_->event_count(); }
    int64_t invalid_event_count() const { return reader_->invalid_event_count(); }

    bool looks_cut_short() const { return reader_->looks_cut_short(); }

    void cancel() const { reader_->cancel(); }

    py::list filter_events(const py::object& filter_tree, int tz_offset_seconds,
                           int num_threads) const {
        // Filtering runs without the GIL inside matches; the list is built only afterwards.
        const std::vector<int64_t> indices = matches(filter_tree, tz_offset_seconds, num_threads);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(indices.size()));
        if (!list) throw std::runtime_error("Could not allocate list object!");
        // Wrapped at once, so an exception while filling the list frees it. PyList_SET_ITEM takes
        // over each new int's reference, which release() hands on without a decrement.
        py::list result = py::reinterpret_steal<py::list>(list);
        for (size_t i = 0; i < indices.size(); ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromLongLong(indices[i])).release().ptr());
        return result;
    }

    // The matches as a NumPy int64 array that owns the native result.
    py::array_t<int64_t> filter_events_array(const py::object& filter_tree,
                                             int tz_offset_seconds, int num_threads) const {
        // The vector lives on the heap so the capsule can own it; the capsule deletes it when the
        // array no longer needs its memory.
        auto indices = std::make_unique<std::vector<int64_t>>(
            matches(filter_tree, tz_offset_seconds, num_threads));
        const auto size = static_cast<py::ssize_t>(indices->size());
        const int64_t* data = indices->data();
        py::capsule owner(indices.get(), [](void* p) {
            delete static_cast<std::vector<int64_t>*>(p);
        });
        // Released only after the capsule exists: if creating the capsule throws, the unique_ptr
        // still frees the vector, so ownership passes exactly once.
        indices.release();
        return py::array_t<int64_t>(size, data, owner);
    }

    int64_t count_events(const py::object& filter_tree, int tz_offset_seconds,
                         int num_threads) const {
        // The tree is built while the GIL is held, since parsing reads Python objects; only the
        // count runs without it.
        const std::unique_ptr<RawFilterNode> tree = optional_tree(filter_tree);
        py::gil_scoped_release release;
        return reader_->count_events(tree.get(), tz_offset_seconds, num_threads);
    }

    py::dict count_by(const std::string& field, const py::object& filter_tree,
                      int tz_offset_seconds, int num_threads) const {
        // An unknown field throws std::invalid_argument, which pybind11 raises as ValueError; the
        // message lists the fields that can be counted.
        const FieldInfo* info = find_field(field);
        if (!info)
            throw std::invalid_argument("Unknown field: '" + field + "'; events can be counted by " +
                                        countable_field_names());
        const std::unique_ptr<RawFilterNode> tree = optional_tree(filter_tree);
        GroupCounts counts;
        {
            py::gil_scoped_release release;
            counts = reader_->count_by(info->id, tree.get(), tz_offset_seconds, num_threads);
        }
        py::dict out;
        // Each key is an int or a text, depending on the field; the dict keeps the order in which
        // counts lists them.
        for (const auto& [key, count] : counts) {
            py::object k = std::holds_alternative<int64_t>(key)
                               ? py::object(py::int_(std::get<int64_t>(key)))
                               : steal_text(std::get<std::string>(key));
            out[k] = py::int_(count);
        }
        return out;
    }

    py::list read_events_batch(const py::object& py_indices, const py::list& py_select_fields,
                               int tz_offset_seconds) const {
        const IndexArgument indices(py_indices);
        const std::vector<std::string> fields = string_list(py_select_fields);
        // No event, or a closed reader: no row and no name checked.
        if (indices.size() == 0 || !reader_->is_open()) return py::list();
        const std::vector<FieldId> columns = VantrelReader::resolve_columns(fields);
        return read_dict_rows(*reader_, indices, columns, tz_offset_seconds);
    }

    py::object read_events_arrow(const py::object& py_indices, const py::list& py_select_fields,
                                 int tz_offset_seconds, bool typed) const {
        py::object record_batch = arrow_record_batch_type();
        IndexArgument indices(py_indices);
        // Resolved even for no event: an empty batch still has its columns.
        std::vector<FieldId> columns;
        // arrow_columns fills columns with the field ids and returns their descriptions; both are
        // needed even for an empty batch.
        const std::vector<ColumnInfo> infos =
            arrow_columns(string_list(py_select_fields), typed, columns);
        // Named events of a closed reader are an error, not a page without
        // rows that would pass for events filtered out. Checked again after
        // the read: another thread may close the reader meanwhile.
        if (indices.size() != 0 && !reader_->is_open()) throw_closed();
        py::object batch = read_arrow_batch(*reader_, record_batch, indices, columns, infos,
                                            tz_offset_seconds, arrow_regions_);
        // A reader closed after the read is an error only when the batch has fewer rows than asked
        // for; a full batch is still returned.
        if (indices.size() != 0 && !reader_->is_open() &&
            batch.attr("num_rows").cast<size_t>() != indices.size())
            throw_closed();
        return batch;
    }

private:
    [[noreturn]] static void throw_closed() {
        throw py::value_error("reader is closed");
    }

    // The tree of a filter argument; null for None (every event).
    static std::unique_ptr<RawFilterNode> optional_tree(const py::object& filter_tree) {
        if (filter_tree.is_none()) return nullptr;
        return std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
    }

    std::vector<int64_t> matches(const py::object& filter_tree, int tz_offset_seconds,
                                 int num_threads) const {
        const std::unique_ptr<RawFilterNode> tree = optional_tree(filter_tree);
        // Compilation and the scan touch no Python object; the facade keeps
        // the capture alive even if another thread closes it.
        py::gil_scoped_release release;
        // The reader is used without the GIL; reader_ itself never changes, because close only
        // closes the reader and never resets the pointer.
        return reader_->filter_events(tree.get(), tz_offset_seconds, num_threads);
    }

    // Memory of released columnar batches, kept for the next ones.
    static constexpr size_t KEPT_ARROW_BYTES = size_t{128} << 20;

    std::unique_ptr<VantrelReader> reader_;
    // Shared, and passed to read_arrow_batch on each call, so every batch read draws on the same
    // pool.
    std::shared_ptr<pml_arrow::RegionPool> arrow_regions_ =
        std::make_shared<pml_arrow::RegionPool>(KEPT_ARROW_BYTES);
};

// Exposes the free functions fields and convert_value, and the class VantrelReaderCore.
PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "Python binding of the PML capture reader.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    m.def("fields", &field_dicts);
    m.def("convert_value", &convert_value, py::arg("field"), py::arg("text"),
          py::arg("tz_offset_seconds"), py::arg("first_event_ticks") = py::none(),
          py::arg("operator") = "==",
          "The value a filter leaf [field, operator, text] compares with, read as "
          "filter_events reads it: an int for numbers, event classes and logon ids, times "
          "(FILETIME: 100 ns ticks since 1601-01-01 UTC; written times are in the zone "
          "tz_offset_seconds east of UTC unless they name one) and durations (100 ns ticks); "
          "a bool for booleans; the text itself where the leaf compares texts. "
          "first_event_ticks is the first event's FILETIME, which HH:MM and +N[unit] times "
          "count from (None: the capture has none). ValueError names what is wrong: the field "
          "(a message starting 'Unknown field' or 'Field '), the operator ('Unknown operator' "
          "or 'Operator ') or the value.");
    // Only the constructor taking a file path is bound; salvage is the way to get a reader in
    // salvage mode.
    py::class_<PyVantrelReader>(m, "VantrelReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def_static("salvage", &PyVantrelReader::salvage, py::arg("file_path"),
                    "Opens what a capture cut short still holds: its events up to the first "
                    "record that does not fit, and the tables where they are whole.")
        .def("close", &PyVantrelReader::close)
        .def(
            "__enter__", [](PyVantrelReader& self) -> PyVantrelReader& { return self; },
            py::return_value_policy::reference)
        .def("__exit__",
             [](PyVantrelReader& self, const py::args&) {
                 // Closes on leaving a with block; returning false lets any exception raised in
                 // the block propagate.
                 self.close();
                 return false;
             })
        .def("system_details", &PyVantrelReader::system_details)
        .def("processes", &PyVantrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVantrelReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrelReader::event_count)
        .def_property_readonly("invalid_event_count", &PyVantrelReader::invalid_event_count,
                               "Events whose offset entry is invalid: no filter selects "
                               "them, and a batch that names one fails.")
        .def_property_readonly("looks_cut_short", &PyVantrelReader::looks_cut_short)
        .def("cancel", &PyVantrelReader::cancel)
        .def("filter_events", &PyVantrelReader::filter_events, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0)
        .def("filter_events_array", &PyVantrelReader::filter_events_array,
             py::arg("filter_tree"), py::arg("tz_offset_seconds"), py::arg("num_threads") = 0,
             "filter_events as a NumPy int64 array that owns the native result.")
        .def("count_events", &PyVantrelReader::count_events, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0,
             "The number of events filter_events would return.")
        .def("count_by", &PyVantrelReader::count_by, py::arg("field"), py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0,
             "The events the filter matches (every event for None), counted by the value the "
             "field's column shows: {value: count}, in the order of each value's first event. "
             "Fields: event_class, operation, result, process_name, pid, category, path (paths "
             "without regard to ASCII case, as the first event shows them).")
        .def("read_events_batch", &PyVantrelReader::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"))
        .def("read_events_arrow", &PyVantrelReader::read_events_arrow, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"), py::arg("typed") = true,
             "The events at indices (a list or a buffer of int64) as a pyarrow.RecordBatch of "
             "event_index and the columns select_fields names. typed=True: timestamp is "
             "timestamp[ns] in the fixed zone tz_offset_seconds east of UTC (UTC for 0 or an "
             "offset that is not in whole minutes), null for a time at or before 1970 or past "
             "2262; duration float64 seconds, null while pending; virtualized a bool, null when "
             "not applicable; the process columns of an event whose process the table lacks "
             "are null (process_index is kept); NAME_text names the display text of "
             "timestamp, duration or virtualized as read_events_batch gives it. typed=False: "
             "every column holds read_events_batch's values (texts for times, durations and "
             "virtualized).");
}
