#pragma once
// Some decoders read through prebuilt libraries (libmpack) or through views that
// AddressSanitizer does not bound, so each fuzz target also places its input in a buffer
// whose last byte sits right before an inaccessible page: a read even one byte past the end,
// from any code, faults.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace tessel::fuzz {

class GuardedBuffer {
  public:
    explicit GuardedBuffer(std::size_t capacity) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page - 1) / page * page;
        void* p = mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<std::byte*>(p);
        if (mprotect(base_ + usable_, page, PROT_NONE) != 0) std::abort();
        mapped_ = usable_ + page;
    }
    ~GuardedBuffer() { munmap(base_, mapped_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::size_t capacity() const { return usable_; }

    // The bytes, copied so that the last one sits right before the guard page. Valid until
    // the next call.
    std::span<const std::byte> place(const void* data, std::size_t size) {
        std::byte* at = base_ + (usable_ - size);
        if (size > 0) std::memcpy(at, data, size);
        return {at, size};
    }
    std::string_view place_text(std::string_view bytes) {
        const auto s = place(bytes.data(), bytes.size());
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }

  private:
    std::byte* base_ = nullptr;
    std::size_t usable_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace tessel::fuzz
