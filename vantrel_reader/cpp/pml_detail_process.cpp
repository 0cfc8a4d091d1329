/*
 * Decodes the detail area of process, thread and image-load events into JSON members.
 * extract_process_detail_json picks one handler by operation code, and operation codes it does not
 * list add nothing. Each handler wraps the bytes in a fresh DetailReader, reads fields in file
 * order from offset 0, and adds members to the JsonBuilder. Strings are described by 16-bit info
 * words that give the character count and width, and read_counted_string decodes them. No state is
 * kept between calls.
 */
#include "pml_detail_process.h"

#include "pml_detail_common.h"

namespace {

// Process Defined / Process Create detail layout.
constexpr int64_t PC_PID_SKIP = 4;          // pid at 4
// The pid ends at 8, so skipping 36 more bytes lands on offset 44, where the two length bytes unk1
// and unk2 sit.
constexpr int64_t PC_TO_LENGTHS_SKIP = 36;  // unk1, unk2 at 44
// The two info words follow unk1 and unk2 at 46 and 48, so after them the reader stands at 50, and
// skipping unk1 + unk2 + 2 reaches 52 + unk1 + unk2.
constexpr int64_t PC_PATH_PAD = 2;          // path chars at 52 + unk1 + unk2

// Operation codes within the process event class; 6 has no entry, so it falls to the dispatcher's
// default and shows nothing.
enum ProcessOp : uint16_t {
    OP_PROCESS_DEFINED = 0,
    OP_PROCESS_CREATE = 1,
    OP_PROCESS_EXIT = 2,
    OP_THREAD_CREATE = 3,
    OP_THREAD_EXIT = 4,
    OP_LOAD_IMAGE = 5,
    OP_PROCESS_START = 7,
    OP_PROCESS_STATISTICS = 8,
};

}  // namespace

// Shows the PID and, when present, the command line. The image path is only stepped over, because
// the command line's characters come after it.
void handle_process_defined_create(const uint8_t* d, int32_t size, JsonBuilder& jb) {
    DetailReader dr(d, size);
    dr.skip(PC_PID_SKIP);
    jb.add_uint("PID", dr.u32());
    dr.skip(PC_TO_LENGTHS_SKIP);
    const uint8_t unk1 = dr.u8();
    const uint8_t unk2 = dr.u8();
    // Without room for the two info words, only the PID is shown.
    if (!dr.has(4)) return;
    uint16_t path_info, cmd_info;
    dr.read_path_info(path_info);
    dr.read_path_info(cmd_info);
    // For example, unk1 = 8 and unk2 = 4 put the path characters at 52 + 12 = 64.
    dr.skip(int64_t{unk1} + unk2 + PC_PATH_PAD);
    dr.skip(info_byte_length(path_info));
    // A zero count means the event carries no command line, and no member is added for it.
    if (info_count(cmd_info) == 0) return;
    std::string cmd;
    if (read_counted_string(dr, cmd_info, cmd)) jb.add_str("Command line", cmd);
}

// Exit and statistics events share this layout. The seven fields are read in file order (status,
// kernel ticks, user ticks, working set, peak working set, private bytes, peak private bytes), but
// the members are added in the order of the add calls below, so User Time comes before Kernel
// Time.
void handle_process_exit_stats(const uint8_t* d, int32_t size, JsonBuilder& jb) {
    DetailReader dr(d, size);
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

// The new thread's ID is the first u32 of the detail.
void handle_thread_create(const uint8_t* d, int32_t size, JsonBuilder& jb) {
    DetailReader dr(d, size);
    jb.add_uint("Thread ID", dr.u32());
}

// The thread ID comes from the event header through `tid`, not from the detail. The detail's first
// 4 bytes are skipped, and kernel ticks come before user ticks.
void handle_thread_exit(const uint8_t* d, int32_t size, uint32_t tid, JsonBuilder& jb) {
    DetailReader dr(d, size);
    jb.add_uint("Thread ID", tid);
    dr.skip(4);
    const uint64_t kernel_ticks = dr.u64();
    const uint64_t user_ticks = dr.u64();
    jb.add_str("User Time", format_cpu_ticks(user_ticks));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel_ticks));
}

