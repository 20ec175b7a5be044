#pragma once
// The owned buffers of rasters and float results. Their allocator leaves new
// elements of these trivial types uninitialized: every such buffer is written
// completely by the operation that fills it, so zero-filling it first would be
// a wasted pass over the pixels. Constructors and assignments that are given
// values (a count and a value, a list, a range) still set every element.
//
// The vector's own copy and range constructors and `insert` go through the
// allocator one element at a time, which for bytes is a loop the compiler
// cannot widen. Copies of pixel data are made with `copy_of` and `append`,
// and cleared buffers with `assign_zeros`, which are single memcpy or memset
// calls.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessalumen {

template <class T>
class UninitializedAllocator : public std::allocator<T> {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    // Default construction leaves a trivial value indeterminate.
    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
constexpr bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
    return true;
}

using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
using Floats = std::vector<float, UninitializedAllocator<float>>;

// A new buffer holding a copy of `values` (may throw what the allocation throws).
template <class T>
[[nodiscard]] std::vector<T, UninitializedAllocator<T>> copy_of(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<T, UninitializedAllocator<T>> copy(values.size());
    if (!values.empty()) std::memcpy(copy.data(), values.data(), values.size_bytes());
    return copy;
}

// Makes `buffer` `count` zero elements (may throw what the allocation throws).
template <class T>
void assign_zeros(std::vector<T, UninitializedAllocator<T>>& buffer, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    buffer.resize(count);
    if (count != 0) std::memset(buffer.data(), 0, count * sizeof(T));
}

// Appends a copy of `values` to `buffer` (may throw what the allocation throws).
template <class T>
void append(std::vector<T, UninitializedAllocator<T>>& buffer, std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t start = buffer.size();
    buffer.resize(start + values.size());
    if (!values.empty()) std::memcpy(buffer.data() + start, values.data(), values.size_bytes());
}

}  // namespace tessalumen
