#pragma once
// A test buffer whose last element is immediately followed by an
// inaccessible page, so that a kernel reading or writing one byte past the
// end faults at once instead of passing by luck.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace tessalumen::testing_support {

template <class T>
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t count) : count_(count) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = count * sizeof(T);
        const std::size_t data_pages = (bytes + page - 1) / page;
        mapping_size_ = (data_pages + 1) * page;
        void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) std::abort();
        mapping_ = static_cast<std::uint8_t*>(mapping);
        std::uint8_t* guard = mapping_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
        data_ = reinterpret_cast<T*>(guard - bytes);
    }
    explicit GuardedBuffer(const std::vector<T>& values) : GuardedBuffer(values.size()) {
        if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(T));
    }
    ~GuardedBuffer() { munmap(mapping_, mapping_size_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    [[nodiscard]] T* data() { return data_; }
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] std::vector<T> values() const { return std::vector<T>(data_, data_ + count_); }

private:
    std::uint8_t* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace tessalumen::testing_support
