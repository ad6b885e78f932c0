/*
 * Glue between ngtcp2 and the connection code built on it: clock conversion, an expiry timer,
 * random bytes, shared callbacks and the sending path. Bytes pushed into a SendStream are offered
 * by gather() to write_packets(), which lets ngtcp2 pack them into datagrams for the sink. Taken
 * bytes stay buffered until acked() drops them, because ngtcp2 may resend from the same memory.
 * Timestamps passed to ngtcp2 come from now_ns() on the steady clock, and expiry_time() maps its
 * deadlines back to that clock.
 */
#include "quic/glue.hpp"

#include <array>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace tessel::quic::glue {

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point expiry_time(ngtcp2_tstamp at) {
    // The largest timestamp is ngtcp2's way of saying that no timer is needed. Converted like the
    // others it would wrap to -1 ns, a moment long past, and the timer would fire at once.
    if (at == std::numeric_limits<ngtcp2_tstamp>::max()) {
        return std::chrono::steady_clock::time_point::max();
    }
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(at)));
}

void ExpiryTimer::arm(std::chrono::steady_clock::time_point at, std::function<void()> on_fire) {
    if (at == std::chrono::steady_clock::time_point::max()) return;
    // Only an earlier deadline replaces a pending one. Armed for 100 ms, a request for 150 ms is
    // dropped along with its on_fire, while one for 50 ms moves the timer and aborts the old wait.
    if (armed_ && *armed_ <= at) return;
    timer_.expires_at(at);
    armed_ = at;
    // A wait that has already completed can no longer be aborted, so its handler may run without
    // an error after a newer arm(). The generation number keeps it from clearing the newer
    // deadline.
    const auto generation = ++generation_;
    timer_.async_wait(
        [this, generation, on_fire = std::move(on_fire)](const boost::system::error_code& ec) {
            if (ec) return;
            // Cleared before on_fire() so that the callback can arm the timer again; a deadline
            // still recorded here would make arm() ignore the later one.
            if (generation == generation_) armed_.reset();
            on_fire();
        });
}

void ExpiryTimer::cancel() {
    timer_.cancel();
    armed_.reset();
    ++generation_;
}

// The result points into `ep`, which must outlive it and stay unchanged.
ngtcp2_addr addr_of(const boost::asio::ip::udp::endpoint& ep) {
    return ngtcp2_addr{const_cast<sockaddr*>(ep.data()), static_cast<ngtcp2_socklen>(ep.size())};
}

bool fill_random(std::uint8_t* dest, std::size_t len) {
    return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0;
}

namespace {

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    // ngtcp2 has no way to hear of a failure here; GnuTLS's generator does not fail once the
    // library is up.
    (void)fill_random(dest, len);
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token,
                             size_t cidlen, void*) {
    if (!fill_random(cid->data, cidlen) || !fill_random(token->data, sizeof(token->data))) {
        // Unlike on_rand, this callback can report a failure, which makes the ngtcp2 call in
        // progress fail.
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
}

}  // namespace

ngtcp2_callbacks common_callbacks() {
    ngtcp2_callbacks cb{};
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data2 = ngtcp2_crypto_get_path_challenge_data2_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id2 = on_get_new_connection_id;
    return cb;
}

// Received bytes count against both the stream's window and the connection's, so both are
// extended; with only the first, the peer would eventually stall on the connection limit.
void hand_back_credit(ngtcp2_conn* conn, std::int64_t stream, std::uint64_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream, n);
    ngtcp2_conn_extend_max_offset(conn, n);
}

void SendStream::push(std::string bytes) {
    if (bytes.empty()) return;
    end_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

// Skips what ngtcp2 has already taken. With base_ 100, chunks of 50 and 30 bytes and sent_ 120,
// the entries are the last 30 bytes of the first chunk and all 30 of the second.
std::size_t SendStream::gather(std::span<ngtcp2_vec> vec) const {
    std::size_t count = 0;
    std::uint64_t off = base_;
    for (const auto& chunk : chunks_) {
        if (count == vec.size()) break;
        const std::uint64_t chunk_end = off + chunk.size();
        if (chunk_end > sent_) {
            const auto skip = static_cast<std::size_t>(sent_ > off ? sent_ - off : 0);
            vec[count].base = reinterpret_cast<uint8_t*>(const_cast<char*>(chunk.data())) + skip;
            vec[count].len = chunk.size() - skip;
            ++count;
        }
        off = chunk_end;
    }
    return count;
}

// Frees whole chunks only. With base_ 100 and chunks of 50 and 30 bytes, an acknowledgement up to
// 160 drops the first and keeps the second until 180 is reached. Everything below offset + len
// counts as acknowledged, so ranges must come in order.
void SendStream::acked(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t acked_to = offset + len;
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_to) {
        base_ += chunks_.front().size();
        chunks_.pop_front();
    }
}