// The image base takes the capture's pointer width: with pvoid_size 8 it is a u64 and the size
// sits at 8..12; with any other value it is a u32 and the size sits at 4..8.
void handle_load_image(const uint8_t* d, int32_t size, int32_t pvoid_size, JsonBuilder& jb) {
    DetailReader dr(d, size);
    const uint64_t image_base = pvoid_size == 8 ? dr.u64() : dr.u32();
    const uint32_t image_size = dr.u32();
    jb.add_hex("Image Base", image_base);
    jb.add_hex("Image Size", image_size);
}

// Layout: parent PID at 0, the command-line and directory info words at 4 and 6, the environment
// unit count at 8, then the command line, the directory and the environment block, in that order.
void handle_process_start(const uint8_t* d, int32_t size, JsonBuilder& jb) {
    DetailReader dr(d, size);
    jb.add_uint("Parent PID", dr.u32());
    uint16_t cmd_info, dir_info;
    dr.read_path_info(cmd_info);
    dr.read_path_info(dir_info);
    const uint32_t env_count = dr.u32();
    std::string text;
    if (info_count(cmd_info) != 0 && read_counted_string(dr, cmd_info, text))
        jb.add_str("Command line", text);
    if (info_count(dir_info) != 0 && read_counted_string(dr, dir_info, text))
        jb.add_str("Current directory", text);

    // env_count counts UTF-16 units, so the block takes twice as many bytes; the 64-bit product
    // cannot overflow.
    const int64_t env_bytes = 2 * int64_t{env_count};
    // The whole block must be present, otherwise no part of the environment is shown.
    if (env_count == 0 || !dr.has(env_bytes)) return;
    const uint8_t* env = dr.data + dr.pos;
    const int64_t units = env_count;
    std::string env_str;
    int64_t epos = 0;
    // Zero units separate the entries, and each entry is prefixed with "\n\n\t". For
    // "A=1\0B=2\0\0" (9 units) the entries are "A=1" and "B=2", and the empty entry at unit 8
    // stops the walk.
    while (epos < units) {
        const int64_t start = epos;
        while (epos < units && rd_u16(env + 2 * epos) != 0) ++epos;
        const int64_t entry_chars = epos - start;
        if (entry_chars == 0) break;
        env_str += "\n\n\t";
        env_str += utf16le_to_utf8(env + 2 * start, static_cast<int>(entry_chars));
        // When the last entry has no terminator, epos becomes units + 1 and the loop ends.
        ++epos;  // past the terminating zero unit (or beyond the block)
    }
    if (!env_str.empty()) jb.add_str("Environment", env_str);
}

// Only the thread-exit handler uses `tid`, and only the image-load handler uses `pvoid_size`.
void extract_process_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation, uint32_t tid, int32_t pvoid_size) {
    switch (operation) {
        case OP_PROCESS_DEFINED:
        case OP_PROCESS_CREATE:
            handle_process_defined_create(detail_data, detail_size, jb);
            break;
        case OP_PROCESS_EXIT:
        case OP_PROCESS_STATISTICS:
            handle_process_exit_stats(detail_data, detail_size, jb);
            break;
        case OP_THREAD_CREATE:
            handle_thread_create(detail_data, detail_size, jb);
            break;
        case OP_THREAD_EXIT:
            handle_thread_exit(detail_data, detail_size, tid, jb);
            break;
        case OP_LOAD_IMAGE:
            handle_load_image(detail_data, detail_size, pvoid_size, jb);
            break;
        case OP_PROCESS_START:
            handle_process_start(detail_data, detail_size, jb);
            break;
        default:
            break;
    }
}
