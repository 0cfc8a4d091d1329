/*
 * Renders selected events into Python rows in one of two ways. read_dict_rows drives a DictRowSink
 * through reader.render_events, and each row becomes a dict appended to the result list; the sink
 * expects columns before any row. The Arrow path resolves names with arrow_columns, renders into
 * an ArrowBatchSink with the GIL released, exports schema and array structs, and passes them to
 * pyarrow's RecordBatch in capsules. Those capsules release the structs if they are never
 * consumed.
 */
#include "python/py_row_sinks.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "render/pml_arrow.h"
#include "render/pml_render.h"
#include "python/py_support.h"

namespace py = pybind11;

namespace {

// Builds one Python dict per row straight from the rendered values.
class DictRowSink final : public RowSink {
public:
    // The "event_index" key is created once and reused for every row.
    DictRowSink(py::list& out, py::object json_loads)
        : out_(out), json_loads_(std::move(json_loads)), index_key_(steal_text("event_index")) {}

    // Keys are built once per batch and indexed by column afterwards; is_detail_ marks the column
    // whose text may be parsed as JSON.
    void columns(const std::vector<ColumnInfo>& columns) override {
        for (const ColumnInfo& c : columns) {
            keys_.push_back(steal_text(c.name));
            is_detail_.push_back(c.name == "detail");
        }
        // One cache per column, so equal keys in different columns never share a str.
        shared_.resize(columns.size());
    }
    void begin_row(int64_t event_index) override {
        // A fresh dict for each row, with the event index set before any column value.
        row_ = checked(PyDict_New());
        set(index_key_, checked(PyLong_FromLongLong(event_index)));
    }
    void text(size_t col, std::string_view v) override {
        py::object s = checked(text_to_py(v.data(), v.size()));
        // A detail text such as {"a": 1} becomes a dict via json.loads; any other text stays a
        // str. Errors raised by json.loads propagate out of the render.
        if (is_detail_[col] && !v.empty() && v.front() == '{' && v.back() == '}')
            s = json_loads_(s);
        set(keys_[col], s);
    }
    // One str per process and column in a batch: every row of the process
    // holds a reference to it.
    void shared_text(size_t col, uint64_t key, std::string_view v) override {
        // operator[] inserts an empty object on the first lookup, so the str is built once and
        // later rows with the same key reuse it.
        py::object& s = shared_[col][key];
        if (!s) s = checked(text_to_py(v.data(), v.size()));
        set(keys_[col], s);
    }
    void repeated_text(size_t col, uint64_t key, std::string_view v) override {
        // Repeated texts use the same per-column cache as shared texts.
        shared_text(col, key, v);
    }
    void integer(size_t col, int64_t v) override {
        set(keys_[col], checked(PyLong_FromLongLong(v)));
    }
    void boolean(size_t col, bool v) override {
        set(keys_[col], py::reinterpret_borrow<py::object>(v ? Py_True : Py_False));
    }
    void frames(size_t col, const std::vector<uint64_t>& v) override {
        // PyList_SET_ITEM steals the reference, which is why each element is handed over with
        // release().
        py::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromUnsignedLongLong(v[i])).release().ptr());
        set(keys_[col], list);
    }
    void texts(size_t col, const TextList& v) override {
        py::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                            checked(text_to_py(v[i].data(), v[i].size())).release().ptr());
        set(keys_[col], list);
    }
    void end_row() override {
        // PyList_Append adds its own reference; row_ is replaced by the next begin_row.
        if (PyList_Append(out_.ptr(), row_.ptr()) != 0) throw py::error_already_set();
    }

