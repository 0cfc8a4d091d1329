/*
 * Turns a nested Python filter structure into a RawFilterNode tree by recursive descent. A dict
 * with a single AND, OR or NOT key becomes an inner node; a three-element list or tuple becomes a
 * leaf whose value is kept as text. Depth starts at 0 for the root and is checked at every node.
 * convert_value separately reads a leaf's text into the typed value that compilation would use.
 */
#include "python/py_filter_tree.h"

#include <cctype>
#include <cstdint>
#include <string>

#include <pybind11/stl.h>

#include "filter/pml_value_grammar.h"
#include "python/pml_py_text.h"

namespace py = pybind11;

namespace {

// Deeper trees than this are refused: conversion, compilation and
// evaluation recurse once per level.
constexpr int MAX_FILTER_DEPTH = 500;

// Upper-cases byte by byte, so "and" and "Or" match "AND" and "OR". The unsigned char cast keeps
// toupper defined for high bytes.
std::string upper_bytes(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The leaf's value as the text compilation reads: a bool as "True" or
// "False", a number as the shortest decimal text that is it.
void read_leaf_value(const py::object& value, RawFilterNode& node) {
    // Tested before PyLong because bool is an int subclass; otherwise True would become "1".
    if (Py_IS_TYPE(value.ptr(), &PyBool_Type)) {
        node.value_str = value.ptr() == Py_True ? "True" : "False";
    } else if (PyLong_Check(value.ptr())) {
        // The cast throws for ints outside the int64 range.
        node.value_str = std::to_string(value.cast<int64_t>());
    } else if (PyFloat_Check(value.ptr())) {
        node.value_str = pml_filter::number_text(PyFloat_AsDouble(value.ptr()));
    } else if (PyUnicode_Check(value.ptr())) {
        // A text with U+DC80..U+DCFF is looked for in both forms it may show.
        if (text_from_py(value.ptr(), true, node.value_str))
            text_from_py(value.ptr(), false, node.value_alt);
    } else {
        // Any other object must convert as pybind11 converts a str, or the cast throws.
        node.value_str = value.cast<std::string>();
    }
}

RawFilterNode parse_node(const py::handle& obj, int depth) {
    if (obj.is_none()) throw py::value_error("Unexpected None in filter tree node");
    // The root is depth 0, so nodes at depths 0 through 500 are accepted and a node at depth 501
    // is refused before any further recursion.
    if (depth > MAX_FILTER_DEPTH)
        throw py::value_error("Filter tree is nested more than " +
                              std::to_string(MAX_FILTER_DEPTH) + " levels deep");
    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (d.size() != 1)
            throw py::value_error("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        py::handle key, value;
        // The dict has exactly one entry, so this loop only picks it out.
        for (auto item : d) {
            key = item.first;
            value = item.second;
        }
        // A non-str key is stringified first, so a key such as 1 becomes "1" and is reported as
        // unknown.
        const std::string k = upper_bytes(py::str(key).cast<std::string>());
        if (k == "NOT") {
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_node(value, depth + 1));
            return node;
        }
        if (k != "AND" && k != "OR")
            throw py::value_error("Unknown filter key: '" + k + "'. Expected 'AND', 'OR', or 'NOT'");
        node.type = k == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
        // Only a list is accepted here; a tuple child list is refused even though leaves accept
        // tuples.
        if (!PyList_Check(value.ptr())) throw py::value_error("'" + k + "' value must be a list");
        py::list items = py::reinterpret_borrow<py::list>(value);
        if (items.empty()) throw py::value_error("'" + k + "' requires at least 1 child");
        node.children.reserve(items.size());
        for (py::handle child : items) node.children.push_back(parse_node(child, depth + 1));
        return node;
    }
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw py::value_error("Filter element must be a dict, list, or tuple");
    py::sequence leaf = py::reinterpret_borrow<py::sequence>(obj);
    const size_t n = leaf.size();
    if (n != 3)
        throw py::value_error("Leaf rule must be [field, op, value] (3 elements), got " +
                              std::to_string(n));
    node.type = RawFilterNode::LEAF;
    // The field and operator must both be str-convertible, or the cast throws.
    node.field_name = leaf[0].cast<std::string>();
    node.op = leaf[1].cast<std::string>();
    read_leaf_value(leaf[2], node);
    return node;
}

}  // namespace

RawFilterNode parse_filter_tree(const py::handle& obj) { return parse_node(obj, 0); }

py::object convert_value(const std::string& field, const py::str& text, int tz_offset_seconds,
                         std::optional<uint64_t> first_event_ticks, const std::string& op) {
    // The target decides whether the text itself is the comparison value, in which case it is
    // returned unchanged.
    const LeafTarget target = check_leaf_target(field, op);
    if (compares_text(target)) return text;
    pml_filter::TimeBasis basis;
    basis.tz_offset_seconds = tz_offset_seconds;
    // The optional is captured by value; an empty one means there is no first event to measure
    // relative times from.
    basis.first_event = [first_event_ticks] { return first_event_ticks; };
    const int64_t v = pml_filter::read_value(target.field->filter, text.cast<std::string>(), basis);
    // Bool fields yield True for any nonzero value read.
    if (target.field->filter == FilterValue::Bool) return py::bool_(v != 0);
    return py::int_(v);
}
