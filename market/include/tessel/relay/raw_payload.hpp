#pragma once
// A tap on the relay clients: every binary payload exactly as it arrived, before it is decoded.
// The recorder keeps these bytes; the viewer leaves the tap empty.

#include <functional>
#include <string_view>

namespace tessel {

enum class PayloadDelivery {
    ws_binary,      // one binary WebSocket message
    quic_datagram,  // one QUIC datagram
    quic_stream,    // one length-prefixed record on a unidirectional QUIC stream
};

// Called on the client's strand, once per payload, in arrival order; the view lives only for the
// call. Undecodable payloads are passed on too: a recording keeps what the relay sent.
using RawPayloadSink = std::function<void(std::string_view payload, PayloadDelivery how)>;

}  // namespace tessel
