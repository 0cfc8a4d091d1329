// Concurrency stress test of the reader facade, meant to run under
// ThreadSanitizer (see stress/run_stress.sh).
//
//   stress_reader CAPTURE [ROUNDS]
//
// Two kinds of rounds on a capture large enough for scans to split over
// worker threads:
// - close during scans: several threads filter and read batches from one
//   reader while another thread closes it after a random delay. Every
//   answer must be either the full answer of an open reader or the empty
//   answer of a closed one, never a part of it.
// - first compilations: several threads, released at once, send the first
//   filters to a fresh reader, so that the lazily built operation and
//   result name maps, the offsets check and the time-order check are filled
//   concurrently.
// In close rounds each caller also builds columnar batches whose memory
// comes from, and goes back to, one pool the callers share, as the readers
// of one Python object do; the closer empties that pool too.
// Exits 1 when an answer is wrong; ThreadSanitizer exits non-zero on a report.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "render/pml_arrow.h"
#include "render/pml_render.h"
#include "render/vantrel_reader.h"

namespace {

constexpr int CALLERS = 3;
constexpr int SCAN_THREADS = 2;

RawFilterNode leaf(const char* field, const char* op, const std::string& value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

RawFilterNode branch(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// Exact operation and result names (the name maps), a time range (the
// time-order check), process masks, path and detail patterns, OR and NOT.
std::vector<RawFilterNode> make_trees() {
    using T = RawFilterNode;
    return {
        leaf("operation", "regex", "^RegQueryValue$"),
        branch(T::OR, {leaf("result", "regex", "^NAME NOT FOUND$"),
                       leaf("operation", "regex", "^Load Image$")}),
        branch(T::AND, {leaf("timestamp", ">=", "2024-03-04T09:00:01"),
                        leaf("process_name", "regex", "svchost|explorer")}),
        branch(T::AND, {leaf("path", "regex", "\\.dll$"),
                        branch(T::NOT, {leaf("event_class", "is", "Registry")})}),
        branch(T::AND, {leaf("event_index", "<=", "20000"), leaf("detail", "regex", "Length: \\d")}),
    };
}

const std::vector<std::string> COLUMNS = {"operation", "process_name", "path", "detail",
                                          "result", "stacktrace"};

struct Expected {
    std::vector<std::vector<int64_t>> hits;  // per tree
    std::vector<EventOutput> rows;
    std::vector<int64_t> row_indices;
};

// Releases waiting threads together.
class StartGate {
public:
    void wait() {
        while (!open_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    void open() { open_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> open_{false};
};

std::atomic<int> failures{0};
// Answers seen in close rounds: full ones (from an open reader) and empty
// ones (closed first); a useful run has both.
std::atomic<int> full_answers{0};
std::atomic<int> empty_answers{0};

void fail(const std::string& what) {
    std::fprintf(stderr, "stress_reader: %s\n", what.c_str());
    failures.fetch_add(1);
}

Expected reference(const std::string& path, const std::vector<RawFilterNode>& trees) {
    VantrelReader reader(path);
    Expected e;
    for (const RawFilterNode& t : trees) e.hits.push_back(reader.filter_events(&t, 0, 1));
    const int64_t n = reader.event_count();
    for (int64_t i = 0; i < n; i += n / 50 + 1) e.row_indices.push_back(i);
    e.rows = reader.read_events_batch(e.row_indices, COLUMNS, 0);
    return e;
}

// Builds a columnar batch of `indices` from the pool and checks its row
// count and index column; the batch is released at once, so that its
// memory goes back to the pool while other callers take from it.
void columnar_batch(const VantrelReader& reader, const std::vector<int64_t>& indices,
                    const std::shared_ptr<pml_arrow::RegionPool>& pool, int round) {
    const std::vector<FieldId> columns = VantrelReader::resolve_columns(COLUMNS);
    pml_arrow::ArrowBatchSink sink(VantrelReader::column_infos(columns), indices.size(), pool);
    reader.render_events(indices.data(), indices.size(), columns, 0, sink);
    ArrowSchema schema;
    ArrowArray array;
    sink.export_batch(&schema, &array);
    const bool closed_first = array.length == 0;
    bool ok = closed_first || (array.length == static_cast<int64_t>(indices.size()) &&
                               array.n_children == static_cast<int64_t>(COLUMNS.size()) + 1);
    if (ok && !closed_first) {
        const auto* index = static_cast<const int64_t*>(array.children[0]->buffers[1]);
        for (size_t k = 0; ok && k < indices.size(); ++k) ok = index[k] == indices[k];
    }
    array.release(&array);
    schema.release(&schema);
    if (!ok) fail("round " + std::to_string(round) + ": columnar batch differs");
}

void close_during_scans(const std::string& path, const std::vector<RawFilterNode>& trees,
                        const Expected& expected, int round, std::chrono::microseconds span) {
    VantrelReader reader(path);
    auto pool = std::make_shared<pml_arrow::RegionPool>(size_t{64} << 20);
    // Enough rows for columns of mapped memory.
    std::vector<int64_t> many;
    for (int k = 0; k < 200; ++k)
        many.insert(many.end(), expected.row_indices.begin(), expected.row_indices.end());
    StartGate gate;
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            gate.wait();
            for (size_t k = 0; k < trees.size(); ++k) {
                const size_t t = (k + static_cast<size_t>(c)) % trees.size();
                const std::vector<int64_t> got = reader.filter_events(&trees[t], 0, SCAN_THREADS);
                (got.empty() ? empty_answers : full_answers).fetch_add(1);
                if (!got.empty() && got != expected.hits[t])
                    fail("round " + std::to_string(round) + ": tree " + std::to_string(t) +
                         " gave a partial answer");
            }
            const std::vector<EventOutput> rows =
                reader.read_events_batch(expected.row_indices, COLUMNS, 0);
            if (!rows.empty() && rows != expected.rows)
                fail("round " + std::to_string(round) + ": batch rows differ");
            for (int b = 0; b < 2; ++b) columnar_batch(reader, many, pool, round);
            const size_t details = reader.system_details().size();
            if (details != 0 && details != 6)
                fail("round " + std::to_string(round) + ": system details incomplete");
        });
    }
    std::mt19937 rng(static_cast<unsigned>(round));
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    std::thread closer([&] {
        gate.wait();
        std::this_thread::sleep_for(delay);
        reader.close();
        pool->clear();
    });
    gate.open();
    closer.join();
    for (std::thread& t : callers) t.join();
    if (reader.event_count() != 0 || !reader.filter_events(&trees[0], 0, 1).empty())
        fail("round " + std::to_string(round) + ": a closed reader still answers");
}

void first_compilations(const std::string& path, const std::vector<RawFilterNode>& trees,
                        const Expected& expected, int round) {
    VantrelReader reader(path);
    StartGate gate;
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS + 1; ++c) {
        callers.emplace_back([&, c] {
            gate.wait();
            // Exact names and the time range first: those fill the lazy state.
            const size_t t = static_cast<size_t>(c) % 3;
            if (reader.filter_events(&trees[t], 0, SCAN_THREADS) != expected.hits[t])
                fail("round " + std::to_string(round) + ": first compilation of tree " +
                     std::to_string(t) + " differs");
        });
    }
    gate.open();
    for (std::thread& t : callers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CAPTURE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::vector<RawFilterNode> trees = make_trees();

    const auto t0 = std::chrono::steady_clock::now();
    const Expected expected = reference(path, trees);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    size_t total = 0;
    for (const auto& h : expected.hits) total += h.size();
    if (total == 0 || expected.rows.empty()) {
        std::fprintf(stderr, "stress_reader: the capture matches none of the trees\n");
        return 1;
    }

    for (int r = 0; r < rounds; ++r) {
        close_during_scans(path, trees, expected, r, span);
        first_compilations(path, trees, expected, r);
    }
    if (failures.load() != 0) return 1;
    std::printf("stress_reader: %d rounds of close during scans and of first compilations, "
                "%zu matches per pass, %d full and %d empty answers around a close: ok\n",
                rounds, total, full_answers.load(), empty_answers.load());
    return 0;
}
