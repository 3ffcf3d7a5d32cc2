// The one HTTP client (libcurl underneath) for the ACME CA and the DNS API.
// Every request has an overall time-out and watches a Context, so a stopping
// service or a command's deadline cuts it short.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace nodra {

// TLS settings of the requests to one kind of peer (etcd, say) that are not
// the system's: the roots its certificates are checked against, and a client
// certificate with its key. The files are read once, before the sandbox, and
// the objects are shared by every request that names them.
class HttpTls {
 public:
  // Reads caFile (PEM certificates; empty keeps the system's roots) and the
  // client's certFile (PEM, its chain may follow) and keyFile (PEM), which
  // come together or not at all. Fails with "open FILE: %w", "FILE: no
  // certificate could be read", "FILE: no private key could be read", "KEYFILE
  // is not the key of CERTFILE", or "a client certificate and its key go
  // together".
  static Result<std::shared_ptr<const HttpTls>> Load(const std::string& caFile,
                                                     const std::string& certFile,
                                                     const std::string& keyFile);
  ~HttpTls();
  HttpTls(const HttpTls&) = delete;
  HttpTls& operator=(const HttpTls&) = delete;

  // Sets the roots and the client certificate on a connection's context;
  // false when OpenSSL refuses them.
  bool apply(SSL_CTX* ctx) const;

 private:
  HttpTls() = default;
  X509_STORE* roots_ = nullptr;
  X509* cert_ = nullptr;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, DELETE, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not zero, the body is read up to this many bytes and the rest dropped.
  size_t maxBody = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // zero: none (streams)
  // When not zero, a connection not made within this long fails the request.
  std::chrono::milliseconds connectTimeout{0};
  // When set, its CA (if any) replaces the system's roots, and its client
  // certificate is presented.
  std::shared_ptr<const HttpTls> tls;
  // Addresses pinned for host names, in libcurl's "HOST:PORT:ADDRESS[,...]"
  // form: a pinned name is never resolved, so libcurl starts no resolver
  // thread for it, while TLS still checks the certificate against the name.
  std::vector<std::string> resolve;
  // When set, the body is handed over piece by piece as it arrives (with the
  // status) and not kept in the response; returning false ends the transfer,
  // which then counts as complete. For answers that stream without end.
  std::function<bool(int status, std::string_view piece)> onBody;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's text after the code ("" on HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // "503 Service Unavailable": the code and the reason phrase. HTTP/2 sends
  // no phrase, so the registered one stands in; just "599" without either.
  std::string statusText() const;
};

// The registered reason phrase of an HTTP status code, or "" for a code
// without one.
std::string_view httpReasonPhrase(int status);

// What every request of the relay says it is: "nodra-relay/VERSION
// libcurl/VERSION".
std::string httpUserAgent();

// Sets up libcurl once for the process; call before any thread starts.
void httpGlobalInit();

// Reads the system's trusted roots now (SSL_CERT_FILE and SSL_CERT_DIR, or
// OpenSSL's default file and directory) into one store that every later
// request verifies against, so requests keep working once the process can no
// longer read the file. Fails with "open FILE: %w" or "FILE: no certificate
// could be read"; requests then load the default paths themselves.
Result<> httpLoadRoots();

// Sends the request, with the User-Agent above unless it names one of its own,
// and returns the response, whatever its status. Fails with
// "METHOD URL: reason" when no response came (transport error, time-out), or
// with the context's error when the context ended first; a context that ends
// cuts the transfer short within about a tenth of a second.
// TLS peers are verified against the system's roots through OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

}  // namespace nodra
