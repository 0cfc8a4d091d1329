/*
 * Turns the detail area of process, thread and image-load events into named JSON members and finds
 * the image path those events carry. process_detail picks one handler per operation; each handler
 * reads fixed offsets or walks a ByteReader cursor through consecutive fields. locate_process_path
 * holds the path offsets that process_path and process_stored_path share. process_may_show lists,
 * per operation, the same member names the handlers write, so the two switches must change
 * together.
 */
#include "details/pml_detail_process.h"

#include "details/pml_detail_common.h"
#include "events/pml_operations.h"
#include "capture/pml_utils.h"

namespace {

// Process Defined / Create detail: the process id at 4; two length bytes
// at 44 and 45; the info words of the image path at 46 and of the command
// line at 48; the image path's characters at 52 + byte[44] + byte[45],
// then the command line's.
constexpr int64_t PC_PID = 4;
constexpr int64_t PC_LEN1 = 44;
constexpr int64_t PC_LEN2 = 45;
constexpr int64_t PC_PATH_INFO = 46;
constexpr int64_t PC_CMD_INFO = 48;
constexpr int64_t PC_PATH_CHARS = 52;

// The image path's characters move with the two length bytes: byte[44] = 2 and byte[45] = 0 put
// them at 54.
int64_t image_path_chars_at(const ByteReader& d) {
    return PC_PATH_CHARS + d.u8_at(PC_LEN1) + d.u8_at(PC_LEN2);
}

// Load Image detail (P = pointer size): the image base at 0, the image
// size at P, the path's info word at P + 4 and its characters at P + 8.
int64_t load_image_path_info_at(int pointer_size) { return pointer_size + 4; }
int64_t load_image_path_chars_at(int pointer_size) { return pointer_size + 8; }

void handle_process_defined_create(const ByteReader& d, JsonBuilder& jb) {
    jb.add_uint("PID", d.u32_at(PC_PID));
    // Both info words, at 46 and 48, lie in these four bytes; a shorter detail shows the PID
    // alone.
    if (!d.has_at(PC_PATH_INFO, 4)) return;
    const uint16_t path_info = d.u16_at(PC_PATH_INFO);
    const uint16_t cmd_info = d.u16_at(PC_CMD_INFO);
    if (info_count(cmd_info) == 0) return;
    ByteReader r(d.data, d.size);
    // The command line follows the image path, so skipping to the path's characters and then past
    // their byte length leaves r on the command line's first character.
    r.skip(image_path_chars_at(d));
    r.skip(info_byte_length(path_info));
    std::string cmd;
    if (read_counted_string(r, cmd_info, cmd)) jb.add_str("Command line", cmd);
}

// The fields lie back to back: the status at 0, then six 64-bit counters from 4, kernel ticks
// before user ticks. The members come out in another order, with user time first.
void handle_process_exit_stats(ByteReader dr, JsonBuilder& jb) {
    const uint32_t exit_status = dr.u32();
    const uint64_t kernel_ticks = dr.u64();
    const uint64_t user_ticks = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t peak_ws = dr.u64();
    const uint64_t private_b = dr.u64();
    const uint64_t peak_priv = dr.u64();
    jb.add_uint("Exit Status", exit_status);
    jb.add_str("User Time", format_profiling_ticks(user_ticks));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_ticks));
    jb.add_str("Private Bytes", std::to_string(private_b));
    jb.add_str("Peak Private Bytes", std::to_string(peak_priv));
    jb.add_str("Working Set", std::to_string(working_set));
    jb.add_str("Peak Working Set", std::to_string(peak_ws));
}

// The thread id comes from the event, not the detail. The two tick counts start at 4 and use
// format_cpu_ticks, unlike the profiling format of a process exit.
void handle_thread_exit(ByteReader dr, uint32_t tid, JsonBuilder& jb) {
    jb.add_uint("Thread ID", tid);
    dr.skip(4);
    const uint64_t kernel_ticks = dr.u64();
    const uint64_t user_ticks = dr.u64();
    jb.add_str("User Time", format_cpu_ticks(user_ticks));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel_ticks));
}

// The base takes the pointer size, 8 bytes or else 4, so the size sits at P, as
// load_image_path_info_at also assumes.
void handle_load_image(ByteReader dr, int pointer_size, JsonBuilder& jb) {
    const uint64_t image_base = pointer_size == 8 ? dr.u64() : dr.u32();
    const uint32_t image_size = dr.u32();
    jb.add_hex("Image Base", image_base);
    jb.add_hex("Image Size", image_size);
}

