#pragma once
// A throw-away certificate authority and a server certificate signed by it, so that the
// simulator speaks real, verified TLS (wss:// and QUIC) on loopback.

#include <filesystem>
#include <string>
#include <vector>

namespace market_sim {

struct CertFiles {
    std::filesystem::path ca;    // the CA certificate a client is told to trust
    std::filesystem::path cert;  // the server certificate
    std::filesystem::path key;   // the server's private key (PKCS#8, mode 0600)
};

// The names a server certificate covers when none are given.
std::vector<std::string> default_cert_names();

// Creates a fresh CA and a server certificate for `names` (DNS names, or IPv4/IPv6 addresses
// which become IP subject alternative names) and writes ca.pem, server.pem and server-key.pem
// into `dir` (created when missing). Throws std::runtime_error with OpenSSL's reason.
CertFiles generate_certs(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace market_sim
