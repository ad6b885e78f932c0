/*
 * Encodes and decodes a recording: a checksummed header followed by frames, each a zstd-compressed
 * batch of records with its own sizes and CRC. The writer gathers records until enough raw bytes
 * are pending, packs them with encode_frame() and puts the result at `end`, which moves only past
 * whole writes. The reader checks the header in open(), then next() hands out records from one
 * decoded frame at a time. encode_header() and open(), like encode_frame() and load_frame(),
 * mirror each other field by field, so a layout change has to be made on both sides.
 */
#include "recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>
#include <boost/crc.hpp>

namespace tessel::recording {

namespace {

// The body starts at offset 14 and a 4-byte CRC follows it, so a 20-byte body puts the first frame
// at 14 + 20 + 4 = 38.
constexpr std::size_t header_fixed = 8 + 2 + 4;  // magic, version, body length
// Magic, raw size, compressed size, record count and CRC, at offsets 0, 4, 8, 12 and 16.
constexpr std::size_t frame_header_size = 4 + 4 + 4 + 4 + 4;
// Payload length at offset 0, receive time at 4, delivery at 12; the payload itself starts at 13.
constexpr std::size_t record_header_size = 4 + 8 + 1;
constexpr std::uint32_t max_header_body = 64 * 1024;

void put_u8(std::string& out, std::uint8_t v) {
    out.push_back(static_cast<char>(v));
}

// Emits the lowest byte first whatever the host's byte order: a 32-bit 0x01020304 becomes 04 03 02
// 01.
template <class T>
void put_le(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
    }
}

// Does no bounds check: the caller makes sure that sizeof(T) bytes exist from `at` on. The inner
// cast to uint8_t keeps a char of 0x80 or more from sign-extending over the higher bytes.
template <class T>
T get_le(std::string_view in, std::size_t at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v |= static_cast<T>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
    }
    return v;
}

// The length prefix has 16 bits, so longer text is cut to 65535 bytes and the prefix still matches
// what follows it.
void put_text(std::string& out, std::string_view text) {
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
    put_le(out, n);
    out.append(text.substr(0, n));
}

// Gives the checksum of `a` and `b` as if joined, without copying them into one buffer.
std::uint32_t crc32(std::string_view a, std::string_view b = {}) {
    boost::crc_32_type crc;
    crc.process_bytes(a.data(), a.size());
    crc.process_bytes(b.data(), b.size());
    return crc.checksum();
}

// Reads length-prefixed fields of the header body; any overrun leaves ok false.
struct Cursor {
    std::string_view in;
    std::size_t at = 0;
    bool ok = true;

    template <class T>
    T num() {
        // ok stays false after the first overrun and later reads yield 0 or empty text, so open()
        // can read all the fields and test once. Comparing against what is left, not against at +
        // sizeof(T), leaves no sum to overflow.
        if (!ok || in.size() - at < sizeof(T)) {
            ok = false;
            return 0;
        }
        T v = get_le<T>(in, at);
        at += sizeof(T);
        return v;
    }
    std::string text() {
        const auto n = num<std::uint16_t>();
        // A failed length read gives n = 0, which would pass the size test by itself.
        if (!ok || in.size() - at < n) {
            ok = false;
            return {};
        }
        std::string s(in.substr(at, n));
        at += n;
        return s;
    }
};

}  // namespace

std::string_view transport_name(Transport t) {
    switch (t) {
        case Transport::ws:
            return "ws";
        case Transport::wss:
            return "wss";
        case Transport::quic:
            return "quic";
    }
    return "unknown";
}

std::string Damage::text() const {
    return fmt::format("offset {}: {}", offset, reason);
}

// The CRC covers version, body length and body but not the magic; open() recomputes it over the
// same span, from offset 8.
std::string encode_header(const Header& header) {
    std::string body;
    put_u8(body, static_cast<std::uint8_t>(header.transport));
    put_u8(body, header.luld ? 1 : 0);
    put_le(body, header.start_time_ns);
    put_text(body, header.symbol);
    put_text(body, header.writer_version);

    std::string out(file_magic);
    std::string checked;
    put_le(checked, format_version);
    put_le(checked, static_cast<std::uint32_t>(body.size()));
    checked += body;
    out += checked;
    put_le(out, crc32(checked));
    return out;
}

