/*
 * Dispatches an event's detail bytes by event class to the per-class path, category and detail
 * decoders, and builds operation names from an OperationCode taken from the event header and its
 * first detail bytes. The path, stored-path, category and detail functions all start from the
 * event's detail area and treat an empty one as nothing to decode. EventPaths keeps its own
 * buffers. Network paths come from its NetworkPaths cache and other paths are rebuilt into path_,
 * so each view it returns lasts only until the next call. Both event_detail_json and
 * event_detail_member run decode_detail; the member form also gives JsonBuilder the member name to
 * look for.
 */
#include "details/pml_details.h"

#include "events/pml_consts.h"
#include "details/pml_detail_common.h"
#include "details/pml_detail_filesystem.h"
#include "details/pml_detail_network.h"
#include "details/pml_detail_process.h"
#include "details/pml_detail_registry.h"
#include "events/pml_format.h"
#include "events/pml_operations.h"

OperationCode operation_code(const EventView& e) {
    OperationCode code;
    code.event_class = e.event_class();
    code.operation = e.operation();
    if (code.event_class == EC_FILE_SYSTEM) {
        code.sub_operation = static_cast<int16_t>(e.first_detail_byte(1));
    } else if (code.event_class == EC_NETWORK) {
        const int flags = e.first_detail_byte(2);
        // A negative flags value leaves the protocol at NONE. Otherwise the TCP flag bit picks
        // TCP, and its absence picks UDP.
        if (flags >= 0)
            code.protocol = (flags & NET_FLAG_TCP) ? OperationCode::TCP : OperationCode::UDP;
    }
    return code;
}

std::string operation_name(const OperationCode& code) {
    // The names are static so the pointer handed to format_operation stays valid after this call;
    // a null pointer means the name carries no protocol.
    static const std::string tcp = "TCP", udp = "UDP";
    const std::string* protocol = code.protocol == OperationCode::TCP   ? &tcp
                                  : code.protocol == OperationCode::UDP ? &udp
                                                                        : nullptr;
    const NameTables& tables = name_tables();
    return pml_fmt::format_operation(
        code.event_class, code.operation, code.sub_operation,
        code.event_class == EC_FILE_SYSTEM && fs_op::has_sub_operation(code.operation), protocol,
        tables.operations, tables.sub_operations);
}

void event_path(std::string& out, const EventView& e, const EndpointNames* names) {
    out.clear();
    const ByteReader detail = e.detail();
    // `out` was cleared above, so an event without detail bytes gets an empty path.
    if (detail.size == 0) return;
    switch (e.event_class()) {
        case EC_REGISTRY: return registry_path(out, e, detail);
        case EC_FILE_SYSTEM: return filesystem_path(out, e, detail);
        case EC_PROCESS: return process_path(out, e, detail);
        case EC_NETWORK:
            // Without endpoint names the network decoder gets null tables and shows endpoints as
            // numbers.
            return network_path(out, detail, names ? names->hosts : nullptr,
                                names ? names->ports : nullptr);
        default: return;
    }
}

std::string_view EventPaths::path(const EventView& e) {
    if (e.event_class() == EC_NETWORK) {
        const ByteReader detail = e.detail();
        // Network events with detail go through the endpoint cache. One without detail falls
        // through to event_path, which yields an empty path.
        if (detail.size != 0) return network_.path(detail);
    }
    event_path(path_, e, &names_);
    return path_;
}

bool EventPaths::built_utf16(const EventView& e, StoredText& out) {
    if (e.event_class() != EC_FILE_SYSTEM) return false;
    const ByteReader detail = e.detail();
    if (detail.size == 0) return false;
    // A negative count means the path is not made of stored UTF-16 texts. Otherwise `units_` holds
    // the units, and `out` points into it until the next call.
    const int64_t n = query_directory_path_utf16(e, detail, units_);
    if (n < 0) return false;
    out = {units_.data(), n, false};
    return true;
}

bool event_stored_path(const EventView& e, StoredText& out) {
    out = {};
    const uint32_t cls = e.event_class();
    if (cls != EC_FILE_SYSTEM && cls != EC_REGISTRY && cls != EC_PROCESS) return false;
    const ByteReader detail = e.detail();
    // `out` was reset above, so an empty detail area reports success with an empty stored text.
    if (detail.size == 0) return true;
    if (cls == EC_REGISTRY) {
        out = registry_stored_path(e, detail);
        return true;
    }
    if (cls == EC_PROCESS) {
        out = process_stored_path(e, detail);
        return true;
    }
    // File-system paths can be built from more than one stored text, in which case the decoder
    // returns false.
    return filesystem_stored_path(e, detail, out);
}

const std::string& table_category(const EventView& e) {
    // A static empty string lets the returned reference stay valid when the table has no row for
    // this class and operation.
    static const std::string none;
    const NameTable& categories = name_tables().categories;
    auto it = categories.find(lut_key(e.event_class(), e.operation()));
    return it == categories.end() ? none : it->second;
}

std::string_view event_category_text(const EventView& e) {
    const char* refined = nullptr;
    const uint32_t cls = e.event_class();
    if (cls == EC_REGISTRY || cls == EC_FILE_SYSTEM) {
        const ByteReader detail = e.detail();
        if (detail.size != 0) {
            // The per-class category functions return null to defer to the operation table's
            // category.
            refined = cls == EC_REGISTRY ? registry_category(e) : filesystem_category(e, detail);
        }
    }
    return refined ? std::string_view(refined) : std::string_view(table_category(e));
}

namespace {

void decode_detail(JsonBuilder& jb, const EventView& e, int tz_offset_seconds) {
    const ByteReader detail = e.detail();
    if (detail.size != 0) {
        switch (e.event_class()) {
            case EC_PROCESS: process_detail(jb, e, detail); break;
            case EC_REGISTRY: registry_detail(jb, e, detail); break;
            case EC_FILE_SYSTEM: filesystem_detail(jb, e, detail, tz_offset_seconds); break;
            case EC_PROFILING: profiling_detail(jb, detail); break;
            case EC_NETWORK: network_detail(jb, e, detail); break;
            default: break;
        }
    }
}

}  // namespace

bool detail_may_have_member(uint32_t event_class, uint16_t operation, std::string_view name) {
    switch (event_class) {
        case EC_PROCESS: return process_may_show(operation, name);
        case EC_REGISTRY: return registry_may_show(operation, name);
        case EC_FILE_SYSTEM: return filesystem_may_show(operation, name);
        case EC_PROFILING: return profiling_may_show(name);
        // Network member names come from the capture itself, so the header alone cannot rule any
        // out.
        case EC_NETWORK: return true;  // the capture names the members
        default: return false;
    }
}

size_t event_detail_json(std::string& storage, const EventView& e, int tz_offset_seconds) {
    JsonBuilder jb(storage);
    decode_detail(jb, e, tz_offset_seconds);
    return jb.finish();
}

int64_t event_detail_member(std::string& storage, const EventView& e, int tz_offset_seconds,
                            std::string_view name) {
    // Given a name, the builder looks for that member, and found() reports whether decoding met
    // it.
    JsonBuilder jb(storage, name);
    decode_detail(jb, e, tz_offset_seconds);
    const size_t length = jb.finish();
    return jb.found() ? static_cast<int64_t>(length) : -1;
}

std::string event_detail_json(const EventView& e, int tz_offset_seconds) {
    std::string text;
    // The object is written at the start of `text`, which may be larger, so the string is cut to
    // the returned length.
    text.resize(event_detail_json(text, e, tz_offset_seconds));
    return text;
}
