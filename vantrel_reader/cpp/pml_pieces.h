// Work split in pieces that threads take in turn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// Pieces per thread when work is split over several threads.
constexpr int64_t PIECES_PER_THREAD = 16;

// How many pieces `threads` threads split `items` items in: PIECES_PER_THREAD
// each when every piece keeps at least `least` items (fewer otherwise, never
// fewer than the threads), one for one thread.
inline size_t piece_count(int threads, int64_t items, int64_t least) {
    if (threads <= 1) return 1;
    const int64_t most = int64_t{threads} * PIECES_PER_THREAD;
    return static_cast<size_t>(std::clamp<int64_t>(items / std::max<int64_t>(least, 1),
                                                   threads, most));
}

// Runs work(k) for each k in [0, pieces) on up to `threads` threads, the
// calling thread among them. Each takes the next piece when it has done
// one: a thread slowed by other work on its core takes fewer pieces
// instead of holding up the others. Pieces not yet taken are left once
// stop() is true. `work` must not throw. When no more threads can be
// started, those running take every piece.
template <class Work, class Stop>
void run_pieces(int threads, size_t pieces, Work&& work, Stop&& stop) {
    std::atomic<size_t> next{0};
    auto take = [&] {
        for (size_t k = next.fetch_add(1, std::memory_order_relaxed); k < pieces && !stop();
             k = next.fetch_add(1, std::memory_order_relaxed))
            work(k);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(std::max(threads - 1, 0)));
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(take);
        } catch (const std::system_error&) {
            break;
        }
    }
    take();
    for (std::thread& h : helpers) h.join();
}
