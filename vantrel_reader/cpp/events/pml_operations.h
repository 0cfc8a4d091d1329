// Operation codes by event class, named where the reader treats an
// operation apart. The full name tables are in pml_consts.
#pragma once

#include <cstdint>

namespace proc_op {
constexpr uint16_t DEFINED = 0;
constexpr uint16_t CREATE = 1;
constexpr uint16_t EXIT = 2;
constexpr uint16_t THREAD_CREATE = 3;
constexpr uint16_t THREAD_EXIT = 4;
constexpr uint16_t LOAD_IMAGE = 5;
constexpr uint16_t START = 7;
constexpr uint16_t STATISTICS = 8;
}  // namespace proc_op

namespace reg_op {
constexpr uint16_t OPEN_KEY = 0;
constexpr uint16_t CREATE_KEY = 1;
constexpr uint16_t QUERY_KEY = 3;
constexpr uint16_t SET_VALUE = 4;
constexpr uint16_t QUERY_VALUE = 5;
constexpr uint16_t ENUM_VALUE = 6;
constexpr uint16_t ENUM_KEY = 7;
constexpr uint16_t SET_INFO_KEY = 8;
constexpr uint16_t LOAD_KEY = 12;
constexpr uint16_t RENAME_KEY = 14;
}  // namespace reg_op

namespace fs_op {
constexpr uint16_t MDL_WRITE_COMPLETE = 2;
constexpr uint16_t WRITE_FILE2 = 3;
constexpr uint16_t MDL_READ_COMPLETE = 4;
constexpr uint16_t READ_FILE2 = 5;
constexpr uint16_t QUERY_OPEN = 6;
constexpr uint16_t CHECK_IF_POSSIBLE = 7;
constexpr uint16_t ACQUIRE_FOR_MOD_WRITE = 17;
constexpr uint16_t CREATE_FILE_MAPPING = 19;
constexpr uint16_t CREATE_FILE = 20;
constexpr uint16_t READ_FILE = 23;
constexpr uint16_t WRITE_FILE = 24;
constexpr uint16_t QUERY_INFORMATION_FILE = 25;
constexpr uint16_t SET_INFORMATION_FILE = 26;
constexpr uint16_t QUERY_VOLUME_INFORMATION = 30;
constexpr uint16_t SET_VOLUME_INFORMATION = 31;
constexpr uint16_t DIRECTORY_CONTROL = 32;
constexpr uint16_t FILE_SYSTEM_CONTROL = 33;
constexpr uint16_t DEVICE_IO_CONTROL = 34;
constexpr uint16_t LOCK_UNLOCK_FILE = 37;
constexpr uint16_t QUERY_SECURITY_FILE = 40;
constexpr uint16_t SET_SECURITY_FILE = 41;
constexpr uint16_t PLUG_AND_PLAY = 47;

// Operations whose first detail byte is a sub-operation.
inline bool has_sub_operation(uint32_t operation) {
    switch (operation) {
        case QUERY_INFORMATION_FILE:
        case SET_INFORMATION_FILE:
        case QUERY_VOLUME_INFORMATION:
        case SET_VOLUME_INFORMATION:
        case DIRECTORY_CONTROL:
        case LOCK_UNLOCK_FILE:
        case PLUG_AND_PLAY:
            return true;
        default:
            return false;
    }
}
}  // namespace fs_op

// File-system sub-operations (a detail's first byte) the reader treats apart.
namespace fs_sub {
constexpr uint8_t SET_RENAME = 10;                         // of SET_INFORMATION_FILE
constexpr uint8_t SET_LINK = 11;                           // of SET_INFORMATION_FILE
constexpr uint8_t SET_DISPOSITION = 13;                    // of SET_INFORMATION_FILE
constexpr uint8_t SET_DISPOSITION_EX = 64;                 // of SET_INFORMATION_FILE
constexpr uint8_t SET_RENAME_EX = 65;                      // of SET_INFORMATION_FILE
constexpr uint8_t SET_RENAME_EX_BYPASS_ACCESS_CHECK = 66;  // of SET_INFORMATION_FILE
constexpr uint8_t QUERY_DIRECTORY = 1;                     // of DIRECTORY_CONTROL
constexpr uint8_t NOTIFY_CHANGE_DIRECTORY = 2;             // of DIRECTORY_CONTROL
constexpr uint8_t LOCK_FILE = 1;                           // of LOCK_UNLOCK_FILE
}  // namespace fs_sub

namespace net_op {
constexpr uint16_t ACCEPT = 4;
constexpr uint16_t CONNECT = 5;
}  // namespace net_op
