#pragma once
// The owned buffers of rasters and float results. Their allocator leaves new
// elements of these trivial types uninitialized: every such buffer is written
// completely by the operation that fills it, so zero-filling it first would be
// a wasted pass over the pixels. Constructors and assignments that are given
// values (a count and a value, a list, a range) still set every element.

#include <cstdint>
#include <memory>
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

}  // namespace tessalumen
