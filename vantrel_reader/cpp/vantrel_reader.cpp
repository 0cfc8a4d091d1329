/*
 * Wraps one PmlReader behind a mutex-guarded shared pointer and answers capture-wide questions
 * from it: counts, pointer width, the process table and a map of display-ready system details.
 * Most queries copy the shared pointer under parser_mutex_ and then work on that copy without the
 * lock, so close() can clear reader_ while a query still holds its own reference. The four name
 * tables are built once per instance and lent by pointer to each ScanContext that make_context
 * fills.
 */
#include "vantrel_reader.h"

#include <cstdio>

namespace {

// Windows version pairs with a marketing name.
std::string windows_base_name(uint32_t major, uint32_t minor, uint32_t build) {
    if (major == 6 && minor == 0) return "Windows Vista";
    if (major == 6 && minor == 1) return "Windows 7";
    if (major == 6 && minor == 2) return "Windows 8";
    if (major == 6 && minor == 3) return "Windows 8.1";
    // Build 22000 decides the name: version 10.0 at build 22000 or higher is Windows 11, while
    // 10.0 at build 19045 stays Windows 10.
    if (major == 10 && minor == 0) return build >= 22000 ? "Windows 11" : "Windows 10";
    // Any other pair falls back to its numbers, so 5.1 gives "Windows 5.1".
    return "Windows " + std::to_string(major) + "." + std::to_string(minor);
}

std::string operating_system_text(const PmlHeader& h) {
    std::string os = windows_base_name(h.windows_major_number, h.windows_minor_number,
                                       h.windows_build_number);
    if (!h.service_pack_name.empty()) os += ", " + h.service_pack_name;
    // With no service pack, 10.0 build 22631 with 2861 after the decimal gives "Windows 11 (build
    // 22631.2861)".
    os += " (build " + std::to_string(h.windows_build_number) + "." +
          std::to_string(h.windows_build_number_after_decimal) + ")";
    return os;
}

// Size in GiB cut to two decimals, printed with two significant digits.
std::string memory_text(uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    // Truncates to hundredths instead of rounding, and %.2g then keeps two significant digits, so
    // 15.98 GiB prints as "16 GB" and 7.5 GiB as "7.5 GB".
    const double g = static_cast<double>(static_cast<int64_t>(gib * 100.0)) / 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", g);
    return buf;
}

const ProcessTable& empty_process_table() {
    // A function-local static, so the reference handed out after close() stays valid for the rest
    // of the program.
    static const ProcessTable empty;
    return empty;
}

}  // namespace

VantrelReader::VantrelReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<PmlReader>(file_path);
}

VantrelReader::VantrelReader(const uint8_t* data, int64_t size)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_shared<PmlReader>(data, size);
}

VantrelReader::Parser VantrelReader::parser() const {
    std::lock_guard<std::mutex> lock(parser_mutex_);
    // Copying under the lock gives the caller its own reference, which keeps the PmlReader alive
    // even if close() runs concurrently.
    return reader_;
}

void VantrelReader::close() {
    std::shared_ptr<PmlReader> released;
    {
        std::lock_guard<std::mutex> lock(parser_mutex_);
        // After the swap, later parser() calls see null, and the close itself happens outside the
        // lock.
        released.swap(reader_);
    }
    // Unmap now unless a scan on another thread still holds the parser; it
    // then goes when that scan ends.
    if (released && released.use_count() == 1) released->close();
}

uint32_t VantrelReader::event_count() const {
    Parser p = parser();
    // A closed reader answers 0 here, and likewise 0 or false in the queries below, instead of
    // failing.
    return p ? p->event_count() : 0;
}

uint32_t VantrelReader::process_count() const {
    Parser p = parser();
    return p ? static_cast<uint32_t>(p->process_table().size()) : 0;
}

bool VantrelReader::is_64bit() const {
    Parser p = parser();
    return p ? p->is_64bit() : false;
}

int VantrelReader::pvoid_size() const {
    Parser p = parser();
    return p ? p->pvoid_size() : 0;
}

const ProcessTable& VantrelReader::process_table() const {
    std::lock_guard<std::mutex> lock(parser_mutex_);
    // Once closed, the shared empty table is returned, so a reference is always available.
    return reader_ ? reader_->process_table() : empty_process_table();
}

std::unordered_map<std::string, std::string> VantrelReader::system_details() const {
    std::unordered_map<std::string, std::string> details;
    Parser p = parser();
    if (!p) return details;
    const PmlHeader& h = p->header();
    details["Computer Name"] = h.computer_name;
    details["Operating System"] = operating_system_text(h);
    details["System Root"] = h.system_root;
    details["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    details["Memory (RAM)"] = memory_text(h.ram_memory_size);
    details["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return details;
}

ScanContext VantrelReader::make_context(const PmlReader& reader, int tz_offset_seconds) const {
    ScanContext ctx;
    // The context holds raw pointers into the reader's mapping and into this object's tables, so
    // it is usable only while the caller still holds that reader and this object lives.
    ctx.buf = reader.mmap_data();
    ctx.buf_len = reader.mmap_size();
    ctx.offsets = reader.event_offsets_data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = reader.pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
    return ctx;
}