// Parent PID, the two info words and the environment's unit count lie at 0, 4, 6 and 8. The
// strings follow, and the environment block starts wherever the cursor stands after them.
void handle_process_start(ByteReader dr, JsonBuilder& jb) {
    jb.add_uint("Parent PID", dr.u32());
    const uint16_t cmd_info = dr.u16();
    const uint16_t dir_info = dr.u16();
    const uint32_t env_count = dr.u32();
    std::string text;
    if (info_count(cmd_info) != 0 && read_counted_string(dr, cmd_info, text))
        jb.add_str("Command line", text);
    if (info_count(dir_info) != 0 && read_counted_string(dr, dir_info, text))
        jb.add_str("Current directory", text);

    // env_count counts UTF-16 units, so the block takes twice as many bytes; a block not wholly
    // present shows no environment.
    const int64_t env_bytes = 2 * int64_t{env_count};
    if (env_count == 0 || !dr.has(env_bytes)) return;
    const uint8_t* env = dr.here();
    const int64_t units = env_count;
    std::string env_str;
    int64_t epos = 0;
    // Entries end at a zero unit, and an empty entry ends the block: units "A=1\0B=2\0\0" (count
    // 9) give two entries of 3 units, then stop at unit 8.
    while (epos < units) {
        const int64_t start = epos;
        while (epos < units && rd_u16(env + 2 * epos) != 0) ++epos;
        const int64_t entry_chars = epos - start;
        if (entry_chars == 0) break;
        env_str += "\n\n\t";
        env_str += utf16le_to_utf8(env + 2 * start, static_cast<int>(entry_chars));
        ++epos;  // past the terminating zero unit (or beyond the block)
    }
    if (!env_str.empty()) jb.add_str("Environment", env_str);
}

}  // namespace

namespace {

// Where the path of a process event lies (its info word and characters);
// false for an operation that shows none or a detail too short for it.
bool locate_process_path(const EventView& e, const ByteReader& detail, int64_t& info_at,
                         int64_t& chars_at) {
    const int pv = e.pointer_size();
    switch (e.operation()) {
        case proc_op::DEFINED:
        case proc_op::CREATE:
            // Bytes 44 and 45 lie below 52, so once this check passes image_path_chars_at reads
            // inside the detail.
            if (detail.size < PC_PATH_CHARS) return false;
            info_at = PC_PATH_INFO;
            chars_at = image_path_chars_at(detail);
            return true;
        case proc_op::LOAD_IMAGE:
            // With P = 8 the info word is at 12 and the characters at 16, so the detail needs 16
            // bytes.
            if (detail.size < load_image_path_chars_at(pv)) return false;
            info_at = load_image_path_info_at(pv);
            chars_at = load_image_path_chars_at(pv);
            return true;
        default: return false;
    }
}

}  // namespace

void process_path(std::string& out, const EventView& e, const ByteReader& detail) {
    // Cleared first, so an operation without a path or a short detail leaves out empty.
    out.clear();
    int64_t info_at = 0, chars_at = 0;
    if (locate_process_path(e, detail, info_at, chars_at))
        counted_string_at(out, detail, info_at, chars_at);
}

StoredText process_stored_path(const EventView& e, const ByteReader& detail) {
    int64_t info_at = 0, chars_at = 0;
    if (!locate_process_path(e, detail, info_at, chars_at) || !detail.has_at(info_at, 2))
        return {};
    const uint16_t info = detail.u16_at(info_at);
    return stored_pml_string(detail, chars_at, info_is_ascii(info), info_count(info));
}

bool process_may_show(uint16_t operation, std::string_view member) {
    std::string_view members;
    // Each list must name exactly the members that process_detail's handler for the operation can
    // write.
    switch (operation) {
        case proc_op::DEFINED:
        case proc_op::CREATE: members = "PID|Command line"; break;
        case proc_op::EXIT:
        case proc_op::STATISTICS:
            members =
                "Exit Status|User Time|Kernel Time|Private Bytes|Peak Private Bytes|"
                "Working Set|Peak Working Set";
            break;
        case proc_op::THREAD_CREATE: members = "Thread ID"; break;
        case proc_op::THREAD_EXIT: members = "Thread ID|User Time|Kernel Time"; break;
        case proc_op::LOAD_IMAGE: members = "Image Base|Image Size"; break;
        case proc_op::START:
            members = "Parent PID|Command line|Current directory|Environment";
            break;
        default: break;
    }
    return names_include(members, member);
}

void process_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail) {
    const ByteReader d(detail.data, detail.size);
    switch (e.operation()) {
        case proc_op::DEFINED:
        case proc_op::CREATE: handle_process_defined_create(d, jb); break;
        case proc_op::EXIT:
        case proc_op::STATISTICS: handle_process_exit_stats(d, jb); break;
        // Unlike thread exit, thread create takes its id from the detail's first four bytes.
        case proc_op::THREAD_CREATE: jb.add_uint("Thread ID", d.u32_at(0)); break;
        case proc_op::THREAD_EXIT: handle_thread_exit(d, e.tid(), jb); break;
        case proc_op::LOAD_IMAGE: handle_load_image(d, e.pointer_size(), jb); break;
        case proc_op::START: handle_process_start(d, jb); break;
        default: break;
    }
}
