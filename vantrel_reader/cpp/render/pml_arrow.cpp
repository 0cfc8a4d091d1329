/*
 * Implements the memory and export side of columnar batches: growable buffers on malloc or on
 * mapped regions recycled through a shared, locked pool, reversible UTF-8 cleaning of capture
 * text, offsets that widen from int32 to int64, and the sink's column building and export. Sink
 * value calls append to each column's Buffers; export_batch moves those Buffers into owner objects
 * hung on Arrow C structs, so the consumer's release callback destroys them. A mapped Buffer's
 * destructor then gives its region back to the pool or unmaps it, and the next batch's take()
 * reuses it. Every mapped Buffer holds a shared_ptr to the pool, so the pool outlives all regions
 * still out.
 */
#include "render/pml_arrow.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace pml_arrow {

// ---------------------------------------------------------------------------
// Buffer

namespace {

// Buffers from this size on are mapped regions, in whole pages.
constexpr size_t MAPPED_BUFFER_BYTES = size_t{32} << 10;
// Regions from this size on are whole huge pages, marked for them.
constexpr size_t HUGE_REGION_BYTES = size_t{4} << 20;
// Large regions are rounded to this unit and start on an address that is a multiple of it.
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
// Rounding unit for regions below HUGE_REGION_BYTES.
constexpr size_t PAGE_BYTES = size_t{4} << 10;

// Rounds n up to a multiple of unit, e.g. round_up(5000, 4096) = 8192.
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A fresh region of at least `bytes`; its size in `size`.
uint8_t* map_region(size_t bytes, size_t& size) {
    // Small path: 40000 bytes become a 40960-byte mapping of ten pages, at whatever address mmap
    // picks.
    if (bytes < HUGE_REGION_BYTES) {
        size = round_up(bytes, PAGE_BYTES);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<uint8_t*>(p);
    }
    // Large path: a 5 MiB request becomes 6 MiB, three whole huge pages.
    size = round_up(bytes, HUGE_PAGE_BYTES);
    // Map a huge page more than needed and cut it down to an aligned range.
    const size_t span = size + HUGE_PAGE_BYTES;
    // The extra huge page guarantees that a 2 MiB-aligned start with `size` bytes after it lies
    // inside the mapping.
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t raw_at = reinterpret_cast<uintptr_t>(raw);
    // Rounds raw up to the next multiple of 2 MiB; the mask works because HUGE_PAGE_BYTES is a
    // power of two. E.g. raw 0x7f0000100000 gives at 0x7f0000200000 and head 0x100000.
    const uintptr_t at = (raw_at + HUGE_PAGE_BYTES - 1) & ~uintptr_t{HUGE_PAGE_BYTES - 1};
    // head + size + tail = span, so tail = HUGE_PAGE_BYTES - head; an already aligned raw leaves
    // head 0 and a whole huge page as tail.
    const size_t head = at - raw_at, tail = span - head - size;
    // After both trims exactly [at, at + size) stays mapped, so a later munmap(p, size) by Buffer
    // or RegionPool frees the whole region.
    if (head != 0) munmap(raw, head);
    if (tail != 0) munmap(reinterpret_cast<void*>(at + size), tail);
    auto* p = reinterpret_cast<uint8_t*>(at);
    madvise(p, size, MADV_HUGEPAGE);  // a hint: small pages serve as well
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// RegionPool

RegionPool::~RegionPool() { clear(); }

// Linear scan under the lock; free_ holds only what give() kept, at most max_bytes_ in total.
std::pair<uint8_t*, size_t> RegionPool::take(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest kept region that fits, if it wastes at most half.
    size_t best = free_.size();
    for (size_t k = 0; k < free_.size(); ++k) {
        const size_t size = free_[k].second;
        // A region fits when it is at least `bytes` and at most about twice that: for 100 KiB, 256
        // KiB is skipped (128 > 100) and 192 KiB fits.
        if (size < bytes || size / 2 > bytes) continue;
        if (best == free_.size() || size < free_[best].second) best = k;
    }
    // No fit: Buffer::reserve_mapped then maps a fresh region.
    if (best == free_.size()) return {nullptr, 0};
    const auto region = free_[best];
    // Swap with the last and pop: removal in constant time, the order of free_ is not kept.
    free_[best] = free_.back();
    free_.pop_back();
    // held_ counts the bytes of kept regions only, not of regions out in buffers.
    held_ -= region.second;
    return region;
}

void RegionPool::give(uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Written as a subtraction so that held_ + size cannot overflow; with max 64 MiB and 60
        // MiB held, an 8 MiB region is unmapped.
        if (size <= max_bytes_ - held_ && held_ <= max_bytes_) {
            free_.emplace_back(data, size);
            held_ += size;
            return;
        }
    }
    // Runs after the lock is dropped, so other threads are not held up by the system call.
    munmap(data, size);
}

// Called by the destructor; regions still out in buffers are not touched, and they keep the pool
// alive through their shared_ptr.
void RegionPool::clear() {
    std::vector<std::pair<uint8_t*, size_t>> regions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is swapped out under the lock and unmapped after it, so take() and give() wait
        // only for the swap.
        regions.swap(free_);
        held_ = 0;
    }
    for (const auto& r : regions) munmap(r.first, r.second);
}

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), cap_(other.cap_), mapped_(other.mapped_),
      pool_(std::move(other.pool_)) {
    // The moved-from buffer is left empty: its release() then calls free(nullptr), which does
    // nothing.
    other.data_ = nullptr;
    other.size_ = other.cap_ = 0;
    other.mapped_ = false;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        // Own memory is released first, back to this buffer's pool, before the other's pool
        // replaces it.
        release();
        data_ = other.data_;
        size_ = other.size_;
        cap_ = other.cap_;
        mapped_ = other.mapped_;
        pool_ = std::move(other.pool_);
        other.data_ = nullptr;
        other.size_ = other.cap_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() {
    // cap_ of a mapped buffer is the whole region size as mapped or taken, which is what the pool
    // and munmap need.
    if (mapped_) {
        if (pool_)
            pool_->give(data_, cap_);
        else
            munmap(data_, cap_);
    } else {
        // Also reached for a buffer that never allocated: free(nullptr) does nothing.
        std::free(data_);
    }
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
}

// Never shrinks; contents up to size_ are kept across growth.
void Buffer::reserve(size_t bytes) {
    if (bytes <= cap_) return;
    // Arrow sizes are int64: no buffer may grow past that.
    if (bytes > static_cast<size_t>(std::numeric_limits<int64_t>::max() / 2))
        throw std::bad_alloc();
    // From 32 KiB on the buffer moves to a mapped region and stays mapped, since any later request
    // exceeds cap_ >= 32 KiB. E.g. growing from 16 KiB to 32 KiB leaves realloc for a region.
    if (bytes >= MAPPED_BUFFER_BYTES) return reserve_mapped(bytes);
    // realloc keeps the bytes; on failure data_ is untouched and still owned.
    void* p = std::realloc(data_, bytes);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    cap_ = bytes;
}

// The new region is filled before the old memory is released, so the bytes are never lost on a
// throw from map_region.
void Buffer::reserve_mapped(size_t bytes) {
    std::pair<uint8_t*, size_t> region{nullptr, 0};
    // A pooled region may be up to about twice `bytes`; its real size becomes cap_.
    if (pool_) region = pool_->take(bytes);
    if (!region.first) region.first = map_region(bytes, region.second);
    if (size_ != 0) std::memcpy(region.first, data_, size_);
    // release() zeroes size_, so the length is saved first.
    const size_t size = size_;
    // The old memory goes back the way it came: free for malloc memory, the pool or munmap for a
    // region.
    release();
    data_ = region.first;
    size_ = size;
    cap_ = region.second;
    mapped_ = true;
}

// Doubles from at least 64 bytes: with cap 64, size 60 and extra 10, need is 70 and cap becomes
// 128.
void Buffer::grow(size_t extra) {
    // Bounds the need to a quarter of size_t so that doubling cap up to it cannot wrap.
    if (extra > std::numeric_limits<size_t>::max() / 4 - size_) throw std::bad_alloc();
    const size_t need = size_ + extra;
    size_t cap = cap_ < 64 ? 64 : cap_;
    while (cap < need) cap *= 2;
    reserve(cap);
}

// ---------------------------------------------------------------------------
// Text

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx.
bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the strict UTF-8 sequence at p that is kept as it is, or 0 when
// the byte at p must be escaped: it starts no valid sequence, or one that
// encodes a code point of the escape range U+10FF80..U+10FFFF.
size_t kept_sequence(const uint8_t* p, size_t left) {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) return 1;
    // Leads 0xC0 and 0xC1 would only encode overlong forms of ASCII, so two-byte leads start at
    // 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
        // An E0 lead with a second byte below A0 encodes a code point below U+0800, which two
        // bytes hold.
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        // An F0 lead with a second byte below 90 encodes a code point below U+10000.
        if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
        // F4 8F BE 80 through F4 8F BF BF are U+10FF80..U+10FFFF, the escape range itself, so
        // their bytes are escaped to keep the mapping reversible.
        if (b0 == 0xF4 && p[1] == 0x8F && p[2] >= 0xBE) return 0;  // escape range
        return 4;
    }
    // Continuation bytes as leads, C0, C1 and F5..FF.
    return 0;
}

