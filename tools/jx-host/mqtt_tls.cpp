/*
 * Runs OpenSSL's certificate check from a callback of its own context and keeps the outcome as
 * plain values, so that a refused handshake can be explained afterwards. The context carries a
 * bare pointer to the object, which must therefore outlive each handshake made with that context.
 * The callback overwrites the record at each check; failure() only reads it, so it speaks of the
 * latest one.
 */
#include "mqtt_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "message_text.h"

namespace jx::host {
namespace {

std::string time_text(const ASN1_TIME *t) {
    std::tm tm{};
    // The null test comes first because ASN1_TIME_to_tm takes a null time to mean now, which would
    // print a false date.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string subject_text(X509 *cert) {
    char text[256];
    if (!cert || !X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text)) return "";
    // The one-line form starts each part with a slash: /CN=broker is shown as CN=broker. A long
    // name is cut to fit the buffer.
    return text[0] == '/' ? text + 1 : text;
}

}  // namespace

TlsVerification::TlsVerification(std::string host) : host_(std::move(host)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_) SSL_CTX_set_cert_verify_callback(ctx_, verify, this);
}

TlsVerification::~TlsVerification() { SSL_CTX_free(ctx_); }

// The chain and the host name, both checked by OpenSSL, and the result
// kept. The library's own verify callback is set aside: it cannot find its
// client under a context that it did not make itself (libmosquitto 2.0),
// and what it adds, the host name, OpenSSL checks here.
int TlsVerification::verify(X509_STORE_CTX *store, void *self) {
    auto *v = static_cast<TlsVerification *>(self);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store);
    // The first call succeeds only when the host parses as an IP address, which is then matched
    // against the certificate's addresses. A host such as localhost fails it and is matched as a
    // name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, v->host_.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, v->host_.data(), v->host_.size());
    // Handing ok back unchanged lets the first error end the check, so the error, depth and
    // certificate read below belong together.
    X509_STORE_CTX_set_verify_cb(store, [](int ok, X509_STORE_CTX *) { return ok; });
    const int ok = X509_verify_cert(store);
    v->error_ = X509_STORE_CTX_get_error(store);
    v->depth_ = X509_STORE_CTX_get_error_depth(store);
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    // The certificate is borrowed from the store, so its details are copied out as text before the
    // callback returns.
    v->subject_ = subject_text(cert);
    v->not_before_ = cert ? time_text(X509_get0_notBefore(cert)) : "";
    v->not_after_ = cert ? time_text(X509_get0_notAfter(cert)) : "";
    return ok;
}

std::string TlsVerification::failure(const std::string &ca_file) const {
    if (error_ == X509_V_OK) return "";
    std::string text = std::string("TLS: ") +
                       (depth_ == 0 ? "the broker's certificate" : "a CA certificate of the broker's chain") + " (" +
                       shown(subject_) + ") is not accepted: " + X509_verify_cert_error_string(error_);
    switch (error_) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return text + ", on " + not_after_;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return text + ": it is valid from " + not_before_ + " on (is this machine's clock right?)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return text + ": it does not name " + in_quotes(host_) + ", the URL's host";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return text + (ca_file.empty() ? ": it does not chain to a CA of the system's (name the broker's CA with "
                                         "--mqtt-ca)"
                                       : ": it does not chain to a CA in --mqtt-ca " + in_quotes(ca_file));
    default: return text;
    }
}

}  // namespace jx::host