std::string encode_frame(std::span<const Record> records, int compression_level) {
    std::string raw;
    for (const auto& r : records) {
        put_le(raw, static_cast<std::uint32_t>(r.payload.size()));
        put_le(raw, r.receive_time_ns);
        put_u8(raw, static_cast<std::uint8_t>(r.delivery));
        raw += r.payload;
    }
    // ZSTD_compressBound() is the worst-case output size, so the buffer cannot be too small; it is
    // trimmed to the real size below.
    std::string compressed(ZSTD_compressBound(raw.size()), '\0');
    const auto n = ZSTD_compress(compressed.data(), compressed.size(), raw.data(), raw.size(),
                                 compression_level);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    compressed.resize(n);

    std::string sizes;
    put_le(sizes, static_cast<std::uint32_t>(raw.size()));
    put_le(sizes, static_cast<std::uint32_t>(compressed.size()));
    put_le(sizes, static_cast<std::uint32_t>(records.size()));
    std::string out(frame_magic);
    out += sizes;
    // Covering the sizes too lets the reader detect a damaged raw size before it allocates a
    // buffer of that size.
    put_le(out, crc32(sizes, compressed));
    out += compressed;
    return out;
}

// --- Writer ---------------------------------------------------------------------------------

struct Writer::Impl {
    UniqueFd file;
    std::string name;
    WriterOptions options;
    std::vector<Record> pending;
    // Raw size of the next frame, record headers included, compared with frame_bytes;
    // pending_payload counts payloads alone, so that flush() can take them back out of
    // payload_bytes_.
    std::size_t pending_bytes = 0;
    std::uint64_t pending_payload = 0;
    // Where the next frame goes: the end of the last one written whole.
    std::uint64_t end = 0;
    std::optional<std::string> failed;  // the write error that stopped the writer
    bool closed = false;

    // A write error sticks: append() and flush() keep returning it, so nothing is written after a
    // failed frame.
    Result<bool> usable() const {
        if (closed) return Error{"the recording is closed"};
        if (failed) return Error{*failed};
        return true;
    }

