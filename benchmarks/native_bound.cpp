// The floor of any header filter: map a capture, decode its offsets array
// and read one 8-byte field (the time stamp) of every event header, on one
// thread and on all of them. Also times touching every cache line of the
// file, the cost of bringing it through the memory system at all.
//
//   native_bound CAPTURE [REPEATS]
//
// Prints one JSON object: nanoseconds per event for each measurement (the
// median of the repeats).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t HDR_NUMBER_OF_EVENTS = 564;
constexpr size_t HDR_EVENT_OFFSETS_ARRAY = 584;
constexpr size_t EVT_DATE_FILETIME = 28;
constexpr size_t EVT_HEADER_SIZE = 52;

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename F>
double median_s(int repeats, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const double start = now_s();
        f();
        t.push_back(now_s() - start);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Counts the events whose time stamp is odd, so the reads cannot be dropped.
uint64_t scan(const uint8_t* data, size_t size, const int64_t* offsets, size_t lo, size_t hi) {
    uint64_t hits = 0;
    for (size_t i = lo; i < hi; ++i) {
        const int64_t off = offsets[i];
        if (off < 0 || static_cast<uint64_t>(off) + EVT_HEADER_SIZE > size) continue;
        hits += load<uint64_t>(data + off + EVT_DATE_FILETIME) & 1;
    }
    return hits;
}

uint64_t scan_parallel(const uint8_t* data, size_t size, const int64_t* offsets, size_t n,
                       unsigned threads) {
    std::vector<std::thread> workers;
    std::vector<uint64_t> hits(threads, 0);
    const size_t chunk = n / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const size_t lo = t * chunk, hi = t + 1 == threads ? n : lo + chunk;
        workers.emplace_back([&, t, lo, hi] { hits[t] = scan(data, size, offsets, lo, hi); });
    }
    for (auto& w : workers) w.join();
    uint64_t total = 0;
    for (uint64_t h : hits) total += h;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CAPTURE [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 936) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 2;
    const uint8_t* data = static_cast<const uint8_t*>(map);
    const uint32_t n = load<uint32_t>(data + HDR_NUMBER_OF_EVENTS);
    const uint64_t array_at = load<uint64_t>(data + HDR_EVENT_OFFSETS_ARRAY);
    if (array_at > size || uint64_t{n} * 5 > size - array_at) return 2;

    std::vector<int64_t> offsets(n);
    const double decode_s = median_s(repeats, [&] {
        const uint8_t* p = data + array_at;
        for (uint32_t i = 0; i < n; ++i, p += 5)
            offsets[i] = static_cast<int64_t>(load<uint32_t>(p)) + (int64_t{p[4] & 1} << 32);
    });
    volatile uint64_t sink = 0;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const double one_s = median_s(repeats, [&] { sink = sink + scan(data, size, offsets.data(), 0, n); });
    const double all_s =
        median_s(repeats, [&] { sink = sink + scan_parallel(data, size, offsets.data(), n, hw); });
    const double touch_s = median_s(repeats, [&] {
        uint64_t acc = 0;
        for (size_t i = 0; i < size; i += 64) acc += data[i];
        sink = sink + acc;
    });
    std::printf(
        "{\"events\": %u, \"file_bytes\": %zu, \"threads\": %u, \"decode_offsets_ns_per_event\": %.3f, "
        "\"scan_one_thread_ns_per_event\": %.3f, \"scan_all_threads_ns_per_event\": %.3f, "
        "\"touch_file_s\": %.4f, \"touch_ns_per_event\": %.3f}\n",
        n, size, hw, decode_s * 1e9 / n, one_s * 1e9 / n, all_s * 1e9 / n, touch_s,
        touch_s * 1e9 / n);
    munmap(map, size);
    close(fd);
    return 0;
}
