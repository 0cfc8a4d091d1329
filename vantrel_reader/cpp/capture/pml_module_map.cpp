#include "capture/pml_module_map.h"

#include <algorithm>
#include <queue>
#include <utility>

namespace {

// The last address of a module of non-zero size; a range past the end of
// the address space ends there.
uint64_t module_last(const PmlModuleInfo& m) {
    const uint64_t span = uint64_t{m.size} - 1;
    return m.base_address > UINT64_MAX - span ? UINT64_MAX : m.base_address + span;
}

constexpr size_t MAX_NAME_CHARACTERS = 255;

std::string_view file_name(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    std::string_view name(path);
    if (slash != std::string::npos) name.remove_prefix(slash + 1);
    // Cut after MAX_NAME_CHARACTERS characters (UTF-8 lead bytes).
    size_t characters = 0;
    for (size_t i = 0; i < name.size(); ++i)
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 &&
            ++characters > MAX_NAME_CHARACTERS)
            return name.substr(0, i);
    return name;
}

}  // namespace

ModuleMap::ModuleMap(const std::vector<PmlModuleInfo>& modules) {
    // A sweep over the points where ranges start or end: from one point to
    // the next, the addresses belong to the covering module with the
    // highest base.
    std::vector<size_t> starts;
    std::vector<uint64_t> points;
    for (size_t k = 0; k < modules.size(); ++k) {
        const PmlModuleInfo& m = modules[k];
        if (m.size == 0) continue;
        starts.push_back(k);
        points.push_back(m.base_address);
        if (module_last(m) != UINT64_MAX) points.push_back(module_last(m) + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::sort(starts.begin(), starts.end(), [&](size_t a, size_t b) {
        return modules[a].base_address < modules[b].base_address;
    });
    // Active modules, the highest base (then the earliest listed) on top.
    auto lower = [&](size_t a, size_t b) {
        const uint64_t ba = modules[a].base_address, bb = modules[b].base_address;
        return ba != bb ? ba < bb : a > b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(lower)> active(lower);
    size_t next = 0;
    for (size_t p = 0; p < points.size(); ++p) {
        const uint64_t lo = points[p];
        const uint64_t last = p + 1 < points.size() ? points[p + 1] - 1 : UINT64_MAX;
        while (next < starts.size() && modules[starts[next]].base_address <= lo)
            active.push(starts[next++]);
        while (!active.empty() && module_last(modules[active.top()]) < lo) active.pop();
        if (active.empty()) continue;
        const PmlModuleInfo* m = &modules[active.top()];
        if (!ranges_.empty() && ranges_.back().hit.module == m && ranges_.back().last + 1 == lo)
            ranges_.back().last = last;
        else
            ranges_.push_back({lo, last, {m, file_name(m->path)}});
    }
    for (const Range& r : ranges_) starts_.push_back(r.lo);
}

ModuleMap::Hit ModuleMap::find(uint64_t address) const {
    // The last range that starts at or below the address, found without
    // branches over the dense array of starts (frames hit modules at
    // random, so a branch would be mispredicted half of the time).
    size_t n = starts_.size();
    if (n == 0 || address < starts_[0]) return {nullptr, {}};
    const uint64_t* first = starts_.data();
    while (n > 1) {
        const size_t half = n / 2;
        first = first[half] <= address ? first + half : first;
        n -= half;
    }
    const Range& r = ranges_[static_cast<size_t>(first - starts_.data())];
    return address <= r.last ? r.hit : Hit{nullptr, {}};
}

ModuleMaps::ModuleMaps(const std::unordered_map<uint32_t, PmlProcessInfo>& processes) {
    const PmlProcessInfo* system = nullptr;
    for (const auto& kv : processes) {
        const PmlProcessInfo& p = kv.second;
        by_process_.emplace(&p, ModuleMap(p.modules));
        // Of several System entries, the one listed first that has modules.
        if (p.process_id == 4 && !p.modules.empty() &&
            (!system || p.process_index < system->process_index))
            system = &p;
    }
    if (system) system_ = &by_process_.at(system);
}

std::pair<const ModuleMap*, const ModuleMap*> ModuleMaps::maps_for(
    const PmlProcessInfo* process) const {
    const ModuleMap* own = nullptr;
    if (process) {
        auto it = by_process_.find(process);
        if (it != by_process_.end() && !it->second.empty()) own = &it->second;
    }
    return {own, system_};
}
