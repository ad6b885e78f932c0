/*
 * Builds a GnuTLS client session ready for a QUIC handshake and, once that has run, explains its
 * result. The create step sets up credentials, session, priorities, ALPN, server name and
 * certificate check in turn, and returns an Error at the first one that fails. The failure texts
 * and the ALPN check read state that GnuTLS keeps in the session, so they mean something only
 * after a handshake on that same session.
 */
#include "quic/tls_client.hpp"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace tessel::quic {
namespace {

// TLS 1.3 only, with the AEADs QUIC defines; no middlebox compatibility records.
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

// Only the success of the parse counts; the address itself is thrown away. The 16 bytes hold an
// IPv6 address, the larger of the two forms. "::1" is a literal, while "[::1]" in brackets is not.
bool is_ip_literal(const std::string& host) {
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

Error gnutls_error(std::string_view what, int rc) {
    return Error{fmt::format("{}: {}", what, gnutls_strerror(rc))};
}

}  // namespace

Result<TlsClientSession> TlsClientSession::create(const TlsClientConfig& config,
                                                  ngtcp2_crypto_conn_ref* conn_ref) {
    gnutls_certificate_credentials_t raw_cred = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw_cred); rc < 0) {
        return gnutls_error("TLS credentials", rc);
    }
    // Owned from here on, so every early return below frees the credentials.
    Credentials cred(raw_cred);
    // A success returns the number of certificates loaded, so only a negative value is an error
    // and an empty system store passes.
    if (int rc = gnutls_certificate_set_x509_system_trust(cred.get()); rc < 0) {
        return gnutls_error("loading the system trust store", rc);
    }
    if (config.extra_ca_file) {
        const int rc = gnutls_certificate_set_x509_trust_file(
            cred.get(), config.extra_ca_file->path().c_str(), GNUTLS_X509_FMT_PEM);
        if (rc < 0)
            return gnutls_error(fmt::format("CA file {}", config.extra_ca_file->path()), rc);
        // Zero certificates is no GnuTLS error, yet going on would only show up later as a server
        // that fails verification.
        if (rc == 0) {
            return Error{
                fmt::format("CA file {}: no certificate found", config.extra_ca_file->path())};
        }
    }

    gnutls_session_t raw_session = nullptr;
    if (int rc = gnutls_init(&raw_session, GNUTLS_CLIENT); rc < 0) {
        return gnutls_error("TLS session", rc);
    }
    Session session(raw_session);
    if (ngtcp2_crypto_gnutls_configure_client_session(session.get()) != 0) {
        return Error{"TLS session: QUIC configuration failed"};
    }
    if (int rc = gnutls_priority_set_direct(session.get(), priority, nullptr); rc < 0) {
        return gnutls_error("TLS priorities", rc);
    }
    // The session keeps a pointer to the credentials and makes no copy, so they have to live as
    // long as the session does.
    if (int rc = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, cred.get());
        rc < 0) {
        return gnutls_error("TLS credentials", rc);
    }
    gnutls_session_set_ptr(session.get(), conn_ref);

    // gnutls_datum_t has only a non-const pointer, hence the cast; the call just reads the bytes.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn.data())),
                        static_cast<unsigned>(config.alpn.size())};
    if (int rc = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
        rc < 0) {
        return gnutls_error("ALPN", rc);
    }
    // Server Name Indication carries host names only, never address literals.
    if (!is_ip_literal(config.server_name)) {
        if (int rc = gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS,
                                            config.server_name.data(), config.server_name.size());
            rc < 0) {
            return gnutls_error("TLS server name", rc);
        }
    }
    // The handshake fails unless the chain ends in a trusted CA and names this server.
    auto name = std::make_unique<const std::string>(config.server_name);
    // The pointer stays valid when the unique_ptr is moved into the result. A plain string member
    // would not do: a short name sits inside the string object and changes address with it.
    gnutls_session_set_verify_cert(session.get(), name->c_str(), 0);

    return TlsClientSession(std::move(cred), std::move(name), std::move(session));
}

std::string TlsClientSession::failure_text(int gnutls_error) const {
    if (gnutls_error == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
        gnutls_datum_t out{};
        // GnuTLS allocates the text in `out`, so it is copied and then released with gnutls_free.
        // If printing fails, the general error text at the end is used.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            std::string text(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
            return fmt::format("TLS handshake failed: certificate of '{}' rejected: {}",
                               *server_name_, text);
        }
    }
    return fmt::format("TLS handshake failed: {}", gnutls_strerror(gnutls_error));
}

// Returns nothing for any other error, which lets a caller tell a certificate problem from the
// rest. The status is a set of bits, and each match adds its words in table order: an unknown
// signer on an expired certificate gives "issuer unknown, expired".
std::optional<std::string> TlsClientSession::certificate_problem(int gnutls_error) const {
    if (gnutls_error != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return std::nullopt;
    const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
    const std::pair<unsigned, std::string> findings[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, "issuer unknown"},
        {GNUTLS_CERT_SIGNER_NOT_CA, "issuer is not a CA"},
        {GNUTLS_CERT_UNEXPECTED_OWNER, fmt::format("not valid for {}", *server_name_)},
        {GNUTLS_CERT_EXPIRED, "expired"},
        {GNUTLS_CERT_NOT_ACTIVATED, "not valid yet"},
        {GNUTLS_CERT_REVOKED, "revoked"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, "insecure algorithm"},
        {GNUTLS_CERT_SIGNATURE_FAILURE, "bad signature"},
        {GNUTLS_CERT_PURPOSE_MISMATCH, "not meant for a server"},
        {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "issuer constraints not met"},
    };
    std::string text;
    for (const auto& [flag, words] : findings) {
        if ((status & flag) == 0) continue;
        if (!text.empty()) text += ", ";
        text += words;
    }
    // Reached with no text when the status holds only bits that the table does not list.
    return text.empty() ? std::string("verification failed") : text;
}

bool TlsClientSession::selected_alpn(std::string_view alpn) const {
    gnutls_datum_t selected{};
    // Fails when no protocol was negotiated, which counts as not selected.
    if (gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0) return false;
    return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

}  // namespace tessel::quic
