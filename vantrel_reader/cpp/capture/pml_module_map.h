// Which loaded module holds an address: the modules of each process as
// sorted, disjoint address ranges, for turning stack frames into module
// offsets.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/pml_types.h"

// One process's modules. Where modules overlap, an address belongs to the
// one with the highest base at or below it that still covers it (the
// innermost of nested images); modules of size zero hold nothing.
class ModuleMap {
public:
    ModuleMap() = default;
    explicit ModuleMap(const std::vector<PmlModuleInfo>& modules);
    struct Hit {
        const PmlModuleInfo* module;
        // The module's file name: the path after its last backslash, at
        // most 255 characters (the longest file name Windows allows), so
        // that a frame never repeats more than that of a hostile path.
        std::string_view name;
    };
    // The module that holds `address`; its module is null when none does.
    Hit find(uint64_t address) const;
    bool empty() const { return ranges_.empty(); }

private:
    struct Range {
        uint64_t lo, last;  // the first and the last address
        Hit hit;
    };
    std::vector<Range> ranges_;     // sorted, disjoint
    std::vector<uint64_t> starts_;  // each range's first address
};

// The module maps of every process of a capture, and of the System process
// (pid 4), where the kernel and its drivers are loaded.
class ModuleMaps {
public:
    explicit ModuleMaps(const std::unordered_map<uint32_t, PmlProcessInfo>& processes);
    // The maps to look in for a process's frames: its own (null when it
    // has none), then the System process's (may be null).
    std::pair<const ModuleMap*, const ModuleMap*> maps_for(const PmlProcessInfo* process) const;

private:
    std::unordered_map<const PmlProcessInfo*, ModuleMap> by_process_;
    const ModuleMap* system_ = nullptr;
};
