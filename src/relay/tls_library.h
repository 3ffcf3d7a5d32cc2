// The OpenSSL library context for TLS contexts (SSL_CTX_new_ex).
#pragma once

#include <openssl/types.h>

namespace nodra::relay {

// A library context that runs the default provider's code but offers only
// what TLS uses of its decoders, key managers and ciphers, so that parsing a
// peer's certificate costs a third of what it does in the default one (see
// tls_library.cpp). Made once for the process, on first use, from any
// thread; nullptr, which is the default context, when it could not be made.
//
// Keys and certificates loaded in the default context work with it: OpenSSL
// copies a key into this context's key manager the first time it is used
// here and keeps the copy with the key. Loading them through it (e.g.
// SSL_CTX_use_PrivateKey_file) does not work: it has no decoder for private
// keys or PEM.
OSSL_LIB_CTX* tlsLibrary();

}  // namespace nodra::relay
