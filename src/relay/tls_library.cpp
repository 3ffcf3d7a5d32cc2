#include "relay/tls_library.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

// Why this exists: every certificate parsed (the peer's, in each handshake)
// decodes its public key with OSSL_DECODER_CTX_new_for_pkey, which OpenSSL
// 3.0 builds afresh, and throws away, from every decoder and every key
// manager of the library context, walking all the algorithms the context
// has fetched so far (more than 200 with the default provider, most of them
// ciphers). That was more than half the cost of parsing a P-256
// certificate, and about a fifth of a mutual handshake on each side.
//
// The provider here runs the default provider's own code for everything,
// but lists only what TLS uses of three kinds of algorithms: the decoders of
// a DER SubjectPublicKeyInfo of the key types of TLS certificates, the key
// managers of those types and of the key shares, and the ciphers of the TLS
// cipher suites. Every other kind (digests, signatures, key exchange, KDFs,
// MACs, random generators, encoders) is listed in full.

namespace nodra::relay {
namespace {

constexpr const char* kProviderName = "nodra-tls";

// The key types a certificate can hold for TLS.
constexpr std::string_view kCertificateKeys[] = {"EC",    "X25519", "X448",   "ED25519",
                                                 "ED448", "RSA",    "RSA-PSS"};

// Those, and DH for the ffdhe groups and HMAC for TLS 1.2's CBC suites.
constexpr std::string_view kKeyManagers[] = {"EC",  "X25519",  "X448", "ED25519", "ED448",
                                             "RSA", "RSA-PSS", "DH",   "HMAC"};

// The ciphers of the TLS 1.3 suites and of the TLS 1.2 ones in OpenSSL's
// default list; the CBC-HMAC ones are the combined implementations OpenSSL
// picks for the CBC suites when they are there.
constexpr std::string_view kCiphers[] = {
    "AES-128-GCM",
    "AES-256-GCM",
    "ChaCha20-Poly1305",
    "AES-128-CCM",
    "AES-256-CCM",
    "AES-128-CBC",
    "AES-256-CBC",
    "AES-128-CBC-HMAC-SHA1",
    "AES-256-CBC-HMAC-SHA1",
    "AES-128-CBC-HMAC-SHA256",
    "AES-256-CBC-HMAC-SHA256",
    "ARIA-128-GCM",
    "ARIA-256-GCM",
    "CAMELLIA-128-CBC",
    "CAMELLIA-256-CBC",
};

std::string_view firstName(const char* names) {
  std::string_view s(names);
  return s.substr(0, s.find(':'));
}

bool named(const OSSL_ALGORITHM& a, std::span<const std::string_view> names) {
  return std::ranges::find(names, firstName(a.algorithm_names)) != names.end();
}

bool hasProperty(const OSSL_ALGORITHM& a, std::string_view property) {
  std::string_view s(a.property_definition != nullptr ? a.property_definition : "");
  for (size_t at = 0; at <= s.size();) {
    size_t end = std::min(s.find(',', at), s.size());
    if (s.substr(at, end - at) == property) return true;
    at = end + 1;
  }
  return false;
}

// Only the decoders that turn a DER SubjectPublicKeyInfo into a key: each
// one checks the algorithm itself. OpenSSL's generic one that reads the
// algorithm first ("DER" to "DER") is left out, since it costs more than it
// saves with so few decoders to try.
bool keepDecoder(const OSSL_ALGORITHM& a) {
  return named(a, kCertificateKeys) && hasProperty(a, "input=der") &&
         hasProperty(a, "structure=SubjectPublicKeyInfo");
}
bool keepKeyManager(const OSSL_ALGORITHM& a) { return named(a, kKeyManagers); }
bool keepCipher(const OSSL_ALGORITHM& a) { return named(a, kCiphers); }

// One kind of algorithm of which only a part is offered.
struct Filtered {
  int operation;
  bool (*keep)(const OSSL_ALGORITHM&);
  const OSSL_ALGORITHM* all = nullptr;  // the default provider's, held until teardown
  std::vector<OSSL_ALGORITHM> kept;     // ends with an all-null entry
};

// The default provider, in a library context of its own. Made by the
// provider's init, which OpenSSL runs once, inside tlsLibrary()'s one-time
// construction; read-only afterwards until teardown.
struct Forward {
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
  Filtered filtered[3] = {
      {OSSL_OP_DECODER, keepDecoder},
      {OSSL_OP_KEYMGMT, keepKeyManager},
      {OSSL_OP_CIPHER, keepCipher},
  };
};
Forward* forward = nullptr;

const OSSL_ALGORITHM* query(void*, int operation, int* noCache) {
  for (const Filtered& f : forward->filtered) {
    if (f.operation == operation) {
      *noCache = 0;
      return f.kept.data();
    }
  }
  return OSSL_PROVIDER_query_operation(forward->deflt, operation, noCache);
}

void unquery(void*, int operation, const OSSL_ALGORITHM* algs) {
  for (const Filtered& f : forward->filtered) {
    if (f.kept.data() == algs) return;
  }
  OSSL_PROVIDER_unquery_operation(forward->deflt, operation, algs);
}

const OSSL_PARAM* gettableParams(void*) { return OSSL_PROVIDER_gettable_params(forward->deflt); }

int getParams(void*, OSSL_PARAM params[]) {
  return OSSL_PROVIDER_get_params(forward->deflt, params);
}

// TLS learns its groups and signature algorithms this way.
int getCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  return OSSL_PROVIDER_get_capabilities(forward->deflt, capability, cb, arg);
}

void release(Forward* fw) {
  for (Filtered& f : fw->filtered) {
    if (f.all != nullptr) OSSL_PROVIDER_unquery_operation(fw->deflt, f.operation, f.all);
  }
  if (fw->deflt != nullptr) OSSL_PROVIDER_unload(fw->deflt);
  OSSL_LIB_CTX_free(fw->lib);
  delete fw;
}

void teardown(void*) {
  release(forward);
  forward = nullptr;
}

using Fn = void (*)();
const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(query)},
    {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<Fn>(unquery)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<Fn>(gettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<Fn>(getParams)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<Fn>(getCapabilities)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Fn>(teardown)},
    {0, nullptr},
};

