#include "render/pml_group_counts.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "capture/pml_pieces.h"
#include "render/pml_render.h"

namespace {

// Paths count case-insensitively (ASCII letters folded, as the filter's
// text comparisons fold them), under the case the first event shows.
void fold_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

// A sink of one column that counts the rows of each value.
class CountingSink final : public RowSink {
public:
    struct Entry {
        GroupKey display;
        int64_t count = 0;
        size_t first = 0;  // position of the first row showing it
    };

    explicit CountingSink(bool fold_case) : fold_case_(fold_case) {}

    void columns(const std::vector<ColumnInfo>&) override {}
    void begin_row(int64_t) override {}
    void text(size_t, std::string_view value) override { ++text_entry(value).count; }
    void ascii_text(size_t col, std::string_view value) override { text(col, value); }
    // Rows of one process repeat its text: counted by the process's key,
    // its text looked up once.
    void shared_text(size_t, uint64_t key, std::string_view value) override {
        Entry*& e = by_process_[key];
        if (!e) e = &text_entry(value);
        ++e->count;
    }
    void integer(size_t, int64_t value) override {
        Entry& e = by_number_[value];
        if (e.count == 0) {
            e.display = value;
            e.first = rows_;
        }
        ++e.count;
    }
    void boolean(size_t, bool) override {}
    void frames(size_t, const std::vector<uint64_t>&) override {}
    void texts(size_t, const TextList&) override {}
    void end_row() override { ++rows_; }

    // Every entry with its key, texts and numbers apart.
    const std::unordered_map<std::string, Entry>& texts() const { return by_text_; }
    const std::unordered_map<int64_t, Entry>& numbers() const { return by_number_; }

private:
    Entry& text_entry(std::string_view value) {
        // Consecutive rows often show the same value.
        if (last_ && value == last_text_) return *last_;
        key_.assign(value.data(), value.size());
        if (fold_case_) fold_ascii(key_);
        Entry& e = by_text_[key_];
        if (e.count == 0) {
            e.display = std::string(value);
            e.first = rows_;
        }
        last_ = &e;
        last_text_.assign(value.data(), value.size());
        return e;
    }

    const bool fold_case_;
    size_t rows_ = 0;
    std::string key_, last_text_;
    Entry* last_ = nullptr;
    std::unordered_map<std::string, Entry> by_text_;
    std::unordered_map<int64_t, Entry> by_number_;
    std::unordered_map<uint64_t, Entry*> by_process_;
};

constexpr FieldId COUNTABLE[] = {FieldId::EventClass, FieldId::Operation,   FieldId::Result,
                                 FieldId::ProcessName, FieldId::Pid,        FieldId::Category,
                                 FieldId::Path};

// Rows per worker below which another thread costs more than it saves.
constexpr size_t ROWS_PER_THREAD = 50'000;

int worker_count(size_t rows, int requested) {
    if (requested <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        requested = hw == 0 ? 1 : static_cast<int>(std::min(hw, 64u));
    }
    const size_t by_size = std::max<size_t>(rows / ROWS_PER_THREAD, 1);
    return static_cast<int>(std::min<size_t>({by_size, static_cast<size_t>(requested), 64}));
}

// Header columns show a value that is a function of one code of the event:
// their events are counted by that code (a table lookup per event), and
// each distinct code's value rendered once, from its first event.
bool counted_by_code(FieldId field) {
    return field == FieldId::EventClass || field == FieldId::Operation ||
           field == FieldId::Result || field == FieldId::ProcessName || field == FieldId::Pid;
}

// The code of event `index` (header at `off`) that `field` shows.
uint64_t value_code(FieldId field, const EventSource& src, int64_t index, int64_t off) {
    const uint8_t* h = src.buf + off;
    switch (field) {
        case FieldId::EventClass: return rd_u32(h + EVT_EVENT_CLASS);
        case FieldId::Result: return rd_u32(h + EVT_RESULT);
        case FieldId::Operation: {
            EventView v;
            v.load(src, index, off);
            return operation_code(v).key();
        }
        default: return rd_u32(h + EVT_PROCESS_INDEX);
    }
}

// Events per code, with the first event of each.
class CodeCounts {
public:
    struct Entry {
        int64_t count = 0;
        int64_t first = 0;
    };

    CodeCounts() = default;
    CodeCounts(const CodeCounts&) = delete;  // its cache points into its map
    CodeCounts& operator=(const CodeCounts&) = delete;

    void add(uint64_t code, int64_t index) {
        Entry& e = code < DIRECT ? direct_[code] : other(code);
        if (e.count++ == 0) e.first = index;
    }

