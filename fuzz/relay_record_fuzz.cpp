// Feeds arbitrary bytes to the relay record decoder. It must answer every input with a
// record or an error, without a crash, a sanitizer report or undefined behaviour.
//
// libmpack is a prebuilt system library, so AddressSanitizer cannot see its reads. Each
// input is therefore also decoded from a copy that ends right at an inaccessible page: a
// read even one byte past the payload, from any code, faults.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tessel/relay_record.hpp"

namespace {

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

    // The bytes, copied so that the last one sits right before the guard page.
    std::span<const std::byte> place(const std::uint8_t* data, std::size_t size) {
        std::byte* at = base_ + (usable_ - size);
        if (size > 0) std::memcpy(at, data, size);
        return {at, size};
    }

  private:
    std::byte* base_ = nullptr;
    std::size_t usable_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static GuardedBuffer guarded(1 << 20);

    (void)tessel::decode_relay_record(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
    if (size <= guarded.capacity()) (void)tessel::decode_relay_record(guarded.place(data, size));
    return 0;
}