bool select(OSSL_PROVIDER* deflt, Filtered& f) {
  int noCache = 0;
  f.all = OSSL_PROVIDER_query_operation(deflt, f.operation, &noCache);
  if (f.all == nullptr) return false;
  for (const OSSL_ALGORITHM* a = f.all; a->algorithm_names != nullptr; ++a) {
    if (f.keep(*a)) f.kept.push_back(*a);
  }
  bool any = !f.kept.empty();
  f.kept.push_back(OSSL_ALGORITHM{});
  return any;
}

// The provider context handed back is the default provider's own, so that
// its code finds everything it expects there, and whatever it fetches for
// itself (the key manager of a key it decodes, the digest of a signature,
// the cipher of the random generator) comes from the private library
// context, which has all of the default provider.
int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  auto* fw = new Forward;
  fw->lib = OSSL_LIB_CTX_new();
  bool ok = fw->lib != nullptr && (fw->deflt = OSSL_PROVIDER_load(fw->lib, "default")) != nullptr;
  for (Filtered& f : fw->filtered) ok = ok && select(fw->deflt, f);
  if (!ok) {
    release(fw);
    return 0;
  }
  forward = fw;
  *provctx = OSSL_PROVIDER_get0_provider_ctx(fw->deflt);
  *out = kDispatch;
  return 1;
}

OSSL_LIB_CTX* makeLibrary() {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (lib == nullptr) return nullptr;
  if (OSSL_PROVIDER_add_builtin(lib, kProviderName, init) != 1 ||
      OSSL_PROVIDER_load(lib, kProviderName) == nullptr) {
    OSSL_LIB_CTX_free(lib);
    ERR_clear_error();
    return nullptr;
  }
  return lib;
}

}  // namespace

OSSL_LIB_CTX* tlsLibrary() {
  static OSSL_LIB_CTX* lib = makeLibrary();
  return lib;
}

}  // namespace nodra::relay