    // Every code met, with its entry.
    template <class F>
    void for_each(F&& f) const {
        for (uint64_t c = 0; c < DIRECT; ++c)
            if (direct_[c].count) f(c, direct_[c]);
        for (const auto& kv : others_) f(kv.first, kv.second);
    }

private:
    // Codes below this (event classes, most process indices) sit in a table.
    static constexpr uint64_t DIRECT = 4096;

    // Codes past the table (operations, which pack class, operation and
    // sub-operation) are few: a small direct-mapped cache of their entries
    // spares a hash map lookup per event. Entries of the map keep their
    // address as it grows.
    Entry& other(uint64_t code) {
        Recent& r = recent_[(code * 0x9E3779B97F4A7C15ULL) >> (64 - RECENT_BITS)];
        if (r.entry && r.code == code) return *r.entry;
        r.code = code;
        return *(r.entry = &others_[code]);
    }

    static constexpr int RECENT_BITS = 6;
    struct Recent {
        uint64_t code = 0;
        Entry* entry = nullptr;
    };

    std::vector<Entry> direct_ = std::vector<Entry>(DIRECT);
    std::unordered_map<uint64_t, Entry> others_;
    Recent recent_[size_t{1} << RECENT_BITS];
};

// Runs work(k) for k in [0, pieces) on up to `threads` threads
// (run_pieces), rethrowing the first failure.
template <class Work>
void on_pieces(int threads, size_t pieces, Work&& work) {
    std::atomic<bool> failed{false};
    run_pieces(threads, pieces, work, failed);
}

// Takes each row's value of the one column rendered.
class ValueSink final : public RowSink {
public:
    std::vector<GroupKey> values;

    void columns(const std::vector<ColumnInfo>&) override {}
    void begin_row(int64_t) override {}
    void text(size_t, std::string_view value) override { values.emplace_back(std::string(value)); }
    void integer(size_t, int64_t value) override { values.emplace_back(value); }
    void boolean(size_t, bool) override {}
    void frames(size_t, const std::vector<uint64_t>&) override {}
    void texts(size_t, const TextList&) override {}
    void end_row() override {}
};

}  // namespace

bool countable_field(FieldId field) {
    return std::find(std::begin(COUNTABLE), std::end(COUNTABLE), field) != std::end(COUNTABLE);
}

const char* countable_field_names() {
    return "event_class, operation, result, process_name, pid, category, path";
}

void check_countable(FieldId field) {
    if (!countable_field(field))
        throw std::invalid_argument("events cannot be counted by '" +
                                    std::string(field_info(field).name) +
                                    "'; they can be counted by " + countable_field_names());
}