    // Puts `bytes` at the end, or nothing: a write that fails part-way is cut off again.
    Result<bool> write(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Writes at an explicit offset, so the descriptor's own position plays no part. A
            // short write continues where it stopped: with end = 38 and 100 bytes to go, a first
            // call that takes 60 is followed by one for 40 bytes at offset 98.
            const auto n = ::pwrite(file.get(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(end + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A return of 0 sets no errno, so EIO stands in. The value is saved first because
                // ftruncate() may overwrite errno.
                const int err = n < 0 ? errno : EIO;
                (void)::ftruncate(file.get(), static_cast<off_t>(end));
                failed = fmt::format("cannot write {}: {}", name, std::strerror(err));
                return Error{*failed};
            }
            done += static_cast<std::size_t>(n);
        }
        // Advances only once all the bytes are out, so after a failure it still marks the end of
        // the last whole frame.
        end += bytes.size();
        return true;
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

// A moved-from writer has no impl_ and nothing to close. The result is dropped here, so a caller
// who must know whether the data reached the disk calls close() itself.
Writer::~Writer() {
    if (impl_) (void)close();
}

Result<Writer> Writer::create(const std::filesystem::path& path, const Header& header,
                              WriterOptions options) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        return Error{fmt::format("cannot create {}: {}", path.string(), std::strerror(errno))};
    }
    return create(std::move(file), path.string(), header, options);
}

// Takes over the descriptor and writes the header at offset 0 at once. Unlike the overload taking
// a path it does not truncate, so the file should be empty.
Result<Writer> Writer::create(UniqueFd file, std::string name, const Header& header,
                              WriterOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->file = std::move(file);
    impl->name = std::move(name);
    impl->options = options;
    if (auto ok = impl->write(encode_header(header)); !ok) return Error{ok.error()};
    Writer w(std::move(impl));
    w.file_bytes_ = w.impl_->end;
    return w;
}

Result<bool> Writer::append(const Record& record) {
    if (!impl_) return Error{"the recording is closed"};
    if (auto ok = impl_->usable(); !ok) return ok;
    // Refused before anything is counted or queued, so the writer stays usable for the next
    // record.
    if (record.payload.size() > max_payload_size) {
        return Error{fmt::format("a record of {} bytes is larger than a recording holds",
                                 record.payload.size())};
    }
    impl_->pending.push_back(record);
    impl_->pending_bytes += record_header_size + record.payload.size();
    impl_->pending_payload += record.payload.size();
    ++records_;
    payload_bytes_ += record.payload.size();
    // Tested after the record is added, so a frame can pass the limit by part of one record: with
    // a limit of 1000 and 990 pending, a 100-byte payload makes 990 + 13 + 100 = 1103 and triggers
    // the flush.
    if (impl_->pending_bytes >= impl_->options.frame_bytes) return flush();
    return true;
}

Result<bool> Writer::flush() {
    if (!impl_) return Error{"the recording is closed"};
    if (auto ok = impl_->usable(); !ok) return ok;
    if (impl_->pending.empty()) return true;
    const auto frame = encode_frame(impl_->pending, impl_->options.compression_level);
    const auto written = impl_->write(frame);
    // append() counted these records in advance; the batch is dropped on failure, so the totals go
    // back to what the file holds.
    if (!written) {
        records_ -= impl_->pending.size();
        payload_bytes_ -= impl_->pending_payload;
    }
    impl_->pending.clear();
    impl_->pending_bytes = 0;
    impl_->pending_payload = 0;
    file_bytes_ = impl_->end;
    return written;
}

// Flushes first, since fsync() only covers bytes already handed to the file; this ends the current
// frame early. A failed fsync() is kept as the writer's error, because a later one may succeed
// although the data was lost.
Result<bool> Writer::sync() {
    if (auto ok = flush(); !ok) return ok;
    if (::fsync(impl_->file.get()) != 0) {
        impl_->failed = fmt::format("cannot write {}: {}", impl_->name, std::strerror(errno));
        return Error{*impl_->failed};
    }
    return true;
}

Result<bool> Writer::close() {
    if (!impl_ || impl_->closed) return true;
    auto synced = impl_->failed ? Result<bool>(Error{*impl_->failed}) : sync();
    // Set only after sync(), which refuses to work on a closed writer.
    impl_->closed = true;
    // The descriptor is released even when syncing failed; the sync error is then the one
    // reported.
    const int rc = impl_->file.reset();
    if (!synced) return synced;
    if (rc != 0) {
        return Error{fmt::format("cannot write {}: {}", impl_->name, std::strerror(errno))};
    }
    return true;
}

// --- Reader ---------------------------------------------------------------------------------

Result<Reader> Reader::open(std::string_view bytes) {
    Reader r(bytes);
    const auto bad = [](std::uint64_t offset, std::string reason) {
        return Error{Damage{offset, std::move(reason)}.text()};
    };
    if (bytes.size() < file_magic.size() || bytes.substr(0, file_magic.size()) != file_magic) {
        return bad(0, "not a recording (wrong magic)");
    }
    if (bytes.size() < header_fixed) return bad(bytes.size(), "truncated header");
    const auto version = get_le<std::uint16_t>(bytes, 8);
    // Tested ahead of the length and checksum, so a file in a newer format is reported as such
    // even if the rest of its header differs.
    if (version > format_version) {
        return bad(8, fmt::format("format version {} is newer than this reader's ({})", version,
                                  format_version));
    }
    if (version == 0) return bad(8, "format version 0 is not a valid version");
    const auto body_len = get_le<std::uint32_t>(bytes, 10);
    if (body_len > max_header_body) return bad(10, "header length out of range");
    if (bytes.size() - header_fixed < std::size_t{body_len} + 4) {
        return bad(bytes.size(), "truncated header");
    }
    // Two bytes of version, four of body length, then the body.
    const auto checked = bytes.substr(8, 6 + body_len);
    if (crc32(checked) != get_le<std::uint32_t>(bytes, header_fixed + body_len)) {
        return bad(8, "header checksum mismatch");
    }
    Cursor c{bytes.substr(header_fixed, body_len)};
    const auto transport = c.num<std::uint8_t>();
    const auto luld = c.num<std::uint8_t>();
    r.header_.start_time_ns = c.num<std::uint64_t>();
    r.header_.symbol = c.text();
    r.header_.writer_version = c.text();
    // One test covers the five reads above. Body bytes left over after the last text are ignored.
    if (!c.ok) return bad(header_fixed, "header fields overrun the header");
    if (transport > static_cast<std::uint8_t>(Transport::quic)) {
        return bad(header_fixed, fmt::format("unknown transport {}", transport));
    }
    r.header_.transport = static_cast<Transport>(transport);
    r.header_.luld = luld != 0;
    r.pos_ = header_fixed + body_len + 4;
    return r;
}

// Drops the current frame and records the damage, after which next() returns null for good; pos_
// stays at the bad frame.
void Reader::fail(std::uint64_t offset, std::string reason) {
    damage_ = Damage{offset, std::move(reason)};
    frame_.clear();
    index_ = 0;
}

// Returns false both at the end of the file and on damage; damage_ tells the two apart. frame_ and
// pos_ change for good only after the whole frame has decoded, so no record of a bad frame is
// handed out.
bool Reader::load_frame() {
    frame_.clear();
    index_ = 0;
    const std::uint64_t at = pos_;
    const auto left = bytes_.size() - at;
    // Ending exactly on a frame boundary is the normal end, not damage.
    if (left == 0) return false;
    if (left < frame_header_size) {
        fail(at, fmt::format("truncated frame header: {} of {} bytes", left, frame_header_size));
        return false;
    }
    if (bytes_.substr(at, 4) != frame_magic) {
        fail(at, "bad frame magic");
        return false;
    }
    const auto raw_size = get_le<std::uint32_t>(bytes_, at + 4);
    const auto packed_size = get_le<std::uint32_t>(bytes_, at + 8);
    const auto count = get_le<std::uint32_t>(bytes_, at + 12);
    const auto crc = get_le<std::uint32_t>(bytes_, at + 16);
    if (left - frame_header_size < packed_size) {
        fail(at, fmt::format("truncated frame: the file ends after {} of its {} bytes", left,
                             frame_header_size + std::uint64_t{packed_size}));
        return false;
    }
    const auto packed = bytes_.substr(at + frame_header_size, packed_size);
    if (crc32(bytes_.substr(at + 4, 12), packed) != crc) {
        fail(at, "frame checksum mismatch");
        return false;
    }
    // Past the checksum the sizes are the writer's own, but a writer of a newer build or a
    // crafted file may still break the limits.
    if (raw_size > max_frame_raw_size) {
        fail(at, fmt::format("frame of {} bytes exceeds the limit", raw_size));
        return false;
    }
    // A record takes at least 13 bytes, so 100 records claimed in 1000 raw bytes fail (1300 >
    // 1000). This also bounds the reserve() below, and the 64-bit product cannot wrap.
    if (std::uint64_t{count} * record_header_size > raw_size) {
        fail(at, fmt::format("frame claims {} records in {} bytes", count, raw_size));
        return false;
    }
    std::string raw(raw_size, '\0');
    const auto n = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
    // A shorter result would leave zero bytes at the end of the buffer to be parsed as records.
    if (ZSTD_isError(n) || n != raw_size) {
        fail(at, fmt::format("frame does not decompress: {}",
                             ZSTD_isError(n) ? ZSTD_getErrorName(n) : "wrong size"));
        return false;
    }
    std::vector<Record> records;
    records.reserve(count);
    std::string_view rest(raw);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (rest.size() < record_header_size) {
            fail(at, fmt::format("record {} overruns its frame", i));
            return false;
        }
        const auto len = get_le<std::uint32_t>(rest, 0);
        Record r;
        r.receive_time_ns = get_le<std::uint64_t>(rest, 4);
        const auto delivery = static_cast<std::uint8_t>(rest[12]);
        // Checked before the cast, so that an undefined value never becomes a Delivery.
        if (delivery > static_cast<std::uint8_t>(Delivery::quic_stream)) {
            fail(at, fmt::format("record {} has an unknown delivery {}", i, delivery));
            return false;
        }
        r.delivery = static_cast<Delivery>(delivery);
        rest.remove_prefix(record_header_size);
        if (len > rest.size()) {
            fail(at, fmt::format("record {} overruns its frame", i));
            return false;
        }
        r.payload.assign(rest.substr(0, len));
        rest.remove_prefix(len);
        records.push_back(std::move(r));
    }
    // The count and the contents must agree exactly.
    if (!rest.empty()) {
        fail(at, fmt::format("frame holds {} bytes after its {} records", rest.size(), count));
        return false;
    }
    frame_ = std::move(records);
    pos_ = at + frame_header_size + packed_size;
    return true;
}

const Record* Reader::next() {
    // A loop, because a frame with zero records is accepted and has to be stepped over. The
    // returned pointer refers into frame_, so it holds only until a later call loads another
    // frame.
    while (index_ >= frame_.size()) {
        if (damage_ || !load_frame()) return nullptr;
    }
    return &frame_[index_++];
}

// Loads the whole file into memory, the form Reader::open() takes.
Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error{fmt::format("cannot read {}", path.string())};
    return bytes;
}

}  // namespace tessel::recording
