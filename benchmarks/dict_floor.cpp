// The floor of batch reading: the Python rows alone, built from constant
// texts through the same interpreter calls the module makes per value
// (a new dict per row, an int for the index, a str decoded from UTF-8 per
// text column, one list append per row).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;

static py::list build_rows(Py_ssize_t rows, const py::list& keys, const py::list& texts) {
    std::vector<py::object> key_objs;
    std::vector<std::string> values;
    for (py::handle k : keys) key_objs.push_back(py::reinterpret_borrow<py::object>(k));
    for (py::handle t : texts) values.push_back(t.cast<std::string>());
    py::object index_key = py::str("event_index");
    PyObject* out = PyList_New(0);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* d = PyDict_New();
        PyObject* idx = PyLong_FromLongLong(r);
        PyDict_SetItem(d, index_key.ptr(), idx);
        Py_DECREF(idx);
        for (size_t c = 0; c < values.size(); ++c) {
            PyObject* s = PyUnicode_DecodeUTF8(values[c].data(),
                                               static_cast<Py_ssize_t>(values[c].size()), "strict");
            PyDict_SetItem(d, key_objs[c].ptr(), s);
            Py_DECREF(s);
        }
        PyList_Append(out, d);
        Py_DECREF(d);
    }
    return result;
}

PYBIND11_MODULE(_dict_floor, m) {
    m.def("build_rows", &build_rows, py::arg("rows"), py::arg("keys"), py::arg("texts"));
}
