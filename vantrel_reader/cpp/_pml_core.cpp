// Python binding: the module _pml_core and its class VantrelReaderCore.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "pml_arrow.h"
#include "pml_format.h"
#include "pml_py_text.h"
#include "vantrel_reader.h"

namespace py = pybind11;

namespace {

// Deeper trees than this are refused: conversion, compilation and
// evaluation recurse once per level.
constexpr int MAX_FILTER_DEPTH = 500;

// Wraps the new reference from text_to_py; a null result means a Python error is already set, so
// it is raised as it stands.
py::object steal_text(const std::string& s) {
    PyObject* o = text_to_py(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Folds ASCII letters byte by byte through unsigned char, so "and", "Or" and "not" match the
// upper-case keys below; bytes that toupper does not map stay unchanged.
std::string upper_bytes(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Converts a Python filter into a RawFilterNode tree: a one-key dict is a branch, and a list or
// tuple of three items is a leaf. The root has depth 0, so a node reached after 501 nested levels
// is refused before any further recursion.
RawFilterNode parse_filter_tree(const py::handle& obj, int depth = 0) {
    if (obj.is_none()) throw py::value_error("Unexpected None in filter tree node");
    if (depth > MAX_FILTER_DEPTH)
        throw py::value_error("Filter tree is nested more than " +
                              std::to_string(MAX_FILTER_DEPTH) + " levels deep");
    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        // A dict with zero keys or with two or more is refused here, so the loop that follows
        // reads exactly one item.
        if (d.size() != 1)
            throw py::value_error("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        py::handle key, value;
        for (auto item : d) {
            key = item.first;
            value = item.second;
        }
        // The key goes through py::str, so a non-string key is turned into text and then refused
        // by the name checks unless that text is AND, OR or NOT.
        const std::string k = upper_bytes(py::str(key).cast<std::string>());
        if (k == "NOT") {
            node.type = RawFilterNode::NOT;
            // NOT takes its value itself as the only child, with no list around it, e.g. {"NOT":
            // ["pid", ">=", 1]}.
            node.children.push_back(parse_filter_tree(value, depth + 1));
            return node;
        }
        if (k != "AND" && k != "OR")
            throw py::value_error("Unknown filter key: '" + k + "'. Expected 'AND', 'OR', or 'NOT'");
        node.type = k == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
        // Only a real list is taken here, so a tuple of children under AND or OR is refused, while
        // a leaf may be a tuple.
        if (!PyList_Check(value.ptr())) throw py::value_error("'" + k + "' value must be a list");
        py::list items = py::reinterpret_borrow<py::list>(value);
        // A single child is refused, so a one-item AND or OR has to be written as that item alone.
        if (items.size() < 2) throw py::value_error("'" + k + "' requires at least 2 children");
        node.children.reserve(items.size());
        for (py::handle child : items) node.children.push_back(parse_filter_tree(child, depth + 1));
        return node;
    }
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw py::value_error("Filter element must be a dict, list, or tuple");
    py::sequence leaf = py::reinterpret_borrow<py::sequence>(obj);
    const size_t n = leaf.size();
    if (n != 3)
        throw py::value_error("Leaf rule must be [field, op, value] (3 elements), got " +
                              std::to_string(n));
    // Field and operator must cast to str; anything else raises pybind11's cast error.
    node.type = RawFilterNode::LEAF;
    node.field_name = leaf[0].cast<std::string>();
    node.op = leaf[1].cast<std::string>();
    py::object value = leaf[2];
    // bool is tested by exact type before the int check because Python bools are also ints; True
    // would otherwise become the number 1.
    if (Py_IS_TYPE(value.ptr(), &PyBool_Type)) {
        node.value_is_bool = true;
        node.value_bool = value.ptr() == Py_True;
        node.value_str = node.value_bool ? "True" : "False";
    } else if (PyLong_Check(value.ptr())) {
        // Ints outside the int64 range make this cast throw, and the text keeps every digit, e.g.
        // 612 gives "612".
        const int64_t v = value.cast<int64_t>();
        node.value_is_num = true;
        node.value_num = static_cast<double>(v);
        node.value_str = std::to_string(v);
    } else if (PyFloat_Check(value.ptr())) {
        node.value_is_num = true;
        node.value_num = PyFloat_AsDouble(value.ptr());
        // The first snprintf only measures, the second writes into len+1 bytes to leave room for
        // the NUL, and the resize drops it; "%f" keeps six decimals, so 0.001 gives "0.001000".
        const int len = std::snprintf(nullptr, 0, "%f", node.value_num);
        std::string text(static_cast<size_t>(len) + 1, '\0');
        std::snprintf(&text[0], text.size(), "%f", node.value_num);
        text.resize(static_cast<size_t>(len));
        node.value_str = std::move(text);
    } else {
        // Any other value must cast to str, so None or a list as a leaf value raises a cast error.
        node.value_str = value.cast<std::string>();
    }
    return node;
}

// Takes ownership of a new reference from a C API call; null means the call set a Python error.
py::object checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Builds one Python dict per row straight from the rendered values; the
// detail text becomes a dict through json.loads.
class DictRowSink : public RowSink {
public:
    // Keeps a reference to the caller's list, which must outlive the sink; the "event_index" key
    // is built once and shared by every row.
    DictRowSink(py::list& out, py::object json_loads)
        : out_(out), json_loads_(std::move(json_loads)), index_key_(steal_text("event_index")) {}

    // Column keys are built once, before any row, and are indexed by column position in the calls
    // that follow.
    void columns(const std::vector<std::string>& names) override {
        for (const std::string& name : names) {
            keys_.push_back(steal_text(name));
            is_detail_.push_back(name == "detail");
        }
    }
    void begin_row(int64_t event_index) override {
        // Each row starts as a new dict holding its event index; end_row appends it, so a row
        // whose rendering throws never reaches the list.
        row_ = checked(PyDict_New());
        set(index_key_, checked(PyLong_FromLongLong(event_index)));
    }
    void text(size_t col, std::string_view v) override {
        py::object s = checked(text_to_py(v.data(), v.size()));
        // Only detail text that starts with '{' and ends with '}' is parsed, e.g. "{}" becomes an
        // empty dict while "Length: 4" stays a string; a parse failure in json.loads propagates as
        // a Python exception.
        if (is_detail_[col] && !v.empty() && v.front() == '{' && v.back() == '}')
            s = json_loads_(s);
        set(keys_[col], s);
    }
    void integer(size_t col, int64_t v) override {
        set(keys_[col], checked(PyLong_FromLongLong(v)));
    }
    void boolean(size_t col, bool v) override {
        set(keys_[col], py::reinterpret_borrow<py::object>(v ? Py_True : Py_False));
    }
    void frames(size_t col, const std::vector<uint64_t>& v) override {
        // PyList_SET_ITEM takes over each new reference, so release() hands ownership to the list
        // without leaking; the slots are filled in order, one per frame.
        py::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromUnsignedLongLong(v[i])).release().ptr());
        set(keys_[col], list);
    }
    void end_row() override {
        if (PyList_Append(out_.ptr(), row_.ptr()) != 0) throw py::error_already_set();
    }

private:
    // Raises at once if the dict insert fails, so a row is never appended with missing keys.
    void set(const py::object& key, const py::object& value) {
        if (PyDict_SetItem(row_.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    py::list& out_;
    py::object json_loads_;
    py::object index_key_;
    std::vector<py::object> keys_;
    std::vector<bool> is_detail_;
    py::object row_;
};

// Start and end times are formatted with the caller's offset in seconds; the other fields are
// stored as they are.
py::dict process_dict(const PmlProcessInfo& p, int tz) {
    py::dict d;
    d["process_index"] = p.process_index;
    d["pid"] = p.process_id;
    d["parent_pid"] = p.parent_process_id;
    d["parent_process_index"] = p.parent_process_index;
    d["authentication_id"] = p.authentication_id;
    d["session"] = p.session_number;
    d["start_time"] = steal_text(pml_fmt::format_timestamp(p.start_time, tz));
    d["end_time"] = steal_text(pml_fmt::format_timestamp(p.end_time, tz));
    d["virtualized"] = p.is_virtualized;
    d["is_64_bit"] = p.is_64bit;
    d["integrity"] = steal_text(p.integrity);
    d["user"] = steal_text(p.user);
    d["process_name"] = steal_text(p.process_name);
    d["image_path"] = steal_text(p.image_path);
    d["command_line"] = steal_text(p.command_line);
    d["company"] = steal_text(p.company);
    d["version"] = steal_text(p.version);
    d["description"] = steal_text(p.description);
    return d;
}

py::dict module_dict(const PmlModuleInfo& m) {
    py::dict d;
    d["base_address"] = m.base_address;
    d["size"] = m.size;
    d["path"] = steal_text(m.path);
    d["version"] = steal_text(m.version);
    d["company"] = steal_text(m.company);
    d["description"] = steal_text(m.description);
    d["timestamp"] = m.timestamp;
    return d;
}

// The indices of a batch: a list of ints converted as read_events_batch
// converts them, or a one-dimensional buffer of int64 (a NumPy array) read
// in place while it is aligned and contiguous.
// The int64 values of a list of event indices. Plain ints take a direct
// path; anything else goes through pybind11's conversion and its errors.
std::vector<int64_t> list_indices(const py::list& items) {
    // An exact int that fits in long long is taken directly. Subclasses of int such as bool, and
    // values such as 2**70 that set the overflow flag, go through pybind11's conversion instead,
    // which converts or raises its own error.
    std::vector<int64_t> values;
    values.reserve(items.size());
    for (py::handle h : items) {
        if (PyLong_CheckExact(h.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                values.push_back(v);
                continue;
            }
            // Clears any state left by the fast path before falling back to the slower conversion.
            PyErr_Clear();
        }
        values.push_back(h.cast<int64_t>());
    }
    return values;
}

class IndexArgument {
public:
    // A list is converted into an owned copy. Any other object must export a buffer, which stays
    // requested in view_ for as long as this argument lives, so data_ may point straight into it.
    explicit IndexArgument(const py::object& obj) {
        if (PyList_Check(obj.ptr())) {
            copy_ = list_indices(py::reinterpret_borrow<py::list>(obj));
            set_copy();
            return;
        }
        if (!PyObject_CheckBuffer(obj.ptr()))
            throw py::type_error("indices must be a list of int or a buffer of int64, not " +
                                 std::string(Py_TYPE(obj.ptr())->tp_name));
        view_ = py::reinterpret_borrow<py::buffer>(obj).request();
        // Refused unless the buffer is one-dimensional with 8-byte items and an int64 format, e.g.
        // a NumPy int32 array or a 2-D array is refused here.
        if (view_.ndim != 1 || view_.itemsize != 8 || !is_int64_format(view_.format))
            throw py::type_error("indices buffer must be one-dimensional int64, got format '" +
                                 view_.format + "' with " + std::to_string(view_.ndim) +
                                 " dimension(s)");
        const auto* base = static_cast<const uint8_t*>(view_.ptr);
        size_ = static_cast<size_t>(view_.shape[0]);
        // A contiguous, aligned buffer is read in place. Otherwise each item is copied with memcpy
        // at its stride, e.g. an array sliced [::2] has stride 16 and is copied; negative strides
        // walk backwards from base.
        if (view_.strides[0] == 8 && reinterpret_cast<uintptr_t>(base) % alignof(int64_t) == 0) {
            data_ = static_cast<const int64_t*>(view_.ptr);
            return;
        }
        copy_.resize(size_);
        for (size_t k = 0; k < size_; ++k)
            std::memcpy(&copy_[k], base + static_cast<py::ssize_t>(k) * view_.strides[0], 8);
        set_copy();
    }
    const int64_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    // Takes the format by value, so stripping the prefix leaves view_.format untouched; '>' and
    // other prefixes make the comparison fail, e.g. "<q" passes only on a little-endian host.
    static bool is_int64_format(std::string f) {
        // Native or standard size; '<' only where that is the native order.
        const uint16_t probe = 1;
        const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
        if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && little))) f.erase(0, 1);
        // "l" is accepted only because itemsize 8 was already checked by the caller.
        return f == "q" || f == "l";
    }
    void set_copy() {
        data_ = copy_.data();
        size_ = copy_.size();
    }
    std::vector<int64_t> copy_;
    py::buffer_info view_;
    const int64_t* data_ = nullptr;
    size_t size_ = 0;
};

// pyarrow.RecordBatch, imported on demand: nothing else needs pyarrow.
py::object arrow_record_batch_type() {
    py::object pyarrow;
    try {
        pyarrow = py::module_::import("pyarrow");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        e.restore();
        py::raise_from(PyExc_ImportError,
                       "read_events_arrow needs the package pyarrow: pip install pyarrow");
        throw py::error_already_set();
    }
    py::object type = pyarrow.attr("RecordBatch");
    // The capsule import method is checked up front, so an older pyarrow fails with a clear
    // message instead of an AttributeError after the rendering.
    if (!py::hasattr(type, "_import_from_c_capsule"))
        throw py::import_error("read_events_arrow needs pyarrow 14 or newer: "
                               "pip install --upgrade pyarrow");
    return type;
}

template <typename T>
void destroy_arrow_capsule(PyObject* capsule, const char* name) {
    // A capsule with a different name gives null and sets an error, which is cleared because a
    // capsule destructor cannot raise.
    auto* s = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (!s) {
        PyErr_Clear();
        return;
    }
    // A consumer that moved the struct out has set release to null, so only the struct's own
    // allocation is freed here.
    if (s->release) s->release(s);  // still ours unless the consumer moved it out
    delete s;
}

// Hands an exported struct to a capsule named as the Arrow PyCapsule
// interface names it; the capsule frees the struct if nobody takes it.
template <typename T>
py::object arrow_capsule(std::unique_ptr<T>& s, const char* name, PyCapsule_Destructor destroy) {
    // If the capsule cannot be made, the exported data is released and the unique_ptr still frees
    // the struct; on success the capsule takes ownership through s.release().
    PyObject* capsule = PyCapsule_New(s.get(), name, destroy);
    if (!capsule) {
        if (s->release) s->release(s.get());
        throw py::error_already_set();
    }
    s.release();
    return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

class PyVantrelReader {
public:
    explicit PyVantrelReader(const std::string& file_path)
        : reader_(std::make_unique<VantrelReader>(file_path)) {}

    // Empties the shared region pool too, so memory kept from earlier columnar batches is freed
    // along with the capture.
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

    py::list processes(int tz_offset_seconds) const {
        // The table is walked through pointers and sorted by process index, so the list order is
        // fixed whatever order the table iterates in.
        const ProcessTable& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
                      return a->process_index < b->process_index;
                  });
        py::list result;
        for (const PmlProcessInfo* p : sorted) result.append(process_dict(*p, tz_offset_seconds));
        return result;
    }

    py::list process_modules(unsigned process_index) const {
        const ProcessTable& table = reader_->process_table();
        auto it = table.find(process_index);
        // pybind11 raises std::out_of_range in Python as IndexError.
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) +
                                    " not found");
        py::list result;
        for (const PmlModuleInfo& m : it->second.modules) result.append(module_dict(m));
        return result;
    }

    uint32_t event_count() const { return reader_->event_count(); }

    py::list filter_events(const py::object& filter_tree, int tz_offset_seconds,
                           int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        // The tree is parsed while the GIL is still held, because parsing reads Python objects;
        // None passes a null tree to the reader.
        if (!filter_tree.is_none())
            tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        std::vector<int64_t> indices;
        {
            // Compilation and the scan touch no Python object; the facade
            // keeps the capture alive even if another thread closes it.
            py::gil_scoped_release release;
            indices = reader_->filter_events(tree.get(), tz_offset_seconds, num_threads);
        }
        // The result list is pre-sized and filled slot by slot; PyList_SET_ITEM takes over each
        // int's reference.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(indices.size()));
        if (!list) throw std::runtime_error("Could not allocate list object!");
        py::list result = py::reinterpret_steal<py::list>(list);
        for (size_t i = 0; i < indices.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(indices[i]);
            if (!v) throw py::error_already_set();
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
        }
        return result;
    }

    py::list read_events_batch(const py::list& py_indices, const py::list& py_select_fields,
                               int tz_offset_seconds) const {
        const std::vector<int64_t> indices = list_indices(py_indices);
        std::vector<std::string> fields;
        fields.reserve(py_select_fields.size());
        for (py::handle h : py_select_fields) fields.push_back(h.cast<std::string>());

        py::list result;
        // An empty index list returns before json is imported and before any rendering.
        if (indices.empty()) return result;
        // Rendering runs with the GIL held because the sink builds Python objects for every value.
        DictRowSink sink(result, py::module_::import("json").attr("loads"));
        reader_->render_events(indices.data(), indices.size(), fields, tz_offset_seconds, sink);
        return result;
    }

    py::object read_events_arrow(const py::object& py_indices, const py::list& py_select_fields,
                                 int tz_offset_seconds) const {
        // pyarrow is checked and the indices are validated before any rendering, so these errors
        // leave no batch half built.
        py::object record_batch = arrow_record_batch_type();
        IndexArgument indices(py_indices);
        std::vector<std::string> fields;
        fields.reserve(py_select_fields.size());
        for (py::handle h : py_select_fields) fields.push_back(h.cast<std::string>());
        // An empty batch still needs its columns' types, so the names are
        // resolved here even when no event is rendered.
        const std::vector<ColumnInfo> columns = VantrelReader::output_columns(fields);

        auto schema = std::make_unique<ArrowSchema>();
        auto array = std::make_unique<ArrowArray>();
        {
            // Rendering and building the columns touch no Python object (the
            // index buffer stays exported until return), and the facade keeps
            // the capture alive even if another thread closes it.
            py::gil_scoped_release release;
            // Buffers for the columns come from the reader's region pool, which this sink shares,
            // so memory from released batches can be reused here.
            pml_arrow::ArrowBatchSink sink(columns, indices.size(), arrow_regions_);
            reader_->render_events(indices.data(), indices.size(), fields, tz_offset_seconds,
                                   sink);
            sink.export_batch(schema.get(), array.get());
        }
        // The schema capsule is made first; if the array capsule then fails, the schema capsule's
        // destructor releases the schema.
        py::object schema_capsule = arrow_capsule(schema, "arrow_schema", [](PyObject* c) {
            destroy_arrow_capsule<ArrowSchema>(c, "arrow_schema");
        });
        py::object array_capsule = arrow_capsule(array, "arrow_array", [](PyObject* c) {
            destroy_arrow_capsule<ArrowArray>(c, "arrow_array");
        });
        // pyarrow takes both structs through the capsule interface, and the capsules then free
        // only the struct shells.
        return record_batch.attr("_import_from_c_capsule")(schema_capsule, array_capsule);
    }

private:
    // Memory of released columnar batches, kept for the next ones.
    static constexpr size_t KEPT_ARROW_BYTES = size_t{128} << 20;

    std::unique_ptr<VantrelReader> reader_;
    std::shared_ptr<pml_arrow::RegionPool> arrow_regions_ =
        std::make_shared<pml_arrow::RegionPool>(KEPT_ARROW_BYTES);
};

// num_threads defaults to 0 when omitted, and event_count is exposed as a read-only property
// rather than a method.
PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "Python binding of the PML capture reader.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    py::class_<PyVantrelReader>(m, "VantrelReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyVantrelReader::close)
        .def("system_details", &PyVantrelReader::system_details)
        .def("processes", &PyVantrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVantrelReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrelReader::event_count)
        .def("filter_events", &PyVantrelReader::filter_events, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0)
        .def("read_events_batch", &PyVantrelReader::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"))
        .def("read_events_arrow", &PyVantrelReader::read_events_arrow, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"));
}