// True when every byte is kept: the common case, ASCII eight bytes at a time.
bool all_kept(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A set high bit in any of the eight bytes stops the word loop; the byte loop below
            // then finds it.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && p[i] < 0x80) ++i;
        if (i == n) return true;
        // A valid multi-byte sequence is skipped whole and the word loop resumes after it.
        const size_t len = kept_sequence(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

void append_text_utf8_checked(Buffer& out, const char* data, size_t size) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    // The common case is one copy of the whole text.
    if (all_kept(p, size)) return out.append(p, size);
    // Bytes from run to i are kept and copied in one append when an escape or the end comes.
    size_t run = 0;  // start of the bytes kept since the last escape
    for (size_t i = 0; i < size;) {
        const size_t len = kept_sequence(p + i, size - i);
        if (len != 0) {
            i += len;
            continue;
        }
        out.append(p + run, i - run);
        // U+10FF00 + b for b in 0x80..0xFF (ASCII is always kept).
        const uint8_t b = p[i];
        // b 0x80..0xBF maps to F4 8F BE (80|low six bits), 0xC0..0xFF to F4 8F BF (80|low six
        // bits). E.g. 0x80 gives U+10FF80 and a truncated lead 0xC3 gives F4 8F BF 83, U+10FFC3.
        const uint8_t escaped[4] = {0xF4, 0x8F, static_cast<uint8_t>(b >= 0xC0 ? 0xBF : 0xBE),
                                    static_cast<uint8_t>(0x80 | (b & 0x3F))};
        out.append(escaped, sizeof escaped);
        // Only the one byte is escaped; the bytes after it are checked on their own, so "\xC3A"
        // keeps the A.
        run = ++i;
    }
    out.append(p + run, size - run);
}

// ---------------------------------------------------------------------------
// Offsets

Offsets::Offsets(std::shared_ptr<RegionPool> pool) : buf_(std::move(pool)) { push(0); }

// One int32 more than rows for the leading 0; a row count near the size_t limit is left to growth.
void Offsets::reserve(size_t rows) {
    if (rows < std::numeric_limits<size_t>::max() / 8 - 1) buf_.reserve((rows + 1) * 4);
}

// Rewrites every int32 offset as int64 in a new buffer on the same pool, so the column can use the
// large Arrow type.
void Offsets::widen() {
    Buffer wide(buf_.pool());
    // Room for twice the offsets so far at eight bytes each, so pushes after widening rarely grow.
    wide.reserve(count_ * 2 * sizeof(int64_t));
    for (size_t k = 0; k < count_; ++k) {
        int32_t v;
        // memcpy reads the int32 without alignment or aliasing requirements.
        std::memcpy(&v, buf_.data() + k * sizeof v, sizeof v);
        wide.push(static_cast<int64_t>(v));
    }
    // The narrow buffer is released here, back to the pool if it was a mapped region.
    buf_ = std::move(wide);
    wide_ = true;
}

// ---------------------------------------------------------------------------
// Export through the C data interface. Each exported struct owns what its
// private_data holds, children included, so that a consumer may move a
// child out and release it on its own, as the interface allows.

namespace {

// A struct whose release is null was released already or moved out; then only its shell is
// deleted.
struct SchemaDeleter {
    void operator()(ArrowSchema* s) const {
        if (s->release) s->release(s);
        delete s;
    }
};
struct ArrayDeleter {
    void operator()(ArrowArray* a) const {
        if (a->release) a->release(a);
        delete a;
    }
};
using SchemaPtr = std::unique_ptr<ArrowSchema, SchemaDeleter>;
using ArrayPtr = std::unique_ptr<ArrowArray, ArrayDeleter>;

// The strings own the text that format and name point at; child_ptrs is the array handed out as
// children.
struct SchemaOwner {
    std::string format, name;
    std::vector<SchemaPtr> children;
    std::vector<ArrowSchema*> child_ptrs;
    SchemaPtr dictionary;
};

struct ArrayOwner {
    std::vector<Buffer> buffers;
    std::vector<const void*> buffer_ptrs;
    std::vector<ArrayPtr> children;
    std::vector<ArrowArray*> child_ptrs;
    ArrayPtr dictionary;
};

// Deleting the owner destroys its SchemaPtrs, which release each child still owned; a child a
// consumer moved out has a null release and only its shell is freed.
void release_schema(ArrowSchema* s) {
    delete static_cast<SchemaOwner*>(s->private_data);  // releases the children
    s->private_data = nullptr;
    // A null release marks the struct as released, as the C data interface defines.
    s->release = nullptr;
}

void release_array(ArrowArray* a) {
    delete static_cast<ArrayOwner*>(a->private_data);
    a->private_data = nullptr;
    a->release = nullptr;
}

// time_format's text is copied into the owner, so the caller's string may go away after the call.
SchemaPtr make_schema(const char* format, const std::string& name, int64_t flags,
                      std::vector<SchemaPtr> children = {}, SchemaPtr dictionary = nullptr) {
    SchemaPtr s(new ArrowSchema());
    auto owner = std::make_unique<SchemaOwner>();
    owner->format = format;
    owner->name = name;
    owner->children = std::move(children);
    for (SchemaPtr& c : owner->children) owner->child_ptrs.push_back(c.get());
    s->format = owner->format.c_str();
    s->name = owner->name.c_str();
    s->metadata = nullptr;
    s->flags = flags;
    s->n_children = static_cast<int64_t>(owner->child_ptrs.size());
    // The interface allows null children when n_children is 0.
    s->children = owner->child_ptrs.empty() ? nullptr : owner->child_ptrs.data();
    owner->dictionary = std::move(dictionary);
    s->dictionary = owner->dictionary.get();
    s->private_data = owner.release();
    s->release = release_schema;
    return s;
}

// An array of `buffers` after its validity bits, which are absent when
// `null_count` is 0.
ArrayPtr make_array(int64_t length, std::vector<Buffer> buffers,
                    std::vector<ArrayPtr> children = {}, ArrayPtr dictionary = nullptr,
                    Buffer validity = Buffer(), int64_t null_count = 0) {
    // make_array takes ownership of every Buffer passed; they are freed only through
    // release_array.
    ArrayPtr a(new ArrowArray());
    auto owner = std::make_unique<ArrayOwner>();
    // The validity bitmap goes first, as Arrow puts it in buffer slot 0.
    if (null_count != 0) owner->buffers.push_back(std::move(validity));
    for (Buffer& b : buffers) owner->buffers.push_back(std::move(b));
    // Without nulls slot 0 is a null pointer: a utf8 array gets {nullptr, offsets, values},
    // n_buffers 3, and a struct array only {nullptr}.
    if (null_count == 0) owner->buffer_ptrs.push_back(nullptr);
    for (Buffer& b : owner->buffers) {
        // An empty buffer still gets an address: consumers may dereference it.
        if (!b.data()) b.reserve(8);
        owner->buffer_ptrs.push_back(b.data());
    }
    owner->children = std::move(children);
    for (ArrayPtr& c : owner->children) owner->child_ptrs.push_back(c.get());
    a->length = length;
    a->null_count = null_count;
    a->offset = 0;
    a->n_buffers = static_cast<int64_t>(owner->buffer_ptrs.size());
    a->n_children = static_cast<int64_t>(owner->child_ptrs.size());
    a->buffers = owner->buffer_ptrs.data();
    a->children = owner->child_ptrs.empty() ? nullptr : owner->child_ptrs.data();
    owner->dictionary = std::move(dictionary);
    a->dictionary = owner->dictionary.get();
    a->private_data = owner.release();
    a->release = release_array;
    return a;
}

// An initializer list cannot hold move-only Buffers, so a fold expression moves each argument in.
template <typename... B>
std::vector<Buffer> buffers(B... b) {
    std::vector<Buffer> v;
    (v.push_back(std::move(b)), ...);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// ArrowBatchSink

namespace {

// The zone of a Time column, as Arrow names fixed offsets.
std::string zone_name(int tz) {
    // 3600 gives "+01:00", -19800 gives "-05:30", and 90 seconds, not whole minutes, gives "UTC".
    if (tz == 0 || tz % 60 != 0) return "UTC";
    // Widened to 64 bits before negating, so INT_MIN does not overflow.
    const int64_t minutes = tz < 0 ? -static_cast<int64_t>(tz) / 60 : tz / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02lld:%02lld", tz < 0 ? '-' : '+',
                  static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
    return text;
}

}  // namespace

// Builds each distinct column once, in request order, and sizes fixed-width buffers for
// expected_rows up front.
ArrowBatchSink::ArrowBatchSink(const std::vector<ColumnInfo>& columns, size_t expected_rows,
                               std::shared_ptr<RegionPool> pool, int tz_offset_seconds)
    : requested_(columns), pool_(std::move(pool)), index_(pool_), expected_rows_(expected_rows),
      zone_(zone_name(tz_offset_seconds)) {
    std::vector<int> slots;  // requested column -> built column, -1 for a repeat
    for (const ColumnInfo& info : columns) {
        bool repeat = false;
        // Columns repeat by name only; a repeat's values are dropped and its slot is -1.
        for (const Column& c : columns_) repeat = repeat || c.name == info.name;
        int slot = -1;
        if (!repeat) {
            slot = static_cast<int>(columns_.size());
            columns_.push_back(
                Column{info.name, info.kind, Buffer(pool_), Offsets(pool_), 0, nullptr, nullptr,
                       0, 0, Buffer(pool_), false, 0});
            Column& c = columns_.back();
            if (c.kind == ColumnKind::SharedText) c.dictionary = std::make_unique<Dictionary>(pool_);
            if (c.kind == ColumnKind::TextList) c.items = std::make_unique<TextItems>(pool_);
            // Expected row counts of 2^40 and more are not reserved for, so the byte counts below
            // cannot overflow.
            if (expected_rows < (size_t{1} << 40)) {
                if (c.kind == ColumnKind::Integer || c.kind == ColumnKind::Time ||
                    c.kind == ColumnKind::Seconds)
                    c.values.reserve(expected_rows * 8);
                // One bit per row, rounded up to whole bytes.
                if (c.kind == ColumnKind::Boolean) c.values.reserve(expected_rows / 8 + 1);
                if (c.kind == ColumnKind::SharedText) c.values.reserve(expected_rows * 4);
                if (c.kind == ColumnKind::Text || c.kind == ColumnKind::BooleanOrText ||
                    c.kind == ColumnKind::Frames || c.kind == ColumnKind::TextList)
                    c.offsets.reserve(expected_rows);
            }
        }
        slots.push_back(slot);
    }
    // The columns stay where they are from here on.
    for (int slot : slots)
        targets_.push_back(slot < 0 ? nullptr : &columns_[static_cast<size_t>(slot)]);
    // One int64 event_index per expected row.
    if (expected_rows < (size_t{1} << 40)) index_.reserve(expected_rows * 8);
}

void ArrowBatchSink::columns(const std::vector<ColumnInfo>& columns) {
    // The batch's own infos name and type its columns (a typed column or a
    // NAME_text one differs from the field's display column): only their
    // number must agree.
    if (columns.size() != requested_.size())
        throw std::logic_error("rendered columns differ from the batch's columns");
}

// A repeated column gets nothing: its first occurrence already received the value.
void ArrowBatchSink::null(size_t col) {
    if (col >= targets_.size()) wrong_value(col);
    Column* c = targets_[col];
    if (!c) return;
    switch (c->kind) {
        case ColumnKind::Integer:
        case ColumnKind::Time:
            // The placeholder zero is hidden by the cleared validity bit marked below.
            c->values.push(int64_t{0});
            break;
        case ColumnKind::Seconds:
            c->values.push(0.0);
            break;
        case ColumnKind::Boolean:
            push_bit(c->values, c->length, false);
            break;
        case ColumnKind::SharedText:
            c->values.push(int32_t{0});  // an entry exists by export (see export_batch)
            break;
        case ColumnKind::Text:
        case ColumnKind::BooleanOrText:
            // An empty text: the offset repeats the previous end.
            c->offsets.push(c->values.size());
            break;
        case ColumnKind::Frames:
        case ColumnKind::TextList:
            // List columns have no null form: a null for them throws.
            wrong_value(col);
    }
    mark(*c, false);
    ++c->length;
}

// Every row before the first null was valid: for length 11 this writes 0xFF and (1 << 3) - 1 =
// 0x07, and the next push_bit sets bit 3 of that last byte.
void ArrowBatchSink::start_validity(Column& c) const {
    c.has_validity = true;
    if (expected_rows_ < (size_t{1} << 40)) c.validity.reserve(expected_rows_ / 8 + 1);
    for (int64_t k = 0; k < c.length / 8; ++k) c.validity.push(uint8_t{0xFF});
    if (c.length % 8 != 0) c.validity.push(static_cast<uint8_t>((1u << (c.length % 8)) - 1));
}

void ArrowBatchSink::wrong_value(size_t col) const {
    if (col >= targets_.size()) throw std::logic_error("value for a column the batch does not have");
    throw std::logic_error("column '" + requested_[col].name + "' got a value of another type");
}

// Only called when the key has no entry yet; the text decides whether a new entry is made.
int32_t ArrowBatchSink::new_dictionary_entry(Column& c, uint64_t key, std::string_view value) {
    Dictionary& d = *c.dictionary;
    // Another key with the same text shares its entry, so the dictionary stays one entry per
    // distinct text.
    auto same_text = d.by_text.find(std::string(value));
    if (same_text != d.by_text.end()) {
        d.add(key, same_text->second);
        return same_text->second;
    }
    if (d.by_text.size() >= static_cast<size_t>(INT32_MAX))
        throw std::length_error("column '" + c.name + "' has too many distinct texts");
    // Entries are numbered in order of creation, which is also their position in texts.
    const auto entry = static_cast<int32_t>(d.by_text.size());
    d.by_text.emplace(value, entry);
    d.add(key, entry);
    // Appended through append_text_utf8, so the stored text may differ from the raw by_text key.
    d.texts.append(value.data(), value.size());
    return entry;
}

// Called once, when a variable-length column reaches SIZING_ROWS values.
void ArrowBatchSink::reserve_for_all_rows(Column& c) const {
    if (expected_rows_ <= static_cast<size_t>(c.length)) return;
    // The mean so far, an eighth more, for every expected row; an estimate
    // past 4 GiB is left to growth.
    auto for_all_rows = [&](size_t so_far) {
        // E.g. 10240 bytes over 256 rows, a mean of 40, with 100000 expected rows gives 4.5 MB
        // plus 64.
        const double estimate = static_cast<double>(so_far) / static_cast<double>(c.length) *
                                1.125 * static_cast<double>(expected_rows_);
        // Zero makes reserve() return at once, since no request is below cap_.
        return estimate < static_cast<double>(uint64_t{4} << 30)
                   ? static_cast<size_t>(estimate) + 64
                   : size_t{0};
    };
    c.values.reserve(for_all_rows(c.values.size()));
    if (c.items) {
        // A list column's texts and their offsets.
        c.items->values.reserve(for_all_rows(c.items->values.size()));
        c.items->offsets.reserve(for_all_rows(static_cast<size_t>(c.items->count)));
    }
}

// The columns' buffers are moved out, so a second call would export empty arrays and fail the
// length check.
void ArrowBatchSink::export_batch(ArrowSchema* schema, ArrowArray* array) {
    // Every built column must hold exactly one value or null per begin_row.
    for (const Column& c : columns_)
        if (c.length != rows_)
            throw std::logic_error("column '" + c.name + "' has " + std::to_string(c.length) +
                                   " values for " + std::to_string(rows_) + " rows");
    std::vector<SchemaPtr> fields;
    std::vector<ArrayPtr> arrays;
    // event_index is int64 and never null, so it has no validity bitmap.
    fields.push_back(make_schema("l", "event_index", ARROW_FLAG_NULLABLE));
    arrays.push_back(make_array(rows_, buffers(std::move(index_))));
    const std::string time_format = "tsn:" + zone_;
    for (Column& c : columns_) {
        // A plain array of the column's values buffer and validity.
        auto values_array = [&](std::vector<Buffer> bufs) {
            // The validity and null count are moved into the array; without nulls no bitmap is
            // exported.
            return make_array(rows_, std::move(bufs), {}, nullptr, std::move(c.validity),
                              c.null_count);
        };
        switch (c.kind) {
            case ColumnKind::Integer:
            case ColumnKind::Time:
            case ColumnKind::Seconds:
                // "l" is int64, "g" float64, and "tsn:ZONE" a timestamp in nanoseconds in that
                // zone.
                fields.push_back(make_schema(c.kind == ColumnKind::Integer  ? "l"
                                             : c.kind == ColumnKind::Seconds ? "g"
                                                                             : time_format.c_str(),
                                             c.name, ARROW_FLAG_NULLABLE));
                arrays.push_back(values_array(buffers(std::move(c.values))));
                break;
            case ColumnKind::Boolean:
                // "b" is a bit-packed boolean, as push_bit fills it.
                fields.push_back(make_schema("b", c.name, ARROW_FLAG_NULLABLE));
                arrays.push_back(values_array(buffers(std::move(c.values))));
                break;
            case ColumnKind::Text:
            case ColumnKind::BooleanOrText:
                fields.push_back(
                    make_schema(c.offsets.wide() ? "U" : "u", c.name, ARROW_FLAG_NULLABLE));
                arrays.push_back(values_array(buffers(c.offsets.take(), std::move(c.values))));
                break;
            case ColumnKind::SharedText: {
                TextItems& t = c.dictionary->texts;
                if (t.count == 0 && c.null_count != 0) t.append("", 0);  // the nulls' index 0
                SchemaPtr texts = make_schema(t.offsets.wide() ? "U" : "u", "", ARROW_FLAG_NULLABLE);
                fields.push_back(
                    make_schema("i", c.name, ARROW_FLAG_NULLABLE, {}, std::move(texts)));
                ArrayPtr dictionary =
                    make_array(t.count, buffers(t.offsets.take(), std::move(t.values)));
                arrays.push_back(make_array(rows_, buffers(std::move(c.values)), {},
                                            std::move(dictionary), std::move(c.validity),
                                            c.null_count));
                break;
            }
            case ColumnKind::TextList: {
                TextItems& t = *c.items;
                std::vector<SchemaPtr> item;
                // The list's child holds every item of all rows, its offsets counting bytes of
                // items.
                item.push_back(make_schema(t.offsets.wide() ? "U" : "u", "item", ARROW_FLAG_NULLABLE));
                std::vector<ArrayPtr> values;
                values.push_back(make_array(t.count, buffers(t.offsets.take(), std::move(t.values))));
                // "+L" is a large list whose offsets count items in int64, "+l" a list with int32
                // offsets.
                fields.push_back(make_schema(c.offsets.wide() ? "+L" : "+l", c.name,
                                             ARROW_FLAG_NULLABLE, std::move(item)));
                // List arrays carry no validity: a list column never holds a null.
                arrays.push_back(make_array(rows_, buffers(c.offsets.take()), std::move(values)));
                break;
            }
            case ColumnKind::Frames: {
                // The values buffer holds bare uint64 frames, so its size over eight is the item
                // count.
                const int64_t count = static_cast<int64_t>(c.values.size() / sizeof(uint64_t));
                std::vector<SchemaPtr> item;
                item.push_back(make_schema("L", "item", ARROW_FLAG_NULLABLE));
                std::vector<ArrayPtr> values;
                values.push_back(make_array(count, buffers(std::move(c.values))));
                fields.push_back(make_schema(c.offsets.wide() ? "+L" : "+l", c.name,
                                             ARROW_FLAG_NULLABLE, std::move(item)));
                arrays.push_back(make_array(rows_, buffers(c.offsets.take()), std::move(values)));
                break;
            }
        }
    }
    // The top struct has flags 0: the batch itself is not nullable.
    SchemaPtr top_schema = make_schema("+s", "", 0, std::move(fields));
    // No buffers and no nulls, so the struct array holds only the null validity slot.
    ArrayPtr top_array = make_array(rows_, {}, std::move(arrays));
    // Move the structs out: the caller's copies now own everything.
    *schema = *top_schema;
    // Clearing release leaves the deleter only the shell to free; private_data is now owned
    // through the caller's copy.
    top_schema->release = nullptr;
    *array = *top_array;
    top_array->release = nullptr;
    // The columns are now empty, so only the row count is reset.
    rows_ = 0;
}

}  // namespace pml_arrow
