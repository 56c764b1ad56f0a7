// The broker's certificate check of an mqtts:// connection, kept so that a
// failed connection says why: an expired certificate, one that does not
// chain to the CA given, one that does not name the URL's host.
//
// The client library sets up the context it is given as it sets up its own
// (CA files, client certificate, peer verification); the check itself,
// chain and host name, is OpenSSL's, run from this context's callback.
#ifndef JX_HOST_MQTT_TLS_H
#define JX_HOST_MQTT_TLS_H

#include <openssl/types.h>

#include <string>

namespace jx::host {

class TlsVerification {
  public:
    // host: the URL's, which the certificate must name.
    explicit TlsVerification(std::string host);
    ~TlsVerification();
    TlsVerification(const TlsVerification &) = delete;
    TlsVerification &operator=(const TlsVerification &) = delete;

    // For MOSQ_OPT_SSL_CTX (with MOSQ_OPT_SSL_CTX_WITH_DEFAULTS); null when
    // OpenSSL cannot make one.
    SSL_CTX *context() const { return ctx_; }

    // Why the broker's certificate was not accepted; empty when it was, or
    // when no certificate was checked. ca_file: --mqtt-ca (empty: the
    // system's CAs).
    std::string failure(const std::string &ca_file) const;

  private:
    static int verify(X509_STORE_CTX *store, void *self);

    std::string host_;
    SSL_CTX *ctx_ = nullptr;
    int error_ = 0;  // X509_V_OK
    int depth_ = 0;  // 0: the broker's own certificate
    std::string subject_, not_before_, not_after_;
};

}  // namespace jx::host

#endif
