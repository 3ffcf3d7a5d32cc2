// The TLS settings of the relay's listener for nodra connections, and the
// certificate installed for each handshake.
#include <openssl/err.h>

#include "relay/conn.h"
#include "relay/tls_library.h"

namespace nodra::relay {

namespace {

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == kAlpn) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // the no_application_protocol alert
}

}  // namespace

// Installs the relay's certificate for the server name the peek found.
int clientHelloCb(SSL* ssl, int* al, void*) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  auto* tls = static_cast<ServerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (tls == nullptr || !tls->certificate) {
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto cert = tls->certificate(c->serverName_);
  if (!cert || !*cert || !tls->install(ssl, *cert)) {
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

namespace {

SSL_CTX* newServerContext(ServerTls* owner) {
  SSL_CTX* ctx = SSL_CTX_new_ex(tlsLibrary(), nullptr, TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Any certificate will do: the nodra is known by its public key, and the
  // handshake still makes it prove that it holds the private key.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  // Nor is a chain built for it: that would only check a self-signature
  // that nothing relies on, at the cost of a signature check per handshake.
  SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, clientHelloCb, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  SSL_CTX_set_app_data(ctx, owner);
  Conn::allowRecordTakeover(ctx);
  return ctx;
}

}  // namespace

ServerTls::ServerTls(CertificateFunc f) : certificate(std::move(f)) {
  ctx = newServerContext(this);
}

ServerTls::~ServerTls() {
  SSL_CTX_free(ctx);
  SSL_CTX_free(currentCtx_);
}

SSL* ServerTls::newSsl() {
  SSL_CTX* from;
  {
    std::lock_guard lock(mu_);
    from = currentCtx_ != nullptr ? currentCtx_ : ctx;
    SSL_CTX_up_ref(from);
  }
  SSL* ssl = SSL_new(from);
  SSL_CTX_free(from);
  return ssl;
}

bool ServerTls::install(SSL* ssl, const CertificateRef& cert) {
  std::lock_guard lock(mu_);
  if (cert != current_) {
    SSL_CTX* made = newServerContext(this);
    if (SSL_CTX_use_cert_and_key(made, cert->leaf(), cert->key(), cert->chain(), 1) != 1) {
      SSL_CTX_free(made);
      ERR_clear_error();
      return false;
    }
    SSL_CTX_free(currentCtx_);  // handshakes that use it hold their own reference
    currentCtx_ = made;
    current_ = cert;
  }
  return SSL_set_SSL_CTX(ssl, currentCtx_) != nullptr;
}

}  // namespace nodra::relay
