// Feeds arbitrary bytes to the relay record decoder. It must answer every input with a
// record or an error, without a crash, a sanitizer report or undefined behaviour.
//
// libmpack is a prebuilt system library, so AddressSanitizer cannot see its reads: each
// input is also decoded from a guarded copy (see guarded_buffer.hpp).

#include <cstddef>
#include <cstdint>
#include <span>

#include "guarded_buffer.hpp"
#include "tessel/relay/relay_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::GuardedBuffer guarded(1 << 20);

    (void)tessel::decode_relay_record(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
    if (size <= guarded.capacity()) (void)tessel::decode_relay_record(guarded.place(data, size));
    return 0;
}
