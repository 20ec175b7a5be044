#pragma once
// An allocator whose value-initialising construction default-initialises
// instead, so that `resize` on a vector of a trivial type grows it without
// writing the new elements. For scratch buffers that a kernel overwrites
// completely before reading them.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tessalumen {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    static_assert(std::is_trivially_default_constructible_v<T>);
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

}  // namespace tessalumen
