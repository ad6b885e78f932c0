#pragma once
// The TLS 1.3 side of a QUIC client connection (GnuTLS). The server certificate is always
// verified: against the system trust store plus an optional extra CA file, for the server
// name of the URL. There is no way to switch that off.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/result.hpp"

namespace tessel::quic {

struct TlsClientConfig {
    std::string alpn;         // the only protocol offered
    std::string server_name;  // verified against the certificate
    ExtraCa extra_ca_file;    // PEM, trusted besides the system store
};

class TlsClientSession {
  public:
    // `conn_ref` lets the ngtcp2 crypto helpers find the connection from the session; it must
    // outlive the session.
    static Result<TlsClientSession> create(const TlsClientConfig& config,
                                           ngtcp2_crypto_conn_ref* conn_ref);

    gnutls_session_t native() const noexcept { return session_.get(); }

    // Why the handshake failed, from the GnuTLS error of the failing call.
    std::string failure_text(int gnutls_error) const;
    // When the handshake failed because the server's certificate did not verify: GnuTLS's
    // findings in a few words ("issuer unknown", "not valid for relay.example").
    std::optional<std::string> certificate_problem(int gnutls_error) const;

    // Whether the server selected `alpn`.
    bool selected_alpn(std::string_view alpn) const;

  private:
    struct CredentialsFree {
        void operator()(gnutls_certificate_credentials_t c) const noexcept {
            gnutls_certificate_free_credentials(c);
        }
    };
    struct SessionFree {
        void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
    };
    using Credentials =
        std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;
    using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

    TlsClientSession(Credentials c, std::unique_ptr<const std::string> name, Session s)
        : credentials_(std::move(c)), server_name_(std::move(name)), session_(std::move(s)) {}

    Credentials credentials_;
    // GnuTLS keeps a pointer to the name it verifies, so the text stays put on the heap.
    std::unique_ptr<const std::string> server_name_;
    Session session_;  // declared last: it goes first, before what it points to
};

}  // namespace tessel::quic
