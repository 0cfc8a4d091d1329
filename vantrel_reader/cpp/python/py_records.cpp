/*
 * Builds the Python descriptions of processes, modules and fields as lists of dicts. Each helper
 * creates one dict per record with a fixed set of keys, converting strings with steal_text.
 * Process start and end times are formatted by VantrelReader::process_time with the caller's
 * time-zone offset, and processes are listed in the order processes.sorted() yields them.
 */
#include "python/py_records.h"

#include "python/py_support.h"

namespace py = pybind11;

namespace {

py::dict process_dict(const PmlProcessInfo& p, int tz) {
    py::dict d;
    d["process_index"] = p.process_index;
    d["pid"] = p.process_id;
    d["parent_pid"] = p.parent_process_id;
    d["parent_process_index"] = p.parent_process_index;
    d["authentication_id"] = p.authentication_id;
    d["session"] = p.session_number;
    // Both times use the same offset that rows use, so they match the rendered timestamps.
    d["start_time"] = steal_text(VantrelReader::process_time(p.start_time, tz));
    d["end_time"] = steal_text(VantrelReader::process_time(p.end_time, tz));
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

// The operator spellings a filter leaf on the field takes; none when the
// field does not filter.
py::list operator_list(const FieldInfo& f) {
    py::list ops;
    // An empty list when operator_set yields no operators for the field.
    for (const char* text : operator_texts(operator_set(f))) ops.append(py::str(text));
    return ops;
}

}  // namespace

py::list process_dicts(const VantrelReader::ProcessList& processes, int tz_offset_seconds) {
    py::list result;
    // sorted() yields pointers, so each process is dereferenced without being copied into the
    // dict.
    for (const PmlProcessInfo* p : processes.sorted())
        result.append(process_dict(*p, tz_offset_seconds));
    return result;
}

py::list module_dicts(const PmlProcessInfo& process) {
    py::list result;
    for (const PmlModuleInfo& m : process.modules) result.append(module_dict(m));
    return result;
}

py::list field_dicts() {
    py::list result;
    for (const FieldInfo& f : field_table()) {
        py::list aliases;
        // A field without aliases gets an empty list rather than no key.
        for (const char* alias : f.aliases) aliases.append(py::str(alias));
        py::dict d;
        d["name"] = py::str(f.name);
        d["aliases"] = aliases;
        d["type"] = py::str(f.type);
        d["operators"] = operator_list(f);
        d["description"] = py::str(f.description);
        result.append(d);
    }
    return result;
}