private:
    // PyDict_SetItem does not steal, so key and value keep their own references.
    void set(const py::object& key, const py::object& value) {
        if (PyDict_SetItem(row_.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    py::list& out_;
    py::object json_loads_;
    py::object index_key_;
    std::vector<py::object> keys_;
    std::vector<bool> is_detail_;
    std::vector<std::unordered_map<uint64_t, py::object>> shared_;
    py::object row_;
};

template <typename T>
void destroy_arrow_capsule(PyObject* capsule, const char* name) {
    // A name mismatch returns null with an error set, which is cleared because a destructor cannot
    // raise.
    auto* s = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (!s) {
        PyErr_Clear();
        return;
    }
    if (s->release) s->release(s);  // still ours unless the consumer moved it out
    delete s;
}

// Hands an exported struct to a capsule named as the Arrow PyCapsule
// interface names it; the capsule frees the struct if nobody takes it.
template <typename T>
py::object arrow_capsule(std::unique_ptr<T>& s, const char* name, PyCapsule_Destructor destroy) {
    // If the capsule cannot be made, the struct's contents are released here while the unique_ptr
    // still owns the struct and frees it.
    PyObject* capsule = PyCapsule_New(s.get(), name, destroy);
    if (!capsule) {
        if (s->release) s->release(s.get());
        throw py::error_already_set();
    }
    // Ownership passes to the capsule only once creation has succeeded.
    s.release();
    return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

py::list read_dict_rows(const VantrelReader& reader, const IndexArgument& indices,
                        const std::vector<FieldId>& columns, int tz_offset_seconds) {
    py::list result;
    // json.loads is looked up once per call, not once per row.
    DictRowSink sink(result, py::module_::import("json").attr("loads"));
    reader.render_events(indices.data(), indices.size(), columns, tz_offset_seconds, sink);
    return result;
}

py::object arrow_record_batch_type() {
    py::object pyarrow;
    try {
        // An ImportError is re-raised with an install hint; any other error propagates unchanged.
        pyarrow = py::module_::import("pyarrow");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Restoring the original error lets raise_from chain it as the cause of the new
        // ImportError.
        e.restore();
        py::raise_from(PyExc_ImportError,
                       "read_events_arrow needs the package pyarrow: pip install pyarrow");
        throw py::error_already_set();
    }
    py::object type = pyarrow.attr("RecordBatch");
    // The capsule import entry point is required, so a pyarrow without it is refused up front.
    if (!py::hasattr(type, "_import_from_c_capsule"))
        throw py::import_error("read_events_arrow needs pyarrow 14 or newer: "
                               "pip install --upgrade pyarrow");
    return type;
}

std::vector<ColumnInfo> arrow_columns(const std::vector<std::string>& select_fields, bool typed,
                                      std::vector<FieldId>& fields) {
    // In typed mode, an unknown name ending in "_text" is looked up without the suffix. For
    // example, "duration_text" can resolve to Duration and yield an untyped text column of that
    // name.
    static const std::string suffix = "_text";
    std::vector<ColumnInfo> infos;
    for (const std::string& name : select_fields) {
        const FieldInfo* field = find_field(name);
        bool text = false;
        if (!field && typed && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            field = find_field(std::string_view(name).substr(0, name.size() - suffix.size()));
            // Only Timestamp, Duration and Virtualized have text variants; any other stripped name
            // becomes unknown.
            text = field && (field->id == FieldId::Timestamp || field->id == FieldId::Duration ||
                             field->id == FieldId::Virtualized);
            if (!text) field = nullptr;
        }
        if (!field) throw std::invalid_argument("Unknown field: '" + name + "'");
        // EventIndex gives neither a field id nor a column here.
        if (field->id == FieldId::EventIndex) continue;
        fields.push_back(field->id);
        // The typed kinds below apply only to typed, non-text columns.
        ColumnInfo info{field->name, field->column, typed && !text};
        if (text) info.name += suffix;
        if (info.typed && field->id == FieldId::Timestamp) info.kind = ColumnKind::Time;
        if (info.typed && field->id == FieldId::Duration) info.kind = ColumnKind::Seconds;
        if (info.typed && field->id == FieldId::Virtualized) info.kind = ColumnKind::Boolean;
        infos.push_back(std::move(info));
    }
    return infos;
}

py::object read_arrow_batch(const VantrelReader& reader, const py::object& record_batch_type,
                            const IndexArgument& indices, const std::vector<FieldId>& columns,
                            const std::vector<ColumnInfo>& infos, int tz_offset_seconds,
                            const std::shared_ptr<pml_arrow::RegionPool>& regions) {
    // An empty batch still has its columns' types, so the sink takes them
    // up front rather than from the renderer.
    auto schema = std::make_unique<ArrowSchema>();
    auto array = std::make_unique<ArrowArray>();
    {
        // Rendering and building the columns touch no Python object (the
        // index buffer stays exported until return), and the facade keeps
        // the capture alive even if another thread closes it.
        py::gil_scoped_release release;
        // The sink is built from infos, so the schema is known even for zero indices.
        pml_arrow::ArrowBatchSink sink(infos, indices.size(), regions, tz_offset_seconds);
        reader.render_events(indices.data(), indices.size(), columns, tz_offset_seconds, sink);
        // Fills both structs in place while they are still owned by the unique_ptrs.
        sink.export_batch(schema.get(), array.get());
    }
    // If the array capsule below fails to build, this capsule's destructor still releases the
    // schema.
    py::object schema_capsule = arrow_capsule(schema, "arrow_schema", [](PyObject* c) {
        destroy_arrow_capsule<ArrowSchema>(c, "arrow_schema");
    });
    py::object array_capsule = arrow_capsule(array, "arrow_array", [](PyObject* c) {
        destroy_arrow_capsule<ArrowArray>(c, "arrow_array");
    });
    // When pyarrow moves the structs out, the capsule destructors only free the emptied shells.
    return record_batch_type.attr("_import_from_c_capsule")(schema_capsule, array_capsule);
}
