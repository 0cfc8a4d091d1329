// Work split in pieces that threads take in turn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// The items [lo, hi) of piece k when `items` items are split in `pieces`:
// equal pieces, the last one also taking what the division leaves.
struct PieceRange {
    size_t lo, hi;
};
inline PieceRange piece_range(size_t k, size_t pieces, size_t items) {
    const size_t each = items / pieces;
    return {k * each, k + 1 == pieces ? items : (k + 1) * each};
}

// Runs work(k) for each k in [0, pieces) on up to `threads` threads, the
// calling thread among them. Each takes the next piece when it has done
// one: a thread slowed by other work on its core takes fewer pieces
// instead of holding up the others. A piece that throws sets `failed`
// (which the work may watch too), and the pieces not yet taken are left;
// once every thread is done, the failure of the first such piece is
// rethrown. When no more threads can be started, those running take
// every piece.
template <class Work>
void run_pieces(int threads, size_t pieces, Work&& work, std::atomic<bool>& failed) {
    std::vector<std::exception_ptr> errors(pieces);
    std::atomic<size_t> next{0};
    auto take = [&] {
        for (size_t k = next.fetch_add(1, std::memory_order_relaxed);
             k < pieces && !failed.load(std::memory_order_relaxed);
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                work(k);
            } catch (...) {
                errors[k] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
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
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}
