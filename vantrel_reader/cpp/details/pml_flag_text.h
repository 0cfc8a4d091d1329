// The text type of detail flags and enumeration names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// A flag text made in place, without allocating: names joined by ", ",
// letters, or hexadecimal digits. Details show these for many rows; the
// longest text a table can give fits, and no byte of it is one that JSON
// escapes (each table is checked for both when compiled), so that the
// detail writes it as it is.
class FlagText {
public:
    static constexpr size_t CAPACITY = 640;
    FlagText() = default;
    explicit FlagText(std::string_view text) { append(text); }
    // Copies move the text alone, not the whole capacity.
    FlagText(const FlagText& other) : size_(other.size_) {
        if (size_ != 0) std::memcpy(text_, other.text_, size_);
    }
    FlagText& operator=(const FlagText& other) {
        size_ = other.size_;
        if (size_ != 0) std::memmove(text_, other.text_, size_);
        return *this;
    }
    // Appends `name`, after ", " unless it is the first.
    void add_name(std::string_view name) {
        if (size_ != 0) append(", ");
        append(name);
    }
    void append(std::string_view s) {
        const size_t n = s.size() <= CAPACITY - size_ ? s.size() : CAPACITY - size_;
        if (n != 0) std::memcpy(text_ + size_, s.data(), n);
        size_ += n;
    }
    void push(char c) {
        if (size_ < CAPACITY) text_[size_++] = c;
    }
    // printf-style `fmt` (a number in digits, and plain text) with one
    // unsigned value.
    static FlagText format(const char* fmt, uint32_t v) {
        char digits[24];
        const int n = std::snprintf(digits, sizeof digits, fmt, v);
        const size_t size = n > 0 ? std::min(static_cast<size_t>(n), sizeof digits - 1) : 0;
        return FlagText(std::string_view(digits, size));
    }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {text_, size_}; }
    operator std::string_view() const { return view(); }

private:
    char text_[CAPACITY];  // the text is its first size_ bytes
    size_t size_ = 0;
};