namespace {

// Counts by rendering the one column of every row.
GroupCounts count_rendered(const PmlReader& capture, FieldId field,
                           const std::vector<int64_t>* matches, int tz_offset_seconds,
                           int num_threads) {
    // Every event is counted when there is no filter; those whose header
    // lies outside the capture show nothing and are left out, as a filter
    // leaves them out.
    std::vector<int64_t> every;
    if (!matches) {
        const EventSource src = event_source(capture);
        for (int64_t i = 0; i < src.count; ++i)
            if (src.header_offset(i) >= 0) every.push_back(i);
    }
    const std::vector<int64_t>& rows = matches ? *matches : every;
    if (rows.empty()) return {};
    const std::vector<FieldId> columns{field};
    const bool fold = field == FieldId::Path;
    const int workers = worker_count(rows.size(), num_threads);
    const size_t pieces = piece_count(workers, static_cast<int64_t>(rows.size()), ROWS_PER_THREAD);
    std::vector<CountingSink> sinks(pieces, CountingSink(fold));
    on_pieces(workers, pieces, [&](size_t k) {
        const PieceRange r = piece_range(k, pieces, rows.size());
        read_mapping(capture, [&] {
            pml_render::render_rows(capture, rows.data() + r.lo, r.hi - r.lo, columns,
                                    tz_offset_seconds, sinks[k]);
        });
    });

    // Merged in row order: a value's display and place come from the first
    // piece (the earliest rows) that met it.
    struct Merged {
        GroupKey display;
        int64_t count = 0;
        size_t first = 0;
    };
    std::unordered_map<std::string, Merged> texts;
    std::unordered_map<int64_t, Merged> numbers;
    for (size_t k = 0; k < sinks.size(); ++k) {
        const size_t base = piece_range(k, sinks.size(), rows.size()).lo;
        auto merge = [&](auto& into, const auto& key, const CountingSink::Entry& e) {
            Merged& m = into[key];
            if (m.count == 0) {
                m.display = e.display;
                m.first = base + e.first;
            }
            m.count += e.count;
        };
        for (const auto& kv : sinks[k].texts()) merge(texts, kv.first, kv.second);
        for (const auto& kv : sinks[k].numbers()) merge(numbers, kv.first, kv.second);
    }
    std::vector<const Merged*> order;
    for (const auto& kv : texts) order.push_back(&kv.second);
    for (const auto& kv : numbers) order.push_back(&kv.second);
    std::sort(order.begin(), order.end(),
              [](const Merged* a, const Merged* b) { return a->first < b->first; });
    GroupCounts out;
    out.reserve(order.size());
    for (const Merged* m : order) out.emplace_back(m->display, m->count);
    return out;
}

// Counts by the header code each column's value is a function of.
GroupCounts count_by_code(const PmlReader& capture, FieldId field,
                          const std::vector<int64_t>* matches, int tz_offset_seconds,
                          int num_threads) {
    // Without a filter every event is counted in place, with no list of them.
    const bool tree = matches != nullptr;
    const EventSource src = event_source(capture);
    const size_t total = tree ? matches->size() : static_cast<size_t>(src.count);
    if (total == 0) return {};
    const int workers = worker_count(total, num_threads);
    const size_t pieces = piece_count(workers, static_cast<int64_t>(total), ROWS_PER_THREAD);
    std::vector<CodeCounts> counts(pieces);
    on_pieces(workers, pieces, [&](size_t k) {
        const PieceRange r = piece_range(k, pieces, total);
        const size_t lo = r.lo, hi = r.hi;
        CodeCounts& c = counts[k];
        auto index_at = [&](size_t n) { return tree ? (*matches)[n] : static_cast<int64_t>(n); };
        // An operation may need the detail's first line too: it is asked for
        // PREFETCH_EVENTS ahead, once the header asked for before it is in.
        const bool detail = field == FieldId::Operation;
        const size_t ahead = (detail ? 2 : 1) * PREFETCH_EVENTS;
        read_mapping(capture, [&] {
            for (size_t n = lo; n < hi; ++n) {
                if (n + ahead < hi) src.prefetch_header(index_at(n + ahead));
                if (detail && n + PREFETCH_EVENTS < hi)
                    src.prefetch_detail(index_at(n + PREFETCH_EVENTS));
                const int64_t i = index_at(n);
                // Events whose header lies outside the capture show nothing
                // and are left out, as a filter leaves them out.
                const int64_t off = src.header_offset(i);
                if (off >= 0) c.add(value_code(field, src, i, off), i);
            }
        });
    });

    // Codes merged over the pieces; each code's value rendered from its
    // first event, and codes that show the same value merged in turn, in
    // the order of their first events.
    std::unordered_map<uint64_t, CodeCounts::Entry> merged;
    for (const CodeCounts& c : counts)
        c.for_each([&](uint64_t code, const CodeCounts::Entry& e) {
            CodeCounts::Entry& m = merged[code];
            m.first = m.count == 0 ? e.first : std::min(m.first, e.first);
            m.count += e.count;
        });
    std::vector<CodeCounts::Entry> order;
    order.reserve(merged.size());
    for (const auto& kv : merged) order.push_back(kv.second);
    std::sort(order.begin(), order.end(),
              [](const CodeCounts::Entry& a, const CodeCounts::Entry& b) {
                  return a.first < b.first;
              });
    std::vector<int64_t> firsts;
    firsts.reserve(order.size());
    for (const CodeCounts::Entry& e : order) firsts.push_back(e.first);
    ValueSink values;
    read_mapping(capture, [&] {
        pml_render::render_rows(capture, firsts.data(), firsts.size(), {field},
                                tz_offset_seconds, values);
    });
    GroupCounts out;
    std::unordered_map<std::string, size_t> text_at;
    std::unordered_map<int64_t, size_t> number_at;
    for (size_t k = 0; k < order.size() && k < values.values.size(); ++k) {
        const GroupKey& value = values.values[k];
        size_t& at = std::holds_alternative<int64_t>(value)
                         ? number_at.emplace(std::get<int64_t>(value), out.size()).first->second
                         : text_at.emplace(std::get<std::string>(value), out.size()).first->second;
        if (at == out.size()) out.emplace_back(value, 0);
        out[at].second += order[k].count;
    }
    return out;
}

}  // namespace

GroupCounts count_events_by(const PmlReader& capture, FieldId field,
                            const std::vector<int64_t>* matches, int tz_offset_seconds,
                            int num_threads) {
    check_countable(field);
    return counted_by_code(field)
               ? count_by_code(capture, field, matches, tz_offset_seconds, num_threads)
               : count_rendered(capture, field, matches, tz_offset_seconds, num_threads);
}
