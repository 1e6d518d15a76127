#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace zelto::spsc::detail {

// Owns an anonymous private mapping. The kernel hands out zeroed pages on first
// touch, so a large ring costs address space only until it is actually used.
class Region {
public:
    Region() noexcept = default;

    // Maps `bytes` bytes (none when zero); throws std::bad_alloc if the kernel refuses.
    explicit Region(std::size_t bytes)
    {
        if (bytes == 0) {
            return;
        }
        void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<std::byte*>(base);
        size_ = bytes;
    }

    Region(Region&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {
    }

    Region& operator=(Region&& other) noexcept
    {
        Region doomed(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    ~Region()
    {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zelto::spsc::detail
