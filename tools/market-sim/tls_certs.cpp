/*
 * Makes a certificate authority and a server certificate with OpenSSL and writes them out as PEM.
 * The authority comes first because its name and key go into signing the server certificate; the
 * requested names then become subject alternative names. The authority's private key is never
 * written, so once generate_certs() returns nothing more can be signed with it. Owned OpenSSL
 * objects sit in unique_ptrs, and a failed OpenSSL call ends in fail(), which throws with the
 * library's own reason.
 */
#include "tls_certs.hpp"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace market_sim {

namespace {

// One deleter with an overload per type, so a single class serves every unique_ptr here.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the oldest error in OpenSSL's queue and clears the rest, so that a later failure does
// not show a stale reason. With an empty queue the text stays "unknown error".
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(fmt::format("{}: {}", what, reason));
}

// Fits only calls that return exactly 1 on success. X509_sign returns the signature's length, so
// its result is tested separately.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation failed");
    return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so `ext` still has to be freed here; -1 appends it at the end.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    if (!ext) fail(fmt::format("bad certificate extension '{}'", value));
    check(X509_add_ext(cert, ext.get(), -1), "adding a certificate extension failed");
}

// A certificate for `key` named `cn`; issued by itself when issuer is null.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new());
    if (!cert) fail("X509_new failed");
    // Extensions are allowed only in version 3 certificates.
    check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version failed");
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // 63 random bits leave the top bit of eight bytes clear, so the serial is positive, and runs
    // that share the same CA name hardly ever repeat one.
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        fail("serial number generation failed");
    }
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");
    // Valid from one hour ago, so a client whose clock runs slightly behind still accepts it,
    // until 30 days from now.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600)) {
        fail("setting the validity failed");
    }
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey failed");
    // This pointer belongs to the certificate: entries are added in place and it must not be
    // freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("market-sim"), -1, -1, 0),
        "setting the subject failed");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
          "setting the subject failed");
    // When self-issued, the issuer name is copied from this certificate's own subject, so the
    // subject must be complete by now.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)),
          "setting the issuer failed");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension code which certificates the "hash" and "keyid" values are derived from.
    // The public key must already be set for that.
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) add_ext(cert.get(), &ctx, nid, value);

    // Signing comes last because the signature covers all fields and extensions; a change
    // afterwards would invalidate it.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        fail("signing the certificate failed");
    }
    return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
    std::unique_ptr<BIO, Free> out(BIO_new_file(path.c_str(), "w"));
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1) fail("cannot write " + path.string());
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> out(BIO_new_file(path.c_str(), "w"));
    if (!out) fail("cannot write " + path.string());
    ::chmod(path.c_str(), 0600);
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    if (PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write " + path.string());
    }
}

}  // namespace

std::vector<std::string> default_cert_names() {
    return {"localhost", "127.0.0.1"};
}

CertFiles generate_certs(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    // names.front() below becomes the common name, so the list must not be empty.
    if (names.empty()) throw std::runtime_error("a server certificate needs at least one name");
    std::filesystem::create_directories(dir);

    const Key ca_key = make_key();
    // pathlen:0 lets this authority sign server certificates but no further authority.
    const Cert ca = make_cert(ca_key.get(), "market-sim local CA", nullptr, nullptr,
                              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});

    std::string alt_names;
    for (const auto& n : names) {
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(n, ec);
        alt_names += fmt::format("{}{}:{}", alt_names.empty() ? "" : ",", ec ? "DNS" : "IP", n);
    }
    const Key server_key = make_key();
    const Cert server = make_cert(server_key.get(), names.front(), ca.get(), ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"},
                                   {NID_subject_alt_name, alt_names}});

    // Nothing is written until both certificates exist, so a failure while generating them leaves
    // earlier files as they were.
    CertFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_cert(files.ca, ca.get());
    write_cert(files.cert, server.get());
    write_key(files.key, server_key.get());
    return files;
}

}  // namespace market_sim
