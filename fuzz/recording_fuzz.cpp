// Feeds arbitrary bytes to the recording reader. It must stop at the first damage without a
// crash or a sanitizer report, never serve a record after it, and what it does serve must be
// written back into an equal file (the writer and the reader agree on every record).
//
// libzstd is a prebuilt library that AddressSanitizer cannot see into, so the input is also
// read from a guarded copy (see guarded_buffer.hpp).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "guarded_buffer.hpp"
#include "recording.hpp"

namespace rec = tessel::recording;

namespace {

void read_and_check(std::string_view bytes) {
    auto reader = rec::Reader::open(bytes);
    if (!reader) return;
    std::vector<rec::Record> records;
    std::size_t raw = 0;
    while (const auto* r = reader->next()) {
        if (r->payload.size() > rec::max_payload_size) std::abort();
        records.push_back(*r);
        raw += 13 + r->payload.size();
        if (reader->good_bytes() > bytes.size()) std::abort();
    }
    if (reader->next() != nullptr) std::abort();  // nothing after the end or the damage
    if (reader->damage() && reader->damage()->offset > bytes.size()) std::abort();

    // Many frames may hold more together than one frame is allowed to.
    if (raw > rec::max_frame_raw_size) return;
    std::string again = rec::encode_header(reader->header());
    if (!records.empty()) again += rec::encode_frame(records, 1);
    auto back = rec::Reader::open(again);
    if (!back || back->header() != reader->header()) std::abort();
    for (const auto& want : records) {
        const auto* got = back->next();
        if (got == nullptr || *got != want) std::abort();
    }
    if (back->next() != nullptr || back->damage()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::GuardedBuffer guarded(1 << 20);
    read_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size <= guarded.capacity()) {
        read_and_check(
            guarded.place_text(std::string_view(reinterpret_cast<const char*>(data), size)));
    }
    return 0;
}
