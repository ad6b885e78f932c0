#pragma once
// Recordings of a relay feed: every relay record exactly as it arrived, with its receive time,
// in zstd-compressed frames behind a small header. docs/recording-format.md describes the
// bytes. The writer is used by tessel-record, the reader by market-sim's replay and by tests.
//
// The reader trusts nothing: every frame carries its lengths and a CRC-32, and the first fault
// it meets (short file, bad magic, CRC mismatch, a record that overruns its frame, a newer
// format) is reported with its file offset. Records of a damaged frame are never served.
//
// Thread rules: a Writer or a Reader is used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/file_ops.hpp"
#include "tessel/core/result.hpp"

namespace tessel::recording {

inline constexpr std::uint16_t format_version = 1;
// The file's first eight bytes; the high first byte and the CR LF catch text-mode transfers.
inline constexpr std::string_view file_magic{"\x89TSREC\r\n", 8};
// Every frame starts with these four bytes, so a reader can find the next frame after damage.
inline constexpr std::string_view frame_magic{"TSFR", 4};

// How the record reached the recorder.
enum class Delivery : std::uint8_t {
    ws_binary = 0,      // one binary WebSocket message
    quic_datagram = 1,  // one QUIC datagram
    quic_stream = 2,    // one length-prefixed unidirectional QUIC stream
};

enum class Transport : std::uint8_t { ws = 0, wss = 1, quic = 2 };

std::string_view transport_name(Transport t);

struct Header {
    std::string symbol;
    Transport transport = Transport::ws;
    bool luld = false;                // the LULD band was subscribed as well
    std::uint64_t start_time_ns = 0;  // CLOCK_REALTIME when recording started
    std::string writer_version;       // the program and version that wrote the file
    friend bool operator==(const Header&, const Header&) = default;
};

struct Record {
    // CLOCK_REALTIME nanoseconds of arrival; never decreasing within a file (the writer takes
    // them from a steady clock anchored at the start time).
    std::uint64_t receive_time_ns = 0;
    Delivery delivery = Delivery::ws_binary;
    std::string payload;  // the relay record's bytes, undecoded
    friend bool operator==(const Record&, const Record&) = default;
};

// Where and why a file stops being readable.
struct Damage {
    std::uint64_t offset = 0;  // file offset of the first byte that could not be trusted
    std::string reason;
    std::string text() const;  // "offset N: reason"
};

// Limits that keep a damaged or hostile file from asking for unbounded memory.
inline constexpr std::uint32_t max_payload_size = 16u << 20;
inline constexpr std::uint32_t max_frame_raw_size = 64u << 20;

struct WriterOptions {
    // A frame is closed once its uncompressed records reach this size...
    std::size_t frame_bytes = 256 * 1024;
    int compression_level = 3;
};

// Writes a recording. A write that fails (a full disk, an I/O error) takes the file back to the
// end of its last whole frame, so that what is on disk stays a recording the reader takes to
// its end; the records of the lost frame are no longer counted, and the writer refuses
// anything more.
class Writer {
  public:
    // Creates (or truncates) the file and writes the header.
    static Result<Writer> create(const std::filesystem::path& path, const Header& header,
                                 WriterOptions options = {});
    // Writes into `file`, open for writing and empty, which the writer owns from now on;
    // `name` is the file as error texts name it.
    static Result<Writer> create(UniqueFd file, std::string name, const Header& header,
                                 WriterOptions options = {});

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // closes the file, writing the pending frame

    // Adds one record; a full frame is compressed and written at once.
    Result<bool> append(const Record& record);
    // Writes the pending records as a frame of their own (nothing when there are none), so a
    // crash after this loses nothing before it.
    Result<bool> flush();
    // Flushes and makes everything written so far durable (fsync).
    Result<bool> sync();
    // Flushes, syncs and closes; the writer is unusable afterwards.
    Result<bool> close();

    // Records in the file, and pending for its next frame.
    std::uint64_t records() const { return records_; }
    std::uint64_t payload_bytes() const { return payload_bytes_; }
    // The file's size: the header and the frames written whole.
    std::uint64_t file_bytes() const { return file_bytes_; }

  private:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint64_t records_ = 0;
    std::uint64_t payload_bytes_ = 0;
    std::uint64_t file_bytes_ = 0;
};

// The header's bytes as the writer puts them at the start of a file.
std::string encode_header(const Header& header);
// One frame's bytes holding `records` (used by the writer and by tests that build files).
std::string encode_frame(std::span<const Record> records, int compression_level = 3);

// Reads a recording from memory: the whole file's bytes, a view the caller keeps alive.
class Reader {
  public:
    // Reads the header; fails (with the offset) on a bad magic, a newer format or a damaged
    // header.
    static Result<Reader> open(std::string_view bytes);

    const Header& header() const { return header_; }

    // The next record; std::nullopt at the clean end of the file or at the first damage
    // (damage() then tells where and why). Records after the damage are never returned,
    // nor are any records of the damaged frame.
    const Record* next();
    const std::optional<Damage>& damage() const { return damage_; }
    // Offset just past the last frame read whole.
    std::uint64_t good_bytes() const { return pos_; }

  private:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool load_frame();
    void fail(std::uint64_t offset, std::string reason);

    std::string_view bytes_;
    Header header_;
    std::uint64_t pos_ = 0;
    std::vector<Record> frame_;
    std::size_t index_ = 0;
    std::optional<Damage> damage_;
};

// Reads a whole file into memory (the reader's input).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tessel::recording