int write_packets(ngtcp2_conn* conn, SendStreams& streams, std::span<std::uint8_t> buf,
                  const PacketSink& send, std::deque<std::string>* datagrams, WriteLimits limits) {
    const ngtcp2_tstamp ts = now_ns();
    const std::size_t max_payload =
        std::min(ngtcp2_conn_get_max_tx_udp_payload_size2(conn), buf.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Flow-control credit may have arrived since the last call, so blocked streams get another
    // try; dead ones stay excluded.
    for (auto& [id, s] : streams) s.blocked = false;
    std::size_t packets = 0;

    for (;;) {
        SendStream* stream = nullptr;
        std::int64_t stream_id = -1;
        for (auto& [id, s] : streams) {
            if (s.dead || s.blocked || !s.wants_write()) continue;
            stream = &s;
            stream_id = id;
            break;
        }
        ngtcp2_ssize n = 0;
        // Datagrams wait until no stream can write. With neither, the call still runs with stream
        // -1, so that ngtcp2 can send acknowledgements and handshake data or finish a packet begun
        // in an earlier pass.
        if (stream || !datagrams || datagrams->empty()) {
            std::array<ngtcp2_vec, 16> vec{};
            const std::size_t vcnt = stream ? stream->gather(vec) : 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::uint64_t offered = 0;
            for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
            // The FIN goes only with the stream's last byte, never after a partial gather.
            const bool last = stream && stream->fin_requested() && offered == stream->untaken();
            if (last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize accepted = -1;
            n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_payload, &accepted,
                                          flags, stream_id, vec.data(), vcnt, ts);
            // Must precede the error check: NGTCP2_ERR_WRITE_MORE is negative although bytes were
            // accepted. An accepted count of 0 matters too, as it confirms a FIN sent without
            // data. If only 1000 of 1500 bytes are accepted, the FIN waits for a later pass.
            if (stream && accepted >= 0) {
                stream->taken(static_cast<std::uint64_t>(accepted));
                if (last && static_cast<std::uint64_t>(accepted) == offered) stream->fin_taken();
            }
            if (n < 0) {
                switch (n) {
                    case NGTCP2_ERR_WRITE_MORE:
                        // The packet in `buf` still has room, so the next pass adds to it and
                        // nothing is sent yet.
                        continue;
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        stream->blocked = true;
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        stream->dead = true;
                        continue;
                    default:
                        return static_cast<int>(n);
                }
            }
        } else {
            ngtcp2_vec vec{reinterpret_cast<uint8_t*>(datagrams->front().data()),
                           datagrams->front().size()};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), max_payload, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
            if (accepted) datagrams->pop_front();
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                    // Too large for the peer, or datagrams refused: this one is lost.
                    if (!accepted && !datagrams->empty()) datagrams->pop_front();
                    continue;
                }
                return static_cast<int>(n);
            }
        }
        // Nothing left to send, or congestion control forbids more for now; untaken data stays
        // queued for a later call.
        if (n == 0) break;
        // The next pass overwrites `buf`, so the sink must be done with the bytes when it returns.
        send(buf.data(), static_cast<std::size_t>(n));
        if (++packets >= limits.max_packets) break;
    }
    // Called once after the whole burst, so that ngtcp2 can pace the next one by what was sent.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    return 0;
}

std::span<const std::uint8_t> close_packet(ngtcp2_conn* conn, const ngtcp2_ccerr& cc,
                                           std::span<std::uint8_t> buf) {
    // No second close is built once either side has closed. The returned span views `buf`, and is
    // empty when there is nothing to send.
    if (ngtcp2_conn_in_closing_period2(conn) || ngtcp2_conn_in_draining_period2(conn)) return {};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                              buf.size(), &cc, now_ns());
    if (n <= 0) return {};
    return {buf.data(), static_cast<std::size_t>(n)};
}

}  // namespace tessel::quic::glue
