/*
 * Builds the four code-to-name tables that name_tables returns: operation names keyed by event
 * class and operation code, sub-operation names keyed by operation and sub-operation code, result
 * names keyed by the 32-bit result code, and category names keyed like operations. Each builder
 * copies its names from static arrays into a fresh std::unordered_map, whose std::string values
 * own their copies of the text. name_tables builds all four together in one function-local static
 * on its first call, and every later call returns that same constant object.
 */
#include "events/pml_consts.h"

#include <utility>
#include <vector>

#include "events/pml_event.h"
#include "events/pml_operations.h"

namespace {

// Each name goes in under its position in its class's list, so operation 23 of EC_FILE_SYSTEM is
// "ReadFile" and operation 4 of EC_REGISTRY is "RegSetValue". A code past a list's end gets no
// entry, and format_operation then shows "<Unknown: N>".
NameTable build_operation_lut() {
    // Position in each list is the operation code.
    static const char* const proc_ops[] = {
        "Process Defined", "Process Create", "Process Exit", "Thread Create", "Thread Exit",
        "Load Image", "Thread Profile", "Process Start", "Process Statistics",
        "System Statistics"};
    // Twenty-one registry names, codes 0 to 20. The category table below refers to these codes, so
    // inserting or reordering a name here shifts the name of every later operation while leaving
    // its category where it was.
    static const char* const reg_ops[] = {
        "RegOpenKey", "RegCreateKey", "RegCloseKey", "RegQueryKey", "RegSetValue",
        "RegQueryValue", "RegEnumValue", "RegEnumKey", "RegSetInfoKey", "RegDeleteKey",
        "RegDeleteValue", "RegFlushKey", "RegLoadKey", "RegUnloadKey", "RegRenameKey",
        "RegQueryMultipleValueKey", "RegSetKeySecurity", "RegQueryKeySecurity", "Unknown1",
        "RegRestorekey", "Unknown3"};
    // Forty-eight file-system names, codes 0 to 47. Codes 23 to 28, 40 and 41 are the ones
    // build_category_lut classes as reads and writes.
    static const char* const fs_ops[] = {
        "VolumeDismount", "VolumeMount", "FASTIO_MDL_WRITE_COMPLETE", "WriteFile2",
        "FASTIO_MDL_READ_COMPLETE", "ReadFile2", "QueryOpen", "FASTIO_CHECK_IF_POSSIBLE",
        "IRP_MJ_12", "IRP_MJ_11", "IRP_MJ_10", "IRP_MJ_9", "IRP_MJ_8",
        "FASTIO_NOTIFY_STREAM_FO_CREATION", "FASTIO_RELEASE_FOR_CC_FLUSH",
        "FASTIO_ACQUIRE_FOR_CC_FLUSH", "FASTIO_RELEASE_FOR_MOD_WRITE",
        "FASTIO_ACQUIRE_FOR_MOD_WRITE", "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",
        "CreateFileMapping", "CreateFile", "CreatePipe", "IRP_MJ_CLOSE", "ReadFile",
        "WriteFile", "QueryInformationFile", "SetInformationFile", "QueryEAFile", "SetEAFile",
        "FlushBuffersFile", "QueryVolumeInformation", "SetVolumeInformation",
        "DirectoryControl", "FileSystemControl", "DeviceIoControl", "InternalDeviceIoControl",
        "Shutdown", "LockUnlockFile", "CloseFile", "CreateMailSlot", "QuerySecurityFile",
        "SetSecurityFile", "Power", "SystemControl", "DeviceChange", "QueryFileQuota",
        "SetFileQuota", "PlugAndPlay"};
    // Three profiling names, codes 0 to 2.
    static const char* const prof_ops[] = {
        "Thread Profiling", "Process Profiling", "Debug Output Profiling"};
    // Ten network names, codes 0 to 9. When format_operation is given a protocol text, it puts
    // that text in front of whatever name it finds here.
    static const char* const net_ops[] = {
        "Unknown", "Other", "Send", "Receive", "Accept", "Connect", "Disconnect",
        "Reconnect", "Retransmit", "TCPCopy"};

    // lut_key puts the class in the high 16 bits and the operation in the low 16 bits, so
    // EC_FILE_SYSTEM (3) with operation 23 becomes 0x30017. Every index here is far below 65536,
    // so keys of different classes never meet.
    NameTable lut;
    auto add = [&lut](uint32_t cls, const char* const* names, size_t n) {
        // operator[] assigns, so a repeated key would keep the later name. Each const char* is
        // copied into the map's std::string.
        for (size_t i = 0; i < n; ++i) lut[lut_key(cls, static_cast<uint32_t>(i))] = names[i];
    };
    add(EC_PROCESS, proc_ops, std::size(proc_ops));
    add(EC_REGISTRY, reg_ops, std::size(reg_ops));
    add(EC_FILE_SYSTEM, fs_ops, std::size(fs_ops));
    add(EC_PROFILING, prof_ops, std::size(prof_ops));
    add(EC_NETWORK, net_ops, std::size(net_ops));
    return lut;
}

// Names sub-operations only for the file-system operations added below. The key is
// lut_key(operation, sub-operation) without the event class, which is also how format_operation
// looks it up.
NameTable build_sub_operation_lut() {
    // Each name carries an explicit code because sub-operation codes have gaps and cannot be list
    // positions. For example, the query-information list skips 8 and 10 to 13.
    struct Entry {
        uint32_t val;
        const char* name;
    };
    // Volume query classes, codes 1 to 8.
    static const Entry qvol[] = {
        {1, "QueryInformationVolume"}, {2, "QueryLabelInformationVolume"},
        {3, "QuerySizeInformationVolume"}, {4, "QueryDeviceInformationVolume"},
        {5, "QueryAttributeInformationVolume"}, {6, "QueryControlInformationVolume"},
        {7, "QueryFullSizeInformationVolume"}, {8, "QueryObjectIdInformationVolume"}};
    static const Entry svol[] = {
        {1, "SetControlInformationVolume"}, {2, "SetLabelInformationVolume"},
        {8, "SetObjectIdInformationVolume"}};
    static const Entry qinfo[] = {
        {4, "QueryBasicInformationFile"}, {5, "QueryStandardInformationFile"},
        {6, "QueryFileInternalInformationFile"}, {7, "QueryEaInformationFile"},
        {9, "QueryNameInformationFile"}, {14, "QueryPositionInformationFile"},
        {18, "QueryAllInformationFile"}, {20, "QueryEndOfFile"},
        {22, "QueryStreamInformationFile"}, {28, "QueryCompressionInformationFile"},
        {29, "QueryId"}, {31, "QueryMoveClusterInformationFile"},
        {34, "QueryNetworkOpenInformationFile"}, {35, "QueryAttributeTagFile"},
        {37, "QueryIdBothDirectory"}, {39, "QueryValidDataLength"},
        {40, "QueryShortNameInformationFile"}, {43, "QueryIoPiorityHint"},
        {46, "QueryLinks"}, {48, "QueryNormalizedNameInformationFile"},
        {49, "QueryNetworkPhysicalNameInformationFile"},
        {50, "QueryIdGlobalTxDirectoryInformation"}, {51, "QueryIsRemoteDeviceInformation"},
        {52, "QueryAttributeCacheInformation"}, {53, "QueryNumaNodeInformation"},
        {54, "QueryStandardLinkInformation"}, {55, "QueryRemoteProtocolInformation"},
        {56, "QueryRenameInformationBypassAccessCheck"},
        {57, "QueryLinkInformationBypassAccessCheck"}, {58, "QueryVolumeNameInformation"},
        {59, "QueryIdInformation"}, {60, "QueryIdExtdDirectoryInformation"},
        {62, "QueryHardLinkFullIdInformation"}, {63, "QueryIdExtdBothDirectoryInformation"},
        {67, "QueryDesiredStorageClassInformation"}, {68, "QueryStatInformation"},
        {69, "QueryMemoryPartitionInformation"}, {70, "QuerySatLxInformation"},
        {71, "QueryCaseSensitiveInformation"}, {72, "QueryLinkInformationEx"},
        {73, "QueryLinkInfomraitonBypassAccessCheck"},
        {74, "QueryStorageReservedIdInformation"},
        {75, "QueryCaseSensitiveInformationForceAccessCheck"}};
    static const Entry sinfo[] = {
        {4, "SetBasicInformationFile"}, {10, "SetRenameInformationFile"},
        {11, "SetLinkInformationFile"}, {13, "SetDispositionInformationFile"},
        {14, "SetPositionInformationFile"}, {19, "SetAllocationInformationFile"},
        {20, "SetEndOfFileInformationFile"}, {22, "SetFileStreamInformation"},
        {23, "SetPipeInformation"}, {39, "SetValidDataLengthInformationFile"},
        {40, "SetShortNameInformation"}, {61, "SetReplaceCompletionInformation"},
        {64, "SetDispositionInformationEx"}, {65, "SetRenameInformationEx"},
        {66, "SetRenameInformationExBypassAccessCheck"},
        {74, "SetStorageReservedIdInformation"}};
    static const Entry dirctl[] = {{1, "QueryDirectory"}, {2, "NotifyChangeDirectory"}};
    static const Entry lock[] = {
        {1, "LockFile"}, {2, "UnlockFileSingle"}, {3, "UnlockFileAll"}, {4, "UnlockFileByKey"}};
    // The plug-and-play list is the only one that names code 0. For every other operation a
    // sub-operation 0 finds no entry, so format_operation falls back to the operation's own name
    // instead of showing "<Unknown>".
    static const Entry pnp[] = {
        {0, "StartDevice"}, {1, "QueryRemoveDevice"}, {2, "RemoveDevice"},
        {3, "CancelRemoveDevice"}, {4, "StopDevice"}, {5, "QueryStopDevice"},
        {6, "CancelStopDevice"}, {7, "QueryDeviceRelations"}, {8, "QueryInterface"},
        {9, "QueryCapabilities"}, {10, "QueryResources"}, {11, "QueryResourceRequirements"},
        {12, "QueryDeviceText"}, {13, "FilterResourceRequirements"}, {15, "ReadConfig"},
        {16, "WriteConfig"}, {17, "Eject"}, {18, "SetLock"}, {19, "QueryId2"},
        {20, "QueryPnpDeviceState"}, {21, "QueryBusInformation"},
        {22, "DeviceUsageNotification"}, {23, "SurpriseRemoval"},
        {24, "QueryLegacyBusInformation"}};

    NameTable lut;
    // Each entry goes in under lut_key(op, code); for example, code 5 under QUERY_INFORMATION_FILE
    // names "QueryStandardInformationFile". If two of these operations shared an fs_op code, a
    // later add would overwrite any codes the two lists have in common.
    auto add = [&lut](uint32_t op, const Entry* entries, size_t n) {
        for (size_t i = 0; i < n; ++i) lut[lut_key(op, entries[i].val)] = entries[i].name;
    };
    add(fs_op::QUERY_VOLUME_INFORMATION, qvol, std::size(qvol));
    add(fs_op::SET_VOLUME_INFORMATION, svol, std::size(svol));
    add(fs_op::SET_INFORMATION_FILE, sinfo, std::size(sinfo));
    add(fs_op::DIRECTORY_CONTROL, dirctl, std::size(dirctl));
    add(fs_op::LOCK_UNLOCK_FILE, lock, std::size(lock));
    add(fs_op::QUERY_INFORMATION_FILE, qinfo, std::size(qinfo));
    add(fs_op::PLUG_AND_PLAY, pnp, std::size(pnp));
    return lut;
}

// Result names keyed by the full 32-bit result code, with no shifting. format_result prints a code
// missing from this list as uppercase hexadecimal, such as "0xC0000099".
NameTable build_error_lut() {
    // The pending code 0x103 (RESULT_PENDING) has an empty name, so a pending request shows an
    // empty result rather than a hexadecimal code.
    static const std::pair<uint32_t, const char*> results[] = {
        {0x00000000, "SUCCESS"}, {0x00000103, ""}, {0x00000104, "REPARSE"},
        {0x00000105, "MORE ENTRIES"}, {0x00000108, "OPLOCK BREAK IN PROGRESS"},
        {0x0000010B, "NOTIFY CLEANUP"}, {0x0000010C, "NOTIFY ENUM DIR"},
        {0x0000012A, "FILE LOCKED WITH ONLY READERS"}, {0x0000012B, "FILE LOCKED WITH WRITERS"},
        {0x00000215, "OPLOCK SWITCHED TO NEW HANDLE"}, {0x00000216, "OPLOCK HANDLE CLOSED"},
        {0x00000367, "WAIT FOR OPLOCK"}, {0x40000016, "PREDEFINED HANDLE"},
        {0x80000002, "DATATYPE MISALIGNMENT"}, {0x80000005, "BUFFER OVERFLOW"},
        {0x80000006, "NO MORE FILES"}, {0x80000015, "INVALID EA FLAG"},
        {0x8000001A, "NO MORE ENTRIES"}, {0xC0000001, "UNSUCCESSFUL"},
        {0xC0000002, "NOT IMPLEMENTED"}, {0xC0000003, "INVALID INFO CLASS"},
        {0xC0000004, "INFO LENGTH MISMATCH"}, {0xC0000005, "ACCESS VIOLATION"},
        {0xC0000006, "IN PAGE ERROR"}, {0xC0000008, "INVALID HANDLE"},
        {0xC000000D, "INVALID PARAMETER"}, {0xC000000E, "NO SUCH DEVICE"},
        {0xC000000F, "NO SUCH FILE"}, {0xC0000010, "INVALID DEVICE REQUEST"},
        {0xC0000011, "END OF FILE"}, {0xC0000012, "WRONG VOLUME"}, {0xC0000013, "NO MEDIA"},
        {0xC0000015, "NONEXISTENT SECTOR"}, {0xC0000017, "NO MEMORY"},
        {0xC0000021, "ALREADY COMMITED"}, {0xC0000022, "ACCESS DENIED"},
        {0xC0000023, "BUFFER TOO SMALL"}, {0xC0000024, "OBJECT TYPE MISMATCH"},
        {0xC0000032, "DISK CORRUPT"}, {0xC0000033, "NAME INVALID"},
        {0xC0000034, "NAME NOT FOUND"}, {0xC0000035, "NAME COLLISION"},
        {0xC0000039, "OBJECT PATH INVALID"}, {0xC000003A, "PATH NOT FOUND"},
        {0xC000003B, "PATH SYNTAX BAD"}, {0xC000003C, "DATA OVERRUN"},
        {0xC000003F, "CRC ERROR"}, {0xC0000043, "SHARING VIOLATION"},
        {0xC0000044, "QUOTA EXCEEDED"}, {0xC000004F, "EAS NOT SUPPORTED"},
        {0xC0000050, "EA TOO LARGE"}, {0xC0000051, "NONEXISTENT EA ENTRY"},
        {0xC0000052, "NO EAS ON FILE"}, {0xC0000053, "EA CORRUPTED ERROR"},
        {0xC0000054, "FILE LOCK CONFLICT"}, {0xC0000055, "NOT GRANTED"},
        {0xC0000056, "DELETE PENDING"}, {0xC0000061, "PRIVILEGE NOT HELD"},
        {0xC000006D, "LOGON FAILURE"}, {0xC000007E, "RANGE NOT LOCKED"},
        {0xC000007F, "DISK FULL"}, {0xC0000098, "FILE INVALID"},
        {0xC000009A, "INSUFFICIENT RESOURCES"}, {0xC000009C, "DEVICE DATA ERROR"},
        {0xC000009D, "DEVICE NOT CONNECTED"}, {0xC00000A2, "MEDIA WRITE PROTECTED"},
        {0xC00000A5, "BAD IMPERSONATION"}, {0xC00000AB, "INSTANCE NOT AVAILABLE"},
        {0xC00000AC, "PIPE NOT AVAILABLE"}, {0xC00000AD, "INVALID PIPE STATE"},
        {0xC00000AE, "PIPE BUSY"}, {0xC00000B0, "PIPE DISCONNECTED"},
        {0xC00000B1, "PIPE CLOSING"}, {0xC00000B2, "PIPE CONNECTED"},
        {0xC00000B3, "PIPE LISTENING"}, {0xC00000B4, "INVALID READ MODE"},
        {0xC00000B5, "IO TIMEOUT"}, {0xC00000BA, "IS DIRECTORY"},
        {0xC00000BB, "NOT SUPPORTED"}, {0xC00000BD, "DUPLICATE NAME"},
        {0xC00000BE, "BAD NETWORK PATH"}, {0xC00000C1, "BAD NETWORK PATH"},
        {0xC00000C3, "INVALID NETWORK RESPONSE"}, {0xC00000C4, "NETWORK ERROR"},
        {0xC00000CC, "BAD NETWORK NAME"}, {0xC00000D4, "BAD NETWORK NAME"},
        {0xC00000D8, "CANT WAIT"}, {0xC00000D9, "PIPE EMPTY"},
        {0xC00000DB, "CSC OBJECT PATH NOT FOUND"}, {0xC00000E2, "OPLOCK NOT GRANTED"},
        {0xC00000EF, "INVALID PARAMETER 1"}, {0xC00000F0, "INVALID PARAMETER 2"},
        {0xC00000F1, "INVALID PARAMETER 3"}, {0xC00000F2, "INVALID PARAMETER 4"},
        {0xC00000FB, "REDIRECTOR NOT STARTED"}, {0xC0000101, "NOT EMPTY"},
        {0xC0000102, "FILE CORRUPT"}, {0xC0000103, "NOT A DIRECTORY"},
        {0xC0000107, "FILES OPEN"}, {0xC000010D, "CANNOT IMPERSONATE"},
        {0xC0000120, "CANCELLED"}, {0xC0000121, "CANNOT DELETE"},
        {0xC0000123, "FILE DELETED"}, {0xC0000128, "FILE CLOSED"},
        {0xC000012A, "THREAD NOT IN PROCESS"}, {0xC0000148, "INVALID LEVEL"},
        {0xC000014B, "PIPE BROKEN"}, {0xC000014C, "REGISTRY CORRUPT"},
        {0xC000014D, "IO FAILED"}, {0xC000017C, "KEY DELETED"},
        {0xC0000181, "CHILD MUST BE VOLATILE"}, {0xC0000184, "INVALID DEVICE STATE"},
        {0xC0000185, "IO DEVICE ERROR"}, {0xC0000188, "LOG FILE FULL"},
        {0xC000019C, "FS DRIVER REQUIRED"}, {0xC0000205, "INSUFFICIENT SERVER RESOURCES"},
        {0xC0000207, "INVALID ADDRESS COMPONENT"}, {0xC000020C, "DISCONNECTED"},
        {0xC0000225, "NOT FOUND"}, {0xC0000243, "USER MAPPED FILE"},
        {0xC0000248, "LOGIN WKSTA RESTRICTION"}, {0xC0000257, "PATH NOT COVERED"},
        {0xC000026D, "DFS UNAVAILABLE"}, {0xC0000273, "NO MORE MATCHES"},
        {0xC0000275, "NOT REPARSE POINT"}, {0xC00002EA, "CANNOT MAKE"},
        {0xC00002F0, "OBJECTID NOT FOUND"}, {0xC0000388, "DOWNGRADE DETECTED"},
        {0xC0000425, "HIVE UNLOADED"}, {0xC0000427, "FILE SYSTEM LIMITATION"},
        {0xC0000463, "DEVICE FEATURE NOT SUPPORTED"},
        {0xC000046D, "OBJECT NOT EXTERNALLY BACKED"}, {0xC0000909, "CANNOT BREAK OPLOCK"},
        {0xC0190001, "TRANSACTIONAL CONFLICT"}, {0xC0190002, "INVALID TRANSACTION"},
        {0xC0190003, "TRANSACTION_NOT_ACTIVE"}, {0xC019003E, "EFS NOT ALLOWED IN TRANSACTION"},
        {0xC019003F, "TRANSACTIONAL OPEN NOT ALLOWED"},
        {0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
        {0xC0190044, "CANNOT EXECUTE FILE IN TRANSACTION"},
        {0xC0190049, "SPARSE NOT ALLOWED IN TRANSACTION"},
        {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
        {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
        {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
        {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"}, {0xC01C0004, "FAST IO DISALLOWED"}};
    NameTable lut;
    // emplace keeps the first name if a code appeared twice, whereas the operator[] used by the
    // other builders keeps the last.
    for (const auto& r : results) lut.emplace(r.first, r.second);
    return lut;
}

// Categories exist only for the registry and file-system operations listed here. Any other
// operation, such as registry code 2 (RegCloseKey) or code 11 (RegFlushKey), gets no entry, and a
// category lookup for it misses.
NameTable build_category_lut() {
    // One row gives a single category name to a group of operation codes of one class.
    struct Row {
        uint32_t cls;
        std::vector<uint32_t> ops;
        const char* name;
    };
    // For example, lut_key(EC_REGISTRY, 4) = 0x20004 (RegSetValue) maps to "Write", and
    // file-system code 40 (QuerySecurityFile) maps to "Read Metadata".
    static const Row rows[] = {
        {EC_REGISTRY, {0, 1, 3, 5, 6, 7, 15}, "Read"},
        {EC_REGISTRY, {4, 9, 10, 14}, "Write"},
        {EC_REGISTRY, {8, 16}, "Write Metadata"},
        {EC_REGISTRY, {17}, "Read Metadata"},
        {EC_FILE_SYSTEM, {23}, "Read"},
        {EC_FILE_SYSTEM, {24}, "Write"},
        {EC_FILE_SYSTEM, {25, 27, 40}, "Read Metadata"},
        {EC_FILE_SYSTEM, {26, 28, 41}, "Write Metadata"}};
    NameTable lut;
    for (const auto& row : rows)
        for (uint32_t op : row.ops) lut[lut_key(row.cls, op)] = row.name;
    return lut;
}

}  // namespace

// The static is built once, on the first call; C++ makes any concurrent first callers wait for
// that single construction. Later calls return the same object, and const keeps it unchanged for
// the rest of the run.
const NameTables& name_tables() {
    // Aggregate initialization fills the members in declaration order: operations, sub_operations,
    // errors, categories. Reordering these calls would put each table under the wrong member.
    static const NameTables tables{build_operation_lut(), build_sub_operation_lut(),
                                   build_error_lut(), build_category_lut()};
    return tables;
}
